// The tests' one builder of AgentX PDUs and channel packets, against bytes
// written out by hand from the layouts (RFC 2741 for the PDUs): every other
// test trusts what it builds.
#include "tests/support/channel_packets.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Compares the builders of AgentX PDUs and channel packets with hex written by hand. Each
// BuiltCase holds bytes that were built when the parameter list was evaluated, and one
// parameterised test turns them into hex and compares. The plain tests after the lists check how
// packet sizes are rounded, that packet_pdu() gives back the PDU that went in, and the hex
// conversion itself, on which the parameterised test rests.
struct BuiltCase {
    const char *name;
    Bytes built;
    const char *expected; // hex, blanks between fields
};

// A failing case names itself by its label.
void PrintTo(const BuiltCase &c, std::ostream *os)
{
    *os << c.name;
}

// gtest appends this to the test's name, so a label may hold only letters, digits and underscores
// and must be unique within its suite.
std::string case_name(const ::testing::TestParamInfo<BuiltCase> &info)
{
    return info.param.name;
}

class Builders : public ::testing::TestWithParam<BuiltCase>
{
};

TEST_P(Builders, BuildTheBytesOfTheLayout)
{
    std::string expected = GetParam().expected;
    // The blanks only help the reader of the table; to_hex() writes none, so they must go before
    // the comparison.
    std::erase(expected, ' ');
    EXPECT_EQ(to_hex(GetParam().built), expected);
}

// Clears the flag before uptime() is called on the result, so that header and payload both come
// out little-endian: session 7 is 07000000.
AgentxPdu little_endian()
{
    AgentxPdu p;
    p.network_order = false;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Pdus, Builders,
    ::testing::Values(
        BuiltCase{"NotifyNetworkOrder", AgentxPdu().uptime(0x01020304).pdu(),
                  // header: version 1, Notify, NBO, session 7, transaction 0, packet 1, 28 bytes
                  "010c1000 00000007 00000000 00000001 0000001c"
                  // TimeTicks (67), name 1.3.6.1.2.1.1.3.0 as prefix 2 and 1.1.3.0
                  "00430000 04020000 00000001 00000001 00000003 00000000 01020304"},
        BuiltCase{"NotifyLittleEndian", little_endian().uptime(0x01020304).pdu(),
                  "010c0000 07000000 00000000 01000000 1c000000 43000000 04020000 01000000 "
                  "01000000 03000000 00000000 04030201"},
        BuiltCase{"OidWithPrefix", agentx_oid({1, 3, 6, 1, 4, 1, 9}, 0x10),
                  "02040000 00000001 00000009"},
        BuiltCase{"OidOfThePrefixAlone", agentx_oid({1, 3, 6, 1, 4}), "00040000"},
        BuiltCase{"OidWithoutPrefix", agentx_oid({1, 2, 3}), "03000000 01000000 02000000 03000000"},
        BuiltCase{"OidUncompressedIncluded", agentx_oid({1, 3, 6, 1, 4}, 0x10, false, true),
                  "05000100 00000001 00000003 00000006 00000001 00000004"},
        BuiltCase{"NullOid", agentx_oid({}), "00000000"},
        BuiltCase{"OctetsPadded", agentx_octets("abcde", 0x10), "00000005 6162636465000000"},
        BuiltCase{"OctetsWhole", agentx_octets("abcd"), "04000000 61626364"},
        BuiltCase{"EmptyOctets", agentx_octets(""), "00000000"},
        BuiltCase{"ResponseNetworkOrder",
                  agentx_pdu_ids(18, 5, 6, 7, response_payload(9, 257, 2, {}, 0x10), 0x10),
                  "01121000 00000005 00000006 00000007 00000008 00000009 01010002"},
        BuiltCase{"ForwardTestsSubAgent", agentx_pdu(2, 10, {1, 0, 0, 0}),
                  "01020000 11000000 22000000 0a000000 04000000 01000000"},
        BuiltCase{"HeaderAnnouncingMore", agentx_pdu_header(12, 0, 0, 0, 5000),
                  "010c0000 00000000 00000000 00000000 88130000"}),
    case_name);

