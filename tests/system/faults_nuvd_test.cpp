// The forward daemon under a misbehaving BMC and a misbehaving sub-agent,
// inside the sandbox: bmcsim's faults, held channels, the emulator killed
// and started again, a scripted channel that sends what no emulator
// would, and sub-agents that leave mid-PDU, flood or send garbage. Each
// fault of the tables is a case of its own, named by its label, with a
// daemon (the fast build) of its own: the case's own outcome and log lines
// are checked, then that the daemon is whole again: only the listener
// left, no zombie, no descriptor more than at the start, no channel held,
// and a new session relaying both ways.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "tests/support/channel_peer.h"
#include "tests/support/hex.h"
#include "tests/support/named_cases.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvd_system.h"

namespace
{

// The process name by which the tests count the listener and its children.
constexpr const char *PROGRAM = "nuvd_fast";
constexpr const char *CHANNEL_15 = "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb15";

// The PDU that a host AgentX packet carried (its agentx_resp_len bytes).
Bytes carried_pdu(const BmcsimEvent &e)
{
    Bytes p = from_hex(e.hex);
    // The PDU starts after 16 bytes, and the word at offset 12 gives its length. A shorter packet
    // carries none, and min() keeps a length that is too large from reading past the end.
    if (p.size() < 16)
        return {};
    size_t len = std::min<size_t>(get_le32(p.data() + 12), p.size() - 16);
    return Bytes(p.begin() + 16, p.begin() + 16 + static_cast<long>(len));
}

// The AgentX packets the host wrote, in order.
std::vector<BmcsimEvent> host_agentx_packets(const BmcsimRun &bmc)
{
    std::vector<BmcsimEvent> sent;
    for (const BmcsimEvent &e : host_packets(bmc)) {
        if (e.cmdno == SNMP_AGENTX)
            sent.push_back(e);
    }
    return sent;
}

// Reads from the agent socket until `n` bytes came or `timeout_ms` passed.
Bytes agent_read(int fd, size_t n, int timeout_ms)
{
    Bytes got;
    // The socket is a byte stream, so a PDU may come in pieces that are joined here. The result
    // can be longer than `n`, or shorter after a time-out; callers compare the content.
    wait_until(
        [&] {
            Bytes more = agent_recv(fd, 50);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= n;
        },
        timeout_ms);
    return got;
}

// True once the daemon has closed its end of a socket whose reading side
// the sub-agent shut itself (where a read would tell nothing): POLLHUP.
bool agent_hung_up(int fd, int timeout_ms)
{
    pollfd p{fd, 0, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLHUP);
}

class NuvdFaults : public ::testing::Test
{
  public:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox());
        ASSERT_TRUE(bmcsim_start(bmc));
        debug_files_on();
        daemon = daemon_start(NUVD_FAST_PATH);
        // Both signs of a finished start-up are awaited before the descriptors are counted; a
        // count taken earlier would be a wrong base for settled().
        ASSERT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
        ASSERT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "0\n"; }, 5000));
        // The listener's own descriptors, while it logs nothing (each log
        // line opens and closes a socket of its own).
        listener_fds = faults_idle_fd_count(daemon.pid);
        ASSERT_GE(listener_fds, 0) << "listener in system call " << faults_blocked_in(daemon.pid);
    }
    void TearDown() override
    {
        // A case that broke off may leave its connection open. It is closed before the daemon and
        // the emulator are stopped.
        if (agent >= 0)
            close(agent);
        daemon_stop(daemon);
        bmcsim_stop(bmc);
    }

    // Connects a sub-agent and sends its Open-PDU; waits until the PDU
    // reached the BMC (the channel is claimed and greeted by then).
    void open_session()
    {
        int opens = count_host_packets(bmc, SNMP_AGENTX);
        agent = agent_connect();
        ASSERT_GE(agent, 0);
        ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_OPEN_PDU, 1, counting(8))));
        ASSERT_TRUE(wait_host_packets(bmc, SNMP_AGENTX, opens + 1));
    }
    int session_channel()
    {
        std::vector<int> held = faults_held_channels(bmc);
        return held.size() == 1 ? held[0] : -1;
    }
    void agent_gone()
    {
        close(agent);
        agent = -1;
    }
    // The BMC sends `pdu` to the sub-agent on channel `ch`.
    bool bmc_sends(int ch, const Bytes &pdu)
    {
        return bmc_inject(
            bmc, ch,
            channel_packet(SNMP_AGENTX_REPLY, 0, 0, static_cast<uint32_t>(pdu.size()), pdu));
    }

    // A BMC PDU reaches the sub-agent unchanged, the sub-agent's Close is
    // answered by the daemon, and the child ends.
    void relays_and_closes()
    {
        int ch = session_channel();
        ASSERT_GE(ch, 0);
        Bytes pdu = agentx_pdu(AGENTX_RESPONSE_PDU, 77, counting(8));
        ASSERT_TRUE(bmc_sends(ch, pdu));
        EXPECT_EQ(agent_read(agent, pdu.size(), 5000), pdu);
        ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_CLOSE_PDU, 9, {1, 0, 0, 0})));
        EXPECT_EQ(agent_recv(agent, 5000), agentx_pdu(AGENTX_RESPONSE_PDU, 10, {0, 0, 0, 0}));
        EXPECT_TRUE(agent_closed(agent, 5000));
        agent_gone();
    }

    // Nothing is left of the connections that ended.
    void settled()
    {
        // A child ends some time after its connection, so these conditions are polled for up to 10
        // seconds each and not tested once.
        EXPECT_TRUE(wait_until([&] { return faults_held_channels(bmc).empty(); }, 10000))
            << "a channel is still held";
        // The one process left is the listener itself.
        EXPECT_TRUE(wait_until([] { return faults_processes(PROGRAM).size() == 1; }, 10000))
            << "a connection child is left";
        EXPECT_TRUE(faults_no_zombies());
        // Polled as well, because a log line written at that moment holds a descriptor for a short
        // time.
        EXPECT_TRUE(wait_until([&] { return faults_fd_count(daemon.pid) == listener_fds; }, 10000))
            << faults_fd_count(daemon.pid) << " descriptors, " << listener_fds << " at the start";
        // With WNOHANG, waitpid() returns 0 while the process is still running and its number once
        // it has ended.
        EXPECT_EQ(waitpid(daemon.pid, nullptr, WNOHANG), 0) << "the listener ended";
    }

    // A new session after the fault works end to end.
    void recovers()
    {
        open_session();
        relays_and_closes();
        // Only the first character is compared, because the file is seen both with and without a
        // blank before the newline ("1 \n", "0\n").
        EXPECT_EQ(read_file(HELLO_COUNT_FILE).substr(0, 1), "0") << "a good greeting resets it";
        settled();
    }

    BmcsimRun bmc;
    DaemonRun daemon;
    // -1 while no sub-agent is connected.
    int agent = -1;
    int listener_fds = -1;
};

