// The forward daemon's startup, run as the host's start-up runs it: the
// driver and platform checks, the socket directory, inherited descriptors,
// one instance only, and the arguments it answers or ignores.
#include <dirent.h>
#include <gtest/gtest.h>

#include "nuv_version.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvd_system.h"
#include "utils/kzo_request.h"
#include "utils/run_files.h"

namespace
{

// Where descriptor `fd` of `pid` leads ("socket:[N]" for a socket).
std::string fd_target(pid_t pid, int fd)
{
    char target[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

ino_t inode_of(const char *path)
{
    struct stat st {
    };
    return lstat(path, &st) == 0 ? st.st_ino : 0;
}

// A connection child of the listener `main` (a nuvd process other than it,
// in a session of its own), or -1 after `timeout_ms`.
pid_t connection_child(pid_t main, int timeout_ms = 5000)
{
    return faults_listener("nuvd", main, timeout_ms);
}

class StartupTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        daemon_stop(daemon);
        bmcsim_stop(bmc);
    }
    void start_bmc(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(bmcsim_start(bmc, args));
    }

    BmcsimRun bmc;
    DaemonRun daemon;
};

TEST_F(StartupTest, MissingDriverEndsWithStatusZeroAndNoOutput)
{
    start_bmc({"--no-presence"});
    syslog_mark();
    daemon = daemon_start(NUVD_PATH);
    EXPECT_EQ(daemon_wait(daemon, 5000), 0);
    EXPECT_EQ(read_file(daemon.out), "");
    ASSERT_TRUE(syslog_sync());
    std::vector<SyslogLine> lines = syslog_since_mark();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].raw, "daemon.info qeld[" + std::to_string(lines[0].pid) +
                                "]: nuvd: ERROR: Missing kzo driver.");
    EXPECT_FALSE(path_exists(AGENT_SOCKET));
}

TEST_F(StartupTest, UnsupportedServerPrintsOneLineAndEndsWithStatusZero)
{
    start_bmc({"--generation", "4"});
    syslog_mark();
    daemon = daemon_start(NUVD_PATH);
    EXPECT_EQ(daemon_wait(daemon, 5000), 0);
    EXPECT_EQ(read_file(daemon.out), "mk10 nuvd:  Server not supported.\n");
    EXPECT_TRUE(syslog_wait_for("mk10 nuvd: Server not supported.", 10000));
    EXPECT_FALSE(path_exists(AGENT_SOCKET));
}

// The first start on a new host meets a status answer cut short: that
// start ends as unsupported, but leaves no record of it, so the host's
// next start of the daemon asks again and serves.
TEST_F(StartupTest, ShortStatusAnswerEndsOneStartAndTheNextServes)
{
    start_bmc();
    ASSERT_TRUE(bmcsim_fault(bmc, "all short 16 once", KZO_CMD_STATUS));
    syslog_mark();
    daemon = daemon_start(NUVD_PATH);
    EXPECT_EQ(daemon_wait(daemon, 5000), 0);
    EXPECT_EQ(read_file(daemon.out), "mk10 nuvd:  Server not supported.\n");
    EXPECT_TRUE(syslog_wait_for(" getResponse() for kzoStatus Failed!", 10000));
    EXPECT_FALSE(path_exists("/opt/qeld/tmp/kzostatus"));

    syslog_mark();
    daemon = daemon_start(NUVD_PATH);
    EXPECT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    EXPECT_TRUE(syslog_wait_for("nuvd:  Supported Mk10 server detected.", 10000));
    EXPECT_EQ(read_file("/opt/qeld/tmp/kzostatus"), "Kzo5\r\n");
}

// A status cache file left empty by a crash while it was written: the
// daemon asks the BMC, serves, and the file holds the answer again.
TEST_F(StartupTest, EmptyStatusCacheFileIsAskedAgainAndRewritten)
{
    start_bmc();
    ASSERT_TRUE(write_file("/opt/qeld/tmp/kzostatus", ""));
    daemon = daemon_start(NUVD_PATH);
    EXPECT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    EXPECT_TRUE(
        wait_until([] { return read_file("/opt/qeld/tmp/kzostatus") == "Kzo5\r\n"; }, 5000));
}

