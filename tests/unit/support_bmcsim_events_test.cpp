// The emulator's event lines as the tests read them: one pass over a line
// gives every field, escapes undone, numbers absent as -1.
#include "tests/support/bmcsim_harness.h"

#include <gtest/gtest.h>

namespace
{

// Feeds two hand-written JSON event lines to bmcsim_event_parse() and compares the fields of the
// BmcsimEvent it returns. One line is a channel packet, the other an agentx event, so each also
// shows what a field the line lacks comes back as.
TEST(BmcsimEventParse, TakesEveryFieldOfALine)
{
    BmcsimEvent e = bmcsim_event_parse(
        R"({"time":1716000000.123456,"event":"packet","channel":4,"dir":"in","len":8,)"
        R"("pktsize":8,"seqno":57005,"cmdno":2,"svc":0,"errcode":4294967295,)"
        R"("note":"a \"quoted\" \\ note\u0001","hex":"0800adde02000000"})");
    EXPECT_EQ(e.event, "packet");
    EXPECT_EQ(e.channel, 4);
    EXPECT_EQ(e.dir, "in");
    EXPECT_EQ(e.len, 8);
    EXPECT_EQ(e.pktsize, 8);
    EXPECT_EQ(e.seqno, 57005);
    EXPECT_EQ(e.cmdno, 2);
    EXPECT_EQ(e.svc, 0);
    // 4294967295 is the largest unsigned 32-bit value; held in a signed 32-bit int it would become
    // -1, the mark of an absent number.
    EXPECT_EQ(e.errcode, 4294967295L);
    EXPECT_EQ(e.note, "a \"quoted\" \\ note\x01");
    EXPECT_EQ(e.hex, "0800adde02000000");
    EXPECT_EQ(e.service, "");
    EXPECT_EQ(e.conn, -1);
}

TEST(BmcsimEventParse, AgentxLineAndAFieldNameInsideAText)
{
    BmcsimEvent e = bmcsim_event_parse(
        R"({"time":1.5,"event":"agentx","dir":"from-subagent","conn":3,"note":"\"dir\":\"out\"",)"
        R"("pdu_type":12,"session_id":7,"packet_id":9,"state":"open"})");
    EXPECT_EQ(e.dir, "from-subagent");
    EXPECT_EQ(e.conn, 3);
    // The note's text looks like a second dir field, yet dir above keeps its own value.
    EXPECT_EQ(e.note, "\"dir\":\"out\"");
    EXPECT_EQ(e.pdu_type, 12);
    EXPECT_EQ(e.session_id, 7);
    EXPECT_EQ(e.packet_id, 9);
    EXPECT_EQ(e.state, "open");
    EXPECT_EQ(e.channel, -1);
}

} // namespace
