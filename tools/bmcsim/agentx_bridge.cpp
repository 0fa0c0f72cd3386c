/*
 * Carries AgentX PDUs between the emulated channels and the master agent, over a separate stream
 * connection for each channel. bridge_configure() stores the address, bridge_open() connects, and
 * bridge_handle() checks a host packet and queues its PDU in the connection's out buffer, which
 * conn_flush() writes. Incoming bytes go through conn_read(), which cuts them into PDUs, and
 * to_host(), which wraps a PDU in a packet for channel_answer(). In the poll loop,
 * bridge_poll_fds() and bridge_serve() work as a pair on the same vector. The state sits in
 * unlocked globals indexed by channel, so it belongs to one thread.
 */
#include "tools/bmcsim/agentx_bridge.h"

#include "tools/bmcsim/agentx_pdu.h"
#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/config.h"
#include "tools/bmcsim/event_log.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"
#include "utils/unix_connect.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Bytes waiting for the master beyond which further PDUs are refused.
constexpr size_t OUT_LIMIT = 1 << 20;
// Host requests remembered for matching the master's answers.
constexpr size_t PENDING_LIMIT = 1024;

// Links a forwarded request to its later answer: packet_id is looked up in the master's
// Response-PDU, and seqno is what the answering packet then carries.
struct Pending {
    uint32_t packet_id;
    uint16_t seqno;
};

// The default values mean "no connection"; conn_drop() returns to them by assigning a fresh
// object.
struct MasterConn {
    int fd = -1;
    unsigned long id = 0; // tells one connection from the next
    bool connecting = false;
    std::vector<uint8_t> out; // bytes for the master not yet written
    AgentxStream in;
    std::deque<Pending> pending;
};

// The master's address as configured; its socket path (a Unix master) or
// its address (tcp:HOST:PORT).
std::string master_text;
std::string master_path;
sockaddr_storage master_addr{};
socklen_t master_len = 0;
std::array<MasterConn, BMC_CHANNELS> conns;
// Starts at 1, because id 0 stands for no connection and must not match a saved id.
unsigned long next_conn_id = 1;
// The connection each poll entry from bridge_poll_fds() was made for.
std::vector<std::pair<int, unsigned long>> polled;

void master_event(int n, const char *state, const std::string &note)
{
    EventLine e = event_begin("master", n);
    event_add(e, "state", state);
    event_add(e, "address", master_text);
    event_add(e, "note", note);
    event_end(e);
}

void pdu_event(int n, const char *dir, const uint8_t *pdu, size_t len, const std::string &note)
{
    EventLine e = event_begin("agentx", n);
    event_add(e, "dir", dir);
    event_add(e, "note", note);
    event_add_pdu(e, pdu, len);
    event_end(e);
}

// Resolves the name once, at configuration time, and keeps the first address found; later connects
// reuse it without another lookup.
int parse_tcp(const std::string &hostport, std::string &err)
{
    // The last colon separates the port, since an IPv6 host contains colons of its own; such a
    // host may stand in brackets, which getaddrinfo() does not accept and which come off below.
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostport.size()) {
        err = "--agentx-master tcp:HOST:PORT";
        return -1;
    }
    std::string host = hostport.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number; service names are refused.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int r = getaddrinfo(host.c_str(), hostport.substr(colon + 1).c_str(), &hints, &res);
    if (r != 0 || !res) {
        err = "agentx master " + hostport + ": " + gai_strerror(r);
        return -1;
    }
    memcpy(&master_addr, res->ai_addr, res->ai_addrlen);
    master_len = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

int parse_unix(const std::string &path, std::string &err)
{
    // A path exactly as long as sun_path is refused too, as the terminating NUL needs a byte.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        err = "agentx master " + path + ": not a usable socket path";
        return -1;
    }
    master_path = path;
    return 0;
}