TEST_F(StartupTest, SupportedServerListensAndDropsInheritedDescriptors)
{
    start_bmc();
    int inherited = open("/tmp/inherited", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inherited, 3);
    int high = dup2(inherited, 9);
    ASSERT_EQ(high, 9);
    syslog_mark();
    daemon = daemon_start(NUVD_PATH, 9);
    ASSERT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    EXPECT_TRUE(syslog_wait_for("nuvd:  Supported Mk10 server detected.", 10000));

    // Left open: 0, 1, 2, the pid file that holds the single-instance lock
    // and the listening socket.
    std::vector<int> fds;
    std::string dir = "/proc/" + std::to_string(daemon.pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4}));
    std::vector<std::string> kept = {fd_target(daemon.pid, 3), fd_target(daemon.pid, 4)};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept[0], run_file_path(NUVD_PID_FILE));
    EXPECT_EQ(kept[1].rfind("socket:", 0), 0u) << kept[1];
    close(inherited);
    close(high);
}

struct DirCase {
    const char *label;
    void (*prepare)();
    const char *socket; // where the socket lands, "" when the bind fails
    const char *made;   // the directory created with mode 0700, "" for none
};

TEST_F(StartupTest, SocketDirectoryIsMadeWhereItsPathLeads)
{
    const DirCase cases[] = {
        {"missing", [] {}, AGENT_SOCKET, "/opt/qeld/sockets/agentx"},
        {"existing, any mode", [] { mkdir("/opt/qeld/sockets/agentx", 0755); }, AGENT_SOCKET, ""},
        {"dangling absolute link",
         [] { symlink("/opt/qeld/sockets/real", "/opt/qeld/sockets/agentx"); },
         "/opt/qeld/sockets/real/bmc", "/opt/qeld/sockets/real"},
        {"dangling relative link", [] { symlink("rel", "/opt/qeld/sockets/agentx"); },
         "/opt/qeld/sockets/rel/bmc", "/opt/qeld/sockets/rel"},
        {"link to an existing directory",
         [] {
             mkdir("/opt/qeld/there", 0750);
             symlink("/opt/qeld/there", "/opt/qeld/sockets/agentx");
         },
         "/opt/qeld/there/bmc", ""},
        {"dangling link whose parent is missing",
         [] { symlink("/opt/qeld/none/real", "/opt/qeld/sockets/agentx"); }, "", ""},
        {"regular file", [] { write_file("/opt/qeld/sockets/agentx", "x"); }, "", ""},
    };
    start_bmc();
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.label);
        system("rm -rf /opt/qeld/sockets/agentx /opt/qeld/sockets/real /opt/qeld/sockets/rel "
               "/opt/qeld/there");
        c.prepare();
        daemon = daemon_start(NUVD_PATH);
        if (c.socket[0] == '\0') {
            EXPECT_EQ(daemon_wait(daemon, 5000), 1);
            EXPECT_EQ(read_file(daemon.err).rfind("bind: ", 0), 0u) << read_file(daemon.err);
        } else {
            EXPECT_TRUE(wait_until([&] { return path_exists(c.socket); }, 5000));
            EXPECT_TRUE(S_ISSOCK([&] {
                struct stat st {
                };
                stat(c.socket, &st);
                return st.st_mode;
            }()));
            daemon_stop(daemon);
        }
        if (c.made[0] != '\0') {
            struct stat st {
            };
            ASSERT_EQ(lstat(c.made, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

// A second nuvd beside the first: one LOG_ERR line naming the first, exit
// 1, and the first keeps its socket (not replaced) and its agents. Once
// the listener is gone the next start serves, although the first's
// connection child still runs.
TEST_F(StartupTest, SecondInstanceIsRefusedAndTheFirstKeepsItsSocketAndAgents)
{
    start_bmc();
    daemon = daemon_start(NUVD_PATH);
    ASSERT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    ino_t socket_inode = inode_of(AGENT_SOCKET);
    ino_t stats_inode = inode_of(run_file_path(NUVD_STATS_FILE).c_str());
    ASSERT_NE(stats_inode, 0u);
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    pid_t child = connection_child(daemon.pid);
    ASSERT_GT(child, 0);
    EXPECT_EQ(read_file(run_file_path(NUVD_PID_FILE)), std::to_string(daemon.pid) + "\n");

    syslog_mark();
    DaemonRun second = daemon_start(NUVD_PATH);
    EXPECT_EQ(daemon_wait(second, 5000), 1);
    // Beside the checks' informational lines, the one refusal.
    EXPECT_EQ(syslog_not_info(),
              (std::vector<std::string>{"err nuvd: another nuvd is running (pid [" +
                                        std::to_string(daemon.pid) + "], " +
                                        run_file_path(NUVD_PID_FILE) + "). Exiting."}));
    EXPECT_EQ(read_file(second.err), "");
    EXPECT_EQ(inode_of(AGENT_SOCKET), socket_inode);
    EXPECT_EQ(inode_of(run_file_path(NUVD_STATS_FILE).c_str()), stats_inode);
    EXPECT_EQ(read_file(run_file_path(NUVD_PID_FILE)), std::to_string(daemon.pid) + "\n");
    EXPECT_EQ(faults_state(child), 'S');
    EXPECT_FALSE(agent_closed(agent, 200)) << "the first's agent lost its connection";
    int another = agent_connect();
    ASSERT_GE(another, 0);
    EXPECT_TRUE(wait_until(
        [&] {
            for (pid_t p : faults_processes("nuvd"))
                if (p != daemon.pid && p != child && faults_session(p) == p)
                    return true;
            return false;
        },
        5000))
        << "the first listener serves a new agent";
    close(another);

    daemon_stop(daemon);
    ASSERT_NE(faults_state(child), 0) << "the connection child outlives its listener";
    syslog_mark();
    daemon = daemon_start(NUVD_PATH);
    EXPECT_TRUE(wait_until([&] { return inode_of(AGENT_SOCKET) != socket_inode; }, 5000));
    EXPECT_TRUE(syslog_wait_for("nuvd:  Supported Mk10 server detected.", 10000));
    EXPECT_EQ(syslog_count("another nuvd is running"), 0);
    EXPECT_EQ(read_file(run_file_path(NUVD_PID_FILE)), std::to_string(daemon.pid) + "\n");
    int next = agent_connect();
    EXPECT_GE(next, 0);
    close(next);
    close(agent);
}

struct PidPathCase {
    const char *label;
    void (*prepare)(const char *path);
};

// Whatever root left at the pid file's path, one nuvd serves. A link (its
// target left as it was) or a FIFO gives way to the pid file, and a second
// start beside the first is refused; a directory stops the start with its
// line, and nothing serves.
TEST_F(StartupTest, OneInstanceWhateverStandsAtThePidPath)
{
    const char *victim = "/tmp/not-a-pid-file";
    const PidPathCase cases[] = {
        {"a link", [](const char *path) { symlink("/tmp/not-a-pid-file", path); }},
        {"a FIFO", [](const char *path) { mkfifo(path, 0644); }},
        {"a directory", [](const char *path) { mkdir(path, 0755); }},
    };
    start_bmc();
    std::string pid_file = run_file_path(NUVD_PID_FILE);
    for (const PidPathCase &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(write_file(victim, "keep\n"));
        system(("rm -rf " + pid_file).c_str());
        unlink(AGENT_SOCKET);
        c.prepare(pid_file.c_str());
        syslog_mark();
        daemon = daemon_start(NUVD_PATH);
        if (std::string(c.label) == "a directory") {
            EXPECT_EQ(daemon_wait(daemon, 5000), 1);
            EXPECT_TRUE(syslog_wait_for(
                "nuvd: [" + pid_file + "] is a directory, not a pid file. Exiting.", 10000));
            EXPECT_FALSE(path_exists(AGENT_SOCKET));
            EXPECT_EQ(read_file(daemon.err), "") << "standard error is no terminal";
            continue;
        }
        ASSERT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
        EXPECT_EQ(read_file(pid_file), std::to_string(daemon.pid) + "\n");
        DaemonRun second = daemon_start(NUVD_PATH);
        EXPECT_EQ(daemon_wait(second, 5000), 1);
        EXPECT_TRUE(syslog_wait_for(
            "nuvd: another nuvd is running (pid [" + std::to_string(daemon.pid) + "]", 10000));
        EXPECT_EQ(read_file(victim), "keep\n");
        int agent = agent_connect();
        EXPECT_GE(agent, 0);
        close(agent);
        daemon_stop(daemon);
    }
}

// Four starts at the same moment, a link at the pid path: one serves, the
// others are refused.
TEST_F(StartupTest, StartsAtTheSameMomentLeaveOne)
{
    start_bmc();
    std::string pid_file = run_file_path(NUVD_PID_FILE);
    ASSERT_EQ(symlink("/tmp/not-a-pid-file", pid_file.c_str()), 0);
    int barrier[2];
    ASSERT_EQ(pipe(barrier), 0);
    std::vector<DaemonRun> starts;
    for (int i = 0; i < 4; i++)
        starts.push_back(daemon_start(NUVD_PATH, -1, {}, barrier[0]));
    close(barrier[1]);
    close(barrier[0]);
    int refused = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            for (DaemonRun &s : starts) {
                int status = 0;
                if (s.pid > 0 && waitpid(s.pid, &status, WNOHANG) == s.pid) {
                    s.pid = -1;
                    refused += WIFEXITED(status) && WEXITSTATUS(status) == 1;
                }
            }
            return refused == 3;
        },
        20000));
    std::vector<pid_t> running;
    for (DaemonRun &s : starts) {
        if (s.pid > 0)
            running.push_back(s.pid);
    }
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    EXPECT_EQ(read_file(pid_file), std::to_string(running[0]) + "\n");
    int agent = agent_connect();
    EXPECT_GE(agent, 0);
    close(agent);
    EXPECT_NE(faults_state(running[0]), 0) << "the one left ended";
    for (DaemonRun &s : starts)
        daemon_stop(s);
}

