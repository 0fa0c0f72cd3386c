// Start-up and mode control: when the daemon refuses to run, idles, or runs
// both sides, how the flag files stop and restart it, one instance only, and
// the arguments it answers or ignores.
#include "nuv_version.h"
#include "tests/support/hex.h"
#include "tests/support/named_cases.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvrev_fixture.h"
#include "tests/system/stats_entry.h"
#include "utils/run_files.h"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char *RESTART = "/opt/qeld/tmp/nuvrevrestart.text";
constexpr const char *BMC_STOP = "/opt/qeld/tmp/nuvrevbmcstop.text";
constexpr const char *QEL_STOP = "/opt/qeld/tmp/nuvrevqelstop.text";
constexpr const char *RUNNING = "/opt/qeld/tmp/nuvrevrunning.text";
const std::string ENTERPRISE = "1.3.6.1.4.1.232";

using NuvrevStartup = NuvrevTest;

// Children of `pid` that have ended and were never collected.
int zombie_children(pid_t pid)
{
    int zombies = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d)) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 2));
        char state = 0;
        int ppid = 0;
        fields >> state >> ppid;
        if (ppid == pid && state == 'Z')
            zombies++;
    }
    closedir(d);
    return zombies;
}

// The restart marker, made now, ends the waiting daemon: it removes the
// marker and exits 1 so that it is started again.
void restart_marker_ends(NuvrevRun &daemon)
{
    nuvrev_touch(RESTART);
    ASSERT_TRUE(daemon.wait_exit(20000));
    EXPECT_EQ(daemon.status, 1);
    EXPECT_FALSE(nuvrev_file_exists(RESTART));
    EXPECT_TRUE(
        syslog_wait_for("nuvrev: Detected NUVREV enable/disable. Restarting nuvrev ....", 10000));
}

TEST_F(NuvrevStartup, MissingDriverExitsZero)
{
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_exit(5000));
    EXPECT_EQ(daemon.status, 0);
    EXPECT_TRUE(syslog_wait_for("nuvrev: ERROR: Missing kzo driver.", 10000));
}

TEST_F(NuvrevStartup, UnsupportedServerExitsZero)
{
    ASSERT_NO_FATAL_FAILURE(start_sim({"--generation", "4", "--var", "RZHVM6=01"}));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_exit(5000));
    EXPECT_EQ(daemon.status, 0);
    EXPECT_EQ(daemon.output(), "mk10 nuvrev:  Server not supported.\n");
    EXPECT_TRUE(syslog_wait_for("mk10 nuvrev: Server not supported.", 10000));
}

// A missing setting is created disabled; the idle daemon leaves only on the
// restart marker, which it removes.
TEST_F(NuvrevStartup, MissingSettingIsCreatedAndTheDaemonIdles)
{
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    ASSERT_NO_FATAL_FAILURE(start_sim({}));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV disabled.", 5000));
    std::vector<std::string> value = bmcsim_ctl(sim, "nvram get RZHVM6");
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value.front(), "00");
    // Several restart checks pass without a marker: the idle daemon goes
    // round its loop of checks and waits.
    EXPECT_TRUE(wait_process_sleeps(daemon.pid, 10));
    EXPECT_TRUE(daemon.running());
    restart_marker_ends(daemon);
}

// A reverse-mode setting that cannot be read at the start is no "off": the
// daemon reads it again, with a growing pause, until the BMC answers, and
// then runs the reverse mode without an operator. The emulator serves all
// sixteen channels (the trap session's too); the supported check's answer
// is in its cache, as after any earlier start.
struct UnreadSetting {
    const char *label;
    std::vector<std::string> sim_args; // besides the setting
    const char *fault;                 // set at the start ("" for none)
    const char *cause;                 // as the LOG_ERR line names it
    const char *counter;               // the failure counter
    std::vector<std::string> mend;     // the control requests that end the failures
    int reads;                         // reads that fail before them (one takes 4 s
                                       // of the emulator's read time-outs when the
                                       // exchange fails)
};

// A failing case names itself by its label.
void PrintTo(const UnreadSetting &c, std::ostream *os)
{
    *os << c.label;
}

std::vector<std::string> release_all()
{
    std::vector<std::string> r;
    for (int n = 0; n < 16; n++)
        r.push_back("release " + std::to_string(n));
    return r;
}

