// The reverse daemon against peers that behave as real ones do: an agent
// that shuts down its end and keeps the socket, one that writes its last
// traps and closes at once, and each byte-order form of a Notify-PDU, from
// the agent and from the BMC (the host's agent sets the network-byte-order
// flag over little-endian fields). Checked at the trap receiver, in the
// log and on the agent's socket.
#include <sys/socket.h>

#include "tests/support/channel_packets.h"
#include "tests/support/named_cases.h"
#include "tests/support/wait.h"
#include "tests/system/nuvrev_fixture.h"

namespace
{

const std::string ENTERPRISE = "1.3.6.1.4.1.232";

using NuvrevPeers = NuvrevTest;

// True once the daemon has closed its end of the agent's socket.
bool daemon_closed(int agent)
{
    return wait_until(
        [&] {
            char c;
            return recv(agent, &c, 1, MSG_DONTWAIT) == 0;
        },
        5000);
}

// An agent that shuts down its writing end after its trap: the end of its
// stream is a hang-up. The listener closes the connection (it does not spin
// on the readable end of file) and serves the next agent.
TEST_F(NuvrevPeers, AgentThatHalfClosesIsHungUpOn)
{
    nuvrev_touch("/tmp/nuvd.text");
    ASSERT_NO_FATAL_FAILURE(start_all());
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.1")));
    ASSERT_TRUE(sink.wait_count(1));
    syslog_mark();
    ASSERT_EQ(shutdown(agent, SHUT_WR), 0);
    EXPECT_TRUE(daemon_closed(agent)) << "the listener keeps a half-closed connection";
    EXPECT_TRUE(syslog_wait_for("reverse mode: nuv_rev_proxy_qel: HUP exit. socket exit", 5000));
    // Each pass of a spinning listener writes this line.
    EXPECT_LE(syslog_count(" proxy_qeld_trap"), 2);
    close(agent);

    agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_write(agent, notify_pdu(ENTERPRISE + ".0.2")));
    ASSERT_TRUE(sink.wait_count(2));
    close(agent);
}

// Three traps written just before the close, again and again: every one
// reaches the trap receiver, in order.
TEST_F(NuvrevPeers, TrapsWrittenJustBeforeTheCloseAreAllSent)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        int agent = agent_connect();
        ASSERT_GE(agent, 0);
        for (int i = 1; i <= 3; i++)
            ASSERT_TRUE(agent_write(
                agent, notify_pdu(ENTERPRISE + ".0." + std::to_string(10 * round + i))));
        close(agent);
        ASSERT_TRUE(sink.wait_count(3 * static_cast<size_t>(round + 1)));
    }
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 15u);
    for (int round = 0; round < 5; round++) {
        for (int i = 1; i <= 3; i++)
            EXPECT_EQ(traps[static_cast<size_t>(3 * round + i - 1)].specific, 10 * round + i);
    }
}

struct FormCase {
    const char *label;
    bool flag;       // NETWORK_BYTE_ORDER in the flags byte
    bool big_endian; // the order of the fields
    bool from_bmc;   // on the BMC's channel, else on the agent's socket
};

class NuvrevByteOrder : public NuvrevTest, public ::testing::WithParamInterface<FormCase>
{
};

// Every form decodes alike: the trap OID, the uptime and a Counter32 value
// whose four bytes differ, so that a wrong order shows.
TEST_P(NuvrevByteOrder, NotifyDecodesAlikeInEveryForm)
{
    const FormCase &f = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_all());
    AgentxPdu b;
    b.network_order = f.big_endian;
    b.uptime(77).trap_oid(ENTERPRISE + ".0.5").number(65, ENTERPRISE + ".7.1", 0x01020304);
    Bytes pdu = b.pdu();
    pdu[2] = f.flag ? AGENTX_NETWORK_BYTE_ORDER : 0;
    if (f.from_bmc) {
        ASSERT_TRUE(bmc.send(bmc_agentx_packet(pdu)));
    } else {
        int agent = agent_connect();
        ASSERT_GE(agent, 0);
        ASSERT_TRUE(agent_write(agent, pdu));
        close(agent);
    }
    ASSERT_TRUE(sink.wait_count(1));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].specific, 5);
    EXPECT_EQ(traps[0].timestamp, 77);
    EXPECT_EQ(traps[0].bindings,
              (std::vector<std::string>{"." + ENTERPRISE + ".7.1 = Counter32: 16909060"}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NuvrevByteOrder,
    ::testing::Values(FormCase{"agent, host form: flag over little-endian", true, false, false},
                      FormCase{"agent, RFC 2741: flag over big-endian", true, true, false},
                      FormCase{"agent, flag clear, little-endian", false, false, false},
                      FormCase{"BMC, host form: flag over little-endian", true, false, true},
                      FormCase{"BMC, RFC 2741: flag over big-endian", true, true, true},
                      FormCase{"BMC, flag clear, little-endian", false, false, true}),
    LabelName());

} // namespace
