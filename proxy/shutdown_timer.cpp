// The shutdown timer and the host's one pending shutdown.
//
// A timer is a child of the daemon process that started it; it leaves that
// process's session at once and outlives it. It serves a listening Unix
// socket, made by its starter before the fork, while it waits for its
// deadline. One connection carries one request byte and one answer:
//
//   request  'D'  "deadline?": the answer tells the state and the deadline
//            'A'  abort: a waiting timer answers "aborted" and ends; one
//                 that has started its command answers "already started"
//   answer   TIMER_ANSWER_SIZE bytes, little-endian:
//              0  32  state (SHUTDOWN_WAITING, _STARTED or _ABORTED)
//              4  32  the timer's process id
//              8  32  the order's action
//             12  32  deadline, microseconds on the monotonic clock, low half
//             16  32  deadline, high half
//
// The timer answers one connection at a time and waits at most
// TIMER_REQUEST_MS for its request, so a client that connects and sends
// nothing costs it two seconds; its deadline is kept all the same. It checks
// its deadline between any two steps and starts its command in a process
// of its own, so that it goes on answering ("already started") until the
// command has ended; an abort is thus either answered "aborted" before the
// command starts or "already started" after, never half done.
//
// Only root reaches the socket: the run-time directory must belong to root
// alone, the socket file is made with mode 0600, and each end checks the
// other's user id (SO_PEERCRED).
#include "proxy/shutdown_timer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "utils/byte_order.h"
#include "utils/run_files.h"
#include "utils/unix_listen.h"

int shutdown_answer_ms = 5000;

