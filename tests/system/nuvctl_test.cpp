// nuvctl against the BMC emulator and the real daemons, inside the sandbox:
// what status shows before and after a start, debug switches that a daemon
// starting afterwards obeys, the reverse mode switched off and on again
// with the daemon following it, and a notification that reaches the trap
// destination.
#include "nuv_version.h"
#include "tests/system/nuvrev_fixture.h"
#include "tests/system/tool_run.h"

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr const char *NUVD_COUNT = "/opt/qeld/tmp/nuvd.txt";

ToolRun nuvctl(const std::vector<std::string> &args)
{
    return tool_run(NUVCTL_PATH, args);
}

// The text of member `name` (an object) of a JSON text; "" when absent.
std::string json_member(const std::string &json, const std::string &name)
{
    size_t at = json.find("\"" + name + "\":{");
    if (at == std::string::npos)
        return "";
    size_t start = json.find('{', at);
    int depth = 0;
    bool in_string = false;
    for (size_t i = start; i < json.size(); i++) {
        char c = json[i];
        if (in_string) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}' && --depth == 0) {
            return json.substr(start, i - start + 1);
        }
    }
    return "";
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The status of a program started here, ended with SIGKILL when the test
// goes.
struct Program {
    pid_t pid = -1;
    bool start(const char *path)
    {
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(path, path, static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid > 0;
    }
    ~Program()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class NuvctlTest : public ::testing::Test
{
  protected:
    BmcsimRun sim;
    void TearDown() override { bmcsim_stop(sim); }
};

TEST_F(NuvctlTest, StatusShowsNuvdBeforeAndAfterItStarts)
{
    ASSERT_TRUE(bmcsim_start(sim));
    ToolRun before = nuvctl({"status", "--json"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(json_member(before.out, "host"), "{\"channel_driver\":true}");
    std::string nuvd = json_member(before.out, "nuvd");
    EXPECT_TRUE(has(nuvd, "\"running\":false,\"pids\":[]")) << nuvd;
    EXPECT_TRUE(has(nuvd, "\"hello_failures\":null")) << nuvd;
    EXPECT_EQ(json_member(before.out, "supported_cache"), "{\"present\":false}");

    Program daemon;
    ASSERT_TRUE(daemon.start(NUVD_PATH));
    ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(NUVD_COUNT); }, 10000));
    ToolRun after = nuvctl({"status", "--json"});
    ASSERT_EQ(after.status, 0) << after.err;
    nuvd = json_member(after.out, "nuvd");
    EXPECT_TRUE(has(nuvd, "\"running\":true,\"pids\":[" + std::to_string(daemon.pid) + "]"))
        << nuvd;
    EXPECT_TRUE(has(nuvd, "\"hello_failures\":0,\"gave_up\":false")) << nuvd;
    EXPECT_EQ(json_member(after.out, "supported_cache"),
              "{\"present\":true,\"generation\":5,\"owner\":0,\"trusted\":true,\"supported\":"
              "true}");

    ToolRun text = nuvctl({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(
        has(text.out, "  process          running, pid " + std::to_string(daemon.pid) + "\n"))
        << text.out;
    EXPECT_TRUE(has(text.out, "  hello failures   0 (/opt/qeld/tmp/nuvd.txt)\n")) << text.out;
    EXPECT_EQ(text.err, "");
}

// A switch counts for the daemons only as a regular file that root owns,
// under a single name: nuvctl replaces a symbolic or hard link planted at
// the path (leaving the file it names alone), and the daemon started
// afterwards writes its debug lines.
TEST_F(NuvctlTest, DebugOnThenADaemonStartShowsItsDebugLines)
{
    std::ofstream("/tmp/victim") << "keep\n";
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/nuvd.text"), 0);
    ASSERT_EQ(link("/tmp/victim", "/tmp/qeldebug.text"), 0);
    ToolRun planted = nuvctl({"status"});
    EXPECT_TRUE(has(planted.out, "  general          off: a symbolic link (/tmp/nuvd.text)\n"))
        << planted.out;
    EXPECT_TRUE(has(planted.out, "  library          off: a hard link, one of 2 names of the file "
                                 "(/tmp/qeldebug.text)\n"))
        << planted.out;

    ToolRun on = nuvctl({"debug", "on", "general", "lib:utils"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_TRUE(has(on.out, "read their switches when they start")) << on.out;
    for (const char *path : {"/tmp/nuvd.text", "/tmp/qeldebug.text", "/tmp/utils.text"}) {
        struct stat st {
        };
        ASSERT_EQ(lstat(path, &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_nlink, 1u) << path;
    }
    EXPECT_EQ(tool_read_file("/tmp/victim"), "keep\n");
    ToolRun json = nuvctl({"status", "--json"});
    EXPECT_EQ(json_member(json.out, "debug"),
              "{\"library\":true,\"library_modules\":[\"utils\"],\"general\":true,"
              "\"channel_dump\":false,\"agentx_dump\":false}");

    syslog_mark();
    ASSERT_TRUE(bmcsim_start(sim));
    Program daemon;
    ASSERT_TRUE(daemon.start(NUVD_PATH));
    SyslogLine line;
    EXPECT_TRUE(syslog_wait_for(std::string("nuvd version ") + NUV_VERSION, 10000, &line));
    EXPECT_TRUE(syslog_wait_for("nuvd Top of main", 10000));
    EXPECT_EQ(line.ident, "qeld");

    // The library's lines, as nuvctl's own use of the library shows them.
    syslog_mark();
    ASSERT_EQ(nuvctl({"supported"}).status, 0);
    EXPECT_TRUE(syslog_wait_for("utils: check if system is supported...", 5000));

    ToolRun off = nuvctl({"debug", "off", "general", "lib"});
    ASSERT_EQ(off.status, 0) << off.err;
    for (const char *path : {"/tmp/nuvd.text", "/tmp/qeldebug.text", "/tmp/utils.text"})
        EXPECT_FALSE(nuvrev_file_exists(path)) << path;
    EXPECT_TRUE(has(nuvctl({"debug", "off", "agentx"}).out, "none of these switches was on"));
}

TEST_F(NuvctlTest, NvramSetGetAndAMissingVariable)
{
    ASSERT_TRUE(bmcsim_start(sim));
    ToolRun missing = nuvctl({"nvram", "get", "RZHVM6"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "nuvctl: nvram get RZHVM6: not found (status 0x88)\n");
    // status reads the setting without creating it.
    EXPECT_TRUE(
        has(json_member(nuvctl({"status", "--json"}).out, "nuvrev"), "\"reverse_setting\":null"));
    EXPECT_EQ(bmcsim_ctl(sim, "nvram get RZHVM6").back(), "error: no variable RZHVM6");

    ToolRun set = nuvctl({"nvram", "set", "RZHVMA", "a0860100"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "RZHVMA a0860100 stored\n");
    EXPECT_EQ(bmcsim_ctl(sim, "nvram get RZHVMA").front(), "a0860100");
    ToolRun get = nuvctl({"nvram", "get", "RZHVMA"});
    EXPECT_EQ(get.out, "RZHVMA a0860100\n");
    // A value longer than asked for is refused, not shown empty.
    ToolRun cut = nuvctl({"nvram", "get", "--size", "2", "RZHVMA"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "nuvctl: nvram get RZHVMA: the value is 4 bytes, more than --size 2\n");
    EXPECT_EQ(cut.out, "");
}

TEST_F(NuvctlTest, DebugOnRefusesToRunAsAnotherUser)
{
    ToolRun r = tool_run_as(65534, NUVCTL_PATH, {"debug", "on", "general"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nuvctl: debug on: must run as root (a switch counts only for a file root "
                     "owns)\n");
    EXPECT_FALSE(nuvrev_file_exists("/tmp/nuvd.text"));
}

using NuvctlReverse = NuvrevTest;

// The test plays the host's service start-up: it starts nuvrev again each
// time it exits. An agent is connected, so that the listener, which looks
// for its stop request only while it serves one, stops too.
TEST_F(NuvctlReverse, OffStopsNuvrevAndOnStartsItAgain)
{
    start_all();
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ToolRun st = nuvctl({"status", "--json"});
    std::string rev = json_member(st.out, "nuvrev");
    EXPECT_TRUE(has(rev, "\"running\":true")) << rev;
    EXPECT_TRUE(has(rev, "\"reverse_setting\":1,\"host_snmp_enabled\":true,\"trap_destinations\":"
                         "[{\"address\":\"127.0.0.1\",\"community\":\"public\"}]"))
        << rev;

    ToolRun off = nuvctl({"reverse", "--wait", "20", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(has(off.out, "reverse mode       off: RZHVM6 = 00 written to the BMC\n"))
        << off.out;
    EXPECT_TRUE(has(off.out, "trap session       took its stop request")) << off.out;
    EXPECT_TRUE(has(off.out, "agent listener     took its stop request")) << off.out;
    ASSERT_TRUE(daemon.wait_exit(20000));
    close(agent);
    EXPECT_EQ(daemon.status, 1);
    EXPECT_EQ(bmcsim_ctl(sim, "nvram get RZHVM6").front(), "00");

    syslog_mark();
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV disabled.", 10000));
    ToolRun on = nuvctl({"reverse", "--wait", "20", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_TRUE(has(on.out, "nuvrev             took the restart marker and exited")) << on.out;
    ASSERT_TRUE(daemon.wait_exit(20000));
    EXPECT_EQ(daemon.status, 1);
    EXPECT_EQ(bmcsim_ctl(sim, "nvram get RZHVM6").front(), "01");

    syslog_mark();
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(syslog_wait_for("nuvrev:  Reverse NUV enabled and Host SNMP enabled.", 10000));
    EXPECT_TRUE(bmc.wait_connected(2)) << daemon.output();
}

using NuvctlTrap = NuvrevTest;

TEST_F(NuvctlTrap, ReachesTheTrapDestinationWithEveryType)
{
    start_all();
    ToolRun r = nuvctl({"trap",
                        "--uptime",
                        "4321",
                        "1.3.6.1.4.1.232.0.42",
                        "1.3.6.1.4.1.9.1",
                        "i",
                        "-7",
                        "1.3.6.1.4.1.9.2",
                        "u",
                        "4000000000",
                        "1.3.6.1.4.1.9.3",
                        "c",
                        "9",
                        "1.3.6.1.4.1.9.4",
                        "t",
                        "150",
                        "1.3.6.1.4.1.9.5",
                        "a",
                        "198.51.100.1",
                        "1.3.6.1.4.1.9.6",
                        "o",
                        ".1.3.6.1.4.1.232.0.11",
                        "1.3.6.1.4.1.9.7",
                        "s",
                        "power supply 2",
                        "1.3.6.1.4.1.9.8",
                        "x",
                        "410042",
                        "1.3.6.1.4.1.9.9",
                        "n",
                        "-",
                        "1.3.6.1.4.1.9.10",
                        "s",
                        ""});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sink.wait_count(1));
    LoggedTrap t = sink.traps()[0];
    EXPECT_EQ(t.enterprise, ".1.3.6.1.4.1.232");
    EXPECT_EQ(t.specific, 42);
    EXPECT_EQ(t.timestamp, 4321);
    // A Null value is not re-sent; the bindings after it are.
    EXPECT_EQ(t.bindings, (std::vector<std::string>{
                              ".1.3.6.1.4.1.9.1 = INTEGER: -7",
                              ".1.3.6.1.4.1.9.2 = Gauge32: 4000000000",
                              ".1.3.6.1.4.1.9.3 = Counter32: 9",
                              ".1.3.6.1.4.1.9.4 = Timeticks: (150) 0:00:01.50",
                              ".1.3.6.1.4.1.9.5 = IpAddress: 198.51.100.1",
                              ".1.3.6.1.4.1.9.6 = OID: .1.3.6.1.4.1.232.0.11",
                              ".1.3.6.1.4.1.9.7 = STRING: \"power supply 2\"",
                              ".1.3.6.1.4.1.9.8 = Hex-STRING: 41 00 42 ",
                              ".1.3.6.1.4.1.9.10 = \"\"",
                          }))
        << t.raw;
}

TEST_F(NuvctlTest, TrapWithoutAListenerFailsWithOneLine)
{
    ToolRun r = nuvctl({"trap", "1.3.6.1.4.1.232.0.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nuvctl: trap: /opt/qeld/sockets/agentx/nuvd: connect: No such file or "
                     "directory\n");
    EXPECT_EQ(r.out, "");
}

} // namespace
