// The host's one pending shutdown, in-process on the fast clock, inside the
// sandbox (a private /run, the stand-in commands): what a daemon finds at
// the timer's socket, the deadline a timer keeps, who may reach it, clients
// that misbehave, a timer that does not answer, an unsafe lock, and many
// processes ordering at once.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "proxy/proxy_log.h"
#include "proxy/shutdown_timer.h"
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
// or `want` bytes have come.
std::string ask_raw(int s, char request, size_t want = 20)
{
    send(s, &request, 1, MSG_NOSIGNAL);
    std::string got;
    char buf[64];
    while (got.size() < want) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Waits for the timer `pid` (a child of this process) to end.
bool timer_ended(pid_t pid)
{
    int status = 0;
    return wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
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
        shutdown_answer_ms = 5000;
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
    ShutdownPending a = shutdown_abort();
    EXPECT_EQ(a.state, SHUTDOWN_ABORTED);
    EXPECT_EQ(a.pid, pid);
    EXPECT_TRUE(timer_ended(pid));
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_NONE) << "the ended timer's file is left: harmless";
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
        EXPECT_TRUE(timer_ended(p.pid));
    }
}

// The socket and the lock are root's alone; a user that got through to the
// socket anyway is refused without an answer, and the timer serves on.
TEST_F(ShutdownTimer, SocketAndLockAreForRootAlone)
{
    int pid = start(30000);
    struct stat st {
    };
    ASSERT_EQ(lstat(SOCKET.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat(LOCK.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // 0: refused at connect; 1: connected, no answer; 2: answered.
    auto as_other = [] {
        pid_t c = fork();
        if (c == 0) {
            if (setgid(OTHER) != 0 || setuid(OTHER) != 0)
                _exit(9);
            int s = connect_to(SOCKET);
            if (s < 0)
                _exit(errno == EACCES ? 0 : 8);
            _exit(ask_raw(s, 'D').empty() ? 1 : 2);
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

// A client that sends nothing holds the timer two seconds at most, one that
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
    EXPECT_EQ(ask_raw(unknown, 'X'), "") << "an unknown request is not answered";
    int gone = connect_to(SOCKET);
    ASSERT_GE(gone, 0);
    send(gone, "D", 1, MSG_NOSIGNAL);
    close(gone);
    EXPECT_EQ(shutdown_query().pid, pid);
    close(silent);
    close(unknown);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_ABORTED);
    EXPECT_TRUE(timer_ended(pid));

    // Due in 0.2 s, while the client below holds the timer.
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 200, "soon"), 0);
    int holding = connect_to(SOCKET);
    ASSERT_GE(holding, 0);
    EXPECT_TRUE(wait_until([] { return !sandbox_calls().empty(); }, 10000));
    std::string answer = ask_raw(holding, 'D');
    ASSERT_EQ(answer.size(), 20u);
    EXPECT_EQ(get_le32(reinterpret_cast<const uint8_t *>(answer.data())),
              static_cast<uint32_t>(SHUTDOWN_STARTED));
    close(holding);
    held_command_let_go("reboot");
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"reboot"});
}

// A timer that takes connections but never answers costs a daemon its
// answer wait: an order starts a timer of its own, which takes the path; an
// abort says that it could not tell.
TEST_F(ShutdownTimer, TimerThatDoesNotAnswerCostsADaemonItsAnswerWaitAlone)
{
    shutdown_answer_ms = 300;
    int stuck = listen_unserved(SOCKET);
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "stuck"), 0);
    EXPECT_TRUE(syslog_wait_for("shutdown_ask(): Failed: no answer from the Shutdown timer at [" +
                                    SOCKET + "] errno=110",
                                10000));
    ShutdownPending p = shutdown_query();
    ASSERT_EQ(p.state, SHUTDOWN_WAITING) << "the new timer serves the path";
    close(stuck);

    stuck = listen_unserved(SOCKET);
    ASSERT_GE(stuck, 0);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_FAILED);
    close(stuck);
    // The timer cut off from its path is this process's child.
    kill(p.pid, SIGKILL);
    EXPECT_TRUE(timer_ended(p.pid));
}

// A timer whose queue of connections is full holds a daemon's connect for
// the answer wait alone: the order's timer takes the path all the same.
TEST_F(ShutdownTimer, TimerWhoseQueueIsFullCostsADaemonItsConnectWaitAlone)
{
    shutdown_answer_ms = 300;
    int stuck = listen_unserved(SOCKET);
    ASSERT_GE(stuck, 0);
    std::vector<int> queued;
    for (;;) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un sa = address(SOCKET);
        if (connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(c);
            break;
        }
        queued.push_back(c);
        ASSERT_LT(queued.size(), 100u) << "the queue never filled";
    }
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "queue full"), 0);
    EXPECT_EQ(syslog_count("shutdown_ask(): Failed: connect to [" + SOCKET + "] errno=11"), 1);
    ShutdownPending p = shutdown_query();
    EXPECT_EQ(p.state, SHUTDOWN_WAITING) << "the new timer serves the path";
    for (int c : queued)
        close(c);
    close(stuck);
}

