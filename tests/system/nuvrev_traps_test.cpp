// Notifications from the BMC's channel and from the agent trap socket
// arrive at snmptrapd as SNMPv1 traps that speak for the host.
#include "tests/system/nuvrev_fixture.h"

#include <algorithm>
#include <functional>
#include <unistd.h>

#include "tests/system/stats_entry.h"
#include "utils/run_files.h"

namespace
{

const std::string ENTERPRISE = "1.3.6.1.4.1.232";

using NuvrevTraps = NuvrevTest;

TEST_F(NuvrevTraps, EnterpriseTrapFromTheBmc)
{
    start_all("127.0.0.1@162 public");
    ASSERT_TRUE(
        bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.11", 987654, [](AgentxPdu &b) {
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
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.12", 1, every_value_type))));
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

TEST_F(NuvrevTraps, StandardTrapGoesOutAsGenericTrap)
{
    start_all();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu("1.3.6.1.6.3.1.1.5.3", 500, [](AgentxPdu &b) {
        b.number(2, "1.3.6.1.2.1.2.2.1.1.2", 2);
    }))));
    ASSERT_TRUE(sink.wait_count(1));
    LoggedTrap t = sink.traps()[0];
    EXPECT_EQ(t.generic, 2);
    EXPECT_EQ(t.specific, 0);
    EXPECT_EQ(t.enterprise, ".1.3.6.1.6.3.1.1.5");
    EXPECT_EQ(t.timestamp, 500);
    EXPECT_EQ(t.bindings, (std::vector<std::string>{".1.3.6.1.2.1.2.2.1.1.2 = INTEGER: 2"}));
}

// Every binding is carried, past the old library's 25, and a message far
// beyond 1,500 bytes goes out whole.
TEST_F(NuvrevTraps, ThirtyBindingsAndALargeMessage)
{
    start_all();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.30", 1, [](AgentxPdu &b) {
        for (uint32_t i = 1; i <= 30; i++)
            b.number(66, ENTERPRISE + ".3." + std::to_string(i), i * 100);
    }))));
    Bytes big = notify_pdu(ENTERPRISE + ".0.31", 2, [](AgentxPdu &b) {
        b.octets(4, ENTERPRISE + ".4.1", std::string(3000, 'x'));
    });
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(big)));
    ASSERT_TRUE(sink.wait_count(2));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps[0].bindings.size(), 30u);
    for (uint32_t i = 1; i <= 30; i++)
        EXPECT_EQ(traps[0].bindings[i - 1], "." + ENTERPRISE + ".3." + std::to_string(i) +
                                                " = Gauge32: " + std::to_string(i * 100));
    ASSERT_EQ(traps[1].bindings.size(), 1u);
    EXPECT_EQ(traps[1].bindings[0],
              "." + ENTERPRISE + ".4.1 = STRING: \"" + std::string(3000, 'x') + "\"");
}

// Each destination gets its datagram with its own community, on port 162
// whatever port the configuration names, in configuration order (one
// receiving socket, so snmptrapd logs them in the order they arrived).
TEST_F(NuvrevTraps, ThreeDestinationsInConfigurationOrder)
{
    start_all("127.0.0.1@162 third;127.0.0.1@1162 first one;127.0.0.1@162 second");
    syslog_mark();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.5"))));
    ASSERT_TRUE(sink.wait_count(3));
    std::vector<std::string> communities;
    for (const LoggedTrap &t : sink.traps())
        communities.push_back(t.community);
    EXPECT_EQ(communities, (std::vector<std::string>{"third", "first one", "second"}));
    ASSERT_TRUE(syslog_sync());
    int sending = 0;
    for (const SyslogLine &l : syslog_since_mark()) {
        if (l.text == "nuvrev: Sending trap [" + ENTERPRISE + ".0.5] to dest [127.0.0.1] ...")
            sending++;
    }
    EXPECT_EQ(sending, 3);
}

TEST_F(NuvrevTraps, EachDestinationAddressGetsItsDatagram)
{
    start_all("127.0.0.3@162 c3;127.0.0.1@162 c1;127.0.0.2@162 c2");
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.5"))));
    ASSERT_TRUE(sink.wait_count(3));
    std::vector<std::pair<std::string, std::string>> got;
    for (const LoggedTrap &t : sink.traps())
        got.emplace_back(t.to, t.community);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"127.0.0.1", "c1"}, {"127.0.0.2", "c2"}, {"127.0.0.3", "c3"}}));
}

TEST_F(NuvrevTraps, UnresolvableDestinationIsSkipped)
{
    start_all("no-such-host.invalid@162 x;127.0.0.1@162 public");
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.5"))));
    ASSERT_TRUE(sink.wait_count(1));
    ASSERT_TRUE(syslog_wait_for("to dest [no-such-host.invalid]", 10000));
    EXPECT_EQ(sink.traps()[0].to, "127.0.0.1");
}