// The label also names the test case. `run` gets the running fixture and reports through the test
// macros, which leave only the function they stand in.
struct Fault {
    const char *label;
    std::function<void(NuvdFaults &)> run;
};

// A failing case names itself by its label.
void PrintTo(const Fault &c, std::ostream *os)
{
    *os << c.label;
}

// One fault per case, in a daemon of its own: the fault's own outcome and
// log lines, then the daemon whole again and a new session relaying both
// ways.
class NuvdFault : public NuvdFaults, public ::testing::WithParamInterface<Fault>
{
  protected:
    void run_fault()
    {
        GetParam().run(*this);
        // A failed ASSERT inside the case has merely returned from its function; without this
        // check the steps below would run on a broken state.
        if (HasFatalFailure())
            return;
        // With the sub-agent still connected, its child would stay and settled() would time out.
        if (agent >= 0)
            agent_gone();
        // Must come before recovers(): session_channel() finds the new session only when no other
        // channel is held.
        settled();
        recovers();
    }
};

// The greeting's answer spoilt by the emulator's `fault` ("short 8",
// "hangup"): the child reads `got` bytes of it, gives the greeting up and
// closes the sub-agent's connection.
std::function<void(NuvdFaults &)> failed_greeting(const std::string &fault, int got)
{
    // The text and the number are captured by value, because the function object lives in a table
    // long after this call has returned.
    return [fault, got](NuvdFaults &t) {
        // The fault is set for all channels because the daemon has not chosen one yet, and `once`
        // leaves the later greeting in recovers() unharmed.
        ASSERT_TRUE(bmcsim_fault(t.bmc, "all " + fault + " once", SNMP_HELLO));
        // Set before the connection is made, so that lines of earlier steps do not count and none
        // of the new ones is missed.
        syslog_mark();
        t.agent = agent_connect();
        ASSERT_TRUE(agent_send(t.agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
        // `got` is part of the log line: "short 8" leaves 8 bytes to read, "short 0" and "hangup"
        // leave 0.
        EXPECT_TRUE(syslog_wait_for(
            "do_hello_fwd(): Failed: read() bytes=" + std::to_string(got) + " < rlen", 5000));
        EXPECT_TRUE(agent_closed(t.agent, 5000));
        t.agent_gone();
    };
}

const Fault BMC_FAULTS[] = {
    {"the greeting's answer lost behind AgentX data with its seqno: every PDU reaches the agent",
     [](NuvdFaults &t) {
         // The master's answers and a request of its own, the first two with
         // the greeting's seqno (0, the child's first number), sent ahead of
         // the greeting's answer, which is lost.
         std::vector<Bytes> pdus = {agentx_pdu(AGENTX_RESPONSE_PDU, 11, counting(8)),
                                    agentx_pdu(5, 12, counting(12)),
                                    agentx_pdu(AGENTX_RESPONSE_PDU, 13, counting(4))};
         const uint16_t seqnos[] = {0, 0, 7};
         const uint16_t cmdnos[] = {SNMP_AGENTX_REPLY, SNMP_AGENTX, SNMP_AGENTX_REPLY};
         Bytes expected;
         for (size_t i = 0; i < pdus.size(); i++) {
             Bytes packet = channel_packet(cmdnos[i], seqnos[i], 0,
                                           static_cast<uint32_t>(pdus[i].size()), pdus[i]);
             ASSERT_TRUE(bmcsim_fault(t.bmc, "all inject " + to_hex(packet) + " once", SNMP_HELLO,
                                      SNMP_HELLO_HELLO));
             expected.insert(expected.end(), pdus[i].begin(), pdus[i].end());
         }
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all drop once", SNMP_HELLO, SNMP_HELLO_HELLO));
         syslog_mark();
         t.open_session();
         EXPECT_EQ(agent_read(t.agent, expected.size(), 5000), expected);
         EXPECT_EQ(syslog_count("[nuvd]: Connected to AgentX master "), 1);
         EXPECT_EQ(syslog_count("do_hello_fwd(): Failed"), 0);
         EXPECT_EQ(read_file(HELLO_COUNT_FILE), "0\n") << "not counted as a failure";
         t.relays_and_closes(); // and nothing else reached the sub-agent
     }},
    {"silent during the greeting: the polls run out, the session goes on",
     [](NuvdFaults &t) {
         // One greeting answer is lost. The session must still open, and relay in both directions
         // afterwards.
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all drop once", SNMP_HELLO));
         syslog_mark();
         t.open_session();
         EXPECT_EQ(syslog_count("[nuvd]: Connected to AgentX master "), 1);
         EXPECT_EQ(read_file(HELLO_COUNT_FILE), "0\n") << "not counted as a failure";
         t.relays_and_closes();
     }},
    {"silent during the farewell: the child waits its bounded time, then closes",
     [](NuvdFaults &t) {
         t.open_session();
         // Greeting and farewell share one command number, so the fault is set only after the
         // session is open. Without `once` it stays until it is cleared at the end of the case.
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all drop", SNMP_HELLO));
         syslog_mark();
         // Started before the sub-agent leaves, so the time covers the whole wait for the missing
         // answer.
         auto start = std::chrono::steady_clock::now();
         t.agent_gone();
         EXPECT_TRUE(syslog_wait_for("go_bye(): After kzo write bytes=12 errno =0", 5000));
         EXPECT_TRUE(wait_until([&] { return faults_held_channels(t.bmc).empty(); }, 5000));
         auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start);
         // 1,000,000 ms in the shipped build, divided by 1000 here.
         EXPECT_GE(waited.count(), 900);
         ASSERT_TRUE(bmcsim_ctl_ok(t.bmc, "fault clear all"));
     }},
    {"wrong seqno storm during the greeting: each answer uses up one poll",
     [](NuvdFaults &t) {
         // Dropping the real answer keeps the greeting open, which gives the test time to send its
         // own answers.
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all drop once", SNMP_HELLO));
         int hellos = count_host_packets(t.bmc, SNMP_HELLO);
         syslog_mark();
         t.agent = agent_connect();
         ASSERT_TRUE(agent_send(t.agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
         // Once the greeting has arrived the channel is claimed, so session_channel() can find it.
         ASSERT_TRUE(wait_host_packets(t.bmc, SNMP_HELLO, hellos + 1));
         int ch = t.session_channel();
         ASSERT_GE(ch, 0);
         // Forty answers, numbered from 0x5555 upwards, stand in for the one that was dropped.
         for (int i = 0; i < 40; i++)
             ASSERT_TRUE(bmc_inject(t.bmc, ch, hello_answer(static_cast<uint16_t>(0x5555 + i))));
         EXPECT_TRUE(syslog_wait_for("[nuvd]: Connected to AgentX master ", 5000));
         EXPECT_EQ(read_file(HELLO_COUNT_FILE), "0\n");
         t.relays_and_closes();
     }},
    {"wrong seqno storm in the session: every PDU reaches the sub-agent in order",
     [](NuvdFaults &t) {
         t.open_session();
         int ch = t.session_channel();
         // The host's channel queue takes 10 packets (net.unix.max_dgram_qlen)
         // and the emulator does not wait for room: at most 8 are on their way.
         const uint32_t window = 8;
         Bytes expected;
         Bytes got;
         std::vector<size_t> ends; // the bytes the agent has after each PDU
         for (uint32_t i = 0; i < 300; i++) {
             // Before PDU i goes out, PDU i - 8 must have arrived in full: at i = 8 the loop waits
             // until the sub-agent has the ends[0] bytes of PDU 0.
             if (i >= window && got.size() < ends[i - window]) {
                 Bytes more = agent_read(t.agent, ends[i - window] - got.size(), 10000);
                 got.insert(got.end(), more.begin(), more.end());
                 ASSERT_GE(got.size(), ends[i - window]) << "PDU " << i - window;
             }
             // Payloads run from 0 to 32 bytes in steps of 4, so the borders between PDUs keep
             // moving in the byte stream.
             Bytes pdu = agentx_pdu(AGENTX_RESPONSE_PDU, i, counting(4 * (i % 9)));
             expected.insert(expected.end(), pdu.begin(), pdu.end());
             ends.push_back(expected.size());
             // The seqno jumps by 7919 and wraps at 65536: 0, 7919, 15838 and so on. The order of
             // delivery must not depend on it.
             ASSERT_TRUE(
                 bmc_inject(t.bmc, ch,
                            channel_packet(SNMP_AGENTX_REPLY, static_cast<uint16_t>(i * 7919u), 0,
                                           static_cast<uint32_t>(pdu.size()), pdu)))
                 << "PDU " << i;
         }
         // The PDUs of the last window are still missing here.
         Bytes rest = agent_read(t.agent, expected.size() - got.size(), 10000);
         got.insert(got.end(), rest.begin(), rest.end());
         EXPECT_EQ(got, expected);
         t.relays_and_closes();
     }},
    {"errcode on the greeting answer: counted, closed without farewell",
     [](NuvdFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all errcode 7 once", SNMP_HELLO));
         int hellos = count_host_packets(t.bmc, SNMP_HELLO);
         syslog_mark();
         t.agent = agent_connect();
         ASSERT_TRUE(agent_send(t.agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
         EXPECT_TRUE(syslog_wait_for("do_hello_fwd(): Failed: read()<errcode pkt.error=7", 5000));
         EXPECT_TRUE(syslog_wait_for("No response from Kzo for Hello. [1]", 5000));
         EXPECT_TRUE(agent_closed(t.agent, 5000));
         t.agent_gone();
         // The child writes the count at some point around its end, so the file is polled.
         EXPECT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "1 \n"; }, 5000));
         t.settled();
         // Counted only after settled(), when no child is left that could still send a farewell.
         // The single new packet is the greeting.
         EXPECT_EQ(count_host_packets(t.bmc, SNMP_HELLO), hellos + 1) << "no farewell";
     }},
    {"errcode on the farewell answer: logged, the channel closed all the same",
     [](NuvdFaults &t) {
         t.open_session();
         // Set after the greeting, so that the next answer with this command number is the
         // farewell's.
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all errcode 3 once", SNMP_HELLO));
         syslog_mark();
         t.agent_gone();
         EXPECT_TRUE(syslog_wait_for("go_bye(): read() returned rsp_pkt->err=3", 5000));
     }},
    {"errcode on a BMC AgentX packet: not delivered, the next one is",
     [](NuvdFaults &t) {
         t.open_session();
         int ch = t.session_channel();
         Bytes bad = agentx_pdu(AGENTX_RESPONSE_PDU, 5, counting(8));
         syslog_mark();
         // The length 28 is right, 20 bytes of AgentX header and 8 of payload, so the errcode 5 is
         // the only thing wrong with this packet.
         ASSERT_TRUE(bmc_inject(t.bmc, ch, channel_packet(SNMP_AGENTX_REPLY, 0, 5, 28, bad)));
         EXPECT_TRUE(syslog_wait_for("bmc_recv ERROR: errno is [0x5]", 5000));
         t.relays_and_closes();
     }},
    {"short greeting answer: counted as a failed greeting", failed_greeting("short 8", 8)},
    {"empty greeting answer: counted as a failed greeting", failed_greeting("short 0", 0)},
    {"short farewell answer: logged, the channel closed",
     [](NuvdFaults &t) {
         // The greeting must pass before the fault is set, or it would use the fault up.
         t.open_session();
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all short 4 once", SNMP_HELLO));
         syslog_mark();
         t.agent_gone();
         EXPECT_TRUE(syslog_wait_for("go_bye(): read() bytes=4 < len=12", 5000));
     }},
    {"short and oversized BMC packets in the session: dropped, each with its line",
     [](NuvdFaults &t) {
         t.open_session();
         int ch = t.session_channel();
         Bytes pdu = agentx_pdu(AGENTX_RESPONSE_PDU, 3, counting(8));
         syslog_mark();
         // Five packets, each with a different flaw: 7 bytes in all, a header without a PDU, a
         // pktsize of 200 on 100 bytes, a length of 90 in a 40-byte packet, and a length of 4081
         // where 4096 - 16 = 4080 fit.
         ASSERT_TRUE(bmc_inject(t.bmc, ch, counting(7)));
         ASSERT_TRUE(bmc_inject(t.bmc, ch, channel_packet(SNMP_AGENTX_REPLY, 0, 0, 0)));
         ASSERT_TRUE(
             bmc_inject(t.bmc, ch, channel_packet(SNMP_AGENTX_REPLY, 0, 0, 28, pdu, 100, 200)));
         ASSERT_TRUE(bmc_inject(t.bmc, ch, channel_packet(SNMP_AGENTX_REPLY, 0, 0, 90, pdu, 40)));
         ASSERT_TRUE(
             bmc_inject(t.bmc, ch, channel_packet(SNMP_AGENTX_REPLY, 0, 0, 4081, pdu, 4096)));
         // The line of the last packet is awaited first. Packets arrive in order, so the lines of
         // the other four can then simply be counted.
         EXPECT_TRUE(
             syslog_wait_for("bmc_recv(): agentx_resp_len 4081 > expected: size=4080", 5000));
         EXPECT_EQ(syslog_count("vrkzo return rc <= 16 [7]"), 1);
         EXPECT_EQ(syslog_count("vrkzo return rc <= 16 [16]"), 1);
         EXPECT_EQ(syslog_count("bmc_recv ERROR: errno is [0xb]"), 1);
         // 0x5a is the Linux error number EMSGSIZE and not the length 90 of the fourth packet; the
         // one with 4081 logs it too, hence 2.
         EXPECT_EQ(syslog_count("bmc_recv ERROR: errno is [0x5a]"), 2);
         t.relays_and_closes(); // and none of them reached the sub-agent
     }},
    {"hang-up during the greeting: the child ends, nothing held", failed_greeting("hangup", 0)},
    {"hang-up in the session: the child says farewell to nobody and ends",
     [](NuvdFaults &t) {
         t.open_session();
         int ch = t.session_channel();
         syslog_mark();
         ASSERT_TRUE(bmcsim_ctl_ok(t.bmc, "hangup " + std::to_string(ch)));
         // In these log lines index 1 is the channel and index 0 the sub-agent's socket.
         EXPECT_TRUE(syslog_wait_for("Received POLLHUP on fd_index[1]", 5000));
         // The child still tries to say farewell, but the write fails because the BMC's end is
         // gone.
         EXPECT_TRUE(syslog_wait_for("go_bye(): Failed: Writing SNMP_HELLO_BYE send=-1", 5000));
         EXPECT_TRUE(agent_closed(t.agent, 5000));
         t.agent_gone();
     }},
    {"all 16 channels held: the connection is closed unserved and not counted",
     [](NuvdFaults &t) {
         // Holds channels 0 to 15, so that the search for a free one must fail on each of them.
         for (int n = 0; n < 16; n++)
             ASSERT_TRUE(bmcsim_ctl_ok(t.bmc, "hold " + std::to_string(n)));
         std::string count = read_file(HELLO_COUNT_FILE);
         syslog_mark();
         t.agent = agent_connect();
         ASSERT_TRUE(agent_send(t.agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
         EXPECT_TRUE(syslog_wait_for("kzo_chrdev: Failed: no available Varo Kzo channels", 5000));
         EXPECT_TRUE(
             syslog_wait_for("Could not get an vrkzo channel, Closing socket and exit", 5000));
         EXPECT_TRUE(agent_closed(t.agent, 5000));
         t.agent_gone();
         // A connection that found no channel never reached the greeting, so the count of failed
         // greetings stays as it was.
         EXPECT_EQ(read_file(HELLO_COUNT_FILE), count);
         // Released before the case ends, because recovers() needs a free channel.
         for (int n = 0; n < 16; n++)
             ASSERT_TRUE(bmcsim_ctl_ok(t.bmc, "release " + std::to_string(n)));
     }},
};

// A class of its own, so that the tests below get only the table of BMC faults.
class BmcFault : public NuvdFault
{
};

TEST_P(BmcFault, EndsOnlyItsSessionAndTheNextOneWorks)
{
    run_fault();
}

INSTANTIATE_TEST_SUITE_P(NuvdFaults, BmcFault, ::testing::ValuesIn(BMC_FAULTS), LabelName());

const Fault SUB_AGENT_FAULTS[] = {
    {"leaves in the middle of a PDU: the part is never sent",
     [](NuvdFaults &t) {
         t.open_session();
         int sent = count_host_packets(t.bmc, SNMP_AGENTX);
         // The PDU has 20 + 40 = 60 bytes, of which only the first 30 are sent.
         Bytes pdu = agentx_pdu(6, 2, counting(40));
         syslog_mark();
         ASSERT_TRUE(agent_send(t.agent, Bytes(pdu.begin(), pdu.begin() + 30)));
         EXPECT_TRUE(syslog_wait_for("proxy_socket: holding [30] bytes of a PDU cut short", 5000));
         t.agent_gone();
         EXPECT_TRUE(syslog_wait_for("Received POLLHUP on fd_index[0]", 5000));
         t.settled();
         // Compared after settled(): the child is gone, so the part can no longer be sent.
         EXPECT_EQ(count_host_packets(t.bmc, SNMP_AGENTX), sent);
     }},
    {"leaves in the middle of its Open-PDU: no channel is claimed",
     [](NuvdFaults &t) {
         int hellos = count_host_packets(t.bmc, SNMP_HELLO);
         t.agent = agent_connect();
         Bytes open = agentx_pdu(AGENTX_OPEN_PDU, 1, counting(8));
         // Ten bytes are less than the 20-byte AgentX header, so the child cannot yet know the
         // length of the PDU.
         ASSERT_TRUE(agent_send(t.agent, Bytes(open.begin(), open.begin() + 10)));
         // Closing before the child has read the bytes would test a plain disconnect instead.
         ASSERT_TRUE(wait_consumed(t.agent)) << "the child never read the part";
         t.agent_gone();
         t.settled();
         EXPECT_EQ(count_host_packets(t.bmc, SNMP_HELLO), hellos);
     }},
    {"floods PDUs: each reaches the BMC once, in order",
     [](NuvdFaults &t) {
         t.open_session();
         int before = count_host_packets(t.bmc, SNMP_AGENTX);
         constexpr uint32_t N = 2000;
         Bytes flood;
         for (uint32_t i = 0; i < N; i++) {
             Bytes pdu = agentx_pdu(6, 1000 + i, counting(4 * (i % 50)));
             flood.insert(flood.end(), pdu.begin(), pdu.end());
         }
         for (size_t at = 0; at < flood.size(); at += 7919) {
             size_t end = std::min(flood.size(), at + 7919);
             ASSERT_TRUE(agent_send(t.agent, Bytes(flood.begin() + static_cast<long>(at),
                                                   flood.begin() + static_cast<long>(end))));
         }
         ASSERT_TRUE(wait_host_packets(t.bmc, SNMP_AGENTX, before + static_cast<int>(N), 30000));
         std::vector<BmcsimEvent> sent = host_agentx_packets(t.bmc);
         ASSERT_EQ(sent.size(), static_cast<size_t>(before) + N);
         Bytes carried;
         for (size_t i = static_cast<size_t>(before); i < sent.size(); i++) {
             Bytes pdu = carried_pdu(sent[i]);
             carried.insert(carried.end(), pdu.begin(), pdu.end());
         }
         EXPECT_TRUE(carried == flood) << "PDUs lost, doubled or out of order";
         t.relays_and_closes();
     }},
    {"stops reading: the BMC's next PDU cannot reach it, the farewell comes before the close",
     [](NuvdFaults &t) {
         t.open_session();
         int ch = t.session_channel();
         ASSERT_GE(ch, 0);
         int hellos = count_host_packets(t.bmc, SNMP_HELLO);
         // The daemon's end can still read but no longer send.
         ASSERT_EQ(shutdown(t.agent, SHUT_RD), 0);
         // The farewell goes unanswered: it lasts its whole wait (1 s here).
         ASSERT_TRUE(bmcsim_fault(t.bmc, "all drop once", SNMP_HELLO));
         syslog_mark();
         Bytes pdu = agentx_pdu(AGENTX_RESPONSE_PDU, 77, counting(8));
         auto start = std::chrono::steady_clock::now();
         ASSERT_TRUE(t.bmc_sends(ch, pdu));
         ASSERT_TRUE(agent_hung_up(t.agent, 5000));
         auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start);
         EXPECT_TRUE(syslog_wait_for("proxy_bmc error", 5000));
         // The child closes the agent socket only once the farewell is over.
         EXPECT_GE(waited.count(), 900);
         EXPECT_EQ(count_host_packets(t.bmc, SNMP_HELLO), hellos + 1);
         t.agent_gone();
     }},
    {"closes with the daemon's answer unread (a reset): its last PDU still reaches the BMC",
     [](NuvdFaults &t) {
         t.open_session();
         int ch = t.session_channel();
         ASSERT_GE(ch, 0);
         int sent = count_host_packets(t.bmc, SNMP_AGENTX);
         int hellos = count_host_packets(t.bmc, SNMP_HELLO);
         Bytes answer = agentx_pdu(AGENTX_RESPONSE_PDU, 78, counting(8));
         ASSERT_TRUE(t.bmc_sends(ch, answer));
         pollfd p{t.agent, POLLIN, 0};
         ASSERT_EQ(poll(&p, 1, 5000), 1) << "the BMC's PDU never reached the sub-agent";
         Bytes last = agentx_pdu(6, 3, counting(16));
         syslog_mark();
         ASSERT_TRUE(agent_send(t.agent, last));
         // Closed with unread bytes: the daemon's end is reset.
         t.agent_gone();
         ASSERT_TRUE(wait_host_packets(t.bmc, SNMP_AGENTX, sent + 1));
         std::vector<BmcsimEvent> carried = host_agentx_packets(t.bmc);
         ASSERT_EQ(carried.size(), static_cast<size_t>(sent) + 1);
         EXPECT_EQ(carried_pdu(carried.back()), last);
         EXPECT_TRUE(syslog_wait_for("proxy_socket socket recv() error", 5000));
         EXPECT_TRUE(wait_host_packets(t.bmc, SNMP_HELLO, hellos + 1)) << "no farewell";
     }},
    {"garbage before any Open-PDU: dropped or refused, no channel is claimed",
     [](NuvdFaults &t) {
         Bytes junk = faults_garbage(65536, 7);
         ASSERT_NE(junk[1], AGENTX_OPEN_PDU) << "pick a seed whose first frame is no Open";
         const uint8_t *head = junk.data();
         bool in_step =
             agentx_version(head) == AGENTX_VERSION && agentx_type(head) >= AGENTX_OPEN_PDU &&
             agentx_type(head) <= AGENTX_RESPONSE_PDU && agentx_payload_length(head) % 4 == 0;
         int hellos = count_host_packets(t.bmc, SNMP_HELLO);
         syslog_mark();
         t.agent = agent_connect();
         agent_send(t.agent, junk);
         if (!in_step || agentx_pdu_length(head) > AGENTX_MAX_PDU) {
             // Its first frame is out of step or claims more than a PDU
             // may hold: nothing of it is taken for a PDU.
             EXPECT_TRUE(syslog_wait_for(in_step ? "exceeds MAX AgentX Pkt Size"
                                                 : "proxy_socket(): AgentX header out of step",
                                         5000));
         }
         // Out of step, or a frame that is no Open-PDU, which cannot go to
         // a BMC not yet greeted: either way the connection ends.
         EXPECT_TRUE(agent_closed(t.agent, 5000));
         t.agent_gone();
         t.settled();
         EXPECT_EQ(count_host_packets(t.bmc, SNMP_HELLO), hellos);
     }},
    {"a frame that is no Open-PDU comes first: the connection ends unserved",
     [](NuvdFaults &t) {
         int hellos = count_host_packets(t.bmc, SNMP_HELLO);
         syslog_mark();
         t.agent = agent_connect();
         ASSERT_TRUE(agent_send(t.agent, agentx_pdu(6, 1, counting(16))));
         EXPECT_TRUE(agent_closed(t.agent, 5000));
         EXPECT_TRUE(syslog_wait_for("proxy_socket error", 5000));
         t.agent_gone();
         t.settled();
         EXPECT_EQ(count_host_packets(t.bmc, SNMP_HELLO), hellos);
     }},
    {"garbage after the Open-PDU: only whole frames of its own bytes reach the BMC",
     [](NuvdFaults &t) {
         t.open_session();
         int before = count_host_packets(t.bmc, SNMP_AGENTX);
         Bytes junk = faults_garbage(65536, 99);
         agent_send(t.agent, junk);
         ASSERT_TRUE(wait_consumed(t.agent)) << "the child neither read it all nor left";
         t.agent_gone();
         t.settled();
         size_t from = 0;
         std::vector<BmcsimEvent> sent = host_packets(t.bmc);
         int seen = 0;
         for (const BmcsimEvent &e : sent) {
             if (e.cmdno != SNMP_AGENTX && e.cmdno != SNMP_AGENTX_REPLY)
                 continue;
             if (seen++ < before)
                 continue;
             Bytes pdu = carried_pdu(e);
             ASSERT_GE(pdu.size(), 20u);
             auto at = std::search(junk.begin() + static_cast<long>(from), junk.end(), pdu.begin(),
                                   pdu.end());
             ASSERT_NE(at, junk.end()) << "a PDU the sub-agent did not send";
             from = static_cast<size_t>(at - junk.begin()) + pdu.size();
         }
     }},
};

class SubAgentFault : public NuvdFault
{
};

TEST_P(SubAgentFault, EndsOnlyItsSession)
{
    run_fault();
}

INSTANTIATE_TEST_SUITE_P(NuvdFaults, SubAgentFault, ::testing::ValuesIn(SUB_AGENT_FAULTS),
                         LabelName());

TEST_F(NuvdFaults, EmulatorKilledAndStartedAgain)
{
    open_session();
    // SIGKILL gives the emulator no chance to close its channels in an orderly way.
    ASSERT_EQ(kill(bmc.pid, SIGKILL), 0);
    // Collects the killed process, so that it does not remain as a zombie.
    waitpid(bmc.pid, nullptr, 0);
    // The number is no longer valid and must not be used to signal a process later.
    bmc.pid = -1;
    EXPECT_TRUE(agent_closed(agent, 5000)) << "the child ends with its channel";
    agent_gone();
    EXPECT_TRUE(wait_until([] { return faults_processes(PROGRAM).size() == 1; }, 5000));

    // While the BMC is away a connection finds no channel.
    syslog_mark();
    agent = agent_connect();
    ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
    EXPECT_TRUE(syslog_wait_for("Could not get an vrkzo channel, Closing socket and exit", 5000));
    EXPECT_TRUE(agent_closed(agent, 5000));
    agent_gone();

    // The daemon is still the one from the start of the test and has to find the new emulator by
    // itself.
    ASSERT_TRUE(bmcsim_start(bmc));
    settled();
    recovers();
}

// A channel of the test's own on channel 15 (the daemon's first choice)
// that grants every claim, answers the greeting and farewell, and sends
// what the test gives it, also packets that the emulator cannot send: an
// empty one and one longer than the driver reads.
struct ScriptedChannel {
    int listen_fd = -1;
    // Set by the thread and read by the test, hence atomic. -1 means no host is connected, and
    // poll() ignores an entry with a negative descriptor.
    std::atomic<int> conn{-1};
    std::atomic<bool> stop{false};
    std::thread th;

    bool start()
    {
        // bind() fails when the path already exists.
        unlink(CHANNEL_15);
        // SOCK_SEQPACKET keeps the borders between packets, as the tests of single packets need.
        listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, CHANNEL_15);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            listen(listen_fd, 4) != 0)
            return false;
        // The thread starts only when the socket is listening. After a failure there is none,
        // which the destructor checks with joinable().
        th = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        Bytes buf(8192);
        while (!stop) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {conn, POLLIN, 0}};
            // The 20 ms limit how long the thread takes to notice `stop`.
            if (poll(p, 2, 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                // The byte 1 grants the claim. `conn` is set after it is sent, so a test that sees
                // `conn` knows that the grant is out.
                uint8_t grant = 1;
                ::send(fd, &grant, 1, MSG_NOSIGNAL);
                conn = fd;
                continue;
            }
            // Any event counts, a hang-up too: the receive then fails or returns nothing, and the
            // connection is closed.
            if (p[1].revents) {
                ssize_t n = peer_recv(conn, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    close(conn);
                    conn = -1;
                } else if (n >= 12 && get_le16(buf.data() + 4) == SNMP_HELLO) {
                    // The answer repeats the seqno found at offset 2 of the greeting or farewell.
                    Bytes a = hello_answer(get_le16(buf.data() + 2));
                    ::send(conn, a.data(), a.size(), MSG_NOSIGNAL);
                }
            }
        }
    }
    bool send(const Bytes &b)
    {
        // MSG_NOSIGNAL turns a lost connection into a failed send; a SIGPIPE would end the whole
        // test program.
        return ::send(conn, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    ~ScriptedChannel()
    {
        // The thread is stopped and joined first, so that it cannot use the descriptors closed
        // below.
        stop = true;
        if (th.joinable())
            th.join();
        if (conn >= 0)
            close(conn);
        close(listen_fd);
        unlink(CHANNEL_15);
    }
};

TEST(NuvdScriptedChannel, EmptyAndOverlongPacketsAreDroppedAndTheSessionGoesOn)
{
    ASSERT_TRUE(inside_sandbox());
    BmcsimRun bmc;
    // Channel 15 is left out here, because the scripted channel takes its path. It must listen
    // before the daemon looks for a channel.
    ASSERT_TRUE(bmcsim_start(bmc, {"--channels", "0-14"}));
    ScriptedChannel ch;
    ASSERT_TRUE(ch.start());
    debug_files_on();
    DaemonRun daemon = daemon_start(NUVD_FAST_PATH);
    int agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
    ASSERT_TRUE(syslog_wait_for("[nuvd]: Connected to AgentX master ", 5000));
    ASSERT_TRUE(wait_until([&] { return ch.conn >= 0; }, 10000));

    syslog_mark();
    Bytes pdu = agentx_pdu(AGENTX_RESPONSE_PDU, 4, counting(8));
    // Empty: the driver reads 0 bytes, which is no hang-up.
    ASSERT_TRUE(ch.send({}));
    // 6000 bytes: the driver reads the first 4096, whose pktsize then
    // says more than arrived.
    ASSERT_TRUE(ch.send(channel_packet(SNMP_AGENTX_REPLY, 0, 0, 28, pdu, 6000)));
    // The good packet comes last. When it arrives, the two before it have been dealt with, so
    // their log lines can be counted without waiting.
    ASSERT_TRUE(ch.send(channel_packet(SNMP_AGENTX_REPLY, 0, 0, 28, pdu)));
    EXPECT_EQ(agent_read(agent, pdu.size(), 5000), pdu);
    EXPECT_EQ(syslog_count("bmc_recv ERROR: readMP() returns rc [0]"), 1);
    EXPECT_EQ(syslog_count("bmc_recv ERROR: pktsize [6000] grtr rc [4096]"), 1);
    EXPECT_EQ(syslog_count("Received POLLHUP"), 0);
    EXPECT_EQ(faults_processes(PROGRAM).size(), 2u) << "listener and the session's child";

    // The child must end on its own after this, before the daemon is stopped.
    close(agent);
    EXPECT_TRUE(wait_until([] { return faults_processes(PROGRAM).size() == 1; }, 5000));
    EXPECT_TRUE(faults_no_zombies());
    daemon_stop(daemon);
    bmcsim_stop(bmc);
}

} // namespace
