/*
 * Drives simulated AgentX agents for the soak run: each start function draws an agent's behaviour
 * at random and queues it, and each agents_tick() then moves the queued agents as far as their
 * non-blocking sockets allow and drops the finished ones. One family only writes notifications to
 * the trap socket, one holds sessions through nuvd and also answers the master's requests, and one
 * notifies the BMC's master. agentxtrap and snmpget run as child processes whose exit callbacks
 * settle their records. What happened is kept in the global vectors and the soak items, which
 * outlive the agents. To wind down, call agents_finish() and keep ticking until agents_busy()
 * returns 0.
 */
#include "tests/soak/soak_agents.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>

#include "proxy/packet.h"
#include "tests/soak/soak.h"
#include "tests/soak/soak_peers.h"
#include "tests/system/faults_support.h"

const char *const g_end_names[END_COUNT] = {"close", "half-close", "die", "die mid-PDU", "linger"};
std::vector<RevConn> g_rev_conns;
// Requests of all sub-agent sessions together. Sessions and request_by_packet refer to them by
// index, so entries must not be removed or reordered.
std::vector<Request> g_requests;
std::vector<FwdSession> g_fwd_sessions;
long g_unasked_responses = 0;
std::vector<ManagerGet> g_gets;

namespace
{

// How many of each family may run at once.
constexpr size_t MAX_REV = 8;
constexpr size_t MAX_FWD = 4;
constexpr size_t MAX_BMC = 4;
constexpr size_t MAX_AGENTXTRAP = 4;
// How long an agent keeps trying to connect, and how long it waits for
// an answer or an end before it gives up waiting.
constexpr double CONNECT_TRIES_S = 10;
constexpr double RETRY_S = 0.02;
constexpr double WAIT_S = 10;
constexpr uint8_t AGENTX_PING_PDU = 13;
constexpr uint8_t AGENTX_REGISTER_PDU = 3;
constexpr uint8_t AGENTX_GET_PDU = 5;
// The subtree of the soak's own objects.
const std::string SOAK_TREE = "1.3.6.1.4.1.99999";

// A non-blocking stream connection: what is still to be written, what was
// read and not yet taken.
struct Stream {
    int fd = -1;
    Bytes out;
    // Offset into `out`, which is never trimmed after a write. The item end offsets and cut_at are
    // measured in the same buffer, so trimming `out` would shift them all.
    size_t sent = 0;
    Bytes in;
    bool eof = false;
    bool broken = false;
};

// Agents move forward only. A RevAgent goes from connect straight to work, since it opens no
// session; the other two wait in PHASE_OPEN for the answer to their Open.
enum Phase { PHASE_CONNECT, PHASE_OPEN, PHASE_WORK, PHASE_END, PHASE_DONE };

// Writes a buffer that is complete before the connection is made. Results go to its RevConn and
// its items, because the agent itself is erased once done.
struct RevAgent {
    int conn; // index into g_rev_conns
    Stream s;
    Phase phase = PHASE_CONNECT;
    double first_try = 0;
    double next_try = 0;
    // Each item is whole once `sent` reaches its end offset.
    std::vector<std::pair<size_t, uint32_t>> ends;
    size_t cut_at = SIZE_MAX;   // END_DIE_MID: bytes written before the death
    std::vector<size_t> pieces; // write boundaries, the buffer in parts
    size_t piece = 0;
    double next_piece = 0;
    // Until PHASE_END this holds a linger's length in seconds; rev_tick then turns it into a point
    // in time.
    double until = 0; // the end of a linger or of the wait after a half-close
};

// A sub-agent with a session through nuvd: it sends requests of its own and answers those of the
// master on the same stream.
struct FwdAgent {
    int session; // index into g_fwd_sessions
    Stream s;
    Phase phase = PHASE_CONNECT;
    uint8_t flags = 0;
    uint32_t session_id = 0;
    double first_try = 0;
    double next_try = 0;
    int left = 0;       // requests still to send
    double pace = 0.01; // between two requests
    double next_request = 0;
    bool registered = false;
    bool serving = false; // registers first and lives long enough to be asked
    double until = 0;
    Rng r;
};

// Items are handed over at the start but become PDUs only when the Open is answered, because each
// PDU carries the session id from that answer.
struct BmcAgent {
    Stream s;
    Phase phase = PHASE_CONNECT;
    uint8_t flags = 0;
    double first_try = 0;
    double next_try = 0;
    AgentEnd end = END_CLOSE;
    uint32_t session_id = 0;
    uint32_t open_packet = 0;
    std::vector<uint32_t> items;
    std::vector<std::pair<size_t, uint32_t>> ends;
    size_t cut_at = SIZE_MAX;
    Rng r;
    double until = 0;
};

std::vector<RevAgent> rev_agents;
std::vector<FwdAgent> fwd_agents;
std::vector<BmcAgent> bmc_agents;
// Packet id expected in the answer, to index in g_requests. One map serves all sessions, so a
// lookup must also compare the session.
std::unordered_map<uint32_t, int> request_by_packet;
int agentxtraps_running = 0;
int managers_running = 0;
constexpr size_t MAX_MANAGERS = 2;
// snmpget waits longer than the master waits for a sub-agent.
constexpr const char *MANAGER_TIMEOUT_S = "15";
// Shared by the FwdAgents and BmcAgents. Ids stay even, which leaves each odd one free for the
// answer to a Close: a Close sent as 1000 is answered as 1001, while the next PDU takes 1002.
uint32_t next_packet_id = 1000;

uint32_t packet_id_take()
{
    // Steps of two: a Close-PDU's answer from nuvd carries its packetID + 1.
    uint32_t p = next_packet_id;
    next_packet_id += 2;
    return p;
}

// Connects without blocking; the descriptor, or -1 (errno says why: EAGAIN
// for a full backlog, ECONNREFUSED or ENOENT for nobody listening).
int connect_to(const char *path)
{
    // A non-blocking connect on a Unix stream socket succeeds or fails at once, so a descriptor
    // returned from here is already connected and needs no wait for writability.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Zeroed first: strncpy copies at most one byte less than the field holds, so the path stays
    // terminated.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0)
        return fd;
    // close() may overwrite errno, and the caller is promised the reason connect() failed.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

// Writes what is pending, at most up to `limit` bytes of the buffer.
void stream_flush(Stream &s, size_t limit = SIZE_MAX)
{
    size_t end = std::min(limit, s.out.size());
    while (s.fd >= 0 && !s.broken && s.sent < end) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which marks the stream
        // broken; without it SIGPIPE would by default kill the whole soak process.
        ssize_t w = send(s.fd, s.out.data() + s.sent, end - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (w <= 0) {
            s.broken = true;
            return;
        }
        s.sent += static_cast<size_t>(w);
    }
}

// Drains the socket until it would block. An error other than EINTR or EAGAIN counts as the end of
// the stream, just like a read of zero bytes; what was read before stays in `in`.
void stream_read(Stream &s)
{
    uint8_t buf[8192];
    while (s.fd >= 0 && !s.eof) {
        ssize_t n = recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            s.eof = true;
            return;
        }
        s.in.insert(s.in.end(), buf, buf + n);
    }
}

// Can be called again without harm: with fd at -1, a further close, flush or read does nothing.
void stream_close(Stream &s)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
}

