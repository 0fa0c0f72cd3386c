// What an unprivileged user could prepare for the daemons, inside the
// sandbox: the agent sockets' directory and paths (links, files and
// listening sockets of another owner), the debug flag files (links, other
// owners), and BMC texts made to look like shell command lines or printf
// formats.
#include <gtest/gtest.h>

#include "proxy/bmc_requests.h"
#include "tests/support/named_cases.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvd_system.h"

namespace
{

constexpr uid_t OTHER = 65534;
constexpr const char *SOCKET_DIR = "/opt/qeld/sockets/agentx";
constexpr const char *TRAP_SOCKET = "/opt/qeld/sockets/agentx/nuvd";

struct Daemon {
    const char *label;
    const char *program;
    const char *socket;
};

// A failing case names itself by its label.
void PrintTo(const Daemon &c, std::ostream *os)
{
    *os << c.label;
}

const Daemon DAEMONS[] = {
    {"nuvd", NUVD_PATH, AGENT_SOCKET},
    {"nuvrev", NUVREV_FAST_PATH, TRAP_SOCKET},
};

struct stat lstat_of(const std::string &path)
{
    struct stat st {
    };
    lstat(path.c_str(), &st);
    return st;
}

class Security : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox());
        // The reverse mode on and the host's SNMP service enabled, so that
        // nuvrev gets as far as its agent trap socket.
        ASSERT_TRUE(bmcsim_start(bmc, {"--var", "RZHVM6=01"}));
        write_file("/etc/vmware/snmp.xml",
                   "<enable>true</enable>\n<targets>127.0.0.1@162 public</targets>\n");
    }
    void TearDown() override
    {
        stop_all();
        bmcsim_stop(bmc);
    }
    void start(const Daemon &d)
    {
        run = daemon_start(d.program);
        ASSERT_TRUE(wait_until(
            [&] {
                struct stat st = lstat_of(d.socket);
                return S_ISSOCK(st.st_mode);
            },
            5000))
            << d.label << ": " << read_file(run.err);
    }
    // Ends the daemon and every process it started (nuvrev's listener
    // runs in a session of its own).
    void stop_all()
    {
        daemon_stop(run);
        for (const char *comm : {"nuvd", "nuvrev_fast"}) {
            for (pid_t p : faults_processes(comm))
                kill(p, SIGKILL);
        }
        wait_until([] { return faults_processes("nuvrev_fast").empty(); }, 5000);
        system("rm -rf /opt/qeld/sockets/agentx /tmp/victim /tmp/elsewhere");
    }

    BmcsimRun bmc;
    DaemonRun run;
};

class SocketDirectory : public Security, public ::testing::WithParamInterface<Daemon>
{
};

TEST_P(SocketDirectory, IsMadeForRootAlone)
{
    const Daemon &d = GetParam();
    start(d);
    struct stat dir = lstat_of(SOCKET_DIR);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_gid, 0u);
    EXPECT_EQ(lstat_of(d.socket).st_uid, 0u);
    stop_all();
}

INSTANTIATE_TEST_SUITE_P(Security, SocketDirectory, ::testing::ValuesIn(DAEMONS), LabelName());

struct PathCase {
    const char *label;
    void (*prepare)(const char *socket);
};

// A failing case names itself by its label.
void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.label;
}

const PathCase PATH_CASES[] = {
    {"link to another user's file",
     [](const char *socket) {
         write_file("/tmp/victim", "keep me");
         ASSERT_EQ(chown("/tmp/victim", OTHER, OTHER), 0);
         ASSERT_EQ(symlink("/tmp/victim", socket), 0);
         ASSERT_EQ(lchown(socket, OTHER, OTHER), 0);
     }},
    {"dangling link",
     [](const char *socket) { ASSERT_EQ(symlink("/tmp/elsewhere/sock", socket), 0); }},
    {"another user's file",
     [](const char *socket) {
         write_file(socket, "x");
         ASSERT_EQ(chown(socket, OTHER, OTHER), 0);
     }},
};

class SocketPath : public Security,
                   public ::testing::WithParamInterface<std::tuple<Daemon, PathCase>>
{
};

