// Decoding of Notify-PDUs into the trap that goes out, and the result that
// tells the BMC's reset notification.
#include <gtest/gtest.h>
#include <list>

#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_host.h"
#include "proxy/snmp_config.h"
#include "tests/support/agentx_pdu.h"

namespace
{

// AgentX PDUs are built in memory, decoded, and compared field by field with the timestamp, trap
// OID and forwarded bindings that should come out. The decoder walks the bindings in order: it
// takes the metadata for itself, keeps the types it carries, steps over those it can't carry and
// stops where a length can't be known or doesn't fit. The last tests hand whole PDUs to
// send_trap_to_host and check only its result, which depends on the host_snmp_enabled switch as
// well as on the trap OID.
const std::string ENTERPRISE_RESET = "1.3.6.1.4.1.232.0.6061";

// Decodes `pdu` (its first `length` bytes). A decoded trap's string
// values point into its PDU: every PDU decoded is kept for the run.
DecodedTrap decode(const std::vector<uint8_t> &pdu, size_t length = SIZE_MAX)
{
    static std::list<std::vector<uint8_t>> kept;
    const std::vector<uint8_t> &mine = kept.emplace_back(pdu);
    DecodedTrap trap;
    trap_decode(mine.data(), length == SIZE_MAX ? mine.size() : length, &trap);
    return trap;
}

std::vector<uint8_t> bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The value bytes of a string binding.
std::vector<uint8_t> value_of(const TrapBinding &b)
{
    return std::vector<uint8_t>(b.bytes, b.bytes + b.bytes_len);
}

TEST(NuvrevDecode, MetadataBindingsSetTheTrapAndAreNotForwarded)
{
    AgentxPdu b;
    b.uptime(123456).trap_oid(ENTERPRISE_RESET).octets(4, "1.3.6.1.4.1.232.1.1.0", "disk 3");
    DecodedTrap trap = decode(b.pdu());
    EXPECT_EQ(trap.timestamp, 123456u);
    EXPECT_EQ(trap_oid_text(trap, trap.trapOid), ENTERPRISE_RESET);
    ASSERT_EQ(trap.bindings.size(), 1u);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[0].name), "1.3.6.1.4.1.232.1.1.0");
    EXPECT_EQ(value_of(trap.bindings[0]), bytes("disk 3"));
}

// Every forwarded type keeps its own type and its whole value.
TEST(NuvrevDecode, ValuesKeepTheirTypeAndEveryByte)
{
    AgentxPdu b;
    b.number(2, "1.3.6.1.4.1.9.1", static_cast<uint32_t>(-5))
        .number(65, "1.3.6.1.4.1.9.2", 0xffffffffu)
        .number(66, "1.3.6.1.4.1.9.3", 4000000000u)
        .number(67, "1.3.6.1.4.1.9.4", 77)
        .octets(4, "1.3.6.1.4.1.9.5", std::string("A\0B", 3))
        .octets(68, "1.3.6.1.4.1.9.6", std::string("\0\x01\x02", 3))
        .octets(64, "1.3.6.1.4.1.9.7", std::string("\xc0\x00\x02\x07", 4))
        .objid("1.3.6.1.4.1.9.8", "1.3.6.1.4.1.232.0.11");
    DecodedTrap trap = decode(b.pdu());
    ASSERT_EQ(trap.bindings.size(), 8u);
    const auto &v = trap.bindings;
    EXPECT_EQ(v[0].vbtype, VB_INTEGER);
    EXPECT_EQ(static_cast<int32_t>(v[0].number), -5);
    EXPECT_EQ(v[1].vbtype, VB_COUNTER32);
    EXPECT_EQ(v[1].number, 4294967295u);
    EXPECT_EQ(v[2].vbtype, VB_GAUGE32);
    EXPECT_EQ(v[2].number, 4000000000u);
    EXPECT_EQ(v[3].vbtype, VB_TIMETICKS);
    EXPECT_EQ(v[3].number, 77u);
    EXPECT_EQ(v[4].vbtype, VB_OCTET_STRING);
    EXPECT_EQ(value_of(v[4]), (std::vector<uint8_t>{0x41, 0x00, 0x42}));
    EXPECT_EQ(v[5].vbtype, VB_OPAQUE);
    EXPECT_EQ(value_of(v[5]), (std::vector<uint8_t>{0x00, 0x01, 0x02}));
    EXPECT_EQ(v[6].vbtype, VB_IPADDRESS);
    EXPECT_EQ(value_of(v[6]), (std::vector<uint8_t>{192, 0, 2, 7}));
    EXPECT_EQ(v[7].vbtype, VB_OID);
    EXPECT_EQ(trap_oid_text(trap, v[7].oid), "1.3.6.1.4.1.232.0.11");
}

