// Channel packet forms, sequence counter and PDU extraction.
#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "proxy/control_exchange.h"
#include "proxy/packet.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/named_cases.h"

namespace
{

// An AgentX PDU of `len` bytes (cut inside its header below 20) with the
// given type and a recognisable byte pattern in its ids and payload.
std::vector<uint8_t> make_pdu(size_t len, uint8_t type)
{
    // The subtraction is unsigned and would wrap to a huge size for a length below the header's.
    // With len 1 the payload is empty and a bare header is built.
    Bytes payload(len > AGENTX_HDR_SIZE ? len - AGENTX_HDR_SIZE : 0);
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and a shifted copy does not
    // go unnoticed. The cast drops the overflow: i = 28 gives 260, stored as 4.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(0x40 + i * 7);
    Bytes pdu = agentx_pdu_ids(type, 0x44332211, 0x88776655, 0xccbbaa99, payload);
    // Shortens the bare header when len is below 20; otherwise the PDU has this length already.
    pdu.resize(len);
    return pdu;
}

class PacketTest : public ::testing::Test
{
  protected:
    // proxy_seqno is a global that every built packet advances, so it is reset on both sides of a
    // test.
    void SetUp() override { seqno_reset(); }
    void TearDown() override { seqno_reset(); }
};

struct SizeCase {
    size_t pdu_len;
    size_t packet_len;
};

TEST_F(PacketTest, AgentxPacketLayoutAndPadding)
{
    // The packet length is the 16-byte header plus the PDU rounded up to a multiple of 16: 33
    // becomes 48 and gives 64, 4065 becomes 4080 and gives 4096. An empty PDU leaves the header
    // alone.
    const SizeCase cases[] = {
        {4080, 4096}, {20, 48}, {32, 48}, {24, 48}, {33, 64}, {4064, 4080}, {4065, 4096}, {0, 16},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.pdu_len);
        std::vector<uint8_t> pdu = make_pdu(c.pdu_len, AGENTX_OPEN_PDU);
        std::vector<uint8_t> pkt = packet_build_agentx(pdu.data(), pdu.size());
        ASSERT_EQ(pkt.size(), c.packet_len);
        // A built AgentX packet leaves this field at 0; the PDU's true length stands in the
        // resp_len field, without the padding.
        EXPECT_EQ(packet_pktsize(pkt.data()), 0);
        EXPECT_EQ(packet_svc(pkt.data()), PKT_SVC_PROXY);
        EXPECT_EQ(packet_errcode(pkt.data()), 0u);
        EXPECT_EQ(packet_agentx_resp_len(pkt.data()), c.pdu_len);
        EXPECT_TRUE(std::equal(pdu.begin(), pdu.end(), pkt.begin() + PKT_OFF_PAYLOAD));
        // For a PDU of 20 bytes these are bytes 36 to 47.
        for (size_t i = PKT_HDR_SIZE + c.pdu_len; i < pkt.size(); i++)
            ASSERT_EQ(pkt[i], 0) << "padding byte " << i;
    }
}

TEST_F(PacketTest, AgentxPacketHeaderBytes)
{
    // Two different bytes, so that the header below shows their order: 0x1234 is stored as 34 12.
    proxy_seqno = 0x1234;
    std::vector<uint8_t> pdu = make_pdu(20, AGENTX_RESPONSE_PDU);
    std::vector<uint8_t> pkt = packet_build_agentx(pdu.data(), pdu.size());
    // The fields are little-endian: the sequence number at byte 2, command 0x8094 at byte 4
    // because the PDU is a response, and the PDU length 20 (0x14) at byte 12.
    const std::vector<uint8_t> header = {0x00, 0x00, 0x34, 0x12, 0x94, 0x80, 0x0d, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 16), header);
}

