// nuvctl against the BMC emulator and the real daemons, inside the sandbox:
// what status shows before and after a start, debug switches that a daemon
// starting afterwards obeys, the reverse mode switched off and on again
// with the daemon following it, a notification that reaches the trap
// destination, the check of the host SNMP configuration, the resets of
// nuvd's give-up state and of the supported-check cache, files written
// without following links, and what another user than root is told.
#include "nuv_version.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvrev_fixture.h"
#include "tests/system/stats_entry.h"
#include "tests/system/tool_run.h"
#include "utils/run_files.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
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

// A stream connection to the Unix socket at `path`, or -1.
int unix_connect(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0)
        return fd;
    close(fd);
    return -1;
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
    EXPECT_TRUE(has(text.out, "  process          running, pid " + std::to_string(daemon.pid) +
                                  " listener\n"))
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

// A case shows as its name in test output.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

// The host SNMP configuration with `targets` on line 5 (and `enable` on
// line 3).
std::string snmp_xml_with(const std::string &targets, const std::string &enable = "true")
{
    return "<config>\n  <snmpSettings>\n    <enable>" + enable +
           "</enable>\n    <port>161</port>\n    <targets>" + targets +
           "</targets>\n  </snmpSettings>\n</config>\n";
}

// The lines of `text` that begin with `head`.
std::vector<std::string> lines_beginning(const std::string &text, const std::string &head)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0)
            out.push_back(line);
    }
    return out;
}

struct CheckCase {
    const char *name;
    std::string xml;
    int status;
    std::vector<std::string> used;     // the "trap destination" lines
    std::vector<std::string> warnings; // the "warning: " lines, without the head
    // The last line when nothing is lost.
    std::string last = "nothing is lost";
};

const std::string NO_TRAP_SENT =
    "no trap is sent: nuvrev re-sends traps only while the host's SNMP agent is enabled";
const std::string NO_XML = "no well-formed XML (";
const std::string NO_XML_END = "): the host's SNMP service may not read it as nuvrev does";

void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string dest(int n, const std::string &address, int community_len)
{
    return "trap destination " + std::to_string(n) + "  [" + address + "] port 162, community of " +
           std::to_string(community_len) + " character" + (community_len == 1 ? "" : "s");
}

class NuvctlCheck : public ::testing::TestWithParam<CheckCase>
{
};

