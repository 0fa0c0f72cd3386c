// nuvctl stats and status --check against statistics files that the test
// makes itself with the daemons' library (utils/stats.h), inside the
// sandbox: current ones (the test's own pid), ones of an ended process,
// damaged ones; the JSON, text and Prometheus forms (the last checked by
// promtool), the rates of a watch, and every exit status of the check.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/bmcsim_harness.h"
#include "tests/support/named_cases.h"
#include "tests/support/wait.h"
#include "tests/system/stats_entry.h"
#include "tests/system/tool_run.h"
#include "utils/run_files.h"
#include "utils/stats.h"

namespace
{

const std::string NUVD_FILE = run_file_path(NUVD_STATS_FILE);
const std::string NUVREV_FILE = run_file_path(NUVREV_STATS_FILE);
constexpr const char *PROMTOOL = "/usr/bin/promtool";

StatsCounter connections;
StatsCounter greetings_failed;
StatsCounter dropped_oversized;
StatsCounter dropped_unfinished;
StatsCounter to_bmc;
StatsCounter to_agent;
StatsCounter sent_a;
StatsCounter sent_b;
StatsCounter listener;

ToolRun nuvctl(const std::vector<std::string> &args, int uid = -1)
{
    return uid < 0 ? tool_run(NUVCTL_PATH, args) : tool_run_as(uid, NUVCTL_PATH, args);
}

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

// nuvd's statistics file as it is now.
StatsFile nuvd_file()
{
    StatsFile f;
    std::string err;
    EXPECT_EQ(stats_read(NUVD_FILE, &f, err), 0) << err;
    return f;
}

// The stamp of the first entry named `name` in `path`.
uint64_t stamp_of(const std::string &path, const std::string &key)
{
    StatsEntry e;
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
    std::string dropped_stamp = std::to_string(f.entries[4].stamp);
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
    EXPECT_TRUE(has(r.out, "\n  pdus_dropped[unfinished]          0              dropped "
                           "PDUs\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "nuvrev: no statistics: no such file (" + NUVREV_FILE + ")\n")) << r.out;
}

// Both daemons' counters in one exposition: a family that both declare
// appears once, with a sample per daemon; label values are escaped.
TEST(NuvctlStats, PrometheusFormPassesPromtool)
{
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
    std::thread counter([] {
        wait_until(
            [] { return tool_read_file("/tmp/tool-run.out").find('\n') != std::string::npos; },
            10000);
        stats_count(to_agent, 50);
    });
    ToolRun r = nuvctl({"stats", "--json", "--watch", "3", "--count", "2"});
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
    size_t rate_at = second.find("\"pdus_to_agent\":", at);
    ASSERT_NE(rate_at, std::string::npos) << second;
    double rate = atof(second.c_str() + rate_at + strlen("\"pdus_to_agent\":"));
    // 50 counts in an interval of at least three seconds.
    EXPECT_GT(rate, 0.0) << second;
    EXPECT_LE(rate, 50.0 / 3 + 0.001) << second; // printed to three places
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// The file of a process that has ended is shown as not current; a damaged
// file is named with its fault; with no file at all the command fails.
TEST(NuvctlStats, EndedAndDamagedFilesSayWhy)
{
    pid_t child = fork();
    if (child == 0) {
        make_nuvd();
        stats_count(connections, 9);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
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
                           "file\",\"statistics\":false,\"statistics_reason\":\"no such file\""))
        << r.out;
    ToolRun text = nuvctl({"status"});
    EXPECT_TRUE(
        has(text.out, "  relayed          6 PDUs to the agent, 5 to the BMC; last request "))
        << text.out;
}

// The situations of the check, each with its exit status and line.
struct CheckCase {
    const char *label;
    std::vector<std::string> sim_args; // empty: no emulator, no driver
    std::function<void()> setup;
    std::vector<std::string> args;
    int uid;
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
    EXPECT_EQ(r.out.substr(0, c.line.size()), c.line) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
}

std::string own_pid()
{
    return std::to_string(getpid());
}

void failed_minutes_ago(int minutes)
{
    make_nuvd();
    stats_count(greetings_failed, 2);
    greetings_failed.slot[1] = static_cast<uint64_t>(time(nullptr) - minutes * 60);
}

void snmp_enabled()
{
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
         "); nuvrev not to run: the reverse mode is off; no failure in the last 15 min\n"},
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
     "NUV UNKNOWN - no channel driver (/vmfs/devices/vrkzo-d0ccb0): neither daemon can run\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, NuvctlCheck, ::testing::ValuesIn(check_cases), LabelName());

} // namespace
