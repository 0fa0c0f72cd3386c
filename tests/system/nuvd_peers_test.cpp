// The forward daemon against sub-agents that behave as real ones do, inside
// the sandbox, against bmcsim: one that shuts down its end and keeps the
// socket, one that writes its last PDUs and closes at once, and each
// byte-order form an agent may write (the host's agent sets the
// network-byte-order flag over little-endian fields). What is checked is
// what the operator sees: what reached the BMC, the log, the processes.
#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/support/named_cases.h"
#include "tests/support/wait.h"
#include "tests/system/nuvd_system.h"
#include "tests/system/stats_entry.h"
#include "utils/run_files.h"

namespace
{

class NuvdPeers : public NuvdServed
{
  protected:
    std::vector<Bytes> carried() { return carried_pdus(bmc); }

    // Connects the sub-agent and opens its session with `open`: the PDU
    // reaches the BMC.
    void open_session(const Bytes &open)
    {
        agent = agent_connect();
        ASSERT_GE(agent, 0);
        ASSERT_TRUE(agent_send(agent, open));
        ASSERT_TRUE(
            wait_until([&] { return !carried().empty() && carried().back() == open; }, 5000));
    }

    int farewells() { return count_farewells(bmc); }

    // Live children of the daemon (its connection children).
    int children()
    {
        std::istringstream in(read_file("/proc/" + std::to_string(daemon.pid) + "/task/" +
                                        std::to_string(daemon.pid) + "/children"));
        int n = 0;
        pid_t child;
        while (in >> child) {
            std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
            size_t paren = stat.rfind(')');
            n += paren != std::string::npos && stat.compare(paren, 3, ") Z") != 0;
        }
        return n;
    }
};

// A sub-agent that shuts down its writing end and keeps the socket: the end
// of its stream is the end of its session. The child says farewell and
// ends at once; it does not spin on the readable end of file.
TEST_F(NuvdPeers, HalfCloseEndsTheSessionWithAFarewell)
{
    Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 1, open_payload("half"));
    ASSERT_NO_FATAL_FAILURE(open_session(open));
    syslog_mark();
    ASSERT_EQ(shutdown(agent, SHUT_WR), 0);
    EXPECT_TRUE(wait_until([&] { return farewells() == 1; }, 5000)) << "no farewell";
    EXPECT_TRUE(agent_closed(agent, 5000)) << "the daemon keeps the agent's socket";
    EXPECT_TRUE(wait_until([&] { return children() == 0; }, 5000)) << "the child lives on";
    EXPECT_EQ(syslog_count("proxy_socket: end of stream from the sub-agent"), 1);
    // Each pass of a spinning child writes this line.
    EXPECT_LE(syslog_count(" proxy_socket: sock ["), 2);
    EXPECT_EQ(carried(), std::vector<Bytes>{open});
}

// Three Notify-PDUs written just before the close, by an agent that opens
// its session in the same write: the child reads and forwards every whole
// PDU that is in the socket before it acts on the hang-up. Again and again,
// since when the child wakes is up to the scheduler.
TEST_F(NuvdPeers, LastWordsBeforeTheCloseReachTheBmc)
{
    std::vector<Bytes> expected;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        uint32_t id = 10 * static_cast<uint32_t>(round);
        std::vector<Bytes> pdus = {agentx_pdu(AGENTX_OPEN_PDU, id, open_payload("last")),
                                   agentx_pdu(AGENTX_NOTIFY_PDU, id + 1, counting(12)),
                                   agentx_pdu(AGENTX_NOTIFY_PDU, id + 2, counting(12, 0x20)),
                                   agentx_pdu(AGENTX_NOTIFY_PDU, id + 3, counting(12, 0x40))};
        int s = agent_connect();
        ASSERT_GE(s, 0);
        ASSERT_TRUE(agent_send(s, cat({pdus[0], pdus[1], pdus[2], pdus[3]})));
        close(s);
        expected.insert(expected.end(), pdus.begin(), pdus.end());
        ASSERT_TRUE(wait_until([&] { return farewells() == round + 1; }, 5000));
        EXPECT_EQ(carried(), expected);
    }
    // And an agent whose session is open writes three and closes at once.
    Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 100, open_payload("open"));
    ASSERT_NO_FATAL_FAILURE(open_session(open));
    std::vector<Bytes> last = {agentx_pdu(AGENTX_NOTIFY_PDU, 101, counting(4)),
                               agentx_pdu(AGENTX_NOTIFY_PDU, 102, counting(4)),
                               agentx_pdu(AGENTX_NOTIFY_PDU, 103, counting(4))};
    for (const Bytes &p : last)
        ASSERT_TRUE(agent_send(agent, p));
    close(agent);
    agent = -1;
    expected.push_back(open);
    expected.insert(expected.end(), last.begin(), last.end());
    ASSERT_TRUE(wait_until([&] { return farewells() == 6; }, 5000));
    EXPECT_EQ(carried(), expected);
}

