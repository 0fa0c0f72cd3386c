/*
 * Plays a channel driver from scripts held in memory. The script functions fill one shared state
 * with a record per channel number, and the kzo_driver calls look channels up there by path or
 * descriptor, take the next queued outcome and log what was asked. Scripts may be queued before a
 * channel is opened and outlast its close. Nothing here locks, so the test and the code it drives
 * must not enter it from two threads at once.
 */
#include "tests/support/script_driver.h"

#include "platform/kzo_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr const char *CHANNEL_PREFIX = "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb";

struct Channel {
    bool exists = false;
    bool held_elsewhere = false;
    int fd = -1;   // our end handed to the library, -1 while not claimed
    int peer = -1; // the other end of the socketpair
    bool broken = false;
    std::deque<ScriptOutcome> reads;
    std::deque<ScriptOutcome> writes;
    int read_count = 0;
};

// A reset assigns a fresh value to this one object, so references handed out by script_writes()
// and script_open_attempts() stay valid and then show empty lists.
struct State {
    std::map<int, Channel> channels;
    std::vector<std::string> opens;
    std::vector<ScriptWrite> writes;
    ScriptOutcome idle{0, EAGAIN, {}};
    ScriptResponder responder;
    int closes = 0;
};

State &state()
{
    static State s;
    return s;
}

