// The reverse daemon's framing of the agent's stream on the agent trap
// socket, from the agent's side (the table of
// tests/system/agentx_framing_cases.h, shared with nuvd's test): the agent
// writes a small Notify-PDU in its form, then Notify-PDUs around the case's
// item, in sends of random sizes. Exactly the whole Notify-PDUs it wrote
// before a bad item become traps, in order, one "Sending trap" line each; a
// bad item closes the connection with one LOG_ERR line, and the next agent
// is served at once: no pause, the running marker kept.
#include "tests/support/named_cases.h"
#include "tests/system/agentx_framing_cases.h"
#include "tests/system/nuvrev_fixture.h"
#include "tests/system/stats_entry.h"
#include "utils/flag_files.h"
#include "utils/run_files.h"

namespace
{

// What the daemon's LOG_ERR line for each fault holds.
const char *const FAULT_LINES[FRAMING_LINES] = {
    nullptr,
    "Passing over the whole PDU.",
    "proxy_qeld_trap(): AgentX header out of step",
    "and 64 KiB. Closing the connection, nothing after it sent.",
    "proxy_qeld_trap(): AgentX PDU out of step: the first flag-set PDU",
};

// The number of the first Notify-PDU, which sets the agent's order.
constexpr int FIRST = 10;
// The Notify-PDU of the next agent.
constexpr int NEXT = 9;

std::vector<long> specifics(TrapSink &sink)
{
    std::vector<long> out;
    for (const LoggedTrap &t : sink.traps())
        out.push_back(t.specific);
    return out;
}

long long counter(const char *key)
{
    return stats_entry_value(run_file_path(NUVREV_STATS_FILE), key);
}

class NuvrevFraming : public NuvrevTest, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(NuvrevFraming, ExactlyTheWholeNotifiesAreSent)
{
    const FramingCase &c = GetParam();
    unsigned seed = framing_seed();
    SCOPED_TRACE("sends of random sizes from seed " + std::to_string(seed));
    std::vector<Bytes> sent = framing_sent(c, framing_notify(FIRST, c.form));
    std::vector<long> expected = {FIRST, 1};
    if (c.kind == FRAMING_WHOLE)
        expected.push_back(4);
    if (c.kind != FRAMING_BAD)
        expected.insert(expected.end(), {2, 3});
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    syslog_mark();
    Bytes all;
    for (const Bytes &p : sent)
        all.insert(all.end(), p.begin(), p.end());
    framing_write(agent, all, c.one_send, seed);
    if (c.kind == FRAMING_BAD) {
        EXPECT_TRUE(peer_closed(agent, 10000)) << "the listener closes the connection";
        ASSERT_TRUE(sink.wait_count(expected.size()));
        // The next agent is served at once, and the listener stays in
        // service: no hang-up and its pause, the running marker kept.
        int next = agent_connect();
        ASSERT_GE(next, 0);
        ASSERT_TRUE(agent_write(next, framing_notify(NEXT, c.form)));
        expected.push_back(NEXT);
        ASSERT_TRUE(sink.wait_count(expected.size()));
        EXPECT_EQ(counter("agent_streams_ended"), 1);
        EXPECT_EQ(counter("agent_hangups"), 0);
        EXPECT_TRUE(nuvrev_file_exists(NUVREV_RUNNING_FILE));
        close(next);
    } else {
        ASSERT_TRUE(sink.wait_count(expected.size()));
    }
    close(agent);
    EXPECT_EQ(specifics(sink), expected) << "the traps sent";
    ASSERT_TRUE(syslog_sync());
    EXPECT_EQ(syslog_count("nuvrev: Sending trap ["), static_cast<int>(expected.size()));
    for (int l = LINE_PASSED_OVER; l < FRAMING_LINES; l++)
        EXPECT_EQ(framing_err_lines(FAULT_LINES[l]), l == c.line ? 1 : 0) << "lines of fault " << l;
}

INSTANTIATE_TEST_SUITE_P(Cases, NuvrevFraming, ::testing::ValuesIn(FRAMING_CASES), LabelName());

} // namespace
