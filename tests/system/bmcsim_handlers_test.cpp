// In-process tests of the emulator's packet handlers, faults, settings and
// control commands; no sockets are bound.
#include "tests/support/agentx_pdu.h"
#include "tests/support/hex.h"
#include "tools/bmcsim/agentx_pdu.h"
#include "tools/bmcsim/config.h"
#include "tools/bmcsim/control.h"
#include "tools/bmcsim/dispatch.h"
#include "tools/bmcsim/faults.h"
#include "tools/bmcsim/kcs.h"
#include "tools/bmcsim/nvram_store.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// A KCS pass-through request with the given message ID, netfn, command and data.
Bytes kcs_request(uint16_t msgid, uint8_t netfn, uint8_t cmd, const Bytes &data)
{
    // The first length field counts the 10 header bytes as well as the data. A get of "RZHVM6" has
    // 3 + 6 + 1 = 10 data bytes, so the packet is 20 bytes long and starts 14 00.
    Bytes p(10 + data.size(), 0);
    put_le16(&p[0], static_cast<uint16_t>(p.size()));
    put_le16(&p[2], msgid);
    put_le16(&p[4], 0x0000);
    put_le16(&p[6], 0x0001);
    // The netfn sits in the upper six bits: 0x36 becomes 0xd8, and the answer's 0x37 becomes 0xdc.
    p[8] = static_cast<uint8_t>(netfn << 2);
    p[9] = cmd;
    std::copy(data.begin(), data.end(), p.begin() + 10);
    return p;
}

// Data of a get request: sub-command, buffer size low byte first, then the name with its
// terminating zero. The malformed cases below are made by altering this result, so it must stay
// well formed.
Bytes nvram_get_data(const std::string &name, uint16_t bufsize)
{
    Bytes d = {NVRAM_SUB_GET, static_cast<uint8_t>(bufsize), static_cast<uint8_t>(bufsize >> 8)};
    d.insert(d.end(), name.begin(), name.end());
    d.push_back(0);
    return d;
}

// The declared length comes from `value` itself, so the two agree as long as the value fits in 16
// bits. A test that wants a mismatch adds or removes a byte afterwards.
Bytes nvram_set_data(const std::string &name, const Bytes &value)
{
    Bytes d = {NVRAM_SUB_SET, static_cast<uint8_t>(value.size()),
               static_cast<uint8_t>(value.size() >> 8)};
    d.insert(d.end(), name.begin(), name.end());
    d.push_back(0);
    d.insert(d.end(), value.begin(), value.end());
    return d;
}

// Each call starts from a fresh result, so neither answer nor note carries over from an earlier
// packet. What does carry over is the global state: settings and stored variables.
DispatchResult run(const Bytes &pkt, int channel = 3)
{
    DispatchResult d;
    dispatch_packet(channel, pkt.data(), pkt.size(), d);
    return d;
}

// A bare 8-byte header. Bytes 6 and 7 keep the zero from the fill, which is the svc value that
// these queries need; the same status query with svc 1 goes unanswered.
Bytes header_query(uint16_t cmdno, uint16_t seqno)
{
    Bytes p(8, 0);
    put_le16(&p[0], 8);
    put_le16(&p[2], seqno);
    put_le16(&p[4], cmdno);
    return p;
}

// The handlers work on globals, so each test must begin from the defaults. Without this reset a
// generation or a fault set by one test would alter the answers seen by the next.
class BmcsimHandlers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_config = BmcConfig{};
        g_nvram.clear();
        g_nvram_file.clear();
        g_faults.clear();
    }
};

TEST_F(BmcsimHandlers, StatusRecordForTheDefaultBmc)
{
    // 0xDEAD has two different bytes, so a swapped sequence number would show: it must come back
    // as ad de. The answer's command number is the query's with the top bit set, 0x0002 to 0x8002.
    DispatchResult d = run(header_query(0x0002, 0xDEAD));
    ASSERT_TRUE(d.answer);
    EXPECT_EQ(d.note, "");
    // The expected record starts as zeros and the comparison covers all 100 bytes, so a stray
    // value in a field not set below fails the test too.
    Bytes want(100, 0);
    // pktsize 100, seqno DEAD, cmdno 8002, svc 0, errcode 0
    Bytes head = from_hex("6400adde02800000"
                          "00000000"
                          "00000000");
    std::copy(head.begin(), head.end(), want.begin());
    want[16] = 0x0A; // minor
    want[17] = 0x02; // major
    // 2019-05-17: (29 << 26) | (5 << 22) | (17 << 17) = 0x75620000
    want[18] = 0x00;
    want[19] = 0x00;
    // The year is counted from 1990, hence 29 for 2019. The sum 0x75620000 is stored low byte
    // first, which puts 0x62 and 0x75 in the last two bytes.
    want[20] = 0x62;
    want[21] = 0x75;
    want[71] = 5;
    EXPECT_EQ(to_hex(d.reply), to_hex(want));
}

