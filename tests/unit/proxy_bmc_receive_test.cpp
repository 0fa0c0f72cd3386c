// The receive step on the script driver: which row of the command table
// every command number gets (and which handler carries out each request of
// the BMC's), and what class, status and error each kind of packet comes
// out with.
#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

#include "proxy/bmc_receive.h"
#include "proxy/bmc_requests.h"
#include "proxy/channel_ends.h"
#include "proxy/proxy_log.h"
#include "tests/support/channel_packets.h"
#include "tests/support/named_cases.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/script_driver.h"
#include "utils/byte_order.h"

namespace
{

// Checks the BMC receive step from two sides: the lookup that turns a command number into a table
// row, and the path from a raw packet to a filled BmcPacket. The parameterized cases queue a
// packet on the script driver, run bmc_receive() on bmc_fd and compare every outcome with the
// expected one. The last test skips the read and calls a row's check function on a packet built by
// hand, so that it can pair packet bytes with a read error of its choice. The fixture puts the
// shared globals (bmc_fd, the logging switches, errno) into a known state before each test, and
// the script driver has to offer channel CH before bmc_init() runs.
constexpr int CH = 15;

// The command numbers with a row of their own, their classes, and the
// handler of each request of the BMC's.
using Handler = void (*)(uint8_t *packet, int received, int bmc_fc);
struct Listed {
    uint16_t cmdno;
    BmcPacketClass cls;
    Handler carry_out;
};
const Listed listed[] = {
    {0x0094, BMC_PACKET_AGENTX, nullptr},        {0x8094, BMC_PACKET_AGENTX, nullptr},
    {0x8194, BMC_PACKET_AGENTX, nullptr},        {0x8093, BMC_PACKET_HELLO, nullptr},
    {0x8193, BMC_PACKET_HELLO, nullptr},         {0x0095, BMC_PACKET_REQUEST, tlnk_ovl_log},
    {0x0195, BMC_PACKET_REQUEST, tlnk_shutdown},
};

TEST(BmcCommandTable, EveryCommandNumberGetsItsOwnRowOrTheUnknownOne)
{
    std::vector<uint32_t> shutdown, log, hello, own_row, wrong;
    for (uint32_t n = 0; n <= 0xffff; n++) {
        const BmcCommand &row = bmc_command(static_cast<uint16_t>(n));
        const Listed *l = std::find_if(std::begin(listed), std::end(listed),
                                       [&](const Listed &x) { return x.cmdno == n; });
        bool is_listed = l != std::end(listed);
        if (&row != &bmc_command_unknown) {
            own_row.push_back(n);
            if (!is_listed || row.cmdno != n || row.cls != l->cls || row.carry_out != l->carry_out)
                wrong.push_back(n);
        } else if (is_listed) {
            wrong.push_back(n);
        }
        if (row.carry_out == tlnk_shutdown)
            shutdown.push_back(n);
        if (row.carry_out == tlnk_ovl_log)
            log.push_back(n);
        if ((row.carry_out != nullptr) != (row.cls == BMC_PACKET_REQUEST))
            wrong.push_back(n);
        if (row.cls == BMC_PACKET_HELLO)
            hello.push_back(n);
    }
    EXPECT_EQ(shutdown, std::vector<uint32_t>{0x0195}) << "only TLNK_SHUTDOWN orders a shutdown";
    EXPECT_EQ(log, std::vector<uint32_t>{0x0095});
    EXPECT_EQ(hello, (std::vector<uint32_t>{0x8093, 0x8193}));
    EXPECT_EQ(own_row,
              (std::vector<uint32_t>{0x0094, 0x0095, 0x0195, 0x8093, 0x8094, 0x8193, 0x8194}));
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " numbers in the wrong row, first 0x" << std::hex
                               << (wrong.empty() ? 0 : wrong[0]);
    EXPECT_EQ(bmc_command_unknown.cls, BMC_PACKET_AGENTX);
    EXPECT_NE(bmc_command_unknown.check, nullptr);
    EXPECT_EQ(bmc_command_unknown.carry_out, nullptr);
}

class BmcReceiveTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        script_reset();
        // The channel is offered before bmc_init(), which has to come back with a bmc_fd that
        // belongs to CH.
        script_offer(CH);
        bmc_fd = -1;
        bmc_init();
        ASSERT_EQ(script_channel_of(bmc_fd), CH);
        // The last test counts log lines of the receive step, so debug output and both dumps are
        // switched on here.
        proxy_debug_on = true;
        proxy_channel_dump_on = true;
        proxy_agentx_dump_on = true;
        syslog_sync();
        syslog_mark();
        // Cleared last, as the setup calls above may leave a value of their own in errno.
        errno = 0;
    }
    void TearDown() override
    {
        script_reset();
        // Keeps the next test from starting with a descriptor that belonged to the script just
        // reset.
        bmc_fd = -1;
    }
};

