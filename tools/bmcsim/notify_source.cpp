/*
 * Sends AgentX notifications to the channel holders and acts as the AgentX master for sub-agents
 * that connect over a Unix socket. Both sources, a relayed Notify-PDU and a direct notify_queue()
 * call, end up in one deque of bursts, where the first burst of a channel runs and later ones of
 * that channel wait. In each loop turn notify_poll_fds() must come first, then notify_serve() on
 * the same set, then notify_run_due(), which does the sending. All state is file-level and
 * unlocked, so everything has to run on the loop's thread.
 */
#include "tools/bmcsim/notify_source.h"

#include "tools/bmcsim/agentx_pdu.h"
#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/config.h"
#include "tools/bmcsim/event_log.h"
#include "tools/bmcsim/packet.h"
#include "tools/bmcsim/unix_listen.h"
#include "utils/byte_order.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Sends of one burst per loop turn at most, so that the rest of the
// emulator keeps being served during a long one.
constexpr long SENDS_PER_TURN = 1000;
// Bytes for a sub-agent that does not read, beyond which it is dropped.
constexpr size_t SUBAGENT_OUT_LIMIT = 1 << 20;

struct Burst {
    int channel;
    // Taken when the burst is queued. If the channel has another holder by the time the burst
    // runs, the burst is stopped rather than sent to the newcomer.
    unsigned long holder_id;
    std::vector<uint8_t> pdu;
    long count;
    long sent = 0;
    // Sends per second; 0 or less means no pacing.
    double rate;
    bool quiet;
    std::string what;
    long long start_us = -1; // when it began to run (the head of its channel)
    bool blocked = false;    // waits for room in the holder's queue
};

// One connection. It is referred to by id outside a single call, since accepting or dropping a
// connection can move the elements of the vector. Its fd is closed by subagent_drop() or
// notify_close(), not by a destructor.
struct Subagent {
    int fd;
    unsigned long id;
    AgentxStream in;
    // Answers not yet taken by the socket. While it is not empty, the connection is also polled
    // for POLLOUT.
    std::vector<uint8_t> out;
    std::vector<uint32_t> sessions;
};

int listen_fd = -1;
std::string listen_path;
std::deque<Burst> bursts;
std::vector<Subagent> subagents;
unsigned long next_subagent_id = 1;
// Shared by all connections, so two sub-agents do not get the same session number.
uint32_t next_session_id = 1;
uint32_t next_packet_id = 1;

// What each poll entry from notify_poll_fds() is for.
enum EntryKind { ENTRY_LISTENER, ENTRY_SUBAGENT, ENTRY_ROOM };
struct Entry {
    EntryKind kind;
    unsigned long id; // sub-agent id, or holder id for ENTRY_ROOM
    int channel;
};
// Runs parallel to the part of the poll set that notify_poll_fds() appended: polled[i] describes
// fds[first + i].
std::vector<Entry> polled;

// Monotonic, so setting the system clock does not disturb the pacing.
long long now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void burst_event(const Burst &b, const char *state, const std::string &note)
{
    EventLine e = event_begin("notify", b.channel);
    event_add(e, "state", state);
    event_add(e, "what", b.what);
    event_add_number(e, "count", static_cast<unsigned long>(b.count));
    event_add_number(e, "sent", static_cast<unsigned long>(b.sent));
    if (b.rate > 0)
        event_add(e, "rate", std::to_string(b.rate));
    event_add(e, "note", note);
    event_end(e);
}

void subagent_event(const Subagent &s, const char *state, const std::string &note)
{
    EventLine e = event_begin("subagent", -1);
    event_add_number(e, "conn", s.id);
    event_add(e, "state", state);
    event_add(e, "note", note);
    event_end(e);
}

void subagent_pdu_event(const Subagent &s, const char *dir, const uint8_t *pdu, size_t len,
                        const std::string &note)
{
    EventLine e = event_begin("agentx", -1);
    event_add(e, "dir", dir);
    event_add_number(e, "conn", s.id);
    event_add(e, "note", note);
    event_add_pdu(e, pdu, len);
    event_end(e);
}

