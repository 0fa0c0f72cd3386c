// The host's one pending shutdown, in-process on the fast clock, inside the
// sandbox (a private /run, the stand-in commands): the test process plays
// a daemon. What a daemon finds at the timer's socket, the deadline a timer
// keeps, who may reach it, clients that misbehave, a timer that is stopped
// or killed, a lock held by a stopped process at a deadline, a socket path
// lost or taken, unsafe files, and many processes ordering at once. The
// oracle is the stand-ins' call log and what the timer answers.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "proxy/proxy_log.h"
#include "proxy/shutdown_record.h"
#include "proxy/shutdown_timer.h"
#include "proxy/shutdown_wire.h"
#include "proxy/timer_process.h"
#include "tests/support/named_cases.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/shutdown_timers.h"
#include "tests/support/wait.h"
#include "utils/byte_order.h"
#include "utils/run_files.h"

namespace
{

constexpr uid_t OTHER = 65534;

const std::string SOCKET = run_file_path(SHUTDOWN_SOCKET_FILE);
const std::string LOCK = run_file_path(SHUTDOWN_LOCK_FILE);
const std::string RECORD = run_file_path(SHUTDOWN_RECORD_FILE);

bool inside_sandbox()
{
    struct stat st;
    return stat("/sandbox/syslog", &st) == 0;
}

sockaddr_un address(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    return sa;
}

// A client of `path`: the connected socket, or -1 with errno set.
int connect_to(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = address(path);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// A socket listening at `path` that nobody serves (a timer that is stuck,
// as far as its clients can tell).
int listen_unserved(const std::string &path)
{
    unlink(path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = address(path);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends `request` on `s` and reads what comes back until the timer closes
// or a whole answer has come.
std::string ask_raw(int s, const std::string &request)
{
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[64];
    while (got.size() < TIMER_ANSWER_SIZE) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string query_bytes()
{
    std::vector<uint8_t> q = timer_request_encode(TimerRequest{});
    return std::string(q.begin(), q.end());
}

// Waits for the process `pid` (a child of this process) to end.
bool child_ended(pid_t pid)
{
    int status = 0;
    return wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
}

ShutdownRecord record_now()
{
    ShutdownRecord r;
    std::string why;
    EXPECT_EQ(shutdown_record_read(r, why), 0) << why;
    return r;
}

class ShutdownTimer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox()) << "shutdown timers run only inside the sandbox";
        proxy_debug_on = true;
        syslog_sync();
        syslog_mark();
    }
    void TearDown() override
    {
        shutdown_answer_ms = 3000;
        shutdown_carry_ms = 10000;
        shutdown_abort();
    }

    // Starts a reboot timer of `delay` seconds; its process id.
    int start(int delay, const char *reason = "test")
    {
        EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, delay, reason), 0);
        ShutdownPending p = shutdown_query();
        EXPECT_EQ(p.state, SHUTDOWN_WAITING);
        return p.pid;
    }
};

struct LeftoverCase {
    const char *label;
    void (*leave)(); // what is left at the socket's path
};

// A failing case names itself by its label.
void PrintTo(const LeftoverCase &c, std::ostream *os)
{
    *os << c.label;
}

class Leftover : public ShutdownTimer, public ::testing::WithParamInterface<LeftoverCase>
{
};

