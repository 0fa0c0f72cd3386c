// The byte order of an AgentX PDU, decided from its header alone: without
// the flag little-endian, always; with it big-endian, unless that length is
// impossible and the little-endian one is smaller. Each case is one header.
#include <gtest/gtest.h>
#include <string>

#include "proxy/packet.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/named_cases.h"

namespace
{

struct OrderCase {
    const char *label;
    bool flag;        // NETWORK_BYTE_ORDER set in the flags byte
    bool big_endian;  // the order the fields are written in
    uint32_t payload; // the payload_length written
    uint8_t order;    // what agentx_order() decides
    uint32_t read_as; // payload_length as read
};

class AgentxOrderTest : public ::testing::TestWithParam<OrderCase>
{
};

constexpr uint8_t BE = AGENTX_NETWORK_BYTE_ORDER;

INSTANTIATE_TEST_SUITE_P(
    Forms, AgentxOrderTest,
    ::testing::Values(
        OrderCase{"flag clear, little-endian", false, false, 24, 0, 24},
        OrderCase{"flag set, big-endian", true, true, 24, BE, 24},
        OrderCase{"flag set, little-endian as the host agent writes", true, false, 24, 0, 24},
        OrderCase{"flag clear, big-endian, is read little-endian", false, true, 24, 0, 0x18000000},
        OrderCase{"largest payload under the flag", true, true, 4060, BE, 4060},
        OrderCase{"largest payload against the flag", true, false, 4060, 0, 4060},
        // 4061 little-endian reads 0xdd0f0000 the other way: both impossible.
        OrderCase{"one more than the largest stays impossible", false, false, 4061, 0, 4061},
        OrderCase{"flag clear 65536 is not read as 256", false, false, 65536, 0, 65536},
        OrderCase{"honest oversized under the flag", true, true, 5000, BE, 5000},
        OrderCase{"honest oversized of the host agent", true, false, 5000, 0, 5000},
        OrderCase{"largest passed over of the host agent", true, false, 65532, 0, 65532},
        // Both readings impossible: the smaller one is the PDU's.
        OrderCase{"impossible both ways, smaller big-endian", true, true, 0x00010001, BE,
                  0x00010001},
        OrderCase{"impossible both ways, smaller little-endian", true, false, 0x00010001, 0,
                  0x00010001},
        // The lengths left ambiguous: a flag-set multiple of 65,536 reads
        // smaller in the other order.
        OrderCase{"host agent's 65536 reads as big-endian 256", true, false, 65536, BE, 256},
        OrderCase{"zero length keeps the order of the flag", true, false, 0, BE, 0}),
    LabelName());

TEST_P(AgentxOrderTest, HeaderDecidesAndEveryFieldIsReadInIt)
{
    const OrderCase &c = GetParam();
    Bytes pdu = agentx_pdu_ids(AGENTX_NOTIFY_PDU, 0x01020304, 0x0a0b0c0d, 0x11223344, {},
                               c.big_endian ? BE : 0);
    // The written payload_length, in the order of the other fields.
    if (c.big_endian)
        put_be32(&pdu[16], c.payload);
    else
        put_le32(&pdu[16], c.payload);
    pdu[2] = c.flag ? BE : 0;
    EXPECT_EQ(agentx_order(pdu.data()), c.order);
    EXPECT_EQ(agentx_payload_length(pdu.data()), c.read_as);
    EXPECT_EQ(agentx_pdu_length(pdu.data()), 20u + c.read_as);
    if (c.order == (c.big_endian ? BE : 0)) {
        EXPECT_EQ(agentx_session_id(pdu.data()), 0x01020304u);
        EXPECT_EQ(agentx_transaction_id(pdu.data()), 0x0a0b0c0du);
        EXPECT_EQ(agentx_packet_id(pdu.data()), 0x11223344u);
    }
}

} // namespace
