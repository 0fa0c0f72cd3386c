// The daemons' counters against what really went through them, inside the
// sandbox, every peer real: net-snmp's snmpd as the BMC's AgentX master
// (through bmcsim's bridge) and snmpd -X as the sub-agent behind nuvd_fast;
// bmcsim's notification source and nuvctl trap feeding nuvrev_fast, whose
// trap destinations are a UDP sink on 127.0.0.1 and an address the
// sandbox cannot reach. nuvctl stats must show exactly what was sent, per
// destination too, and status --check the state of both daemons.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include "tests/support/hex.h"
#include "tests/system/faults_udp_sink.h"
#include "tests/system/snmp_peers.h"
#include "tests/system/stats_entry.h"
#include "tests/system/tool_run.h"
#include "utils/run_files.h"
#include "utils/stats.h"

namespace
{

constexpr int BMC_TRAPS = 1000;
constexpr int AGENT_TRAPS = 10;
constexpr int REQUESTS = 1000;
const std::string UNREACHABLE = "192.0.2.99";
constexpr const char *CONNECTED = "[nuvd]: BMC Reverse Proxy Connected.";
const std::string NUVD_FILE = run_file_path(NUVD_STATS_FILE);
const std::string NUVREV_FILE = run_file_path(NUVREV_STATS_FILE);

ToolRun nuvctl(const std::vector<std::string> &args, int uid = -1)
{
    return uid < 0 ? tool_run(NUVCTL_PATH, args) : tool_run_as(uid, NUVCTL_PATH, args);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The value of the entry `key` ("pdus_to_agent", "datagrams_sent[127.0.0.1]")
// in the statistics file `path`; -1 when there is none.
long long counter(const std::string &path, const std::string &key)
{
    return stats_entry_value(path, key);
}

// The manager: SNMPv2c Get requests of OBJECT_1 to the BMC's agent, one
// after another, each answered by the sub-agent through nuvd.
struct Manager {
    netsnmp_session *session = nullptr;
    bool open()
    {
        setenv("MIBS", "", 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        snmp_disable_log();
        init_snmp("stats_counts_test");
        netsnmp_session s;
        snmp_sess_init(&s);
        s.version = SNMP_VERSION_2c;
        s.peername = const_cast<char *>(MANAGER_TARGET);
        s.community = reinterpret_cast<u_char *>(const_cast<char *>("public"));
        s.community_len = 6;
        s.timeout = 5000000;
        s.retries = 0;
        session = snmp_open(&s);
        return session != nullptr;
    }
    // The number of requests answered with the sub-agent's value.
    int get(int n)
    {
        oid name[MAX_OID_LEN];
        size_t len = MAX_OID_LEN;
        if (read_objid(OBJECT_1, name, &len) == 0)
            return 0;
        int answered = 0;
        for (int i = 0; i < n; i++) {
            netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
            snmp_add_null_var(pdu, name, len);
            netsnmp_pdu *response = nullptr;
            if (snmp_synch_response(session, pdu, &response) == STAT_SUCCESS &&
                response != nullptr && response->errstat == SNMP_ERR_NOERROR &&
                response->variables != nullptr && response->variables->type == ASN_OCTET_STR)
                answered++;
            if (response != nullptr)
                snmp_free_pdu(response);
        }
        return answered;
    }
    ~Manager()
    {
        if (session != nullptr)
            snmp_close(session);
    }
};

// nuvd_fast between the real peers (SubAgentPeers), and nuvrev_fast with
// the trap destinations `targets`.
class DaemonStats : public SubAgentPeers
{
  protected:
    void start_reverse(const std::string &targets)
    {
        ASSERT_TRUE(sink.start());
        write_file("/etc/vmware/snmp.xml", "<config><snmpSettings><enable>true</enable><targets>" +
                                               targets + "</targets></snmpSettings></config>\n");
        write_file("/sandbox/out/localcli.network_ip_interface_ipv4_get",
                   "Name  IPv4 Address\n----  ------------\nvmk0  192.0.2.7\n");
        ToolRun on = nuvctl({"nvram", "set", "RZHVM6", "01"});
        ASSERT_EQ(on.status, 0) << on.err;
        syslog_mark();
        reverse = daemon_start(NUVREV_FAST_PATH);
        ASSERT_TRUE(syslog_wait_for(CONNECTED, 10000));
        ASSERT_TRUE(wait_until([] { return path_exists("/opt/qeld/sockets/agentx/nuvd"); }, 10000));
    }
    void TearDown() override
    {
        daemon_stop(reverse);
        SubAgentPeers::TearDown();
    }
    UdpSink sink;
    DaemonRun reverse;
};

TEST_F(DaemonStats, CountExactlyWhatWentThroughThem)
{
    start_subagent();
    ASSERT_TRUE(served(20000));
    start_reverse(std::string("127.0.0.1@162 public;") + UNREACHABLE + "@162 public");
    // What the session's set-up counted: the Open, the registrations and
    // the gets that waited for the sub-agent.
    long long to_agent = counter(NUVD_FILE, "pdus_to_agent");
    long long to_bmc = counter(NUVD_FILE, "pdus_to_bmc");
    ASSERT_GT(to_agent, 0);

    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "notify all " + to_hex(marked_notify(1)) + " count " +
                                       std::to_string(BMC_TRAPS) + " quiet"));
    Manager manager;
    ASSERT_TRUE(manager.open());
    EXPECT_EQ(manager.get(REQUESTS), REQUESTS);
    for (int i = 0; i < AGENT_TRAPS; i++) {
        ToolRun t = nuvctl({"trap", "1.3.6.1.4.1.232.0.78", "1.3.6.1.4.1.232.5.1", "s", marker(2)});
        ASSERT_EQ(t.status, 0) << t.err;
    }
    ASSERT_TRUE(wait_until([&] { return sink.seen(marker(1)) == BMC_TRAPS; }, 60000))
        << sink.seen(marker(1));
    ASSERT_TRUE(wait_until([&] { return sink.seen(marker(2)) == AGENT_TRAPS; }, 20000))
        << sink.seen(marker(2));
    // The failures to the unreachable destination are counted after the
    // sink's datagram of the same trap has left.
    const int traps = BMC_TRAPS + AGENT_TRAPS;
    std::string failed = "datagrams_failed[" + UNREACHABLE + "]";
    ASSERT_TRUE(wait_until([&] { return counter(NUVREV_FILE, failed) == traps; }, 10000))
        << counter(NUVREV_FILE, failed);

    ToolRun r = nuvctl({"stats", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string n = std::to_string(traps);
    for (const std::string &part : std::vector<std::string>{
             std::string("\"notifications_bmc\":") + std::to_string(BMC_TRAPS) + ",",
             std::string("\"notifications_agent\":") + std::to_string(AGENT_TRAPS) + ",",
             std::string("\"bmc_pdus_dropped\":0,"),
             std::string("\"agent_pdus_dropped\":{\"too_long\":0,\"out_of_step\":0,\"oversized\":0,"
                         "\"unfinished\":0}"),
             "\"traps_built\":" + n + ",",
             std::string("\"traps_refused\":{\"snmp_disabled\":0,\"trap_oid\":0,\"binding\":0,"
                         "\"no_destinations\":0}"),
             "\"datagrams_sent\":{\"127.0.0.1\":" + n + ",\"" + UNREACHABLE + "\":0}",
             "\"datagrams_failed\":{\"127.0.0.1\":0,\"" + UNREACHABLE + "\":" + n + "}",
             std::string("\"agent_connections\":") + std::to_string(AGENT_TRAPS) + ",",
             std::string("\"sessions_connected\":1,\"reconnects\":0,\"bmc_resets\":0"),
             std::string("\"pdus_to_agent\":") + std::to_string(to_agent + REQUESTS) + ",",
             std::string("\"pdus_to_bmc\":") + std::to_string(to_bmc + REQUESTS) + ",",
             std::string("\"agent_connections\":1,\"channels_opened\":1,\"channels_unavailable\":0,"
                         "\"greetings_failed\":0,"),
         })
        EXPECT_TRUE(has(r.out, part)) << part << "\nin\n" << r.out;
    EXPECT_EQ(sink.datagrams.load(), traps) << "one datagram per trap at the sink, no more";
    // Every answer the BMC's master sent went to the sub-agent: nothing of
    // the gets was dropped or refused on the way.
    EXPECT_EQ(counter(NUVD_FILE, "pdus_dropped[oversized]"), 0);
    EXPECT_EQ(counter(NUVD_FILE, "bmc_packets_refused"), 0);
    EXPECT_EQ(counter(NUVD_FILE, "agent_sends_failed"), 0);

    ToolRun prom = nuvctl({"stats", "--prometheus"});
    ASSERT_EQ(prom.status, 0) << prom.err;
    EXPECT_TRUE(has(prom.out, "nuv_datagrams_failed_total{daemon=\"nuvrev\",destination=\"" +
                                  std::string(UNREACHABLE) + "\"} " + n + "\n"))
        << prom.out;
    write_file("/tmp/metrics", prom.out);
    ToolRun promtool =
        tool_run("/bin/sh", {"-c", "/usr/bin/promtool check metrics < /tmp/metrics"});
    EXPECT_EQ(promtool.status, 0) << promtool.out << promtool.err;

    ToolRun check = nuvctl({"status", "--check"});
    EXPECT_EQ(check.status, 1) << check.out;
    std::string warning =
        std::string("NUV WARNING - nuvrev: datagrams_failed[") + UNREACHABLE + "] " + n + " (last ";
    EXPECT_EQ(check.out.substr(0, warning.size()), warning) << check.out;

    ToolRun status = nuvctl({"status"});
    EXPECT_TRUE(
        has(status.out, "  traps              " + n + " sent, " + n + " failed; last trap "))
        << status.out;
}

// The check's four answers with the daemons themselves: both as they
// should be, run by another user, the listener of nuvd gone (its
// connection child left behind).
TEST_F(DaemonStats, CheckTellsTheStateOfTheDaemons)
{
    start_subagent();
    ASSERT_TRUE(served(20000));
    start_reverse("127.0.0.1@162 public");
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "notify all " + to_hex(marked_notify(1))));
    ASSERT_TRUE(sink.wait_seen(marker(1)));

    ToolRun ok = nuvctl({"status", "--check"});
    EXPECT_EQ(ok.status, 0) << ok.out;
    // The performance data: nuvd's PDUs as the sub-agent's exchange had
    // them, nuvrev's one trap to its one destination.
    const std::string rev_perf =
        "'nuvrev_traps_built'=1c;;;0 'nuvrev_datagrams_sent[127.0.0.1]'=1c;;;0 "
        "'nuvrev_datagrams_failed[127.0.0.1]'=0c;;;0 "
        "'nuvrev_greetings_failed'=0c;;;0\n";
    const std::string head = "NUV OK - nuvd running (pid " + std::to_string(daemon.pid) +
                             "); nuvrev running (pid " + std::to_string(reverse.pid) +
                             "); no failure in the last 15 min | ";
    const std::string tail = " 'nuvd_greetings_failed'=0c;;;0 " + rev_perf;
    ASSERT_GT(ok.out.size(), head.size() + tail.size()) << ok.out;
    EXPECT_EQ(ok.out.substr(0, head.size()), head) << ok.out;
    EXPECT_EQ(ok.out.substr(ok.out.size() - tail.size()), tail) << ok.out;
    EXPECT_TRUE(std::regex_match(
        ok.out.substr(head.size(), ok.out.size() - head.size() - tail.size()),
        std::regex("'nuvd_pdus_to_bmc'=[1-9][0-9]*c;;;0 'nuvd_pdus_to_agent'=[1-9][0-9]*c;;;0")))
        << ok.out;

    // Each process with its role.
    ToolRun st = nuvctl({"status", "--json"});
    EXPECT_TRUE(has(st.out, "\"processes\":[{\"pid\":" + std::to_string(daemon.pid) +
                                ",\"role\":\"listener\"},{\"pid\":"))
        << st.out;
    EXPECT_TRUE(has(st.out, ",\"role\":\"connection child\"}]")) << st.out;
    EXPECT_TRUE(has(st.out, "\"processes\":[{\"pid\":" + std::to_string(reverse.pid) +
                                ",\"role\":\"main\"},{\"pid\":" +
                                std::to_string(counter(NUVREV_FILE, "listener_pid")) +
                                ",\"role\":\"listener\"}]"))
        << st.out;
    EXPECT_TRUE(has(st.out, ",\"traps_sent\":1,\"traps_failed\":0,")) << st.out;

    ToolRun other = nuvctl({"status", "--check"}, 65534);
    EXPECT_EQ(other.status, 3) << other.out;
    EXPECT_EQ(other.out.substr(0, 35), "NUV UNKNOWN - must run as root (the") << other.out;

    kill(daemon.pid, SIGKILL);
    waitpid(daemon.pid, nullptr, 0);
    std::string pid = std::to_string(daemon.pid);
    daemon.pid = -1;
    ToolRun gone = nuvctl({"status", "--check"});
    EXPECT_EQ(gone.status, 2) << gone.out;
    EXPECT_EQ(gone.out, "NUV CRITICAL - nuvd not running (" + NUVD_FILE + ": pid " + pid +
                            " has ended); nuvrev running (pid " + std::to_string(reverse.pid) +
                            ") | " + rev_perf);
}

} // namespace