// An order while the pending timer's command runs starts no timer: that
// command comes due first. It runs once.
TEST_F(ShutdownTimer, OrderWhileTheCommandRunsStartsNoTimer)
{
    ASSERT_TRUE(held_command_install("reboot"));
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 200, "soon"), 0);
    ASSERT_TRUE(wait_until([] { return !sandbox_calls().empty(); }, 10000));
    EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "later"), 1);
    EXPECT_EQ(syslog_count("comes due first. No new timer started."), 1);
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_STARTED);
    held_command_let_go("reboot");
    EXPECT_TRUE(wait_until([] { return shutdown_query().state == SHUTDOWN_NONE; }, 10000));
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"reboot"});
}

struct UnsafeCase {
    const char *label;
    void (*make)();
    const char *logged;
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
        unlink(LOCK.c_str());
        ShutdownTimer::TearDown();
    }
};

// Where another user could take the lock or place the socket, nothing is
// started, aborted or asked: orders and aborts are reported.
TEST_P(UnsafeLock, RefusesOrdersAndAborts)
{
    GetParam().make();
    EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "unsafe"), -1);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_FAILED);
    EXPECT_EQ(shutdown_query().state, SHUTDOWN_FAILED);
    EXPECT_EQ(syslog_count(GetParam().logged), 2);
    EXPECT_TRUE(shutdown_timer_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ShutdownTimer, UnsafeLock,
    ::testing::Values(
        UnsafeCase{"run directory open to all", [] { ASSERT_EQ(chmod(NUV_RUN_DIR, 0777), 0); },
                   "shutdown_lock(): Failed: [/run] is not a directory of root's alone."},
        UnsafeCase{"lock file a link",
                   [] { ASSERT_EQ(symlink("/tmp/elsewhere", LOCK.c_str()), 0); },
                   "shutdown_lock(): Failed: open [/run/nuv-shutdown.lock] errno=40"},
        UnsafeCase{"lock file of another user",
                   [] {
                       std::ofstream(LOCK) << "";
                       ASSERT_EQ(chown(LOCK.c_str(), OTHER, OTHER), 0);
                   },
                   "shutdown_lock(): Failed: [/run/nuv-shutdown.lock] is not a regular file of "
                   "root's."},
        UnsafeCase{"lock path a directory", [] { ASSERT_EQ(mkdir(LOCK.c_str(), 0700), 0); },
                   "shutdown_lock(): Failed: open [/run/nuv-shutdown.lock] errno=21"},
        UnsafeCase{"lock path a FIFO", [] { ASSERT_EQ(mkfifo(LOCK.c_str(), 0600), 0); },
                   "shutdown_lock(): Failed: [/run/nuv-shutdown.lock] is not a regular file of "
                   "root's."}),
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

// The 20-byte answer of a timer in `state`, with its pid and a deadline
// that has passed (a sound one would hold back every new order).
std::string timer_answer(uint32_t state, pid_t pid)
{
    uint8_t a[20] = {};
    put_le32(a, state);
    put_le32(a + 4, static_cast<uint32_t>(pid));
    put_le32(a + 8, SHUTDOWN_ACTION_REBOOT);
    return std::string(reinterpret_cast<const char *>(a), sizeof(a));
}

// Something at the timer's path that is no sound timer: a process of the
// test that takes each connection, reads the request and writes `answer`
// (its `answer(pid)`) before it closes; it listens as `uid`, whom the
// daemons' side sees as the peer.
struct ImpostorCase {
    const char *label;
    uid_t uid;
    std::string (*answer)(pid_t pid);
    ShutdownState abort_state; // what shutdown_abort() makes of it
    const char *logged;        // its line, or "" for none
    int times;                 // how often the abort and the order log it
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
                char request = 0;
                (void)!recv(c, &request, 1, 0);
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
// never holds back an order: the order's timer takes the path. An abort
// says that it could not tell, or that no timer was pending when the
// socket closed without an answer (a timer that has just ended does so).
TEST_P(Impostor, NeverHoldsBackAnOrder)
{
    ASSERT_TRUE(start_impostor());
    // nuvctl status's quiet question: no pending timer is made of it.
    ShutdownState asked = shutdown_query().state;
    EXPECT_TRUE(asked == SHUTDOWN_FAILED || asked == SHUTDOWN_NONE) << asked;
    EXPECT_EQ(asked == SHUTDOWN_NONE, GetParam().abort_state == SHUTDOWN_NONE);
    EXPECT_EQ(shutdown_abort().state, GetParam().abort_state);
    ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "impostor"), 0);
    EXPECT_EQ(syslog_count("comes due first. No new timer started."), 0);
    ShutdownPending p = shutdown_query();
    EXPECT_EQ(p.state, SHUTDOWN_WAITING);
    EXPECT_NE(p.pid, pid) << "the impostor still holds the path";
    if (*GetParam().logged != '\0') {
        EXPECT_EQ(syslog_count(GetParam().logged), GetParam().times);
    }
    EXPECT_EQ(syslog_count("shutdown_ask(): Failed"), GetParam().times);
}