// Each shape that nuvrev's reader takes without a word is warned about
// (and only that), with exit 1; a clean file gives exit 0. The check
// writes nothing to the system log.
TEST_P(NuvctlCheck, WarnsAboutWhatNuvrevWouldLose)
{
    const CheckCase &c = GetParam();
    std::ofstream("/etc/vmware/snmp.xml") << c.xml;
    syslog_mark();
    ToolRun r = nuvctl({"check"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_beginning(r.out, "trap destination "), c.used) << r.out;
    std::vector<std::string> warnings;
    for (const std::string &w : lines_beginning(r.out, "warning: "))
        warnings.push_back(w.substr(9));
    EXPECT_EQ(warnings, c.warnings) << r.out;
    EXPECT_TRUE(has(r.out, c.status == 0 ? "\n" + c.last + "\n" : " lost\n")) << r.out;
    EXPECT_FALSE(c.status != 0 && has(r.out, "nothing is lost")) << r.out;
    ASSERT_TRUE(syslog_sync());
    EXPECT_TRUE(syslog_since_mark().empty()) << syslog_since_mark().front().raw;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NuvctlCheck,
    ::testing::Values(
        CheckCase{"clean",
                  snmp_xml_with("127.0.0.1@162 public;localhost@162 c2;[::1]@162 c3"),
                  0,
                  {dest(1, "127.0.0.1", 6), dest(2, "localhost", 2), dest(3, "[::1]", 2)},
                  {}},
        CheckCase{
            "disabled", snmp_xml_with("127.0.0.1@162 public", "false"), 0, {}, {}, NO_TRAP_SENT},
        CheckCase{"disabled_and_no_xml",
                  "enable false\ntargets none\n",
                  1,
                  {},
                  {NO_XML + "line 1: text before the root element" + NO_XML_END}},
        CheckCase{"enabled_but_no_xml",
                  "<config><enable>true</enable>\n<targets>127.0.0.1@162 a&b</targets></config>\n",
                  1,
                  {dest(1, "127.0.0.1", 3)},
                  {NO_XML + "line 2: a '&' that begins no reference (write &amp;)" + NO_XML_END}},
        CheckCase{"past_the_first_three",
                  snmp_xml_with("127.0.0.1@162 a;127.0.0.2@162 b;127.0.0.3@162 c;127.0.0.4@162 "
                                "d;127.0.0.5@162 e"),
                  1,
                  {dest(1, "127.0.0.1", 1), dest(2, "127.0.0.2", 1), dest(3, "127.0.0.3", 1)},
                  {"line 5: [127.0.0.4@162 d;127.0.0.5@162 e] dropped: only the first 3 entries "
                   "become trap destinations (the rest of a line with a dropped entry is not "
                   "read)"}},
        CheckCase{"an_entry_without_at_swallows_the_next",
                  snmp_xml_with("127.0.0.1 public;127.0.0.2@162 c2"),
                  1,
                  {dest(1, "127.0.0.1 public;127.0.0.2", 2)},
                  {"trap destination 1: address [127.0.0.1 public;127.0.0.2] holds a ';': an "
                   "entry without '@' before it swallowed the next"}},
        CheckCase{"an_entry_without_at_at_the_end",
                  snmp_xml_with("127.0.0.1@162 public;127.0.0.2 c2"),
                  1,
                  {dest(1, "127.0.0.1", 6)},
                  {"line 5: [127.0.0.2 c2] has no '@': not read"}},
        CheckCase{"over_long_address_and_community",
                  snmp_xml_with(std::string(48, 'h') + "@162 a;127.0.0.2@162 " +
                                std::string(128, 'c') + ";127.0.0.3@162 ok"),
                  1,
                  {dest(1, "127.0.0.3", 2)},
                  {"line 5: entry [" + std::string(48, 'h') +
                       "] skipped: its address is longer than 47 characters",
                   "line 5: entry [127.0.0.2] skipped: its community is longer than 127 "
                   "characters"}},
        CheckCase{"no_community",
                  snmp_xml_with("127.0.0.1@162;127.0.0.2@162 c2"),
                  1,
                  {dest(1, "127.0.0.2", 2)},
                  {"line 5: entry [127.0.0.1@162] skipped: no blank and community after its "
                   "'@'"}},
        CheckCase{
            "addresses_that_name_nothing",
            snmp_xml_with("192.0.2.300@162 a;no-such-host.invalid@162 b;[::zz]@162 c"),
            1,
            {dest(1, "192.0.2.300", 1), dest(2, "no-such-host.invalid", 1), dest(3, "[::zz]", 1)},
            {"trap destination 1: address [192.0.2.300] is no IPv4 or IPv6 address and no "
             "host name that resolves: no trap goes there",
             "trap destination 2: address [no-such-host.invalid] is no IPv4 or IPv6 "
             "address and no host name that resolves: no trap goes there",
             "trap destination 3: address [[::zz]] is no IPv4 or IPv6 address and no host "
             "name that resolves: no trap goes there"}},
        CheckCase{"link_local_addresses_and_their_scopes",
                  snmp_xml_with("fe80::1@162 a;fe80::1%nosuch@162 b;fe80::1%lo@162 c"),
                  1,
                  {dest(1, "fe80::1", 1), dest(2, "fe80::1%nosuch", 1), dest(3, "fe80::1%lo", 1)},
                  {"trap destination 1: address [fe80::1]: a link-local address needs its "
                   "interface (address%interface): no trap goes there",
                   "trap destination 2: address [fe80::1%nosuch]: its scope names no interface: "
                   "no trap goes there"}},
        CheckCase{"a_scope_where_none_belongs",
                  snmp_xml_with("::1%lo@162 a;[2001:db8::5%1]@162 b"),
                  1,
                  {dest(1, "::1%lo", 1), dest(2, "[2001:db8::5%1]", 1)},
                  {"trap destination 1: address [::1%lo]: a scope is only for a link-local "
                   "address: no trap goes there"}},
        CheckCase{"blanks_around_an_address_or_a_community",
                  snmp_xml_with("127.0.0.1@162 a ; 127.0.0.2@162 b"),
                  1,
                  {dest(1, "127.0.0.1", 2), dest(2, " 127.0.0.2", 1)},
                  {"trap destination 1: its community begins or ends with a blank, which is "
                   "sent with it",
                   "trap destination 2: address [ 127.0.0.2] begins or ends with a blank (one "
                   "written after a ';' is part of the address)"}},
        CheckCase{"a_port_that_is_not_used",
                  snmp_xml_with("127.0.0.1@1162 public"),
                  1,
                  {dest(1, "127.0.0.1", 6)},
                  {"line 5: port [1162] is not used: traps go to port 162"}},
        CheckCase{"enable_written_another_way",
                  snmp_xml_with("127.0.0.1@162 public", "TRUE"),
                  1,
                  {},
                  {"line 3: [<enable>TRUE] does not enable: only \"<enable>true\" does"}},
        CheckCase{"targets_across_lines",
                  "<enable>true</enable>\n<targets>127.0.0.1@162 public\n</targets>\n",
                  1,
                  {},
                  {NO_XML + "line 2: a second root element" + NO_XML_END,
                   "line 2: [<targets>127.0.0.1@162 public] has no \"</targets>\" on its line: "
                   "not read (a targets element is read only on one line)",
                   "no trap destinations: nuvrev re-sends no trap"}}),
    case_name<CheckCase>);

TEST_F(NuvctlTest, CheckOfAFileThatCannotBeRead)
{
    ToolRun r = nuvctl({"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "/etc/vmware/snmp.xml: cannot be read (No such file or directory): nuvrev "
                     "counts the host's SNMP as disabled and idles\n");
    // An empty file, or one of blanks alone, is no configuration either.
    for (const char *text : {"", " \n\t\n"}) {
        std::ofstream("/etc/vmware/snmp.xml") << text;
        ToolRun empty = nuvctl({"check"});
        EXPECT_EQ(empty.status, 1) << empty.out;
        EXPECT_EQ(empty.out, std::string("/etc/vmware/snmp.xml: ") +
                                 (*text ? "empty but for blanks" : "empty") +
                                 ": nuvrev counts the host's SNMP as disabled and idles\n");
    }
    ASSERT_EQ(unlink("/etc/vmware/snmp.xml"), 0);
    ASSERT_EQ(mkdir("/etc/vmware/snmp.xml", 0755), 0);
    std::ofstream("/tmp/candidate.xml") << snmp_xml_with("127.0.0.1@162 public");
    // --file checks a file before it is put in place, the option after
    // nothing but written as an operand would be.
    EXPECT_EQ(nuvctl({"check"}).status, 1);
    ToolRun other = nuvctl({"check", "--file", "/tmp/candidate.xml"});
    EXPECT_EQ(other.status, 0) << other.out;
    EXPECT_TRUE(has(other.out, "/tmp/candidate.xml: host SNMP enabled\n")) << other.out;
}

// status reads the host SNMP configuration with nuvrev's reader, whose
// LOG_ERR lines for a skipped entry are the daemon's to write: neither
// form of status writes anything to the system log.
TEST_F(NuvctlTest, StatusWritesNothingToTheSystemLogForASkippedEntry)
{
    ASSERT_TRUE(bmcsim_start(sim));
    std::ofstream("/etc/vmware/snmp.xml")
        << snmp_xml_with("127.0.0.1@162;" + std::string(48, 'h') + "@162 a;127.0.0.2@162 c2");
    syslog_mark();
    ToolRun text = nuvctl({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(has(text.out, "  trap destinations  127.0.0.2, community \"c2\"\n")) << text.out;
    EXPECT_FALSE(has(text.out, "127.0.0.1")) << text.out;
    ToolRun json = nuvctl({"status", "--json"});
    EXPECT_TRUE(has(json.out, "\"trap_destinations\":[{\"address\":\"127.0.0.2\","
                              "\"community\":\"c2\"}]"))
        << json.out;
    ToolRun check = nuvctl({"status", "--check"});
    EXPECT_TRUE(has(check.out, "nuvrev not to run: the reverse mode is off")) << check.out;
    ASSERT_TRUE(syslog_sync());
    std::vector<SyslogLine> logged = syslog_since_mark();
    EXPECT_TRUE(logged.empty()) << logged.front().raw;
}

// nuvd gave up (or is about to): `reset give-up` removes the flag and sets
// the count back, so that the running listener serves the next agent
// instead of giving up.
TEST_F(NuvctlTest, ResetGiveUpLetsTheRunningNuvdServe)
{
    ASSERT_TRUE(bmcsim_start(sim));
    Program daemon;
    ASSERT_TRUE(daemon.start(NUVD_PATH));
    ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(NUVD_COUNT); }, 10000));
    std::ofstream(NUVD_COUNT) << "8 \nMon Jan  5 10:00:00 UTC 2026\nUnable to communicate\n";
    std::ofstream("/opt/qeld/tmp/shutdown_qel") << "";

    ToolRun r = nuvctl({"reset", "give-up"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "give-up flag       removed (/opt/qeld/tmp/shutdown_qel)\n"
                     "hello failures     0, was \"8 \" (/opt/qeld/tmp/nuvd.txt)\n"
                     "nuvd               running, pid " +
                         std::to_string(daemon.pid) + ": its next connection is served\n");
    EXPECT_FALSE(nuvrev_file_exists("/opt/qeld/tmp/shutdown_qel"));
    EXPECT_EQ(tool_read_file(NUVD_COUNT), "0\n");

    syslog_mark();
    int agent = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            agent = unix_connect("/opt/qeld/sockets/agentx/bmc");
            return agent >= 0;
        },
        5000));
    EXPECT_TRUE(syslog_wait_for("[nuvd]: NUVD Proxy Connected.", 10000));
    EXPECT_EQ(syslog_count("Unable to communicate to Kzo."), 0);
    EXPECT_FALSE(nuvrev_file_exists("/opt/qeld/tmp/shutdown_qel"));
    close(agent);

    ToolRun again = nuvctl({"reset", "give-up"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(has(again.out, "give-up flag       nothing there (/opt/qeld/tmp/shutdown_qel)\n"))
        << again.out;
}

// `reset supported` removes a cache that says "not supported", and the
// next check asks the BMC again.
TEST_F(NuvctlTest, ResetSupportedMakesTheNextCheckAskTheBmc)
{
    ASSERT_TRUE(bmcsim_start(sim));
    std::ofstream("/opt/qeld/tmp/kzostatus") << "Kzo4\r\n";
    EXPECT_EQ(nuvctl({"supported"}).status, 1);
    ToolRun r = nuvctl({"reset", "supported"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "supported cache    removed (/opt/qeld/tmp/kzostatus: \"Kzo4\")\n"
                     "the next check of nuvd, nuvrev or nuvctl supported asks the BMC\n");
    EXPECT_EQ(nuvctl({"supported"}).status, 0);
    EXPECT_EQ(tool_read_file("/opt/qeld/tmp/kzostatus"), "Kzo5\r\n");
    ASSERT_EQ(unlink("/opt/qeld/tmp/kzostatus"), 0);
    EXPECT_EQ(nuvctl({"reset", "supported"}).out,
              "supported cache    nothing there (/opt/qeld/tmp/kzostatus)\n"
              "the next check of nuvd, nuvrev or nuvctl supported asks the BMC\n");
}

struct LinkCase {
    const char *name;
    const char *path; // where the link is planted
    std::vector<std::string> args;
    std::string err;
};

// A file that nuvctl writes is never written through a link: the command
// fails naming it, and the link's target is neither changed nor created.
TEST_F(NuvctlTest, FilesItWritesAreNotFollowedThroughALink)
{
    const LinkCase cases[] = {
        {"count file",
         "/opt/qeld/tmp/nuvd.txt",
         {"reset", "give-up"},
         "nuvctl: reset: /opt/qeld/tmp/nuvd.txt: a symbolic link, left alone\n"},
        {"stop request",
         "/opt/qeld/tmp/nuvrevqelstop.text",
         {"reverse", "off", "--wait", "0"},
         "nuvctl: reverse off: /opt/qeld/tmp/nuvrevqelstop.text: a symbolic link, left alone\n"},
    };
    ASSERT_TRUE(bmcsim_start(sim));
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream("/tmp/victim") << "keep\n";
        ASSERT_EQ(symlink("/tmp/victim", c.path), 0);
        ToolRun r = nuvctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(tool_read_file("/tmp/victim"), "keep\n");
        // The same through a dangling link: nothing is created at its target.
        ASSERT_EQ(unlink(c.path), 0);
        ASSERT_EQ(symlink("/tmp/created-through-a-link", c.path), 0);
        EXPECT_EQ(nuvctl(c.args).status, 1);
        EXPECT_FALSE(nuvrev_file_exists("/tmp/created-through-a-link"));
        unlink(c.path);
    }
}

struct OtherUserCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out; // a part of standard output, "" for none
    std::string err; // the whole of standard error
};