// Without a vmk0 address the agent-addr is 0.0.0.0.
TEST_F(NuvrevTraps, NoHostAddressGivesZeroAgentAddress)
{
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    write_localcli("");
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_TRUE(bmc.start());
    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(bmc.wait_connected());
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.5"))));
    ASSERT_TRUE(sink.wait_count(1));
    EXPECT_EQ(sink.traps()[0].agent, "0.0.0.0");
}

// The reset notification is re-sent to every destination; then the
// session says farewell and claims the channel anew.
TEST_F(NuvrevTraps, ResetNotificationIsSentThenTheSessionReconnects)
{
    start_all("127.0.0.1@162 a;127.0.0.2@162 b");
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.6061", 77))));
    ASSERT_TRUE(sink.wait_count(2));
    for (const LoggedTrap &t : sink.traps()) {
        EXPECT_EQ(t.enterprise, "." + ENTERPRISE);
        EXPECT_EQ(t.specific, 6061);
    }
    ASSERT_TRUE(bmc.wait_connected(2));
    std::vector<RevBmc::Packet> c = bmc.controls();
    // First session: greeting, connect, farewell; then a new greeting.
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ(c[2].connection, 1);
    EXPECT_EQ(pkt_u16(c[2].bytes, 8), 2);
    EXPECT_EQ(c[3].connection, 2);
    EXPECT_EQ(pkt_u16(c[3].bytes, 8), 1);
    // The new session still forwards.
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.7"))));
    ASSERT_TRUE(sink.wait_count(4));
}

// An identifier whose first two arcs do not fit BER's one number (a first
// arc above 2, or a second of 40 or more under 0 or 1) is not put on the
// wire in another form: the whole trap is refused, with its line and its
// count, and the traps around it still go out.
struct Unencodable {
    const char *name;
    std::function<void(AgentxPdu &)> bindings;
    std::string trap_oid;
    const char *reason; // the refusal counter
    const char *line;   // what its LOG_ERR line names
};

void PrintTo(const Unencodable &u, std::ostream *os)
{
    *os << u.name;
}

class NuvrevUnencodable : public NuvrevTest, public ::testing::WithParamInterface<Unencodable>
{
};

TEST_P(NuvrevUnencodable, TrapIsRefusedWholeAndTheOthersGoOut)
{
    const Unencodable &u = GetParam();
    start_all("127.0.0.1@162 public;127.0.0.2@162 public");
    const std::string stats = run_file_path(NUVREV_STATS_FILE);
    const std::string counter = std::string("traps_refused[") + u.reason + "]";
    long long refused = stats_entry_value(stats, counter);
    syslog_mark();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.1", 1))));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(u.trap_oid, 2, u.bindings))));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.3", 3))));
    ASSERT_TRUE(sink.wait_count(4));
    ASSERT_TRUE(wait_until([&] { return stats_entry_value(stats, counter) == refused + 1; }, 5000));
    ASSERT_TRUE(syslog_sync());
    // Nothing of the refused trap reaches either destination.
    for (const LoggedTrap &t : sink.traps()) {
        EXPECT_EQ(t.enterprise, "." + ENTERPRISE) << t.raw;
        EXPECT_NE(t.specific, 2) << t.raw;
        EXPECT_TRUE(t.bindings.empty()) << t.raw;
    }
    int errors = 0;
    for (const SyslogLine &l : syslog_since_mark()) {
        if (l.level == "err")
            errors += l.text.find(u.line) != std::string::npos ? 1 : 100;
    }
    EXPECT_EQ(errors, 1) << "one LOG_ERR line naming " << u.line;
    EXPECT_EQ(sink.traps().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, NuvrevUnencodable,
    ::testing::Values(
        Unencodable{"NameSecondArcForty",
                    [](AgentxPdu &b) { b.vb_head(2, "1.40.1", false).u32(7); }, ENTERPRISE + ".0.2",
                    "binding", "binding 1 [1.40.1] has no BER encoding"},
        Unencodable{"NameFirstArcThree",
                    [](AgentxPdu &b) {
                        b.number(2, ENTERPRISE + ".8.1", 1);
                        b.vb_head(2, "3.1", false).u32(7);
                    },
                    ENTERPRISE + ".0.2", "binding", "binding 2 [3.1] has no BER encoding"},
        Unencodable{"NameSecondArcFortyOne",
                    [](AgentxPdu &b) { b.vb_head(2, "1.41.1", false).u32(7); }, ENTERPRISE + ".0.2",
                    "binding", "binding 1 [1.41.1] has no BER encoding"},
        Unencodable{"ValueSecondArcForty",
                    [](AgentxPdu &b) { b.objid(ENTERPRISE + ".8.1", "1.40.5"); },
                    ENTERPRISE + ".0.2", "binding", "its value [1.40.5] has no BER encoding"},
        Unencodable{"ValueUnderZero", [](AgentxPdu &b) { b.objid(ENTERPRISE + ".8.1", "0.40"); },
                    ENTERPRISE + ".0.2", "binding", "its value [0.40] has no BER encoding"},
        Unencodable{"TrapOidSecondArcForty", nullptr, "1.40.3.0.2", "trap_oid",
                    "enterprise [1.40.3] has no BER encoding"},
        Unencodable{"TrapOidFirstArcFive", nullptr, "5.1.2", "trap_oid",
                    "enterprise [5.1] has no BER encoding"}),
    [](const ::testing::TestParamInfo<Unencodable> &param) {
        return std::string(param.param.name);
    });