TEST(NuvrevDecode, BothByteOrdersDecodeAlike)
{
    for (bool network : {true, false}) {
        SCOPED_TRACE(network ? "network order" : "little-endian");
        AgentxPdu b;
        b.network_order = network;
        b.uptime(0x01020304)
            .trap_oid("1.3.6.1.4.1.99999.0.70000")
            .number(65, "1.3.6.1.4.1.99999.1.4294967295", 0x0a0b0c0d)
            .octets(4, "1.3.6.1.4.1.99999.2", "xyz");
        DecodedTrap trap = decode(b.pdu());
        EXPECT_EQ(trap.timestamp, 0x01020304u);
        EXPECT_EQ(trap_oid_text(trap, trap.trapOid), "1.3.6.1.4.1.99999.0.70000");
        ASSERT_EQ(trap.bindings.size(), 2u);
        EXPECT_EQ(trap_oid_text(trap, trap.bindings[0].name), "1.3.6.1.4.1.99999.1.4294967295");
        EXPECT_EQ(trap.bindings[0].number, 0x0a0b0c0du);
        EXPECT_EQ(value_of(trap.bindings[1]), bytes("xyz"));
    }
}

// Counter64, Null and the three exceptions are stepped over by their
// lengths; a type of unknown length ends the walk.
TEST(NuvrevDecode, UncarriedTypesAreSteppedOverUnknownTypesEndTheWalk)
{
    AgentxPdu b;
    b.number(2, "1.3.6.1.4.1.9.1", 1)
        .raw(70, "1.3.6.1.4.1.9.2", {0, 0, 0, 1, 0, 0, 0, 2})
        .raw(5, "1.3.6.1.4.1.9.3", {})
        .raw(128, "1.3.6.1.4.1.9.4", {})
        .raw(129, "1.3.6.1.4.1.9.5", {})
        .raw(130, "1.3.6.1.4.1.9.6", {})
        .number(2, "1.3.6.1.4.1.9.7", 7)
        .raw(99, "1.3.6.1.4.1.9.8", {0, 0, 0, 0})
        .number(2, "1.3.6.1.4.1.9.9", 9);
    DecodedTrap trap = decode(b.pdu());
    ASSERT_EQ(trap.bindings.size(), 2u);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[0].name), "1.3.6.1.4.1.9.1");
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[1].name), "1.3.6.1.4.1.9.7");
    EXPECT_EQ(trap.bindings[1].number, 7u);
}

// Cut anywhere, a PDU gives the bindings that lie wholly before the cut
// and nothing is read beyond it (the decoder sees a copy of exactly that
// many bytes, so a memory checker would catch an overread).
TEST(NuvrevDecode, TruncatedPdusEndTheWalkBeforeTheCut)
{
    AgentxPdu b;
    b.uptime(5)
        .number(2, "1.3.6.1.4.1.9.1", 1)
        .octets(4, "1.3.6.1.4.1.9.2", "hello")
        .objid("1.3.6.1.4.1.9.3", "1.3.6.1.4.1.9.0.1")
        .octets(64, "1.3.6.1.4.1.9.4", "\x0a\x00\x00\x01");
    std::vector<uint8_t> whole = b.pdu();
    size_t full = decode(whole).bindings.size();
    // The uptime binding is metadata and doesn't count, so five bindings leave four.
    ASSERT_EQ(full, 4u);
    size_t last = 0;
    // Both ends are included: cut 0 is an empty buffer and the last cut is the whole PDU. The
    // header still announces the full payload in every cut that contains it, so the received
    // length has to bound the walk.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        std::vector<uint8_t> piece(whole.begin(), whole.begin() + cut);
        DecodedTrap trap = decode(piece);
        // A longer piece may never yield fewer bindings than a shorter one.
        EXPECT_GE(trap.bindings.size(), last) << "cut " << cut;
        last = trap.bindings.size();
    }
    EXPECT_EQ(last, full);
}