void PrintTo(const OtherUserCase &c, std::ostream *os)
{
    *os << c.name;
}

class NuvctlOtherUser : public ::testing::TestWithParam<OtherUserCase>
{
  protected:
    BmcsimRun sim;
    void TearDown() override { bmcsim_stop(sim); }
};

// Another user than root is told that what was asked needs root, not what
// the channel search or the check would have made of it.
TEST_P(NuvctlOtherUser, IsToldWhatNeedsRoot)
{
    const OtherUserCase &c = GetParam();
    ASSERT_TRUE(bmcsim_start(sim));
    ToolRun r = tool_run_as(65534, NUVCTL_PATH, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.out.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_TRUE(has(r.out, c.out)) << r.out;
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NuvctlOtherUser,
    ::testing::Values(
        OtherUserCase{"status",
                      {"status"},
                      0,
                      "  reverse setting  not read: opening a BMC channel needs root\n",
                      ""},
        OtherUserCase{"supported",
                      {"supported"},
                      1,
                      "",
                      "nuvctl: supported: asking the BMC needs root to open a channel (no "
                      "trusted cache file /opt/qeld/tmp/kzostatus)\n"},
        OtherUserCase{"nvram_get",
                      {"nvram", "get", "RZHVM6"},
                      1,
                      "",
                      "nuvctl: nvram get RZHVM6: opening a BMC channel needs root\n"},
        OtherUserCase{"debug_off",
                      {"debug", "off"},
                      1,
                      "",
                      "nuvctl: debug off: must run as root (the switch files that count are "
                      "root's)\n"},
        OtherUserCase{"reverse",
                      {"reverse", "off"},
                      1,
                      "",
                      "nuvctl: reverse: must run as root (it opens a BMC channel and writes "
                      "nuvrev's flag files)\n"},
        OtherUserCase{"reset",
                      {"reset", "give-up"},
                      1,
                      "",
                      "nuvctl: reset give-up: must run as root (the files are root's)\n"}),
    case_name<OtherUserCase>);

// With a cache file root trusts, the check needs no channel, and another
// user gets its answer.
TEST_F(NuvctlTest, SupportedFromTheCacheForAnotherUser)
{
    std::ofstream("/opt/qeld/tmp/kzostatus") << "Kzo5\r\n";
    ASSERT_TRUE(bmcsim_start(sim));
    ToolRun r = tool_run_as(65534, NUVCTL_PATH, {"supported"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "supported: the BMC is of generation 5\n");
}

// A BMC that gives no status record: the check fails, nothing is cached,
// and nuvctl says so rather than "not supported"; a BMC of another
// generation is not supported, and the cache says which.
TEST_F(NuvctlTest, SupportedTellsABmcThatDidNotAnswerFromOneNotSupported)
{
    ASSERT_TRUE(bmcsim_start(sim, {"--fault", "all short 16 cmd 0x0002"}));
    ToolRun r = nuvctl({"supported"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nuvctl: supported: the BMC did not answer (no channel, or no status "
                     "record): nothing was cached, and the next check of nuvd, nuvrev or nuvctl "
                     "supported asks again\n");
    EXPECT_FALSE(nuvrev_file_exists("/opt/qeld/tmp/kzostatus"));
    bmcsim_stop(sim);

    ASSERT_TRUE(bmcsim_start(sim, {"--generation", "4"}));
    ToolRun four = nuvctl({"supported"});
    EXPECT_EQ(four.status, 1);
    EXPECT_EQ(four.out, "not supported: the BMC is of generation 4, not 5 (cache file "
                        "/opt/qeld/tmp/kzostatus)\n");
    EXPECT_EQ(four.err, "");
}

TEST_F(NuvctlTest, SupportedWithoutTheChannelDriverSaysSo)
{
    ASSERT_TRUE(bmcsim_start(sim, {"--no-presence"}));
    ToolRun r = nuvctl({"supported"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nuvctl: supported: the BMC channel driver is missing "
                     "(/vmfs/devices/vrkzo-d0ccb0)\n");
    EXPECT_EQ(r.out, "");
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
    EXPECT_TRUE(has(rev, "\"state\":\"running\"")) << rev;
    // The main process and its agent trap listener, each named.
    long long listener = stats_entry_value(run_file_path(NUVREV_STATS_FILE), "listener_pid");
    ToolRun text = nuvctl({"status"});
    EXPECT_TRUE(has(text.out, "  process            running, pid " + std::to_string(daemon.pid) +
                                  " main, " + std::to_string(listener) + " agent listener\n"))
        << text.out;
    EXPECT_TRUE(has(rev, "\"reverse_setting\":1,\"host_snmp_enabled\":true,\"trap_destinations\":"
                         "[{\"address\":\"127.0.0.1\",\"community\":\"public\"}]"))
        << rev;

    ToolRun off = nuvctl({"reverse", "off", "--wait", "20"});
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
    // Idle: one process, which status and trap name so.
    std::string idle_pid = std::to_string(daemon.pid);
    ToolRun idle = nuvctl({"status"});
    EXPECT_TRUE(has(idle.out, "  process            idle, pid " + idle_pid +
                                  " main: the reverse mode is off; it waits for the restart "
                                  "marker (/opt/qeld/tmp/nuvrevrestart.text)\n"))
        << idle.out;
    std::string idle_json = json_member(nuvctl({"status", "--json"}).out, "nuvrev");
    EXPECT_TRUE(has(idle_json, "\"state\":\"idle\",\"idle_reason\":\"the reverse mode is off\""))
        << idle_json;
    ToolRun trap = nuvctl({"trap", "1.3.6.1.4.1.232.0.42"});
    EXPECT_EQ(trap.status, 1);
    EXPECT_EQ(trap.err, "nuvctl: trap: nuvrev is idle (pid " + idle_pid +
                            "): it found the reverse mode or the host's SNMP agent off at its "
                            "start (nuvctl status tells which); nothing handed over\n");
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

// With no agent connected the listener does not see its stop request: after
// `reverse off` it outlives its main process. `reverse on` then tells that
// nuvrev is not running, names the listener as its last run's, and writes
// no restart marker for it (no idle nuvrev would take one).
TEST_F(NuvctlReverse, OnAfterOffWithOnlyTheLastRunsListenerLeftSaysNotRunning)
{
    start_all();
    long long listener = stats_entry_value(run_file_path(NUVREV_STATS_FILE), "listener_pid");
    ASSERT_GT(listener, 0);
    ToolRun off = nuvctl({"reverse", "off", "--wait", "1"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(has(off.out, "agent listener     stop request still pending")) << off.out;
    ASSERT_TRUE(daemon.wait_exit(20000));
    char state = faults_state(static_cast<pid_t>(listener));
    ASSERT_TRUE(state != 0 && state != 'Z') << "the listener has ended";

    ToolRun on = nuvctl({"reverse", "--wait", "0", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "reverse mode       on: RZHVM6 = 01 written to the BMC\n"
                      "nuvrev             not running; it reads the setting when it starts\n"
                      "agent listener     pid " +
                          std::to_string(listener) + ", of its last run\n");
    EXPECT_FALSE(nuvrev_file_exists("/opt/qeld/tmp/nuvrevrestart.text"));
    EXPECT_EQ(bmcsim_ctl(sim, "nvram get RZHVM6").front(), "01");
}

using NuvctlUnreadSetting = NuvrevTest;

// nuvrev reads a setting it cannot read again until the BMC answers: the
// check reports the failing read as a failure, with nuvrev's count of its
// own, and once nuvrev runs, its failures within the window.
TEST_F(NuvctlUnreadSetting, StatusCheckReportsTheFailingReadAsAFailure)
{
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    write_localcli("192.0.2.7");
    std::ofstream("/opt/qeld/tmp/kzostatus") << "Kzo5\r\n";
    ASSERT_TRUE(bmcsim_start(sim, {"--var", "RZHVM6=01", "--held", "0-15"}));
    Program forward;
    ASSERT_TRUE(forward.start(NUVD_PATH));
    ASSERT_TRUE(daemon.start());
    const std::string counter = "setting_reads_failed[no_channel]";
    const std::string stats = run_file_path(NUVREV_STATS_FILE);
    ASSERT_TRUE(wait_until([&] { return stats_entry_value(stats, counter) >= 2; }, 20000))
        << daemon.output();
    ASSERT_TRUE(wait_until(
        [] { return nuvrev_file_exists(run_file_path(NUVD_STATS_FILE).c_str()); }, 10000));

    ToolRun unread = nuvctl({"status", "--check"});
    EXPECT_EQ(unread.status, 1) << unread.out;
    EXPECT_TRUE(has(unread.out, "NUV WARNING - the reverse-mode setting cannot be read: no free "
                                "BMC channel, nuvrev: " +
                                    counter + " "))
        << unread.out;

    for (int n = 0; n < 16; n++)
        ASSERT_TRUE(bmcsim_ctl_ok(sim, "release " + std::to_string(n)));
    ASSERT_TRUE(syslog_wait_for("[nuvd]: BMC Reverse Proxy Connected.", 20000)) << daemon.output();
    ToolRun running = nuvctl({"status", "--check"});
    EXPECT_EQ(running.status, 1) << running.out;
    EXPECT_TRUE(has(running.out, "NUV WARNING - nuvrev: " + counter + " ")) << running.out;
    EXPECT_FALSE(has(running.out, "cannot be read")) << running.out;
}

using NuvctlShutdown = NuvrevTest;

// The host's pending shutdown, as its timer tells it, and apart from the
// processes of the daemon that started it.
TEST_F(NuvctlShutdown, StatusShowsThePendingShutdownApartFromTheDaemon)
{
    start_all();
    ToolRun none = nuvctl({"status", "--json"});
    EXPECT_EQ(json_member(none.out, "shutdown"), "{\"pending\":false}") << none.out;

    std::string reason = std::string("maintenance") + '\0';
    ASSERT_TRUE(bmc.send(channel_packet(0x0195, 1, 1, 36000, Bytes(reason.begin(), reason.end()))));
    ASSERT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));
    ToolRun st = nuvctl({"status", "--json"});
    ASSERT_EQ(st.status, 0) << st.err;
    std::string shutdown = json_member(st.out, "shutdown");
    size_t at = shutdown.find("\"timer_pid\":");
    ASSERT_NE(at, std::string::npos) << shutdown;
    std::string timer = std::to_string(atoi(shutdown.c_str() + at + 12));
    // 36000 s are 36 s in the daemon's test build.
    EXPECT_TRUE(has(shutdown, "{\"pending\":true,\"command\":\"reboot\",\"started\":false,"
                              "\"seconds_left\":3"))
        << shutdown;
    std::string rev = json_member(st.out, "nuvrev");
    EXPECT_FALSE(has(rev, timer)) << "the timer is not one of nuvrev's processes: " << rev;
    ToolRun text = nuvctl({"status"});
    EXPECT_TRUE(has(text.out, " s (timer pid " + timer + ")\n")) << text.out;

    ASSERT_TRUE(bmc.send(channel_packet(0x0195, 3, 2, 0, Bytes(reason.begin(), reason.end()))));
    ASSERT_TRUE(syslog_wait_for("Shutdown due to maintenance has been Aborted.", 10000));
    EXPECT_EQ(json_member(nuvctl({"status", "--json"}).out, "shutdown"), "{\"pending\":false}");
}

constexpr const char *RUNNING_MARKER = "/opt/qeld/tmp/nuvrevrunning.text";
constexpr const char *QEL_STOP = "/opt/qeld/tmp/nuvrevqelstop.text";
const std::string NUVREV_STATS = run_file_path(NUVREV_STATS_FILE);

// "14:03:07": a time of the statistics file as nuvctl writes it.
std::string time_of_day(uint64_t stamp)
{
    time_t t = static_cast<time_t>(stamp);
    tm local{};
    char buf[16] = "";
    localtime_r(&t, &local);
    strftime(buf, sizeof(buf), "%H:%M:%S", &local);
    return buf;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// nuvctl trap against nuvrev_fast: the report of what the listener does
// and of what nuvrev's counters did after the hand-over.
class NuvctlTrap : public NuvrevTest
{
  protected:
    pid_t listener = -1;

    long long count(const std::string &key) { return stats_entry_value(NUVREV_STATS, key); }
    // Everything of the usual setting with `targets`; then waits until the
    // listener waits for an agent (its running marker made).
    void start_listening(const std::string &targets = "127.0.0.1@162 public")
    {
        ASSERT_NO_FATAL_FAILURE(start_all(targets));
        ASSERT_TRUE(wait_until([&] { return count("listener_pid") > 0; }, 10000));
        listener = static_cast<pid_t>(count("listener_pid"));
        ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(RUNNING_MARKER); }, 10000));
    }
    // The report's first two lines: what the listener did before the
    // hand-over (`listener_text`), and the hand-over.
    void expect_handed_over(const std::vector<std::string> &out, const std::string &listener_text)
    {
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0], "listener           " + listener_text);
        EXPECT_EQ(out[1].rfind("handed over        a ", 0), 0u) << out[1];
        const std::string to = "-byte Notify-PDU to /opt/qeld/sockets/agentx/nuvd";
        EXPECT_TRUE(out[1].size() > to.size() &&
                    out[1].compare(out[1].size() - to.size(), to.size(), to) == 0)
            << out[1];
    }
    std::string pid_text() { return " (pid " + std::to_string(listener) + ")"; }
};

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
                        "",
                        "1.3.6.1.4.1.9.11",
                        "x",
                        "0Xde ad:BE ef "});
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
                              ".1.3.6.1.4.1.9.11 = Hex-STRING: DE AD BE EF ",
                          }))
        << t.raw;
}