const UnreadSetting UNREAD_SETTINGS[] = {
    {"every channel held by other software, freed later",
     {"--held", "0-15"},
     "",
     "no free BMC channel",
     "setting_reads_failed[no_channel]",
     release_all(),
     3},
    {"the NVRAM exchange fails, then the BMC answers",
     {},
     "all drop",
     "the NVRAM exchange with the BMC failed",
     "setting_reads_failed[exchange]",
     {"fault clear all"},
     1},
};

constexpr const char *UNREAD_LINE = "nuvrev: Reverse NUV setting not read: ";
const std::string NUVREV_STATS = run_file_path(NUVREV_STATS_FILE);

class NuvrevUnreadSetting : public NuvrevTest, public ::testing::WithParamInterface<UnreadSetting>
{
  protected:
    // The usual files, the emulator with the case's trouble, the daemon;
    // waits until it has failed `reads` reads.
    void start_failing(int reads)
    {
        ASSERT_GE(reads, 1);
        const UnreadSetting &c = GetParam();
        write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
        write_localcli("192.0.2.7");
        std::ofstream("/opt/qeld/tmp/kzostatus") << "Kzo5\r\n";
        std::vector<std::string> args = {"--var", "RZHVM6=01"};
        args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
        ASSERT_TRUE(bmcsim_start(sim, args));
        if (c.fault[0] != '\0') {
            ASSERT_TRUE(bmcsim_fault(sim, c.fault, 0x0000));
        }
        ASSERT_TRUE(sink.start());
        syslog_mark();
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(syslog_wait_for(std::string(UNREAD_LINE) + c.cause, 20000)) << daemon.output();
        ASSERT_TRUE(
            wait_until([&] { return stats_entry_value(NUVREV_STATS, c.counter) >= reads; }, 20000))
            << "the failed reads are counted";
    }
};

TEST_P(NuvrevUnreadSetting, IsReadAgainUntilTheBmcAnswersThenTheReverseModeRuns)
{
    const UnreadSetting &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_failing(c.reads));
    EXPECT_TRUE(daemon.running());
    for (const std::string &request : c.mend)
        ASSERT_TRUE(bmcsim_ctl_ok(sim, request)) << request;

    ASSERT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV enabled and Host SNMP enabled.", 20000))
        << daemon.output();
    ASSERT_TRUE(syslog_wait_for("[nuvd]: BMC Reverse Proxy Connected.", 20000));
    ASSERT_TRUE(bmcsim_ctl_ok(sim, "notify all " + to_hex(notify_pdu(ENTERPRISE + ".0.9"))));
    ASSERT_TRUE(sink.wait_count(1)) << daemon.output();
    EXPECT_EQ(sink.traps()[0].specific, 9);

    // Never taken for "off"; one line for the cause however many reads
    // failed, and the count kept in the file the running daemon made.
    ASSERT_TRUE(syslog_sync());
    EXPECT_EQ(syslog_count("Reverse NUV disabled."), 0);
    int unread = 0;
    for (const SyslogLine &l : syslog_since_mark())
        unread += l.level == "err" && l.text.rfind(UNREAD_LINE, 0) == 0;
    EXPECT_EQ(unread, 1);
    EXPECT_EQ(syslog_count("nuvrev: Reverse NUV setting read after "), 1);
    EXPECT_GE(stats_entry_value(NUVREV_STATS, c.counter), c.reads);
    EXPECT_GE(stats_entry_value(NUVREV_STATS, "datagrams_sent[127.0.0.1]"), 1)
        << "the file of the running daemon, with its destinations";
}

INSTANTIATE_TEST_SUITE_P(NuvrevStartup, NuvrevUnreadSetting, ::testing::ValuesIn(UNREAD_SETTINGS),
                         LabelName());

// The restart marker is honoured while the setting is read again: the
// daemon exits to be started anew, as an idle one does.
class NuvrevUnreadRestart : public NuvrevUnreadSetting
{
};

TEST_P(NuvrevUnreadRestart, RestartMarkerEndsTheRetries)
{
    ASSERT_NO_FATAL_FAILURE(start_failing(1));
    restart_marker_ends(daemon);
    EXPECT_EQ(syslog_count("Reverse NUV disabled."), 0);
}

// The case whose reads fail fast: every channel held.
INSTANTIATE_TEST_SUITE_P(NuvrevStartup, NuvrevUnreadRestart, ::testing::Values(UNREAD_SETTINGS[0]),
                         LabelName());