// Nobody serving the path means no timer, whatever a crash or the last boot
// left there; the next order's timer takes the path.
TEST_P(Leftover, IsNoTimerAndTheNextOrderTakesThePath)
{
    GetParam().leave();
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_NONE);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_NONE);
    EXPECT_EQ(syslog_count("Shutdown timer PID is 0.  Nothing to terminate."), 1);
    int pid = start(3000);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(shutdown_timer_pids(), std::vector<pid_t>{pid});
    EXPECT_EQ(record_now().timer.pid, pid);
    ShutdownPending a = shutdown_abort();
    EXPECT_EQ(a.state, SHUTDOWN_ABORTED);
    EXPECT_EQ(a.pid, pid);
    EXPECT_TRUE(child_ended(pid));
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_NONE) << "the ended timer's file is left: harmless";
    EXPECT_TRUE(record_now().orders.empty());
    EXPECT_TRUE(sandbox_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(ShutdownTimer, Leftover,
                         ::testing::Values(LeftoverCase{"nothing", [] {}},
                                           LeftoverCase{"socket file of an ended timer",
                                                        [] { close(listen_unserved(SOCKET)); }},
                                           LeftoverCase{"regular file",
                                                        [] { std::ofstream(SOCKET) << "x"; }}),
                         LabelName());

struct DueCase {
    int delay;
    int waited_s; // the delay rounded up to whole steps
};

// A timer comes due after its delay rounded up to whole 5 s steps, in this
// build's time, on the monotonic clock; it tells its deadline and action.
TEST_F(ShutdownTimer, DeadlineIsTheDelayRoundedUpToWholeSteps)
{
    const DueCase cases[] = {{3000, 3000}, {3001, 3005}, {2996, 3000}};
    for (const DueCase &c : cases) {
        SCOPED_TRACE(c.delay);
        long long before = clock_monotonic_us();
        ASSERT_EQ(do_shutdown(0, c.delay, "due"), 0);
        long long after = clock_monotonic_us();
        ShutdownPending p = shutdown_query();
        ASSERT_EQ(p.state, SHUTDOWN_WAITING);
        EXPECT_EQ(p.action, 0u);
        long long wait_us = c.waited_s * 1000000LL / clock_divisor();
        EXPECT_GE(p.due_us, before + wait_us);
        EXPECT_LE(p.due_us, after + wait_us);
        EXPECT_EQ(shutdown_abort().state, SHUTDOWN_ABORTED);
        EXPECT_TRUE(child_ended(p.pid));
    }
}

// The socket, the lock and the record are root's alone; a user that got
// through to the socket anyway is refused without an answer, and the timer
// serves on.
TEST_F(ShutdownTimer, SocketLockAndRecordAreForRootAlone)
{
    int pid = start(30000);
    for (const std::string &path : {SOCKET, LOCK, RECORD}) {
        SCOPED_TRACE(path);
        struct stat st {
        };
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(S_ISSOCK(st.st_mode), path == SOCKET);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }

    // 0: refused at connect; 1: connected, no answer; 2: answered.
    auto as_other = [] {
        pid_t c = fork();
        if (c == 0) {
            if (setgid(OTHER) != 0 || setuid(OTHER) != 0)
                _exit(9);
            int s = connect_to(SOCKET);
            if (s < 0)
                _exit(errno == EACCES ? 0 : 8);
            _exit(ask_raw(s, query_bytes()).empty() ? 1 : 2);
        }
        int status = -1;
        waitpid(c, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(as_other(), 0) << "mode 0600 keeps other users out";
    ASSERT_EQ(chmod(SOCKET.c_str(), 0666), 0);
    EXPECT_EQ(as_other(), 1) << "the timer checks its peer";
    EXPECT_TRUE(syslog_wait_for("timer_serve(): refused a connection from uid [65534].", 10000));
    EXPECT_EQ(shutdown_query().pid, pid);
}

// A client that sends nothing holds the timer a second at most, one that
// sends an unknown request gets no answer, one that leaves before the
// answer costs nothing; the timer keeps its deadline while it waits for a
// request, and answers by what it has done meanwhile.
TEST_F(ShutdownTimer, ClientsThatMisbehaveCostTheTimerNothing)
{
    ASSERT_TRUE(held_command_install("reboot"));
    int pid = start(30000);
    int silent = connect_to(SOCKET);
    ASSERT_GE(silent, 0);
    int unknown = connect_to(SOCKET);
    ASSERT_GE(unknown, 0);
    EXPECT_EQ(ask_raw(unknown, std::string(TIMER_REQUEST_HEAD, 'X')), "")
        << "an unknown request is not answered";
    int gone = connect_to(SOCKET);
    ASSERT_GE(gone, 0);
    std::string q = query_bytes();
    send(gone, q.data(), q.size(), MSG_NOSIGNAL);
    close(gone);
    EXPECT_EQ(shutdown_query().pid, pid);
    close(silent);
    close(unknown);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_ABORTED);
    EXPECT_TRUE(child_ended(pid));

    // Due in 0.2 s, while the client below holds the timer.
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 200, "soon"), 0);
    int holding = connect_to(SOCKET);
    ASSERT_GE(holding, 0);
    EXPECT_TRUE(wait_until([] { return !sandbox_calls().empty(); }, 10000));
    std::string answer = ask_raw(holding, q);
    ASSERT_EQ(answer.size(), TIMER_ANSWER_SIZE);
    EXPECT_EQ(get_le32(reinterpret_cast<const uint8_t *>(answer.data())),
              static_cast<uint32_t>(ANSWER_STARTED));
    close(holding);
    held_command_let_go("reboot");
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"reboot"});
}

