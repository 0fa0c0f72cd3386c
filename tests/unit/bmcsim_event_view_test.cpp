// bmcsim's table view of its event log: every kind of packet named in
// words, and the log's JSON lines read back field by field.
#include "tests/support/hex.h"
#include "tools/bmcsim/event_view.h"

#include <gtest/gtest.h>

namespace
{

// One row of the packet table. `name` becomes part of the test's name, so it must be unique and
// hold just letters, digits and underscores; `words` is the exact text expected for the bytes in
// `hex`.
struct PacketCase {
    const char *name;
    const char *hex;
    const char *words;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PacketCase.
// Without it a failing case would be printed as the raw bytes of three pointers.
void PrintTo(const PacketCase &c, std::ostream *os)
{
    *os << c.name;
}

class EventViewPackets : public ::testing::TestWithParam<PacketCase>
{
};

TEST_P(EventViewPackets, NamesThePacket)
{
    // from_hex has to step over blanks, since some rows set a part of the packet off with one.
    std::vector<uint8_t> pkt = from_hex(GetParam().hex);
    EXPECT_EQ(event_view_packet(pkt.data(), pkt.size()), GetParam().words);
}

// Numbers in the packets are little-endian: in "08000100ab000000" the size is 8, the sequence
// number 1 and the command 0x00ab. An answer carries its request's command with 0x8000 added, as
// 0x0093 and 0x8093 show. In kcs_other_command the byte 0x18 holds the netfn in its upper six
// bits, 0x18 >> 2 = 0x06. The AgentX error bytes 02 01 read as 0x0102 = 258, and a delay of
// ffffffff is signed, hence -1 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventViewPackets,
    ::testing::Values(
        PacketCase{"short", "0800", "short packet"},
        PacketCase{"status_query", "0800adde02000000", "status query"},
        PacketCase{"kcs_get", "1400010000000100d802040100525a48564d3600", "KCS NVRAM get RZHVM6"},
        PacketCase{"kcs_set", "1500010000000100d802050100525a48564d360001",
                   "KCS NVRAM set RZHVM6 = 01"},
        PacketCase{"kcs_answer_not_found", "0f00010000800100dc020000880000",
                   "KCS answer cc 0x00, status 0x88"},
        PacketCase{"kcs_answer_value", "1000010000800100dc02000000010001",
                   "KCS answer cc 0x00, status 0x00, value 01"},
        PacketCase{"kcs_other_command", "0b0001000000010018010000", "KCS netfn 0x06 cmd 0x01"},
        PacketCase{"forward_hello", "0c00010093000d0001000400", "SNMP_HELLO hello"},
        PacketCase{"forward_bye", "0c00020093000d0002000400", "SNMP_HELLO bye"},
        PacketCase{"forward_answer_error", "0c00020093800d0001000000", "HELLO_RESPONSE, errcode 1"},
        PacketCase{"reverse_connect", "1000050093010d000300000000000000", "NUV_HELLO connect"},
        PacketCase{"reverse_unknown_op", "1000050093010d000900000000000000", "NUV_HELLO op 9"},
        PacketCase{"reverse_answer_more", "1000050093810d000000000000000200",
                   "NUV_HELLO answer, 2 more"},
        PacketCase{"agentx_notify",
                   "2400000094000d000000000014000000010c000001000000010000000100000000000000",
                   "AgentX Notify"},
        PacketCase{"agentx_response_error",
                   "2c00000094800d00000000001c0000000112000001000000010000000100000008000000"
                   "000000000201000000",
                   "AgentX Response, error 258"},
        PacketCase{"agentx_cut", "1400000094000d000000000004000000010c0000",
                   "AgentX (no whole PDU)"},
        PacketCase{"log_line", "1400030095000d0004000000000000006661 6e21",
                   "TLNK_OVL_LOG \"fan!\""},
        PacketCase{"shutdown_order", "1500040095010d00010000003c000000757064617465 00",
                   "TLNK_SHUTDOWN reboot in 60 s: update"},
        PacketCase{"shutdown_abort", "1100040095010d000200000000000000 00",
                   "TLNK_SHUTDOWN abort in 0 s"},
        PacketCase{"shutdown_poweroff", "1200040095010d0000000000ffffffff6100",
                   "TLNK_SHUTDOWN poweroff in -1 s: a"},
        PacketCase{"unknown_command", "08000100ab000000", "cmdno 0x00ab"}),
    [](const ::testing::TestParamInfo<PacketCase> &param) { return param.param.name; });

// Values come back as text, whatever their JSON type: numbers keep their spelling, strings lose
// their quotes and have their escapes resolved.
TEST(EventViewLines, ReadsFieldsWithEscapes)
{
    EventFields f;
    ASSERT_TRUE(event_view_parse("{\"time\":12.5,\"event\":\"packet\",\"channel\":3,"
                                 "\"note\":\"a \\\"b\\\" \\\\ c\\u0001\"}",
                                 f));
    EXPECT_EQ(event_view_field(f, "time"), "12.5");
    EXPECT_EQ(event_view_field(f, "channel"), "3");
    EXPECT_EQ(event_view_field(f, "note"), "a \"b\" \\ c\x01");
    // A missing key reads as an empty string, so a caller cannot tell it from a key whose value is
    // empty.
    EXPECT_EQ(event_view_field(f, "missing"), "");
    // In order: no input, no object, a string without its closing quote, a key without a colon, an
    // object without its closing brace.
    for (const char *bad : {"", "not json", "{\"a\":\"open", "{\"a\" 1}", "{\"a\":1"})
        EXPECT_FALSE(event_view_parse(bad, f)) << bad;
}

TEST(EventViewLines, RowShowsTimeChannelAndWords)
{
    EventFields f;
    ASSERT_TRUE(event_view_parse("{\"time\":101.250000,\"event\":\"packet\",\"channel\":4,"
                                 "\"dir\":\"in\",\"len\":8,\"pktsize\":8,\"seqno\":7,\"cmdno\":2,"
                                 "\"svc\":0,\"service\":\"status\",\"note\":\"pktsize 9\","
                                 "\"hex\":\"0800070002000000\"}",
                                 f));
    // The second argument is the time origin: 101.25 - 100.0 gives 1.250. The words are decoded
    // from the "hex" field, and the note follows in brackets.
    EXPECT_EQ(event_view_row(f, 100.0),
              "   1.250   4 packet   in       8   0002      7  status query [pktsize 9]");
    // The same `f` is parsed into again, so fields of the packet line must be gone; a leftover
    // "hex" or "note" would show up in the shorter row below.
    ASSERT_TRUE(event_view_parse("{\"time\":100.0,\"event\":\"grant\",\"channel\":4}", f));
    EXPECT_EQ(event_view_row(f, 100.0), "   0.000   4 grant");
}

} // namespace