TEST_F(NuvctlTest, TrapWithoutNuvrevHandsNothingOver)
{
    ToolRun r = nuvctl({"trap", "1.3.6.1.4.1.232.0.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nuvctl: trap: nuvrev is not running (" + NUVREV_STATS +
                         ": no such file): nothing handed over\n");
    EXPECT_EQ(r.out, "");
}

struct TrapOutcomeCase {
    const char *name;
    std::string targets;
    std::string oid;
    int status;
    size_t traps;                    // at the trap sink
    std::vector<std::string> report; // the lines after the hand-over
    std::string err;
};

void PrintTo(const TrapOutcomeCase &c, std::ostream *os)
{
    *os << c.name;
}

class NuvctlTrapOutcome : public NuvctlTrap, public ::testing::WithParamInterface<TrapOutcomeCase>
{
};

// With the listener waiting for an agent, the report shows what became of
// the trap per destination, and exit 0 only when a datagram went out.
TEST_P(NuvctlTrapOutcome, TellsWhatWentOut)
{
    const TrapOutcomeCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_listening(c.targets));
    ToolRun r = nuvctl({"trap", c.oid, "1.3.6.1.4.1.232.5.1", "s", "outcome"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::vector<std::string> out = lines_of(r.out);
    expect_handed_over(out, "waiting for an agent" + pid_text());
    EXPECT_EQ(std::vector<std::string>(out.begin() + std::min<size_t>(2, out.size()), out.end()),
              c.report)
        << r.out;
    EXPECT_EQ(r.err, c.err);
    if (c.traps > 0) {
        EXPECT_TRUE(sink.wait_count(c.traps));
    }
    EXPECT_EQ(sink.traps().size(), c.traps);
}

const std::string DATAGRAMS = "datagrams          ";
const std::string MORE = "                   ";
// A notification OID of 292 characters: its text is longer than nuvrev
// keeps, so the trap has no usable one.
std::string overlong_oid()
{
    std::string oid = "1.3.6.1.4.1.232.0";
    for (int i = 0; i < 25; i++)
        oid += ".4294967295";
    return oid;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NuvctlTrapOutcome,
    ::testing::Values(
        TrapOutcomeCase{"sent",
                        "127.0.0.1@162 public",
                        "1.3.6.1.4.1.232.0.42",
                        0,
                        1,
                        {DATAGRAMS + "127.0.0.1: 1 sent, 0 failed"},
                        ""},
        TrapOutcomeCase{
            "one_of_two_unreachable",
            "127.0.0.1@162 public;192.0.2.99@162 public",
            "1.3.6.1.4.1.232.0.42",
            0,
            1,
            {DATAGRAMS + "127.0.0.1: 1 sent, 0 failed", MORE + "192.0.2.99: 0 sent, 1 failed"},
            ""},
        // A destination's text comes to the terminal escaped.
        TrapOutcomeCase{
            "escaped_destination",
            "odd\x1b[2J@162 public;127.0.0.1@162 public",
            "1.3.6.1.4.1.232.0.42",
            0,
            1,
            {DATAGRAMS + "odd\\x1b[2J: 0 sent, 1 failed", MORE + "127.0.0.1: 1 sent, 0 failed"},
            ""},
        TrapOutcomeCase{"unreachable",
                        "192.0.2.99@162 public",
                        "1.3.6.1.4.1.232.0.42",
                        1,
                        0,
                        {DATAGRAMS + "192.0.2.99: 0 sent, 1 failed"},
                        "nuvctl: trap: nothing sent: the datagrams failed (192.0.2.99)\n"},
        TrapOutcomeCase{"refused",
                        "127.0.0.1@162 public",
                        overlong_oid(),
                        1,
                        0,
                        {DATAGRAMS + "127.0.0.1: 0 sent, 1 failed",
                         "refused            trap_oid: nuvrev refused the trap: no usable "
                         "notification OID"},
                        "nuvctl: trap: nothing sent: nuvrev refused the trap: no usable "
                        "notification OID (traps_refused[trap_oid])\n"},
        TrapOutcomeCase{"no_destination",
                        "",
                        "1.3.6.1.4.1.232.0.42",
                        1,
                        0,
                        {"refused            no_destinations: no trap destination is configured"},
                        "nuvctl: trap: nothing sent: no trap destination is configured "
                        "(traps_refused[no_destinations])\n"}),
    case_name<TrapOutcomeCase>);

// In the pause after an agent hung up the listener takes no agent (the
// fast build's pause is over at once, so the test holds the listener
// still and takes its running marker away, as the pause has them): the
// report names the time it takes the next one and the --wait that covers
// it, nothing goes out yet, exit 3 (queued); a second trap with a --wait
// that covers the pause sees both go out once the listener goes on.
TEST_F(NuvctlTrap, InTheListenersPauseSaysWhenItTakesTheNextAgent)
{
    ASSERT_NO_FATAL_FAILURE(start_listening());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    close(agent);
    // Waiting for an agent again after the pause, its marker made again.
    ASSERT_TRUE(wait_until(
        [&] { return count("agent_hangups") == 1 && faults_waits_for_agent(listener); }, 10000));
    ASSERT_TRUE(nuvrev_file_exists(RUNNING_MARKER));
    ASSERT_EQ(kill(listener, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return faults_state(listener) == 'T'; }, 10000));
    ASSERT_EQ(unlink(RUNNING_MARKER), 0);
    StatsEntry hangup;
    ASSERT_TRUE(stats_entry_find(NUVREV_STATS, "agent_hangups", &hangup));
    std::string next = time_of_day(hangup.stamp + 30);

    ToolRun r = nuvctl({"trap", "--wait", "1", "1.3.6.1.4.1.232.0.42"});
    // Queued, to go out later: not "nothing sent", which a script would
    // send again.
    EXPECT_EQ(r.status, 3);
    std::vector<std::string> out = lines_of(r.out);
    expect_handed_over(out, "in its pause after an agent hung up at " + time_of_day(hangup.stamp) +
                                ": it takes the next agent at " + next + pid_text());
    EXPECT_EQ(out.size(), 2u) << r.out;
    std::regex queued("nuvctl: trap: queued, not sent yet: the listener takes the next agent "
                      "only after its pause, at " +
                      next +
                      "; the PDU waits for it in the socket's backlog; it goes out when taken "
                      "\\(--wait ([0-9]+) waits for it\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, queued)) << r.err;
    // The rest of the pause and the usual watch: at most 30 + 5 s.
    EXPECT_GE(std::stoi(m[1]), 5);
    EXPECT_LE(std::stoi(m[1]), 35);
    EXPECT_EQ(count("notifications_agent"), 0);

    // A --wait that covers the pause sees its trap go out: the one queued
    // before it goes first.
    ToolRun covered;
    std::thread run([&] { covered = nuvctl({"trap", "--wait", "60", "1.3.6.1.4.1.232.0.43"}); });
    bool handed =
        wait_until([] { return has(tool_read_file("/tmp/tool-run.out"), "handed over"); }, 10000);
    EXPECT_TRUE(handed);
    ASSERT_EQ(kill(listener, SIGCONT), 0);
    run.join();
    // The counts cannot tell the two notifications apart: the watch may
    // end with the first one's datagram.
    EXPECT_EQ(covered.status, 0) << covered.out << covered.err;
    EXPECT_TRUE(has(covered.out, "datagrams          127.0.0.1: ")) << covered.out;
    EXPECT_TRUE(sink.wait_count(2));
    EXPECT_EQ(count("notifications_agent"), 2);
}

// nuvctl watches the counts until they rise (the listener held still
// here until a BMC notification has been re-sent), and says that the
// other traffic is in them.
TEST_F(NuvctlTrap, WaitsForTheCountsToRiseAndNamesOtherTraffic)
{
    ASSERT_NO_FATAL_FAILURE(start_listening());
    ASSERT_EQ(kill(listener, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return faults_state(listener) == 'T'; }, 10000));
    ToolRun r;
    std::thread run([&] { r = nuvctl({"trap", "--wait", "60", "1.3.6.1.4.1.232.0.42"}); });
    // The report's lines come as they are known.
    bool handed =
        wait_until([] { return has(tool_read_file("/tmp/tool-run.out"), "handed over"); }, 10000);
    EXPECT_TRUE(handed);
    if (handed) {
        EXPECT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu("1.3.6.1.4.1.232.0.7"))));
        EXPECT_TRUE(wait_until([&] { return count("datagrams_sent[127.0.0.1]") == 1; }, 10000));
    }
    ASSERT_EQ(kill(listener, SIGCONT), 0);
    run.join();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines_of(r.out);
    expect_handed_over(out, "waiting for an agent" + pid_text());
    EXPECT_EQ(std::vector<std::string>(out.begin() + std::min<size_t>(2, out.size()), out.end()),
              (std::vector<std::string>{"datagrams          127.0.0.1: 2 sent, 0 failed",
                                        "other traffic      1 notification of the BMC counted "
                                        "meanwhile: the counts above include theirs"}))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sink.wait_count(2));
}

