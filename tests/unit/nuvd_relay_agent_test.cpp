// The agent-to-BMC relay on the script driver: the sub-agent's byte stream
// is cut into whole PDUs however it arrives, each goes to the BMC once as
// its own packet, and the first Open-PDU opens and greets the channel.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "tests/unit/nuvd_test_util.h"

namespace
{

constexpr int CH = 15;

// The BMC's side: every hello is answered with its own seqno.
std::vector<Bytes> answer_hello(int, const Bytes &request)
{
    if (request.size() == 12 && packet_cmdno(request.data()) == SNMP_HELLO)
        return {hello_answer(packet_seqno(request.data()))};
    return {};
}

class RelayAgentTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        nuvd_state_reset();
        script_offer(CH);
        script_set_responder(answer_hello);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, agent), 0);
        poll_set[0] = {agent[0], POLLIN, 0};
    }
    void TearDown() override
    {
        close(agent[0]);
        close(agent[1]);
        script_reset();
    }

    // The sub-agent writes `bytes`; the relay takes them in one call.
    int relay(const Bytes &bytes, bool *opened = nullptr)
    {
        EXPECT_EQ(send(agent[1], bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        return proxy_socket(agent[0], bmc_fd, opened);
    }

    // The AgentX packets written to the BMC (the greeting left out).
    std::vector<Bytes> agentx_packets()
    {
        std::vector<Bytes> out;
        for (const Bytes &w : writes_on(CH)) {
            if (w.size() >= 16 && packet_cmdno(w.data()) != SNMP_HELLO)
                out.push_back(w);
        }
        return out;
    }

    // The PDU carried by an AgentX packet.
    static Bytes carried(const Bytes &packet)
    {
        size_t len = packet_agentx_resp_len(packet.data());
        return Bytes(packet.begin() + 16, packet.begin() + 16 + static_cast<long>(len));
    }

    // What the sub-agent has been sent.
    Bytes answered()
    {
        Bytes out(4096);
        ssize_t n = recv(agent[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    int agent[2] = {-1, -1}; // [0] the daemon's end, [1] the sub-agent's
};

TEST_F(RelayAgentTest, OpenSplitOverThreeWritesGoesOutWholeOnceAfterTheGreeting)
{
    Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 1, counting(40));
    EXPECT_EQ(relay(Bytes(open.begin(), open.begin() + 7)), 1);
    EXPECT_EQ(relay(Bytes(open.begin() + 7, open.begin() + 31)), 1);
    EXPECT_TRUE(script_open_attempts().empty()) << "nothing happens before the PDU is whole";
    bool opened = false;
    EXPECT_EQ(relay(Bytes(open.begin() + 31, open.end()), &opened), 1);

    std::vector<Bytes> w = writes_on(CH);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(packet_cmdno(w[0].data()), SNMP_HELLO);
    EXPECT_EQ(packet_seqno(w[0].data()), 0);
    EXPECT_EQ(w[1].size(), 80u) << "16 + 60 bytes, padded to a multiple of 16";
    EXPECT_EQ(packet_seqno(w[1].data()), 1);
    EXPECT_EQ(packet_cmdno(w[1].data()), SNMP_AGENTX);
    EXPECT_EQ(carried(w[1]), open);
    EXPECT_TRUE(opened) << "the call tells that it opened the channel";
    EXPECT_TRUE(logged_line("info [nuvd]: Connected to AgentX master "));
}

TEST_F(RelayAgentTest, PdusOfOneWriteGoOutInOrderWithConsecutiveNumbers)
{
    Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 1, counting(8));
    Bytes reg = agentx_pdu(5, 2, counting(12, 0x40));
    Bytes resp = agentx_pdu(AGENTX_RESPONSE_PDU, 3, counting(8, 0x80));
    EXPECT_EQ(relay(cat({open, reg, resp})), 1);
    std::vector<Bytes> p = agentx_packets();
    ASSERT_EQ(p.size(), 3u);
    const Bytes *pdus[] = {&open, &reg, &resp};
    const uint16_t cmdnos[] = {SNMP_AGENTX, SNMP_AGENTX, SNMP_AGENTX_REPLY};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(carried(p[i]), *pdus[i]);
        EXPECT_EQ(packet_seqno(p[i].data()), i + 1);
        EXPECT_EQ(packet_cmdno(p[i].data()), cmdnos[i]);
        EXPECT_EQ(packet_pktsize(p[i].data()), 0);
        EXPECT_EQ(packet_svc(p[i].data()), 13);
    }
}

TEST_F(RelayAgentTest, PduCutAcrossTwoWritesWaitsAndTheNextOneFollows)
{
    EXPECT_EQ(relay(agentx_pdu(AGENTX_OPEN_PDU, 1)), 1);
    Bytes a = agentx_pdu(6, 2, counting(100));
    Bytes b = agentx_pdu(6, 3, counting(4, 0x70));
    Bytes both = cat({a, b});
    EXPECT_EQ(relay(Bytes(both.begin(), both.begin() + 60)), 1);
    EXPECT_EQ(agentx_packets().size(), 1u) << "no zero-filled or partial PDU goes out";
    EXPECT_EQ(relay(Bytes(both.begin() + 60, both.end())), 1);
    std::vector<Bytes> p = agentx_packets();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(carried(p[1]), a);
    EXPECT_EQ(carried(p[2]), b);
}

// What the relay does not forward, with one LOG_ERR line each: a PDU too
// long for a packet costs only itself, however its bytes arrive; a header
// out of step or an impossible length ends the connection: the PDUs before
// it went to the BMC, nothing after it goes.
struct RefusedCase {
    const char *label;
    std::vector<Bytes> receives;
    std::vector<Bytes> forwarded; // after the Open-PDU
    int last;                     // what the relay returns for the last receive
    const char *line;             // the one LOG_ERR line
    bool rfc;                     // an RFC 2741 peer (else the host agent)
};

TEST_F(RelayAgentTest, WhatIsNotForwardedCostsWhatTheRulesSay)
{
    Bytes big = agentx_pdu(6, 2, Bytes(5000, 0x55));
    Bytes good = agentx_pdu(6, 3, counting(8));
    Bytes next = agentx_pdu(6, 4, counting(4));
    Bytes version_0 = agentx_pdu(6, 5, counting(8));
    version_0[0] = 0;
    Bytes lying = cat({agentx_pdu_header(6, 0x11, 0x22, 6, 0xfffffff0), Bytes(100, 0x66)});
    const RefusedCase cases[] = {
        {"5020 bytes over two receives, the next PDU in the second",
         {Bytes(big.begin(), big.begin() + 3000),
          cat({Bytes(big.begin() + 3000, big.end()), good})},
         {good},
         AGENT_RELAY_DONE,
         "err proxy_socket(): p_count [5020] exceeds MAX AgentX Pkt Size [4080]. Passing over the "
         "whole PDU, not sending it to bmc.",
         false},
        {"version 0 behind a good PDU",
         {cat({good, version_0, next})},
         {good},
         AGENT_RELAY_OUT_OF_STEP,
         "err proxy_socket(): AgentX header out of step: version [0] type [6] flags [0x0] "
         "payload_length [8]. Ending the connection, nothing after it sent to bmc.",
         false},
        {"length 0xfffffff0",
         {cat({lying, good})},
         {},
         AGENT_RELAY_OUT_OF_STEP,
         "err proxy_socket: p_count [4294967300] exceeds MAX AgentX Pkt Size [4080] and 64 KiB. "
         "Ending the connection, nothing after it sent to bmc.",
         false},
        {"an RFC peer's length of 65536 after its Open",
         {cat({agentx_pdu_header(AGENTX_NOTIFY_PDU, 0, 0, 7, 65536, AGENTX_NETWORK_BYTE_ORDER),
               Bytes(300, 0)})},
         {},
         AGENT_RELAY_OUT_OF_STEP,
         "err proxy_socket: p_count [65556] exceeds MAX AgentX Pkt Size [4080] and 64 KiB. "
         "Ending the connection, nothing after it sent to bmc.",
         true},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.label);
        nuvd_state_reset();
        script_offer(CH);
        script_set_responder(answer_hello);
        // Flag set: over little-endian fields (the host agent) or big-endian.
        uint8_t fields = c.rfc ? AGENTX_NETWORK_BYTE_ORDER : 0;
        Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 1, open_payload("qeld", fields), c.rfc);
        open[2] = AGENTX_NETWORK_BYTE_ORDER;
        EXPECT_EQ(relay(open), 1);
        for (size_t i = 0; i < c.receives.size(); i++)
            EXPECT_EQ(relay(c.receives[i]), i + 1 == c.receives.size() ? c.last : 1);
        if (c.last == AGENT_RELAY_OUT_OF_STEP) {
            EXPECT_EQ(relay(next), AGENT_RELAY_OUT_OF_STEP) << "nothing after the fault";
        }
        std::vector<Bytes> p = agentx_packets();
        ASSERT_EQ(p.size(), 1 + c.forwarded.size());
        for (size_t i = 0; i < c.forwarded.size(); i++)
            EXPECT_EQ(carried(p[1 + i]), c.forwarded[i]);
        EXPECT_TRUE(logged_line(c.line));
        EXPECT_EQ(logged_count("err "), 1) << "one LOG_ERR line";
    }
}