// The next whole PDU of what was read, if there is one.
bool pdu_take(Stream &s, Bytes &pdu)
{
    // 20 bytes is the fixed AgentX header. Byte 2 holds the flags that give the byte order, and
    // the payload length stands at offset 16, so nothing can be decoded before the header is
    // whole.
    if (s.in.size() < 20)
        return false;
    uint32_t len = get_agentx32(&s.in[16], s.in[2]);
    if (len > 65536) {
        s.in.clear(); // nothing sane follows
        return false;
    }
    // An incomplete PDU stays in the buffer for a later tick. With a payload length of 8, nothing
    // is taken until 28 bytes are there.
    if (s.in.size() < 20 + len)
        return false;
    pdu.assign(s.in.begin(), s.in.begin() + 20 + len);
    s.in.erase(s.in.begin(), s.in.begin() + 20 + len);
    return true;
}

// Connects `fd` of an agent that is still connecting: true once connected.
// Gives up after CONNECT_TRIES_S of tries.
bool connect_step(Stream &s, const char *path, double &first_try, double &next_try, bool &gave_up)
{
    double now = soak_mono();
    if (first_try == 0)
        first_try = now;
    // Ticks come more often than tries are wanted; between tries this returns false with gave_up
    // untouched, so callers must set gave_up to false beforehand.
    if (now < next_try)
        return false;
    s.fd = connect_to(path);
    if (s.fd >= 0)
        return true;
    next_try = now + RETRY_S;
    gave_up = now - first_try > CONNECT_TRIES_S;
    return false;
}

uint8_t random_flags(Rng &r)
{
    return rng_chance(r, 0.5) ? AGENTX_NETWORK_BYTE_ORDER : 0;
}

// ---- agents on nuvrev's socket

void rev_mark_emitted(RevAgent &a)
{
    // An item is emitted once the kernel has taken its last byte; that says nothing about whether
    // the peer read it. Items already settled are skipped, so repeated calls keep the first time
    // stamp.
    for (auto &[end, id] : a.ends) {
        Item &it = soak_item(id);
        if (!it.emitted && !it.cut && a.s.sent >= end) {
            it.emitted = true;
            it.at = soak_now();
        }
    }
}

// What was not written whole is cut (begun) or never sent.
void rev_mark_rest(RevAgent &a, const char *why)
{
    // Must run after rev_mark_emitted, or whole items would count as cut. With ends at 100, 200
    // and 300 and 150 bytes sent, the first item is already emitted, the second began at 100 and
    // is cut, and the third would begin at 200 and gets the note.
    size_t start = 0;
    for (auto &[end, id] : a.ends) {
        Item &it = soak_item(id);
        if (!it.emitted) {
            if (a.s.sent > start)
                it.cut = true;
            else if (it.note.empty())
                it.note = why;
        }
        start = end;
    }
}

