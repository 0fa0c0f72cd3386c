#include "tools/bmcsim/channels.h"

#include "tools/bmcsim/agentx_bridge.h"
#include "tools/bmcsim/dispatch.h"
#include "tools/bmcsim/event_log.h"
#include "tools/bmcsim/faults.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"
#include "utils/unix_connect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

std::array<Channel, BMC_CHANNELS> g_channels;

namespace
{

constexpr uint8_t GRANT_YES = 0x01;
constexpr uint8_t GRANT_NO = 0x00;
// The operation word of both greetings' requests, which a fault may name.
constexpr size_t REQ_OFF_OPERATION = 8;

// An answer held back by a delay fault.
struct DelayedReply {
    int channel;
    unsigned long holder_id;
    long long due_ms;
    std::vector<uint8_t> bytes;
    bool hangup;
    std::string fault;
};

std::vector<DelayedReply> delayed;
unsigned long next_holder_id = 1;

long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool make_address(const std::string &path, sockaddr_un &sa)
{
    sa = sockaddr_un{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path))
        return false;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when something accepts connections at `path`.
bool somebody_listens(const std::string &path)
{
    UnixConnectStep step;
    int fd = unix_connect_to(path.c_str(), SOCK_SEQPACKET | SOCK_CLOEXEC, &step);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int channel_listen(int n, std::string &err)
{
    std::string path = channel_path(n);
    sockaddr_un sa;
    if (!make_address(path, sa)) {
        err = path + ": path too long";
        return -1;
    }
    struct stat st {
    };
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || somebody_listens(path)) {
            err = path + ": already in use";
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
        err = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Forgets the session state of the holder (a new holder starts afresh).
void session_reset(Channel &c)
{
    c.greeted = false;
    c.rev_connected = false;
    c.next_seqno = 0;
    c.shutdown_seqno = 0;
    c.shutdown_sent = false;
}

void holder_drop(int n, const std::string &why)
{
    Channel &c = g_channels[n];
    bridge_close(n, why);
    if (c.holder_fd >= 0)
        close(c.holder_fd);
    c.holder_fd = -1;
    c.holder_id = 0;
    session_reset(c);
}

} // namespace

void channel_answer(int n, uint16_t req_cmdno, int req_op, std::vector<uint8_t> reply)
{
    FaultOutcome fo;
    faults_apply(n, req_cmdno, req_op, reply, fo);
    std::string err;
    for (const std::vector<uint8_t> &p : fo.ahead)
        channel_send(n, p.data(), p.size(), "inject", err);
    if (fo.drop) {
        event_channel(n, "fault", "answer dropped (" + fo.applied + ")");
        return;
    }
    if (fo.delay_ms > 0) {
        delayed.push_back(DelayedReply{n, g_channels[n].holder_id, now_ms() + fo.delay_ms,
                                       std::move(reply), fo.hangup, fo.applied});
        return;
    }
    if (fo.hangup) {
        channel_hangup(n, "fault: " + fo.applied);
        return;
    }
    channel_send(n, reply.data(), reply.size(), fo.applied, err);
}

namespace
{

// Reads one message: its length, or 0 for end of file, or -1 for nothing
// (would block, or an error); `closed` is set when the connection has ended.
// The real length is returned even when it exceeds `size`.
//
// A holder that closes while our packets are still unread on its side makes
// the kernel report ECONNRESET once, ahead of the packets it sent before its
// close: those are read all the same, and only the empty queue of a hung-up
// connection counts as its end.
long holder_recv(int fd, uint8_t *buf, size_t size, bool &closed)
{
    closed = false;
    ssize_t r = recv(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC);
    if (r < 0 && errno == ECONNRESET)
        r = recv(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC);
    if (r < 0) {
        closed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return -1;
    }
    if (r == 0) {
        // An empty message and the peer's close both read as 0 bytes; only
        // the close leaves the socket hung up, with nothing more queued.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int queued = 0;
        closed = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) &&
                 ioctl(fd, SIOCINQ, &queued) == 0 && queued == 0;
    }
    return r;
}

// Reads what the holder of channel n has already sent, so that a holder
// that has just closed is seen as gone before a new claim is judged. Stops
// after `limit` packets from a holder that keeps sending.
void holder_settle(int n, int limit)
{
    for (int i = 0; i < limit && g_channels[n].holder_fd >= 0; i++) {
        pollfd p{g_channels[n].holder_fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) <= 0 || p.revents == 0)
            return;
        channel_readable(n);
    }
}

} // namespace

std::string channel_path(int n)
{
    return CHANNEL_PATH_PREFIX + std::to_string(n);
}

int channels_open(const std::array<bool, BMC_CHANNELS> &offered,
                  const std::array<bool, BMC_CHANNELS> &held, std::string &err)
{
    for (int n = 0; n < BMC_CHANNELS; n++) {
        Channel &c = g_channels[n];
        c = Channel{};
        c.offered = offered[n];
        c.held_other = held[n];
        if (!c.offered)
            continue;
        c.listen_fd = channel_listen(n, err);
        if (c.listen_fd < 0) {
            channels_close();
            return -1;
        }
    }
    return 0;
}

void channels_close()
{
    for (int n = 0; n < BMC_CHANNELS; n++) {
        Channel &c = g_channels[n];
        holder_drop(n, "the emulator stops");
        if (c.listen_fd >= 0) {
            close(c.listen_fd);
            unlink(channel_path(n).c_str());
        }
        c.listen_fd = -1;
    }
    delayed.clear();
}

