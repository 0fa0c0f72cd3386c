// Sub-agent connections coming and going while SNMP requests flow through
// the shipped forward daemon, inside the sandbox, every peer real:
// net-snmp's snmpd as the BMC's AgentX master (through bmcsim's bridge),
// snmpd -X as the sub-agent that serves the objects, snmpget as the
// manager. Meanwhile 50 other sub-agents, one after another, open a
// session with the master through nuvd and close it. Every answer the
// manager gets must be the right one.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "tests/system/faults_support.h"
#include "tests/system/nuvd_system.h"
#include "tests/system/snmp_peers.h"

namespace
{

constexpr int CHURN = 50;

void stop(pid_t &pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

std::string snmpget()
{
    return run("MIBS= snmpget -v2c -c public -On -t 2 -r 0 " + std::string(MANAGER_TARGET) + " " +
               OBJECT_1 + " " + OBJECT_2 + " 2>&1");
}

const std::string ANSWER =
    std::string(OBJECT_1) + " = STRING: \"qeld one\"\n" + OBJECT_2 + " = STRING: \"qeld two\"\n";

// An AgentX Open-PDU (little-endian): timeout 5 s, no id, a description.
Bytes open_pdu(uint32_t packet_id)
{
    Bytes payload = {5, 0, 0, 0, 0, 0, 0, 0};
    const std::string descr = "churn";
    Bytes len(4);
    put_le32(len.data(), static_cast<uint32_t>(descr.size()));
    payload.insert(payload.end(), len.begin(), len.end());
    payload.insert(payload.end(), descr.begin(), descr.end());
    while (payload.size() % 4 != 0)
        payload.push_back(0);
    Bytes p = agentx_pdu(AGENTX_OPEN_PDU, packet_id, payload);
    put_le32(p.data() + 4, 0); // sessionID
    return p;
}

// One sub-agent's whole life through nuvd: the master's answer to its Open
// (a session), then its Close, answered by nuvd. Empty when all went
// right, else what went wrong.
std::string churn_once(uint32_t n)
{
    int s = agent_connect(10000);
    if (s < 0)
        return "no connection";
    std::string what;
    Bytes answer;
    if (!agent_send(s, open_pdu(n))) {
        what = "open not sent";
    } else if ((answer = agent_recv(s, 10000)).size() < 28) {
        what = "no answer to the Open-PDU";
    } else if (answer[1] != AGENTX_RESPONSE_PDU || get_le32(answer.data() + 12) != n ||
               get_le16(answer.data() + 24) != 0 || get_le32(answer.data() + 4) == 0) {
        what = "a wrong answer to the Open-PDU";
    } else {
        Bytes close_pdu = agentx_pdu(AGENTX_CLOSE_PDU, n + 1, {1, 0, 0, 0});
        put_le32(close_pdu.data() + 4, get_le32(answer.data() + 4));
        Bytes done;
        if (!agent_send(s, close_pdu) || (done = agent_recv(s, 10000)).size() != 24 ||
            done[1] != AGENTX_RESPONSE_PDU || get_le32(done.data() + 12) != n + 2)
            what = "no answer to the Close-PDU";
        else if (!agent_closed(s, 10000))
            what = "not closed";
    }
    close(s);
    return what;
}

TEST(LoadNuvd, SubAgentsComeAndGoWhileEveryRequestIsAnsweredRight)
{
    ASSERT_TRUE(inside_sandbox());
    mkdir("/tmp/master", 0700);
    mkdir("/tmp/sub", 0700);
    write_file("/tmp/master/snmpd.conf", "master agentx\nrocommunity public 127.0.0.1\n");
    write_file("/tmp/sub/snmpd.conf", std::string("override ") + OBJECT_1 +
                                          " octet_str \"qeld one\"\noverride " + OBJECT_2 +
                                          " octet_str \"qeld two\"\n");
    pid_t master = spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", "/tmp/master/snmpd.conf",
                          "-x", MASTER_AGENTX, std::string("udp:") + MANAGER_TARGET},
                         "/tmp/master/log");
    ASSERT_TRUE(wait_until([] { return path_exists(MASTER_AGENTX); }, 10000));
    BmcsimRun bmc;
    ASSERT_TRUE(bmcsim_start(bmc, {"--agentx-master", MASTER_AGENTX}));
    DaemonRun daemon = daemon_start(NUVD_PATH);
    ASSERT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    pid_t sub = spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", "/tmp/sub/snmpd.conf", "-I",
                       "override", "-X", "-x", AGENT_SOCKET},
                      "/tmp/sub/log");
    ASSERT_TRUE(wait_until([] { return snmpget() == ANSWER; }, 20000)) << snmpget();

    std::atomic<bool> churning{true};
    std::vector<std::string> churn_faults;
    auto start = std::chrono::steady_clock::now();
    std::thread churn([&] {
        for (uint32_t i = 0; i < CHURN; i++) {
            std::string what = churn_once(1000 + 10 * i);
            if (!what.empty())
                churn_faults.push_back("sub-agent " + std::to_string(i) + ": " + what);
        }
        churning = false;
    });
    int requests = 0;
    int right = 0;
    std::vector<std::string> wrong;
    while (churning || requests < 50) {
        std::string got = snmpget();
        requests++;
        if (got == ANSWER)
            right++;
        else if (wrong.size() < 5)
            wrong.push_back(got);
    }
    churn.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%d sub-agents opened and closed, %d requests (two objects each), %d answered right, "
           "in %.1f s\n",
           CHURN, requests, right, took);
    EXPECT_TRUE(churn_faults.empty()) << churn_faults.front();
    EXPECT_EQ(right, requests) << wrong.front();

    // The churned sessions are gone: only the serving sub-agent's child and
    // its channel are left.
    EXPECT_TRUE(wait_until([] { return faults_processes("nuvd").size() == 2; }, 10000));
    EXPECT_TRUE(wait_until([&] { return faults_held_channels(bmc).size() == 1; }, 10000));
    EXPECT_TRUE(faults_no_zombies());

    stop(sub);
    daemon_stop(daemon);
    for (pid_t p : faults_processes("nuvd"))
        kill(p, SIGKILL);
    bmcsim_stop(bmc);
    stop(master);
}

} // namespace
