// The forward daemon's framing of the sub-agent's stream, inside the
// sandbox, against bmcsim, from the agent's side (the table of
// tests/system/agentx_framing_cases.h, shared with nuvrev's test): the
// agent opens its session and writes Notify-PDUs around the case's item in
// sends of random sizes. The BMC gets exactly the whole PDUs the agent
// wrote before a bad item, byte for byte and in order, and nothing after
// it; a bad item ends the connection as a hang-up does (a farewell), with
// one LOG_ERR line; an honest long PDU costs only itself.
#include <gtest/gtest.h>

#include "tests/support/named_cases.h"
#include "tests/system/agentx_framing_cases.h"
#include "tests/system/nuvd_system.h"

namespace
{

// What the daemon's LOG_ERR line for each fault holds.
const char *const FAULT_LINES[FRAMING_LINES] = {
    nullptr,
    "Passing over the whole PDU, not sending it to bmc.",
    "proxy_socket(): AgentX header out of step",
    "and 64 KiB. Ending the connection, nothing after it sent to bmc.",
    "proxy_socket(): AgentX PDU out of step: the first flag-set PDU",
};

class NuvdFraming : public NuvdServed, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(NuvdFraming, TheBmcGetsWhatTheAgentWroteWhole)
{
    const FramingCase &c = GetParam();
    unsigned seed = framing_seed();
    SCOPED_TRACE("sends of random sizes from seed " + std::to_string(seed));
    std::vector<Bytes> sent = framing_sent(c, framing_open(c.form));
    std::vector<Bytes> expected = framing_expected(c, sent);
    agent = agent_connect();
    ASSERT_GE(agent, 0);
    syslog_mark();
    Bytes all;
    for (const Bytes &p : sent)
        all.insert(all.end(), p.begin(), p.end());
    size_t written = framing_write(agent, all, c.one_send, seed);
    if (c.kind == FRAMING_BAD) {
        EXPECT_TRUE(agent_closed(agent, 10000)) << "the connection ends";
    } else {
        EXPECT_EQ(written, all.size());
        EXPECT_TRUE(wait_until([&] { return carried_pdus(bmc).size() >= expected.size(); }, 10000));
        close(agent);
        agent = -1;
    }
    ASSERT_TRUE(wait_until([&] { return count_farewells(bmc) == 1; }, 10000))
        << "the child says farewell as on a hang-up";
    std::vector<Bytes> got = carried_pdus(bmc);
    EXPECT_EQ(got.size(), expected.size()) << "PDUs the BMC got";
    EXPECT_TRUE(got == expected) << "exactly the whole PDUs the agent wrote before a bad item";
    ASSERT_TRUE(syslog_sync());
    for (int l = LINE_PASSED_OVER; l < FRAMING_LINES; l++)
        EXPECT_EQ(framing_err_lines(FAULT_LINES[l]), l == c.line ? 1 : 0) << "lines of fault " << l;
}

INSTANTIATE_TEST_SUITE_P(Cases, NuvdFraming, ::testing::ValuesIn(FRAMING_CASES), LabelName());

} // namespace