// Another agent is served: the next waits in the backlog until that one
// has hung up and the pause after it is over.
TEST_F(NuvctlTrap, WhileAnotherAgentIsServedSaysThatItWaits)
{
    ASSERT_NO_FATAL_FAILURE(start_listening());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(wait_until([&] { return count("agent_connections") == 1; }, 10000));
    StatsEntry connected;
    ASSERT_TRUE(stats_entry_find(NUVREV_STATS, "agent_connections", &connected));

    ToolRun r = nuvctl({"trap", "--wait", "0", "1.3.6.1.4.1.232.0.42"});
    EXPECT_EQ(r.status, 3);
    std::vector<std::string> out = lines_of(r.out);
    expect_handed_over(out, "serving another agent, connected at " + time_of_day(connected.stamp) +
                                ": it takes the next agent 30 s after that one hangs up" +
                                pid_text());
    EXPECT_EQ(r.err, "nuvctl: trap: queued, not sent yet: the listener serves another agent "
                     "and takes the next one only 30 s after that one hangs up; the PDU waits "
                     "for it in the socket's backlog; it goes out when taken (a longer --wait "
                     "waits for it)\n");

    close(agent);
    EXPECT_TRUE(sink.wait_count(1));
    EXPECT_EQ(count("agent_connections"), 2);
}