struct SilentCase {
    const char *label;
    // Makes the path silent; returns what to undo (a descriptor to close,
    // or a pid to continue), and whether a recorded timer is stopped.
    bool stop_timer;    // a real timer is stopped (SIGSTOP)
    bool fill_queue;    // a socket nobody serves, its queue full
    const char *logged; // the line the daemon logs for it
};

void PrintTo(const SilentCase &c, std::ostream *os)
{
    *os << c.label;
}

class SilentTimer : public ShutdownTimer, public ::testing::WithParamInterface<SilentCase>
{
};

// What takes the connection but does not answer holds an order for the
// answer wait at most (none when the record names no living timer): the
// daemon then ends the recorded timer (checked to be still that process)
// and a timer of its own takes the path and every order.
TEST_P(SilentTimer, IsTakenOverAfterTheAnswerWait)
{
    const SilentCase &c = GetParam();
    shutdown_answer_ms = 300;
    ASSERT_TRUE(held_command_install("reboot"));
    pid_t old = -1;
    int stuck = -1;
    std::vector<int> queued;
    if (c.stop_timer) {
        old = start(2000, "first");
        ASSERT_EQ(kill(old, SIGSTOP), 0);
    } else {
        stuck = listen_unserved(SOCKET);
        ASSERT_GE(stuck, 0);
        while (c.fill_queue) {
            int q = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un sa = address(SOCKET);
            if (connect(q, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
                ASSERT_EQ(errno, EAGAIN);
                close(q);
                break;
            }
            queued.push_back(q);
            ASSERT_LT(queued.size(), 100u) << "the queue never filled";
        }
    }
    long long before = clock_monotonic_us();
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "second"), c.stop_timer ? 1 : 0)
        << "the first order comes due first";
    if (c.stop_timer) {
        EXPECT_GE(clock_monotonic_us() - before, 300000) << "not before the answer wait";
    }
    EXPECT_EQ(syslog_count(c.logged), 1);
    ShutdownPending p = shutdown_query();
    ASSERT_EQ(p.state, SHUTDOWN_WAITING) << "a timer of the daemon's serves the path";
    EXPECT_NE(p.pid, old);
    EXPECT_EQ(p.pending, c.stop_timer ? 2 : 1);
    if (c.stop_timer) {
        EXPECT_TRUE(child_ended(old)) << "the stopped timer is ended";
        EXPECT_TRUE(wait_until([] { return sandbox_calls().size() == 1; }, 10000))
            << "the first order is carried out by the new timer";
        held_command_let_go("reboot");
    } else {
        EXPECT_EQ(shutdown_abort().state, SHUTDOWN_ABORTED);
    }
    for (int q : queued)
        close(q);
    if (stuck >= 0)
        close(stuck);
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
    EXPECT_EQ(sandbox_calls().size(), c.stop_timer ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ShutdownTimer, SilentTimer,
    ::testing::Values(SilentCase{"a stopped timer", true, false,
                                 "does not answer at [/run/nuv-shutdown.sock]: it is ended and "
                                 "its orders taken over."},
                      SilentCase{"a socket nobody serves", false, false, "Shutdown timer PID is ["},
                      SilentCase{"a socket whose queue is full", false, true,
                                 "shutdown_ask(): Failed: connect to [/run/nuv-shutdown.sock] "
                                 "errno=11"}),
    LabelName());

// A record that names a pid now given to another process (its start time
// differs) never gets that process signalled: it is no timer of the
// system's; the record's orders are carried on by the daemon's timer.
TEST_F(ShutdownTimer, PidGivenToAnotherProcessIsNotSignalled)
{
    pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    ShutdownRecord r;
    r.timer = proc_identity(other);
    ASSERT_EQ(r.timer.pid, other);
    r.timer.start += 1;
    long long now = clock_monotonic_us();
    r.orders.push_back(ShutdownOrder{now, shutdown_due_us(now, 30000), 1, "left by a timer"});
    ASSERT_EQ(shutdown_record_write(r), 0);
    int stuck = listen_unserved(SOCKET);
    shutdown_answer_ms = 200;
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 60000, "later"), 1);
    EXPECT_TRUE(proc_alive(proc_identity(other))) << "the other process was signalled";
    EXPECT_EQ(syslog_count("does not answer"), 0);
    ShutdownPending p = shutdown_query();
    EXPECT_EQ(p.state, SHUTDOWN_WAITING);
    EXPECT_EQ(p.pending, 2) << "the recorded order and the new one";
    close(stuck);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// A timer killed with its orders leaves them in the record: the daemons'