// The size comes first, little-endian: 0x12 is 18, a 16-byte header and 2 bytes of PDU. It need
// not match the bytes built: ReverseAnswerWithMore is 20 bytes long but says 16, and GivenPktsize
// says 200 with 17 bytes there.
INSTANTIATE_TEST_SUITE_P(
    Packets, Builders,
    ::testing::Values(
        BuiltCase{"ForwardHello", fwd_hello(0, 1), "0c000000 93000d00 01000400"},
        BuiltCase{"ReverseConnect", rev_hello(3, 3, 0x1234), "10000300 93010d00 03000000 34120000"},
        BuiltCase{"HostAgentxPacketPadded", host_agentx_packet(5, counting(4)),
                  "00000500 94000d00 00000000 04000000 01020304 000000000000000000000000"},
        BuiltCase{"BmcAgentxPacket", bmc_agentx_packet({0xaa, 0xbb}, SNMP_AGENTX_REPLY, 3),
                  "12000000 94800d00 03000000 02000000 aabb"},
        BuiltCase{"ForwardAnswer", hello_answer(7, 2), "0c000700 93800d00 02000000"},
        BuiltCase{"ReverseAnswerWithMore", bmc_rev_answer(9, 0, 2, 20),
                  "10000900 93810d00 00000000 00000200 00000000"},
        BuiltCase{"ReverseAnswerCut", bmc_rev_answer(9, 1, 2, 10), "0a000900 93810d00 0000"},
        BuiltCase{"PacketCutInsideItsHeader", channel_packet(TLNK_OVL_LOG, 1, 5, 6, {}, 10),
                  "0a000100 95000d00 0500"},
        BuiltCase{"GivenPktsize", channel_packet(TLNK_OVL_LOG, 1, 0, 0, {0x41}, 0, 200),
                  "c8000100 95000d00 00000000 00000000 41"}),
    case_name);

TEST(HostAgentxPacket, SizesFollowThePduRoundedUpToSixteen)
{
    // The 16 header bytes count before rounding: 33 makes 49, so 64, while 4080 makes exactly 4096
    // and gets no padding.
    struct {
        size_t pdu;
        size_t packet;
    } cases[] = {{20, 48}, {32, 48}, {33, 64}, {4080, 4096}};
    for (const auto &c : cases) {
        Bytes p = host_agentx_packet(0, Bytes(c.pdu, 0x5a));
        EXPECT_EQ(p.size(), c.packet) << c.pdu;
        // The padding must not come back as PDU: of the 64-byte packet the last 15 bytes are
        // dropped.
        EXPECT_EQ(packet_pdu(p), Bytes(c.pdu, 0x5a)) << c.pdu;
    }
}

TEST(PacketPdu, StaysInsideThePacket)
{
    // The header announces 100 bytes but 3 follow, so the result must end with the packet.
    Bytes p = channel_packet(SNMP_AGENTX, 0, 0, 100, {1, 2, 3});
    EXPECT_EQ(packet_pdu(p), Bytes({1, 2, 3}));
    // One byte short of a whole header, so there is no length to read and the answer is empty.
    EXPECT_TRUE(packet_pdu(Bytes(15, 0)).empty());
}

// The hex text of the emulator's requests and event lines: every byte
// value both ways; blanks between bytes are skipped, anything else fails.
TEST(Hex, EveryByteBothWaysAndMalformedTextRefused)
{
    Bytes all = counting(256, 0);
    std::string text = to_hex(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
    EXPECT_EQ(from_hex(text), all);
    EXPECT_EQ(from_hex("0A ff\n1b"), Bytes({0x0a, 0xff, 0x1b}));
    EXPECT_TRUE(from_hex("").empty());
    // In "1 2" the blank splits a byte's two digits instead of standing between bytes.
    for (const char *bad : {"0", "0g", "0x12", "1 2", "12:34"})
        EXPECT_THROW(from_hex(bad), std::invalid_argument) << bad;
}

} // namespace
