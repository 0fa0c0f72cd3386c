// nuvctl stats and status --check against statistics files that the test
// makes itself with the daemons' library (utils/stats.h), inside the
// sandbox: current ones (the test's own pid), ones of an ended process,
// damaged ones; the JSON, text and Prometheus forms (the last checked by
// promtool), the rates of a watch, and every exit status of the check.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/bmcsim_harness.h"
#include "tests/support/named_cases.h"
#include "tests/support/pty.h"
#include "tests/support/stats_cutter.h"
#include "tests/support/wait.h"
#include "tests/system/stats_entry.h"
#include "tests/system/tool_run.h"
#include "tools/json/json_text.h"
#include "utils/run_files.h"
#include "utils/stats.h"

namespace
{

// Runs nuvctl as a separate process and compares its exit status, output and error text with what
// the statistics files hold. A make function opens a daemon's file and ties the counters below to
// it, the test counts, and then nuvctl reads the file. The counters are shared by both make
// functions, so the file opened last takes the counts and an earlier one keeps the values it had.
// Since the files carry the pid of the process that made them, nuvctl takes them for those of
// running daemons and no daemon is started. Two tables hold the refused command lines and the
// outcomes of the check, which also needs the emulator and a few configuration and flag files.
const std::string NUVD_FILE = run_file_path(NUVD_STATS_FILE);
const std::string NUVREV_FILE = run_file_path(NUVREV_STATS_FILE);
constexpr const char *PROMTOOL = "/usr/bin/promtool";

// This counter stands in the lists of both make functions, which is how one name comes to be
// declared by two daemons. The objects live at namespace scope so that the tests can go on
// counting after a make function has returned.
StatsCounter connections;
StatsCounter greetings_failed;
StatsCounter dropped_oversized;
StatsCounter dropped_unfinished;
StatsCounter to_bmc;
StatsCounter to_agent;
StatsCounter sent_a;
StatsCounter sent_b;
StatsCounter listener;

// A negative uid runs the tool as the test's own user; any other value runs it as that user, which
// the check's table uses for its case without root rights.
ToolRun nuvctl(const std::vector<std::string> &args, int uid = -1)
{
    return uid < 0 ? tool_run(NUVCTL_PATH, args) : tool_run_as(uid, NUVCTL_PATH, args);
}

// Replaces what the file held. The stream is closed on return, so a nuvctl started afterwards
// reads the new text.
bool tool_write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A file of nuvd's kind, made by this process.
void make_nuvd()
{
    std::string err;
    // The order of the list is the order of the entries in the file: the JSON test takes the
    // oversized drops as entries[4], so an entry put in before them shifts that index. A fatal
    // failure here returns from this function only, not from the test that called it.
    ASSERT_EQ(stats_open(NUVD_FILE, "nuvd",
                         {
                             {&connections, "agent_connections", "agent connections accepted"},
                             {&greetings_failed, "greetings_failed", "greetings that failed",
                              STATS_FAILURES},
                             {&to_bmc, "pdus_to_bmc", "PDUs to the BMC"},
                             {&to_agent, "pdus_to_agent", "PDUs to the agent"},
                             {&dropped_oversized, "pdus_dropped", "dropped PDUs", STATS_EVENTS,
                              "reason", "oversized"},
                             {&dropped_unfinished, "pdus_dropped", "dropped PDUs", STATS_EVENTS,
                              "reason", "unfinished"},
                         },
                         err),
              0)
        << err;
}

// A file of nuvrev's kind: two destinations, one with a quote and a
// backslash in its text.
void make_nuvrev()
{
    std::string err;
    // agent_connections has the same name and description as in nuvd's list, so that the
    // Prometheus form can put both daemons' samples under one HELP line. The two sent counters
    // share a name and differ in their destination, and the listener is a gauge, which is set and
    // not counted.
    ASSERT_EQ(stats_open(NUVREV_FILE, "nuvrev",
                         {
                             {&connections, "agent_connections", "agent connections accepted"},
                             {&sent_a, "datagrams_sent", "trap datagrams sent", STATS_EVENTS,
                              "destination", "192.0.2.1"},
                             {&sent_b, "datagrams_sent", "trap datagrams sent", STATS_EVENTS,
                              "destination", "odd\"name\\"},
                             {&listener, "listener_pid", "the listener", STATS_GAUGE},
                         },
                         err),
              0)
        << err;
}

// A file made by `make` in a process that counted `n` on `counter` and
// has ended: its pid.
pid_t file_of_an_ended_run(void (*make)(), StatsCounter &counter, uint64_t n)
{
    pid_t child = fork();
    if (child == 0) {
        make();
        stats_count(counter, n);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

// nuvd's statistics file as it is now.
StatsFile nuvd_file()
{
    StatsFile f;
    std::string err;
    // A fatal assertion cannot stand in a function that returns a value, so a failed read is
    // recorded here and the caller goes on with what the read left in f.
    EXPECT_EQ(stats_read(NUVD_FILE, &f, err), 0) << err;
    return f;
}

// The stamp of the first entry named `name` in `path`.
uint64_t stamp_of(const std::string &path, const std::string &key)
{
    StatsEntry e;
    // A missing entry gives 0, which then shows up as a mismatch in the text that the caller
    // expects.
    return stats_entry_find(path, key, &e) ? e.stamp : 0;
}

TEST(NuvctlStats, JsonIsKeyedByDaemonAndCounterName)
{
    make_nuvd();
    stats_count(connections, 3);
    stats_count(dropped_oversized, 2);
    ToolRun r = nuvctl({"stats", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    StatsFile f = nuvd_file();
    std::string stamp = std::to_string(stamp_of(NUVD_FILE, "agent_connections"));
    // stamp_of finds an entry by its name, and two entries are called pdus_dropped, so the
    // oversized one is taken by its place: agent_connections is 0, greetings_failed 1, pdus_to_bmc
    // 2, pdus_to_agent 3 and oversized 4.
    std::string dropped_stamp = std::to_string(f.entries[4].stamp);
    // The whole output is compared, so the order of the members counts too. Under "last" stand
    // just the two counters that were counted; those still at 0 have no time to show and are left
    // out.
    EXPECT_EQ(r.out, "{\"nuvd\":{\"file\":\"" + NUVD_FILE + "\",\"current\":true,\"pid\":" +
                         std::to_string(getpid()) + ",\"version\":\"" + f.version +
                         "\",\"started\":" + std::to_string(f.started) +
                         ",\"counters\":{\"agent_connections\":3,\"greetings_failed\":0,"
                         "\"pdus_to_bmc\":0,\"pdus_to_agent\":0,\"pdus_dropped\":{\"oversized\":2,"
                         "\"unfinished\":0}},\"last\":{\"agent_connections\":" +
                         stamp + ",\"pdus_dropped\":{\"oversized\":" + dropped_stamp +
                         "}}},\"nuvrev\":{\"file\":\"" + NUVREV_FILE +
                         "\",\"current\":false,\"reason\":\"no such file\"}}\n");
    EXPECT_EQ(r.err, "");
}

TEST(NuvctlStats, TextShowsEveryCounterWithItsDescription)
{
    make_nuvd();
    stats_count(connections, 3);
    ToolRun r = nuvctl({"stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "nuvd: pid " + std::to_string(getpid()) + ", version ")) << r.out;
    // The time since the last count is 0 s, or 1 s across a second's end.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n  agent_connections {17}3  [01] s ago     agent connections "
                          "accepted\n")))
        << r.out;
    // The columns line up with the row above: 24 characters of name and 10 blanks make 34, as do
    // 17 and 17 for agent_connections. A counter still at 0 leaves the column for the time blank.
    EXPECT_TRUE(has(r.out, "\n  pdus_dropped[unfinished]          0              dropped "
                           "PDUs\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "nuvrev: no statistics: no such file (" + NUVREV_FILE + ")\n")) << r.out;
}

// Both daemons' counters in one exposition: a family that both declare
// appears once, with a sample per daemon; label values are escaped.
TEST(NuvctlStats, PrometheusFormPassesPromtool)
{
    // nuvrev's file has to be made and counted first: make_nuvd ties connections to the other
    // file, after which the 3 counted there leave the 4 in nuvrev's file alone.
    make_nuvrev();
    stats_count(connections, 4);
    stats_count(sent_a, 1010);
    stats_count(sent_b);
    stats_set(listener, 77);
    make_nuvd(); // nuvrev's file stays, as it was last counted
    stats_count(connections, 3);
    ToolRun r = nuvctl({"stats", "--prometheus"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {
             "# TYPE nuv_daemon_up gauge\nnuv_daemon_up{daemon=\"nuvd\"} 1\n"
             "nuv_daemon_up{daemon=\"nuvrev\"} 1\n",
             "# HELP nuv_agent_connections_total agent connections accepted\n"
             "# TYPE nuv_agent_connections_total counter\n"
             "nuv_agent_connections_total{daemon=\"nuvd\"} 3\n"
             "nuv_agent_connections_total{daemon=\"nuvrev\"} 4\n",
             "nuv_pdus_dropped_total{daemon=\"nuvd\",reason=\"oversized\"} 0\n",
             "# TYPE nuv_datagrams_sent_total counter\n"
             "nuv_datagrams_sent_total{daemon=\"nuvrev\",destination=\"192.0.2.1\"} 1010\n"
             "nuv_datagrams_sent_total{daemon=\"nuvrev\",destination=\"odd\\\"name\\\\\"} 1\n",
             "# TYPE nuv_listener_pid gauge\nnuv_listener_pid{daemon=\"nuvrev\"} 77\n",
             "# TYPE nuv_datagrams_sent_last_timestamp_seconds gauge\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << "\nin\n" << r.out;
    EXPECT_FALSE(has(r.out, "nuv_greetings_failed_last_timestamp_seconds"))
        << "a counter never counted has no time of its last count";
    ASSERT_TRUE(tool_write_file("/tmp/metrics", r.out));
    ToolRun check =
        tool_run("/bin/sh", {"-c", std::string(PROMTOOL) + " check metrics < /tmp/metrics"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The second report of a watch gives the rate of what was counted in the
// interval (three seconds: time enough for the counting thread to run
// between the reports on a loaded machine).
TEST(NuvctlStats, WatchGivesTheRatesOverTheInterval)
{
    make_nuvd();
    stats_count(to_agent, 10);
    // The tool run below blocks until nuvctl ends, so the counting needs a thread of its own. The
    // 50 must fall between the two reports: counted before the first, they would show there as 60
    // and leave a rate of 0. A newline in the file that collects the tool's output is taken as the
    // sign that the first report is out.
    std::thread counter([] {
        wait_until(
            [] { return tool_read_file("/tmp/tool-run.out").find('\n') != std::string::npos; },
            10000);
        stats_count(to_agent, 50);
    });
    ToolRun r = nuvctl({"stats", "--json", "--watch", "3", "--count", "2"});
    // Joined before the first fatal assertion: one that returned from the test with the thread
    // still joinable would end the whole process through std::terminate.
    counter.join();
    ASSERT_EQ(r.status, 0) << r.err;
    size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = r.out.substr(0, nl);
    std::string second = r.out.substr(nl + 1);
    EXPECT_TRUE(has(first, "\"pdus_to_agent\":10,")) << first;
    EXPECT_FALSE(has(first, "\"rates\"")) << first;
    EXPECT_TRUE(has(second, "\"pdus_to_agent\":60,")) << second;
    size_t at = second.find("\"rates\":{");
    ASSERT_NE(at, std::string::npos) << second;
    // The name also stands under "counters" earlier in the line, so the search starts at "rates";
    // otherwise the total of 60 would be read as the rate.
    size_t rate_at = second.find("\"pdus_to_agent\":", at);
    ASSERT_NE(rate_at, std::string::npos) << second;
    double rate = atof(second.c_str() + rate_at + strlen("\"pdus_to_agent\":"));
    // 50 counts in an interval of at least three seconds.
    EXPECT_GT(rate, 0.0) << second;
    // 50 counts over at least 3 s are at most 16.6667 per second, which rounds to 16.667 in print;
    // the 0.001 makes room for that.
    EXPECT_LE(rate, 50.0 / 3 + 0.001) << second; // printed to three places
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// The file of a process that has ended is shown as not current; a damaged
// file is named with its fault; with no file at all the command fails.
TEST(NuvctlStats, EndedAndDamagedFilesSayWhy)
{
    pid_t child = file_of_an_ended_run(make_nuvd, connections, 9);
    ASSERT_TRUE(tool_write_file(NUVREV_FILE, "garbage, not counters"));
    ToolRun r = nuvctl({"stats", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"nuvd\":{\"file\":\"" + NUVD_FILE +
                               "\",\"current\":false,\"reason\":\"pid " + std::to_string(child) +
                               " has ended\",\"pid\":" + std::to_string(child)))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"counters\":{\"agent_connections\":9,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"nuvrev\":{\"file\":\"" + NUVREV_FILE +
                               "\",\"current\":false,\"reason\":\"cut short: 21 bytes, less than "
                               "a header\"}"))
        << r.out;
    ToolRun text = nuvctl({"stats"});
    EXPECT_TRUE(has(text.out, "; not current: pid " + std::to_string(child) + " has ended\n"))
        << text.out;
    ToolRun prom = nuvctl({"stats", "--prometheus"});
    EXPECT_TRUE(has(prom.out, "nuv_daemon_up{daemon=\"nuvd\"} 0\n")) << prom.out;
    EXPECT_FALSE(has(prom.out, "nuv_agent_connections_total")) << "no counts of an ended run";

    unlink(NUVD_FILE.c_str());
    unlink(NUVREV_FILE.c_str());
    ToolRun none = nuvctl({"stats"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "nuvctl: stats: no statistics file could be read\n");
}

struct BadLine {
    const char *label;
    std::vector<std::string> args;
    const char *err;
};

class NuvctlStatsCommandLine : public ::testing::TestWithParam<BadLine>
{
};

TEST_P(NuvctlStatsCommandLine, IsRefused)
{
    // No statistics file is made and no emulator started for these cases, because the line must be
    // refused for its words alone. Status 2 sets a wrong command line apart from the 1 of a
    // command that ran and failed.
    ToolRun r = nuvctl(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
}

const BadLine bad_lines[] = {
    {"json and prometheus",
     {"stats", "--json", "--prometheus"},
     "nuvctl: stats: --json and --prometheus exclude each other\n"},
    {"watch of 0", {"stats", "--watch", "0"}, "nuvctl: stats: --watch takes 1 to 86400 seconds\n"},
    {"count alone", {"stats", "--count", "2"}, "nuvctl: stats: --count needs --watch\n"},
    {"watch with prometheus",
     {"stats", "--prometheus", "--watch", "5"},
     "nuvctl: stats: --watch does not go with --prometheus (a scraper reads the counters "
     "themselves)\n"},
    {"an operand", {"stats", "nuvd"}, "nuvctl: stats takes no operands\n"},
    {"check with json",
     {"status", "--check", "--json"},
     "nuvctl: status: --check and --json exclude each other\n"},
    {"window alone", {"status", "--window", "5"}, "nuvctl: status: --window needs --check\n"},
    {"window of 0",
     {"status", "--check", "--window", "0"},
     "nuvctl: status: --window takes 1 to 10080 minutes\n"},
    {"changed with json",
     {"stats", "--changed", "--json"},
     "nuvctl: stats: --changed goes only with the text form of one look (a watch shows what "
     "changed)\n"},
    {"changed with a watch",
     {"stats", "--changed", "--watch", "1"},
     "nuvctl: stats: --changed goes only with the text form of one look (a watch shows what "
     "changed)\n"},
    {"all without a watch",
     {"stats", "--all"},
     "nuvctl: stats: --all goes only with --watch in the text form (one look shows every "
     "counter)\n"},
    {"all with json",
     {"stats", "--watch", "1", "--all", "--json"},
     "nuvctl: stats: --all goes only with --watch in the text form (one look shows every "
     "counter)\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, NuvctlStatsCommandLine, ::testing::ValuesIn(bad_lines),
                         LabelName());

// status shows what the counters say, beside the processes.
TEST(NuvctlStatus, ShowsTheCountersOfACurrentFile)
{
    make_nuvd();
    stats_count(to_bmc, 5);
    stats_count(to_agent, 6);
    ToolRun r = nuvctl({"status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    StatsFile f = nuvd_file();
    EXPECT_TRUE(has(r.out, "\"version\":\"" + f.version +
                               "\",\"statistics\":true,\"last_request\":" +
                               std::to_string(stamp_of(NUVD_FILE, "pdus_to_agent")) +
                               ",\"pdus_to_bmc\":5,\"pdus_to_agent\":6"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"nuvrev\":{\"running\":false,\"pids\":[],\"processes\":[],\"version\":"
                           "null,\"version_reason\":\"no current statistics file: no such "
                           "file\",\"state\":\"not running\",\"statistics\":false,"
                           "\"statistics_reason\":\"no such file\""))
        << r.out;
    ToolRun text = nuvctl({"status"});
    EXPECT_TRUE(
        has(text.out, "  relayed          6 PDUs to the agent, 5 to the BMC; last request "))
        << text.out;
}

// The situations of the check, each with its exit status and line.
struct CheckCase {
    const char *label;
    // A single "-" starts the emulator without arguments, as an empty list already means that it
    // is not started.
    std::vector<std::string> sim_args; // empty: no emulator, no driver
    // Runs in the test's process after the emulator is up and before nuvctl, so a statistics file
    // made here carries the test's pid. It may be null when a case needs no files.
    std::function<void()> setup;
    std::vector<std::string> args;
    int uid;
    // 0 goes with OK, 1 with WARNING, 2 with CRITICAL and 3 with UNKNOWN, the exit statuses that
    // monitoring plugins use.
    int status;
    std::string line; // the start of the line
};

class NuvctlCheck : public ::testing::TestWithParam<CheckCase>
{
  protected:
    BmcsimRun sim;
    void TearDown() override { bmcsim_stop(sim); }
};

TEST_P(NuvctlCheck, GivesItsStatusAndLine)
{
    const CheckCase &c = GetParam();
    if (!c.sim_args.empty()) {
        std::vector<std::string> sim_args = c.sim_args;
        if (sim_args[0] == "-")
            sim_args.clear();
        ASSERT_TRUE(bmcsim_start(sim, sim_args));
    }
    if (c.setup)
        c.setup();
    std::vector<std::string> args = {"status", "--check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = nuvctl(args, c.uid);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Just the beginning is compared, since some lines go on with a time or further findings. An
    // output shorter than expected is compared whole and fails. The count of newlines below still
    // covers the full output.
    EXPECT_EQ(r.out.substr(0, c.line.size()), c.line) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
}

// Called while the table below is initialised, before main, so the pid in the expected lines is
// right only as long as the tests run in that same process.
std::string own_pid()
{
    return std::to_string(getpid());
}

void failed_minutes_ago(int minutes)
{
    make_nuvd();
    stats_count(greetings_failed, 2);
    // Moves the time of the last failure back. It must follow stats_count, which stamps the
    // counter with the present time. With 20 minutes the stamp is 1200 s old: outside the usual
    // window of 15 minutes, inside one of 30.
    greetings_failed.slot[1] = static_cast<uint64_t>(time(nullptr) - minutes * 60);
}

void snmp_enabled()
{
    // Enables the host's SNMP and names one target. The two cases that call this differ in RZHVM6
    // alone: with 01 nuvrev is expected to run, with 00 it is not.
    tool_write_file("/etc/vmware/snmp.xml",
                    "<config><snmpSettings><enable>true</enable><targets>127.0.0.1@162 "
                    "public</targets></snmpSettings></config>\n");
}

const CheckCase check_cases[] = {
    {"both as they should be",
     {"-"},
     make_nuvd,
     {},
     -1,
     0,
     "NUV OK - nuvd running (pid " + own_pid() +
         "); nuvrev not to run: the reverse mode is off; no failure in the last 15 min | "},
    {"a failure in the window",
     {"-"},
     [] { failed_minutes_ago(0); },
     {},
     -1,
     1,
     "NUV WARNING - nuvd: greetings_failed 2 (last "},
    {"a failure before the window",
     {"-"},
     [] { failed_minutes_ago(20); },
     {},
     -1,
     0,
     "NUV OK - nuvd running"},
    {"a wider window",
     {"-"},
     [] { failed_minutes_ago(20); },
     {"--window", "30"},
     -1,
     1,
     "NUV WARNING - nuvd: greetings_failed 2 (last 20 min ago)"},
    {"nuvd not running",
     {"-"},
     nullptr,
     {},
     -1,
     2,
     "NUV CRITICAL - nuvd not running (" + NUVD_FILE + ": no such file)"},
    {"nuvrev should run",
     {"--var", "RZHVM6=01"},
     [] {
         make_nuvd();
         snmp_enabled();
     },
     {},
     -1,
     2,
     "NUV CRITICAL - nuvrev not running (" + NUVREV_FILE + ": no such file); nuvd"},
    {"nuvrev off with snmp on",
     {"--var", "RZHVM6=00"},
     [] {
         make_nuvd();
         snmp_enabled();
     },
     {},
     -1,
     0,
     "NUV OK - nuvd running (pid " + own_pid() + "); nuvrev not to run: the reverse"},
    {"the setting cannot be read: every channel held",
     {"--var", "RZHVM6=01", "--held", "0-15"},
     [] {
         make_nuvd();
         snmp_enabled();
     },
     {},
     -1,
     1,
     "NUV WARNING - the reverse-mode setting cannot be read: no free BMC channel; nuvd running"},
    {"the setting cannot be read: the exchange fails",
     {"--var", "RZHVM6=01", "--fault", "all drop cmd 0x0000"},
     make_nuvd,
     {},
     -1,
     1,
     "NUV WARNING - the reverse-mode setting cannot be read: the NVRAM exchange with the BMC "
     "failed; nuvd running"},
    {"nuvd gave up",
     {"-"},
     [] { tool_write_file("/opt/qeld/tmp/shutdown_qel", ""); },
     {},
     -1,
     1,
     "NUV WARNING - nuvd gave up on the BMC after failed greetings (/opt/qeld/tmp/shutdown_qel)"},
    {"another generation",
     {"-"},
     [] { tool_write_file("/opt/qeld/tmp/kzostatus", "Kzo4\n"); },
     {},
     -1,
     0,
     "NUV OK - nuvd not to run: the BMC is of generation 4"},
    {"not root", {"-"}, make_nuvd, {}, 65534, 3, "NUV UNKNOWN - must run as root"},
    {"no driver",
     {},
     make_nuvd,
     {},
     -1,
     3,
     "NUV UNKNOWN - no channel driver (/vmfs/devices/vrkzo-d0ccb0): neither daemon can run | "
     "'nuvd_pdus_to_bmc'=0c;;;0 'nuvd_pdus_to_agent'=0c;;;0 'nuvd_greetings_failed'=0c;;;0\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, NuvctlCheck, ::testing::ValuesIn(check_cases), LabelName());

// --- The performance data of the check, read as a monitoring system reads it.

// One label=value of performance data as the Monitoring Plugins
// guidelines give it: 'label'=value[UOM];[warn];[crit];[min];[max].
struct PerfValue {
    std::string label;
    std::string value;
    std::string uom;
    std::vector<std::string> rest; // warn, crit, min, max as written
};

// The performance data after the first '|' of a plugin's line, read by
// the guidelines' grammar: blank-separated; a label quoted in '' (a quote
// in it doubled) or without blanks, '=' and quotes; a value of [-0-9.] or
// "U"; a unit of s, us, ms, %, B, KB, MB, TB or c; up to four more fields
// after ';'. False when a part does not fit.
bool perf_parse(const std::string &line, std::vector<PerfValue> &out, std::string &fault)
{
    size_t bar = line.find('|');
    if (bar == std::string::npos) {
        fault = "no '|'";
        return false;
    }
    std::string data = line.substr(bar + 1);
    if (!data.empty() && data.back() == '\n')
        data.pop_back();
    size_t i = 0;
    static const std::regex value_re(
        "^([-0-9.]+|U)(s|us|ms|%|B|KB|MB|TB|c)?((;[-0-9.:~@]*){0,4})$");
    for (;;) {
        while (i < data.size() && data[i] == ' ')
            i++;
        if (i == data.size())
            return true;
        PerfValue v;
        if (data[i] == '\'') {
            for (i++;; i++) {
                if (i >= data.size()) {
                    fault = "a label without its closing quote";
                    return false;
                }
                if (data[i] == '\'' && i + 1 < data.size() && data[i + 1] == '\'') {
                    v.label += '\'';
                    i++;
                } else if (data[i] == '\'') {
                    i++;
                    break;
                } else if (data[i] == '=') {
                    fault = "'=' in a label";
                    return false;
                } else {
                    v.label += data[i];
                }
            }
        } else {
            while (i < data.size() && data[i] != '=' && data[i] != ' ' && data[i] != '\'')
                v.label += data[i++];
        }
        if (v.label.empty() || i >= data.size() || data[i] != '=') {
            fault = "no '=' after the label [" + v.label + "]";
            return false;
        }
        size_t end = data.find(' ', ++i);
        std::string rest = data.substr(i, end == std::string::npos ? end : end - i);
        std::smatch m;
        if (!std::regex_match(rest, m, value_re)) {
            fault = "value [" + rest + "] of [" + v.label + "]";
            return false;
        }
        v.value = m[1];
        v.uom = m[2];
        std::string fields = m[3];
        for (size_t semi = fields.find(';'); semi != std::string::npos;) {
            size_t next = fields.find(';', semi + 1);
            v.rest.push_back(
                fields.substr(semi + 1, next == std::string::npos ? next : next - semi - 1));
            semi = next;
        }
        out.push_back(v);
        i = end == std::string::npos ? data.size() : end;
    }
}

// The numbers of a JSON text, by their path ("nuvrev.counters.datagrams_sent.192.0.2.1").
struct JsonNumbers {
    const std::string &text;
    size_t pos = 0;
    std::map<std::string, std::string> numbers;

    void blanks()
    {
        while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos])))
            pos++;
    }
    bool string(std::string &out)
    {
        blanks();
        return pos < text.size() && text[pos] == '"' && json_string_read(text, pos, out);
    }
    bool value(const std::string &path)
    {
        blanks();
        if (pos >= text.size())
            return false;
        char c = text[pos];
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            pos++;
            blanks();
            if (pos < text.size() && text[pos] == close)
                return ++pos, true;
            for (int n = 0;; n++) {
                std::string key = std::to_string(n);
                if (c == '{') {
                    if (!string(key))
                        return false;
                    blanks();
                    if (pos >= text.size() || text[pos++] != ':')
                        return false;
                }
                if (!value(path.empty() ? key : path + "." + key))
                    return false;
                blanks();
                if (pos < text.size() && text[pos] == ',') {
                    pos++;
                    continue;
                }
                return pos < text.size() && text[pos++] == close;
            }
        }
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        size_t start = pos;
        while (pos < text.size() && (isalnum(static_cast<unsigned char>(text[pos])) ||
                                     text[pos] == '-' || text[pos] == '.'))
            pos++;
        std::string word = text.substr(start, pos - start);
        if (!word.empty() && (isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-'))
            numbers[path] = word;
        return !word.empty();
    }
};

std::map<std::string, std::string> json_numbers(const std::string &text)
{
    JsonNumbers j{text, 0, {}};
    EXPECT_TRUE(j.value("")) << "not JSON: " << text;
    return j.numbers;
}

StatsCounter traps_built;
StatsCounter sent_odd;
StatsCounter failed_a;
StatsCounter rev_greetings;

// nuvrev's delivery counters, two destinations, one of them with a quote,
// an '=' and a '|' in its text.
void make_nuvrev_deliveries()
{
    std::string err;
    ASSERT_EQ(
        stats_open(NUVREV_FILE, "nuvrev",
                   {
                       {&traps_built, "traps_built", "SNMPv1 traps built"},
                       {&sent_a, "datagrams_sent", "trap datagrams sent", STATS_EVENTS,
                        "destination", "192.0.2.1"},
                       {&sent_odd, "datagrams_sent", "trap datagrams sent", STATS_EVENTS,
                        "destination", "it's=a|b"},
                       {&failed_a, "datagrams_failed", "trap datagrams not sent", STATS_FAILURES,
                        "destination", "it's=a|b"},
                       {&rev_greetings, "greetings_failed", "failed greetings", STATS_FAILURES},
                       {&listener, "listener_pid", "the listener", STATS_GAUGE},
                   },
                   err),
        0)
        << err;
}

class NuvctlCheckPerfdata : public ::testing::Test
{
  protected:
    BmcsimRun sim;
    void TearDown() override { bmcsim_stop(sim); }
};

// The check's line read by the guidelines' grammar: every value a counter
// of a current file, equal to what `stats --json` gives for it; the
// destination's '|' does not end the findings, its '=' and quote do not
// break the label.
TEST_F(NuvctlCheckPerfdata, IsReadByTheGrammarWithTheValuesOfStatsJson)
{
    ASSERT_TRUE(bmcsim_start(sim));
    make_nuvrev_deliveries();
    stats_count(traps_built, 12);
    stats_count(sent_a, 12);
    stats_count(sent_odd, 9);
    stats_count(failed_a, 3);
    make_nuvd();
    stats_count(to_bmc, 1000);
    stats_count(to_agent, 1001);
    stats_count(greetings_failed, 2);

    ToolRun check = nuvctl({"status", "--check"});
    EXPECT_EQ(check.status, 1) << check.out;
    ASSERT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1) << check.out;
    ASSERT_EQ(std::count(check.out.begin(), check.out.end(), '|'), 1)
        << "one '|', before the performance data: " << check.out;
    EXPECT_TRUE(has(check.out, "datagrams_failed[it's=a\\x7cb] 3 (last ")) << check.out;
    std::vector<PerfValue> perf;
    std::string fault;
    ASSERT_TRUE(perf_parse(check.out, perf, fault)) << fault << " in " << check.out;

    ToolRun json = nuvctl({"stats", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::map<std::string, std::string> numbers = json_numbers(json.out);
    // The label's key in the JSON form: DAEMON.counters.NAME[.LABEL].
    auto json_key = [](const std::string &label) {
        size_t under = label.find('_');
        std::string key = label.substr(0, under) + ".counters." + label.substr(under + 1);
        size_t bracket = key.find('[');
        if (bracket != std::string::npos)
            key = key.substr(0, bracket) + "." + key.substr(bracket + 1, key.size() - bracket - 2);
        return key;
    };
    std::vector<std::string> labels;
    for (const PerfValue &v : perf) {
        labels.push_back(v.label);
        EXPECT_EQ(v.uom, "c") << v.label;
        EXPECT_EQ(v.rest, (std::vector<std::string>{"", "", "0"})) << v.label;
        // The label's '=' and '|' are escaped; the JSON key has them.
        std::string label = std::regex_replace(v.label, std::regex("\\\\x3d"), "=");
        label = std::regex_replace(label, std::regex("\\\\x7c"), "|");
        ASSERT_TRUE(numbers.count(json_key(label))) << json_key(label) << " in " << json.out;
        EXPECT_EQ(v.value, numbers[json_key(label)]) << v.label;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "nuvd_pdus_to_bmc", "nuvd_pdus_to_agent", "nuvd_greetings_failed",
                          "nuvrev_traps_built", "nuvrev_datagrams_sent[192.0.2.1]",
                          "nuvrev_datagrams_sent[it's\\x3da\\x7cb]",
                          "nuvrev_datagrams_failed[it's\\x3da\\x7cb]", "nuvrev_greetings_failed"}));
    EXPECT_EQ(numbers["nuvd.counters.pdus_to_agent"], "1001");
    EXPECT_EQ(numbers["nuvrev.counters.datagrams_sent.it's=a|b"], "9");

    // Without a current file a daemon has no performance data; the status
    // line and its codes stay.
    unlink(NUVREV_FILE.c_str());
    ToolRun alone = nuvctl({"status", "--check"});
    perf.clear();
    ASSERT_TRUE(perf_parse(alone.out, perf, fault)) << fault << " in " << alone.out;
    EXPECT_EQ(perf.size(), 3u) << alone.out;
    EXPECT_EQ(alone.out.rfind("NUV WARNING - nuvd: greetings_failed 2 (last ", 0), 0u) << alone.out;
}

// --- The watch, on a terminal and in a log.

// nuvctl stats --watch run with its standard output on a terminal (a pty
// of the given size) or on a pipe; what it wrote is read as it comes.
struct WatchRun {
    pid_t pid = -1;
    int fd = -1;
    std::string out;

    bool start(const std::vector<std::string> &args, bool terminal, unsigned short cols = 80,
               unsigned short rows = 24)
    {
        std::vector<std::string> all = {NUVCTL_PATH, "stats", "--watch"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int child_out = -1;
        if (terminal) {
            // The child's standard output a terminal of the given size.
            Pty pty;
            winsize ws{rows, cols, 0, 0};
            if (!pty_open(pty) || ioctl(pty.slave, TIOCSWINSZ, &ws) != 0) {
                pty_close(pty);
                return false;
            }
            fd = pty.master;
            child_out = pty.slave;
        } else {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0)
                return false;
            fd = p[0];
            child_out = p[1];
        }
        pid = fork();
        if (pid == 0) {
            dup2(child_out, 1);
            setenv("TERM", "xterm", 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(child_out);
        return pid > 0;
    }
    // Reads until `done` holds for what was read (true), or the deadline.
    bool read_until(const std::function<bool(const std::string &)> &done, int timeout_ms = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done(out)) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return done(out);
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                return done(out);
            out.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    ~WatchRun()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0)
            close(fd);
    }
};

// The screens a watch drew: the text between one cursor-home and the next,
// as lines, the erase sequences and the pty's carriage returns left out.
std::vector<std::vector<std::string>> screens_of(const std::string &out)
{
    std::vector<std::vector<std::string>> screens;
    const std::string home = "\033[H";
    for (size_t at = out.find(home); at != std::string::npos;) {
        size_t next = out.find(home, at + home.size());
        std::string s = out.substr(at + home.size(),
                                   next == std::string::npos ? next : next - at - home.size());
        // A screen is whole once it has cleared what lies below it.
        if (s.find("\033[J") == std::string::npos)
            break;
        for (const char *seq : {"\033[K", "\033[J", "\r"}) {
            for (size_t p; (p = s.find(seq)) != std::string::npos;)
                s.erase(p, strlen(seq));
        }
        screens.push_back({});
        std::istringstream in(s);
        for (std::string line; std::getline(in, line);)
            screens.back().push_back(line);
        at = next;
    }
    return screens;
}

// The characters of a UTF-8 line (what a terminal's columns count).
size_t columns(const std::string &line)
{
    return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// The line of `screen` that begins with two blanks and `head`, or "".
std::string row_of(const std::vector<std::string> &screen, const std::string &head)
{
    for (const std::string &l : screen) {
        if (l.rfind("  " + head, 0) == 0)
            return l;
    }
    return "";
}

StatsCounter long_named;

// On a terminal the watch redraws one screen in place: within 80 columns
// (a name too long for its column cut), the time, the rate of what moved,
// only what moved and the failure counters; within the terminal's lines.
TEST(NuvctlStatsWatch, OnATerminalRedrawsOneScreenWithTheRates)
{
    std::string err;
    ASSERT_EQ(stats_open(NUVD_FILE, "nuvd",
                         {
                             {&connections, "agent_connections", "agent connections accepted"},
                             {&greetings_failed, "greetings_failed", "greetings that failed",
                              STATS_FAILURES},
                             {&to_agent, "pdus_to_agent", "PDUs to the agent"},
                             {&long_named, "datagrams_sent", "sent", STATS_EVENTS, "destination",
                              std::string(60, 'h').c_str()},
                         },
                         err),
              0)
        << err;
    stats_count(to_agent, 10);
    stats_count(connections, 1);
    WatchRun w;
    ASSERT_TRUE(w.start({"1"}, true));
    ASSERT_TRUE(w.read_until([](const std::string &o) { return screens_of(o).size() >= 1; }))
        << w.out;
    EXPECT_EQ(w.out.rfind("\033[2J\033[H", 0), 0u) << "the screen is cleared once, first";
    stats_count(to_agent, 50);
    stats_count(long_named, 7);
    ASSERT_TRUE(w.read_until([](const std::string &o) {
        for (const auto &screen : screens_of(o)) {
            if (row_of(screen, "pdus_to_agent ").find("/s") != std::string::npos &&
                row_of(screen, "datagrams_sent[").find(" 7 ") != std::string::npos)
                return true;
        }
        return false;
    })) << w.out;
    std::vector<std::vector<std::string>> screens = screens_of(w.out);
    std::string plain = w.out;
    for (const char *seq : {"\033[2J", "\033[H", "\033[K", "\033[J"}) {
        for (size_t p; (p = plain.find(seq)) != std::string::npos;)
            plain.erase(p, strlen(seq));
    }
    EXPECT_FALSE(has(plain, "\033"))
        << "no escape but the clear, the cursor-home and the erasing: " << w.out;
    for (const auto &screen : screens) {
        EXPECT_LE(screen.size(), 23u) << "the cursor stays on the terminal's last line";
        EXPECT_TRUE(std::regex_match(screen[0], std::regex("nuv counters at [0-9]{2}:[0-9]{2}:"
                                                           "[0-9]{2}, every 1 s .*")))
            << screen[0];
        for (const std::string &l : screen)
            EXPECT_LE(columns(l), 80u) << l;
        // A failure counter is always shown; one that never moved is not.
        EXPECT_NE(row_of(screen, "greetings_failed "), "");
        EXPECT_EQ(row_of(screen, "agent_connections "), "");
    }
    // The first screen has no rate and nothing that moved; the first that
    // shows the new count has its rate over a look of a second or more.
    EXPECT_EQ(row_of(screens[0], "pdus_to_agent "), "");
    auto moved = std::find_if(screens.begin(), screens.end(), [](const auto &sc) {
        return has(row_of(sc, "pdus_to_agent "), " 60 ");
    });
    ASSERT_NE(moved, screens.end());
    std::smatch m;
    std::string row = row_of(*moved, "pdus_to_agent ");
    ASSERT_TRUE(std::regex_match(row, m,
                                 std::regex(" +pdus_to_agent +60 +([0-9.]+)/s +[0-9]+ s "
                                            "ago")))
        << row;
    EXPECT_GT(std::stod(m[1]), 0.0) << row;
    EXPECT_LE(std::stod(m[1]), 50.0 + 0.05) << row;
    const std::vector<std::string> &last = screens.back();
    EXPECT_TRUE(std::regex_search(row_of(last, "datagrams_sent["),
                                  std::regex("^  datagrams_sent\\[h{16}\\.\\.\\. +7 ")))
        << "cut within its column: " << row_of(last, "datagrams_sent[");
}

// A terminal narrower and lower than the screen: every line cut to its
// width, and the lines that do not fit left out with a line saying so.
TEST(NuvctlStatsWatch, OnASmallTerminalKeepsWithinIt)
{
    make_nuvd();
    WatchRun w;
    ASSERT_TRUE(w.start({"1", "--all"}, true, 40, 8));
    ASSERT_TRUE(w.read_until([](const std::string &o) { return screens_of(o).size() >= 1; }))
        << w.out;
    std::vector<std::string> screen = screens_of(w.out)[0];
    EXPECT_EQ(screen.size(), 7u) << w.out;
    for (const std::string &l : screen)
        EXPECT_LE(columns(l), 40u) << l;
    EXPECT_TRUE(std::regex_match(screen.back(), std::regex("\\.\\.\\. [0-9]+ more lines: a .*")))
        << screen.back();
}

// Into a pipe the watch is a log: the time and each daemon's run, then one
// line per counter that changed, with the change and its rate; nothing
// for what stayed; no escape sequence.
TEST(NuvctlStatsWatch, IntoAPipeWritesALineForEachChange)
{
    make_nuvd();
    stats_count(to_agent, 10);
    WatchRun w;
    ASSERT_TRUE(w.start({"1"}, false));
    const std::string time_re =
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[-+][0-9]{4} ";
    ASSERT_TRUE(w.read_until([](const std::string &o) { return has(o, "nuvrev  no statistics"); }))
        << w.out;
    stats_count(to_agent, 50);
    ASSERT_TRUE(w.read_until([](const std::string &o) { return has(o, " pdus_to_agent 60 +50 "); }))
        << w.out;
    ASSERT_TRUE(w.read_until([](const std::string &o) { return o.back() == '\n'; })) << w.out;
    std::vector<std::string> lines;
    std::istringstream in(w.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 4u) << w.out;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(time_re + "nuvd  pid " + own_pid() + ", version .*, started .*")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(time_re + "nuvd pdus_to_agent 10")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(time_re + "nuvrev  no statistics: no such "
                                                                "file \\(/run/nuvrev.stats\\)")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex(time_re + "nuvd pdus_to_agent 60 \\+50 [0-9.]+/s")))
        << lines.back();
    EXPECT_EQ(lines.size(), 4u) << "nothing for what did not change:\n" << w.out;
    EXPECT_FALSE(has(w.out, "\033")) << w.out;
}

// --- One look at what counted.

TEST(NuvctlStats, ChangedShowsOnlyWhatCounted)
{
    // nuvrev's file of a run that has ended: named, its counts left out.
    pid_t child = file_of_an_ended_run(make_nuvrev, sent_a, 3);
    make_nuvd();
    stats_count(to_agent, 4);
    stats_count(dropped_unfinished, 1);
    ToolRun r = nuvctl({"stats", "--changed"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        rows.push_back(line.substr(0, line.find_first_of(' ', 2)));
    EXPECT_EQ(rows, (std::vector<std::string>{"nuvd:", "  pdus_to_agent",
                                              "  pdus_dropped[unfinished]", "  (and", "nuvrev:"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "\n  (and 4 at 0)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "; not current: pid " + std::to_string(child) +
                               " has ended (its counts: nuvctl stats)\n"))
        << r.out;
}

// --- Files no one can crash the reader with.

StatsMany many;

// The file cut short and grown again in place, over and over, while nuvctl
// reads it 300 times: each run ends by itself, with the file read or
// refused, never killed by a signal (as a read through a mapping is, by
// SIGBUS, when the file is cut under it: the file spans pages, and is cut
// to less than one).
TEST(NuvctlStats, AFileCutAndGrownInPlaceNeverKillsTheReader)
{
    std::string err;
    ASSERT_EQ(stats_open_many(many, NUVD_FILE, err), 0) << err;
    stats_count(many.counters[56], 5);
    pid_t cutter = stats_cutter_start(NUVD_FILE, 200);
    ASSERT_GT(cutter, 0);
    int refused = 0;
    for (int i = 0; i < 300; i++) {
        ToolRun r = nuvctl({"stats", "--json"});
        ASSERT_LT(r.status, 128) << "run " << i << " killed by signal " << r.status - 128;
        // 1 when the one file there was refused.
        ASSERT_LE(r.status, 1) << r.err;
        std::map<std::string, std::string> numbers = json_numbers(r.out);
        if (numbers.count("nuvd.counters.counter_56")) {
            EXPECT_EQ(numbers["nuvd.counters.counter_56"], "5") << r.out;
        } else if (has(r.out, "\"current\":false,\"reason\":\"cut short: ")) {
            refused++;
        } else {
            // Read as the cut left it for a moment: its bytes zero.
            EXPECT_TRUE(has(r.out, "\"nuvd\":{\"file\":\"" + NUVD_FILE + "\",\"current\":true"))
                << r.out;
        }
    }
    EXPECT_TRUE(stats_cutter_stop(cutter)) << "the cutter stopped cutting";
    RecordProperty("refused", refused);
}

// What a terminal would obey, in a name, a label or a description, is
// escaped in the text form: not one control byte reaches it.
TEST(NuvctlStats, TextEscapesWhatATerminalWouldObey)
{
    std::string err;
    ASSERT_EQ(stats_open(NUVD_FILE, "nuvd",
                         {
                             {&connections, "clear\x1b[2J", "moves\rthe\ncursor"},
                             {&sent_a, "datagrams_sent", "sent", STATS_EVENTS, "destination",
                              "a\x07\xc2\x9b"},
                         },
                         err),
              0)
        << err;
    stats_count(connections);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"stats"}, {"stats", "--changed"}}) {
        ToolRun r = nuvctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "  clear\\x1b[2J ")) << r.out;
        EXPECT_TRUE(has(r.out, "moves\\x0dthe\\x0acursor\n")) << r.out;
        EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                                [](char c) {
                                    return (c >= 0 && c < 0x20 && c != '\n') || c == 0x7f ||
                                           c == '\xc2';
                                }),
                  0)
            << r.out;
    }
    ToolRun all = nuvctl({"stats"});
    EXPECT_TRUE(has(all.out, "  datagrams_sent[a\\x07\\xc2\\x9b] ")) << all.out;
}

// A file that records no start time while its pid has one is not the
// daemon's: a daemon writes 0 only where the start time cannot be read.
TEST(NuvctlStats, AFileWithoutAStartTimeIsNotTakenForALiveProcess)
{
    make_nuvd();
    int fd = open(NUVD_FILE.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t zero[8] = {};
    ASSERT_EQ(pwrite(fd, zero, sizeof(zero), 32), 8);
    close(fd);
    ToolRun r = nuvctl({"stats", "--json"});
    EXPECT_TRUE(has(r.out, "\"nuvd\":{\"file\":\"" + NUVD_FILE +
                               "\",\"current\":false,\"reason\":\"pid " + own_pid() +
                               " is another process now\""))
        << r.out;
}

StatsCounter zone;
StatsCounter quoted_label;
StatsCounter not_utf8;
StatsCounter blank_name;
StatsCounter escape_name;
StatsCounter dash_label;
StatsCounter daemon_label;
StatsCounter twice;
StatsCounter x_counter;
StatsCounter x_total_gauge;

// Names the format cannot carry are left out, each with a warning; every
// label value is carried, escaped or made UTF-8, so that no counter is
// lost for its destination's text; promtool takes the result.
TEST(NuvctlStats, PrometheusLeavesOutOnlyWhatItCannotCarry)
{
    std::string err;
    ASSERT_EQ(
        stats_open(
            NUVREV_FILE, "nuvrev",
            {
                {&zone, "datagrams_sent", "sent", STATS_EVENTS, "destination", "fe80::1%lo"},
                {&quoted_label, "datagrams_sent", "sent", STATS_EVENTS, "destination",
                 "a\"b\\c\nd"},
                {&not_utf8, "datagrams_sent", "sent", STATS_EVENTS, "destination", "host\xff"},
                {&twice, "datagrams_sent", "sent", STATS_EVENTS, "destination", "fe80::1%lo"},
                {&blank_name, "bad name", "a blank in its name"},
                {&escape_name, "esc\x1bname", "an escape in its name"},
                {&dash_label, "odd", "a dash in its label name", STATS_EVENTS, "dest-ination", "x"},
                {&daemon_label, "odd2", "the label of the output", STATS_EVENTS, "daemon", "x"},
                {&x_counter, "x", "a counter", STATS_EVENTS},
                {&x_total_gauge, "x_total", "a gauge of the counter's name", STATS_GAUGE},
            },
            err),
        0)
        << err;
    stats_count(zone, 3);
    stats_count(quoted_label, 4);
    stats_count(not_utf8, 5);
    stats_count(twice, 6);
    ToolRun r = nuvctl({"stats", "--prometheus"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {
             "nuv_datagrams_sent_total{daemon=\"nuvrev\",destination=\"fe80::1%lo\"} 3\n",
             "nuv_datagrams_sent_total{daemon=\"nuvrev\",destination=\"a\\\"b\\\\c\\nd\"} 4\n",
             "nuv_datagrams_sent_total{daemon=\"nuvrev\",destination=\"host\xef\xbf\xbd\"} 5\n",
             "nuv_x_total{daemon=\"nuvrev\"} 0\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << "\nin\n" << r.out;
    for (const char *absent : {"} 6\n", "bad", "esc", "odd", "gauge of"})
        EXPECT_FALSE(has(r.out, absent)) << absent << "\nin\n" << r.out;
    EXPECT_EQ(r.err,
              "nuvctl: stats: nuvrev: counter datagrams_sent[fe80::1%lo] left out of the "
              "Prometheus form: a second one of that name and label\n"
              "nuvctl: stats: nuvrev: counter bad name left out of the Prometheus form: no "
              "metric name (letters, digits, '_' and ':' only)\n"
              "nuvctl: stats: nuvrev: counter esc\\x1bname left out of the Prometheus form: no "
              "metric name (letters, digits, '_' and ':' only)\n"
              "nuvctl: stats: nuvrev: counter odd[x] left out of the Prometheus form: its label "
              "name [dest-ination] is none the format takes\n"
              "nuvctl: stats: nuvrev: counter odd2[x] left out of the Prometheus form: its label "
              "name [daemon] is none the format takes\n"
              "nuvctl: stats: nuvrev: counter x_total left out of the Prometheus form: the "
              "metric nuv_x_total is a counter already\n");
    ASSERT_TRUE(tool_write_file("/tmp/metrics", r.out));
    ToolRun check =
        tool_run("/bin/sh", {"-c", std::string(PROMTOOL) + " check metrics < /tmp/metrics"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

} // namespace