// watch gives them a new timer, with their deadline; an abort ends them
// with or without a timer.
TEST_F(ShutdownTimer, TimerKilledLeavesItsOrdersToTheNext)
{
    int pid = start(30000);
    long long due = shutdown_query().due_us;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(child_ended(pid));
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_NONE);
    EXPECT_EQ(record_now().orders.size(), 1u);
    shutdown_watch();
    EXPECT_EQ(syslog_count("shutdown_watch(): Shutdown timer ( PID [" + std::to_string(pid) +
                           "]) has ended with [1] orders pending: a new timer takes them over."),
              1);
    ShutdownPending p = shutdown_query();
    ASSERT_EQ(p.state, SHUTDOWN_WAITING);
    EXPECT_NE(p.pid, pid);
    EXPECT_EQ(p.due_us, due);

    ASSERT_EQ(kill(p.pid, SIGKILL), 0);
    ASSERT_TRUE(child_ended(p.pid));
    ShutdownPending a = shutdown_abort();
    EXPECT_EQ(a.state, SHUTDOWN_ABORTED) << "the record's order is ended without a timer";
    EXPECT_EQ(a.pid, 0);
    EXPECT_TRUE(record_now().orders.empty());
    EXPECT_TRUE(sandbox_calls().empty());
}

// An order received while a command runs is an order of its own: it is
// kept, and its command waits until the first has ended (reported when
// its deadline has passed); an abort before it finds the command under
// way.
TEST_F(ShutdownTimer, OrderWhileTheCommandRunsWaitsForIt)
{
    ASSERT_TRUE(held_command_install("reboot"));
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 0, "now"), 0);
    ASSERT_TRUE(wait_until([] { return sandbox_calls().size() == 1; }, 10000));
    ShutdownPending a = shutdown_abort();
    EXPECT_EQ(a.state, SHUTDOWN_STARTED);
    EXPECT_EQ(a.action, SHUTDOWN_ACTION_REBOOT);
    EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 0, "again"), 0);
    EXPECT_TRUE(syslog_wait_for("timer_run(): Shutdown due to again is overdue: the command of an "
                                "earlier order still runs.",
                                10000));
    EXPECT_EQ(sandbox_calls().size(), 1u) << "no second command while the first runs";
    held_command_let_go("reboot");
    EXPECT_TRUE(wait_until([] { return sandbox_calls().size() == 2; }, 10000));
    EXPECT_TRUE(wait_until([] { return shutdown_query().state == SHUTDOWN_NONE; }, 10000));
    EXPECT_EQ(sandbox_calls(), (std::vector<std::string>{"reboot", "reboot"}));
}

// Once the command has run and its timer has ended, an abort finds it
// under way in the record: it never says that it aborted anything.
TEST_F(ShutdownTimer, AbortAfterTheCommandRanFindsItUnderWay)
{
    ASSERT_EQ(do_shutdown(0, 0, "now"), 0);
    ASSERT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"poweroff"});
    ShutdownPending a = shutdown_abort();
    EXPECT_EQ(a.state, SHUTDOWN_STARTED);
    EXPECT_EQ(a.action, 0u);
    EXPECT_GT(a.pid, 0);
    // A later order is a new one: the next abort ends it.
    ASSERT_EQ(do_shutdown(0, 30000, "later"), 0);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_ABORTED);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_NONE);
}

// With the lock held by a stopped process at an order's deadline, no
// command runs: the timer reports the order overdue and keeps answering;
// once the lock is free the order is carried out once.
TEST_F(ShutdownTimer, LockHeldByAStoppedProcessAtTheDeadline)
{
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 300, "held"), 0);
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    SyslogLine line;
    EXPECT_TRUE(syslog_wait_for(
        "timer_run(): Shutdown due to held is overdue: another process holds the lock.", 10000,
        &line));
    EXPECT_EQ(line.level, "err");
    EXPECT_TRUE(sandbox_calls().empty());
    ShutdownPending p = shutdown_query(1000);
    EXPECT_EQ(p.state, SHUTDOWN_WAITING) << "the timer answers without the lock";
    EXPECT_LT(p.due_us, clock_monotonic_us());
    ASSERT_EQ(kill(holder, SIGCONT), 0);
    ASSERT_TRUE(child_ended(holder));
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"reboot"});
    EXPECT_EQ(syslog_count("is overdue"), 1) << "reported once";
}

