// TLNK_OVL_LOG and TLNK_SHUTDOWN handling, and the shutdown timers.
//
// Each timer is a child process that shares a socket pair with the process
// that started it. The starter keeps its end and never signals the timer:
// it ends a timer by writing one byte on that socket, which the timer reads
// while it sleeps. The timer's end is the only copy outside the starter
// (close-on-exec, so not even the shell that runs the command holds it),
// so the starter sees its end hang up exactly when the timer has ended and
// then knows that the process id may already belong to somebody else. When
// the starter ends first, the timer reads end of file, stops listening and
// sleeps out its delay all the same.
#include "proxy/bmc_requests.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"

pid_t shutdown_timer_pid = 0;

namespace
{

#ifdef MSG_NOSIGNAL
constexpr int TIMER_SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int TIMER_SEND_FLAGS = 0;
#endif

// Pause between writes of a reply while the channel is busy.
constexpr unsigned long REPLY_BUSY_PAUSE_US = 1000;
// The byte that tells a timer to end.
constexpr uint8_t TIMER_ABORT_BYTE = 'A';

// A pending timer: its process id and this process's end of its socket.
struct ShutdownTimer {
    pid_t pid;
    int fd;
};

std::vector<ShutdownTimer> shutdown_timers;

// Formats a message of any length and writes it to the system log at
// `level` as the argument of "%s", uncut.
__attribute__((format(printf, 2, 3))) void request_syslog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    openlog("qeld", LOG_PID, LOG_DAEMON);
    syslog(level, "%s", text.c_str());
    closelog();
}

// Writes a reply of `len` bytes, again and again while the channel is
// busy; any other failure is dropped. errno is 0 afterwards.
void request_reply(int fd, const uint8_t *reply, int len)
{
    while (writeMP(fd, reply, len) < 0 && errno == EBUSY)
        clock_usleep(REPLY_BUSY_PAUSE_US);
    errno = 0;
}

// Bytes of a `received`-byte packet that follow its header.
size_t payload_room(int received)
{
    if (received <= static_cast<int>(PKT_OFF_PAYLOAD))
        return 0;
    return static_cast<size_t>(received) - PKT_OFF_PAYLOAD;
}

bool timer_has_ended(const ShutdownTimer &t)
{
    pollfd p{t.fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // The timer never writes: anything to read is its end of file.
    return n != 0;
}

// Forgets the timers that have ended.
void timers_prune()
{
    size_t kept = 0;
    for (const ShutdownTimer &t : shutdown_timers) {
        if (timer_has_ended(t))
            close(t.fd);
        else
            shutdown_timers[kept++] = t;
    }
    shutdown_timers.resize(kept);
}

void set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

long long monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One step of a timer's sleep, listening on `*abort_fd` while it is open.
// Returns 1 when the starter ended the timer, else 0 after the whole step.
int timer_step(int *abort_fd)
{
    const long long step_ms = SHUTDOWN_STEP_S * 1000LL;
    long long start = monotonic_us();
    for (;;) {
        // Time already slept, in the units that clock_poll() takes.
        long long slept_ms = (monotonic_us() - start) * clock_divisor() / 1000;
        if (slept_ms >= step_ms)
            return 0;
        pollfd p{*abort_fd, POLLIN, 0};
        int n = clock_poll(&p, 1, static_cast<int>(step_ms - slept_ms));
        if (n <= 0 || p.revents == 0)
            continue;
        uint8_t b = 0;
        ssize_t got = read(*abort_fd, &b, 1);
        if (got == 1 && b == TIMER_ABORT_BYTE)
            return 1;
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            // The starter has ended: nobody can abort any more.
            close(*abort_fd);
            *abort_fd = -1;
        }
    }
}

[[noreturn]] void timer_run(uint32_t action, int delay, const std::string &reason, int abort_fd)
{
    setsid();
    // Hold nothing of the starter's: its channel and sockets must close
    // when it ends, not when this timer does.
    for (int fd = getdtablesize() - 1; fd >= 3; fd--) {
        if (fd != abort_fd)
            close(fd);
    }
    request_syslog(LOG_INFO, "Shutdown timer started.\n");
    for (int left = delay; left > 0; left -= SHUTDOWN_STEP_S) {
        if (timer_step(&abort_fd) == 1)
            _exit(0);
    }
    const char *command;
    if (action & SHUTDOWN_ACTION_REBOOT) {
        request_syslog(LOG_ALERT, "The host is being rebooted due to %s.\n", reason.c_str());
        command = "reboot";
    } else {
        request_syslog(LOG_ALERT, "The host is being shutdown due to %s.\n", reason.c_str());
        command = "poweroff";
    }
    int rc = system(command);
    proxy_debug("do_shutdown: system command returns [%d]\n", rc);
    // _exit: the starter's unflushed output is not this process's to write.
    _exit(0);
}

} // namespace