// Whatever stands at the socket path is removed (a link itself, never what
// it points to) and the daemon's own socket is bound in its place.
TEST_P(SocketPath, WhatStandsThereIsReplacedNotFollowed)
{
    const auto &[d, c] = GetParam();
    mkdir(SOCKET_DIR, 0700);
    ASSERT_NO_FATAL_FAILURE(c.prepare(d.socket));
    start(d);
    struct stat st = lstat_of(d.socket);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    if (path_exists("/tmp/victim")) {
        EXPECT_EQ(read_file("/tmp/victim"), "keep me");
    }
    EXPECT_FALSE(path_exists("/tmp/elsewhere/sock"));
}

INSTANTIATE_TEST_SUITE_P(Security, SocketPath,
                         ::testing::Combine(::testing::ValuesIn(DAEMONS),
                                            ::testing::ValuesIn(PATH_CASES)),
                         LabelPairName());

// Another user's socket listening at the path before the daemon starts:
// removed, so the agent reaches the daemon and not the impostor.
TEST_F(Security, ImpostorSocketAtTheAgentPathIsReplaced)
{
    mkdir(SOCKET_DIR, 0700);
    int impostor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, AGENT_SOCKET);
    ASSERT_EQ(bind(impostor, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(impostor, 5), 0);
    ASSERT_EQ(chown(AGENT_SOCKET, OTHER, OTHER), 0);
    run = daemon_start(NUVD_PATH);
    EXPECT_TRUE(wait_until([] { return lstat_of(AGENT_SOCKET).st_uid == 0; }, 5000));
    syslog_mark();
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    EXPECT_TRUE(syslog_wait_for("[nuvd]: NUVD Proxy Connected.", 5000));
    pollfd p{impostor, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the impostor got the connection";
    close(agent);
    close(impostor);
}

// A socket directory that is already there is used as it is, whatever its
// owner and mode: the daemons create it, they do not repair it. (The host
// keeps /opt/qeld/sockets for root.)
TEST_F(Security, ExistingSocketDirectoryIsLeftAsItIs)
{
    ASSERT_EQ(mkdir(SOCKET_DIR, 0777), 0);
    chmod(SOCKET_DIR, 0777);
    ASSERT_EQ(chown(SOCKET_DIR, OTHER, OTHER), 0);
    start(DAEMONS[0]);
    struct stat dir = lstat_of(SOCKET_DIR);
    EXPECT_EQ(dir.st_mode & 07777, 0777u);
    EXPECT_EQ(dir.st_uid, OTHER);
}

struct FlagCase {
    const char *label;
    void (*make)(const char *flag);
    bool on;
};

// A failing case names itself by its label.
void PrintTo(const FlagCase &c, std::ostream *os)
{
    *os << c.label;
}

const FlagCase FLAG_CASES[] = {
    {"root's file", [](const char *flag) { write_file(flag, ""); }, true},
    {"another user's file",
     [](const char *flag) {
         write_file(flag, "");
         ASSERT_EQ(chown(flag, OTHER, OTHER), 0);
     },
     false},
    // /tmp is everybody's: a link is never followed, not even to a file
    // that root owns, and only a regular file counts.
    {"another user's link to /etc/passwd",
     [](const char *flag) {
         ASSERT_EQ(lstat_of("/etc/passwd").st_uid, 0u);
         ASSERT_EQ(symlink("/etc/passwd", flag), 0);
         ASSERT_EQ(lchown(flag, OTHER, OTHER), 0);
     },
     false},
    {"another user's link to root's file",
     [](const char *flag) {
         write_file("/tmp/root-owned", "");
         ASSERT_EQ(symlink("/tmp/root-owned", flag), 0);
         ASSERT_EQ(lchown(flag, OTHER, OTHER), 0);
     },
     false},
    // A second name of root's file, as another user can make one where the
    // kernel's protected_hardlinks is off: the file is root's, the name not.
    {"hard link to root's file",
     [](const char *flag) {
         write_file("/tmp/root-owned", "");
         ASSERT_EQ(link("/tmp/root-owned", flag), 0);
         ASSERT_EQ(lstat_of(flag).st_nlink, 2u);
     },
     false},
    {"root's directory", [](const char *flag) { ASSERT_EQ(mkdir(flag, 0755), 0); }, false},
    {"root's FIFO", [](const char *flag) { ASSERT_EQ(mkfifo(flag, 0644), 0); }, false},
    {"root's link to another user's file",
     [](const char *flag) {
         write_file("/tmp/other-owned", "");
         ASSERT_EQ(chown("/tmp/other-owned", OTHER, OTHER), 0);
         ASSERT_EQ(symlink("/tmp/other-owned", flag), 0);
     },
     false},
    {"dangling link", [](const char *flag) { ASSERT_EQ(symlink("/tmp/none", flag), 0); }, false},
};

// One switch file of each family: the daemons' own (/tmp/nuvd.text) and
// the library's (/tmp/qeldebug.text, with every module admitted). The
// switch goes on only for a regular file of root's at the path itself, and
// with no other name.
struct Family {
    const char *label;
    const char *flag;
    const char *program;
    const char *debug_line;  // written only with the switch on
    const char *always_line; // written after it in any case
};

// A failing case names itself by its label.
void PrintTo(const Family &c, std::ostream *os)
{
    *os << c.label;
}

const Family FAMILIES[] = {
    {"the daemons' switch", "/tmp/nuvd.text", NUVD_PATH, "nuvd Top of main",
     "nuvd:  Supported Mk10 server detected."},
    {"the library's switch", "/tmp/qeldebug.text", NUVREV_FAST_PATH,
     "utils: check if system is supported...", "nuvrev:  Supported Mk10 server detected."},
};

class DebugSwitch : public Security,
                    public ::testing::WithParamInterface<std::tuple<Family, FlagCase>>
{
};

TEST_P(DebugSwitch, NeedsARootOwnedRegularFile)
{
    const auto &[f, c] = GetParam();
    write_file("/tmp/qelAll.text", "");
    ASSERT_NO_FATAL_FAILURE(c.make(f.flag));
    syslog_mark();
    run = daemon_start(f.program);
    EXPECT_TRUE(syslog_wait_for(f.always_line, 5000));
    if (std::string(f.flag) == "/tmp/nuvd.text") {
        EXPECT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    }
    ASSERT_TRUE(syslog_sync());
    int debug = 0;
    for (const SyslogLine &l : syslog_since_mark())
        debug += l.text.find(f.debug_line) != std::string::npos;
    EXPECT_EQ(debug, c.on ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Security, DebugSwitch,
                         ::testing::Combine(::testing::ValuesIn(FAMILIES),
                                            ::testing::ValuesIn(FLAG_CASES)),
                         LabelPairName());

// BMC texts that would do harm if they reached a shell or a format: the
// log line is written literally, the shutdown reason goes into log lines
// only, and the command that runs is the fixed "reboot".
TEST_F(Security, BmcTextsNeverReachAShellOrAFormat)
{
    const std::string evil = "`touch /tmp/pwned1`; $(touch /tmp/pwned2) %n%n%s%s%x | reboot -f";
    start(DAEMONS[0]);
    syslog_mark();
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
    ASSERT_TRUE(wait_host_packets(bmc, SNMP_AGENTX, 1));
    int ch = faults_held_channels(bmc).at(0);

    Bytes log = channel_packet(TLNK_OVL_LOG, 3, 0, 0, Bytes(evil.begin(), evil.end()));
    put_le16(log.data() + 8, static_cast<uint16_t>(evil.size()));
    ASSERT_TRUE(bmc_inject(bmc, ch, log));
    Bytes reason(evil.begin(), evil.end());
    reason.push_back(0);
    ASSERT_TRUE(
        bmc_inject(bmc, ch, channel_packet(TLNK_SHUTDOWN, 5, SHUTDOWN_ACTION_REBOOT, 0, reason)));

    SyslogLine line;
    ASSERT_TRUE(syslog_wait_for("The host is being rebooted due to ", 10000, &line));
    EXPECT_EQ(line.text, "The host is being rebooted due to " + evil + ".");
    EXPECT_TRUE(syslog_wait_for(evil, 10000, &line));
    EXPECT_TRUE(wait_until([] { return !sandbox_calls().empty(); }, 10000));
    // Once the timer has ended (only the listener and the child are left),
    // nothing more can be called.
    EXPECT_TRUE(wait_until([] { return faults_processes("nuvd").size() == 2; }, 10000));
    EXPECT_EQ(sandbox_calls(), std::vector<std::string>{"reboot"});
    EXPECT_FALSE(path_exists("/tmp/pwned1"));
    EXPECT_FALSE(path_exists("/tmp/pwned2"));
    close(agent);
}

} // namespace