namespace
{

constexpr uint8_t TIMER_QUERY = 'D';
constexpr uint8_t TIMER_ABORT = 'A';
constexpr size_t TIMER_ANSWER_SIZE = 20;
// How long a timer waits for the request of a connection it took.
constexpr int TIMER_REQUEST_MS = 2000;
// How often a timer whose command runs looks whether it has ended.
constexpr int TIMER_COMMAND_CHECK_MS = 100;
// Connections a timer's socket holds while it answers another.
constexpr int TIMER_BACKLOG = 16;
// How long a daemon waits for the lock held by another.
constexpr int LOCK_WAIT_MS = 10000;

// What a timer carries out, and where it stands.
struct Timer {
    uint32_t action;
    long long due_us;
    std::string reason;
    ShutdownState state = SHUTDOWN_WAITING;
    pid_t command = -1; // the process that runs the command, once started
};

std::string socket_path()
{
    return run_file_path(SHUTDOWN_SOCKET_FILE);
}

// Milliseconds for poll() until `until_us` on the monotonic clock: rounded
// up, 0 once it has passed, and at most a minute (callers wait again).
int ms_until(long long until_us)
{
    long long left = until_us - clock_monotonic_us();
    if (left <= 0)
        return 0;
    long long ms = (left + 999) / 1000;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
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

const char *timer_command_name(uint32_t action)
{
    return (action & SHUTDOWN_ACTION_REBOOT) ? "reboot" : "poweroff";
}

// True when the process at the other end of the connected socket `fd` is
// root's.
bool peer_is_root(int fd, int *uid)
{
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    *uid = static_cast<int>(cred.uid);
    return cred.uid == 0;
}

// Moves `len` bytes between `buf` and the socket `fd` (sends them when
// `out`), waiting for the socket until `until_us` at most. 0 when all of
// them went, else -1 with errno set (ETIMEDOUT once the time is up,
// ECONNRESET for an end of stream).
int transfer_all(int fd, uint8_t *buf, size_t len, bool out, long long until_us)
{
    size_t done = 0;
    while (done < len) {
        if (clock_monotonic_us() >= until_us) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
        int n = poll(&p, 1, ms_until(until_us));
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

// ---- the timer process ----

// Starts the command once the deadline has passed: the timer then answers
// "already started".
void timer_due_check(Timer &t)
{
    if (t.state != SHUTDOWN_WAITING || clock_monotonic_us() < t.due_us)
        return;
    t.state = SHUTDOWN_STARTED;
    if (t.action & SHUTDOWN_ACTION_REBOOT)
        proxy_syslog(LOG_ALERT, "The host is being rebooted due to %s.\n", t.reason.c_str());
    else
        proxy_syslog(LOG_ALERT, "The host is being shutdown due to %s.\n", t.reason.c_str());
    // As system() runs it: through the shell, in a process of its own.
    t.command = fork();
    if (t.command == 0) {
        execl("/bin/sh", "sh", "-c", timer_command_name(t.action), static_cast<char *>(nullptr));
        _exit(127);
    }
}

// True once the command has ended (or could not be started).
bool timer_command_done(const Timer &t)
{
    int status = -1;
    if (t.command >= 0) {
        pid_t got = waitpid(t.command, &status, WNOHANG);
        if (got == 0)
            return false;
        if (got < 0)
            status = -1;
    }
    proxy_debug("do_shutdown: system command returns [%d]\n", status);
    return true;
}

// Waits for the one request byte of the connection `c`, keeping the
// deadline meanwhile. Returns the byte, or -1 when none came in time.
int timer_request(int c, Timer &t)
{
    long long give_up = clock_monotonic_us() + TIMER_REQUEST_MS * 1000LL;
    for (;;) {
        timer_due_check(t);
        long long until = give_up;
        if (t.state == SHUTDOWN_WAITING && t.due_us < until)
            until = t.due_us;
        pollfd p{c, POLLIN, 0};
        int n = poll(&p, 1, ms_until(until));
        if (n > 0) {
            uint8_t b = 0;
            ssize_t r = recv(c, &b, 1, MSG_DONTWAIT);
            if (r == 1)
                return b;
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return -1;
        }
        if (clock_monotonic_us() >= give_up)
            return -1;
    }
}

// Answers the connection `c` taken on `listener`. Returns 1 when it
// aborted the waiting timer (which then ends), else 0.
int timer_answer(int c, int listener, Timer &t)
{
    int uid = -1;
    if (!peer_is_root(c, &uid)) {
        proxy_log(LOG_ERR, "timer_serve(): refused a connection from uid [%d].\n", uid);
        return 0;
    }
    int request = timer_request(c, t);
    ShutdownState answer = t.state;
    if (request == TIMER_ABORT && t.state == SHUTDOWN_WAITING) {
        answer = SHUTDOWN_ABORTED;
        // Nobody reaches this timer once "aborted" has been said.
        close(listener);
    } else if (request != TIMER_QUERY && request != TIMER_ABORT) {
        return 0;
    }
    uint8_t a[TIMER_ANSWER_SIZE];
    put_le32(a, static_cast<uint32_t>(answer));
    put_le32(a + 4, static_cast<uint32_t>(getpid()));
    put_le32(a + 8, t.action);
    put_le32(a + 12, static_cast<uint32_t>(static_cast<unsigned long long>(t.due_us)));
    put_le32(a + 16, static_cast<uint32_t>(static_cast<unsigned long long>(t.due_us) >> 32));
    // An abort holds whether its answer arrives or not.
    transfer_all(c, a, sizeof(a), true, clock_monotonic_us() + TIMER_REQUEST_MS * 1000LL);
    return answer == SHUTDOWN_ABORTED ? 1 : 0;
}

// Serves one connection on `listener`: the result of timer_answer().
int timer_serve(int listener, Timer &t)
{
    int c = accept(listener, nullptr, nullptr);
    if (c < 0)
        return 0;
    // The command may start while the connection is open: it holds none.
    fcntl(c, F_SETFD, FD_CLOEXEC);
    int aborted = timer_answer(c, listener, t);
    close(c);
    return aborted;
}

[[noreturn]] void timer_run(int listener, Timer t)
{
    setsid();
    // Its command is its own child, and it waits for it.
    signal(SIGCHLD, SIG_DFL);
    // Hold nothing of the starter's: its channel and sockets must close
    // when it ends, not when this timer does.
    for (int fd = getdtablesize() - 1; fd >= 3; fd--) {
        if (fd != listener)
            close(fd);
    }
    proxy_syslog(LOG_INFO, "Shutdown timer started.\n");
    for (;;) {
        timer_due_check(t);
        if (t.state == SHUTDOWN_STARTED && timer_command_done(t)) {
            close(listener);
            break;
        }
        int wait = t.state == SHUTDOWN_WAITING ? ms_until(t.due_us) : TIMER_COMMAND_CHECK_MS;
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, wait) > 0 && (p.revents & POLLIN) && timer_serve(listener, t) == 1)
            break;
    }
    // _exit: the starter's unflushed output is not this process's to write.
    _exit(0);
}

// ---- the daemons' side ----

// Connects to the timer at `path`. Returns the descriptor, or -1 with
// *state SHUTDOWN_NONE when nobody serves the path, SHUTDOWN_FAILED on any
// other failure (reported when `report`).
int timer_connect(const std::string &path, bool report, ShutdownState *state)
{
    *state = SHUTDOWN_FAILED;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path))
        return -1;
    path.copy(sa.sun_path, path.size());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) {
        if (report)
            proxy_log(LOG_ERR, "shutdown_ask(): Failed: socket() errno=%d\n", errno);
        return -1;
    }
    fcntl(s, F_SETFD, FD_CLOEXEC);
    // A timer whose queue is full holds the connect at most this long.
    timeval tv{shutdown_answer_ms / 1000, (shutdown_answer_ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        int e = errno;
        close(s);
        if (e == ENOENT || e == ECONNREFUSED) {
            *state = SHUTDOWN_NONE;
        } else if (report) {
            proxy_log(LOG_ERR, "shutdown_ask(): Failed: connect to [%s] errno=%d\n", path.c_str(),
                      e);
        }
        return -1;
    }
    int uid = -1;
    if (!peer_is_root(s, &uid)) {
        close(s);
        if (report)
            proxy_log(LOG_ERR, "shutdown_ask(): Failed: [%s] is served by uid [%d], not root.\n",
                      path.c_str(), uid);
        return -1;
    }
    return s;
}

