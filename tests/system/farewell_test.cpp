// The farewell of both daemons against a BMC that still has packets on
// their way when it answers the farewell: the daemon waits for the answer
// to the farewell itself, sets the other packets aside, judges that
// answer, carries out (and answers) the log lines and shutdown orders it
// set aside, drops the AgentX data, and only then closes. Inside the sandbox: the BMC emulator on
// channels 0-14 for the library's transactions, a scripted BMC on channel
// 15, where both daemons claim their channel.
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/channel_packets.h"
#include "tests/support/wait.h"
#include "tests/system/nuvrev_fixture.h"
#include "tests/system/scripted_nuvd.h"

namespace
{

const std::string ENTERPRISE = "1.3.6.1.4.1.232";

bool is_control(const Bytes &request, uint16_t cmdno, uint16_t operation)
{
    return request.size() >= 12 && pkt_u16(request, 4) == cmdno && pkt_u16(request, 8) == operation;
}

void debug_on()
{
    for (const char *f : {"/tmp/nuvd.text", "/tmp/tlnk.text", "/tmp/agentx.text"})
        nuvrev_touch(f);
}

// What a BMC sends ahead of its answer to a farewell: a log line, a reboot
// order due at once, and AgentX data (`agentx`).
std::vector<Bytes> requests_ahead(const Bytes &agentx, const Bytes &answer)
{
    std::string text = "BMC says 100%d";
    Bytes log = channel_packet(TLNK_OVL_LOG, 7, static_cast<uint32_t>(text.size()), 0,
                               Bytes(text.begin(), text.end()));
    std::string reason = std::string("firmware update") + '\0';
    Bytes order = channel_packet(TLNK_SHUTDOWN, 41, 1, 0, Bytes(reason.begin(), reason.end()));
    return {log, order, agentx, answer};
}

// The log line and the order set aside were carried out, and both answered
// on the channel the farewell closed, after the farewell itself.
void expect_requests_carried_out(RevBmc &bmc)
{
    EXPECT_TRUE(syslog_wait_for("BMC says 100%d", 5000));
    EXPECT_TRUE(syslog_wait_for("System will reboot in 0 seconds due to firmware update.", 5000));
    // (nuvrev's start-up calls the localcli stand-in too.)
    auto reboots = [] {
        std::vector<std::string> c = sandbox_calls();
        return std::count(c.begin(), c.end(), std::string("reboot"));
    };
    EXPECT_TRUE(wait_until([&] { return reboots() == 1; }, 10000));
    std::vector<uint16_t> after_bye;
    bool bye = false;
    for (const RevBmc::Packet &p : bmc.packets()) {
        if (p.connection != 1)
            continue;
        if (bye)
            after_bye.push_back(pkt_u16(p.bytes, 4));
        bye = bye || is_control(p.bytes, SNMP_HELLO, SNMP_HELLO_BYE) ||
              is_control(p.bytes, NUV_HELLO, NUV_HELLO_BYE);
    }
    EXPECT_EQ(after_bye, (std::vector<uint16_t>{TLNK_OVL_LOG_REPLY, TLNK_SHUTDOWN_REPLY}));
}

// The reverse daemon: a reset trap makes it say farewell; the BMC sends two
// notifications ahead of the answer, which carries errcode 7.
TEST_F(NuvrevTest, ReverseFarewellWaitsForItsOwnAnswerPastQueuedPackets)
{
    debug_on();
    ASSERT_NO_FATAL_FAILURE(start_all());
    bmc.set_policy([](const Bytes &request) -> std::vector<Bytes> {
        if (is_control(request, NUV_HELLO, NUV_HELLO_BYE))
            return {bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.50")),
                    bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.51")),
                    bmc_rev_answer(0, 7, 0, 4084)};
        return RevBmc::default_answers(request);
    });
    syslog_mark();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.6061"))));
    EXPECT_TRUE(syslog_wait_for("go_bye(): read() returned rsp_pkt->err=7  errno=0", 5000))
        << "the answer judged is the farewell's own";
    ASSERT_TRUE(bmc.wait_connected(2)) << "the session opens anew";
    EXPECT_EQ(bmc.closes(), 1);
    EXPECT_EQ(syslog_count("is not the answer to the farewell. Set aside."), 2);
    EXPECT_EQ(syslog_count("go_bye(): read() bytes="), 0);
    // The packets set aside were not re-sent: after the reset trap comes the
    // next trap of the new session.
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.99"))));
    ASSERT_TRUE(sink.wait_count(2));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 2u);
    EXPECT_EQ(traps[0].specific, 6061);
    EXPECT_EQ(traps[1].specific, 99);
}