struct ReceiveCase {
    const char *label;
    Bytes packet;
    BmcPacketClass cls;
    // 0 or -1. An ignored packet has 0 as well, so only the class tells it from an accepted one.
    int status;
    int error; // BmcPacket::error, and errno after the step
    size_t pdu_len;
};

class BmcReceiveCases : public BmcReceiveTest, public ::testing::WithParamInterface<ReceiveCase>
{
};

TEST_P(BmcReceiveCases, ClassStatusAndError)
{
    const ReceiveCase &c = GetParam();
    script_read_packet(CH, c.packet);
    BmcPacket p;
    // No case expects 99, so a status or error that the receive step forgets to write makes the
    // test fail.
    p.status = 99;
    p.error = 99;
    bmc_receive(bmc_fd, &p);
    // The byte count is reported for refused and ignored packets too.
    EXPECT_EQ(p.received, static_cast<int>(c.packet.size()));
    EXPECT_EQ(p.cls, c.cls);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(p.pdu_len, c.pdu_len);
}

// Behind the 16-byte packet header these 24 bytes make a 40-byte packet.
const Bytes pdu24 = Bytes(24, 0x5a);
const Bytes reason = {'t', 'e', 's', 't', 0};

INSTANTIATE_TEST_SUITE_P(
    Receive, BmcReceiveCases,
    ::testing::Values(
        ReceiveCase{"AgentX request", channel_packet(0x0094, 1, 0, 24, pdu24), BMC_PACKET_AGENTX, 0,
                    0, 24},
        ReceiveCase{"AgentX answer", channel_packet(0x8094, 1, 0, 24, pdu24), BMC_PACKET_AGENTX, 0,
                    0, 24},
        ReceiveCase{"reverse AgentX form", channel_packet(0x8194, 1, 0, 24, pdu24),
                    BMC_PACKET_AGENTX, 0, 0, 24},
        ReceiveCase{"AgentX with errcode 5", channel_packet(0x8094, 1, 5, 24, pdu24),
                    BMC_PACKET_REFUSED, -1, 5, 0},
        ReceiveCase{"pktsize past the bytes received",
                    channel_packet(0x0094, 1, 0, 24, pdu24, 100, 200), BMC_PACKET_REFUSED, -1,
                    EAGAIN, 0},
        ReceiveCase{"PDU past the bytes received", channel_packet(0x0094, 1, 0, 25, pdu24, 40),
                    BMC_PACKET_REFUSED, -1, EMSGSIZE, 0},
        ReceiveCase{"unknown 0x0194 is AgentX data, errcode unread",
                    channel_packet(0x0194, 1, 5, 24, pdu24), BMC_PACKET_AGENTX, 0, 0, 24},
        ReceiveCase{"the host's SNMP_HELLO number is unknown",
                    channel_packet(0x0093, 1, 0, 24, pdu24), BMC_PACKET_AGENTX, 0, 0, 24},
        ReceiveCase{"a shutdown reply is unknown", channel_packet(0x8195, 1, 3, 0, {}, 20),
                    BMC_PACKET_AGENTX, 0, 0, 0},
        ReceiveCase{"an unknown number out of bounds is refused",
                    channel_packet(0x7fff, 1, 0, 25, pdu24, 40), BMC_PACKET_REFUSED, -1, EMSGSIZE,
                    0},
        ReceiveCase{"hello answer", channel_packet(0x8093, 1, 0, 0, {}, 20), BMC_PACKET_HELLO, 0, 0,
                    0},
        ReceiveCase{"reverse hello answer with errcode 2", channel_packet(0x8193, 1, 2, 0, {}, 20),
                    BMC_PACKET_HELLO, -1, 2, 0},
        ReceiveCase{"log line, its length no error", channel_packet(0x0095, 1, 4, 0, reason),
                    BMC_PACKET_REQUEST, 0, 0, 0},
        ReceiveCase{"shutdown order, its action no error", channel_packet(0x0195, 1, 1, 5, reason),
                    BMC_PACKET_REQUEST, 0, 0, 0},
        ReceiveCase{"17-byte shutdown order is dispatched", channel_packet(0x0195, 1, 1, 5, {0}),
                    BMC_PACKET_REQUEST, 0, 0, 0},
        ReceiveCase{"16-byte shutdown order is ignored", channel_packet(0x0195, 1, 1, 5),
                    BMC_PACKET_NONE, 0, 0, 0},
        ReceiveCase{"16-byte log line is ignored", channel_packet(0x0095, 1, 0, 0), BMC_PACKET_NONE,
                    0, 0, 0},
        ReceiveCase{"12-byte AgentX packet is ignored", channel_packet(0x0094, 1, 5, 0, {}, 12),
                    BMC_PACKET_NONE, 0, 0, 0}),
    LabelName());