// An abort while the lock is held cannot be recorded, and is reported so;
// the timer keeps it all the same: the order it ends never runs, after
// the lock is free too.
TEST_F(ShutdownTimer, AbortWhileTheLockIsHeldEndsTheOrderAllTheSame)
{
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 500, "held"), 0);
    pid_t timer = shutdown_query().pid;
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    shutdown_carry_ms = 200;
    long long due = shutdown_query().due_us;
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_FAILED);
    // Past the deadline, and then the lock let go.
    EXPECT_TRUE(wait_until([] { return shutdown_query().pending == 0; }, 10000));
    EXPECT_TRUE(wait_until([&] { return clock_monotonic_us() > due + 100000; }, 10000));
    ASSERT_EQ(kill(holder, SIGCONT), 0);
    ASSERT_TRUE(child_ended(holder));
    EXPECT_TRUE(child_ended(timer));
    EXPECT_TRUE(sandbox_calls().empty());
    EXPECT_TRUE(record_now().orders.empty());
}

struct LostCase {
    const char *label;
    void (*spoil)(); // what becomes of the timer's path
    bool taken_back; // the timer takes it back at once
};

void PrintTo(const LostCase &c, std::ostream *os)
{
    *os << c.label;
}

class PathLost : public ShutdownTimer, public ::testing::WithParamInterface<LostCase>
{
};

// A timer runs its command only while the path names its socket: one that
// finds the path free, or taken by what is no timer, takes it back first;
// one that cannot reports it and the order stays pending until it can.
TEST_P(PathLost, TheTimerTakesItBackBeforeItsCommand)
{
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 300, "lost"), 0);
    GetParam().spoil();
    if (!GetParam().taken_back) {
        EXPECT_TRUE(syslog_wait_for("timer_run(): Failed: [/run/nuv-shutdown.sock] cannot be "
                                    "taken back: errno=21",
                                    10000));
        EXPECT_TRUE(syslog_wait_for("Shutdown due to lost is overdue: its socket path names no "
                                    "timer and cannot be taken back.",
                                    10000));
        EXPECT_TRUE(sandbox_calls().empty());
        ASSERT_EQ(rmdir(SOCKET.c_str()), 0);
    }
    EXPECT_TRUE(wait_until([] { return !sandbox_calls().empty(); }, 10000));
    EXPECT_EQ(syslog_count("timer_run(): [/run/nuv-shutdown.sock] named no Shutdown timer: taken "
                           "back."),
              1);
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"reboot"});
}

INSTANTIATE_TEST_SUITE_P(ShutdownTimer, PathLost,
                         ::testing::Values(LostCase{"removed", [] { unlink(SOCKET.c_str()); },
                                                    true},
                                           LostCase{"a regular file in its place",
                                                    [] {
                                                        unlink(SOCKET.c_str());
                                                        std::ofstream(SOCKET) << "x";
                                                    },
                                                    true},
                                           LostCase{"a socket nobody serves in its place",
                                                    [] { close(listen_unserved(SOCKET)); }, true},
                                           LostCase{"a directory in its place",
                                                    [] {
                                                        unlink(SOCKET.c_str());
                                                        ASSERT_EQ(mkdir(SOCKET.c_str(), 0700), 0);
                                                    },
                                                    false}),
                         LabelName());