TEST(NuvrevDecode, OversizedLengthsStopTheWalk)
{
    AgentxPdu b;
    b.number(2, "1.3.6.1.4.1.9.1", 1);
    b.vb_head(4, "1.3.6.1.4.1.9.2");
    // Rounded up to a multiple of four in 32 bits, this length would wrap to 0 and seem to fit, so
    // it has to be checked against the bytes that are left.
    b.u32(0xffffffffu); // an OCTET STRING longer than any PDU
    b.u32(0);
    DecodedTrap trap = decode(b.pdu());
    ASSERT_EQ(trap.bindings.size(), 1u);

    // payload_length beyond the received bytes: only what was received, in
    // either order (the flag-set PDU's big-endian reading is the smaller).
    for (bool network_order : {false, true}) {
        AgentxPdu one;
        one.network_order = network_order;
        std::vector<uint8_t> pdu = one.number(2, "1.3.6.1.4.1.9.1", 1).pdu();
        // payload_length lies at offsets 16 to 19, and its two middle bytes are zero for so short
        // a body. Both orders therefore announce 0x7f0000ff bytes, far more than the PDU has.
        pdu[network_order ? 16 : 19] = 0x7f;
        pdu[network_order ? 19 : 16] = 0xff;
        EXPECT_EQ(decode(pdu).bindings.size(), 1u) << network_order;
    }
}

TEST(NuvrevDecode, EmptyAndShortPdusGiveNothing)
{
    EXPECT_TRUE(decode(AgentxPdu().pdu()).bindings.empty());
    std::vector<uint8_t> pdu = AgentxPdu().uptime(9).trap_oid(ENTERPRISE_RESET).pdu();
    DecodedTrap trap = decode(pdu, 19);
    EXPECT_EQ(trap.trapOid.len, 0u);
    EXPECT_EQ(trap.timestamp, 0u);
}

// The metadata names are found by substring and only for their own types.
TEST(NuvrevDecode, SpecialNamesMatchBySubstringAndType)
{
    AgentxPdu b;
    b.number(2, "1.3.6.1.2.1.1.30", 42)       // counts as sysUpTime
        .octets(4, "1.3.6.1.2.1.1.3.0", "up") // not a number: forwarded
        .octets(4, "1.3.6.1.6.3.18.1.4.0", "public")
        .octets(64, "1.3.6.1.6.3.18.1.4.0", "\x01\x02\x03\x04")
        .number(2, "1.3.6.1.6.3.18.1.4.0", 3) // community as a number: forwarded
        .trap_oid("1.3.6.1.4.1.9.0.1")
        .trap_oid("1.3.6.1.4.1.9.0.2")                    // the last one wins
        .objid("1.3.6.1.6.3.1.1.4.3.0", "1.3.6.1.4.1.9"); // snmpTrapEnterprise: data
    DecodedTrap trap = decode(b.pdu());
    EXPECT_EQ(trap.timestamp, 42u);
    EXPECT_EQ(trap_oid_text(trap, trap.trapOid), "1.3.6.1.4.1.9.0.2");
    ASSERT_EQ(trap.bindings.size(), 3u);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[0].name), "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[1].name), "1.3.6.1.6.3.18.1.4.0");
    EXPECT_EQ(trap.bindings[1].vbtype, VB_INTEGER);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[2].oid), "1.3.6.1.4.1.9");
}

TEST(NuvrevDecode, OidTextsFollowThePrefixRuleAndTheirBound)
{
    AgentxPdu b;
    b.vb_head(2, "1.3.6.1.4.1", false); // prefix 0, written out
    b.u32(1);
    b.number(2, "1.3.6.1.2.1.3.0", 2);
    b.number(2, "1.3.6.1.4.1.4294967295", 3);
    std::string huge = "1.3.6.1.4.1";
    for (int i = 0; i < 30; i++)
        huge += ".4294967295";
    b.number(2, huge, 4); // over 255 characters: skipped
    b.number(2, "1.3.6.1.4.1.5", 5);
    DecodedTrap trap = decode(b.pdu());
    ASSERT_EQ(trap.bindings.size(), 4u);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[0].name), "1.3.6.1.4.1");
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[1].name), "1.3.6.1.2.1.3.0");
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[2].name), "1.3.6.1.4.1.4294967295");
    EXPECT_EQ(trap.bindings[3].number, 5u);
}