TEST_F(BmcReceiveTest, AFailedReadOrNoChannelGivesNothing)
{
    // A failed read has the same class as an ignored short packet, but status -1 and the read's
    // error number tell the two apart.
    script_read_fails(CH, EIO);
    BmcPacket p;
    bmc_receive(bmc_fd, &p);
    EXPECT_EQ(p.cls, BMC_PACKET_NONE);
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.error, EIO);
    EXPECT_EQ(errno, EIO);

    // Taken after the failed read, so the comparison below covers the second call alone.
    int reads = script_read_count(CH);
    // A stale errno must not leak into the result. The packet is reused for the same reason: its
    // -1 and EIO from the first call have to be overwritten.
    errno = EINTR;
    bmc_receive(-1, &p);
    EXPECT_EQ(script_read_count(CH), reads) << "no channel: nothing is read";
    EXPECT_EQ(p.cls, BMC_PACKET_NONE);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(errno, 0);
}

// A packet as the read left it, with the error number the read left.
BmcPacket read_packet(const Bytes &bytes, int read_error)
{
    BmcPacket p;
    // Bytes beyond the copied packet are zero, so a check that looks past the received length
    // finds nothing left over.
    p.bytes.fill(0);
    // Nothing limits the copy, so a caller's packet must fit into the array.
    std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
    p.received = static_cast<int>(bytes.size());
    p.error = read_error;
    return p;
}