TEST_F(PacketTest, CmdnoFollowsPduType)
{
    // The Response-PDU is type 18. Its neighbours 17 and 19, and 0x92, which is 18 with the top
    // bit set, must not pass for it, so the whole byte has to match.
    const struct {
        uint8_t type;
        uint16_t cmdno;
    } cases[] = {
        {AGENTX_RESPONSE_PDU, SNMP_AGENTX_REPLY},
        {AGENTX_OPEN_PDU, SNMP_AGENTX},
        {AGENTX_CLOSE_PDU, SNMP_AGENTX},
        {AGENTX_NOTIFY_PDU, SNMP_AGENTX},
        {17, SNMP_AGENTX},
        {19, SNMP_AGENTX},
        {0x92, SNMP_AGENTX},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> pdu = make_pdu(24, c.type);
        std::vector<uint8_t> pkt = packet_build_agentx(pdu.data(), pdu.size());
        EXPECT_EQ(packet_cmdno(pkt.data()), c.cmdno) << "type " << int(c.type);
    }
    // Too short to hold a type byte: not a Response-PDU, nothing read past it.
    uint8_t one = AGENTX_RESPONSE_PDU;
    // The type is the second byte of a PDU. The only byte here holds the response value, so a
    // builder that looked at the wrong byte would answer SNMP_AGENTX_REPLY.
    EXPECT_EQ(packet_cmdno(packet_build_agentx(&one, 1).data()), SNMP_AGENTX);
}

TEST_F(PacketTest, OversizedPduIsRefusedWithoutTakingANumber)
{
    // One byte over the limit: 4081 rounds up to 4096, and the header would make 4112, more than
    // the largest packet of 4096.
    std::vector<uint8_t> pdu = make_pdu(4081, AGENTX_OPEN_PDU);
    EXPECT_TRUE(packet_build_agentx(pdu.data(), pdu.size()).empty());
    // A refused PDU must not use up a number, or the next packet sent would leave a gap in the
    // sequence.
    EXPECT_EQ(proxy_seqno, 0);
    std::vector<uint8_t> pkt = packet_build_agentx(pdu.data(), 4080);
    EXPECT_EQ(packet_seqno(pkt.data()), 0);
    EXPECT_EQ(proxy_seqno, 1);
}

TEST_F(PacketTest, CounterNumbersPacketsAndWraps)
{
    std::vector<uint8_t> pdu = make_pdu(20, AGENTX_OPEN_PDU);
    for (uint16_t expect : {0, 1, 2})
        EXPECT_EQ(packet_seqno(packet_build_agentx(pdu.data(), pdu.size()).data()), expect);
    EXPECT_EQ(proxy_seqno, 3);

    // The counter is wider than the 16-bit number in the packet. It goes on to 65536, whose low 16
    // bits are 0.
    proxy_seqno = 65535;
    EXPECT_EQ(seqno_take(), 65535);
    EXPECT_EQ(proxy_seqno, 65536);
    EXPECT_EQ(seqno_take(), 0);

    // The signed counter wraps instead of overflowing; the low bits go on.
    proxy_seqno = INT32_MAX;
    // INT32_MAX is 0x7fffffff, with low bits 0xffff; the step to 0x80000000 makes the counter
    // negative, yet the low bits go on to 0.
    EXPECT_EQ(seqno_take(), 0xffff);
    EXPECT_EQ(proxy_seqno, INT32_MIN);
    EXPECT_EQ(seqno_take(), 0);

    seqno_reset();
    EXPECT_EQ(seqno_take(), 0);
}

TEST_F(PacketTest, ShutdownReplyNumberAndCounter)
{
    EXPECT_EQ(seqno_shutdown_reply(65535, proxy_seqno), 0);
    EXPECT_EQ(proxy_seqno, 1);

    EXPECT_EQ(seqno_shutdown_reply(41, proxy_seqno), 42);
    std::vector<uint8_t> pdu = make_pdu(20, AGENTX_OPEN_PDU);
    EXPECT_EQ(packet_seqno(packet_build_agentx(pdu.data(), pdu.size()).data()), 43);

    // The reply number does not depend on where the counter stood.
    proxy_seqno = 9000;
    EXPECT_EQ(seqno_shutdown_reply(0, proxy_seqno), 1);
    EXPECT_EQ(proxy_seqno, 2);
}

