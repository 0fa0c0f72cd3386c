#include "tests/fuzz/fuzz_driver.h"

#include "platform/kzo_driver.h"
#include "utils/byte_order.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace
{

enum OutcomeKind { OUT_PACKET, OUT_EMPTY, OUT_FAIL, OUT_PACKET_STAMPED };

struct Outcome {
    OutcomeKind kind;
    std::vector<uint8_t> packet;
    int error; // errno after a packet
};

struct DriverState {
    std::deque<Outcome> outcomes;
    std::set<int> open;
    size_t claims = 0;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<FuzzRead> reads;
};

DriverState &driver()
{
    static DriverState s;
    return s;
}

void stamp_seqno(std::vector<uint8_t> &packet)
{
    const std::vector<std::vector<uint8_t>> &writes = driver().writes;
    if (writes.empty() || writes.back().size() < 4 || packet.size() < 4)
        return;
    put_le16(packet.data() + 2, get_le16(writes.back().data() + 2));
}

} // namespace

void fuzz_driver_reset()
{
    DriverState &s = driver();
    for (int fd : s.open)
        close(fd);
    s = DriverState{};
}

void fuzz_driver_load(const uint8_t *data, size_t size)
{
    fuzz_driver_reset();
    size_t pos = 0;
    while (pos < size) {
        uint8_t ctl = data[pos++];
        Outcome o{static_cast<OutcomeKind>(ctl & 3), {}, 0};
        if (o.kind == OUT_PACKET || o.kind == OUT_PACKET_STAMPED) {
            size_t len = 0;
            if (pos < size)
                len = data[pos++];
            if (pos < size)
                len |= static_cast<size_t>(data[pos++]) << 8;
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
            {OUT_PACKET, std::vector<uint8_t>(data, data + size), read_errno});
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
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    driver().open.insert(fd);
    driver().claims++;
    return fd;
}

ssize_t kzo_driver_write(int fd, const void *data, size_t len)
{
    if (driver().open.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    driver().writes.emplace_back(bytes, bytes + len);
    return static_cast<ssize_t>(len);
}

int kzo_driver_read(int fd, void *buf)
{
    DriverState &s = driver();
    if (s.open.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (s.outcomes.empty()) {
        s.reads.push_back({0, {}});
        errno = EAGAIN;
        return 0;
    }
    Outcome o = std::move(s.outcomes.front());
    s.outcomes.pop_front();
    switch (o.kind) {
    case OUT_EMPTY:
        s.reads.push_back({0, {}});
        errno = EAGAIN;
        return 0;
    case OUT_FAIL:
        s.reads.push_back({-1, {}});
        errno = EIO;
        return -1;
    case OUT_PACKET_STAMPED:
        stamp_seqno(o.packet);
        break;
    case OUT_PACKET:
        break;
    }
    if (o.packet.size() > KZO_DRIVER_BUFSIZE)
        o.packet.resize(KZO_DRIVER_BUFSIZE);
    if (o.packet.empty()) {
        s.reads.push_back({0, {}});
        errno = EAGAIN;
        return 0;
    }
    memcpy(buf, o.packet.data(), o.packet.size());
    int n = static_cast<int>(o.packet.size());
    s.reads.push_back({n, std::move(o.packet)});
    errno = o.error;
    return n;
}

int kzo_driver_close(int fd)
{
    if (driver().open.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return close(fd);
}