TEST_F(BmcReceiveTest, UnknownCommandsTakeTheirErrorFromTheReadKnownOnesFromErrcode)
{
    // The packet carries errcode 5 and the read error is EPROTO; two different values show which
    // of them a check function takes.
    Bytes unknown = channel_packet(0x0194, 0, 5, 24, pdu24);
    BmcPacket p = read_packet(unknown, EPROTO);
    bmc_command(0x0194).check(&p);
    EXPECT_EQ(p.cls, BMC_PACKET_REFUSED);
    EXPECT_EQ(p.error, EPROTO);

    // Built afresh, because the check above has already written its verdict into p. With no read
    // error the same bytes are accepted, although their errcode is still 5.
    p = read_packet(unknown, 0);
    bmc_command(0x0194).check(&p);
    EXPECT_EQ(p.cls, BMC_PACKET_AGENTX);
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(p.pdu_len, 24u);

    // 0x8194 has a row of its own, so here the errcode 5 wins over the EPROTO of the read.
    p = read_packet(channel_packet(0x8194, 0, 5, 24, pdu24), EPROTO);
    bmc_command(0x8194).check(&p);
    EXPECT_EQ(p.cls, BMC_PACKET_REFUSED);
    EXPECT_EQ(p.error, 5);

    // The log lines have to arrive before they can be counted.
    ASSERT_TRUE(syslog_sync());
    // EPROTO is 71 on Linux, which is 0x47 in this line and [71] in the packet line below, where
    // the number is printed in decimal.
    EXPECT_EQ(syslog_count("bmc_recv ERROR: errno is [0x47]"), 1) << "EPROTO, once";
    EXPECT_EQ(syslog_count("bmc_recv ERROR: errno is [0x5]"), 1) << "errcode 5, once";
    EXPECT_EQ(syslog_count("Received packet [0x0194] ...  errno [71]."), 1);
    EXPECT_EQ(syslog_count("Received packet [0x0194] ...  errno [0]."), 1);
}

// What bmc_request_carry_out() does with a packet read on the channel: a
// request of the BMC's (the receive step's sizes) is carried out by its
// row's handler, which answers it on the channel; nothing else is.
struct CarryOutCase {
    const char *label;
    Bytes packet;
    bool carried_out;
    uint16_t reply_cmdno; // the one packet written, 0 for none
};

class BmcCarryOutCases : public BmcReceiveTest, public ::testing::WithParamInterface<CarryOutCase>
{
};

TEST_P(BmcCarryOutCases, OnlyARequestIsCarriedOutAndAnswered)
{
    const CarryOutCase &c = GetParam();
    Bytes packet = c.packet;
    size_t writes = script_writes().size();
    EXPECT_EQ(bmc_is_request(packet.data(), static_cast<int>(packet.size())), c.carried_out);
    EXPECT_EQ(bmc_request_carry_out(packet.data(), static_cast<int>(packet.size()), bmc_fd),
              c.carried_out);
    std::vector<ScriptWrite> written(script_writes().begin() + static_cast<long>(writes),
                                     script_writes().end());
    if (c.reply_cmdno == 0) {
        EXPECT_TRUE(written.empty()) << "nothing is answered";
        EXPECT_EQ(packet, c.packet) << "the packet is left as it was";
        return;
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].channel, CH);
    EXPECT_EQ(get_le16(written[0].data.data() + 4), c.reply_cmdno);
    ASSERT_TRUE(syslog_sync());
    EXPECT_EQ(syslog_count("disk 3 replaced"), 1) << "the line is logged once";
}

const Bytes log_text = {'d', 'i', 's', 'k', ' ', '3', ' ', 'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'};

INSTANTIATE_TEST_SUITE_P(
    CarryOut, BmcCarryOutCases,
    ::testing::Values(
        CarryOutCase{"a log line", channel_packet(0x0095, 7, 15, 0, log_text), true, 0x8095},
        CarryOutCase{"a log line of 4096 bytes", channel_packet(0x0095, 7, 15, 0, log_text, 4096),
                     true, 0x8095},
        CarryOutCase{"a log line of 16 bytes", channel_packet(0x0095, 7, 0, 0), false, 0},
        CarryOutCase{"a log line of 4097 bytes", channel_packet(0x0095, 7, 15, 0, log_text, 4097),
                     false, 0},
        CarryOutCase{"AgentX data", channel_packet(0x0094, 7, 0, 24, pdu24), false, 0},
        CarryOutCase{"a hello answer", channel_packet(0x8093, 7, 0, 0, {}, 20), false, 0},
        CarryOutCase{"an unknown number", channel_packet(0x7fff, 7, 0, 24, pdu24), false, 0}),
    LabelName());

} // namespace