// An agent that repeats its fault cannot flood the log: one line a second
// for the faults of every connection together. (The limit's time is moved
// by hand, so that the case does not depend on how fast it runs.)
TEST_F(RelayAgentTest, FaultsGetOneLineASecond)
{
    Bytes bad = agentx_pdu(6, 2, counting(8));
    bad[0] = 2;
    EXPECT_EQ(relay(bad), AGENT_RELAY_OUT_OF_STEP);
    EXPECT_EQ(logged_count("err "), 1);
    // Within the second of that line, however long the next faults take.
    framing_log_limit.own_us = clock_monotonic_us() + 3600ll * RATE_LIMIT_PERIOD_US;
    for (int connection = 1; connection < 5; connection++) {
        relay_agent_init(); // the stream of the next connection child
        EXPECT_EQ(relay(bad), AGENT_RELAY_OUT_OF_STEP);
    }
    EXPECT_EQ(logged_count("err "), 1) << "no line within a second of the last";
    framing_log_limit.own_us = clock_monotonic_us() - RATE_LIMIT_PERIOD_US;
    relay_agent_init();
    EXPECT_EQ(relay(bad), AGENT_RELAY_OUT_OF_STEP);
    EXPECT_EQ(logged_count("err proxy_socket(): AgentX header out of step"), 2);
}

