// Channel driver back end for Linux, served by the BMC emulator (bmcsim).
//
// Transport: channel N is a Unix-domain SOCK_SEQPACKET socket listening at the
// channel's device path. A claim connects and waits at most 500 ms for the
// BMC's first message: exactly one byte 0x01 grants the channel; 0x00, end of
// file, an error or silence means another holder has it (EBUSY). After the
// grant one write is one packet, one message from the BMC is one packet, and
// closing the socket releases the channel. What the BMC sent before it closed
// is read before its close is reported.
#include "platform/kzo_driver.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr int GRANT_WAIT_MS = 500;
// The driver's own read time-out: a read request with no packet waiting
// returns -1 with errno EAGAIN after this long.
constexpr int READ_WAIT_MS = 100;

int sim_connect(const char *path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Waits for the grant byte; 1 when granted, 0 when not.
int sim_granted(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, GRANT_WAIT_MS);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || !(p.revents & POLLIN))
        return 0;
    unsigned char b[2] = {0, 0};
    ssize_t r = recv(fd, b, sizeof(b), MSG_DONTWAIT);
    return r == 1 && b[0] == 0x01;
}

} // namespace

int kzo_driver_open(const char *path)
{
    int fd = sim_connect(path);
    if (fd < 0)
        return -1;
    if (!sim_granted(fd)) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    timeval tv{0, READ_WAIT_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

ssize_t kzo_driver_write(int fd, const void *data, size_t len)
{
    return send(fd, data, len, MSG_NOSIGNAL);
}

// A BMC that closes while our packets are still unread on its side makes the
// kernel report ECONNRESET once, ahead of the packets it sent before its
// close: those are read all the same. The reset is returned only when
// nothing of it is left.
int kzo_driver_read(int fd, void *buf)
{
    ssize_t r = recv(fd, buf, KZO_DRIVER_BUFSIZE, 0);
    if (r < 0 && errno == ECONNRESET) {
        r = recv(fd, buf, KZO_DRIVER_BUFSIZE, MSG_DONTWAIT);
        if (r <= 0) {
            errno = ECONNRESET;
            return -1;
        }
    }
    return static_cast<int>(r);
}

int kzo_driver_close(int fd)
{
    return close(fd);
}