// Settles the items before the stream is closed, so that each one ends up emitted, cut or with a
// note saying why it was not sent.
void rev_done(RevAgent &a)
{
    rev_mark_emitted(a);
    rev_mark_rest(a, "not sent: the connection ended first");
    stream_close(a.s);
    g_rev_conns[a.conn].closed = soak_now();
    a.phase = PHASE_DONE;
}

// Falls through from one phase to the next, so a small buffer can be connected, written and closed
// in a single tick. A return means waiting for a later tick.
void rev_tick(RevAgent &a)
{
    RevConn &c = g_rev_conns[a.conn];
    if (a.phase == PHASE_CONNECT) {
        bool gave_up = false;
        if (!connect_step(a.s, AGENT_TRAP_SOCKET, a.first_try, a.next_try, gave_up)) {
            if (gave_up) {
                rev_mark_rest(a, "not sent: nobody listened on the agent socket");
                a.phase = PHASE_DONE;
            }
            return;
        }
        c.connected = soak_now();
        a.phase = PHASE_WORK;
        a.next_piece = soak_mono();
    }
    if (a.phase == PHASE_WORK) {
        if (soak_mono() < a.next_piece)
            return;
        // The limit is the next piece boundary, or the whole buffer after the last one, but never
        // beyond the cut. With pieces at 40 and 250 and a cut at 120, the agent writes 40 bytes,
        // then up to 120, and then dies.
        size_t limit = a.piece < a.pieces.size() ? a.pieces[a.piece] : a.s.out.size();
        limit = std::min(limit, a.cut_at);
        stream_flush(a.s, limit);
        rev_mark_emitted(a);
        if (a.s.broken) {
            c.broken = true;
            rev_done(a);
            return;
        }
        // The socket is full; the same piece goes on at the next tick.
        if (a.s.sent < limit)
            return;
        if (a.s.sent >= a.cut_at) {
            rev_done(a); // a death in the middle of a PDU
            return;
        }
        // The pause of 2 ms gives the listener a chance to read a part of a PDU on its own instead
        // of finding the parts joined.
        if (a.piece < a.pieces.size()) {
            a.piece++;
            a.next_piece = soak_mono() + 0.002;
            return;
        }
        a.phase = PHASE_END;
        if (c.end == END_HALF) {
            // Only the writing side is shut, so the listener sees the end of input while this side
            // can still watch for it to close.
            shutdown(a.s.fd, SHUT_WR);
            a.until = soak_mono() + WAIT_S;
        } else if (c.end == END_LINGER) {
            a.until = soak_mono() + a.until;
        } else {
            rev_done(a);
            return;
        }
    }
    if (a.phase == PHASE_END) {
        stream_read(a.s);
        // Nothing that arrives here is used; reading serves to notice the end of the stream, and
        // clearing keeps the buffer from growing.
        a.s.in.clear();
        if (a.s.eof || soak_mono() >= a.until)
            rev_done(a);
    }
}

// ---- sub-agents through nuvd

void fwd_send(FwdAgent &a, uint8_t type, const Bytes &payload, bool counted = true)
{
    // The id serves as both transaction and packet id. The Request is recorded after the first
    // flush, which is early enough: answers are only read by a later stream_read.
    uint32_t p = packet_id_take();
    Bytes pdu = agentx_pdu_ids(type, a.session_id, p, p, payload, a.flags);
    a.s.out.insert(a.s.out.end(), pdu.begin(), pdu.end());
    stream_flush(a.s);
    if (!counted)
        return;
    Request q;
    q.session = a.session;
    q.packet_id = p;
    q.type = type;
    q.sent = soak_now();
    // Filed under the id that the answer will carry, which for a Close is one higher than the id
    // sent.
    request_by_packet[type == AGENTX_CLOSE_PDU ? p + 1 : p] = static_cast<int>(g_requests.size());
    g_fwd_sessions[a.session].requests.push_back(static_cast<int>(g_requests.size()));
    g_requests.push_back(q);
    if (type == AGENTX_OPEN_PDU)
        g_fwd_sessions[a.session].open_packet = p;
}

// Requests with no answer yet. Counting those at zero, rather than subtracting totals, keeps a
// second answer to one request from hiding another that is still open.
int fwd_outstanding(const FwdAgent &a)
{
    int n = 0;
    for (int q : g_fwd_sessions[a.session].requests)
        n += g_requests[q].answers == 0;
    return n;
}

// The value of every object that sub-agent session `session` serves.
std::string get_value(int session)
{
    return "soak-get-" + std::to_string(session);
}