// Sends `request` on the connection `s` to a timer and reads its answer.
ShutdownPending timer_exchange(int s, uint8_t request, const std::string &path, bool report)
{
    ShutdownPending p;
    p.state = SHUTDOWN_FAILED;
    long long until = clock_monotonic_us() + shutdown_answer_ms * 1000LL;
    uint8_t a[TIMER_ANSWER_SIZE];
    if (transfer_all(s, &request, 1, true, until) != 0 ||
        transfer_all(s, a, sizeof(a), false, until) != 0) {
        // Closed without an answer: the timer has ended meanwhile (its
        // command is over, or another process aborted it).
        if (errno == ECONNRESET || errno == EPIPE) {
            p.state = SHUTDOWN_NONE;
            return p;
        }
        if (report)
            proxy_log(LOG_ERR,
                      "shutdown_ask(): Failed: no answer from the Shutdown timer at [%s] "
                      "errno=%d\n",
                      path.c_str(), errno);
        return p;
    }
    uint32_t state = get_le32(a);
    bool sound = state == SHUTDOWN_STARTED ||
                 (request == TIMER_QUERY ? state == SHUTDOWN_WAITING : state == SHUTDOWN_ABORTED);
    if (!sound) {
        if (report)
            proxy_log(LOG_ERR,
                      "shutdown_ask(): Failed: the Shutdown timer at [%s] answered state [%u].\n",
                      path.c_str(), state);
        return p;
    }
    p.state = static_cast<ShutdownState>(state);
    p.pid = static_cast<int>(get_le32(a + 4));
    p.action = get_le32(a + 8);
    p.due_us = static_cast<long long>(get_le32(a + 12) |
                                      (static_cast<unsigned long long>(get_le32(a + 16)) << 32));
    return p;
}

// One request to the timer at `path`.
ShutdownPending shutdown_ask(const std::string &path, uint8_t request, bool report)
{
    ShutdownPending p;
    int s = timer_connect(path, report, &p.state);
    if (s < 0)
        return p;
    p = timer_exchange(s, request, path, report);
    close(s);
    return p;
}

