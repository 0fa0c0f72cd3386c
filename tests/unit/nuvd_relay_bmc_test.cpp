// The BMC-to-agent relay on the script driver: which packets reach the
// sub-agent, byte for byte, and which are refused or only answered.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nuvd/relay_bmc.h"
#include "tests/unit/nuvd_test_util.h"

namespace
{

// Scripted packets go through proxy_bmc one at a time, and what arrives at the far end of a socket
// pair is compared with the packet's bytes from offset 16 on. The fixture resets the daemon, which
// leaves bmc_fd at -1, so bmc_init has to run before a packet is relayed. The result tells three
// outcomes apart: 1 for a delivered PDU, 0 when nothing goes to the sub-agent, and -1 when the
// sub-agent's end is gone.
constexpr int CH = 15;

class RelayBmcTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        nuvd_state_reset();
        // Comes after the reset, which also resets the script driver, and before bmc_init, so that
        // the channel is there at start-up.
        script_offer(CH);
        bmc_init();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, agent), 0);
    }
    void TearDown() override
    {
        close(agent[0]);
        // A test that closes this end itself sets it to -1; closing the old number again could hit
        // a descriptor opened since.
        if (agent[1] >= 0)
            close(agent[1]);
        script_reset();
    }

    // What the sub-agent has been sent so far.
    Bytes delivered()
    {
        Bytes out(8192);
        // With MSG_DONTWAIT an empty socket gives -1 and so an empty result, where a blocking read
        // would hang after a refused packet. Reading also drains the socket, so one case's bytes
        // can't show up in the next.
        ssize_t n = recv(agent[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    int agent[2] = {-1, -1}; // [0] the daemon's end, [1] the sub-agent's
};

struct RecvCase {
    const char *label;
    Bytes packet;
    int proxy_result;   // of proxy_bmc
    size_t delivered;   // PDU bytes the sub-agent gets (from offset 16)
    const char *logged; // a line that must be there ("" for none)
};

TEST_F(RelayBmcTest, EachPacketIsDeliveredOrRefusedAsItsHeaderSays)
{
    const Bytes pdu = counting(24);
    // Sizes include the 16-byte header: 24 + 16 = 40 just fits a 40-byte packet, 25 + 16 = 41
    // doesn't, and 4080 is the most that 4096 bytes can hold.
    const RecvCase cases[] = {
        {"AgentX answer", channel_packet(SNMP_AGENTX_REPLY, 3, 0, 24, pdu), 1, 24, ""},
        {"reverse form", channel_packet(SNMP_AGENTX_REV, 3, 0, 24, pdu), 1, 24, ""},
        {"unknown cmdno 0x0194 is AgentX data", channel_packet(0x0194, 3, 0, 24, pdu), 1, 24, ""},
        {"16 bytes are ignored", channel_packet(SNMP_AGENTX, 0, 0, 0), 0, 0,
         "info vrkzo return rc <= 16 [16]. pktcmdno [0x94].  Setting rc to 0..."},
        {"17 bytes are dispatched", channel_packet(SNMP_AGENTX, 0, 0, 1, {0x42}), 1, 1, ""},
        {"errcode 5", channel_packet(SNMP_AGENTX, 0, 5, 24, pdu), 0, 0,
         "err bmc_recv ERROR: errno is [0x5]"},
        {"pktsize larger than received", channel_packet(SNMP_AGENTX, 0, 0, 24, pdu, 100, 200), 0, 0,
         "err bmc_recv ERROR: errno is [0xb]"},
        {"PDU that fills the packet", channel_packet(SNMP_AGENTX, 0, 0, 24, pdu, 40), 1, 24, ""},
        {"PDU one byte past the packet", channel_packet(SNMP_AGENTX, 0, 0, 25, pdu, 40), 0, 0,
         "err bmc_recv(): agentx_resp_len 25 > expected: size=4080, rc=40"},
        {"PDU as long as the packet", channel_packet(SNMP_AGENTX, 0, 0, 40, pdu, 40), 0, 0,
         "err bmc_recv ERROR: errno is [0x5a]"},
        {"4081 in 4096 bytes", channel_packet(SNMP_AGENTX, 0, 0, 4081, {}, 4096), 0, 0,
         "err bmc_recv(): agentx_resp_len 4081 > expected: size=4080, rc=4096"},
        {"4080 in 4096 bytes", channel_packet(SNMP_AGENTX, 0, 0, 4080, counting(4080), 4096), 1,
         4080, ""},
        {"empty PDU", channel_packet(SNMP_AGENTX, 0, 0, 0, {}, 32), 0, 0, ""},
        {"hello answer outside a greeting", channel_packet(HELLO_RESPONSE, 0, 0, 0, {}, 20), 0, 0,
         "info Received HELLO_RESPONSE [0x8093]."},
        {"hello answer with an error", channel_packet(HELLO_RESPONSE, 0, 2, 0, {}, 20), 0, 0,
         "err bmc_recv ERROR: errno is [0x2]"},
    };
    for (const RecvCase &c : cases) {
        SCOPED_TRACE(c.label);
        syslog_mark();
        script_read_packet(CH, c.packet);
        EXPECT_EQ(proxy_bmc(bmc_fd, agent[0]), c.proxy_result);
        Bytes expected(c.packet.begin() + 16, c.packet.begin() + 16 + c.delivered);
        EXPECT_EQ(delivered(), expected);
        // An empty text skips the check; it doesn't claim that nothing was logged.
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(logged_line(c.logged));
        }
    }
}

TEST_F(RelayBmcTest, AReadFailureDeliversNothingAndTheRelayGoesOn)
{
    script_read_fails(CH, EIO);
    EXPECT_EQ(proxy_bmc(bmc_fd, agent[0]), 0);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(bmc_recv(-1, nullptr), 0) << "no channel: nothing is read";
}

TEST_F(RelayBmcTest, DeliveryToAGoneSubAgentFails)
{
    close(agent[1]);
    agent[1] = -1;
    // Writing to a closed peer raises SIGPIPE, which by default would end the test process before
    // the -1 could be seen.
    signal(SIGPIPE, SIG_IGN);
    script_read_packet(CH, channel_packet(SNMP_AGENTX, 0, 0, 24, counting(24)));
    EXPECT_EQ(proxy_bmc(bmc_fd, agent[0]), -1);
}

// A sub-agent that stops reading: the PDUs fill its socket, and the one
// that no longer fits makes the relay give up after its time-out (5 s, 5 ms
// in the test build) instead of holding the child, which then ends the
// connection. Every PDU before it went whole.
TEST_F(RelayBmcTest, SubAgentThatStopsReadingStallsTheRelay)
{
    int small = 4096;
    setsockopt(agent[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    Bytes pdu = counting(4000);
    int rc = 1;
    int delivered_pdus = 0;
    for (int i = 0; i < 1000 && rc == 1; i++) {
        script_read_packet(CH, channel_packet(SNMP_AGENTX, 0, 0, 4000, pdu, 4096));
        rc = proxy_bmc(bmc_fd, agent[0]);
        delivered_pdus += rc == 1;
    }
    EXPECT_EQ(rc, PROXY_BMC_STALLED);
    EXPECT_GT(delivered_pdus, 0);
    // The sub-agent reads every PDU before it whole (of the one that
    // stalled, part may have gone: the connection ends after it).
    Bytes all;
    for (Bytes b = delivered(); !b.empty(); b = delivered())
        all.insert(all.end(), b.begin(), b.end());
    ASSERT_GE(all.size(), pdu.size() * static_cast<size_t>(delivered_pdus));
    for (int i = 0; i < delivered_pdus; i++)
        EXPECT_TRUE(std::equal(pdu.begin(), pdu.end(), all.begin() + i * 4000)) << "PDU " << i;
}

TEST_F(RelayBmcTest, LogLineIsAnsweredAndNothingIsDelivered)
{
    // The reply takes its number from this counter, so its bytes 2 and 3 are 4 and 0, not the
    // request's 9.
    proxy_seqno = 4;
    Bytes text = {'a', '%', 'd', 'b'};
    Bytes log = channel_packet(TLNK_OVL_LOG, 9, 4, 0, text);
    script_read_packet(CH, log);
    EXPECT_EQ(proxy_bmc(bmc_fd, agent[0]), 0);
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(logged_line("alert a%db"));
    std::vector<Bytes> w = writes_on(CH);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], (Bytes{16, 0, 4, 0, 0x95, 0x80, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

} // namespace