// The first search range's start of a Get-PDU, as its bytes (an OID in the
// PDU's order); empty when the PDU holds none.
Bytes first_range_start(const Bytes &pdu)
{
    size_t at = 20;
    uint8_t flags = pdu[2];
    if (flags & 0x08) { // NON_DEFAULT_CONTEXT: a context octet string first
        if (pdu.size() < at + 4)
            return {};
        // The context is a 4-byte length and its text padded to a multiple of four: a length of 5
        // takes 4 + 8 = 12 bytes, so the range starts at offset 32.
        at += 4 + (get_agentx32(&pdu[at], flags) + 3) / 4 * 4;
    }
    if (pdu.size() < at + 4)
        return {};
    // An encoded OID has a 4-byte head whose first byte counts the sub-identifiers, then 4 bytes
    // for each: a count of 3 makes 16 bytes.
    size_t len = 4 + 4 * static_cast<size_t>(pdu[at]);
    if (pdu.size() < at + len)
        return {};
    return Bytes(pdu.begin() + static_cast<long>(at), pdu.begin() + static_cast<long>(at + len));
}

// A PDU from nuvd: an answer of the master (or nuvd's own to our Close),
// or a request of the master, which we answer.
void fwd_take(FwdAgent &a, const Bytes &pdu)
{
    uint8_t flags = pdu[2];
    uint32_t packet = get_agentx32(&pdu[12], flags);
    if (pdu[1] == AGENTX_RESPONSE_PDU) {
        auto it = request_by_packet.find(packet);
        // An answer to an unknown id, or to an id of another session, is counted as unasked and
        // changes no request.
        if (it == request_by_packet.end() || g_requests[it->second].session != a.session) {
            g_unasked_responses++;
            return;
        }
        Request &q = g_requests[it->second];
        q.answers++;
        // Further answers raise the count, so duplicates remain visible, but the time and error
        // stay those of the first.
        if (q.answers == 1) {
            q.answered = soak_now();
            // The error code follows the 20-byte header and the 4-byte uptime, hence offset 24.
            q.error = pdu.size() >= 28 ? agentx16(&pdu[24], flags) : 0;
        }
        // Set only by an answered registration, because agents_manager_get picks its targets by
        // it. The formula must match the one in fwd_register.
        if (q.type == AGENTX_REGISTER_PDU && q.error == 0)
            g_fwd_sessions[a.session].subtree = 10 + a.session % 1000;
        if (q.type == AGENTX_OPEN_PDU) {
            // The Open went out with session id 0; later PDUs of this agent carry the id assigned
            // here.
            a.session_id = get_agentx32(&pdu[4], flags);
            g_fwd_sessions[a.session].opened = q.error == 0;
        }
        return;
    }
    // A request of the master: a Get of our subtree is answered with the
    // session's value for the object asked; anything else with a Response
    // that holds no binding. Either in the request's order, with its ids.
    g_fwd_sessions[a.session].master_requests++;
    // Keeps the byte order bit alone. Other flags of the request, such as the one announcing a
    // context, would misdescribe the answer's payload.
    uint8_t order = flags & AGENTX_NETWORK_BYTE_ORDER;
    Bytes bindings;
    Bytes name = first_range_start(pdu);
    if (pdu[1] == AGENTX_GET_PDU && !name.empty()) {
        name[2] = 0; // a binding's name has no include flag
        bindings = cat({varbind_head(4, name, order), agentx_octets(get_value(a.session), order)});
    }
    Bytes answer = agentx_pdu_ids(AGENTX_RESPONSE_PDU, get_agentx32(&pdu[4], flags),
                                  get_agentx32(&pdu[8], flags), packet,
                                  response_payload(0, 0, 0, bindings, order), order);
    // Only queued here; fwd_tick flushes once it has taken all PDUs that were read.
    a.s.out.insert(a.s.out.end(), answer.begin(), answer.end());
}

void fwd_done(FwdAgent &a)
{
    FwdSession &f = g_fwd_sessions[a.session];
    stream_close(a.s);
    // Callers may have set the end time already, and that earlier time is kept.
    if (f.ended == 0)
        f.ended = soak_now();
    a.phase = PHASE_DONE;
}

// Registers the session's subtree, SOAK_TREE.N with N = 10 + its number.
void fwd_register(FwdAgent &a)
{
    a.registered = true;
    std::vector<uint32_t> tree = oid_parse(SOAK_TREE);
    // Session 3 gets SOAK_TREE.13, and so would session 1003: numbers repeat after a thousand
    // sessions, which keeps them within 10 to 1009.
    tree.push_back(static_cast<uint32_t>(10 + a.session % 1000));
    fwd_send(a, AGENTX_REGISTER_PDU, register_payload(tree, a.flags));
}

// Our side ends the session in the way of its end.
void fwd_end(FwdAgent &a)
{
    FwdSession &f = g_fwd_sessions[a.session];
    // Set before anything is sent or shut, so that an end of stream seen afterwards is not put
    // down to nuvd in f.eof.
    f.ended_by_us = true;
    a.phase = PHASE_END;
    a.until = soak_mono() + WAIT_S;
    switch (f.end) {
    case END_CLOSE:
    case END_LINGER:
        fwd_send(a, AGENTX_CLOSE_PDU, {1, 0, 0, 0});
        break;
    // No Close-PDU in this case: the shut writing side is the only sign nuvd gets.
    case END_HALF:
        shutdown(a.s.fd, SHUT_WR);
        break;
    case END_DIE:
    case END_DIE_MID:
    case END_COUNT:
        f.ended = soak_now();
        fwd_done(a);
        break;
    }
}