// The first arcs that BER carries arrive as they were written: a second arc
// up to 39 under 0 or 1, any under 2.
TEST_F(NuvrevTraps, IdentifiersOfEveryEncodableFirstArcArriveAsWritten)
{
    start_all();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.2", 2, [](AgentxPdu &b) {
        b.vb_head(2, "1.39.1", false).u32(1);
        b.vb_head(2, "0.39.2", false).u32(2);
        b.vb_head(2, "2.40.3", false).u32(3);
        b.vb_head(2, "2.999.4", false).u32(4);
        b.objid(ENTERPRISE + ".8.1", "0.39.5");
        b.objid(ENTERPRISE + ".8.2", "1.39.6");
        b.objid(ENTERPRISE + ".8.3", "2.40.7");
        b.objid(ENTERPRISE + ".8.4", "2.999.8");
    }))));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu("2.999.4.0.9", 3))));
    ASSERT_TRUE(sink.wait_count(2));
    std::vector<LoggedTrap> traps = sink.traps();
    EXPECT_EQ(traps[0].bindings, (std::vector<std::string>{
                                     ".1.39.1 = INTEGER: 1",
                                     ".0.39.2 = INTEGER: 2",
                                     ".2.40.3 = INTEGER: 3",
                                     ".2.999.4 = INTEGER: 4",
                                     "." + ENTERPRISE + ".8.1 = OID: .0.39.5",
                                     "." + ENTERPRISE + ".8.2 = OID: .1.39.6",
                                     "." + ENTERPRISE + ".8.3 = OID: .2.40.7",
                                     "." + ENTERPRISE + ".8.4 = OID: .2.999.8",
                                 }))
        << traps[0].raw;
    EXPECT_EQ(traps[1].enterprise, ".2.999.4") << traps[1].raw;
    EXPECT_EQ(traps[1].specific, 9);
}

// The agent's PDUs are framed by their headers: two in one write are two
// traps, one split over writes is one trap, one longer than a packet
// carries is passed over, and a PDU in either byte order decodes alike.
TEST_F(NuvrevTraps, AgentSocketStreamIsFramedByPdu)
{
    start_all();
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    Bytes first = notify_pdu(ENTERPRISE + ".0.1", 10);
    Bytes second = notify_pdu(ENTERPRISE + ".0.2", 20);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(agent_write(agent, both));
    ASSERT_TRUE(sink.wait_count(2));

    Bytes split = notify_pdu(ENTERPRISE + ".0.3", 30, [](AgentxPdu &b) {
        b.octets(4, ENTERPRISE + ".5.1", "split in two");
    });
    ASSERT_TRUE(agent_write(agent, Bytes(split.begin(), split.begin() + 27)));
    ASSERT_TRUE(wait_consumed(agent)) << "the listener never read the first part";
    ASSERT_TRUE(agent_write(agent, Bytes(split.begin() + 27, split.end())));

    // Longer than a packet carries, over two writes: one error line, the
    // PDU passed over, and the next write framed behind it.
    AgentxPdu huge;
    huge.octets(4, ENTERPRISE + ".6.1", std::string(4980, 'h'));
    Bytes huge_pdu = huge.pdu();
    ASSERT_TRUE(agent_write(agent, Bytes(huge_pdu.begin(), huge_pdu.begin() + 2000)));
    ASSERT_TRUE(syslog_wait_for("proxy_qeld_trap(): PDU of " + std::to_string(huge_pdu.size()) +
                                    " bytes exceeds 4080 bytes. Passing over the whole PDU.",
                                5000));
    ASSERT_TRUE(agent_write(agent, Bytes(huge_pdu.begin() + 2000, huge_pdu.end())));
    AgentxPdu little;
    little.network_order = false;
    little.uptime(40).trap_oid(ENTERPRISE + ".0.4").number(65, ENTERPRISE + ".7.1", 0x01020304);
    ASSERT_TRUE(agent_write(agent, little.pdu()));
    // One more behind them: once it is there, a trap of the skipped PDU
    // would be there too.
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.5", 50)));
    ASSERT_TRUE(sink.wait_count(5));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 5u);
    EXPECT_EQ(traps[4].specific, 5);
    traps.pop_back();
    EXPECT_EQ(traps[0].specific, 1);
    EXPECT_EQ(traps[1].specific, 2);
    EXPECT_EQ(traps[2].specific, 3);
    EXPECT_EQ(traps[2].bindings,
              (std::vector<std::string>{"." + ENTERPRISE + ".5.1 = STRING: \"split in two\""}));
    EXPECT_EQ(traps[3].specific, 4);
    EXPECT_EQ(traps[3].timestamp, 40);
    EXPECT_EQ(traps[3].bindings,
              (std::vector<std::string>{"." + ENTERPRISE + ".7.1 = Counter32: 16909060"}));
    for (const LoggedTrap &t : traps)
        EXPECT_EQ(t.agent, "192.0.2.7");
    close(agent);
}

