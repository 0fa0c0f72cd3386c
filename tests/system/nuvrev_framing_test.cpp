// The reverse daemon's framing of the agent's stream on the agent trap
// socket: an honest PDU longer than a packet carries costs only itself,
// whether the next PDU comes in the same send or a later one; a header out
// of step or a length that lies costs the rest of its receive. One LOG_ERR
// line per fault, one "Sending trap" line per good Notify-PDU and no other,
// and the trap destination gets exactly the good traps, in order.
#include "tests/support/named_cases.h"
#include "tests/system/agentx_framing_cases.h"
#include "tests/system/nuvrev_fixture.h"

namespace
{

// What the daemon's LOG_ERR line for each fault holds.
const char *const FAULT_LINES[FRAMING_EVENTS] = {
    "Passing over the whole PDU.",
    "proxy_qeld_trap(): AgentX header out of step",
    "proxy_qeld_trap: PDU of ",
};

int fault_lines(int event)
{
    return framing_err_lines(FAULT_LINES[event]);
}

std::vector<long> specifics(TrapSink &sink)
{
    std::vector<long> out;
    for (const LoggedTrap &t : sink.traps())
        out.push_back(t.specific);
    return out;
}

class NuvrevFraming : public NuvrevTest, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(NuvrevFraming, OnlyTheGoodNotifiesAreSent)
{
    const FramingCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    syslog_mark();

    Bytes first = c.first(c.form);
    Bytes one = framing_notify(1, c.form);
    ASSERT_TRUE(agent_write(agent, c.same_send ? cat({first, one}) : first));
    EXPECT_TRUE(wait_until([&] { return fault_lines(c.event) == 1; }, 5000))
        << "no line for the fault";
    if (!c.same_send) {
        ASSERT_TRUE(agent_write(agent, one));
    }
    ASSERT_TRUE(agent_write(agent, framing_notify(2, c.form)));
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<long> s = specifics(sink);
            return !s.empty() && s.back() == 2;
        },
        10000));
    close(agent);

    std::vector<long> expected;
    for (int n : framing_good(c))
        expected.push_back(n);
    EXPECT_EQ(specifics(sink), expected) << "the traps sent";
    EXPECT_EQ(syslog_count("nuvrev: Sending trap ["), static_cast<int>(expected.size()));
    for (int e = 0; e < FRAMING_EVENTS; e++)
        EXPECT_EQ(fault_lines(e), e == c.event ? 1 : 0) << "lines of fault " << e;
}

INSTANTIATE_TEST_SUITE_P(Cases, NuvrevFraming, ::testing::ValuesIn(FRAMING_CASES), LabelName());

} // namespace