int do_shutdown(uint32_t action, int delay, const char *reason)
{
    std::string why(reason);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
        proxy_log(LOG_ERR, "do_shutdown(): Failed: socketpair() errno=%d\n", errno);
        return -1;
    }
    set_cloexec(sv[0]);
    set_cloexec(sv[1]);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        proxy_log(LOG_ERR, "do_shutdown(): Failed: fork() errno=%d\n", e);
        return -1;
    }
    if (pid == 0) {
        close(sv[0]);
        timer_run(action, delay, why, sv[1]);
    }
    close(sv[1]);
    timers_prune();
    shutdown_timers.push_back({pid, sv[0]});
    shutdown_timer_pid = pid;
    proxy_debug("Shutdown timer PID is [%d].\n", static_cast<int>(pid));
    return 0;
}

int shutdown_abort_all()
{
    timers_prune();
    int ended = 0;
    for (const ShutdownTimer &t : shutdown_timers) {
        request_syslog(LOG_INFO, "Terminating Shutdown timer ( PID [%d])...\n",
                       static_cast<int>(t.pid));
        send(t.fd, &TIMER_ABORT_BYTE, 1, TIMER_SEND_FLAGS);
        close(t.fd);
        ended++;
    }
    shutdown_timers.clear();
    shutdown_timer_pid = 0;
    return ended;
}

void tlnk_ovl_log(uint8_t *packet, int received, int bmc_fc)
{
    proxy_debug("case TLNK_OVL_LOG: Received log packet [0x%04x].\n", TLNK_OVL_LOG);
    dump_channel(packet, PKT_HDR_SIZE);
    size_t len = get_le16(packet + PKT_OFF_LOG_LEN);
    size_t room = payload_room(received);
    if (len > room) {
        proxy_debug("case TLNK_OVL_LOG: log length [%zu] runs past the packet of [%d] bytes. "
                    "Cutting it to [%zu].\n",
                    len, received, room);
        len = room;
    }
    // The text ends at the given length, or at a zero byte before it.
    const char *raw = reinterpret_cast<const char *>(packet + PKT_OFF_PAYLOAD);
    std::string text(raw, strnlen(raw, len));
    request_syslog(LOG_ALERT, "%s", text.c_str());

    memset(packet, 0, PKT_LOG_REPLY_SIZE);
    packet_set_pktsize(packet, PKT_LOG_REPLY_SIZE);
    packet_set_seqno(packet, seqno_take());
    packet_set_cmdno(packet, TLNK_OVL_LOG_REPLY);
    packet_set_svc(packet, PKT_SVC_PROXY);
    request_reply(bmc_fc, packet, static_cast<int>(PKT_LOG_REPLY_SIZE));
}

void tlnk_shutdown(uint8_t *packet, int received, int bmc_fc)
{
    proxy_debug("case TLNK_SHUTDOWN: Received log packet [0x%04x].\n", TLNK_SHUTDOWN);
    uint32_t action = get_le32(packet + PKT_OFF_ACTION);
    int delay = static_cast<int>(get_le32(packet + PKT_OFF_DELAY));
    // The reason ends at its zero byte, or else at the end of the packet.
    size_t room = payload_room(received);
    const char *raw = reinterpret_cast<const char *>(packet + PKT_OFF_PAYLOAD);
    size_t len = strnlen(raw, room);
    if (len == room)
        proxy_debug("case TLNK_SHUTDOWN: reason has no end inside the packet of [%d] bytes. "
                    "Cutting it at the packet's end.\n",
                    received);
    std::string reason(raw, len);
    dump_channel(packet, PKT_HDR_SIZE);
    proxy_debug("Shutdown received: action [0x%x] delay [%d] reason [%s].\n", action, delay,
                reason.c_str());

    bool start = true;
    if (action & SHUTDOWN_ACTION_REBOOT) {
        request_syslog(LOG_ALERT, "System will reboot in %d seconds due to %s.\n", delay,
                       reason.c_str());
    } else if (action & SHUTDOWN_ACTION_ABORT) {
        start = false;
        request_syslog(LOG_INFO, "Shutdown due to %s has been Aborted.\n", reason.c_str());
        if (shutdown_abort_all() == 0)
            proxy_debug("Shutdown timer PID is 0.  Nothing to terminate.\n");
    } else {
        request_syslog(LOG_ALERT, "System will shutdown in %d seconds due to %s.\n", delay,
                       reason.c_str());
    }
    if (start)
        do_shutdown(action, delay, reason.c_str());

    uint16_t seqno = seqno_shutdown_reply(packet_seqno(packet));
    memset(packet, 0, PKT_SHUTDOWN_REPLY_SIZE);
    packet_set_pktsize(packet, PKT_SHUTDOWN_REPLY_SIZE);
    packet_set_seqno(packet, seqno);
    packet_set_cmdno(packet, TLNK_SHUTDOWN_REPLY);
    packet_set_svc(packet, PKT_SVC_PROXY);
    dump_channel(packet, PKT_SHUTDOWN_REPLY_SIZE);
    if (proxy_channel_dump_on) {
        fputs("BMC_SEND:  ", stderr);
        dump_channel(packet, PKT_SHUTDOWN_REPLY_SIZE);
    }
    request_reply(bmc_fc, packet, static_cast<int>(PKT_SHUTDOWN_REPLY_SIZE));
}
