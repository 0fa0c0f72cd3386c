// send_all: every byte, or the reason why not.
#include "utils/send_all.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "platform/clock.h"

namespace
{

// Milliseconds of the build's time left until `deadline_us` of the
// monotonic clock, rounded up; 0 when it has passed.
int time_left_ms(long long deadline_us)
{
    long long left_us = deadline_us - clock_monotonic_us();
    if (left_us <= 0)
        return 0;
    return static_cast<int>((left_us * clock_divisor() + 999) / 1000);
}

} // namespace

ssize_t send_all(int fd, const void *buf, size_t len, int timeout_ms)
{
    const auto *p = static_cast<const char *>(buf);
    long long deadline_us =
        clock_monotonic_us() + static_cast<long long>(timeout_ms) * 1000 / clock_divisor();
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int left = time_left_ms(deadline_us);
        if (left == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd w{fd, POLLOUT, 0};
        if (clock_poll(&w, 1, left) < 0 && errno != EINTR)
            return -1;
    }
    return static_cast<ssize_t>(len);
}
