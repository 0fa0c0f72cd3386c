#include "proxy/shutdown_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/pause_point.h"
#include "proxy/proxy_log.h"
#include "utils/byte_order.h"
#include "utils/run_files.h"
#include "utils/unix_connect.h"

namespace
{

// Connects to `path` without waiting: a timer whose queue is full counts as
// silent. The descriptor, or -1 with *result set.
int timer_connect(const std::string &path, bool report, TimerCallResult *result)
{
    *result = TIMER_CALL_UNSOUND;
    UnixConnectStep step;
    int s = unix_connect_to(path.c_str(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, &step);
    if (s < 0) {
        int e = errno;
        if (step == UNIX_CONNECT_SOCKET) {
            if (report)
                proxy_log(LOG_ERR, "shutdown_ask(): Failed: socket() errno=%d\n", e);
            return -1;
        }
        if (e == ENOENT || e == ECONNREFUSED) {
            *result = TIMER_CALL_NO_TIMER;
            return -1;
        }
        if (e == EAGAIN)
            *result = TIMER_CALL_SILENT;
        if (report)
            proxy_log(LOG_ERR, "shutdown_ask(): Failed: connect to [%s] errno=%d\n", path.c_str(),
                      e);
        return -1;
    }
    int uid = -1;
    if (!timer_peer_is_root(s, &uid)) {
        close(s);
        if (report)
            proxy_log(LOG_ERR, "shutdown_ask(): Failed: [%s] is served by uid [%d], not root.\n",
                      path.c_str(), uid);
        return -1;
    }
    return s;
}

} // namespace

std::string timer_socket_path()
{
    return run_file_path(SHUTDOWN_SOCKET_FILE);
}

int timer_ms_until(long long until_us)
{
    long long left = until_us - clock_monotonic_us();
    if (left <= 0)
        return 0;
    long long ms = (left + 999) / 1000;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

std::vector<uint8_t> timer_request_encode(const TimerRequest &r)
{
    size_t len = r.kind == TIMER_ORDER ? std::min(r.order.reason.size(), SHUTDOWN_REASON_MAX) : 0;
    std::vector<uint8_t> b(TIMER_REQUEST_HEAD + len, 0);
    b[0] = r.kind;
    put_le32(b.data() + 4, static_cast<uint32_t>(len));
    put_le64(b.data() + 8, static_cast<uint64_t>(r.order.received_us));
    put_le64(b.data() + 16, static_cast<uint64_t>(r.order.due_us));
    put_le32(b.data() + 24, r.order.action);
    memcpy(b.data() + TIMER_REQUEST_HEAD, r.order.reason.data(), len);
    return b;
}

bool timer_request_head(const uint8_t *head, TimerRequest &r, size_t *reason_len)
{
    r = TimerRequest{};
    r.kind = head[0];
    uint32_t len = get_le32(head + 4);
    bool known = r.kind == TIMER_QUERY || r.kind == TIMER_ORDER || r.kind == TIMER_ABORT;
    if (!known || len > SHUTDOWN_REASON_MAX || (r.kind != TIMER_ORDER && len != 0))
        return false;
    r.order.received_us = static_cast<long long>(get_le64(head + 8));
    r.order.due_us = static_cast<long long>(get_le64(head + 16));
    r.order.action = get_le32(head + 24);
    *reason_len = len;
    return true;
}

void timer_answer_encode(const TimerAnswer &a, uint8_t *out)
{
    memset(out, 0, TIMER_ANSWER_SIZE);
    put_le32(out, a.code);
    put_le32(out + 4, static_cast<uint32_t>(a.timer.pid));
    put_le64(out + 8, a.timer.start);
    put_le32(out + 16, a.action);
    put_le64(out + 20, static_cast<uint64_t>(a.due_us));
    put_le32(out + 28, a.pending);
    put_le32(out + 32, a.ended);
    put_le32(out + 36, static_cast<uint32_t>(a.started_timer));
}

TimerAnswer timer_answer_decode(const uint8_t *in)
{
    TimerAnswer a;
    a.code = get_le32(in);
    a.timer.pid = static_cast<pid_t>(get_le32(in + 4));
    a.timer.start = get_le64(in + 8);
    a.action = get_le32(in + 16);
    a.due_us = static_cast<long long>(get_le64(in + 20));
    a.pending = get_le32(in + 28);
    a.ended = get_le32(in + 32);
    a.started_timer = static_cast<int>(get_le32(in + 36));
    return a;
}

uint32_t timer_answer_order(ShutdownOrderFate fate)
{
    static const uint32_t codes[] = {ANSWER_KEPT, ANSWER_BEHIND, ANSWER_COVERED, ANSWER_ENDED};
    return codes[fate];
}

uint32_t timer_answer_abort(ShutdownAbortFate fate)
{
    static const uint32_t codes[] = {ANSWER_ABORTED, ANSWER_STARTED, ANSWER_NOTHING};
    return codes[fate];
}

bool timer_answer_sound(uint8_t kind, uint32_t code)
{
    switch (kind) {
    case TIMER_QUERY:
        return code == ANSWER_WAITING || code == ANSWER_STARTED;
    case TIMER_ORDER:
        return (code >= ANSWER_KEPT && code <= ANSWER_ENDED) || code == ANSWER_BUSY;
    case TIMER_ABORT:
        return code == ANSWER_STARTED || code == ANSWER_ABORTED || code == ANSWER_NOTHING ||
               code == ANSWER_BUSY;
    default:
        return false;
    }
}

int timer_transfer(int fd, uint8_t *buf, size_t len, bool out, long long until_us)
{
    size_t done = 0;
    while (done < len) {
        if (clock_monotonic_us() >= until_us) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
        int n = poll(&p, 1, timer_ms_until(until_us));
        if (n < 0 && errno != EINTR)
            return -1;
        if (n <= 0)
            continue;
        ssize_t r = out ? send(fd, buf + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                        : recv(fd, buf + done, len - done, MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

bool timer_peer_is_root(int fd, int *uid)
{
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    *uid = static_cast<int>(cred.uid);
    return cred.uid == 0;
}

TimerCallResult timer_call(const std::string &path, const TimerRequest &request, int bound_ms,
                           bool report, TimerAnswer *answer)
{
    long long until = clock_monotonic_us() + bound_ms * 1000LL;
    TimerCallResult result;
    int s = timer_connect(path, report, &result);
    if (s < 0)
        return result;
    std::vector<uint8_t> req = timer_request_encode(request);
    uint8_t a[TIMER_ANSWER_SIZE];
    int rc = timer_transfer(s, req.data(), req.size(), true, until);
    if (rc == 0 && request.kind != TIMER_QUERY)
        pause_point(PAUSE_DAEMON_REQUEST_SENT);
    if (rc == 0)
        rc = timer_transfer(s, a, sizeof(a), false, until);
    int error = errno;
    close(s);
    if (rc != 0) {
        // Closed without an answer: the timer has ended meanwhile (its
        // command is over, or an abort ended it).
        if (error == ECONNRESET || error == EPIPE)
            return TIMER_CALL_NO_TIMER;
        if (error == ETIMEDOUT)
            return TIMER_CALL_SILENT;
        if (report)
            proxy_log(LOG_ERR,
                      "shutdown_ask(): Failed: no answer from the Shutdown timer at [%s] "
                      "errno=%d\n",
                      path.c_str(), error);
        return TIMER_CALL_UNSOUND;
    }
    *answer = timer_answer_decode(a);
    if (!timer_answer_sound(request.kind, answer->code)) {
        if (report)
            proxy_log(LOG_ERR,
                      "shutdown_ask(): Failed: the Shutdown timer at [%s] answered state [%u].\n",
                      path.c_str(), answer->code);
        return TIMER_CALL_UNSOUND;
    }
    return TIMER_CALL_ANSWERED;
}