// Any non-zero setting enables; 0 idles, and a marker already there ends
// the idle state at once.
TEST_F(NuvrevStartup, SettingByteDecides)
{
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    ASSERT_TRUE(bmc.start());
    for (const char *value : {"00", "01", "80", "ff"}) {
        SCOPED_TRACE(value);
        bool enabled = std::string(value) != "00";
        ASSERT_NO_FATAL_FAILURE(start_sim({"--var", std::string("RZHVM6=") + value}));
        syslog_mark();
        nuvrev_touch(RESTART);
        ASSERT_TRUE(daemon.start());
        if (enabled) {
            EXPECT_TRUE(
                syslog_wait_for("nuvrev:  Reverse NUV enabled and Host SNMP enabled.", 5000));
            EXPECT_TRUE(nuvrev_file_exists(RESTART)); // a running daemon ignores it
        } else {
            ASSERT_TRUE(daemon.wait_exit(10000));
            EXPECT_EQ(daemon.status, 1);
            EXPECT_FALSE(nuvrev_file_exists(RESTART));
        }
        daemon.stop();
        unlink(RESTART);
        bmcsim_stop(sim);
    }
}

struct SnmpXmlCase {
    const char *label;
    void (*make)();
};

// The host's SNMP service counts as disabled when snmp.xml does not enable
// it, is missing, or is no regular file; a FIFO that nobody writes to does
// not hold up the start.
TEST_F(NuvrevStartup, HostSnmpDisabledIdles)
{
    const SnmpXmlCase cases[] = {
        {"enable false", [] { write_snmp_xml(snmp_xml("127.0.0.1@162 public", false)); }},
        {"no snmp.xml", [] {}},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("/etc/vmware/snmp.xml", 0644), 0); }},
        {"a directory", [] { ASSERT_EQ(mkdir("/etc/vmware/snmp.xml", 0755), 0); }},
    };
    for (const SnmpXmlCase &c : cases) {
        SCOPED_TRACE(c.label);
        if (unlink("/etc/vmware/snmp.xml") != 0)
            rmdir("/etc/vmware/snmp.xml");
        ASSERT_NO_FATAL_FAILURE(c.make());
        ASSERT_NO_FATAL_FAILURE(start_sim());
        syslog_mark();
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(
            syslog_wait_for("ESXi Host SNMP disabled. Cannot run NUV Reverse Proxy.", 5000));
        EXPECT_EQ(daemon.output(), "ESXi Host SNMP disabled. Cannot run NUV Reverse Proxy.\n");
        EXPECT_TRUE(daemon.running());
        nuvrev_touch(RESTART);
        ASSERT_TRUE(daemon.wait_exit(10000));
        EXPECT_EQ(daemon.status, 1);
        bmcsim_stop(sim);
    }
}

// What a start leaves behind: stale stop requests gone (they stop
// nothing), the interface table saved, a stale socket file replaced, the
// running marker made.
TEST_F(NuvrevStartup, StartClearsStaleRequestsAndPreparesTheAgentSide)
{
    nuvrev_touch(BMC_STOP);
    nuvrev_touch(QEL_STOP);
    mkdir("/opt/qeld/sockets/agentx", 0700);
    nuvrev_touch("/opt/qeld/sockets/agentx/nuvd");
    ASSERT_NO_FATAL_FAILURE(start_all());
    EXPECT_FALSE(nuvrev_file_exists(BMC_STOP));
    EXPECT_FALSE(nuvrev_file_exists(QEL_STOP));
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.1")));
    ASSERT_TRUE(sink.wait_count(1));
    EXPECT_TRUE(nuvrev_file_exists(RUNNING));
    std::ifstream saved("/opt/qeld/tmp/ipv4.txt");
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_NE(text.str().find("vmk0  192.0.2.7"), std::string::npos) << text.str();
    // Many cycles of the session, each looking for its stop request.
    EXPECT_TRUE(wait_process_sleeps(daemon.pid, 20));
    EXPECT_TRUE(daemon.running());
    close(agent);
}