// A socket to the master, connected, or still connecting (*connecting: a
// TCP master); -1 with `why`.
int master_connect(bool *connecting, std::string &why)
{
    constexpr int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    *connecting = false;
    // A non-empty path selects the Unix master; otherwise master_addr is used. bridge_configure()
    // therefore clears the path before it parses a new address.
    if (!master_path.empty()) {
        UnixConnectStep step;
        int fd = unix_connect_to(master_path.c_str(), type, &step);
        if (fd < 0)
            why = std::string(step == UNIX_CONNECT_SOCKET ? "socket: " : "connect: ") +
                  strerror(errno);
        return fd;
    }
    int fd = socket(master_addr.ss_family, type, 0);
    if (fd < 0) {
        why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&master_addr), master_len) == 0)
        return fd;
    // The connect goes on in the background; poll reports its end and conn_connected() fetches the
    // result.
    if (errno == EINPROGRESS) {
        *connecting = true;
        return fd;
    }
    // The text is made before close(), which may change errno.
    why = std::string("connect: ") + strerror(errno);
    close(fd);
    return -1;
}

// Besides freeing the buffers this sets id to 0, which ends a running loop in conn_read() and
// makes bridge_serve() pass over the old poll entry.
void conn_drop(MasterConn &c)
{
    if (c.fd >= 0)
        close(c.fd);
    c = MasterConn{};
}

// Does nothing without a connection, so callers need not check first. The note must be built
// before conn_drop(), which empties the buffers it counts.
void conn_fail(int n, const char *state, const std::string &why)
{
    MasterConn &c = conns[n];
    if (c.fd < 0)
        return;
    std::string note = why;
    if (!c.in.buf.empty())
        note += "; " + std::to_string(c.in.buf.size()) + " bytes of an unfinished PDU thrown away";
    if (!c.out.empty())
        note += "; " + std::to_string(c.out.size()) + " bytes for the master not written";
    master_event(n, state, note);
    conn_drop(c);
}

// Writes what the master has not yet got; false when the connection broke.
bool conn_flush(int n)
{
    MasterConn &c = conns[n];
    // While the connect is pending the bytes stay queued. A full socket also leaves them there,
    // and bridge_poll_fds() then asks for POLLOUT.
    while (!c.connecting && !c.out.empty()) {
        ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (w <= 0) {
            conn_fail(n, "closed", std::string("write to the master failed: ") + strerror(errno));
            return false;
        }
        // A write may be partial: if 100 of 300 bytes went out, the other 200 move to the front
        // for the next turn.
        c.out.erase(c.out.begin(), c.out.begin() + w);
    }
    return true;
}

// The seqno for a PDU of the master: that of the host request it answers,
// else the channel's counter. `note` tells which.
uint16_t answer_seqno(int n, const AgentxHeader &h, std::string &note)
{
    MasterConn &c = conns[n];
    if (h.type == AGENTX_RESPONSE) {
        // Searches from the oldest request, so of two with the same packetID the earlier is
        // answered first. The entry is removed, and a further response with that ID falls through
        // to the counter.
        for (auto it = c.pending.begin(); it != c.pending.end(); ++it) {
            if (it->packet_id == h.packet_id) {
                uint16_t s = it->seqno;
                c.pending.erase(it);
                note = "answers the host's seqno " + std::to_string(s);
                return s;
            }
        }
    }
    uint16_t s = channel_next_seqno(n);
    note = "seqno " + std::to_string(s) + " from the channel's counter";
    return s;
}

// Expects a whole PDU of at most AGENTX_MAX_PDU bytes, so the packet length fits the 16-bit size
// field. A PDU of 100 bytes gives a packet of 116 with agentx_resp_len 100; header fields not set
// here stay zero.
void to_host(int n, const std::vector<uint8_t> &pdu)
{
    AgentxHeader h = agentx_header(pdu.data());
    std::string note;
    uint16_t seqno = answer_seqno(n, h, note);
    pdu_event(n, "from-master", pdu.data(), pdu.size(), note);
    std::vector<uint8_t> pkt(PKT_HDR_SIZE + pdu.size(), 0);
    put_le16(&pkt[PKT_OFF_PKTSIZE], static_cast<uint16_t>(pkt.size()));
    put_le16(&pkt[PKT_OFF_SEQNO], seqno);
    put_le16(&pkt[PKT_OFF_CMDNO], CMD_AGENTX_REPLY);
    put_le16(&pkt[PKT_OFF_SVC], PKT_SVC_PROXY);
    put_le32(&pkt[PKT_OFF_AGENTX_RESP_LEN], static_cast<uint32_t>(pdu.size()));
    memcpy(&pkt[PKT_HDR_SIZE], pdu.data(), pdu.size());
    // Faults are matched against the request's command, with -1 for "no operation word". The call
    // can hang up the channel, which resets conns[n].
    channel_answer(n, CMD_AGENTX, -1, std::move(pkt));
}

