// The single-instance lock that both daemons take at their start, called in
// child processes of the test inside the sandbox (its private /run): what
// may stand at the pid path, many starts at the same moment, a start that
// stops while it holds its turn, and a read-only run directory.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "proxy/startup.h"
#include "tests/support/named_cases.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/wait.h"
#include "utils/run_files.h"

namespace
{

constexpr const char *PROG = "nuvtest";
constexpr const char *PID_FILE = "nuvtest.pid";
const std::string PID_PATH = run_file_path(PID_FILE);
// What a link at the pid path leads to; it must come out as it went in.
constexpr const char *VICTIM = "/tmp/victim";

bool inside_sandbox()
{
    struct stat st;
    return stat("/sandbox/syslog", &st) == 0;
}

std::string read_text(const std::string &path)
{
    char buf[256];
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return "";
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// One start of "nuvtest" in a child process: once `barrier` reads its end
// of file it takes the lock, reports its result on `result` ('0' or '1')
// and, when it won, holds the lock until it is killed.
struct Start {
    pid_t pid = -1;
    int result = -1;
};

Start start_after(int barrier_read, int barrier_write)
{
    int p[2];
    Start s;
    if (pipe2(p, O_CLOEXEC) != 0)
        return s;
    s.pid = fork();
    if (s.pid == 0) {
        close(p[0]);
        if (barrier_write >= 0)
            close(barrier_write);
        char c;
        if (barrier_read >= 0)
            (void)!read(barrier_read, &c, 1);
        char r = startup_single_instance(PROG, PID_FILE) == 0 ? '0' : '1';
        (void)!write(p[1], &r, 1);
        if (r == '0')
            pause();
        _exit(0);
    }
    close(p[1]);
    s.result = p[0];
    return s;
}

// What start `s` returned: 0 or -1 as startup_single_instance does, or 99
// when it said nothing within the deadline.
int start_result(const Start &s)
{
    pollfd p = {s.result, POLLIN, 0};
    char r = 0;
    if (poll(&p, 1, 20000) != 1 || read(s.result, &r, 1) != 1)
        return 99;
    return r == '0' ? 0 : -1;
}

void start_end(Start &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
    }
    if (s.result >= 0)
        close(s.result);
    s = Start{};
}

std::string refusal(pid_t winner)
{
    return "err nuvtest: another nuvtest is running (pid [" + std::to_string(winner) + "], " +
           PID_PATH + "). Exiting.";
}

// True when the pid path is a regular file that holds `pid` alone.
bool pid_file_holds(pid_t pid)
{
    struct stat st {
    };
    return lstat(PID_PATH.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           read_text(PID_PATH) == std::to_string(pid) + "\n";
}

void put_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, text, strlen(text));
    close(fd);
}

void put_socket()
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    PID_PATH.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    close(s);
}

struct PathCase {
    const char *label;
    void (*prepare)();
    const char *line; // the first start's one line, "" for none
};

// What a start finds at the pid path, as the host's root may have left it.
// The first start takes the lock (or, for a directory, refuses to start),
// the file it writes is a regular file of its own, nothing that a link led
// to is changed or made, and a second start beside it is refused.
const PathCase PATH_CASES[] = {
    {"nothing", [] {}, ""},
    {"a file of an ended run", [] { put_text(PID_PATH.c_str(), "99999\n"); }, ""},
    {"a link to a file", [] { symlink(VICTIM, PID_PATH.c_str()); },
     "warning nuvtest: removed the symbolic link at [/run/nuvtest.pid]; the pid file is made "
     "anew."},
    {"a dangling link", [] { symlink("/tmp/nowhere", PID_PATH.c_str()); },
     "warning nuvtest: removed the symbolic link at [/run/nuvtest.pid]; the pid file is made "
     "anew."},
    {"a link to a directory", [] { symlink("/tmp", PID_PATH.c_str()); },
     "warning nuvtest: removed the symbolic link at [/run/nuvtest.pid]; the pid file is made "
     "anew."},
    {"a FIFO", [] { mkfifo(PID_PATH.c_str(), 0644); },
     "warning nuvtest: removed the FIFO at [/run/nuvtest.pid]; the pid file is made anew."},
    {"a socket", put_socket,
     "warning nuvtest: removed the socket at [/run/nuvtest.pid]; the pid file is made anew."},
    {"a device node", [] { mknod(PID_PATH.c_str(), S_IFCHR | 0600, makedev(1, 3)); },
     "warning nuvtest: removed the device node at [/run/nuvtest.pid]; the pid file is made "
     "anew."},
    {"a directory", [] { mkdir(PID_PATH.c_str(), 0755); },
     "err nuvtest: [/run/nuvtest.pid] is a directory, not a pid file. Exiting."},
};