// Does the input and output first and then acts on the phase, so decisions rest on the answers
// that have just come in.
void fwd_tick(FwdAgent &a)
{
    FwdSession &f = g_fwd_sessions[a.session];
    if (a.phase == PHASE_CONNECT) {
        bool gave_up = false;
        if (!connect_step(a.s, NUVD_SOCKET_PATH, a.first_try, a.next_try, gave_up)) {
            if (gave_up)
                a.phase = PHASE_DONE;
            return;
        }
        f.connected = soak_now();
        fwd_send(a, AGENTX_OPEN_PDU, open_payload("soak", a.flags));
        a.phase = PHASE_OPEN;
        a.until = soak_mono() + WAIT_S;
    }
    stream_flush(a.s);
    stream_read(a.s);
    Bytes pdu;
    // Whole PDUs are taken before the end of stream is looked at, so answers that came right
    // before the connection closed still count.
    while (a.phase != PHASE_DONE && pdu_take(a.s, pdu))
        fwd_take(a, pdu);
    stream_flush(a.s);
    if (a.phase == PHASE_DONE)
        return;
    if (a.s.eof || a.s.broken) {
        // The end of the connection: nuvd ended it, unless our end did.
        if (!f.ended_by_us)
            f.eof = true;
        f.ended = soak_now();
        fwd_done(a);
        return;
    }
    double now = soak_mono();
    if (a.phase == PHASE_OPEN) {
        if (f.opened) {
            a.phase = PHASE_WORK;
            a.next_request = now;
            if (a.serving)
                fwd_register(a); // first, so that a manager can reach it
        } else if (now >= a.until || g_requests[f.requests[0]].answers > 0) {
            fwd_end(a); // no session (refused, or no answer): the agent leaves
        }
        return;
    }
    if (a.phase == PHASE_WORK) {
        // At most three requests are unanswered at a time. A slow master therefore slows the agent
        // down instead of piling up its requests.
        if (a.left > 0 && now >= a.next_request && fwd_outstanding(a) < 3) {
            a.left--;
            a.next_request = now + a.pace;
            // Of ten draws, 0 to 6 ping, 7 and 8 notify, and 9 registers the subtree. Once
            // registered, a 9 notifies as well, so a session registers no more than once.
            uint32_t kind = rng_below(a.r, 10);
            if (kind < 7) {
                fwd_send(a, AGENTX_PING_PDU, {});
            } else if (kind < 9 || a.registered) {
                // A notification for the master (its answer is counted, not
                // the notification: the master sends no traps).
                AgentxPdu b;
                b.network_order = a.flags != 0;
                b.uptime(1).trap_oid(SOAK_TREE + ".0.1").octets(4, SOAK_TREE + ".3.2.0", "fwd");
                fwd_send(a, AGENTX_NOTIFY_PDU, b.body);
            } else {
                fwd_register(a);
            }
            if (a.left == 0 && f.end == END_DIE) {
                fwd_end(a); // dies with its last request outstanding
                return;
            }
        }
        if (a.left == 0 && fwd_outstanding(a) == 0) {
            if (f.end == END_LINGER && a.until == 0) {
                a.until = now + 0.05 + rng_unit(a.r) * 0.5;
                return;
            }
            if (f.end == END_LINGER && now < a.until)
                return;
            fwd_end(a);
        } else if (a.left == 0 && now - a.next_request > WAIT_S) {
            fwd_end(a); // answers that do not come: the agent leaves
        }
        return;
    }
    // The peer has not closed within WAIT_S of our end, so this side closes without it.
    if (a.phase == PHASE_END && now >= a.until) {
        f.ended = soak_now();
        fwd_done(a);
    }
}

// ---- the BMC's sub-agents

void bmc_mark_emitted(BmcAgent &a)
{
    for (auto &[end, id] : a.ends) {
        Item &it = soak_item(id);
        if (!it.emitted && !it.cut && a.s.sent >= end) {
            it.emitted = true;
            it.at = soak_now();
        }
    }
}

// Settles the items in two passes: first those that have a place in the buffer, then those that
// never got one. The order matters, as the second pass takes any item without a mark or note for
// one that had no session.
void bmc_done(BmcAgent &a)
{
    bmc_mark_emitted(a);
    size_t prev = 0;
    for (auto &[end, id] : a.ends) {
        Item &it = soak_item(id);
        if (!it.emitted) {
            // With PDUs ending at 100 and 200 and 100 bytes sent, the second one was not begun and
            // gets a note; at 101 bytes it counts as cut.
            if (a.s.sent > prev)
                it.cut = true;
            else if (it.note.empty())
                it.note = "not sent: the BMC's sub-agent ended first";
        }
        prev = end;
    }
    // Items never put into a PDU (the Open was not answered).
    for (uint32_t id : a.items) {
        Item &it = soak_item(id);
        if (!it.emitted && !it.cut && it.note.empty())
            it.note = "not sent: the BMC's sub-agent got no session";
    }
    stream_close(a.s);
    a.phase = PHASE_DONE;
}

