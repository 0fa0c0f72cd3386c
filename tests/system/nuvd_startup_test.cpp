// The forward daemon's startup, run as the host's start-up runs it: the
// driver and platform checks, the socket directory, inherited descriptors.
#include <dirent.h>
#include <gtest/gtest.h>

#include "tests/system/nuvd_system.h"
#include "utils/kzo_request.h"

namespace
{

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

    // Left open: 0, 1, 2 and the listening socket.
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
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
    char target[256] = {};
    ASSERT_GT(readlink((dir + "/3").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << target;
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

} // namespace
