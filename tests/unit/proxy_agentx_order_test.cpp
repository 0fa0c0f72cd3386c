// The byte order of an AgentX PDU, decided from its header alone: the
// payload_length in the order the flag names, the other order when that
// length is impossible and the other is not. Each case is one header.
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
        OrderCase{"flag clear, big-endian", false, true, 24, BE, 24},
        OrderCase{"largest payload under the flag", true, true, 4060, BE, 4060},
        OrderCase{"largest payload against the flag", true, false, 4060, 0, 4060},
        // 4061 little-endian reads 0xdd0f0000 the other way: both impossible.
        OrderCase{"one more than the largest stays impossible", false, false, 4061, 0, 4061},
        OrderCase{"impossible both ways keeps the order of the flag", true, true, 0x00010001, BE,
                  0x00010001},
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