std::vector<uint8_t> notify_packet(int n, const std::vector<uint8_t> &pdu)
{
    // The packet is the header plus the PDU, so a PDU of 100 bytes gives PKT_HDR_SIZE + 100, with
    // 100 stored as the AgentX length. Building it also takes a seqno from the channel, which
    // burst_run() puts back if the packet cannot go.
    std::vector<uint8_t> pkt = channel_packet(n, CMD_AGENTX, PKT_HDR_SIZE + pdu.size());
    put_le32(&pkt[PKT_OFF_AGENTX_RESP_LEN], static_cast<uint32_t>(pdu.size()));
    std::copy(pdu.begin(), pdu.end(), pkt.begin() + PKT_HDR_SIZE);
    return pkt;
}

// How many sends of the burst should have been made by now.
long burst_due(const Burst &b, long long now)
{
    if (b.rate <= 0)
        return b.count;
    // The first send is due at once, hence the + 1. At 10 per second and 250 ms after the start,
    // floor(2.5) + 1 = 3 sends are due: those of 0, 100 and 200 ms. The count caps the result, so
    // a late turn catches up without overshooting.
    double elapsed = static_cast<double>(now - b.start_us) / 1e6;
    long due = static_cast<long>(std::floor(elapsed * b.rate)) + 1;
    return std::min(due, b.count);
}

// Runs the burst at the head of its channel; false when it has ended.
bool burst_run(Burst &b, long long now)
{
    // Checked before anything is sent, and also for a blocked burst, which is how a burst whose
    // holder left while it waited for room gets removed.
    if (g_channels[b.channel].holder_id != b.holder_id || g_channels[b.channel].holder_fd < 0) {
        burst_event(b, "stopped", "the holder has gone");
        return false;
    }
    if (b.start_us < 0) {
        b.start_us = now;
        burst_event(b, "start", "");
    }
    long due = burst_due(b, now);
    // `due` is fixed for the turn. An unpaced burst of 2500 thus goes out as 1000, 1000 and 500
    // over three turns if the holder keeps up; in between, notify_next_due_ms() gives 0 and the
    // loop comes straight back.
    for (long turn = 0; b.sent < due && turn < SENDS_PER_TURN && !b.blocked; turn++) {
        // The seqno is only taken when the packet goes.
        uint16_t seqno = g_channels[b.channel].next_seqno;
        std::vector<uint8_t> pkt = notify_packet(b.channel, b.pdu);
        int r = channel_try_send(b.channel, pkt.data(), pkt.size(), !b.quiet);
        if (r == 0) {
            // No room: the packet is thrown away and rebuilt later with the same seqno, so the
            // host sees no gap. `sent` stays as it is, and the burst rests until notify_serve()
            // clears `blocked`.
            g_channels[b.channel].next_seqno = seqno;
            b.blocked = true;
        } else if (r < 0) {
            burst_event(b, "stopped", "a send failed");
            return false;
        } else {
            b.sent++;
        }
    }
    if (b.sent < b.count)
        return true;
    // Reads the clock again, because `now` dates from the start of the turn and would leave out
    // the time spent sending.
    double took = static_cast<double>(now_us() - b.start_us) / 1e6;
    burst_event(b, "done", "in " + std::to_string(took) + " s");
    return false;
}

void subagent_write(Subagent &s, const std::vector<uint8_t> &pdu, const std::string &note)
{
    // Just logs and queues the bytes. They leave with the next subagent_flush(), so the log line
    // shows the order of the answers, not their delivery.
    subagent_pdu_event(s, "to-subagent", pdu.data(), pdu.size(), note);
    s.out.insert(s.out.end(), pdu.begin(), pdu.end());
}

