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
#include "tests/system/snmp_peers.h"

namespace
{

constexpr int CHURN = 50;

// A churning sub-agent's Open-PDU (little-endian, sessionID 0).
Bytes open_pdu(uint32_t packet_id)
{
    return agentx_pdu_ids(AGENTX_OPEN_PDU, 0, 0x22, packet_id, open_payload("churn"));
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

using LoadNuvd = SubAgentPeers;

TEST_F(LoadNuvd, SubAgentsComeAndGoWhileEveryRequestIsAnsweredRight)
{
    start_subagent();
    ASSERT_TRUE(served(20000)) << snmpget(std::string(OBJECT_1) + " " + OBJECT_2);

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
        std::string got = snmpget(std::string(OBJECT_1) + " " + OBJECT_2);
        requests++;
        if (got == served_answer())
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
}

} // namespace