// A dangling link in place of the socket directory: its target is made.
TEST_F(NuvrevStartup, DanglingSocketDirectoryLinkGetsItsTarget)
{
    rmdir("/opt/qeld/sockets/agentx");
    ASSERT_EQ(symlink("/opt/qeld/sockets/real", "/opt/qeld/sockets/agentx"), 0);
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    struct stat st;
    ASSERT_EQ(lstat("/opt/qeld/sockets/agentx", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat("/opt/qeld/sockets/real", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    close(agent);
}

// The BMC-side request ends the main process after a farewell; the agent
// side goes on.
TEST_F(NuvrevStartup, BmcStopRequestStopsOnlyTheBmcSide)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    nuvrev_touch(BMC_STOP);
    ASSERT_TRUE(daemon.wait_exit(10000));
    EXPECT_EQ(daemon.status, 1);
    EXPECT_FALSE(nuvrev_file_exists(BMC_STOP));
    EXPECT_TRUE(bmc.wait(
        [](const std::vector<RevBmc::Packet> &ps) {
            return !ps.empty() && pkt_u16(ps.back().bytes, 4) == NUV_HELLO &&
                   pkt_u16(ps.back().bytes, 8) == NUV_HELLO_BYE;
        },
        2000))
        << "farewell last";
    EXPECT_TRUE(syslog_wait_for(
        "proxy_bmc_rev: Detected request to disable and stop NUV Reverse mode for Kzo.", 10000));
    EXPECT_TRUE(syslog_wait_for("nuvd: BMC Reverse Proxy Service shutting down...", 10000));
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.2")));
    EXPECT_TRUE(sink.wait_count(1));
    close(agent);
}

// The agent-side request ends the listener once an agent is served; the
// running marker stays, the BMC side goes on, and the ended listener is
// collected.
TEST_F(NuvrevStartup, AgentStopRequestStopsOnlyTheAgentSide)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    nuvrev_touch(QEL_STOP);
    ASSERT_TRUE(syslog_wait_for("nuv_rev_proxy: Detected request to disable and stop NUV "
                                "Reverse mode for QEL.",
                                3000));
    EXPECT_TRUE(syslog_wait_for("[nuvd]: NUV Reverse Proxy Service shutting down...", 10000));
    EXPECT_TRUE(wait_until([] { return !nuvrev_file_exists(QEL_STOP); }, 10000));
    EXPECT_TRUE(nuvrev_file_exists(RUNNING));
    close(agent);
    // The listener has gone: its socket refuses new agents.
    EXPECT_TRUE(wait_until(
        [] {
            int fd = agent_connect(0);
            if (fd < 0)
                return true;
            close(fd);
            return false;
        },
        3000));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.3"))));
    EXPECT_TRUE(sink.wait_count(1));
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(wait_until([this] { return zombie_children(daemon.pid) == 0; }, 10000));
}

// The agent trap listeners that run: the processes of nuvrev_fast other
// than the main process that lead a session of their own.
std::vector<pid_t> listeners(pid_t main)
{
    std::vector<pid_t> out;
    for (pid_t p : faults_processes("nuvrev_fast")) {
        if (p != main && faults_session(p) == p)
            out.push_back(p);
    }
    return out;
}

// Each start binds the agent trap socket anew; the listener of an earlier
// start, whose socket no agent can reach any more, ends once it waits for
// an agent. After 20 stop/start cycles exactly one listener runs, the
// current one's, and one notification gives one trap.
struct CycleCase {
    const char *label;
    bool by_request; // the BMC-side stop request, else SIGTERM
};

class NuvrevCycles : public NuvrevTest, public ::testing::WithParamInterface<CycleCase>
{
};

TEST_P(NuvrevCycles, OneListenerAfterTwentyCycles)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    for (int cycle = 0; cycle < 20; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (GetParam().by_request) {
            nuvrev_touch(BMC_STOP);
        } else {
            ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
        }
        ASSERT_TRUE(daemon.wait_exit(10000));
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(bmc.wait_connected(cycle + 2)) << daemon.output();
    }
    std::string stats = run_file_path(NUVREV_STATS_FILE);
    EXPECT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> l = listeners(daemon.pid);
            return l.size() == 1 && l[0] == stats_entry_value(stats, "listener_pid");
        },
        10000))
        << listeners(daemon.pid).size() << " listeners";
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.6")));
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.7")));
    ASSERT_TRUE(sink.wait_count(2));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 2u) << "one trap each";
    EXPECT_EQ(traps[0].specific, 6);
    EXPECT_EQ(traps[1].specific, 7);
    close(agent);
}