// Writes what the sub-agent has not got yet; false when it broke.
bool subagent_flush(Subagent &s)
{
    while (!s.out.empty()) {
        // A full socket is no failure: the rest stays in `out` for the next POLLOUT. The size
        // limit is tested just here, when the sub-agent has stopped taking data, so a large
        // backlog that still drains is allowed. Exactly 1048576 bytes is still accepted.
        ssize_t w = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return s.out.size() <= SUBAGENT_OUT_LIMIT;
        if (w <= 0)
            return false;
        s.out.erase(s.out.begin(), s.out.begin() + w);
    }
    return true;
}

bool session_open(const Subagent &s, uint32_t id)
{
    return std::find(s.sessions.begin(), s.sessions.end(), id) != s.sessions.end();
}

// Relays a sub-agent's notification; the note for the log.
std::string relay(const Subagent &s, const std::vector<uint8_t> &pdu)
{
    std::vector<int> targets = notify_channels();
    if (targets.empty())
        return "no connected reverse channel: not relayed";
    std::string to;
    for (int n : targets) {
        // One unpaced send per channel. It is queued here and goes out in notify_run_due() of the
        // same loop turn, unless earlier bursts of that channel are still ahead of it.
        notify_queue(n, pdu, 1, 0, false, "sub-agent " + std::to_string(s.id));
        to += (to.empty() ? "" : ",") + std::to_string(n);
    }
    return "relayed to channel " + to;
}

void subagent_pdu(Subagent &s, const std::vector<uint8_t> &pdu)
{
    AgentxHeader h = agentx_header(pdu.data());
    uint32_t up = agentx_sys_uptime();
    // Answering a response could set two peers answering each other without end, so it is logged
    // and dropped.
    if (h.type == AGENTX_RESPONSE) {
        subagent_pdu_event(s, "from-subagent", pdu.data(), pdu.size(), "not answered");
        return;
    }
    if (h.type == AGENTX_OPEN) {
        subagent_pdu_event(s, "from-subagent", pdu.data(), pdu.size(), "");
        // The session id in the request is not looked at; the new one is handed out in the answer.
        // One connection may open several sessions.
        uint32_t id = next_session_id++;
        s.sessions.push_back(id);
        subagent_write(s, agentx_response(h, id, up, AGENTX_ERR_NONE, 0),
                       "session " + std::to_string(id) + " opened");
        return;
    }
    // Sessions are looked up per connection, so a session opened on another connection counts as
    // not open here.
    if (!session_open(s, h.session_id)) {
        subagent_pdu_event(s, "from-subagent", pdu.data(), pdu.size(), "session not open");
        subagent_write(s, agentx_response(h, h.session_id, up, AGENTX_ERR_NOT_OPEN, 0), "");
        return;
    }
    std::string note;
    if (h.type == AGENTX_NOTIFY)
        note = relay(s, pdu);
    if (h.type == AGENTX_CLOSE) {
        // The find cannot come up empty, as session_open() has just confirmed the id. The answer
        // below is still sent for the session that was closed.
        s.sessions.erase(std::find(s.sessions.begin(), s.sessions.end(), h.session_id));
        note = "session closed";
    }
    subagent_pdu_event(s, "from-subagent", pdu.data(), pdu.size(), note);
    subagent_write(s, agentx_response(h, h.session_id, up, AGENTX_ERR_NONE, 0), "");
}