struct LateReplyCase {
    const char *label;
    int32_t at_receipt; // the counter when the order came
    int taken;          // numbers taken while its answer waited (log answers)
    uint16_t request;   // the order's seqno
    uint16_t next;      // the number the next packet takes
};

void PrintTo(const LateReplyCase &c, std::ostream *os)
{
    *os << c.label;
}

class LateShutdownReply : public PacketTest, public ::testing::WithParamInterface<LateReplyCase>
{
};

// An answer to an order that waited while other packets were numbered:
// the counter moves forward only, in 16-bit serial arithmetic, and the
// answer still carries the request's seqno + 1. The next packet never
// takes a number that was taken since the order came.
TEST_P(LateShutdownReply, CounterMovesForwardOnly)
{
    const LateReplyCase &c = GetParam();
    proxy_seqno = c.at_receipt;
    std::vector<uint16_t> taken;
    for (int i = 0; i < c.taken; i++)
        taken.push_back(seqno_take());
    EXPECT_EQ(seqno_shutdown_reply(c.request, c.at_receipt), static_cast<uint16_t>(c.request + 1));
    uint16_t next = seqno_take();
    EXPECT_EQ(next, c.next);
    for (uint16_t t : taken)
        EXPECT_NE(next, t) << "a number taken while the answer waited is taken again";
}

INSTANTIATE_TEST_SUITE_P(
    Packet, LateShutdownReply,
    ::testing::Values(
        LateReplyCase{"nothing numbered meanwhile: the request's number plus two", 100, 0, 41, 43},
        LateReplyCase{"log answers meanwhile, the request's number behind: the counter stays", 100,
                      3, 41, 103},
        LateReplyCase{"log answers meanwhile, the request's number ahead: the counter moves to it",
                      100, 2, 500, 502},
        LateReplyCase{"ahead across the wrap", 65530, 3, 0, 2},
        LateReplyCase{"behind across the wrap", 2, 2, 65530, 4},
        LateReplyCase{"the counter past 65535 in its upper bits", 65536 * 3 + 10, 1, 20, 22},
        LateReplyCase{"the request's number plus two where the counter stands", 100, 2, 100, 102}),
    LabelName());