// A process that serves `path` as a sound timer would, as far as its
// clients can tell: it answers a query as a waiting timer and takes every
// order, with its own pid.
pid_t fake_timer(const std::string &path)
{
    std::string fresh = path + ".fake";
    int s = listen_unserved(fresh);
    if (s < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        ProcIdentity me = proc_identity(getpid());
        for (;;) {
            int c = accept(s, nullptr, nullptr);
            if (c < 0)
                continue;
            uint8_t head[TIMER_REQUEST_HEAD];
            TimerRequest req;
            size_t reason = 0;
            if (recv(c, head, sizeof(head), MSG_WAITALL) == sizeof(head) &&
                timer_request_head(head, req, &reason)) {
                std::vector<uint8_t> rest(reason + 1);
                if (reason > 0)
                    (void)!recv(c, rest.data(), reason, MSG_WAITALL);
                TimerAnswer a;
                a.code = req.kind == TIMER_QUERY ? ANSWER_WAITING : ANSWER_KEPT;
                a.timer = me;
                uint8_t out[TIMER_ANSWER_SIZE];
                timer_answer_encode(a, out);
                send(c, out, sizeof(out), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    close(s);
    return rename(fresh.c_str(), path.c_str()) == 0 ? pid : -1;
}

// A timer that finds its path served by another timer says so, names that
// one in the record, hands its orders to it and ends: it runs nothing. The
// orders are not lost with the other: once it has gone, the daemons' watch
// gives them a timer again.
TEST_F(ShutdownTimer, PathServedByAnotherTimerGetsTheOrders)
{
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 300, "handed"), 0);
    pid_t first = shutdown_query().pid;
    pid_t other = fake_timer(SOCKET);
    ASSERT_GT(other, 0);
    EXPECT_TRUE(syslog_wait_for("timer_run(): [/run/nuv-shutdown.sock] names the Shutdown timer ( "
                                "PID [" +
                                    std::to_string(other) + "]), not this one ( PID [" +
                                    std::to_string(first) + "]): the orders go there.",
                                10000));
    EXPECT_TRUE(child_ended(first));
    EXPECT_TRUE(sandbox_calls().empty());
    ShutdownRecord r = record_now();
    EXPECT_EQ(r.timer.pid, other);
    EXPECT_EQ(r.orders.size(), 1u);

    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    shutdown_watch();
    EXPECT_TRUE(wait_until([] { return !sandbox_calls().empty(); }, 10000));
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"reboot"});
}

struct UnsafeCase {
    const char *label;
    void (*make)();
    const char *logged;
    bool query_fails; // nuvctl's question fails too (the directory)
};

// A failing case names itself by its label.
void PrintTo(const UnsafeCase &c, std::ostream *os)
{
    *os << c.label;
}

class UnsafeLock : public ShutdownTimer, public ::testing::WithParamInterface<UnsafeCase>
{
  protected:
    void TearDown() override
    {
        chmod(NUV_RUN_DIR, 0755);
        if (unlink(LOCK.c_str()) != 0)
            rmdir(LOCK.c_str());
        ShutdownTimer::TearDown();
    }
};

// Where another user could take the lock or place the socket, nothing is
// started or aborted: orders and aborts are reported. nuvctl's question
// takes no lock.
TEST_P(UnsafeLock, RefusesOrdersAndAborts)
{
    GetParam().make();
    EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "unsafe"), -1);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_FAILED);
    EXPECT_EQ(shutdown_query().state, GetParam().query_fails ? SHUTDOWN_FAILED : SHUTDOWN_NONE);
    EXPECT_EQ(syslog_count(GetParam().logged), 2);
    EXPECT_TRUE(shutdown_timer_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ShutdownTimer, UnsafeLock,
    ::testing::Values(
        UnsafeCase{"run directory open to all", [] { ASSERT_EQ(chmod(NUV_RUN_DIR, 0777), 0); },
                   "shutdown_lock(): Failed: [/run] is not a directory of root's alone.", true},
        UnsafeCase{"lock file a link",
                   [] { ASSERT_EQ(symlink("/tmp/elsewhere", LOCK.c_str()), 0); },
                   "shutdown_lock(): Failed: open [/run/nuv-shutdown.lock] errno=40", false},
        UnsafeCase{"lock file of another user",
                   [] {
                       std::ofstream(LOCK) << "";
                       ASSERT_EQ(chown(LOCK.c_str(), OTHER, OTHER), 0);
                   },
                   "shutdown_lock(): Failed: [/run/nuv-shutdown.lock] is not a regular file of "
                   "root's.",
                   false},
        UnsafeCase{"lock path a directory", [] { ASSERT_EQ(mkdir(LOCK.c_str(), 0700), 0); },
                   "shutdown_lock(): Failed: open [/run/nuv-shutdown.lock] errno=21", false},
        UnsafeCase{"lock path a FIFO", [] { ASSERT_EQ(mkfifo(LOCK.c_str(), 0600), 0); },
                   "shutdown_lock(): Failed: [/run/nuv-shutdown.lock] is not a regular file of "
                   "root's.",
                   false}),
    LabelName());