// PDUs that the agent wrote just before it hung up are still re-sent.
TEST_F(NuvrevTraps, AgentPdusBeforeTheHangUpAreSent)
{
    start_all();
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    Bytes all;
    for (int i = 1; i <= 6; i++) {
        Bytes pdu = notify_pdu(ENTERPRISE + ".0." + std::to_string(i), 1, [](AgentxPdu &b) {
            b.octets(4, ENTERPRISE + ".8.1", std::string(1000, 'p'));
        });
        all.insert(all.end(), pdu.begin(), pdu.end());
    }
    ASSERT_TRUE(agent_write(agent, all));
    close(agent);
    ASSERT_TRUE(sink.wait_count(6));
}

// With the debug switches on, the walk over the bindings is logged; the
// hexadecimal rendering shows the value bytes as forwarded.
TEST_F(NuvrevTraps, DebugLinesOfTheWalk)
{
    for (const char *flag : {"/tmp/nuvd.text", "/tmp/tlnk.text", "/tmp/agentx.text"})
        nuvrev_touch(flag);
    start_all();
    ASSERT_TRUE(
        bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.6061", 0x1234, [](AgentxPdu &b) {
            b.octets(4, ENTERPRISE + ".2.1.0", std::string("A\0B", 3));
        }))));
    ASSERT_TRUE(sink.wait_count(1));
    for (const char *line : {
             "vb[1] OID: [1.3.6.1.2.1.1.3.0] [TIMETICKS] [0x1234] vblen [28] vbtype [67]",
             "vb[2] OID: [1.3.6.1.6.3.1.1.4.1.0] [OID] [1.3.6.1.4.1.232.0.6061] vblen [52]",
             "vb[3] OID: [1.3.6.1.4.1.232.2.1.0] [OCTET_STRING] [A] vblen [36]",
             "OctetString in Hex [410042]",
             "nuvdrev: trapOid is [1.3.6.1.4.1.232.0.6061].",
             "nuvrev: Found 6061 string in trapOid indicating Kzo reset.  Set ret to [1]",
             " proxy_bmc_trap send trap() returns Kzo reset trap recvd.",
             "reverse mode: performing disconnect and reconnect to Kzo",
         }) {
        EXPECT_TRUE(syslog_wait_for(line, 10000)) << line;
    }
    // The greeting's progress lines go to standard error with the dumps on.
    EXPECT_NE(daemon.output().find("waiting on Kzo reverse mode response"), std::string::npos);
}

// An IpAddress value is logged in dotted form; its hexadecimal rendering
// covers as many bytes of that text as the value has.
TEST_F(NuvrevTraps, DebugLinesOfAddressValues)
{
    nuvrev_touch("/tmp/nuvd.text");
    start_all();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.8", 1, [](AgentxPdu &b) {
        b.octets(64, ENTERPRISE + ".2.4.0", std::string("\xc6\x33\x64\x01", 4));
        b.octets(64, ENTERPRISE + ".2.5.0", std::string("\x00\xff\x0a", 3));
        b.octets(64, ENTERPRISE + ".2.6.0", "");
    }))));
    ASSERT_TRUE(sink.wait_count(1));
    for (const char *line : {
             "vb[3] OID: [1.3.6.1.4.1.232.2.4.0] [IPADDRESS] [198.51.100.1] vblen [36]",
             "OctetString in Hex [3139382e]",
             "vb[4] OID: [1.3.6.1.4.1.232.2.5.0] [IPADDRESS] [0.255.10] vblen [36]",
             "OctetString in Hex [302e32]",
             "vb[5] OID: [1.3.6.1.4.1.232.2.6.0] [IPADDRESS] [] vblen [32]",
             "OctetString in Hex []",
         }) {
        EXPECT_TRUE(syslog_wait_for(line, 10000)) << line;
    }
}

} // namespace
