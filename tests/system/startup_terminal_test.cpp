// Both daemons started by hand: when standard error is a terminal, the
// reason that ends (or idles) the start shows there as well as in the
// system log, the same text; when it is a file, nothing is written to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "tests/support/bmcsim_harness.h"
#include "tests/support/named_cases.h"
#include "tests/support/pty.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/wait.h"
#include "tests/system/faults_support.h"
#include "utils/run_files.h"

namespace
{

// What stands in the start's way.
enum Obstacle { NO_DRIVER, ANOTHER_INSTANCE, DIRECTORY_AT_PID_PATH, MODE_OFF };

struct StartCase {
    const char *label;
    const char *program;
    const char *name; // the daemon's own name, its lines' first word
    const char *pid_file;
    Obstacle obstacle;
    int status; // the exit status, -1: it idles
};

const StartCase START_CASES[] = {
    {"nuvd without the driver", NUVD_FAST_PATH, "nuvd", NUVD_PID_FILE, NO_DRIVER, 0},
    {"nuvrev without the driver", NUVREV_FAST_PATH, "nuvrev", NUVREV_PID_FILE, NO_DRIVER, 0},
    {"a second nuvd", NUVD_FAST_PATH, "nuvd", NUVD_PID_FILE, ANOTHER_INSTANCE, 1},
    {"a second nuvrev", NUVREV_FAST_PATH, "nuvrev", NUVREV_PID_FILE, ANOTHER_INSTANCE, 1},
    {"a directory at nuvd's pid path", NUVD_FAST_PATH, "nuvd", NUVD_PID_FILE, DIRECTORY_AT_PID_PATH,
     1},
    {"a directory at nuvrev's pid path", NUVREV_FAST_PATH, "nuvrev", NUVREV_PID_FILE,
     DIRECTORY_AT_PID_PATH, 1},
    {"nuvrev with the reverse mode off", NUVREV_FAST_PATH, "nuvrev", NUVREV_PID_FILE, MODE_OFF, -1},
};

struct ErrorCase {
    const char *label;
    bool terminal;
};

const ErrorCase ERROR_CASES[] = {{"on a terminal", true}, {"to a file", false}};

// Starts `program` as the host's start-up would (no argument, no
// environment), standard input and output on /dev/null, standard error on
// `err`.
pid_t start_with_error_on(const char *program, int err)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        char *argv[] = {const_cast<char *>(program), nullptr};
        char *envp[] = {nullptr};
        execve(program, argv, envp);
        _exit(127);
    }
    return pid;
}

// The exit status of `pid`, or -1 when it still runs after `timeout_ms`.
int exit_status(pid_t pid, int timeout_ms)
{
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid)
{
    if (pid > 0 && kill(pid, SIGKILL) == 0)
        waitpid(pid, nullptr, 0);
}

class Start : public ::testing::TestWithParam<std::tuple<StartCase, ErrorCase>>
{
  protected:
    void TearDown() override
    {
        stop(daemon);
        stop(first);
        bmcsim_stop(bmc);
        pty_close(pty);
    }

    BmcsimRun bmc;
    Pty pty;
    pid_t first = -1;
    pid_t daemon = -1;
};

TEST_P(Start, SaysWhyWhereItWasStarted)
{
    const StartCase &c = std::get<0>(GetParam());
    const ErrorCase &e = std::get<1>(GetParam());
    ASSERT_TRUE(pty_open(pty));
    std::string pid_path = run_file_path(c.pid_file);
    std::vector<std::string> bmc_args = {"--var", "RZHVM6=00"};
    if (c.obstacle == NO_DRIVER)
        bmc_args.push_back("--no-presence");
    ASSERT_TRUE(bmcsim_start(bmc, bmc_args));
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (c.obstacle == ANOTHER_INSTANCE) {
        first = start_with_error_on(c.program, null);
        ASSERT_TRUE(wait_until(
            [&] { return faults_read(pid_path) == std::to_string(first) + "\n"; }, 10000));
    }
    if (c.obstacle == DIRECTORY_AT_PID_PATH) {
        ASSERT_EQ(mkdir(pid_path.c_str(), 0755), 0);
    }
    close(null);

    std::string line;
    switch (c.obstacle) {
    case NO_DRIVER:
        line = std::string(c.name) + ": ERROR: Missing kzo driver.";
        break;
    case ANOTHER_INSTANCE:
        line = std::string(c.name) + ": another " + c.name + " is running (pid [" +
               std::to_string(first) + "], " + pid_path + "). Exiting.";
        break;
    case DIRECTORY_AT_PID_PATH:
        line =
            std::string(c.name) + ": [" + pid_path + "] is a directory, not a pid file. Exiting.";
        break;
    case MODE_OFF:
        line = std::string(c.name) + ":  Reverse NUV disabled.";
        break;
    }

    std::string err_file = "/tmp/daemon.err";
    int err = e.terminal ? pty.slave : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    syslog_mark();
    daemon = start_with_error_on(c.program, err);
    if (e.terminal) {
        close(pty.slave);
        pty.slave = -1;
    } else {
        close(err);
    }
    SyslogLine logged;
    ASSERT_TRUE(syslog_wait_for(line, 10000, &logged));
    EXPECT_EQ(logged.text, line) << "the log line is as it was";
    if (c.status >= 0) {
        EXPECT_EQ(exit_status(daemon, 10000), c.status);
        daemon = -1;
    }
    if (!e.terminal) {
        EXPECT_EQ(faults_read(err_file), "");
        return;
    }
    // Until every holder has closed the terminal, or the idle daemon's line
    // has come: what comes is the line alone.
    std::string shown = pty_read(pty, c.status >= 0 ? "" : line + "\r\n", 10000);
    EXPECT_EQ(shown, line + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Start,
                         ::testing::Combine(::testing::ValuesIn(START_CASES),
                                            ::testing::ValuesIn(ERROR_CASES)),
                         LabelPairName());

} // namespace