// With its stop request pending the listener is to exit: nothing is handed
// over (a PDU handed over would be re-sent by a listener waiting in
// accept before it looks at the request). Once it has exited, nuvctl says
// so.
TEST_F(NuvctlTrap, WithAStopRequestPendingHandsNothingOver)
{
    ASSERT_NO_FATAL_FAILURE(start_listening());
    nuvrev_touch(QEL_STOP);
    ToolRun r = nuvctl({"trap", "1.3.6.1.4.1.232.0.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nuvctl: trap: a stop request is pending (/opt/qeld/tmp/nuvrevqelstop.text): "
                     "the agent trap listener is to exit; nothing handed over\n");

    // An agent of the test's that sends nothing lets the listener look at
    // its request: had nuvctl's PDU been queued before it, it would have
    // been taken and re-sent first.
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(wait_until(
        [&] { return faults_state(listener) == 'Z' || faults_state(listener) == 0; }, 10000));
    close(agent);
    EXPECT_EQ(count("notifications_agent"), 0);
    EXPECT_EQ(count("agent_connections"), 1);
    EXPECT_TRUE(sink.traps().empty());

    ToolRun ended = nuvctl({"trap", "1.3.6.1.4.1.232.0.42"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, "nuvctl: trap: nuvrev's agent trap listener (pid " +
                             std::to_string(listener) + ") has ended: nothing handed over\n");
}

} // namespace