// Accepts the prefix followed by a number from 0 to 99 and gives -1 for anything else. The suffix
// "12" goes 1, then 1 * 10 + 2 = 12; "07" and "123" are refused.
int channel_number(const char *path)
{
    size_t plen = strlen(CHANNEL_PREFIX);
    if (strncmp(path, CHANNEL_PREFIX, plen) != 0)
        return -1;
    const char *digits = path + plen;
    if (*digits == '\0' || strlen(digits) > 2)
        return -1;
    int n = 0;
    for (const char *p = digits; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    // The form "%d" has no leading zeros.
    if (digits[0] == '0' && digits[1] != '\0')
        return -1;
    return n;
}

Channel *channel_by_fd(int fd)
{
    // Unclaimed channels keep fd -1, so without this check a caller passing -1 would match one of
    // them.
    if (fd < 0)
        return nullptr;
    for (auto &[n, c] : state().channels) {
        if (c.fd == fd)
            return &c;
    }
    return nullptr;
}

// One byte on the peer end while reads are queued keeps poll() truthful,
// however many are queued (a byte per read would fill the socket's queue).
void signal_read(Channel &c)
{
    if (c.peer >= 0) {
        char token = 1;
        send(c.peer, &token, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

void consume_signal(Channel &c)
{
    char token;
    recv(c.fd, &token, 1, MSG_DONTWAIT);
}

void queue_read(Channel &c, ScriptOutcome o)
{
    c.reads.push_back(std::move(o));
    // Only the step from empty to one outcome sends the token. With three packets queued on an
    // open channel, one token goes out at the first and is taken back when the third is read.
    if (c.fd >= 0 && c.reads.size() == 1)
        signal_read(c);
}

// Leaves the queues and the read count alone, so a channel opened again carries on with its
// remaining script.
void close_channel(Channel &c)
{
    if (c.fd >= 0)
        close(c.fd);
    if (c.peer >= 0)
        close(c.peer);
    c.fd = -1;
    c.peer = -1;
    c.broken = false;
}

} // namespace

std::string script_channel_path(int n)
{
    return std::string(CHANNEL_PREFIX) + std::to_string(n);
}

void script_reset()
{
    State &s = state();
    // The descriptors must be closed before the state is replaced, since Channel has no destructor
    // to do it.
    for (auto &[n, c] : s.channels)
        close_channel(c);
    s = State{};
}

void script_offer(int n)
{
    Channel &c = state().channels[n];
    c.exists = true;
    c.held_elsewhere = false;
}

void script_offer_range(int lo, int hi)
{
    for (int n = lo; n <= hi; n++)
        script_offer(n);
}

void script_hold(int n)
{
    Channel &c = state().channels[n];
    c.exists = true;
    c.held_elsewhere = true;
}

// Does not set exists: a channel that was never offered or held still fails to open with ENOENT.
void script_release(int n)
{
    state().channels[n].held_elsewhere = false;
}

void script_write_fails(int n, int error, int times)
{
    for (int i = 0; i < times; i++)
        state().channels[n].writes.push_back({-1, error, {}});
}

void script_read_packet(int n, const std::vector<uint8_t> &packet)
{
    queue_read(state().channels[n], {static_cast<int>(packet.size()), 0, packet});
}

void script_read_empty(int n, int times)
{
    for (int i = 0; i < times; i++)
        queue_read(state().channels[n], {0, EAGAIN, {}});
}

void script_read_fails(int n, int error, int times)
{
    for (int i = 0; i < times; i++)
        queue_read(state().channels[n], {-1, error, {}});
}

void script_set_idle_read(int result, int error)
{
    state().idle = {result, error, {}};
}

void script_set_responder(ScriptResponder responder)
{
    state().responder = std::move(responder);
}

// Acts on an open channel only, because the next open clears the flag. Reads already queued are
// still delivered before the end of file.
void script_hangup(int n)
{
    Channel &c = state().channels[n];
    c.broken = true;
    if (c.peer >= 0) {
        close(c.peer);
        c.peer = -1;
    }
}

const std::vector<std::string> &script_open_attempts()
{
    return state().opens;
}

const std::vector<ScriptWrite> &script_writes()
{
    return state().writes;
}

int script_read_count(int n)
{
    int total = 0;
    for (auto &[k, c] : state().channels) {
        if (n < 0 || k == n)
            total += c.read_count;
    }
    return total;
}

int script_close_count()
{
    return state().closes;
}

int script_channel_of(int fd)
{
    for (auto &[n, c] : state().channels) {
        if (fd >= 0 && c.fd == fd)
            return n;
    }
    return -1;
}

int script_open_count()
{
    int open = 0;
    for (auto &[n, c] : state().channels)
        open += c.fd >= 0;
    return open;
}

// The driver interface.

int kzo_driver_open(const char *path)
{
    State &s = state();
    // Recorded before any check, so refused paths are listed too.
    s.opens.emplace_back(path);
    int n = channel_number(path);
    auto it = s.channels.find(n);
    // An entry alone is not enough: scripting an outcome creates one for a channel that was never
    // offered.
    if (n < 0 || it == s.channels.end() || !it->second.exists) {
        errno = ENOENT;
        return -1;
    }
    Channel &c = it->second;
    // A channel takes one claim at a time, so a second open without a close also gets EBUSY.
    if (c.held_elsewhere || c.fd >= 0) {
        errno = EBUSY;
        return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) < 0)
        return -1;
    c.fd = sv[0];
    c.peer = sv[1];
    c.broken = false;
    // Outcomes queued before the open had no socket to signal on, so the token is sent now.
    if (!c.reads.empty())
        signal_read(c);
    return c.fd;
}

ssize_t kzo_driver_write(int fd, const void *data, size_t len)
{
    State &s = state();
    Channel *c = channel_by_fd(fd);
    if (c == nullptr) {
        errno = EBADF;
        return -1;
    }
    int n = script_channel_of(fd);
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> packet(bytes, bytes + len);
    int result = static_cast<int>(len);
    int error = 0;
    // A hangup goes before the script: the write fails with EPIPE and the queued outcomes stay for
    // later.
    if (c->broken) {
        result = -1;
        error = EPIPE;
    } else if (!c->writes.empty()) {
        result = c->writes.front().result;
        error = c->writes.front().error;
        c->writes.pop_front();
    }
    s.writes.push_back({n, packet, result});
    if (result < 0) {
        errno = error;
        return -1;
    }
    if (s.responder) {
        // Called through a copy, so a responder may replace or clear itself while it runs.
        ScriptResponder responder = s.responder;
        for (auto &reply : responder(n, packet))
            script_read_packet(n, reply);
    }
    return result;
}

int kzo_driver_read(int fd, void *buf)
{
    State &s = state();
    Channel *c = channel_by_fd(fd);
    if (c == nullptr) {
        errno = EBADF;
        return -1;
    }
    c->read_count++;
    if (c->reads.empty()) {
        if (c->broken)
            return 0;
        errno = s.idle.error;
        return s.idle.result;
    }
    ScriptOutcome o = std::move(c->reads.front());
    c->reads.pop_front();
    // The token goes with the last outcome; left behind, it would keep poll() reporting a readable
    // descriptor with nothing scripted.
    if (c->reads.empty())
        consume_signal(*c);
    if (o.result > 0) {
        size_t n = std::min(o.data.size(), KZO_DRIVER_BUFSIZE);
        memcpy(buf, o.data.data(), n);
        return static_cast<int>(n);
    }
    // Set for a result of 0 as well, so an empty read shows EAGAIN, while the end of file after a
    // hangup leaves errno untouched.
    errno = o.error;
    return o.result;
}

int kzo_driver_close(int fd)
{
    Channel *c = channel_by_fd(fd);
    if (c == nullptr) {
        errno = EBADF;
        return -1;
    }
    close_channel(*c);
    // Counted here and not in close_channel(), so the closes done by script_reset() are not taken
    // for the library's.
    state().closes++;
    return 0;
}