TEST_F(ShutdownTimer, LockFileOpenToAllIsMadeRootsAlone)
{
    std::ofstream(LOCK) << "";
    ASSERT_EQ(chmod(LOCK.c_str(), 0666), 0);
    start(30000);
    struct stat st {
    };
    ASSERT_EQ(stat(LOCK.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A record that holds no record is reported, and nothing is started on it.
TEST_F(ShutdownTimer, RecordThatHoldsNoRecordIsReported)
{
    std::ofstream(RECORD) << "not a record";
    EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "spoilt"), -1);
    EXPECT_EQ(syslog_count("do_shutdown(): Failed: [/run/nuv-shutdown.record] holds no record"), 1);
    EXPECT_TRUE(shutdown_timer_pids().empty());
    unlink(RECORD.c_str());
}

// The answer of a timer in `state`, with its pid and a deadline that has
// passed (a sound one would hold back every new order).
std::string timer_answer(uint32_t state, pid_t pid)
{
    TimerAnswer a;
    a.code = state;
    a.timer.pid = pid;
    a.action = SHUTDOWN_ACTION_REBOOT;
    a.pending = 1;
    uint8_t b[TIMER_ANSWER_SIZE];
    timer_answer_encode(a, b);
    return std::string(reinterpret_cast<const char *>(b), sizeof(b));
}

// Something at the timer's path that is no sound timer: a process of the
// test that takes each connection, reads the request and writes `answer`
// (its `answer(pid)`) before it closes; it listens as `uid`, whom the
// daemons' side sees as the peer.
struct ImpostorCase {
    const char *label;
    uid_t uid;
    std::string (*answer)(pid_t pid);
    ShutdownState query_state; // what nuvctl's question makes of it
    const char *logged;        // its line, or "" for none
};

// A failing case names itself by its label.
void PrintTo(const ImpostorCase &c, std::ostream *os)
{
    *os << c.label;
}

class Impostor : public ShutdownTimer, public ::testing::WithParamInterface<ImpostorCase>
{
  protected:
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ShutdownTimer::TearDown();
    }
    // Starts the impostor at SOCKET; false when it could not listen.
    bool start_impostor()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            int s = listen_unserved_as(SOCKET, GetParam().uid);
            if (s < 0)
                _exit(1);
            std::string answer = GetParam().answer(getpid());
            (void)!write(ready[1], "1", 1);
            for (;;) {
                int c = accept(s, nullptr, nullptr);
                if (c < 0)
                    continue;
                char request[TIMER_REQUEST_HEAD];
                (void)!recv(c, request, sizeof(request), MSG_WAITALL);
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            }
        }
        close(ready[1]);
        char b = 0;
        bool up = read(ready[0], &b, 1) == 1;
        close(ready[0]);
        return up;
    }
    // A socket listening at `path`, bound as root, listening as `uid`.
    static int listen_unserved_as(const std::string &path, uid_t uid)
    {
        unlink(path.c_str());
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = address(path);
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            (uid != 0 && setresuid(uid, uid, uid) != 0) || listen(s, 4) != 0)
            return -1;
        return s;
    }
    pid_t pid = -1;
};