// The host's agent sets the network-byte-order flag over little-endian
// fields; RFC 2741 peers write big-endian under it. Both open the channel,
// and the Close answer keeps each PDU's own order.
TEST_F(RelayAgentTest, EachByteOrderFormOpensAndIsAnsweredInItsOwnOrder)
{
    const struct {
        const char *label;
        bool flag;
        bool big_endian;
    } forms[] = {{"host agent: flag over little-endian", true, false},
                 {"RFC 2741: flag over big-endian", true, true},
                 {"flag clear, little-endian", false, false}};
    for (const auto &f : forms) {
        SCOPED_TRACE(f.label);
        nuvd_state_reset();
        script_offer(CH);
        script_set_responder(answer_hello);
        uint8_t fields = f.big_endian ? AGENTX_NETWORK_BYTE_ORDER : 0;
        Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 1, open_payload("qeld", fields), f.big_endian);
        Bytes close_pdu = agentx_pdu(AGENTX_CLOSE_PDU, 7, {1, 0, 0, 0}, f.big_endian);
        open[2] = close_pdu[2] = f.flag ? AGENTX_NETWORK_BYTE_ORDER : 0;
        bool opened = false;
        EXPECT_EQ(relay(open, &opened), 1);
        EXPECT_TRUE(opened);
        EXPECT_EQ(relay(close_pdu), AGENT_RELAY_CLOSED);
        std::vector<Bytes> p = agentx_packets();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(carried(p[0]), open);
        EXPECT_EQ(carried(p[1]), close_pdu);
        Bytes expected = agentx_pdu(AGENTX_RESPONSE_PDU, 8, Bytes(4, 0), f.big_endian);
        expected[2] = close_pdu[2];
        EXPECT_EQ(answered(), expected);
    }
}

TEST_F(RelayAgentTest, PduBeforeAnyOpenFailsAndReachesNoChannel)
{
    EXPECT_EQ(relay(agentx_pdu(3, 1, counting(8))), -1);
    EXPECT_TRUE(script_open_attempts().empty());
    EXPECT_TRUE(script_writes().empty());
}

