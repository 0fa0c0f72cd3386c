// The BMC trap session: greeting and connect on the claimed channel, their
// answer windows, failures and reopening, hang-ups.
#include "tests/system/nuvrev_fixture.h"

#include <fstream>

namespace
{

using NuvrevSession = NuvrevTest;

const std::string ENTERPRISE = "1.3.6.1.4.1.232";

// Starts everything but lets the test choose the BMC's answers first.
void start_with_policy(BmcsimRun &sim, RevBmc &bmc, TrapSink &sink, NuvrevRun &daemon,
                       RevBmc::Policy policy)
{
    std::ofstream("/etc/vmware/snmp.xml")
        << "<enable>true</enable>\n<targets>127.0.0.1@162 public</targets>\n";
    ASSERT_TRUE(bmcsim_start(sim, {"--channels", "0-14", "--var", "RZHVM6=01"}));
    bmc.set_policy(std::move(policy));
    ASSERT_TRUE(bmc.start());
    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(daemon.start());
}

bool is_op(const RevBmc::Packet &p, uint16_t op)
{
    return pkt_u16(p.bytes, 4) == NUV_HELLO && pkt_u16(p.bytes, 8) == op;
}

TEST_F(NuvrevSession, GreetingAndConnectRequests)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    std::vector<RevBmc::Packet> c = bmc.controls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0].bytes, (Bytes{0x10, 0, 0, 0, 0x93, 0x01, 0x0d, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c[1].bytes, (Bytes{0x10, 0, 0, 0, 0x93, 0x01, 0x0d, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(syslog_wait_for("[nuvd]: BMC Reverse Proxy Connected.", 10000));
    EXPECT_TRUE(syslog_wait_for("[nuvd]: BMC Reverse channel is [", 10000));
}

// An answer outside the window is skipped but its `more` is remembered:
// the greeting keeps waiting, set after set while answers come, until a
// matching answer with `more` 0 comes.
TEST_F(NuvrevSession, MoreAnswersKeepTheGreetingWaiting)
{
    ASSERT_NO_FATAL_FAILURE(start_with_policy(sim, bmc, sink, daemon, [](const Bytes &r) {
        if (is_op({0, r}, NUV_HELLO_REV))
            return std::vector<Bytes>{bmc_rev_answer(pkt_u16(r, 2) + 3, 0, 1, 20)};
        return RevBmc::default_answers(r);
    }));
    ASSERT_TRUE(bmc.wait([](const auto &ps) { return !ps.empty(); }, 5000));
    // A set of waits is 30 polls: after 10 of them the greeting still
    // waits, remembering the announcement.
    EXPECT_TRUE(wait_process_sleeps(daemon.pid, 10));
    EXPECT_EQ(bmc.controls().size(), 1u);
    // A matching answer that announces more, then the last one.
    ASSERT_TRUE(bmc.send(bmc_rev_answer(1, 0, 1, 20)));
    ASSERT_TRUE(bmc.send(bmc_rev_answer(2, 0, 0, 20)));
    ASSERT_TRUE(bmc.wait_connected(1, 10000));
    EXPECT_EQ(bmc.connections(), 1);
}

// No answer at all: the greeting and then the connect count as done after
// their waits, and the session runs.
TEST_F(NuvrevSession, SilentBmcStillGetsConnected)
{
    ASSERT_NO_FATAL_FAILURE(start_with_policy(sim, bmc, sink, daemon, [](const Bytes &r) {
        return is_op({0, r}, NUV_HELLO_BYE) ? RevBmc::default_answers(r) : std::vector<Bytes>{};
    }));
    ASSERT_TRUE(bmc.wait_connected(1, 5000));
    ASSERT_TRUE(syslog_wait_for("[nuvd]: BMC Reverse Proxy Connected.", 5000));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.1"))));
    EXPECT_TRUE(sink.wait_count(1));
}

// Three refused greetings use three numbers, close the channel without a
// connect, and the next claim greets with the fourth.
TEST_F(NuvrevSession, ThreeFailedGreetingsCloseAndReopen)
{
    ASSERT_NO_FATAL_FAILURE(start_with_policy(sim, bmc, sink, daemon, [](const Bytes &r) {
        if (is_op({0, r}, NUV_HELLO_REV) && pkt_u16(r, 2) < 3)
            return std::vector<Bytes>{bmc_rev_answer(pkt_u16(r, 2), 5, 0, 20)};
        return RevBmc::default_answers(r);
    }));
    ASSERT_TRUE(bmc.wait_connected(2, 5000));
    std::vector<RevBmc::Packet> c = bmc.controls();
    ASSERT_GE(c.size(), 5u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(c[i].connection, 1);
        EXPECT_TRUE(is_op(c[i], NUV_HELLO_REV));
        EXPECT_EQ(pkt_u16(c[i].bytes, 2), i);
    }
    EXPECT_EQ(c[3].connection, 2);
    EXPECT_TRUE(is_op(c[3], NUV_HELLO_REV));
    EXPECT_EQ(pkt_u16(c[3].bytes, 2), 3);
    EXPECT_TRUE(is_op(c[4], NUV_HELLO_CONNECT));
    EXPECT_GE(bmc.closes(), 1);
    ASSERT_TRUE(syslog_sync());
    int refused = 0;
    for (const SyslogLine &l : syslog_read())
        refused += l.text == "do_hello_rev(): Failed: read()<errcode error=5";
    EXPECT_EQ(refused, 3);
}

// A greeting answer must be longer than a header; a connect answer of 16
// bytes is enough.
TEST_F(NuvrevSession, ShortGreetingAnswerFails)
{
    ASSERT_NO_FATAL_FAILURE(start_with_policy(sim, bmc, sink, daemon, [](const Bytes &r) {
        if (is_op({0, r}, NUV_HELLO_REV) && pkt_u16(r, 2) == 0)
            return std::vector<Bytes>{bmc_rev_answer(0, 0, 0, 16)};
        return RevBmc::default_answers(r);
    }));
    ASSERT_TRUE(bmc.wait_connected(1, 5000));
    std::vector<RevBmc::Packet> c = bmc.controls();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(pkt_u16(c[1].bytes, 2), 1) << "second greeting";
    EXPECT_TRUE(is_op(c[2], NUV_HELLO_CONNECT));
    EXPECT_TRUE(
        syslog_wait_for("do_hello_rev(): Failed: NUV_HELLO_REV response read() < len 16", 10000));
}

TEST_F(NuvrevSession, FailedConnectClosesAndReopens)
{
    ASSERT_NO_FATAL_FAILURE(start_with_policy(sim, bmc, sink, daemon, [](const Bytes &r) {
        static int connects = 0;
        if (is_op({0, r}, NUV_HELLO_CONNECT) && connects++ == 0)
            return std::vector<Bytes>{bmc_rev_answer(0, 7, 0, 16)};
        return RevBmc::default_answers(r);
    }));
    ASSERT_TRUE(bmc.wait_connected(2, 5000));
    std::vector<RevBmc::Packet> c = bmc.controls();
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(c[2].connection, 2);
    EXPECT_EQ(pkt_u16(c[2].bytes, 2), 1) << "the counter goes on";
    EXPECT_TRUE(syslog_wait_for("do_connect_rev(): Failed: read()<errcode error=7", 10000));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.1"))));
    EXPECT_TRUE(sink.wait_count(1));
}

// A hang-up: farewell attempt, and a new claim at once.
TEST_F(NuvrevSession, HangUpReopensAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    bmc.hangup();
    ASSERT_TRUE(bmc.wait_connected(2, 10000));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.1"))));
    EXPECT_TRUE(sink.wait_count(1));
}

} // namespace