// A name or value text of exactly 255 characters is kept, one of 256 is not;
// the prefix form counts its "1.3.6.1." too.
TEST(NuvrevDecode, OidTextsOfTheLongestLengthAreKept)
{
    std::string longest = oid_of_length("1.3.6.1.4.1", 255);
    std::string longer = oid_of_length("1.3.6.1.4.1", 256);
    std::string plain = oid_of_length("2.999", 255);
    ASSERT_EQ(longest.size(), 255u);
    ASSERT_EQ(longer.size(), 256u);
    AgentxPdu b;
    b.number(2, longest, 1);
    b.number(2, longer, 2);
    b.vb_head(2, plain, false);
    b.u32(3);
    b.objid("1.3.6.1.4.1.9.1", longest);
    b.objid("1.3.6.1.4.1.9.2", longer);
    DecodedTrap trap = decode(b.pdu());
    ASSERT_EQ(trap.bindings.size(), 3u);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[0].name), longest);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[1].name), plain);
    EXPECT_EQ(trap_oid_text(trap, trap.bindings[2].oid), longest);
}

TEST(NuvrevDecode, IpAddressOfAnotherLengthBecomesZero)
{
    DecodedTrap trap = decode(AgentxPdu().octets(64, "1.3.6.1.4.1.9.1", "\x01\x02\x03").pdu());
    ASSERT_EQ(trap.bindings.size(), 1u);
    EXPECT_EQ(value_of(trap.bindings[0]), (std::vector<uint8_t>{0, 0, 0, 0}));
}

class NuvrevSendToHost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // With the switch at 0 the result would be 0 for any PDU, and the reset mark couldn't be
        // tested.
        host_snmp_enabled = 1;
        // Both lists are emptied so that destinations set elsewhere in the process don't carry
        // over into these tests.
        trap_dest_addresses.clear();
        trap_dest_communities.clear();
    }
    void TearDown() override { host_snmp_enabled = 0; }
};

// The result marks the reset by "6061" anywhere in the trap OID.
TEST_F(NuvrevSendToHost, ResetMarkAnywhereInTheTrapOid)
{
    struct Case {
        std::string trap_oid;
        int result;
    } cases[] = {
        {ENTERPRISE_RESET, 1},           {"1.3.6.1.4.1.232.0.16061", 1},
        {"1.3.6.1.4.1.6061.0.1", 1},     {"1.3.6.1.4.1.232.0.606", 0},
        {"1.3.6.1.6.3.1.1.5.3", 0},      {"1.3.6.1.4.1.60610.1", 1},
        {"1.3.6.1.4.1.4294966061.5", 1}, {"1.3.6.1.4.1.606.1.7", 0},
        {"1.3.6.1.4.1.60.61", 0},        {"6061.1", 1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> pdu = AgentxPdu().uptime(1).trap_oid(c.trap_oid).pdu();
        EXPECT_EQ(send_trap_to_host(pdu.data(), static_cast<int>(pdu.size())), c.result)
            << c.trap_oid;
    }
    std::vector<uint8_t> none = AgentxPdu().uptime(1).pdu();
    EXPECT_EQ(send_trap_to_host(none.data(), static_cast<int>(none.size())), 0);
}

TEST_F(NuvrevSendToHost, DisabledHostSnmpSendsNothingAndAnswersZero)
{
    // Undoes what SetUp switched on. The same trap OID gives 1 above, so the 0 here comes from the
    // switch alone.
    host_snmp_enabled = 0;
    std::vector<uint8_t> pdu = AgentxPdu().trap_oid(ENTERPRISE_RESET).pdu();
    EXPECT_EQ(send_trap_to_host(pdu.data(), static_cast<int>(pdu.size())), 0);
}

} // namespace
