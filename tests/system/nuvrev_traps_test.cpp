// Notifications from the BMC's channel and from the agent trap socket
// arrive at snmptrapd as SNMPv1 traps that speak for the host.
#include "tests/system/nuvrev_fixture.h"

namespace
{

const std::string ENTERPRISE = "1.3.6.1.4.1.232";

using NuvrevTraps = NuvrevTest;

TEST_F(NuvrevTraps, EnterpriseTrapFromTheBmc)
{
    start_all("127.0.0.1@162 public");
    ASSERT_TRUE(
        bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.11", 987654, [](NuvrevPdu &b) {
            b.octets(4, ENTERPRISE + ".2.1.0", "fan 2 failed");
            b.number(2, ENTERPRISE + ".2.2.0", 3);
        }))));
    ASSERT_TRUE(sink.wait_count(1));
    LoggedTrap t = sink.traps()[0];
    EXPECT_EQ(t.version, "0");
    EXPECT_EQ(t.to, "127.0.0.1");
    EXPECT_EQ(t.enterprise, "." + ENTERPRISE);
    EXPECT_EQ(t.agent, "192.0.2.7");
    EXPECT_EQ(t.generic, 6);
    EXPECT_EQ(t.specific, 11);
    EXPECT_EQ(t.timestamp, 987654);
    EXPECT_EQ(t.community, "public");
    EXPECT_EQ(t.bindings, (std::vector<std::string>{
                              "." + ENTERPRISE + ".2.1.0 = STRING: \"fan 2 failed\"",
                              "." + ENTERPRISE + ".2.2.0 = INTEGER: 3",
                          }))
        << t.raw;
}

TEST_F(NuvrevTraps, ValuesArriveWholeWithTheirTypes)
{
    start_all();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.12", 1, [](NuvrevPdu &b) {
        b.number(2, "1.3.6.1.4.1.9.1", static_cast<uint32_t>(-7));
        b.number(65, "1.3.6.1.4.1.9.2", 4294967295u);
        b.number(66, "1.3.6.1.4.1.9.3", 4000000000u);
        b.number(67, "1.3.6.1.4.1.9.4", 150);
        b.octets(4, "1.3.6.1.4.1.9.5", std::string("A\0B", 3));
        b.octets(68, "1.3.6.1.4.1.9.6", std::string("\x01\x00\x02", 3));
        b.octets(64, "1.3.6.1.4.1.9.7", std::string("\xc6\x33\x64\x01", 4));
        b.objid("1.3.6.1.4.1.9.8", "1.3.6.1.4.1.232.0.11");
        b.raw(70, "1.3.6.1.4.1.9.9", {0, 0, 0, 1, 0, 0, 0, 2});
        b.raw(5, "1.3.6.1.4.1.9.10", {});
        b.octets(4, "1.3.6.1.6.3.18.1.4.0", "dropped");
        b.number(2, "1.3.6.1.4.1.9.11", 11);
    }))));
    ASSERT_TRUE(sink.wait_count(1));
    LoggedTrap t = sink.traps()[0];
    EXPECT_EQ(t.bindings, (std::vector<std::string>{
                              ".1.3.6.1.4.1.9.1 = INTEGER: -7",
                              ".1.3.6.1.4.1.9.2 = Counter32: 4294967295",
                              ".1.3.6.1.4.1.9.3 = Gauge32: 4000000000",
                              ".1.3.6.1.4.1.9.4 = Timeticks: (150) 0:00:01.50",
                              ".1.3.6.1.4.1.9.5 = Hex-STRING: 41 00 42 ",
                              ".1.3.6.1.4.1.9.6 = OPAQUE: 01 00 02 ",
                              ".1.3.6.1.4.1.9.7 = IpAddress: 198.51.100.1",
                              ".1.3.6.1.4.1.9.8 = OID: .1.3.6.1.4.1.232.0.11",
                              ".1.3.6.1.4.1.9.11 = INTEGER: 11",
                          }))
        << t.raw;
}

} // namespace