TEST_F(BmcsimHandlers, StatusRecordFollowsTheSettings)
{
    ASSERT_EQ(config_set(g_config, "generation", {"-3"}), "");
    ASSERT_EQ(config_set(g_config, "version", {"0x0104"}), "");
    // The latest year the 6-bit field can hold: 2053 - 1990 = 63. Month 12 and day 31 are the
    // largest values for their fields as well.
    ASSERT_EQ(config_set(g_config, "date", {"2053-12-31"}), "");
    DispatchResult d = run(header_query(0x0002, 7));
    ASSERT_EQ(d.reply.size(), 100u);
    // The generation is a signed byte; -3 travels as 0xFD, and without the cast it would compare
    // as 253.
    EXPECT_EQ(static_cast<int8_t>(d.reply[71]), -3);
    EXPECT_EQ(get_le16(&d.reply[16]), 0x0104);
    uint32_t date = get_le32(&d.reply[18]);
    EXPECT_EQ(date >> 26, 63u);
    EXPECT_EQ((date >> 22) & 0xF, 12u);
    EXPECT_EQ((date >> 17) & 0x1F, 31u);
    EXPECT_EQ(date & 0x1FFFF, 0u);

    // Each value lies one step outside its field: a year before 1990, a generation above 127, a
    // version wider than 16 bits.
    EXPECT_NE(config_set(g_config, "date", {"1989-12-31"}), "");
    EXPECT_NE(config_set(g_config, "generation", {"128"}), "");
    EXPECT_NE(config_set(g_config, "version", {"0x10000"}), "");
    // A refused setting must leave the previous value in place.
    EXPECT_EQ(g_config.generation, -3);
}

// A missing variable is not a failed command: the completion code stays 0 and the miss is told by
// status 0x88 inside the data. The request is spelled out in hex so that an error in the helpers
// above can't hide one in the handler.
TEST_F(BmcsimHandlers, NvramGetOfAMissingVariable)
{
    // The library's request for "RZHVM6" into a 1-byte destination.
    Bytes req = from_hex("1400"
                         "0500"
                         "0000"
                         "0100"
                         "d8"
                         "02"
                         "04010052 5a48564d 3600");
    DispatchResult d = run(req);
    ASSERT_TRUE(d.answer);
    EXPECT_EQ(d.note, "");
    // pktsize 15, message ID echoed, netfn 0x37 << 2, command, ccode 0,
    // data: 00, status 0x88, length 0.
    EXPECT_EQ(to_hex(d.reply), "0f00050000800100dc0200"
                               "00880000");
}

TEST_F(BmcsimHandlers, NvramSetThenGetReturnsTheValue)
{
    // The answer is 13 bytes: 10 of header, the completion code, and two data bytes, the second
    // being the status.
    DispatchResult s = run(kcs_request(9, 0x36, 0x02, nvram_set_data("RZHVMA", {1, 2, 3, 4})));
    ASSERT_TRUE(s.answer);
    EXPECT_EQ(to_hex(s.reply), "0d00090000800100dc0200"
                               "0000");

    // Four data bytes now stand before the value: 00, status 0 and the 16-bit length. That gives
    // 11 + 4 + 4 = 19, or 0x13, bytes.
    DispatchResult g = run(kcs_request(10, 0x36, 0x02, nvram_get_data("RZHVMA", 4)));
    EXPECT_EQ(to_hex(g.reply), "1300"
                               "0a00"
                               "0080"
                               "0100"
                               "dc0200"
                               "00000400"
                               "01020304");
}