// Waits for the Open's answer, builds all the notifications at once and then ends in the drawn
// way. A death after whole PDUs differs from a close only in that no Close-PDU is sent.
void bmc_tick(BmcAgent &a)
{
    if (a.phase == PHASE_CONNECT) {
        bool gave_up = false;
        if (!connect_step(a.s, SOAK_BMC_AGENTX, a.first_try, a.next_try, gave_up)) {
            if (gave_up)
                bmc_done(a);
            return;
        }
        a.open_packet = packet_id_take();
        Bytes open = agentx_pdu_ids(AGENTX_OPEN_PDU, 0, 0, a.open_packet,
                                    open_payload("soak-bmc", a.flags), a.flags);
        a.s.out = open;
        a.phase = PHASE_OPEN;
        a.until = soak_mono() + WAIT_S;
    }
    stream_flush(a.s);
    stream_read(a.s);
    Bytes pdu;
    while (pdu_take(a.s, pdu)) {
        // The phase test lets only the first matching answer build the notifications; a second one
        // would queue the items again.
        if (a.phase == PHASE_OPEN && pdu[1] == AGENTX_RESPONSE_PDU &&
            get_agentx32(&pdu[12], pdu[2]) == a.open_packet) {
            a.session_id = get_agentx32(&pdu[4], pdu[2]);
            // Every notification in one go, behind the Open.
            size_t base = a.s.out.size();
            Bytes all;
            for (uint32_t id : a.items) {
                Bytes n = soak_notify_pdu(id, a.r, a.flags, a.session_id, packet_id_take());
                all.insert(all.end(), n.begin(), n.end());
                a.ends.emplace_back(base + all.size(), id);
            }
            // The cut falls strictly inside the last PDU: if it runs from 200 to 300, the draw
            // gives 201 to 299, so at least one byte is written and at least one is missing.
            if (a.end == END_DIE_MID && !a.ends.empty()) {
                size_t last_start = a.ends.size() > 1 ? a.ends[a.ends.size() - 2].first : base;
                a.cut_at =
                    last_start + 1 +
                    rng_below(a.r, static_cast<uint32_t>(a.ends.back().first - last_start - 1));
            }
            a.s.out.insert(a.s.out.end(), all.begin(), all.end());
            a.phase = PHASE_WORK;
        }
    }
    if (a.s.eof || a.s.broken) {
        bmc_done(a);
        return;
    }
    if (a.phase == PHASE_OPEN) {
        if (soak_mono() >= a.until)
            bmc_done(a);
        return;
    }
    if (a.phase == PHASE_WORK) {
        stream_flush(a.s, a.cut_at);
        bmc_mark_emitted(a);
        if (a.s.sent >= std::min(a.cut_at, a.s.out.size())) {
            if (a.end == END_CLOSE) {
                Bytes close_pdu = agentx_pdu_ids(AGENTX_CLOSE_PDU, a.session_id, 0,
                                                 packet_id_take(), {1, 0, 0, 0}, a.flags);
                a.s.out.insert(a.s.out.end(), close_pdu.begin(), close_pdu.end());
                stream_flush(a.s);
                a.phase = PHASE_END;
                a.until = soak_mono() + 1;
            } else {
                bmc_done(a);
            }
        }
        return;
    }
    // The Close needs no answer here: once it is written, or after a second of trying, the
    // connection is closed.
    if (a.phase == PHASE_END && (soak_mono() >= a.until || a.s.sent >= a.s.out.size()))
        bmc_done(a);
}

// ctx is the item id itself packed into the pointer, so nothing has to be allocated or kept alive
// for the child.
void agentxtrap_done(pid_t, int status, void *ctx)
{
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    Item &it = soak_item(id);
    it.emitted = status == 0;
    if (status != 0)
        it.note = "agentxtrap failed (status " + std::to_string(status) + ")";
    agentxtraps_running--;
}

AgentEnd draw_end(Rng &r, const double weights[END_COUNT])
{
    // Walks down the weights, taking each off the draw. With 0.45, 0.15 and 0.1 first, a draw of
    // 0.65 leaves 0.20, then 0.05, which is below 0.1 and picks index 2. A weight of 0 can never
    // be picked; END_CLOSE catches a remainder left by rounding.
    double u = rng_unit(r);
    for (int e = 0; e < END_COUNT; e++) {
        if (u < weights[e])
            return static_cast<AgentEnd>(e);
        u -= weights[e];
    }
    return END_CLOSE;
}

// Erasing moves the elements behind, so references to agents do not survive it. It must not run
// inside a loop over the same vector.
template <typename T> void drop_done(std::vector<T> &v)
{
    for (auto it = v.begin(); it != v.end();) {
        if (it->phase == PHASE_DONE)
            it = v.erase(it);
        else
            ++it;
    }
}

} // namespace

