// TLNK_OVL_LOG and TLNK_SHUTDOWN handling, and the shutdown timer.
//
// A process keeps at most one pending timer, the one that comes due first:
// the host goes down at the earliest deadline whatever else is pending. An
// order that comes due earlier replaces the pending timer (which is ended
// as on an abort); an order that comes due later starts nothing.
//
// The timer is a child process that shares a socket pair with the process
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
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "utils/kzo_channel.h"
#include "utils/syslog_client.h"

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

// This process's end of the pending timer's socket, -1 when none is
// pending, and when that timer comes due (monotonic microseconds). Its
// process id is shutdown_timer_pid.
int shutdown_timer_fd = -1;
long long shutdown_timer_due_us = 0;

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
    syslog_client_write("qeld", LOG_DAEMON, level, text.c_str());
}

// Writes a reply of `len` bytes, again and again while the channel is
// busy; any other failure is dropped. errno is 0 afterwards.
void request_reply(int fd, const uint8_t *reply, int len)
{
    writeMP_busy(fd, reply, len, REPLY_BUSY_PAUSE_US, 0);
    errno = 0;
}

// Bytes of a `received`-byte packet that follow its header.
size_t payload_room(int received)
{
    if (received <= static_cast<int>(PKT_OFF_PAYLOAD))
        return 0;
    return static_cast<size_t>(received) - PKT_OFF_PAYLOAD;
}

bool timer_has_ended(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // The timer never writes: anything to read is its end of file.
    return n != 0;
}

void timer_forget()
{
    close(shutdown_timer_fd);
    shutdown_timer_fd = -1;
    shutdown_timer_due_us = 0;
    shutdown_timer_pid = 0;
}

// Forgets the pending timer once it has ended.
void timer_prune()
{
    if (shutdown_timer_fd >= 0 && timer_has_ended(shutdown_timer_fd))
        timer_forget();
}

// Ends the pending timer, if any, as an abort does; 1 if there was one.
int timer_end()
{
    if (shutdown_timer_fd < 0)
        return 0;
    request_syslog(LOG_INFO, "Terminating Shutdown timer ( PID [%d])...\n",
                   static_cast<int>(shutdown_timer_pid));
    send(shutdown_timer_fd, &TIMER_ABORT_BYTE, 1, TIMER_SEND_FLAGS);
    timer_forget();
    return 1;
}

void set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// When a timer started now for `delay` seconds comes due: its wait is the
// smallest whole number of steps not below the delay (none for 0 or less),
// in this build's time.
long long timer_due_us(int delay)
{
    long long steps =
        delay > 0 ? (static_cast<long long>(delay) + SHUTDOWN_STEP_S - 1) / SHUTDOWN_STEP_S : 0;
    return clock_monotonic_us() + steps * SHUTDOWN_STEP_S * 1000000 / clock_divisor();
}

// One step of a timer's sleep, listening on `*abort_fd` while it is open.
// Returns 1 when the starter ended the timer, else 0 after the whole step.
int timer_step(int *abort_fd)
{
    const long long step_ms = SHUTDOWN_STEP_S * 1000LL;
    long long start = clock_monotonic_us();
    for (;;) {
        // Time already slept, in the units that clock_poll() takes.
        long long slept_ms = (clock_monotonic_us() - start) * clock_divisor() / 1000;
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
    timer_prune();
    long long due = timer_due_us(delay);
    if (shutdown_timer_fd >= 0 && shutdown_timer_due_us <= due) {
        request_syslog(LOG_INFO,
                       "Shutdown timer ( PID [%d]) comes due first. No new timer started.\n",
                       static_cast<int>(shutdown_timer_pid));
        return 1;
    }
    std::string why(reason);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
        stats_count(stat_timers_failed);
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
        stats_count(stat_timers_failed);
        proxy_log(LOG_ERR, "do_shutdown(): Failed: fork() errno=%d\n", e);
        return -1;
    }
    if (pid == 0) {
        close(sv[0]);
        timer_run(action, delay, why, sv[1]);
    }
    close(sv[1]);
    // The later timer ends only now that the earlier one runs: a failed
    // start above leaves the pending order in force.
    timer_end();
    shutdown_timer_fd = sv[0];
    shutdown_timer_due_us = due;
    shutdown_timer_pid = pid;
    stats_count(stat_timers_started);
    proxy_debug("Shutdown timer PID is [%d].\n", static_cast<int>(pid));
    return 0;
}

int shutdown_abort()
{
    timer_prune();
    int ended = timer_end();
    if (ended == 1)
        stats_count(stat_timers_aborted);
    return ended;
}

void tlnk_ovl_log(uint8_t *packet, int received, int bmc_fc)
{
    stats_count(stat_bmc_log_lines);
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
    stats_count(stat_shutdown_orders);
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
        if (shutdown_abort() == 0)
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