// Reads and answers what sub-agent `s` has sent; false when it has gone.
bool subagent_read(Subagent &s)
{
    std::vector<uint8_t> buf(65536);
    // One read per turn. Anything beyond the buffer stays in the socket, and the next poll reports
    // it again.
    ssize_t r = recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    if (r <= 0) {
        std::string note =
            r == 0 ? "the sub-agent closed" : std::string("read: ") + strerror(errno);
        if (!s.in.buf.empty())
            note += "; " + std::to_string(s.in.buf.size()) + " bytes of an unfinished PDU";
        subagent_event(s, "close", note);
        return false;
    }
    agentx_stream_feed(s.in, buf.data(), static_cast<size_t>(r));
    std::vector<uint8_t> pdu;
    // One read may hold several PDUs or end in the middle of one. Whole ones are handled in order,
    // and an unfinished rest stays in s.in until more bytes come.
    for (;;) {
        AgentxNext next = agentx_stream_next(s.in, AGENTX_MAX_PDU, pdu);
        if (next == AGENTX_NEED_MORE)
            break;
        // The connection survives an oversized PDU: it is answered with a processing error and the
        // loop goes on to the next one.
        if (next == AGENTX_OVERSIZED) {
            AgentxHeader h = agentx_header(pdu.data());
            subagent_pdu_event(s, "from-subagent", pdu.data(), pdu.size(),
                               "PDU of " + std::to_string(agentx_pdu_size(h)) +
                                   " bytes, longer than 4080: thrown away");
            subagent_write(
                s, agentx_response(h, h.session_id, agentx_sys_uptime(), AGENTX_ERR_PROCESSING, 0),
                "");
            continue;
        }
        subagent_pdu(s, pdu);
    }
    // Tries to send the answers right away instead of waiting a turn for POLLOUT. A false result
    // makes notify_serve() drop the connection.
    if (!subagent_flush(s)) {
        subagent_event(s, "close", "the sub-agent does not take its answers");
        return false;
    }
    return true;
}

void subagent_accept()
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    subagents.push_back(Subagent{fd, next_subagent_id++, AgentxStream{}, {}, {}});
    subagent_event(subagents.back(), "connect", "");
}

Subagent *subagent_by_id(unsigned long id)
{
    for (Subagent &s : subagents) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

void subagent_drop(unsigned long id)
{
    for (auto it = subagents.begin(); it != subagents.end(); ++it) {
        if (it->id == id) {
            close(it->fd);
            subagents.erase(it);
            return;
        }
    }
}

} // namespace

int notify_listen(const std::string &path, std::string &err)
{
    if (path.empty())
        return 0;
    int fd = unix_listen(path, 64, err);
    if (fd < 0)
        return -1;
    listen_fd = fd;
    listen_path = path;
    return 0;
}

void notify_close()
{
    // Works with nothing open as well, so serve() can call it on its error paths. The socket file
    // is unlinked just when this process was listening on it.
    for (Subagent &s : subagents)
        close(s.fd);
    subagents.clear();
    bursts.clear();
    if (listen_fd >= 0) {
        close(listen_fd);
        unlink(listen_path.c_str());
    }
    listen_fd = -1;
}

void notify_queue(int n, const std::vector<uint8_t> &pdu, long count, double rate, bool quiet,
                  const std::string &what)
{
    // Initialised by position, so the order of the fields in Burst matters; start_us and blocked
    // keep their defaults. The PDU is copied, and the caller's buffer may go away.
    Burst b{n, g_channels[n].holder_id, pdu, count, 0, rate, quiet, what};
    bursts.push_back(std::move(b));
}

int notify_cancel()
{
    int n = 0;
    for (const Burst &b : bursts) {
        burst_event(b, "stopped", "cancelled");
        n++;
    }
    bursts.clear();
    return n;
}

std::vector<int> notify_channels()
{
    std::vector<int> out;
    for (int n = 0; n < BMC_CHANNELS; n++) {
        if (g_channels[n].holder_fd >= 0 && g_channels[n].rev_connected)
            out.push_back(n);
    }
    return out;
}

std::vector<uint8_t> notify_reset_pdu()
{
    // One number from the counter is passed for both arguments, so successive reset notifications
    // differ from each other.
    uint32_t id = next_packet_id++;
    return agentx_reset_notify(0, id, id, agentx_sys_uptime());
}

std::vector<std::string> notify_show()
{
    std::vector<std::string> lines;
    for (const Burst &b : bursts)
        lines.push_back("burst " + std::to_string(b.channel) + " " + std::to_string(b.sent) + "/" +
                        std::to_string(b.count) + " " + b.what);
    for (const Subagent &s : subagents)
        lines.push_back("subagent " + std::to_string(s.id) + " sessions " +
                        std::to_string(s.sessions.size()));
    return lines;
}