// Does a single recv() per call. What it leaves in the socket makes the next poll report POLLIN
// again, and a PDU cut off at the end waits in c.in.
void conn_read(int n)
{
    MasterConn &c = conns[n];
    // Kept aside because to_host() may close the connection, after which c.id no longer has this
    // value.
    unsigned long id = c.id;
    std::vector<uint8_t> buf(65536);
    ssize_t r = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (r <= 0) {
        conn_fail(n, "closed",
                  r == 0 ? "the master closed the connection"
                         : std::string("read from the master failed: ") + strerror(errno));
        return;
    }
    agentx_stream_feed(c.in, buf.data(), static_cast<size_t>(r));
    std::vector<uint8_t> pdu;
    // A fault may hang up the channel (and so close this connection) on
    // the way; the loop stops then.
    while (conns[n].id == id) {
        AgentxNext next = agentx_stream_next(conns[n].in, AGENTX_MAX_PDU, pdu);
        if (next == AGENTX_NEED_MORE)
            break;
        // Here pdu holds just the header. The stream discards the body itself, so the loop can go
        // on to the PDU behind it.
        if (next == AGENTX_OVERSIZED) {
            uint64_t size = agentx_pdu_size(agentx_header(pdu.data()));
            pdu_event(n, "from-master", pdu.data(), pdu.size(),
                      "PDU of " + std::to_string(size) +
                          " bytes does not fit into a packet: thrown away");
            continue;
        }
        to_host(n, pdu);
    }
}

// Poll tells that a connect has ended, not how; SO_ERROR holds the outcome, 0 for success.
void conn_connected(int n)
{
    MasterConn &c = conns[n];
    int e = 0;
    socklen_t elen = sizeof(e);
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &e, &elen) != 0)
        e = errno;
    if (e != 0) {
        conn_fail(n, "failed", std::string("connect: ") + strerror(e));
        return;
    }
    // Must be cleared before conn_flush(), which writes nothing while it is set; PDUs queued
    // during the connect go out then.
    c.connecting = false;
    master_event(n, "connected", "");
    conn_flush(n);
}

} // namespace

// The old address is cleared first, so an empty or unusable one leaves the bridge switched off.
// Connections already open are not touched.
int bridge_configure(const std::string &addr, std::string &err)
{
    master_text.clear();
    master_path.clear();
    master_len = 0;
    if (addr.empty())
        return 0;
    int r = addr.rfind("tcp:", 0) == 0 ? parse_tcp(addr.substr(4), err) : parse_unix(addr, err);
    // Set last and only on success, as a non-empty master_text is what lets bridge_open() and
    // bridge_handle() go ahead.
    if (r == 0)
        master_text = addr;
    return r;
}

const std::string &bridge_address()
{
    return master_text;
}

// bridge_handle() also calls this for host packets, so a lost or failed connection is tried again
// with the next one.
void bridge_open(int n)
{
    MasterConn &c = conns[n];
    if (master_text.empty() || c.fd >= 0)
        return;
    master_event(n, "connect", "");
    bool connecting = false;
    std::string why;
    int fd = master_connect(&connecting, why);
    if (fd < 0) {
        master_event(n, "failed", why);
        return;
    }
    // Gives the new connection empty buffers and no pending requests; its fresh id sets it apart
    // from earlier ones on this channel.
    c = MasterConn{};
    c.fd = fd;
    c.id = next_conn_id++;
    c.connecting = connecting;
    if (!connecting)
        master_event(n, "connected", "");
}

void bridge_close(int n, const std::string &why)
{
    conn_fail(n, "closed", why);
}

std::string bridge_state(int n)
{
    if (conns[n].fd < 0)
        return "";
    return conns[n].connecting ? "connecting" : "connected";
}