INSTANTIATE_TEST_SUITE_P(Stops, NuvrevCycles,
                         ::testing::Values(CycleCase{"SIGTERM", false},
                                           CycleCase{"BMC side stop request", true}),
                         LabelName());

// A BMC-side stop, and a start, while an agent is connected: the old
// listener goes on serving that agent, and ends only once it has hung up.
TEST_F(NuvrevStartup, AgentIsServedAcrossARestartOfTheBmcSide)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    pid_t old = faults_listener("nuvrev_fast", daemon.pid);
    ASSERT_GT(old, 0);
    nuvrev_touch(BMC_STOP);
    ASSERT_TRUE(daemon.wait_exit(10000));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(bmc.wait_connected(2)) << daemon.output();
    ASSERT_TRUE(wait_until([&] { return listeners(daemon.pid).size() == 2; }, 10000));
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.8")));
    ASSERT_TRUE(sink.wait_count(1)) << "the old listener serves its agent";
    EXPECT_NE(faults_state(old), 0);
    close(agent);
    EXPECT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> l = listeners(daemon.pid);
            return l.size() == 1 && l[0] != old;
        },
        10000))
        << "the old listener ends once its agent has gone";
    int next = agent_connect();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(agent_write(next, notify_pdu(ENTERPRISE + ".0.9")));
    ASSERT_TRUE(sink.wait_count(2));
    EXPECT_EQ(sink.traps().back().specific, 9);
    close(next);
}

std::string refusal(pid_t first)
{
    return "err nuvrev: another nuvrev is running (pid [" + std::to_string(first) + "], " +
           run_file_path(NUVREV_PID_FILE) + "). Exiting.";
}

// Starts a second nuvrev beside `first`: it logs its refusal, and nothing
// else but informational lines, prints nothing and exits with 1.
void second_is_refused(pid_t first)
{
    syslog_mark();
    NuvrevRun second;
    second.out_path = "/tmp/nuvrev-second.out";
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.wait_exit(5000));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(syslog_not_info(), (std::vector<std::string>{refusal(first)}));
    EXPECT_EQ(second.output(), "");
}

ino_t inode_of(const char *path)
{
    struct stat st {
    };
    return lstat(path, &st) == 0 ? st.st_ino : 0;
}

// A second nuvrev beside a running one: its refusal and exit 1, before it
// claims a channel or touches the flag files; the first keeps its trap
// session, its listener's socket and the listener's agent. Once the main
// process is gone the next start runs, although the old listener still
// runs.
TEST_F(NuvrevStartup, SecondInstanceBesideARunningOneIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    pid_t listener = faults_listener("nuvrev_fast", daemon.pid);
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(RUNNING); }, 5000));
    ino_t socket_inode = inode_of("/opt/qeld/sockets/agentx/nuvd");
    ino_t stats_inode = inode_of(run_file_path(NUVREV_STATS_FILE).c_str());
    ASSERT_NE(stats_inode, 0u);
    nuvrev_touch(RESTART);

    ASSERT_NO_FATAL_FAILURE(second_is_refused(daemon.pid));
    EXPECT_EQ(syslog_count("Reverse NUV"), 0) << "the second read the setting";
    EXPECT_EQ(bmc.connections(), 1);
    EXPECT_TRUE(nuvrev_file_exists(RESTART));
    EXPECT_EQ(inode_of("/opt/qeld/sockets/agentx/nuvd"), socket_inode);
    EXPECT_EQ(inode_of(run_file_path(NUVREV_STATS_FILE).c_str()), stats_inode);
    EXPECT_EQ(faults_read(run_file_path(NUVREV_PID_FILE)), std::to_string(daemon.pid) + "\n");
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.4")));
    EXPECT_TRUE(sink.wait_count(1));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.5"))));
    EXPECT_TRUE(sink.wait_count(2));

    daemon.stop();
    EXPECT_NE(faults_state(listener), 0) << "the listener outlives the main process";
    syslog_mark();
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV enabled and Host SNMP enabled.", 10000));
    EXPECT_TRUE(bmc.wait_connected(2)) << daemon.output();
    EXPECT_EQ(syslog_count("another nuvrev is running"), 0);
    EXPECT_EQ(faults_read(run_file_path(NUVREV_PID_FILE)), std::to_string(daemon.pid) + "\n");
    close(agent);
}