// What answers at the timer's path but is no root's timer answering soundly
// never holds back an order or an abort: the record says what is pending,
// and the order's timer takes the path.
TEST_P(Impostor, NeverHoldsBackAnOrder)
{
    ASSERT_TRUE(start_impostor());
    EXPECT_EQ(shutdown_query().state, GetParam().query_state);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_NONE) << "nothing was pending";
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "impostor"), 0);
    EXPECT_EQ(syslog_count("comes due first. No new timer started."), 0);
    ShutdownPending p = shutdown_query();
    EXPECT_EQ(p.state, SHUTDOWN_WAITING);
    EXPECT_NE(p.pid, pid) << "the impostor still holds the path";
    if (*GetParam().logged != '\0') {
        EXPECT_EQ(syslog_count(GetParam().logged), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShutdownTimer, Impostor,
    ::testing::Values(
        ImpostorCase{"served by another user", OTHER,
                     [](pid_t pid) { return timer_answer(ANSWER_WAITING, pid); }, SHUTDOWN_FAILED,
                     "shutdown_ask(): Failed: [/run/nuv-shutdown.sock] is served by uid [65534], "
                     "not root."},
        ImpostorCase{"answers a state no timer is in", 0,
                     [](pid_t pid) { return timer_answer(99, pid); }, SHUTDOWN_FAILED,
                     "shutdown_ask(): Failed: the Shutdown timer at [/run/nuv-shutdown.sock] "
                     "answered state [99]."},
        ImpostorCase{"closes without an answer", 0, [](pid_t) { return std::string(); },
                     SHUTDOWN_NONE, ""},
        ImpostorCase{"closes after half an answer", 0,
                     [](pid_t pid) { return timer_answer(ANSWER_WAITING, pid).substr(0, 10); },
                     SHUTDOWN_NONE, ""}),
    LabelName());

struct UntakenCase {
    const char *label;
    std::string (*path)(); // where a directory stands
    const char *logged;
};

// A failing case names itself by its label.
void PrintTo(const UntakenCase &c, std::ostream *os)
{
    *os << c.label;
}

class UntakenPath : public ShutdownTimer, public ::testing::WithParamInterface<UntakenCase>
{
  protected:
    void TearDown() override
    {
        rmdir(GetParam().path().c_str());
        ShutdownTimer::TearDown();
    }
};

// Where the new timer cannot listen or take the timer's path, the order
// fails, said so, the record is left as it was, and no timer is left that
// nobody could reach or abort. Every later order fails the same way.
TEST_P(UntakenPath, FailsTheOrderAndLeavesNoTimer)
{
    ASSERT_EQ(mkdir(GetParam().path().c_str(), 0700), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "untaken"), -1);
        EXPECT_EQ(syslog_count(GetParam().logged), i + 1);
        EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000))
            << shutdown_timer_pids().size() << " timers left";
        EXPECT_TRUE(record_now().orders.empty());
    }
    EXPECT_TRUE(sandbox_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ShutdownTimer, UntakenPath,
    ::testing::Values(UntakenCase{"a directory at the timer's path", [] { return SOCKET; },
                                  "do_shutdown(): Failed: rename [/run/nuv-shutdown.sock."},
                      UntakenCase{"a directory at the new timer's path",
                                  [] { return SOCKET + "." + std::to_string(getpid()); },
                                  "do_shutdown(): Failed: listen at [/run/nuv-shutdown.sock."}),
    LabelName());

// Eight processes order at once, each with another delay: one timer is
// started, and it carries the one that comes due first.
TEST_F(ShutdownTimer, OrdersFromManyProcessesAtOnceLeaveOneTimer)
{
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const int n = 8;
    std::vector<pid_t> starters;
    long long before = clock_monotonic_us();
    for (int i = 0; i < n; i++) {
        pid_t c = fork();
        if (c == 0) {
            close(go[1]);
            char b;
            read(go[0], &b, 1); // until the parent lets all go at once
            _exit(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000 + 100 * (n - 1 - i), "many") + 1);
        }
        starters.push_back(c);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t c : starters) {
        int status = -1;
        waitpid(c, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0) << "do_shutdown() failed";
    }
    long long after = clock_monotonic_us();
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().size() == 1; }, 10000))
        << shutdown_timer_pids().size() << " timers";
    ShutdownPending p = shutdown_query();
    ASSERT_EQ(p.state, SHUTDOWN_WAITING);
    long long wait_us = 30000 * 1000000LL / clock_divisor();
    EXPECT_GE(p.due_us, before + wait_us);
    EXPECT_LE(p.due_us, after + wait_us) << "the earliest order is the one that comes due";
    EXPECT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));
    EXPECT_EQ(syslog_count("Shutdown timer started."), 1);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_ABORTED);
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
}

// Orders each due sooner than the last are all taken by the pending timer:
// no second timer is started, and the last one comes due.
TEST_F(ShutdownTimer, SoonerOrdersAreTakenByThePendingTimer)
{
    int pid = start(30000);
    for (int i = 1; i <= 20; i++)
        ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000 - 100 * i, "sooner"), 0) << i;
    ShutdownPending p = shutdown_query();
    EXPECT_EQ(p.pid, pid);
    EXPECT_EQ(p.pending, 1) << "each replaces the one due later";
    EXPECT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));
    EXPECT_EQ(syslog_count("Shutdown timer started."), 1);
    EXPECT_EQ(shutdown_timer_pids(), std::vector<pid_t>{pid});
}

} // namespace
