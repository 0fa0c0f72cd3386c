// The forward daemon's framing of the sub-agent's stream, inside the
// sandbox, against bmcsim: an honest PDU longer than a packet carries costs
// only itself, whether the next PDU comes in the same send or a later one;
// a header out of step or a length that lies costs the rest of its receive.
// One LOG_ERR line per fault, and the emulator's event log shows exactly
// the good PDUs, whole and in order, and nothing else.
#include <gtest/gtest.h>

#include "tests/support/named_cases.h"
#include "tests/system/agentx_framing_cases.h"
#include "tests/system/nuvd_system.h"

namespace
{

// What the daemon's LOG_ERR line for each fault holds.
const char *const FAULT_LINES[FRAMING_EVENTS] = {
    "Passing over the whole PDU, not sending it to bmc.",
    "proxy_socket(): AgentX header out of step",
    "proxy_socket: p_count [",
};

int fault_lines(int event)
{
    return framing_err_lines(FAULT_LINES[event]);
}

class NuvdFraming : public NuvdServed, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(NuvdFraming, OnlyTheGoodPdusReachTheBmc)
{
    const FramingCase &c = GetParam();
    Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 1, open_payload("framing"));
    agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_send(agent, open));
    ASSERT_TRUE(wait_until([&] { return carried_pdus(bmc) == std::vector<Bytes>{open}; }, 5000));
    syslog_mark();

    Bytes first = c.first(c.form);
    Bytes one = framing_notify(1, c.form);
    Bytes two = framing_notify(2, c.form);
    ASSERT_TRUE(agent_send(agent, c.same_send ? cat({first, one}) : first));
    EXPECT_TRUE(wait_until([&] { return fault_lines(c.event) == 1; }, 5000))
        << "no line for the fault";
    if (!c.same_send) {
        ASSERT_TRUE(agent_send(agent, one));
    }
    ASSERT_TRUE(agent_send(agent, two));
    ASSERT_TRUE(wait_until([&] { return carried_pdus(bmc).back() == two; }, 5000));

    std::vector<Bytes> expected = {open};
    for (int n : framing_good(c))
        expected.push_back(n == 1 ? one : two);
    std::vector<Bytes> got = carried_pdus(bmc);
    EXPECT_EQ(got.size(), expected.size()) << "PDUs the BMC got";
    EXPECT_TRUE(got == expected) << "the BMC gets exactly the good PDUs, whole and in order";
    ASSERT_TRUE(syslog_sync());
    for (int e = 0; e < FRAMING_EVENTS; e++)
        EXPECT_EQ(fault_lines(e), e == c.event ? 1 : 0) << "lines of fault " << e;
    EXPECT_EQ(syslog_count("[nuvd]: QEL VMware AgentX sub-agent connecting"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NuvdFraming, ::testing::ValuesIn(FRAMING_CASES), LabelName());

} // namespace