struct ArgumentCase {
    const char *label;
    std::vector<std::string> args;
    const char *out; // the whole of standard output, for an answered case
    bool starts;     // false: answered, exit 0, nothing started
};

// --help and --version are answered before any start-up step; any other
// argument is named in one warning line and the daemon starts as usual.
TEST_F(StartupTest, ArgumentsAreAnsweredOrNamedAndIgnored)
{
    const std::string version = std::string("nuvd ") + NUV_VERSION + "\n";
    const ArgumentCase cases[] = {
        {"version", {"--version"}, version.c_str(), false},
        {"help", {"--help"}, nullptr, false},
        {"help after another argument", {"-d", "--help"}, nullptr, false},
        {"an unknown word", {"foo"}, "", true},
        {"an unknown option and a word", {"-d", "now"}, "", true},
    };
    start_bmc();
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(AGENT_SOCKET);
        unlink("/opt/qeld/tmp/kzostatus");
        syslog_mark();
        daemon = daemon_start(NUVD_PATH, -1, c.args);
        if (!c.starts) {
            EXPECT_EQ(daemon_wait(daemon, 5000), 0);
            std::string out = read_file(daemon.out);
            if (c.out != nullptr)
                EXPECT_EQ(out, c.out);
            else
                EXPECT_EQ(out.rfind("usage: nuvd\n", 0), 0u) << out;
            EXPECT_EQ(read_file(daemon.err), "");
            ASSERT_TRUE(syslog_sync());
            EXPECT_TRUE(syslog_since_mark().empty()) << syslog_since_mark()[0].raw;
            EXPECT_FALSE(path_exists("/opt/qeld/tmp/kzostatus")) << "the check ran";
            EXPECT_FALSE(path_exists(AGENT_SOCKET));
            continue;
        }
        EXPECT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
        EXPECT_TRUE(syslog_wait_for("nuvd:  Supported Mk10 server detected.", 10000));
        std::vector<std::string> expected;
        for (const std::string &a : c.args)
            expected.push_back("warning nuvd: ignoring argument [" + a + "]");
        EXPECT_EQ(syslog_not_info(), expected);
        EXPECT_EQ(read_file(daemon.out), "");
        daemon_stop(daemon);
    }
}

} // namespace