TEST_F(BmcsimHandlers, NvramGetIntoASmallBufferGetsTheWholeValueAndItsLength)
{
    g_nvram["RZHVM6"] = {0xAB, 0xCD};
    // The buffer size asks for 1 byte but the value has 2. The handler must not cut it: the length
    // field says 2 and both bytes follow.
    DispatchResult g = run(kcs_request(1, 0x36, 0x02, nvram_get_data("RZHVM6", 1)));
    ASSERT_TRUE(g.answer);
    // The slice starts at the completion code, so the expected text reads: code 00, then 00,
    // status 00, length 2, value.
    EXPECT_EQ(to_hex(Bytes(g.reply.begin() + 10, g.reply.end())), "00"
                                                                  "00000200"
                                                                  "abcd");
    EXPECT_EQ(get_le16(&g.reply[0]), g.reply.size());
}

// A request with a complete 10-byte header is answered even when its contents are wrong, and the
// completion code says why. Compare the next test, where packets too short for that header get no
// answer.
TEST_F(BmcsimHandlers, MalformedKcsRequestsGetAnErrorCompletionCode)
{
    struct Case {
        const char *what;
        Bytes pkt;
        uint8_t ccode;
    };
    Bytes trailing = kcs_request(1, 0x36, 0x02, nvram_get_data("RZHVM6", 1));
    trailing.push_back(0x77); // one byte after pktsize is ignored
    Bytes big_pktsize = kcs_request(1, 0x36, 0x02, nvram_get_data("RZHVM6", 1));
    // The packet has 20 bytes but claims 200; trusting the claim would read past its end.
    put_le16(&big_pktsize[0], 200);
    Bytes tiny_pktsize = kcs_request(1, 0x36, 0x02, nvram_get_data("RZHVM6", 1));
    // One less than the header itself, so no data length can be derived from it.
    put_le16(&tiny_pktsize[0], 9);
    Bytes set_short = nvram_set_data("RZHVM6", {1, 2});
    set_short.pop_back(); // declares 2 value bytes, carries 1
    Bytes set_long = nvram_set_data("RZHVM6", {1});
    set_long.push_back(9);
    Bytes get_extra = nvram_get_data("RZHVM6", 1);
    get_extra.push_back(1);
    const Case cases[] = {
        {"trailing byte", trailing, CCODE_OK},
        {"pktsize beyond the packet", big_pktsize, CCODE_LENGTH_INVALID},
        {"pktsize below 10", tiny_pktsize, CCODE_LENGTH_INVALID},
        {"no data", kcs_request(1, 0x36, 0x02, {}), CCODE_LENGTH_INVALID},
        {"name without terminator", kcs_request(1, 0x36, 0x02, from_hex("040100525a")),
         CCODE_LENGTH_INVALID},
        {"empty name", kcs_request(1, 0x36, 0x02, from_hex("04010000")), CCODE_LENGTH_INVALID},
        {"unknown sub-command", kcs_request(1, 0x36, 0x02, from_hex("0701005200")),
         CCODE_INVALID_FIELD},
        {"set value shorter than declared", kcs_request(1, 0x36, 0x02, set_short),
         CCODE_LENGTH_INVALID},
        {"set value longer than declared", kcs_request(1, 0x36, 0x02, set_long),
         CCODE_LENGTH_INVALID},
        {"get with bytes after the name", kcs_request(1, 0x36, 0x02, get_extra),
         CCODE_LENGTH_INVALID},
        {"other netfn", kcs_request(1, 0x06, 0x01, {}), CCODE_INVALID_COMMAND},
        {"other command", kcs_request(1, 0x36, 0x03, nvram_get_data("X", 1)),
         CCODE_INVALID_COMMAND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DispatchResult d = run(c.pkt);
        ASSERT_TRUE(d.answer);
        // Stops the case before the fixed offsets below are read from a reply that is too short.
        ASSERT_GE(d.reply.size(), 11u);
        EXPECT_EQ(d.reply[10], c.ccode);
        EXPECT_EQ(get_le16(&d.reply[0]), d.reply.size());
        EXPECT_EQ(get_le16(&d.reply[2]), 1);
        // A response's netfn is the request's plus one, also for a netfn that the emulator doesn't
        // serve: 0x06 is answered with 0x07.
        EXPECT_EQ(d.reply[8] >> 2, (c.pkt[8] >> 2) + 1);
        EXPECT_EQ(d.reply[9], c.pkt[9]);
        // An error answer ends at its completion code. The accepted case is longer because it
        // carries the get's status and length.
        if (c.ccode != CCODE_OK) {
            EXPECT_EQ(d.reply.size(), 11u);
        }
        // This holds for the trailing-byte case as well: it succeeds, yet the odd length is still
        // noted.
        EXPECT_NE(d.note, "");
    }
    EXPECT_TRUE(g_nvram.empty()) << "a malformed set stored something";
}

TEST_F(BmcsimHandlers, PacketsNoServiceTakesAreNotedAndUnanswered)
{
    struct Case {
        const char *what;
        Bytes pkt;
    };
    // The length field says 9 and matches the packet, so it is the missing command byte that keeps
    // this from being answered.
    Bytes kcs_short = from_hex("0900010000000100d8"); // 9 bytes
    const Case cases[] = {
        {"empty", {}},
        {"7 bytes", from_hex("08000100020000")},
        {"KCS shorter than 10 bytes", kcs_short},
        {"status with svc 1", from_hex("0800010002000100")},
        {"unknown cmdno", header_query(0x0194, 1)},
        {"hello shorter than its 12 bytes", header_query(CMD_SNMP_HELLO, 1)},
        {"reverse hello shorter than its 16 bytes", from_hex("0c00010093010d000100000000")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DispatchResult d = run(c.pkt);
        EXPECT_FALSE(d.answer);
        EXPECT_NE(d.note, "");
    }
}

TEST_F(BmcsimHandlers, HeaderOnlyQueryWithWrongLengthsIsAnsweredAndNoted)
{
    Bytes longer = header_query(0x0002, 1);
    // The packet grows to 16 bytes while its length field still says 8. For a header-only query
    // this earns a note but does not cost the answer.
    longer.resize(16, 0);
    DispatchResult d = run(longer);
    EXPECT_TRUE(d.answer);
    EXPECT_NE(d.note, "");
}

TEST_F(BmcsimHandlers, Ipv4AnswerStoresTheAddressLastOctetFirst)
{
    DispatchResult d = run(header_query(0x0032, 0xDEAD));
    ASSERT_EQ(d.reply.size(), 276u);
    EXPECT_EQ(to_hex(Bytes(d.reply.begin(), d.reply.begin() + 8)), "1401adde32800000");
    EXPECT_EQ(to_hex(Bytes(d.reply.begin() + 32, d.reply.begin() + 36)), "0100a8c0");
    ASSERT_EQ(config_set(g_config, "ipv4", {"10.20.30.40"}), "");
    d = run(header_query(0x0032, 1));
    EXPECT_EQ(to_hex(Bytes(d.reply.begin() + 32, d.reply.begin() + 36)), "281e140a");
}

TEST_F(BmcsimHandlers, Ipv6AnswerCarriesOptionsAndEntries)
{
    // The number after `@` ends up in byte 18 of the address's entry; an address without one gets
    // 0.
    ASSERT_EQ(config_set(g_config, "ipv6", {"2001:db8::1@1", "fe80::202:b3ff:fe1e:8329"}), "");
    ASSERT_EQ(config_set(g_config, "ipv6-enabled", {"1"}), "");
    DispatchResult d = run(header_query(0x0120, 4));
    ASSERT_EQ(d.reply.size(), 512u);
    EXPECT_EQ(get_le16(&d.reply[0]), 512);
    EXPECT_EQ(get_le16(&d.reply[4]), 0x8120);
    EXPECT_EQ(get_le32(&d.reply[8]), 0u);
    EXPECT_EQ(get_le32(&d.reply[12]), 3u);
    // Entries are 20 bytes each and start at offset 20. Unlike the IPv4 address, these are stored
    // in their usual byte order.
    EXPECT_EQ(to_hex(Bytes(d.reply.begin() + 20, d.reply.begin() + 36)),
              "20010db8000000000000000000000001");
    EXPECT_EQ(d.reply[20 + 18], 1);
    EXPECT_EQ(to_hex(Bytes(d.reply.begin() + 40, d.reply.begin() + 56)),
              "fe800000000000000202b3fffe1e8329");
    EXPECT_EQ(d.reply[40 + 18], 0);
    // Zero in byte 18 makes an entry look active, so the ten unused entries can't simply be left
    // zero-filled.
    for (int k = 2; k < 12; k++)
        EXPECT_NE(d.reply[20 + 20 * k + 18], 0) << "unused entry " << k << " looks active";

    ASSERT_EQ(config_set(g_config, "ipv6-errcode", {"5"}), "");
    // The addresses are still configured, but an answer with an error code must not reveal them:
    // the 512 - 12 = 500 bytes after the code are zero.
    d = run(header_query(0x0120, 5));
    EXPECT_EQ(get_le32(&d.reply[8]), 5u);
    EXPECT_EQ(Bytes(d.reply.begin() + 12, d.reply.end()), Bytes(500, 0));
}

TEST_F(BmcsimHandlers, FaultsChangeOnlyTheAnswersTheyMatch)
{
    auto add = [](std::vector<std::string> words) {
        Fault f;
        EXPECT_EQ(fault_parse(words, f), "");
        g_faults.push_back(f);
    };
    add({"3", "seqno", "once"});
    add({"all", "errcode", "7", "cmd", "0x0002"});
    add({"3", "short", "10"});
    add({"4", "delay", "250"});
    add({"all", "drop", "cmd", "0x0193", "op", "3"});

    // Each step builds a new reply, because faults_apply alters the one it is given.
    Bytes reply = run(header_query(0x0002, 0x10)).reply;
    FaultOutcome fo;
    faults_apply(3, 0x0002, -1, reply, fo);
    // Three faults act together on channel 3: the sequence number goes from 0x10 to 0x11, the
    // error code becomes 7, and the cut to 10 bytes leaves only that code's low half. The length
    // field still says 100.
    EXPECT_EQ(to_hex(reply), "6400110002800000"
                             "0700");
    EXPECT_FALSE(fo.drop);
    EXPECT_NE(fo.applied, "");

    // The once-fault is used up; errcode applies to cmd 2 only.
    reply = run(header_query(0x0032, 0x10)).reply;
    faults_apply(3, 0x0032, -1, reply, fo);
    // The cut isn't marked `once`, so it applies again, while the sequence number is back to 0x10.
    EXPECT_EQ(to_hex(reply), "1401100032800000"
                             "0000");

    reply = run(header_query(0x0002, 0x10)).reply;
    faults_apply(4, 0x0002, -1, reply, fo);
    EXPECT_EQ(reply.size(), 100u);
    EXPECT_EQ(get_le32(&reply[8]), 7u);
    EXPECT_EQ(fo.delay_ms, 250);

    reply = run(header_query(0x0002, 0x10)).reply;
    // The command passed in decides the match, not the one in the reply bytes. Channel 5 is
    // reached by the `all` faults only, and neither is for 0x0032. `applied` must also be empty
    // again after the previous call filled it.
    faults_apply(5, 0x0032, -1, reply, fo);
    EXPECT_EQ(fo.applied, "");

    // The operation filter: only a reverse connect's answer is dropped.
    for (int op : {1, 2, 3, -1}) {
        reply = Bytes(4084, 0);
        faults_apply(7, CMD_NUV_HELLO, op, reply, fo);
        // `fo` is reused, so the -1 after the 3 also checks that an earlier drop is reset.
        EXPECT_EQ(fo.drop, op == 3) << "operation " << op;
    }

    // Four faults are left after the once-fault. Clearing channel 3 removes only the one naming
    // it, not the `all` faults, which leaves three for -1, meaning every channel.
    EXPECT_EQ(faults_clear(3), 1);
    EXPECT_EQ(faults_clear(-1), 3);
}

TEST_F(BmcsimHandlers, FaultSpecificationsAreCheckedAndDescribed)
{
    struct Case {
        std::vector<std::string> words;
        const char *described; // nullptr: refused
    };
    // Descriptions are normalised: 0x93 comes back as 0x0093. An explicit 0 must survive as an
    // argument, and the refused entries include values just past a limit, such as channel 16, a
    // cut at 4097 and operation 65536.
    const Case cases[] = {
        {{"all", "drop"}, "all drop"},
        {{"15", "hangup", "once", "cmd", "0x93"}, "15 hangup once cmd 0x0093"},
        {{"2", "seqno", "0"}, "2 seqno 0"},
        {{"2", "short", "0", "once"}, "2 short 0 once"},
        {{"all", "errcode", "2", "once", "cmd", "0x0193", "op", "3"},
         "all errcode 2 once cmd 0x0193 op 3"},
        {{"all", "drop", "op", "65536"}, nullptr},
        {{"16", "drop"}, nullptr},
        {{"1", "explode"}, nullptr},
        {{"1", "drop", "5"}, nullptr},
        {{"1", "short", "4097"}, nullptr},
        {{"1", "delay", "10", "20"}, nullptr},
        {{"1"}, nullptr},
    };
    for (const Case &c : cases) {
        Fault f;
        std::string err = fault_parse(c.words, f);
        if (c.described) {
            EXPECT_EQ(err, "") << c.described;
            EXPECT_EQ(fault_describe(f), c.described);
        } else {
            EXPECT_NE(err, "") << c.words.size();
        }
    }
}

TEST_F(BmcsimHandlers, NvramFileSurvivesARestart)
{
    // mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer to a
    // literal.
    char dir[] = "/tmp/bmcsim_nvram_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/nvram";
    std::string err;
    ASSERT_EQ(nvram_load(path, err), 0) << "a missing file is an empty store";
    ASSERT_EQ(nvram_set("RZHVM6", {0x01}), 0);
    // Space, percent sign and newline would break a file of name-and-hex lines if written as they
    // are; the empty value checks a line without digits.
    ASSERT_EQ(nvram_set("odd name%\n", {}), 0);
    ASSERT_EQ(nvram_set("RZHVMA", {0x10, 0x0e, 0, 0}), 0);
    ASSERT_EQ(nvram_del("RZHVMA"), 1);
    EXPECT_EQ(nvram_del("RZHVMA"), 0);

    // Only the memory is emptied, so whatever the next load finds must have been written by the
    // sets and the delete.
    g_nvram.clear();
    ASSERT_EQ(nvram_load(path, err), 0) << err;
    ASSERT_EQ(g_nvram.size(), 2u);
    EXPECT_EQ(g_nvram["RZHVM6"], Bytes{0x01});
    // `count` is used because indexing would create the entry and hide its absence.
    EXPECT_EQ(g_nvram.count("odd name%\n"), 1u);

    // The temporary stream is closed at the end of this statement, so the load below sees the
    // complete line. `g` is not a hex digit.
    std::ofstream(path) << "RZHVM6 0g\n";
    EXPECT_EQ(nvram_load(path, err), -1);
    EXPECT_NE(err, "");
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(BmcsimHandlers, ChannelListsParseAndFormat)
{
    struct Case {
        const char *text;
        const char *formatted; // nullptr: refused
    };
    // Formatting sorts and merges: "7-7,6" gives "6-7". An empty list is valid and selects no
    // channel, but an empty item after a comma is refused.
    const Case cases[] = {
        {"0-15", "0-15"}, {"3", "3"},      {"", ""},         {"0,2,5-7", "0,2,5-7"},
        {"7-7,6", "6-7"}, {"16", nullptr}, {"5-3", nullptr}, {"1,", nullptr},
        {"a", nullptr},   {"-1", nullptr},
    };
    for (const Case &c : cases) {
        std::array<bool, BMC_CHANNELS> set{};
        bool ok = parse_channel_list(c.text, set);
        EXPECT_EQ(ok, c.formatted != nullptr) << c.text;
        if (ok) {
            EXPECT_EQ(format_channel_list(set), c.formatted) << c.text;
        }
    }
}

// A reply ends with "ok", or consists of a single line starting with "error: ". The commands must
// act on the same globals that the packet handlers use.
TEST_F(BmcsimHandlers, ControlCommandsReachTheState)
{
    bool quit = false;
    using Lines = std::vector<std::string>;
    EXPECT_EQ(control_execute("nvram set RZHVM6 01", quit), Lines{"ok"});
    EXPECT_EQ(control_execute("nvram get RZHVM6", quit), (Lines{"01", "ok"}));
    EXPECT_EQ(control_execute("nvram del RZHVM6", quit), Lines{"ok"});
    // `rfind` with position 0 only matches at the start, so 0 means that the line begins with the
    // prefix.
    EXPECT_EQ(control_execute("nvram get RZHVM6", quit).back().rfind("error: ", 0), 0u);
    EXPECT_EQ(control_execute("set generation 4", quit), Lines{"ok"});
    // The new generation must show up in a status answer, not merely be accepted.
    EXPECT_EQ(run(header_query(0x0002, 1)).reply[71], 4);
    EXPECT_EQ(control_execute("fault all drop once", quit), Lines{"ok"});
    EXPECT_EQ(control_execute("fault list", quit), (Lines{"all drop once", "ok"}));
    EXPECT_EQ(control_execute("fault clear", quit), (Lines{"cleared 1", "ok"}));

    Lines show = control_execute("show", quit);
    EXPECT_EQ(show.back(), "ok");
    EXPECT_NE(std::find(show.begin(), show.end(), "generation 4"), show.end());

    for (const char *bad : {"", "frobnicate", "set generation", "nvram set X zz", "hold 99",
                            "fault 1 drop extra", "inject 1 0g"}) {
        Lines r = control_execute(bad, quit);
        ASSERT_EQ(r.size(), 1u) << bad;
        EXPECT_EQ(r[0].rfind("error: ", 0), 0u) << bad;
    }
    // None of the commands so far, valid or refused, may ask the emulator to stop.
    EXPECT_FALSE(quit);
    EXPECT_EQ(control_execute("quit", quit), Lines{"ok"});
    EXPECT_TRUE(quit);
}

// A Response-PDU with `payload` bytes of payload, in the order that
// `flags` names.
Bytes stream_pdu(uint32_t packet_id, size_t payload, uint8_t flags = 0)
{
    // Type 18 with session and transaction 0; the tests tell the PDUs apart by packet ID.
    return agentx_pdu_ids(18, 0, 0, packet_id, Bytes(payload, 0x5A), flags);
}

TEST(BmcsimAgentxStream, CutsWholePdusWhateverTheChunksAndSkipsOversizedOnes)
{
    // good, oversized (thrown away whole), big-endian, empty payload.
    Bytes good = stream_pdu(1, 12);
    // With its 20-byte header this exceeds AGENTX_MAX_PDU. The stream must skip all of it and find
    // the next header at the right byte.
    Bytes huge = stream_pdu(2, 5000);
    Bytes big = stream_pdu(3, 8, 0x10);
    Bytes bare = stream_pdu(4, 0);
    Bytes all;
    for (const Bytes *b : {&good, &huge, &big, &bare})
        all.insert(all.end(), b->begin(), b->end());
    // 19 and 20 end a chunk just before and exactly at the end of the first header, 1 splits each
    // multi-byte field, and the last size delivers all four PDUs at once.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{19}, size_t{20}, size_t{1000}, all.size()}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        AgentxStream s;
        std::vector<std::string> got;
        int oversized = 0;
        for (size_t at = 0; at < all.size(); at += chunk) {
            agentx_stream_feed(s, all.data() + at, std::min(chunk, all.size() - at));
            Bytes pdu;
            // One chunk may complete several PDUs, so the stream is drained until it asks for more
            // before the next chunk is fed.
            for (AgentxNext n;
                 (n = agentx_stream_next(s, AGENTX_MAX_PDU, pdu)) != AGENTX_NEED_MORE;) {
                if (n == AGENTX_OVERSIZED) {
                    oversized++;
                    // An oversized PDU still yields its header, enough to tell which packet was
                    // thrown away.
                    EXPECT_EQ(agentx_header(pdu.data()).packet_id, 2u);
                } else {
                    got.push_back(to_hex(pdu));
                }
            }
        }
        EXPECT_EQ(got, (std::vector<std::string>{to_hex(good), to_hex(big), to_hex(bare)}));
        EXPECT_EQ(oversized, 1);
        // Nothing may be left over: neither buffered bytes nor a rest still to be skipped.
        EXPECT_TRUE(s.buf.empty());
        EXPECT_EQ(s.skip, 0u);
    }
}

TEST(BmcsimAgentxStream, ResponseAnswersItsRequest)
{
    // The request is in network byte order, yet the answer below has flags 0 and little-endian
    // fields. Its IDs must therefore be carried over as numbers, not as copied bytes.
    AgentxHeader req = agentx_header(stream_pdu(0x01020304, 0, 0x10).data());
    req.transaction_id = 0x0a0b0c0d;
    // The payload is 8 bytes: the uptime, then error 257 (01 01) and index 2. The session is the
    // argument 9, not the request's 0.
    EXPECT_EQ(to_hex(agentx_response(req, 9, 0x11223344, 257, 2)), "01120000"
                                                                   "09000000"
                                                                   "0d0c0b0a"
                                                                   "04030201"
                                                                   "08000000"
                                                                   "44332211"
                                                                   "0101"
                                                                   "0200");
}

} // namespace