// The idle daemon holds the lock too: a second one is refused, and the
// first still takes the restart marker.
TEST_F(NuvrevStartup, SecondInstanceBesideAnIdleOneIsRefused)
{
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    ASSERT_NO_FATAL_FAILURE(start_sim({"--var", "RZHVM6=00"}));
    syslog_mark();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV disabled.", 5000));

    ASSERT_NO_FATAL_FAILURE(second_is_refused(daemon.pid));
    EXPECT_TRUE(daemon.running());

    nuvrev_touch(RESTART);
    ASSERT_TRUE(daemon.wait_exit(10000));
    EXPECT_EQ(daemon.status, 1);
    EXPECT_FALSE(nuvrev_file_exists(RESTART));
}

// What root may leave at nuvrev's pid path: a link gives way to the pid
// file (its target left as it was) and a second start beside the first is
// refused; a directory stops the start with its line, before the setting is
// read.
TEST_F(NuvrevStartup, OneInstanceWhateverStandsAtThePidPath)
{
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    ASSERT_NO_FATAL_FAILURE(start_sim({"--var", "RZHVM6=00"}));
    std::string pid_file = run_file_path(NUVREV_PID_FILE);
    ASSERT_EQ(mkdir(pid_file.c_str(), 0755), 0);
    syslog_mark();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_exit(5000));
    EXPECT_EQ(daemon.status, 1);
    EXPECT_EQ(syslog_not_info(),
              (std::vector<std::string>{"err nuvrev: [" + pid_file +
                                        "] is a directory, not a pid file. Exiting."}));
    EXPECT_EQ(syslog_count("Reverse NUV"), 0) << "the setting was read";

    ASSERT_EQ(rmdir(pid_file.c_str()), 0);
    std::ofstream("/tmp/victim") << "keep\n";
    ASSERT_EQ(symlink("/tmp/victim", pid_file.c_str()), 0);
    syslog_mark();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV disabled.", 5000));
    EXPECT_EQ(faults_read(pid_file), std::to_string(daemon.pid) + "\n");
    ASSERT_NO_FATAL_FAILURE(second_is_refused(daemon.pid));
    EXPECT_EQ(faults_read("/tmp/victim"), "keep\n");
}

// --help and --version are answered before any start-up step: no check,
// no channel, the setting not created. Any other argument is named in one
// warning line and the daemon runs as usual.
TEST_F(NuvrevStartup, ArgumentsAreAnsweredBeforeAnyStep)
{
    ASSERT_NO_FATAL_FAILURE(start_sim({}));
    struct Answered {
        std::vector<std::string> args;
        std::string out; // the start of standard output
    };
    const Answered cases[] = {
        {{"--version"}, std::string("nuvrev ") + NUV_VERSION + "\n"},
        {{"--help"}, "usage: nuvrev\n"},
        {{"now", "--version"}, std::string("nuvrev ") + NUV_VERSION + "\n"},
    };
    for (const Answered &c : cases) {
        SCOPED_TRACE(c.args.front());
        syslog_mark();
        ASSERT_TRUE(daemon.start(c.args));
        ASSERT_TRUE(daemon.wait_exit(5000));
        EXPECT_EQ(daemon.status, 0);
        EXPECT_EQ(daemon.output().rfind(c.out, 0), 0u) << daemon.output();
        ASSERT_TRUE(syslog_sync());
        EXPECT_TRUE(syslog_since_mark().empty()) << syslog_since_mark().front().raw;
    }
    EXPECT_FALSE(nuvrev_file_exists("/opt/qeld/tmp/kzostatus")) << "the check ran";
    EXPECT_EQ(bmcsim_ctl(sim, "nvram get RZHVM6").back(), "error: no variable RZHVM6");
}

TEST_F(NuvrevStartup, AnUnknownArgumentIsNamedAndTheDaemonRuns)
{
    syslog_mark();
    ASSERT_NO_FATAL_FAILURE(start_all("127.0.0.1@162 public", {"foo"}));
    EXPECT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV enabled and Host SNMP enabled.", 10000));
    EXPECT_EQ(syslog_not_info(),
              (std::vector<std::string>{"warning nuvrev: ignoring argument [foo]"}));
    EXPECT_EQ(daemon.output(), "");
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.6")));
    EXPECT_TRUE(sink.wait_count(1));
    close(agent);
}

} // namespace