// The checks build on each other: the header must be there before its fields are read, and the PDU
// must lie within the packet before it is looked at. A refused packet leaves its reason in
// out.note.
void bridge_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out)
{
    if (len < PKT_HDR_SIZE) {
        out.note = "AgentX packet of " + std::to_string(len) + " bytes, shorter than its header";
        return;
    }
    uint32_t l = get_le32(req + PKT_OFF_AGENTX_RESP_LEN);
    if (l == 0) {
        out.note = "AgentX packet without a PDU";
        return;
    }
    // The subtraction cannot wrap, since len was checked above. A packet of 116 bytes has room for
    // 100, so a length of 101 is refused.
    if (l > len - PKT_HDR_SIZE) {
        out.note = "agentx_resp_len " + std::to_string(l) + " runs past the packet of " +
                   std::to_string(len) + " bytes: not passed";
        return;
    }
    const uint8_t *pdu = req + PKT_HDR_SIZE;
    std::string note;
    // A PDU whose own header disagrees with agentx_resp_len is only remarked on; it is still
    // forwarded unchanged.
    if (l < AGENTX_HEADER_SIZE)
        note = "PDU of " + std::to_string(l) + " bytes, shorter than the AgentX header; ";
    else if (agentx_pdu_size(agentx_header(pdu)) != l)
        note = "the PDU's header gives " + std::to_string(agentx_pdu_size(agentx_header(pdu))) +
               " bytes, agentx_resp_len " + std::to_string(l) + "; ";
    if (!g_channels[channel].greeted) {
        out.note = note + "AgentX packet before the hello: not passed";
        return;
    }
    if (master_text.empty()) {
        out.note = note + "no AgentX master (--agentx-master): not passed";
        return;
    }
    bridge_open(channel);
    MasterConn &c = conns[channel];
    if (c.fd < 0) {
        out.note = note + "no connection to the AgentX master: not passed";
        return;
    }
    // With 1048000 bytes waiting, a PDU of 576 still fits and one of 577 is refused, whole, so the
    // stream is never cut inside a PDU.
    if (c.out.size() + l > OUT_LIMIT) {
        out.note = note + "the master does not read: not passed";
        return;
    }
    out.note = note + "passed to the master";
    // Remembers requests only: a packet with the reply command, or a PDU without a whole header,
    // gets no entry.
    if (l >= AGENTX_HEADER_SIZE && get_le16(req + PKT_OFF_CMDNO) == CMD_AGENTX) {
        // The oldest request is forgotten when the list is full; an answer to it then takes its
        // seqno from the counter.
        if (c.pending.size() >= PENDING_LIMIT)
            c.pending.pop_front();
        c.pending.push_back(Pending{agentx_header(pdu).packet_id, get_le16(req + PKT_OFF_SEQNO)});
    }
    pdu_event(channel, "to-master", pdu, l, "");
    // Appended behind earlier bytes, which keeps the PDUs in order; conn_flush() sends what it can
    // at once.
    c.out.insert(c.out.end(), pdu, pdu + l);
    conn_flush(channel);
}

void bridge_poll_fds(std::vector<pollfd> &fds)
{
    // Rebuilt in step with the entries appended to fds, so that polled[i] describes the i-th of
    // them.
    polled.clear();
    for (int n = 0; n < BMC_CHANNELS; n++) {
        const MasterConn &c = conns[n];
        if (c.fd < 0)
            continue;
        short events = POLLIN;
        // POLLOUT is asked for only when needed, as an idle writable socket would wake the poll
        // loop without pause.
        if (c.connecting || !c.out.empty())
            events |= POLLOUT;
        fds.push_back(pollfd{c.fd, events, 0});
        polled.emplace_back(n, c.id);
    }
}

// `first` must be the size fds had before bridge_poll_fds() appended to it: with two entries
// already there, first is 2 and polled[0] belongs to fds[2].
void bridge_serve(const std::vector<pollfd> &fds, size_t first)
{
    for (size_t i = 0; i < polled.size() && first + i < fds.size(); i++) {
        auto [n, id] = polled[i];
        short re = fds[first + i].revents;
        // Work done since the poll may have closed or replaced the connection; its events then say
        // nothing about the present one.
        if (re == 0 || conns[n].id != id || conns[n].fd < 0)
            continue;
        if (conns[n].connecting) {
            conn_connected(n);
            continue;
        }
        // A failed flush has dropped the connection, so there is nothing left to read from.
        if (re & POLLOUT && !conn_flush(n))
            continue;
        // Hang-ups and errors go through conn_read() as well: recv() delivers data still queued,
        // then the end or the error that closes the connection.
        if (re & (POLLIN | POLLHUP | POLLERR))
            conn_read(n);
    }
}
