// An SNMP manager asks the BMC's agent for objects that the host's
// sub-agent serves, and gets its answers through nuvd. Every peer is real:
// net-snmp's snmpd as the BMC's AgentX master (reached through bmcsim's
// AgentX bridge, answering SNMP on loopback), net-snmp's snmpd -X as the
// sub-agent in qeld's place, snmpget and snmpwalk as the manager.
#include <gtest/gtest.h>

#include "tests/system/snmp_peers.h"

namespace
{

using SnmpTest = SubAgentPeers;

TEST_F(SnmpTest, GetAndWalkAreAnsweredByTheSubAgentThroughNuvd)
{
    start_subagent();
    ASSERT_TRUE(served(20000)) << snmpget(OBJECT_1) << read_file("/tmp/sub/log");
    EXPECT_EQ(snmpget(OBJECT_2), std::string(OBJECT_2) + " = STRING: \"qeld two\"\n");
    std::string walk = run("MIBS= snmpwalk -v2c -c public -On -t 2 -r 0 " +
                           std::string(MANAGER_TARGET) + " .1.3.6.1.4.1.99999 2>&1");
    EXPECT_EQ(walk, std::string(OBJECT_1) + " = STRING: \"qeld one\"\n" + OBJECT_2 +
                        " = STRING: \"qeld two\"\n");
    // Every AgentX packet of the host went out on the greeted channel.
    EXPECT_GT(count_host_packets(bmc, SNMP_AGENTX_REPLY), 0) << "answers travel as 0x8094";
}

TEST_F(SnmpTest, SubAgentLeavingAndComingBackIsServedAfresh)
{
    start_subagent();
    ASSERT_TRUE(served(20000));
    syslog_mark();
    stop_subagent();
    // The child says farewell on its channel, which is then released.
    ASSERT_TRUE(wait_host_packets(bmc, SNMP_HELLO, 2, 10000));
    int byes = 0;
    for (const BmcsimEvent &e : host_packets(bmc))
        byes += e.hex == "0c00000093000d0002000400";
    EXPECT_EQ(byes, 1);

    start_subagent();
    EXPECT_TRUE(served(20000));
    int hellos_seqno0 = 0;
    for (const BmcsimEvent &e : host_packets(bmc))
        hellos_seqno0 += e.hex == "0c00000093000d0001000400";
    EXPECT_EQ(hellos_seqno0, 2) << "each connection greets with seqno 0";
}

} // namespace