Bytes soak_notify_pdu(uint32_t id, Rng &r, uint8_t flags, uint32_t session, uint32_t packet)
{
    AgentxPdu b;
    // The body has to be encoded in the byte order that the header's flags announce.
    b.network_order = flags != 0;
    b.uptime(rng_next(r) & 0xffffff)
        .trap_oid(SOAK_TREE + ".0." + std::to_string(rng_range(r, 1, 50)));
    // This object carries the item's id as text, which ties a trap that comes out to the item that
    // went in. agents_agentxtrap sends it under the same OID.
    b.octets(4, SOAK_TREE + ".3.1.0", soak_id_text(id));
    // Optional objects vary the size and layout of the PDUs.
    if (rng_chance(r, 0.3))
        b.number(2, SOAK_TREE + ".3.2.0", static_cast<uint32_t>(rng_next(r)));
    if (rng_chance(r, 0.2))
        b.octets(4, SOAK_TREE + ".3.3.0",
                 std::string(static_cast<size_t>(rng_range(r, 1, 300)), 'x'));
    return agentx_pdu_ids(AGENTX_NOTIFY_PDU, session, 0, packet, b.body, flags);
}

bool agents_rev_start(Rng &r, int count, bool garbage)
{
    if (rev_agents.size() >= MAX_REV)
        return false;
    static const double ends[END_COUNT] = {0.45, 0.15, 0.1, 0.15, 0.15};
    RevAgent a;
    // The index that the push_back below will fill; no other connection may be added in between.
    a.conn = static_cast<int>(g_rev_conns.size());
    RevConn c;
    c.end = draw_end(r, ends);
    c.garbage = garbage;
    uint8_t flags = random_flags(r);
    if (garbage) {
        // A header that announces more than any PDU may hold, then noise:
        // the listener drops it; nothing of it may come out.
        Bytes head = agentx_pdu_header(AGENTX_NOTIFY_PDU, 7, 0, 1, 0x7ffffff0, flags);
        a.s.out = head;
        for (int i = rng_range(r, 100, 6000); i > 0; i--)
            a.s.out.push_back(static_cast<uint8_t>(rng_next(r)));
        // Overrides the drawn end. There are no items here, so there is no last PDU to die in.
        c.end = END_CLOSE;
    } else {
        for (int i = 0; i < count; i++) {
            uint32_t id = soak_item_new(ITEM_AGENT_NOTIFY, VIA_AGENT);
            soak_item(id).conn = a.conn;
            soak_item(id).seq = i;
            Bytes pdu = soak_notify_pdu(id, r, flags, 7, static_cast<uint32_t>(i + 1));
            a.s.out.insert(a.s.out.end(), pdu.begin(), pdu.end());
            a.ends.emplace_back(a.s.out.size(), id);
            c.items.push_back(id);
        }
        if (c.end == END_DIE_MID) {
            size_t last_start = a.ends.size() > 1 ? a.ends[a.ends.size() - 2].first : 0;
            a.cut_at = last_start + 1 +
                       rng_below(r, static_cast<uint32_t>(a.ends.back().first - last_start - 1));
        }
        // Some agents write in pieces cut anywhere, a PDU split between them.
        if (rng_chance(r, 0.3)) {
            for (int k = rng_range(r, 1, 4); k > 0; k--)
                a.pieces.push_back(1 + rng_below(r, static_cast<uint32_t>(a.s.out.size())));
            // rev_tick takes the boundaries as rising write limits, so they have to be in order.
            std::sort(a.pieces.begin(), a.pieces.end());
        }
    }
    a.until = c.end == END_LINGER ? 0.02 + rng_unit(r) * 0.3 : 0;
    g_rev_conns.push_back(c);
    rev_agents.push_back(std::move(a));
    return true;
}

bool agents_fwd_start(Rng &r, int requests)
{
    if (fwd_agents.size() >= MAX_FWD)
        return false;
    static const double ends[END_COUNT] = {0.5, 0.15, 0.15, 0, 0.2};
    FwdAgent a;
    a.session = static_cast<int>(g_fwd_sessions.size());
    a.flags = random_flags(r);
    a.left = requests;
    a.pace = 0.002 + rng_unit(r) * 0.03;
    // A third of them serve objects: they register first and take their
    // time, so that a manager's get finds them.
    a.serving = rng_chance(r, 0.3);
    if (a.serving)
        a.pace = 0.05 + rng_unit(r) * 0.15;
    // A generator of its own: draws made during ticks, whose number and timing depend on the
    // peers, do not disturb the caller's sequence.
    a.r = rng_seeded(rng_next(r));
    FwdSession f;
    f.end = draw_end(r, ends);
    g_fwd_sessions.push_back(f);
    fwd_agents.push_back(std::move(a));
    return true;
}

// Half-close and linger have weight 0, since bmc_tick has no separate handling for them.
bool agents_bmc_start(Rng &r, int count)
{
    if (bmc_agents.size() >= MAX_BMC)
        return false;
    static const double ends[END_COUNT] = {0.6, 0, 0.2, 0.2, 0};
    BmcAgent a;
    a.flags = random_flags(r);
    a.end = draw_end(r, ends);
    a.r = rng_seeded(rng_next(r));
    for (int i = 0; i < count; i++)
        a.items.push_back(soak_item_new(ITEM_BMC_NOTIFY, VIA_BMC_SUBAGENT));
    bmc_agents.push_back(std::move(a));
    return true;
}