// The reverse daemon: a log line, a reboot order and a notification come
// ahead of the farewell's answer after a reset trap.
TEST_F(NuvrevTest, ReverseFarewellCarriesOutTheRequestsItSetAside)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    bmc.set_policy([](const Bytes &request) -> std::vector<Bytes> {
        if (is_control(request, NUV_HELLO, NUV_HELLO_BYE))
            return requests_ahead(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.50")),
                                  bmc_rev_answer(0, 0, 0, 4084));
        return RevBmc::default_answers(request);
    });
    syslog_mark();
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.6061"))));
    ASSERT_TRUE(bmc.wait_connected(2)) << "the session opens anew";
    expect_requests_carried_out(bmc);
    ASSERT_TRUE(sink.wait_count(1));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 1u) << "the notification set aside is dropped";
    EXPECT_EQ(traps[0].specific, 6061);
}

// The forward daemon: the sub-agent hangs up; the BMC sends three AgentX
// answers ahead of the farewell's answer, which carries errcode 7.
class ForwardFarewell : public NuvrevTest
{
  protected:
    void TearDown() override
    {
        nuvd.stop();
        NuvrevTest::TearDown();
    }

    // Opens the sub-agent's session (the Open-PDU reaches the BMC), then
    // hangs up, so that the daemon says farewell.
    void open_then_hang_up()
    {
        ASSERT_TRUE(nuvd.open_session("farewell"));
        ASSERT_TRUE(bmc.wait(
            [](const std::vector<RevBmc::Packet> &ps) {
                return !ps.empty() && pkt_u16(ps.back().bytes, 4) == SNMP_AGENTX;
            },
            5000));
        syslog_mark();
        close(nuvd.agent);
        nuvd.agent = -1;
    }

    ScriptedNuvd nuvd;
};

TEST_F(ForwardFarewell, ForwardFarewellWaitsForItsOwnAnswerPastQueuedPackets)
{
    debug_on();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    bmc.set_policy([](const Bytes &request) -> std::vector<Bytes> {
        if (is_control(request, SNMP_HELLO, SNMP_HELLO_HELLO))
            return {hello_answer(pkt_u16(request, 2))};
        if (is_control(request, SNMP_HELLO, SNMP_HELLO_BYE)) {
            std::vector<Bytes> out;
            for (uint32_t id = 1; id <= 3; id++)
                out.push_back(bmc_agentx_packet(agentx_pdu(18, id, response_payload(1, 0, 0)),
                                                SNMP_AGENTX_REPLY));
            out.push_back(hello_answer(0, 7));
            return out;
        }
        return {};
    });
    ASSERT_TRUE(bmc.start());
    ASSERT_TRUE(nuvd.start());
    ASSERT_NO_FATAL_FAILURE(open_then_hang_up());
    EXPECT_TRUE(syslog_wait_for("go_bye(): read() returned rsp_pkt->err=7  errno=0", 5000))
        << "the answer judged is the farewell's own";
    EXPECT_TRUE(wait_until([&] { return bmc.closes() == 1; }, 5000)) << "the channel is closed";
    EXPECT_EQ(syslog_count("is not the answer to the farewell. Set aside."), 3);
}

// The forward daemon: a log line, a reboot order and an AgentX answer come
// ahead of the farewell's answer after the sub-agent hangs up.
TEST_F(ForwardFarewell, ForwardFarewellCarriesOutTheRequestsItSetAside)
{
    ASSERT_NO_FATAL_FAILURE(start_sim());
    bmc.set_policy([](const Bytes &request) -> std::vector<Bytes> {
        if (is_control(request, SNMP_HELLO, SNMP_HELLO_HELLO))
            return {hello_answer(pkt_u16(request, 2))};
        if (is_control(request, SNMP_HELLO, SNMP_HELLO_BYE))
            return requests_ahead(
                bmc_agentx_packet(agentx_pdu(18, 1, response_payload(1, 0, 0)), SNMP_AGENTX_REPLY),
                hello_answer(0));
        return {};
    });
    ASSERT_TRUE(bmc.start());
    ASSERT_TRUE(nuvd.start());
    ASSERT_NO_FATAL_FAILURE(open_then_hang_up());
    EXPECT_TRUE(wait_until([&] { return bmc.closes() == 1; }, 5000)) << "the channel is closed";
    expect_requests_carried_out(bmc);
}

} // namespace