// True when the run-time directory belongs to root alone, so that nobody
// else can place or replace the socket or the lock there.
bool run_dir_safe()
{
    struct stat st {
    };
    return stat(NUV_RUN_DIR, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Takes the lock that serialises the processes' queries, starts and
// aborts. Returns 0 to go on, with *fd the lock's descriptor (-1 when
// another process has held it too long, and the caller goes on without
// it), or -1 when the run-time directory or the lock file is not root's
// alone (nothing may be done then). Failures are reported when `report`.
int shutdown_lock(int *fd, bool report)
{
    *fd = -1;
    std::string path = run_file_path(SHUTDOWN_LOCK_FILE);
    if (!run_dir_safe()) {
        if (report)
            proxy_log(LOG_ERR,
                      "shutdown_lock(): Failed: [%s] is not a directory of root's alone.\n",
                      NUV_RUN_DIR);
        return -1;
    }
    int l = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (l < 0) {
        if (report)
            proxy_log(LOG_ERR, "shutdown_lock(): Failed: open [%s] errno=%d\n", path.c_str(),
                      errno);
        return -1;
    }
    struct stat st {
    };
    if (fstat(l, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        close(l);
        if (report)
            proxy_log(LOG_ERR, "shutdown_lock(): Failed: [%s] is not a regular file of root's.\n",
                      path.c_str());
        return -1;
    }
    // Whoever can open the file can hold the lock.
    if ((st.st_mode & 077) != 0)
        fchmod(l, 0600);
    long long give_up = clock_monotonic_us() + LOCK_WAIT_MS * 1000LL;
    while (flock(l, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || clock_monotonic_us() >= give_up) {
            if (report)
                proxy_log(LOG_ERR,
                          "shutdown_lock(): [%s] not taken: errno=%d. Going on without it.\n",
                          path.c_str(), errno);
            close(l);
            return 0;
        }
        poll(nullptr, 0, 1);
    }
    *fd = l;
    return 0;
}

void shutdown_unlock(int fd)
{
    if (fd < 0)
        return;
    // A timer forked meanwhile may share the descriptor until it has closed
    // it: unlocking ends the lock for both.
    flock(fd, LOCK_UN);
    close(fd);
}

void log_terminating(int pid)
{
    proxy_syslog(LOG_INFO, "Terminating Shutdown timer ( PID [%d])...\n", pid);
}

// A listening socket for a new timer at `path`, reachable by root alone.
int timer_listen(const std::string &path)
{
    UnixListenStep failed;
    mode_t old = umask(0177);
    int l = unix_listen_at(path.c_str(), TIMER_BACKLOG, SOCK_CLOEXEC | SOCK_NONBLOCK,
                           UNIX_REPLACE_ANY, &failed);
    int e = errno;
    umask(old);
    if (l < 0)
        proxy_log(LOG_ERR, "do_shutdown(): Failed: listen at [%s] errno=%d\n", path.c_str(), e);
    return l;
}

// Starts a timer for `action` due at `due_us` unless the pending one comes
// due no later; the result of do_shutdown(). The lock is held.
int timer_replace(uint32_t action, long long due_us, const char *reason)
{
    std::string path = socket_path();
    ShutdownPending old = shutdown_ask(path, TIMER_QUERY, true);
    bool pending = old.state == SHUTDOWN_WAITING || old.state == SHUTDOWN_STARTED;
    if (pending && old.due_us <= due_us) {
        proxy_syslog(LOG_INFO,
                     "Shutdown timer ( PID [%d]) comes due first. No new timer started.\n",
                     old.pid);
        return 1;
    }
    // A timer that does not answer (reported) cannot be counted on: the
    // new one takes its path all the same.
    std::string fresh = path + "." + std::to_string(getpid());
    int listener = timer_listen(fresh);
    if (listener < 0)
        return -1;
    Timer t{action, due_us, reason};
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(listener);
        unlink(fresh.c_str());
        proxy_log(LOG_ERR, "do_shutdown(): Failed: fork() errno=%d\n", e);
        return -1;
    }
    if (pid == 0)
        timer_run(listener, t);
    close(listener);
    // The pending timer is reached at its path before the new one takes it.
    ShutdownState none;
    int previous = pending ? timer_connect(path, true, &none) : -1;
    int rc = 0;
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        proxy_log(LOG_ERR, "do_shutdown(): Failed: rename [%s] to [%s] errno=%d\n", fresh.c_str(),
                  path.c_str(), errno);
        shutdown_ask(fresh, TIMER_ABORT, true);
        unlink(fresh.c_str());
        rc = -1;
    } else {
        if (previous >= 0) {
            log_terminating(old.pid);
            timer_exchange(previous, TIMER_ABORT, path, true);
        }
        proxy_debug("Shutdown timer PID is [%d].\n", static_cast<int>(pid));
    }
    if (previous >= 0)
        close(previous);
    return rc;
}

// One request to the pending timer, under the lock.
ShutdownPending timer_ask_locked(uint8_t request, bool report)
{
    ShutdownPending p;
    p.state = SHUTDOWN_FAILED;
    int lock = -1;
    if (shutdown_lock(&lock, report) != 0)
        return p;
    p = shutdown_ask(socket_path(), request, report);
    shutdown_unlock(lock);
    return p;
}

} // namespace

int do_shutdown(uint32_t action, int delay, const char *reason)
{
    long long due_us = timer_due_us(delay);
    int lock = -1;
    if (shutdown_lock(&lock, true) != 0) {
        stats_count(stat_timers_failed);
        return -1;
    }
    int rc = timer_replace(action, due_us, reason);
    shutdown_unlock(lock);
    if (rc == 0)
        stats_count(stat_timers_started);
    else if (rc < 0)
        stats_count(stat_timers_failed);
    return rc;
}

ShutdownPending shutdown_abort()
{
    ShutdownPending p = timer_ask_locked(TIMER_ABORT, true);
    if (p.state == SHUTDOWN_ABORTED) {
        stats_count(stat_timers_aborted);
        log_terminating(p.pid);
    } else if (p.state == SHUTDOWN_NONE)
        proxy_debug("Shutdown timer PID is 0.  Nothing to terminate.\n");
    return p;
}

ShutdownPending shutdown_query()
{
    return timer_ask_locked(TIMER_QUERY, false);
}