TEST_F(PacketTest, ControlHeadersZeroAndFillTheirBytesOnly)
{
    // The 0xaa filling shows both which bytes a header function writes and that its zero bytes are
    // really written.
    std::vector<uint8_t> buf(20, 0xaa);
    init_fwd_hdr(buf.data(), 0x0102, SNMP_HELLO_HELLO, SNMP_HELLO_MODE);
    // The forward header is 12 bytes long and says so in its first field (0x0c); the eight bytes
    // behind it stay untouched.
    const std::vector<uint8_t> fwd = {0x0c, 0x00, 0x02, 0x01, 0x93, 0x00, 0x0d, 0x00, 0x01, 0x00,
                                      0x04, 0x00, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(buf, fwd);

    buf.assign(20, 0xaa);
    init_fwd_hdr(buf.data(), 0xfffe, SNMP_HELLO_BYE, SNMP_HELLO_MODE);
    EXPECT_EQ(buf[2], 0xfe);
    EXPECT_EQ(buf[3], 0xff);
    EXPECT_EQ(buf[8], SNMP_HELLO_BYE);

    buf.assign(20, 0xaa);
    init_rev_hdr(buf.data(), 7, NUV_HELLO_CONNECT, 0x11223344);
    // The reverse header is 16 bytes (0x10). Its last four hold the 32-bit argument in
    // little-endian order, and bytes 10 and 11 are cleared.
    const std::vector<uint8_t> rev = {0x10, 0x00, 0x07, 0x00, 0x93, 0x01, 0x0d, 0x00, 0x03, 0x00,
                                      0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(buf, rev);

    // The caller passes the number; the counter is left alone.
    EXPECT_EQ(proxy_seqno, 0);
}

// A received packet of `total` bytes whose header claims a PDU of `resp_len`.
std::vector<uint8_t> received_packet(size_t total, uint32_t resp_len, uint16_t cmdno)
{
    // At least a whole header is allocated, so that the setters below stay inside the buffer when
    // total is 0 or 15.
    std::vector<uint8_t> pkt(std::max<size_t>(total, 16), 0);
    packet_set_pktsize(pkt.data(), static_cast<uint16_t>(total));
    packet_set_cmdno(pkt.data(), cmdno);
    packet_set_agentx_resp_len(pkt.data(), resp_len);
    for (size_t i = 16; i < pkt.size(); i++)
        pkt[i] = static_cast<uint8_t>(i);
    return pkt;
}

TEST_F(PacketTest, PduExtractionStaysInsideWhatWasReceived)
{
    // A PDU is accepted when the header was received whole and resp_len is at most received - 16:
    // with 48 bytes 32 fits and 33 does not. The last two rows catch a 32-bit sum, since
    // 0xfffffff0 + 16 wraps to 0 and would look small enough.
    const struct {
        int received;
        uint32_t resp_len;
        int result;
    } cases[] = {
        {48, 32, 0},  {48, 20, 0},          {4096, 4080, 0},      {16, 0, 0},
        {48, 33, -1}, {4096, 4081, -1},     {15, 0, -1},          {0, 0, -1},
        {-1, 0, -1},  {48, 0xffffffff, -1}, {48, 0xfffffff0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.received << " bytes, resp_len " << c.resp_len);
        // Only the buffer size is raised to 0; the call below still gets the negative count, as
        // after a failed read.
        std::vector<uint8_t> pkt =
            received_packet(std::max(c.received, 0), c.resp_len, SNMP_AGENTX_REPLY);
        const uint8_t *pdu = nullptr;
        size_t len = 12345;
        ASSERT_EQ(packet_agentx_pdu(pkt.data(), c.received, &pdu, &len), c.result);
        if (c.result == 0) {
            // The result points into the packet itself, so it is valid only as long as pkt is.
            EXPECT_EQ(pdu, pkt.data() + 16);
            EXPECT_EQ(len, c.resp_len);
        }
    }
}

TEST_F(PacketTest, BuiltPacketGivesBackItsPdu)
{
    std::vector<uint8_t> pdu = make_pdu(100, AGENTX_NOTIFY_PDU);
    std::vector<uint8_t> pkt = packet_build_agentx(pdu.data(), pdu.size());
    const uint8_t *out = nullptr;
    size_t len = 0;
    // The packet is 128 bytes long, as 100 rounds up to 112 behind the header. The length given
    // back has to be 100, without the 12 bytes of padding.
    ASSERT_EQ(packet_agentx_pdu(pkt.data(), static_cast<int>(pkt.size()), &out, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), pdu);
}

TEST_F(PacketTest, AgentxHeaderFollowsByteOrderFlag)
{
    // Both PDUs carry the same values and differ only in byte order and its flag, so one set of
    // expectations serves for both.
    Bytes le_pdu = agentx_pdu_header(18, 0x01020304, 0x0a0b0c0d, 77, 4060);
    Bytes be_pdu =
        agentx_pdu_header(18, 0x01020304, 0x0a0b0c0d, 77, 4060, AGENTX_NETWORK_BYTE_ORDER);
    uint8_t *le = le_pdu.data();
    for (uint8_t *pdu : {le, be_pdu.data()}) {
        EXPECT_EQ(agentx_version(pdu), 1);
        EXPECT_EQ(agentx_type(pdu), AGENTX_RESPONSE_PDU);
        EXPECT_EQ(agentx_session_id(pdu), 0x01020304u);
        EXPECT_EQ(agentx_transaction_id(pdu), 0x0a0b0c0du);
        EXPECT_EQ(agentx_packet_id(pdu), 77u);
        EXPECT_EQ(agentx_payload_length(pdu), 4060u);
        EXPECT_EQ(agentx_pdu_length(pdu), 4080u);
    }
    // The payload length stands at byte 16. The sum with the header has to be made in 64 bits: in
    // 32 bits it would wrap to 19 and a huge PDU would pass for a tiny one.
    put_le32(le + 16, 0xffffffff);
    EXPECT_EQ(agentx_pdu_length(le), 0xffffffffull + 20);
}

} // namespace
