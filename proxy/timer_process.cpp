// The shutdown timer process: its start by a daemon, its loop, its answers,
// and the one place where "reboot" or "poweroff" is run.
#include "proxy/timer_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/pause_point.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "proxy/shutdown_timer.h"
#include "proxy/shutdown_wire.h"
#include "utils/unix_listen.h"

namespace
{

// How long a timer waits for the request of a connection it took.
constexpr int TIMER_REQUEST_MS = 1000;
// How long it waits for the lock to take a request into the record; the
// sender tries again later.
constexpr int TIMER_LOCK_MS = 20;
// How often a timer that waits for the lock, or whose command runs, looks
// again.
constexpr int TIMER_RETRY_MS = 10;
constexpr int TIMER_COMMAND_CHECK_MS = 100;
// Connections a timer's socket holds while it answers another.
constexpr int TIMER_BACKLOG = 16;
// How long a timer that found its path taken by another timer tries to
// hand each order to it, and how long that other has to answer a query.
constexpr int TIMER_HAND_OVER_MS = 1000;
constexpr int TIMER_PATH_QUERY_MS = 100;

// What a timer carries and where it stands.
struct Timer {
    int listener = -1;
    dev_t dev = 0; // the socket file's, taken right after its bind
    ino_t ino = 0;
    ProcIdentity me;
    std::vector<ShutdownOrder> orders; // as the record holds them
    long long abort_us = 0;            // the latest abort received, recorded or not
    long long abort_taken_us = 0;      // the latest order such an abort ended in a daemon
    bool synced = false;               // has read the record since it started
    bool ending = false;               // carries nothing more: ends after this answer
    pid_t command = -1;                // the running command
    long long overdue_of = 0;          // due time of the order last reported overdue
    bool lock_reported = false;        // an unsafe lock has been reported
    bool path_reported = false;        // a path it cannot take back has been reported
};

// Where a new socket is bound before it is given the path.
std::string fresh_socket_path()
{
    return timer_socket_path() + "." + std::to_string(getpid());
}

const char *timer_command_name(uint32_t action)
{
    return (action & SHUTDOWN_ACTION_REBOOT) ? "reboot" : "poweroff";
}

// A listening socket at `path`, reachable by root alone, and the identity
// of its file. -1 with errno set on failure.
int timer_listen(const std::string &path, dev_t *dev, ino_t *ino)
{
    UnixListenStep failed;
    mode_t old = umask(0177);
    int l = unix_listen_at(path.c_str(), TIMER_BACKLOG, SOCK_CLOEXEC | SOCK_NONBLOCK,
                           UNIX_REPLACE_ANY, &failed);
    int e = errno;
    umask(old);
    struct stat st {
    };
    if (l >= 0 && stat(path.c_str(), &st) != 0) {
        e = errno;
        close(l);
        unlink(path.c_str());
        l = -1;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    errno = e;
    return l;
}

// ---- the timer process ----

[[noreturn]] void timer_end(Timer &t)
{
    if (t.listener >= 0)
        close(t.listener);
    // _exit: the starter's unflushed output is not this process's to write.
    _exit(0);
}

bool timer_due(const Timer &t)
{
    return !t.orders.empty() && clock_monotonic_us() >= t.orders.front().due_us;
}

// True while the timer must look at the record: at its start, while an
// order is due, and when it knows of no order (an abort it could not take
// yet may have ended them all).
bool timer_needs_step(const Timer &t)
{
    return !t.synced || timer_due(t) || (t.orders.empty() && t.command < 0);
}

// Reports, once per order, that the first order is past its deadline by
// more than SHUTDOWN_OVERDUE_MS and cannot run, and why.
void timer_overdue_check(Timer &t, const char *why)
{
    if (t.orders.empty())
        return;
    const ShutdownOrder &o = t.orders.front();
    if (!shutdown_order_overdue(o, clock_monotonic_us()) || t.overdue_of == o.due_us)
        return;
    t.overdue_of = o.due_us;
    stats_count(stat_orders_overdue);
    proxy_log(LOG_ERR, "timer_run(): Shutdown due to %s is overdue: %s.\n", o.reason.c_str(), why);
}

bool timer_path_is_mine(const Timer &t)
{
    struct stat st {
    };
    return lstat(timer_socket_path().c_str(), &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino;
}

// Binds a new socket and gives it the path, in place of whatever is there:
// true once the path names this timer again.
bool timer_take_back(Timer &t)
{
    std::string path = timer_socket_path();
    std::string fresh = fresh_socket_path();
    dev_t dev;
    ino_t ino;
    int l = timer_listen(fresh, &dev, &ino);
    if (l < 0 || rename(fresh.c_str(), path.c_str()) != 0) {
        int e = errno;
        if (l >= 0) {
            close(l);
            unlink(fresh.c_str());
        }
        if (!t.path_reported) {
            t.path_reported = true;
            stats_count(stat_timers_failed);
            proxy_log(LOG_ERR, "timer_run(): Failed: [%s] cannot be taken back: errno=%d\n",
                      path.c_str(), e);
        }
        return false;
    }
    close(t.listener);
    t.listener = l;
    t.dev = dev;
    t.ino = ino;
    t.path_reported = false;
    proxy_log(LOG_INFO, "timer_run(): [%s] named no Shutdown timer: taken back.\n", path.c_str());
    return true;
}

enum TimerPath {
    TIMER_PATH_MINE,   // the path names this timer's socket
    TIMER_PATH_HANDED, // another timer serves it: the record names that one now
    TIMER_PATH_LOST,   // neither, and it could not be taken back (reported)
};

// Makes sure that the socket path names this timer, the lock held: takes
// it back from what is no timer, or names the timer that serves it in the
// record `r` (written).
TimerPath timer_path_check(Timer &t, ShutdownRecord &r)
{
    if (timer_path_is_mine(t))
        return TIMER_PATH_MINE;
    TimerRequest q;
    TimerAnswer other;
    if (timer_call(timer_socket_path(), q, TIMER_PATH_QUERY_MS, false, &other) ==
            TIMER_CALL_ANSWERED &&
        other.timer.pid != t.me.pid) {
        proxy_log(LOG_ERR,
                  "timer_run(): [%s] names the Shutdown timer ( PID [%d]), not this one ( PID "
                  "[%d]): the orders go there.\n",
                  timer_socket_path().c_str(), other.timer.pid, t.me.pid);
        r.timer = other.timer;
        if (shutdown_record_write(r) == 0)
            return TIMER_PATH_HANDED;
        proxy_log(LOG_ERR, "timer_run(): Failed: the record not written: errno=%d\n", errno);
        return TIMER_PATH_LOST;
    }
    return timer_take_back(t) ? TIMER_PATH_MINE : TIMER_PATH_LOST;
}

// Hands every order to the timer at the path, the lock let go, and ends.
[[noreturn]] void timer_hand_over(Timer &t)
{
    for (const ShutdownOrder &o : t.orders) {
        TimerRequest r;
        r.kind = TIMER_ORDER;
        r.order = o;
        long long give_up = clock_monotonic_us() + TIMER_HAND_OVER_MS * 1000LL;
        TimerAnswer a;
        while (timer_call(timer_socket_path(), r, TIMER_HAND_OVER_MS, true, &a) ==
                   TIMER_CALL_ANSWERED &&
               a.code == ANSWER_BUSY && clock_monotonic_us() < give_up)
            poll(nullptr, 0, TIMER_RETRY_MS);
    }
    timer_end(t);
}

// Runs the command of `first` in a process of its own, through the shell
// as system() would.
void timer_command(Timer &t, const ShutdownOrder &first)
{
    if (first.action & SHUTDOWN_ACTION_REBOOT)
        proxy_syslog(LOG_ALERT, "The host is being rebooted due to %s.\n", first.reason.c_str());
    else
        proxy_syslog(LOG_ALERT, "The host is being shutdown due to %s.\n", first.reason.c_str());
    t.command = fork();
    if (t.command == 0) {
        execl("/bin/sh", "sh", "-c", timer_command_name(first.action),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    if (t.command < 0)
        proxy_debug("do_shutdown: system command returns [%d]\n", -1);
}

// True once the running command has ended.
bool timer_command_done(Timer &t)
{
    int status = -1;
    pid_t got = waitpid(t.command, &status, WNOHANG);
    if (got == 0)
        return false;
    if (got < 0)
        status = -1;
    proxy_debug("do_shutdown: system command returns [%d]\n", status);
    t.command = -1;
    return true;
}

// Takes the latest abort this timer received into the record `r`.
bool timer_note_abort(const Timer &t, ShutdownRecord &r)
{
    if (t.abort_us <= r.abort_us && t.abort_taken_us <= r.last_order_us)
        return false;
    shutdown_record_abort(r, t.abort_us, nullptr, t.abort_taken_us);
    return true;
}

// Reads the record under the lock: false (the lock let go) when it cannot
// be read; ends the timer when the record names another timer (this one
// was taken over, or its starter ended before it named it).
bool timer_record_read(Timer &t, int lock, ShutdownRecord &r)
{
    std::string why;
    if (shutdown_record_read(r, why) != 0) {
        proxy_log(LOG_ERR, "timer_run(): Failed: %s\n", why.c_str());
        shutdown_unlock(lock);
        return false;
    }
    if (r.timer.pid != t.me.pid || r.timer.start != t.me.start) {
        shutdown_unlock(lock);
        proxy_debug("timer_run(): the record names another Shutdown timer ( PID [%d]): this one "
                    "( PID [%d]) ends.\n",
                    r.timer.pid, t.me.pid);
        timer_end(t);
    }
    return true;
}

// Looks at the record under the lock (at the start, and while an order is
// due): follows it, keeps the path, and runs the command of the first order
// once it is due and every check holds. Ends the timer when it carries
// nothing more.
void timer_step(Timer &t)
{
    int lock = -1;
    int rc = shutdown_lock(&lock, 0, !t.lock_reported, true);
    if (rc != 0) {
        t.lock_reported = t.lock_reported || rc < 0;
        timer_overdue_check(t,
                            rc < 0 ? "the lock cannot be taken" : "another process holds the lock");
        return;
    }
    ShutdownRecord r;
    if (!timer_record_read(t, lock, r)) {
        timer_overdue_check(t, "the record cannot be read");
        return;
    }
    bool dirty = timer_note_abort(t, r);
    t.orders = r.orders;
    if (t.orders.empty() && t.command < 0) {
        r.timer = ProcIdentity{};
        shutdown_record_write(r);
        shutdown_unlock(lock);
        timer_end(t);
    }
    TimerPath path = timer_path_check(t, r);
    if (path == TIMER_PATH_HANDED) {
        shutdown_unlock(lock);
        timer_hand_over(t);
    }
    t.synced = true;
    if (path == TIMER_PATH_LOST) {
        timer_overdue_check(t, "its socket path names no timer and cannot be taken back");
    } else if (timer_due(t) && (t.command >= 0 || proc_alive(r.command))) {
        timer_overdue_check(t, "the command of an earlier order still runs");
    } else if (timer_due(t)) {
        ShutdownOrder first = r.orders.front();
        shutdown_record_start(r, clock_monotonic_us(), t.me.pid);
        if (shutdown_record_write(r) != 0) {
            proxy_log(LOG_ERR, "timer_run(): Failed: the record not written: errno=%d\n", errno);
            timer_overdue_check(t, "the record cannot be written");
            shutdown_unlock(lock);
            return;
        }
        t.orders.clear();
        pause_point(PAUSE_TIMER_COMMAND_BEFORE);
        timer_command(t, first);
        r.command = proc_identity(t.command);
        dirty = true;
    }
    if (dirty)
        shutdown_record_write(r);
    shutdown_unlock(lock);
}

// The answer to a query, or the figures of any answer, from memory.
TimerAnswer timer_answer_now(const Timer &t, uint32_t code)
{
    TimerAnswer a;
    a.code = code;
    a.timer = t.me;
    a.pending = static_cast<uint32_t>(t.orders.size());
    if (!t.orders.empty()) {
        a.action = t.orders.front().action;
        a.due_us = t.orders.front().due_us;
    }
    return a;
}

// Takes an order or an abort (`take`, which changes the record and gives
// the answer's code) into the record under the lock; BUSY when the lock
// cannot be had now or the record not read or written.
template <typename Take> TimerAnswer timer_take(Timer &t, Take take)
{
    int lock = -1;
    int rc = shutdown_lock(&lock, TIMER_LOCK_MS, !t.lock_reported, true);
    if (rc != 0) {
        t.lock_reported = t.lock_reported || rc < 0;
        return timer_answer_now(t, ANSWER_BUSY);
    }
    ShutdownRecord r;
    if (!timer_record_read(t, lock, r))
        return timer_answer_now(t, ANSWER_BUSY);
    timer_note_abort(t, r);
    TimerAnswer a;
    uint32_t code = take(r, a);
    bool ending = r.orders.empty() && t.command < 0;
    if (ending)
        r.timer = ProcIdentity{};
    if (shutdown_record_write(r) != 0) {
        proxy_log(LOG_ERR, "timer_run(): Failed: the record not written: errno=%d\n", errno);
        shutdown_unlock(lock);
        return timer_answer_now(t, ANSWER_BUSY);
    }
    shutdown_unlock(lock);
    t.orders = r.orders;
    t.ending = ending;
    TimerAnswer out = timer_answer_now(t, code);
    out.ended = a.ended;
    out.started_timer = r.started_timer;
    if (code == ANSWER_STARTED)
        out.action = r.started_action;
    return out;
}

TimerAnswer timer_take_order(Timer &t, const ShutdownOrder &o)
{
    return timer_take(t, [&](ShutdownRecord &r, TimerAnswer &) {
        return timer_answer_order(shutdown_record_order(r, o));
    });
}

TimerAnswer timer_take_abort(Timer &t, long long received_us, long long order_taken_us)
{
    TimerAnswer a = timer_take(t, [&](ShutdownRecord &r, TimerAnswer &out) {
        size_t ended = 0;
        uint32_t code =
            timer_answer_abort(shutdown_record_abort(r, received_us, &ended, order_taken_us));
        out.ended = static_cast<uint32_t>(ended);
        return code;
    });
    if (a.code == ANSWER_BUSY) {
        // Kept all the same: whatever the lock does, no order it ends runs
        // here.
        t.abort_us = std::max(t.abort_us, received_us);
        t.abort_taken_us = std::max(t.abort_taken_us, order_taken_us);
        std::erase_if(t.orders,
                      [&](const ShutdownOrder &e) { return e.received_us <= received_us; });
    }
    return a;
}

// Reads the request of the connection `c`, keeping the deadline meanwhile.
// False when none came whole in time, or it is no request.
bool timer_read_request(int c, Timer &t, TimerRequest &req)
{
    long long give_up = clock_monotonic_us() + TIMER_REQUEST_MS * 1000LL;
    std::vector<uint8_t> buf(TIMER_REQUEST_HEAD);
    size_t got = 0;
    bool head = false;
    while (got < buf.size()) {
        if (timer_needs_step(t))
            timer_step(t);
        long long now = clock_monotonic_us();
        if (now >= give_up)
            return false;
        long long until = give_up;
        if (timer_needs_step(t))
            until = std::min(until, now + TIMER_RETRY_MS * 1000LL);
        else if (!t.orders.empty())
            until = std::min(until, t.orders.front().due_us);
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, timer_ms_until(until)) <= 0)
            continue;
        ssize_t r = recv(c, buf.data() + got, buf.size() - got, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (r > 0)
            got += static_cast<size_t>(r);
        if (!head && got == TIMER_REQUEST_HEAD) {
            size_t reason_len = 0;
            if (!timer_request_head(buf.data(), req, &reason_len))
                return false;
            head = true;
            buf.resize(TIMER_REQUEST_HEAD + reason_len);
        }
    }
    req.order.reason.assign(reinterpret_cast<const char *>(buf.data()) + TIMER_REQUEST_HEAD,
                            buf.size() - TIMER_REQUEST_HEAD);
    // A sender that has given up (it closed) is not served: it counts the
    // request as not taken, and may hand it in again.
    uint8_t more = 0;
    return recv(c, &more, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

// Answers one connection on the listener; ends the timer once it carries
// nothing more.
void timer_serve(Timer &t)
{
    int c = accept4(t.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return;
    int uid = -1;
    TimerRequest req;
    if (!timer_peer_is_root(c, &uid)) {
        proxy_log(LOG_ERR, "timer_serve(): refused a connection from uid [%d].\n", uid);
    } else if (timer_read_request(c, t, req)) {
        TimerAnswer a;
        if (req.kind == TIMER_ORDER)
            a = timer_take_order(t, req.order);
        else if (req.kind == TIMER_ABORT)
            a = timer_take_abort(t, req.order.received_us, req.order.due_us);
        else
            a = timer_answer_now(t, t.command >= 0 ? ANSWER_STARTED : ANSWER_WAITING);
        if (req.kind == TIMER_QUERY && t.command >= 0)
            a.started_timer = t.me.pid;
        // Nobody reaches a timer that carries nothing more once it has
        // answered: it stops listening first.
        if (t.ending) {
            close(t.listener);
            t.listener = -1;
        }
        uint8_t out[TIMER_ANSWER_SIZE];
        timer_answer_encode(a, out);
        // What was taken holds whether the answer arrives or not.
        timer_transfer(c, out, sizeof(out), true, clock_monotonic_us() + TIMER_REQUEST_MS * 1000LL);
    }
    close(c);
    if (t.ending)
        timer_end(t);
}

[[noreturn]] void timer_run(int listener, dev_t dev, ino_t ino, const ShutdownRecord &r)
{
    setsid();
    // Its command is its own child, and it waits for it.
    signal(SIGCHLD, SIG_DFL);
    // Hold nothing of the starter's, the lock included: its channel and
    // sockets must close when it ends, not when this timer does.
    for (int fd = getdtablesize() - 1; fd >= 3; fd--) {
        if (fd != listener)
            close(fd);
    }
    Timer t;
    t.listener = listener;
    t.dev = dev;
    t.ino = ino;
    t.me = proc_identity(getpid());
    t.orders = r.orders;
    t.abort_us = r.abort_us;
    proxy_syslog(LOG_INFO, "Shutdown timer started.\n");
    pause_point(PAUSE_TIMER_STARTED);
    for (;;) {
        if (t.command >= 0 && timer_command_done(t) && t.orders.empty())
            timer_end(t);
        if (timer_needs_step(t))
            timer_step(t);
        int wait = TIMER_RETRY_MS;
        if (t.command >= 0)
            wait = TIMER_COMMAND_CHECK_MS;
        else if (!timer_needs_step(t))
            wait = timer_ms_until(t.orders.front().due_us);
        pollfd p{t.listener, POLLIN, 0};
        if (poll(&p, 1, wait) > 0 && (p.revents & POLLIN))
            timer_serve(t);
    }
}

} // namespace

int timer_start(ShutdownRecord &r)
{
    std::string path = timer_socket_path();
    std::string fresh = fresh_socket_path();
    dev_t dev;
    ino_t ino;
    int listener = timer_listen(fresh, &dev, &ino);
    if (listener < 0) {
        proxy_log(LOG_ERR, "do_shutdown(): Failed: listen at [%s] errno=%d\n", fresh.c_str(),
                  errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(listener);
        unlink(fresh.c_str());
        proxy_log(LOG_ERR, "do_shutdown(): Failed: fork() errno=%d\n", e);
        return -1;
    }
    if (pid == 0)
        timer_run(listener, dev, ino, r);
    close(listener);
    pause_point(PAUSE_DAEMON_TIMER_START);
    ProcIdentity id = proc_identity(pid);
    const char *failed = nullptr;
    int error = 0;
    if (id.pid == 0) {
        failed = "the new timer has ended";
    } else {
        r.timer = id;
        if (shutdown_record_write(r) != 0) {
            failed = "the record not written";
            error = errno;
        } else if (rename(fresh.c_str(), path.c_str()) != 0) {
            error = errno;
            proxy_log(LOG_ERR, "do_shutdown(): Failed: rename [%s] to [%s] errno=%d\n",
                      fresh.c_str(), path.c_str(), error);
        } else {
            stats_count(stat_timers_started);
            return 0;
        }
    }
    if (failed != nullptr)
        proxy_log(LOG_ERR, "do_shutdown(): Failed: %s ( PID [%d]) errno=%d\n", failed,
                  static_cast<int>(pid), error);
    proc_end(id.pid != 0 ? id : ProcIdentity{pid, 0}, 1000);
    unlink(fresh.c_str());
    r.timer = ProcIdentity{};
    return -1;
}
