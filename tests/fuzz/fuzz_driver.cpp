/*
 * Plays the driver side of a channel from a queue of read outcomes. Loading fills the queue, a
 * read takes the front entry whichever open channel it comes through, and reads and writes are
 * recorded for the fuzz targets to check. A byte kept in a socket pair makes the handed-out
 * descriptor poll as readable while outcomes wait. Load or reset first, since either closes the
 * open channels and drops the records.
 */
#include "tests/fuzz/fuzz_driver.h"

#include "platform/kzo_driver.h"
#include "utils/byte_order.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The order is the input format: fuzz_driver_load() casts the low two bits of ctl straight to this
// type.
enum OutcomeKind { OUT_PACKET, OUT_EMPTY, OUT_FAIL, OUT_PACKET_STAMPED };
constexpr uint8_t CTL_HANG_UP = 0x04;

struct Outcome {
    OutcomeKind kind;
    bool hang_up;
    std::vector<uint8_t> packet;
    int error; // errno after a packet
};

// A claimed channel: the descriptor handed out, and the peer end that holds
// one byte while an outcome waits.
struct Channel {
    // -1 once the channel is hung up, so that a descriptor number already closed is not closed
    // again.
    int peer;
    bool token;
};

struct DriverState {
    std::deque<Outcome> outcomes;
    // Holds for the whole driver, also for channels opened later, until the next reset.
    bool hung_up = false;
    std::map<int, Channel> open;
    size_t claims = 0;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<FuzzRead> reads;
};

DriverState &driver()
{
    static DriverState s;
    return s;
}

// Keeps every channel readable exactly while an outcome waits.
void refresh_tokens()
{
    DriverState &s = driver();
    // Only a change of state sends or takes a byte, so at most one token sits in a socket.
    bool ready = !s.hung_up && !s.outcomes.empty();
    for (auto &[fd, c] : s.open) {
        if (c.peer < 0 || c.token == ready)
            continue;
        char token = 1;
        if (ready)
            send(c.peer, &token, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        else
            recv(fd, &token, 1, MSG_DONTWAIT);
        c.token = ready;
    }
}

void hang_up()
{
    DriverState &s = driver();
    s.hung_up = true;
    for (auto &[fd, c] : s.open) {
        char token;
        // The token goes first, so that poll() reports the hang-up without stale input.
        if (c.token)
            recv(fd, &token, 1, MSG_DONTWAIT);
        c.token = false;
        if (c.peer >= 0)
            close(c.peer);
        c.peer = -1;
    }
}

void stamp_seqno(std::vector<uint8_t> &packet)
{
    const std::vector<std::vector<uint8_t>> &writes = driver().writes;
    // With no earlier write, or fewer than four bytes on either side, the packet keeps its own
    // seqno.
    if (writes.empty() || writes.back().size() < 4 || packet.size() < 4)
        return;
    put_le16(packet.data() + 2, get_le16(writes.back().data() + 2));
}

int read_nothing(int result, int error)
{
    driver().reads.push_back({result, {}});
    // Set after push_back(), whose allocation may change errno.
    errno = error;
    return result;
}

} // namespace

void fuzz_driver_reset()
{
    DriverState &s = driver();
    for (auto &[fd, c] : s.open) {
        close(fd);
        if (c.peer >= 0)
            close(c.peer);
    }
    s = DriverState{};
}

void fuzz_driver_load(const uint8_t *data, size_t size)
{
    fuzz_driver_reset();
    size_t pos = 0;
    while (pos < size) {
        uint8_t ctl = data[pos++];
        // For example, ctl 0x07 is a stamped packet with a hang-up after it; bits 3 to 7 are
        // ignored.
        Outcome o{static_cast<OutcomeKind>(ctl & 3), (ctl & CTL_HANG_UP) != 0, {}, 0};
        if (o.kind == OUT_PACKET || o.kind == OUT_PACKET_STAMPED) {
            size_t len = 0;
            if (pos < size)
                len = data[pos++];
            if (pos < size)
                len |= static_cast<size_t>(data[pos++]) << 8;
            // A length of 300 with 10 bytes left becomes 10; a missing length byte counts as 0.
            len = std::min(len, size - pos);
            o.packet.assign(data + pos, data + pos + len);
            pos += len;
        }
        driver().outcomes.push_back(std::move(o));
    }
}

void fuzz_driver_load_packet(const uint8_t *data, size_t size, int read_errno)
{
    fuzz_driver_reset();
    if (size > 0)
        driver().outcomes.push_back(
            {OUT_PACKET, false, std::vector<uint8_t>(data, data + size), read_errno});
}

size_t fuzz_driver_open_count()
{
    return driver().open.size();
}

size_t fuzz_driver_claims()
{
    return driver().claims;
}

const std::vector<std::vector<uint8_t>> &fuzz_driver_writes()
{
    return driver().writes;
}

const std::vector<FuzzRead> &fuzz_driver_reads()
{
    return driver().reads;
}

// The driver interface.

int kzo_driver_open(const char *)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        return -1;
    DriverState &s = driver();
    // A channel opened after the hang-up loses its peer at once, so it polls as hung up too.
    if (s.hung_up) {
        close(sv[1]);
        sv[1] = -1;
    }
    s.open[sv[0]] = Channel{sv[1], false};
    s.claims++;
    refresh_tokens();
    return sv[0];
}

ssize_t kzo_driver_write(int fd, const void *data, size_t len)
{
    DriverState &s = driver();
    if (s.open.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (s.hung_up) {
        errno = EPIPE;
        return -1;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    s.writes.emplace_back(bytes, bytes + len);
    return static_cast<ssize_t>(len);
}

int kzo_driver_read(int fd, void *buf)
{
    DriverState &s = driver();
    if (s.open.count(fd) == 0)
        return read_nothing(-1, EBADF);
    if (s.hung_up)
        return read_nothing(0, 0);
    if (s.outcomes.empty())
        return read_nothing(0, EAGAIN);
    // Taken off the queue before the tokens are refreshed, so that poll() tells of the outcomes
    // still left.
    Outcome o = std::move(s.outcomes.front());
    s.outcomes.pop_front();
    if (o.hang_up)
        hang_up();
    else
        refresh_tokens();
    switch (o.kind) {
    case OUT_EMPTY:
        return read_nothing(0, EAGAIN);
    case OUT_FAIL:
        return read_nothing(-1, EIO);
    case OUT_PACKET_STAMPED:
        // Stamped at read time, because the request to match is written after the input was
        // loaded.
        stamp_seqno(o.packet);
        break;
    case OUT_PACKET:
        break;
    }
    if (o.packet.size() > KZO_DRIVER_BUFSIZE)
        o.packet.resize(KZO_DRIVER_BUFSIZE);
    if (o.packet.empty())
        return read_nothing(0, EAGAIN);
    memcpy(buf, o.packet.data(), o.packet.size());
    int n = static_cast<int>(o.packet.size());
    // Reads after a hang-up returned above, so hung_up set here means that this read caused it.
    // The size was saved in n because the packet is moved away.
    s.reads.push_back({n, std::move(o.packet), s.hung_up});
    errno = o.error;
    return n;
}

int kzo_driver_close(int fd)
{
    DriverState &s = driver();
    auto it = s.open.find(fd);
    if (it == s.open.end()) {
        errno = EBADF;
        return -1;
    }
    if (it->second.peer >= 0)
        close(it->second.peer);
    s.open.erase(it);
    return close(fd);
}
