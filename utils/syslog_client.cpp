#include "utils/syslog_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "utils/decimal_text.h"
#include "utils/unix_connect.h"

namespace
{

// Size of the buffer most messages are put together in; a longer one gets
// a buffer of its own.
constexpr size_t SYSLOG_BUFSIZE = 1024;
// "<PRI>", the time stamp and "[PID]: ": at most this much besides the
// identity.
constexpr size_t SYSLOG_HEAD_MAX = 64;

const char *const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The socket type the log socket takes: datagrams unless it refused them
// once (it is then a stream socket, and stays one, as for syslog()).
int syslog_type = SOCK_DGRAM;

char *two_digits(char *out, int value, char pad)
{
    *out++ = value >= 10 ? static_cast<char>('0' + value / 10) : pad;
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: " at `out`; its end. Without a local
// time, "<PRI>: " alone.
char *syslog_head(char *out, int priority, const char *ident, size_t ident_len)
{
    pid_t pid = getpid();
    *out++ = '<';
    out = decimal_put(out, static_cast<unsigned long>(priority));
    *out++ = '>';
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        memcpy(out, ": ", 2);
        return out + 2;
    }
    memcpy(out, MONTHS[local.tm_mon], 3);
    out += 3;
    *out++ = ' ';
    out = two_digits(out, local.tm_mday, ' ');
    *out++ = ' ';
    out = two_digits(out, local.tm_hour, '0');
    *out++ = ':';
    out = two_digits(out, local.tm_min, '0');
    *out++ = ':';
    out = two_digits(out, local.tm_sec, '0');
    *out++ = ' ';
    memcpy(out, ident, ident_len);
    out += ident_len;
    *out++ = '[';
    out = decimal_put(out, static_cast<unsigned long>(pid));
    memcpy(out, "]: ", 3);
    return out + 3;
}

// A socket connected to the log, or -1. A log socket of the other type
// (EPROTOTYPE) is tried again with that type.
int syslog_connect()
{
    for (int attempt = 0; attempt < 2; attempt++) {
        UnixConnectStep step;
        int fd = unix_connect_to(SYSLOG_SOCKET, syslog_type | SOCK_CLOEXEC, &step);
        if (fd >= 0)
            return fd;
        if (errno != EPROTOTYPE)
            return -1;
        syslog_type = syslog_type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
    }
    return -1;
}

// Sends the `len` bytes at `message` (a stream socket gets the terminating
// zero too), connecting once more when the first send fails.
void syslog_send(const char *message, size_t len)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = syslog_connect();
        if (fd < 0)
            return;
        size_t n = syslog_type == SOCK_STREAM ? len + 1 : len;
        ssize_t sent = send(fd, message, n, MSG_NOSIGNAL);
        close(fd);
        if (sent >= 0)
            return;
    }
}

} // namespace

void syslog_client_write(const char *ident, int facility, int priority, const char *text)
{
    int saved_errno = errno;
    if ((LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) != 0) {
        if ((priority & LOG_FACMASK) == 0)
            priority |= facility & LOG_FACMASK;
        size_t ident_len = strlen(ident);
        size_t text_len = strlen(text);
        size_t most = SYSLOG_HEAD_MAX + ident_len + text_len + 1;
        char fixed[SYSLOG_BUFSIZE];
        std::unique_ptr<char, decltype(&free)> grown(nullptr, free);
        char *buf = fixed;
        if (most > sizeof(fixed)) {
            grown.reset(static_cast<char *>(malloc(most)));
            buf = grown.get();
        }
        if (buf != nullptr) {
            char *end = syslog_head(buf, priority, ident, ident_len);
            memcpy(end, text, text_len + 1);
            syslog_send(buf, static_cast<size_t>(end - buf) + text_len);
        }
    }
    errno = saved_errno;
}