void notify_poll_fds(std::vector<pollfd> &fds)
{
    polled.clear();
    if (listen_fd >= 0) {
        fds.push_back(pollfd{listen_fd, POLLIN, 0});
        polled.push_back(Entry{ENTRY_LISTENER, 0, -1});
    }
    for (const Subagent &s : subagents) {
        short events = POLLIN;
        if (!s.out.empty())
            events |= POLLOUT;
        fds.push_back(pollfd{s.fd, events, 0});
        polled.push_back(Entry{ENTRY_SUBAGENT, s.id, -1});
    }
    std::vector<bool> seen(BMC_CHANNELS, false);
    for (const Burst &b : bursts) {
        if (seen[b.channel])
            continue;
        seen[b.channel] = true;
        const Channel &c = g_channels[b.channel];
        // Asks for POLLOUT just while the head burst is blocked. A holder's socket is writable
        // most of the time, and polling it without need would keep the loop from sleeping.
        if (b.blocked && c.holder_fd >= 0 && c.holder_id == b.holder_id) {
            fds.push_back(pollfd{c.holder_fd, POLLOUT, 0});
            polled.push_back(Entry{ENTRY_ROOM, c.holder_id, b.channel});
        }
    }
}

void notify_serve(const std::vector<pollfd> &fds, size_t first)
{
    bool accept_one = false;
    for (size_t i = 0; i < polled.size() && first + i < fds.size(); i++) {
        short re = fds[first + i].revents;
        if (re == 0)
            continue;
        const Entry &e = polled[i];
        if (e.kind == ENTRY_LISTENER) {
            accept_one = true;
        } else if (e.kind == ENTRY_SUBAGENT) {
            Subagent *s = subagent_by_id(e.id);
            if (!s)
                continue;
            // Pending answers are flushed before more requests are read. subagent_read() logs its
            // own reason for closing, so the "write failed" event is left to the case where the
            // flush broke and no read took place.
            bool keep = (re & POLLOUT) ? subagent_flush(*s) : true;
            if (keep && (re & (POLLIN | POLLHUP | POLLERR)))
                keep = subagent_read(*s);
            else if (!keep)
                subagent_event(*s, "close", "write failed");
            if (!keep)
                subagent_drop(e.id);
        } else {
            // Only the first burst of the channel can have been waiting. Any event wakes it, a
            // hang-up included; burst_run() then finds out whether the holder is still there.
            for (Burst &b : bursts) {
                if (b.channel == e.channel) {
                    b.blocked = false;
                    break;
                }
            }
        }
    }
    // Done after the loop, one connection per turn; others stay in the backlog and are reported by
    // the next poll.
    if (accept_one)
        subagent_accept();
}

int notify_next_due_ms()
{
    long long now = now_us();
    long long best = -1;
    std::vector<bool> seen(BMC_CHANNELS, false);
    for (const Burst &b : bursts) {
        if (seen[b.channel])
            continue;
        seen[b.channel] = true;
        if (b.blocked)
            continue;
        long long wait = 0;
        if (b.rate > 0 && b.start_us >= 0) {
            // The send with index `sent` is due at start + sent / rate. With 3 sent at 10 per
            // second that is 300 ms; at 250 ms the wait is 50 ms. Rounding up to whole
            // milliseconds keeps the loop from waking just too early and spinning.
            long long due = b.start_us + static_cast<long long>(std::ceil(b.sent * 1e6 / b.rate));
            wait = std::max(0LL, (due - now + 999) / 1000);
        }
        if (best < 0 || wait < best)
            best = wait;
    }
    return static_cast<int>(best);
}

void notify_run_due()
{
    long long now = now_us();
    std::vector<bool> seen(BMC_CHANNELS, false);
    for (auto it = bursts.begin(); it != bursts.end();) {
        // A burst behind an unfinished one of its channel is skipped, which keeps the
        // notifications of a channel in the order they were queued.
        if (seen[it->channel]) {
            ++it;
            continue;
        }
        seen[it->channel] = true;
        if (burst_run(*it, now)) {
            ++it;
        } else {
            // The next burst of this channel may start in the same turn.
            seen[it->channel] = false;
            it = bursts.erase(it);
        }
    }
}