INSTANTIATE_TEST_SUITE_P(
    ShutdownTimer, Impostor,
    ::testing::Values(
        ImpostorCase{"served by another user", OTHER,
                     [](pid_t pid) { return timer_answer(SHUTDOWN_WAITING, pid); }, SHUTDOWN_FAILED,
                     "shutdown_ask(): Failed: [/run/nuv-shutdown.sock] is served by uid [65534], "
                     "not root.",
                     2},
        ImpostorCase{"answers a state no timer is in", 0,
                     [](pid_t pid) { return timer_answer(9, pid); }, SHUTDOWN_FAILED,
                     "shutdown_ask(): Failed: the Shutdown timer at [/run/nuv-shutdown.sock] "
                     "answered state [9].",
                     2},
        ImpostorCase{"answers a query with aborted", 0,
                     [](pid_t pid) { return timer_answer(SHUTDOWN_ABORTED, pid); },
                     SHUTDOWN_ABORTED,
                     "shutdown_ask(): Failed: the Shutdown timer at [/run/nuv-shutdown.sock] "
                     "answered state [3].",
                     1},
        ImpostorCase{"closes without an answer", 0, [](pid_t) { return std::string(); },
                     SHUTDOWN_NONE, "", 0},
        ImpostorCase{"closes after half an answer", 0,
                     [](pid_t pid) { return timer_answer(SHUTDOWN_WAITING, pid).substr(0, 10); },
                     SHUTDOWN_NONE, "", 0}),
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
// fails, said so, and no timer is left that nobody could reach or abort.
TEST_P(UntakenPath, FailsTheOrderAndLeavesNoTimer)
{
    ASSERT_EQ(mkdir(GetParam().path().c_str(), 0700), 0);
    EXPECT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000, "untaken"), -1);
    EXPECT_EQ(syslog_count(GetParam().logged), 1);
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000))
        << shutdown_timer_pids().size() << " timers left";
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

// Eight processes order at once, each with another delay: the lock lets
// one of them at a time look and start, so one timer is left, the one
// that comes due first.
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
    EXPECT_LE(p.due_us, after + wait_us) << "the earliest order's timer is the one left";
    EXPECT_EQ(syslog_count("Shutdown timer started."),
              1 + syslog_count("Terminating Shutdown timer"));
    EXPECT_EQ(syslog_count("Terminating Shutdown timer") +
                  syslog_count("comes due first. No new timer started."),
              n - 1);
    EXPECT_EQ(shutdown_abort().state, SHUTDOWN_ABORTED);
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().empty(); }, 10000));
}

// A replacement starts the new timer and gives it the path before it tells
// the old one to end: a client that connects at any moment, even without
// the lock, reaches a timer.
TEST_F(ShutdownTimer, ReplacementLeavesThePathNoMomentWithoutATimer)
{
    start(30000);
    std::string stop = "/tmp/stop-looking";
    pid_t looker = fork();
    if (looker == 0) {
        int refused = 0;
        while (access(stop.c_str(), F_OK) != 0) {
            int s = connect_to(SOCKET);
            if (s < 0)
                refused++;
            else
                close(s);
        }
        _exit(refused == 0 ? 0 : 1);
    }
    for (int i = 1; i <= 20; i++)
        ASSERT_EQ(do_shutdown(SHUTDOWN_ACTION_REBOOT, 30000 - 100 * i, "sooner"), 0) << i;
    std::ofstream(stop) << "";
    int status = -1;
    waitpid(looker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a connection was refused during a replacement";
    EXPECT_EQ(syslog_count("Terminating Shutdown timer"), 20);
    EXPECT_TRUE(wait_until([] { return shutdown_timer_pids().size() == 1; }, 10000));
}

} // namespace