class PidPath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(PidPath, OneInstanceWhateverStandsThere)
{
    ASSERT_TRUE(inside_sandbox());
    const PathCase &c = GetParam();
    put_text(VICTIM, "keep\n");
    c.prepare();
    bool directory = std::string(c.label) == "a directory";
    syslog_mark();
    Start first = start_after(-1, -1);
    ASSERT_GT(first.pid, 0);
    EXPECT_EQ(start_result(first), directory ? -1 : 0);
    std::vector<std::string> lines = syslog_not_info();
    if (c.line[0] == '\0')
        EXPECT_EQ(lines, std::vector<std::string>{});
    else
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(read_text(VICTIM), "keep\n");
    EXPECT_FALSE(access("/tmp/nowhere", F_OK) == 0) << "a dangling link's target was made";

    if (directory) {
        struct stat st {
        };
        ASSERT_EQ(lstat(PID_PATH.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the directory was changed";
    } else {
        EXPECT_TRUE(pid_file_holds(first.pid)) << read_text(PID_PATH);
        syslog_mark();
        Start second = start_after(-1, -1);
        EXPECT_EQ(start_result(second), -1);
        EXPECT_EQ(syslog_not_info(), std::vector<std::string>{refusal(first.pid)});
        EXPECT_TRUE(pid_file_holds(first.pid));
        start_end(second);
    }
    start_end(first);
}

INSTANTIATE_TEST_SUITE_P(Cases, PidPath, ::testing::ValuesIn(PATH_CASES), LabelName());

// Starts that reach the pid path at the same moment, each round with the
// same thing at the path: exactly one wins and its pid is in the file; each
// other start names it and is refused.
class StartsAtOnce : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(StartsAtOnce, LeaveOne)
{
    ASSERT_TRUE(inside_sandbox());
    constexpr int ROUNDS = 100;
    constexpr int STARTS = 6;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(PID_PATH.c_str());
        GetParam().prepare();
        int barrier[2];
        ASSERT_EQ(pipe2(barrier, O_CLOEXEC), 0);
        std::vector<Start> starts;
        for (int i = 0; i < STARTS; i++)
            starts.push_back(start_after(barrier[0], barrier[1]));
        syslog_mark();
        close(barrier[1]); // every start goes
        close(barrier[0]);
        std::vector<pid_t> winners;
        int refused = 0;
        for (Start &s : starts) {
            int r = start_result(s);
            if (r == 0)
                winners.push_back(s.pid);
            refused += r == -1;
        }
        ASSERT_EQ(winners.size(), 1u);
        EXPECT_EQ(refused, STARTS - 1);
        EXPECT_TRUE(pid_file_holds(winners[0])) << read_text(PID_PATH);
        int refusals = 0;
        for (const std::string &l : syslog_not_info())
            refusals += l == refusal(winners[0]);
        EXPECT_EQ(refusals, STARTS - 1);
        for (Start &s : starts)
            start_end(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartsAtOnce,
                         ::testing::Values(PATH_CASES[0], PATH_CASES[2], PATH_CASES[5]),
                         LabelName());

// A start that stops while it holds its turn at the run-time directory
// (the test holds the directory's flock in its place) delays the next start
// by 2 s, no more: that one says so and takes the lock.
TEST(StartTurn, AStoppedStartHoldsTheNextOneUpForTwoSecondsAtMost)
{
    ASSERT_TRUE(inside_sandbox());
    int dir = open(NUV_RUN_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    syslog_mark();
    auto from = std::chrono::steady_clock::now();
    Start s = start_after(-1, -1);
    EXPECT_EQ(start_result(s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::seconds(2));
    EXPECT_EQ(syslog_not_info(), std::vector<std::string>{"warning nuvtest: another start holds [" +
                                                          std::string(NUV_RUN_DIR) +
                                                          "] for more than 2 s. Going on."});
    EXPECT_TRUE(pid_file_holds(s.pid));
    start_end(s);
    close(dir);
}

// A read-only run directory: the start goes on without the lock, saying
// why, and leaves what stands at the path as it was.
TEST(StartTurn, AReadOnlyRunDirectoryStartsWithoutTheLock)
{
    ASSERT_TRUE(inside_sandbox());
    const PathCase cases[] = {
        {"nothing", [] {},
         "err nuvtest: cannot open [/run/nuvtest.pid]: Read-only file system. Starting without "
         "the single-instance lock."},
        {"a link", [] { symlink(VICTIM, PID_PATH.c_str()); },
         "err nuvtest: cannot remove the symbolic link at [/run/nuvtest.pid]: Read-only file "
         "system. Starting without the single-instance lock."},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(PID_PATH.c_str());
        c.prepare();
        ASSERT_EQ(mount(NUV_RUN_DIR, NUV_RUN_DIR, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, NUV_RUN_DIR, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0)
            << strerror(errno);
        syslog_mark();
        Start s = start_after(-1, -1);
        EXPECT_EQ(start_result(s), 0);
        EXPECT_EQ(syslog_not_info(), std::vector<std::string>{c.line});
        start_end(s);
        ASSERT_EQ(umount(NUV_RUN_DIR), 0) << strerror(errno);
    }
}

} // namespace