// Returns false only when the limit is reached. A failed fork still returns true, because an item
// was already created and its note records the failure.
bool agents_agentxtrap(Rng &r)
{
    if (agentxtraps_running >= static_cast<int>(MAX_AGENTXTRAP))
        return false;
    uint32_t id = soak_item_new(ITEM_BMC_NOTIFY, VIA_AGENTXTRAP);
    std::string trap_oid = SOAK_TREE + ".0." + std::to_string(rng_range(r, 1, 50));
    std::string value = soak_id_text(id);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // MIB loading is turned off, as all the OIDs are given as numbers.
        execlp("agentxtrap", "agentxtrap", "-m", "", "-M", "/nonexistent", "-x", SOAK_BMC_AGENTX,
               trap_oid.c_str(), (SOAK_TREE + ".3.1.0").c_str(), "s", value.c_str(),
               static_cast<char *>(nullptr));
        // _exit, not exit: the child must not run the parent's exit handlers or write out its
        // copies of buffered output. 127 is the shell's usual status for a command that could not
        // be started.
        _exit(127);
    }
    if (pid < 0) {
        soak_item(id).note = "agentxtrap not started";
        return true;
    }
    agentxtraps_running++;
    peers_track_child(pid, agentxtrap_done, reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
    return true;
}

void manager_done(pid_t, int status, void *ctx)
{
    // ctx is an index and not a pointer, because g_gets may have grown and moved its elements
    // while the child ran.
    ManagerGet &g = g_gets[reinterpret_cast<uintptr_t>(ctx)];
    g.ended = soak_now();
    g.status = status;
    g.output =
        faults_read(g_opt.dir + "/snmpget.out." + std::to_string(reinterpret_cast<uintptr_t>(ctx)));
    // The closing quote is part of the search; without it, the value of session 12 would pass for
    // that of session 1.
    g.right = g.output.find("STRING: \"" + get_value(g.session) + "\"") != std::string::npos;
    unlink(
        (g_opt.dir + "/snmpget.out." + std::to_string(reinterpret_cast<uintptr_t>(ctx))).c_str());
    managers_running--;
}

bool agents_manager_get(Rng &r)
{
    std::vector<int> serving;
    for (const FwdAgent &a : fwd_agents) {
        const FwdSession &f = g_fwd_sessions[a.session];
        // Only sessions at work whose registration was answered without an error qualify, so the
        // object asked for has been registered by an agent still in this list.
        if (a.phase == PHASE_WORK && f.subtree >= 0)
            serving.push_back(a.session);
    }
    if (serving.empty() || managers_running >= static_cast<int>(MAX_MANAGERS))
        return false;
    int session = serving[rng_below(r, static_cast<uint32_t>(serving.size()))];
    // Taken before the push_back, so it is the new entry's index. It also names the output file,
    // which keeps concurrent gets apart, and manager_done rebuilds the name from it.
    size_t n = g_gets.size();
    ManagerGet g;
    g.session = session;
    g.started = soak_now();
    g_gets.push_back(g);
    std::string out = g_opt.dir + "/snmpget.out." + std::to_string(n);
    std::string oid = SOAK_TREE + "." + std::to_string(g_fwd_sessions[session].subtree) + ".1.0";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(o, 2);
        setenv("MIBS", "", 1);
        // With no retries, one get stands for a single request to the master.
        execlp("snmpget", "snmpget", "-v2c", "-c", "public", "-On", "-t", MANAGER_TIMEOUT_S, "-r",
               "0", SOAK_MANAGER_TARGET, oid.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return false;
    managers_running++;
    peers_track_child(pid, manager_done, reinterpret_cast<void *>(n));
    return true;
}

void agents_tick()
{
    for (RevAgent &a : rev_agents)
        rev_tick(a);
    for (FwdAgent &a : fwd_agents)
        fwd_tick(a);
    for (BmcAgent &a : bmc_agents)
        bmc_tick(a);
    // Dropping waits until all agents have had their turn, so the loops above never see their
    // vectors change.
    drop_done(rev_agents);
    drop_done(fwd_agents);
    drop_done(bmc_agents);
}

// Children count as well as connected agents, so zero means that no callback of a child is still
// to come.
int agents_busy()
{
    return static_cast<int>(rev_agents.size() + fwd_agents.size() + bmc_agents.size()) +
           agentxtraps_running + managers_running;
}

// Ends nothing by itself but shortens what is left; the ticks that follow do the closing. Agents
// still connecting are not touched.
void agents_finish()
{
    for (FwdAgent &a : fwd_agents) {
        if (a.phase == PHASE_WORK || a.phase == PHASE_OPEN) {
            a.left = 0;
            g_fwd_sessions[a.session].end = END_CLOSE;
        }
    }
    for (RevAgent &a : rev_agents) {
        // Zero is a time already past, so the next tick finishes the agent. This is limited to
        // PHASE_END because before it the field holds a length and not a time.
        if (a.phase == PHASE_END)
            a.until = 0;
    }
}