// A sub-agent that stops reading while the BMC's master goes on writing to
// it: once its socket is full, the child waits 5 s at most (5 ms in the test
// build) for room, then ends the connection as on a hang-up, with one line
// and its counter, instead of holding the BMC's channel for good.
TEST_F(NuvdPeers, SubAgentThatStopsReadingEndsItsConnection)
{
    ASSERT_NO_FATAL_FAILURE(open_session(agentx_pdu(AGENTX_OPEN_PDU, 1, open_payload("deaf"))));
    syslog_mark();
    int ch = host_packets(bmc).back().channel;
    Bytes answer = agentx_pdu(AGENTX_RESPONSE_PDU, 2, counting(4000));
    // Until the child has gone. The emulator drops a packet that the
    // channel cannot take yet (a child slower than the emulator, under load
    // or a sanitizer): it is offered again. One into a channel that the
    // child has closed, which has no holder, ends the loop too.
    std::string inject =
        "inject " + std::to_string(ch) + " " + to_hex(bmc_agentx_packet(answer, SNMP_AGENTX_REPLY));
    wait_until(
        [&] {
            std::vector<std::string> r = bmcsim_ctl(bmc, inject);
            bool no_holder = !r.empty() && r.back().find("has no holder") != std::string::npos;
            return no_holder || farewells() > 0;
        },
        std::chrono::milliseconds(20000), std::chrono::milliseconds(0));
    EXPECT_TRUE(wait_until([&] { return farewells() == 1; }, 10000)) << "the child said farewell";
    EXPECT_TRUE(syslog_wait_for("proxy_bmc(): the agent took nothing for 5000 ms. Ending the "
                                "connection as on a hang-up.",
                                5000));
    EXPECT_EQ(stats_entry_value(run_file_path(NUVD_STATS_FILE), "agent_writes_timed_out"), 1);
    EXPECT_TRUE(wait_until([&] { return children() == 0; }, 10000));
}

struct FormCase {
    const char *label;
    bool flag;       // NETWORK_BYTE_ORDER in the flags byte
    bool big_endian; // the order of the fields
};

// A PDU in the form: built in the fields' order, the flag set as the form says.
Bytes in_form(const FormCase &f, uint8_t type, uint32_t packet_id, const Bytes &payload)
{
    Bytes p = agentx_pdu(type, packet_id, payload, f.big_endian);
    p[2] = f.flag ? AGENTX_NETWORK_BYTE_ORDER : 0;
    return p;
}

class NuvdByteOrder : public NuvdPeers, public ::testing::WithParamInterface<FormCase>
{
};

// Each form opens the channel and greets the BMC, its PDUs go out whole, the
// BMC's answer in that form is dumped with its own length, and the Close is
// answered in that form with packetID + 1.
TEST_P(NuvdByteOrder, SessionOpensRelaysAndClosesInTheAgentsOwnOrder)
{
    const FormCase &f = GetParam();
    agent = agent_connect();
    ASSERT_GE(agent, 0);
    syslog_mark();
    Bytes open = in_form(f, AGENTX_OPEN_PDU, 1,
                         open_payload("order", f.big_endian ? AGENTX_NETWORK_BYTE_ORDER : 0));
    Bytes notify = in_form(f, AGENTX_NOTIFY_PDU, 2, counting(300));
    ASSERT_TRUE(agent_send(agent, cat({open, notify})));
    ASSERT_TRUE(wait_host_packets(bmc, SNMP_AGENTX, 2));
    EXPECT_TRUE(syslog_wait_for("[nuvd]: Connected to AgentX master ", 5000));
    EXPECT_EQ(carried(), (std::vector<Bytes>{open, notify}));

    Bytes answer = in_form(f, AGENTX_RESPONSE_PDU, 2, counting(44));
    int ch = host_packets(bmc).back().channel;
    ASSERT_TRUE(bmc_inject(bmc, ch, bmc_agentx_packet(answer, SNMP_AGENTX_REPLY)));
    Bytes got;
    ASSERT_TRUE(wait_until(
        [&] {
            Bytes more = agent_recv(agent, 100);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= answer.size();
        },
        5000));
    EXPECT_EQ(got, answer) << "the BMC's PDU reaches the agent unchanged";
    EXPECT_TRUE(
        syslog_wait_for("flags = " + std::to_string(answer[2]) + " payload_length = 44", 5000))
        << "the dump reads the length in the PDU's own order";

    Bytes close_pdu = in_form(f, AGENTX_CLOSE_PDU, 7, {1, 0, 0, 0});
    ASSERT_TRUE(agent_send(agent, close_pdu));
    Bytes reply = agent_recv(agent, 5000);
    EXPECT_EQ(reply, in_form(f, AGENTX_RESPONSE_PDU, 8, Bytes(4, 0)));
    EXPECT_TRUE(agent_closed(agent, 5000));
    EXPECT_TRUE(wait_until([&] { return farewells() == 1; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Forms, NuvdByteOrder,
                         ::testing::Values(FormCase{"host agent: flag over little-endian", true,
                                                    false},
                                           FormCase{"RFC 2741: flag over big-endian", true, true},
                                           FormCase{"flag clear, little-endian", false, false}),
                         LabelName());

} // namespace