// The relay only reports why an Open-PDU could not connect; the child's loop
// ends the child (the count file and the exits are the supervisor's).
TEST_F(RelayAgentTest, OpenThatCannotConnectReportsWhy)
{
    script_reset();
    bool opened = true;
    EXPECT_EQ(relay(agentx_pdu(AGENTX_OPEN_PDU, 1), &opened), AGENT_RELAY_NO_CHANNEL);
    EXPECT_FALSE(opened);
    EXPECT_EQ(bmc_fd, -1);

    nuvd_state_reset();
    script_offer(CH);
    script_set_responder([](int, const Bytes &request) -> std::vector<Bytes> {
        return {hello_answer(packet_seqno(request.data()), 1)};
    });
    EXPECT_EQ(relay(agentx_pdu(AGENTX_OPEN_PDU, 1), &opened), AGENT_RELAY_NO_GREETING);
    EXPECT_FALSE(opened);
    EXPECT_NE(bmc_fd, -1) << "the channel stays open for the caller to close";
    EXPECT_EQ(agentx_packets().size(), 0u) << "nothing goes out after a failed greeting";
    EXPECT_EQ(no_kzo_hello, 0) << "the count is the supervisor's";
}

TEST_F(RelayAgentTest, LaterOpenIsOnlyForwarded)
{
    EXPECT_EQ(relay(agentx_pdu(AGENTX_OPEN_PDU, 1)), 1);
    EXPECT_EQ(relay(agentx_pdu(AGENTX_OPEN_PDU, 2)), 1);
    EXPECT_EQ(script_open_attempts().size(), 1u);
    EXPECT_EQ(agentx_packets().size(), 2u);
}

TEST_F(RelayAgentTest, ChannelWriteErrorFailsTheCall)
{
    EXPECT_EQ(relay(agentx_pdu(AGENTX_OPEN_PDU, 1)), 1);
    script_write_fails(CH, EIO);
    EXPECT_EQ(relay(agentx_pdu(6, 2)), -1);
    script_write_fails(CH, EBUSY, 5);
    EXPECT_EQ(relay(agentx_pdu(6, 3)), 1) << "a busy channel is only waited for";
}

// The end of the stream, by a close or a half-close, ends the session.
TEST_F(RelayAgentTest, EndOfTheSubAgentsStreamIsAHangUp)
{
    EXPECT_EQ(relay(agentx_pdu(AGENTX_OPEN_PDU, 1)), 1);
    ASSERT_EQ(shutdown(agent[1], SHUT_WR), 0);
    EXPECT_EQ(proxy_socket(agent[0], bmc_fd), AGENT_RELAY_HUNG_UP);
    close(agent[1]);
    EXPECT_EQ(proxy_socket(agent[0], bmc_fd), AGENT_RELAY_HUNG_UP);
    agent[1] = socket(AF_UNIX, SOCK_STREAM, 0);
}

struct CloseCase {
    const char *label;
    bool network_order;
    uint32_t packet_id;
    Bytes payload;
};

TEST_F(RelayAgentTest, CloseIsForwardedAnsweredHereAndEndsTheChild)
{
    const CloseCase cases[] = {
        {"little-endian, packetID 7", false, 7, {1, 0, 0, 0}},
        {"network byte order", true, 0x010200ff, {1, 0, 0, 0}},
        {"no payload", false, 41, {}},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes close_pdu = agentx_pdu(AGENTX_CLOSE_PDU, c.packet_id, c.payload, c.network_order);
        Bytes both = cat({agentx_pdu(AGENTX_OPEN_PDU, 1), close_pdu});
        ASSERT_EQ(send(agent[1], both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
        EXPECT_EQ(proxy_socket(agent[0], bmc_fd), AGENT_RELAY_CLOSED);
        Bytes expected = agentx_pdu(AGENTX_RESPONSE_PDU, c.packet_id + 1,
                                    Bytes(c.payload.size(), 0), c.network_order);
        // The header's session and transaction stay as the sub-agent sent them.
        EXPECT_EQ(answered(), expected);
    }
}

} // namespace