void channel_accept(int n)
{
    Channel &c = g_channels[n];
    int fd = accept4(c.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    event_channel(n, "claim", "");
    holder_settle(n, 256);
    // Each event is written before the host can see its effect, so that a
    // host that has seen it finds it in the log.
    if (c.held_other || c.holder_fd >= 0) {
        event_channel(n, "refuse", c.held_other ? "held by other software" : "held by a host");
        send(fd, &GRANT_NO, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    event_channel(n, "grant", "");
    if (send(fd, &GRANT_YES, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        event_channel(n, "lost", std::string("grant not sent: ") + strerror(errno));
        close(fd);
        return;
    }
    c.holder_fd = fd;
    c.holder_id = next_holder_id++;
    session_reset(c);
}

void channel_readable(int n)
{
    Channel &c = g_channels[n];
    std::vector<uint8_t> buf(PKT_MAX_SIZE, 0);
    bool closed = false;
    long r = holder_recv(c.holder_fd, buf.data(), buf.size(), closed);
    if (closed) {
        event_channel(n, "release", "");
        holder_drop(n, "the host released the channel");
        return;
    }
    if (r < 0)
        return;
    if (static_cast<size_t>(r) > PKT_MAX_SIZE) {
        event_packet(
            n, "in", buf.data(), PKT_MAX_SIZE, "",
            "packet of " + std::to_string(r) + " bytes, longer than 4096: cut, not answered", "");
        return;
    }
    size_t len = static_cast<size_t>(r);
    DispatchResult d;
    dispatch_packet(n, buf.data(), len, d);
    event_packet(n, "in", buf.data(), len, d.service ? d.service : "", d.note, "");
    uint16_t cmdno = get_le16(&buf[PKT_OFF_CMDNO]);
    int op = len >= REQ_OFF_OPERATION + 2 ? get_le16(&buf[REQ_OFF_OPERATION]) : -1;
    if (d.answer)
        channel_answer(n, cmdno, op, std::move(d.reply));
    for (std::vector<uint8_t> &more : d.more_replies) {
        if (g_channels[n].holder_fd >= 0)
            channel_answer(n, cmdno, op, std::move(more));
    }
}

void channel_hangup(int n, const std::string &why)
{
    if (g_channels[n].holder_fd < 0)
        return;
    event_channel(n, "hangup", why);
    holder_drop(n, "hang-up: " + why);
}

int channel_send(int n, const uint8_t *pkt, size_t len, const std::string &fault, std::string &err)
{
    Channel &c = g_channels[n];
    if (c.holder_fd < 0) {
        err = "channel " + std::to_string(n) + " has no holder";
        return -1;
    }
    event_packet(n, "out", pkt, len, "", "", fault);
    ssize_t w = send(c.holder_fd, pkt, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w != static_cast<ssize_t>(len)) {
        // A host that does not read loses the packet; the emulator never
        // waits for it.
        err = std::string("not sent: ") + (w < 0 ? strerror(errno) : "short write");
        event_channel(n, "lost", err);
        return -1;
    }
    return 0;
}

int channel_try_send(int n, const uint8_t *pkt, size_t len, bool log)
{
    Channel &c = g_channels[n];
    if (c.holder_fd < 0)
        return -1;
    pollfd p{c.holder_fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT))
        return (p.revents & (POLLHUP | POLLERR)) ? -1 : 0;
    if (log)
        event_packet(n, "out", pkt, len, "", "", "");
    ssize_t w = send(c.holder_fd, pkt, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w == static_cast<ssize_t>(len))
        return 1;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Room was reported but the packet did not fit after all; it goes
        // again later and is logged again then.
        if (log)
            event_channel(n, "blocked", "the holder's queue is full: sent again later");
        return 0;
    }
    event_channel(n, "lost", std::string("not sent: ") + (w < 0 ? strerror(errno) : "short write"));
    return -1;
}

uint16_t channel_next_seqno(int n)
{
    return g_channels[n].next_seqno++;
}

std::vector<uint8_t> channel_packet(int n, uint16_t cmdno, size_t size)
{
    std::vector<uint8_t> p(size, 0);
    put_le16(&p[PKT_OFF_PKTSIZE], static_cast<uint16_t>(size));
    put_le16(&p[PKT_OFF_SEQNO], channel_next_seqno(n));
    put_le16(&p[PKT_OFF_CMDNO], cmdno);
    put_le16(&p[PKT_OFF_SVC], PKT_SVC_PROXY);
    return p;
}

int channels_next_due_ms()
{
    if (delayed.empty())
        return -1;
    long long first = delayed.front().due_ms;
    for (const DelayedReply &d : delayed)
        first = std::min(first, d.due_ms);
    long long wait = first - now_ms();
    return wait < 0 ? 0 : static_cast<int>(wait);
}

void channels_run_due()
{
    long long now = now_ms();
    std::vector<DelayedReply> due;
    for (auto it = delayed.begin(); it != delayed.end();) {
        if (it->due_ms <= now) {
            due.push_back(std::move(*it));
            it = delayed.erase(it);
        } else {
            ++it;
        }
    }
    for (const DelayedReply &d : due) {
        if (g_channels[d.channel].holder_id != d.holder_id || d.holder_id == 0) {
            event_channel(d.channel, "fault", "delayed answer dropped: its holder has gone");
            continue;
        }
        if (d.hangup) {
            channel_hangup(d.channel, "fault: " + d.fault);
            continue;
        }
        std::string err;
        channel_send(d.channel, d.bytes.data(), d.bytes.size(), d.fault, err);
    }
}
