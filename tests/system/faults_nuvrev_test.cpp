// The reverse daemon under a misbehaving BMC and a misbehaving agent, and
// with broken host files, inside the sandbox: bmcsim's faults on the
// greeting, the connect and the farewell, seqno storms, errcodes, short,
// empty and oversized packets, hang-ups, every channel held, the emulator
// killed and started again; agents that leave mid-PDU, flood or send
// garbage; a missing, empty, binary or huge snmp.xml; stop requests that
// are links or belong to another user. After each fault: the case's own
// outcome and log line, then both processes whole again (no crash, no
// zombie, no descriptor more than at the start, only the session's channel
// held) and traps from both sides delivered.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/hex.h"
#include "tests/support/named_cases.h"
#include "tests/system/faults_support.h"
#include "tests/system/faults_udp_sink.h"
#include "tests/system/nuvrev_fixture.h"
#include "utils/byte_order.h"

namespace
{

constexpr const char *PROGRAM = "nuvrev_fast";
constexpr const char *CONNECTED = "[nuvd]: BMC Reverse Proxy Connected.";
constexpr const char *BMC_STOP = "/opt/qeld/tmp/nuvrevbmcstop.text";
constexpr const char *QEL_STOP = "/opt/qeld/tmp/nuvrevqelstop.text";
constexpr const char *RESTART = "/opt/qeld/tmp/nuvrevrestart.text";
constexpr const char *AGENT_SOCKET = "/opt/qeld/sockets/agentx/nuvd";
constexpr const char *SNMP_XML = "/etc/vmware/snmp.xml";
const std::string ENTERPRISE = "1.3.6.1.4.1.232";

int lines_with(const std::string &needle, bool since_mark = true)
{
    syslog_sync();
    int n = 0;
    for (const SyslogLine &l : since_mark ? syslog_since_mark() : syslog_read())
        n += l.text.find(needle) != std::string::npos;
    return n;
}

void write_xml(const std::string &text)
{
    std::ofstream(SNMP_XML, std::ios::binary | std::ios::trunc) << text;
}

void debug_on()
{
    for (const char *f : {"/tmp/nuvd.text", "/tmp/tlnk.text", "/tmp/agentx.text"})
        nuvrev_touch(f);
}

class NuvrevFaults : public NuvrevTest
{
  public:
    using NuvrevTest::daemon;
    using NuvrevTest::sim;

    // The emulator with the reverse mode on (plus `args`), the sink, the
    // daemon; waits until its session is connected and its listener up.
    void start(const std::vector<std::string> &args = {})
    {
        debug_on();
        write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
        write_localcli("192.0.2.7");
        std::vector<std::string> all = {"--var", "RZHVM6=01"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(bmcsim_start(sim, all));
        ASSERT_TRUE(udp.start());
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(syslog_wait_for(CONNECTED, 5000)) << daemon.output();
        ASSERT_TRUE(wait_until([] { return faults_processes(PROGRAM).size() == 2; }, 5000));
        ASSERT_TRUE(wait_until([] { return nuvrev_file_exists(AGENT_SOCKET); }, 5000));
        listener = faults_listener(PROGRAM, daemon.pid);
        ASSERT_GT(listener, 0);
        // Their own descriptors, each counted while it waits in its loop
        // (not in a step of its start-up, not sending a log line).
        main_fds = faults_idle_fd_count(daemon.pid);
        listener_fds = faults_idle_fd_count(listener);
        ASSERT_GE(main_fds, 0) << "main process in system call " << faults_blocked_in(daemon.pid);
        ASSERT_GE(listener_fds, 0) << "listener in system call " << faults_blocked_in(listener);
    }

    int session_channel()
    {
        for (const std::string &l : bmcsim_ctl(sim, "show")) {
            if (l.rfind("connected ", 0) == 0)
                return atoi(l.c_str() + 10);
        }
        return -1;
    }
    bool notify(const Bytes &pdu) { return bmcsim_ctl_ok(sim, "notify all " + to_hex(pdu)); }
    bool inject(const Bytes &packet)
    {
        int ch = session_channel();
        return ch >= 0 && bmcsim_ctl_ok(sim, "inject " + std::to_string(ch) + " " + to_hex(packet));
    }
    // Hangs up the session's channel so that a new session begins (with
    // the faults set before).
    void new_session()
    {
        std::vector<int> held = faults_held_channels(sim);
        ASSERT_EQ(held.size(), 1u);
        int ch = held[0];
        ASSERT_TRUE(bmcsim_ctl_ok(sim, "hangup " + std::to_string(ch)));
    }
    // The session is connected again, the same two processes run, nothing
    // is left over.
    void settled()
    {
        EXPECT_TRUE(wait_until([&] { return session_channel() >= 0; }, 10000))
            << "the session did not connect again";
        EXPECT_TRUE(wait_until([&] { return faults_held_channels(sim).size() == 1; }, 10000))
            << "channels held besides the session's";
        // (A shell command of the listener is a fork of it for a moment.)
        std::vector<pid_t> expected = {daemon.pid, listener};
        std::sort(expected.begin(), expected.end());
        std::vector<pid_t> procs;
        EXPECT_TRUE(wait_until(
            [&] {
                procs = faults_processes(PROGRAM);
                std::sort(procs.begin(), procs.end());
                return procs == expected;
            },
            10000))
            << "the main process and the listener, nothing else: " << procs.size();
        EXPECT_TRUE(faults_no_zombies());
        EXPECT_TRUE(wait_until([&] { return faults_fd_count(daemon.pid) == main_fds; }, 10000))
            << faults_fd_count(daemon.pid) << " descriptors, " << main_fds << " at the start";
        EXPECT_TRUE(wait_until([&] { return faults_fd_count(listener) == listener_fds; }, 10000))
            << faults_fd_count(listener) << " descriptors, " << listener_fds << " at the start";
    }
    // A trap from the BMC and one from the agent reach the sink.
    void recovers()
    {
        int n = ++serial;
        ASSERT_TRUE(wait_until([&] { return notify(marked_notify(n)); }, 5000));
        EXPECT_TRUE(udp.wait_seen(marker(n))) << "BMC trap " << n;
        n = ++serial;
        int fd = agent_connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(agent_write(fd, marked_notify(n)));
        EXPECT_TRUE(udp.wait_seen(marker(n))) << "agent trap " << n;
        close(fd);
    }
    void after_each()
    {
        settled();
        recovers();
        settled();
    }

    UdpSink udp;
    pid_t listener = -1;
    int main_fds = -1;
    int listener_fds = -1;
    int serial = 0;
};

struct Fault {
    const char *label;
    std::function<void(NuvrevFaults &)> run;
};

// A failing case names itself by its label.
void PrintTo(const Fault &c, std::ostream *os)
{
    *os << c.label;
}

// One fault per case, in a daemon of its own: the fault's own outcome and
// log lines, then both processes whole again and traps from both sides.
class NuvrevFault : public NuvrevFaults, public ::testing::WithParamInterface<Fault>
{
  protected:
    void run_fault()
    {
        ASSERT_NO_FATAL_FAILURE(start());
        GetParam().run(*this);
        if (HasFatalFailure())
            return;
        after_each();
    }
};

// A greeting answer of `seqno` with `more` answers to follow.
Bytes rev_answer(uint16_t seqno, uint16_t more)
{
    return bmc_rev_answer(seqno, 0, more, 4084);
}

// The operations of the reverse control requests the host wrote, in order.
std::vector<uint16_t> control_operations(const BmcsimRun &sim)
{
    std::vector<uint16_t> ops;
    for (const BmcsimEvent &e : bmcsim_events(sim)) {
        Bytes p = from_hex(e.hex);
        if (e.event == "packet" && e.dir == "in" && e.cmdno == NUV_HELLO && p.size() >= 10)
            ops.push_back(get_le16(p.data() + 8));
    }
    return ops;
}

// The BMC's notification `pdu` as a packet with `seqno`, sent ahead of the
// connect's answer, which is lost: a notification that overtakes the answer
// and carries its seqno (0) or one near it.
void ahead_of_connect(NuvrevFaults &t, const Bytes &pdu, uint16_t seqno)
{
    Bytes packet = bmc_agentx_packet(pdu);
    put_le16(packet.data() + 2, seqno);
    ASSERT_TRUE(bmcsim_fault(t.sim, "all inject " + to_hex(packet) + " once", NUV_HELLO,
                             NUV_HELLO_CONNECT));
}

// The first greeting answer cut to `bytes`: one failed attempt, logged with
// the length, then the session connects.
std::function<void(NuvrevFaults &)> cut_greeting(int bytes)
{
    return [bytes](NuvrevFaults &t) {
        ASSERT_TRUE(bmcsim_fault(t.sim, "all short " + std::to_string(bytes) + " once", NUV_HELLO));
        syslog_mark();
        t.new_session();
        EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
        EXPECT_EQ(lines_with("do_hello_rev(): Failed: NUV_HELLO_REV response read() < len " +
                             std::to_string(bytes)),
                  1);
    };
}

const Fault BMC_FAULTS[] = {
    {"silent during the greeting and the connect: both count as done after their waits",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.sim, "all drop", NUV_HELLO));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         EXPECT_EQ(lines_with("Failed"), 1) << "only the farewell to the gone channel";
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "fault clear all"));
     }},
    {"silent during the farewell: the session waits its bounded time, then starts again",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.sim, "all drop once", NUV_HELLO));
         syslog_mark();
         auto start = std::chrono::steady_clock::now();
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "reset"));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start);
         // 1,000,000 ms in the shipped build, divided by 1000 here.
         EXPECT_GE(waited.count(), 900);
     }},
    {"wrong seqno storm during the greeting: each answer uses up one wait",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "more 12 hello"));
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "seqno-offset 5 hello"));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         EXPECT_EQ(lines_with("do_hello_rev(): Failed"), 0);
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "more 0 hello"));
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "seqno-offset 0 hello"));
     }},
    {"33 greeting answers back to back, more than the host's queue holds: connected",
     [](NuvrevFaults &t) {
         // The emulator loses the answers that do not fit; the last
         // 'more' read is then above 0, and a silent set of waits ends
         // the greeting.
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "more 32 hello"));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         EXPECT_EQ(lines_with("do_hello_rev(): Failed"), 0);
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "more 0 hello"));
     }},
    {"wrong seqno storm during the connect, and late answers in the session",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "more 12 connect"));
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "seqno-offset 3 connect"));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         // Answers that come after the session connected are only logged.
         for (int i = 0; i < 20; i++)
             ASSERT_TRUE(t.inject(rev_answer(static_cast<uint16_t>(900 + i), 0)));
         EXPECT_TRUE(wait_until([] { return lines_with("Received HELLO_RESPONSE") >= 20; }, 5000));
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "more 0 connect"));
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "seqno-offset 0 connect"));
     }},
    {"errcode on one greeting answer: the next attempt on the same channel succeeds",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.sim, "all errcode 1 once", NUV_HELLO));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         EXPECT_EQ(lines_with("do_hello_rev(): Failed: read()<errcode error=1"), 1);
     }},
    {"errcode on every greeting answer: three attempts, the channel closed, again",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.sim, "all errcode 1", NUV_HELLO));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for("Max hello_rev retries. Close BMC.", 5000));
         EXPECT_TRUE(wait_until([] { return lines_with("Max hello_rev retries") >= 2; }, 5000))
             << "the cycle begins again";
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "fault clear all"));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
     }},
    {"errcode on the connect answer: the channel is closed and opened again",
     [](NuvrevFaults &t) {
         // Set before the session starts, for the connect alone.
         ASSERT_TRUE(bmcsim_fault(t.sim, "all errcode 2 once", NUV_HELLO, 3));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for("do_connect_rev(): Failed: read()<errcode error=2", 5000));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
     }},
    {"the connect's answer lost behind notifications with its seqno and more: each is its trap",
     [](NuvrevFaults &t) {
         int first = t.serial + 1;
         for (uint16_t seqno : {0, 1, 2, 9})
             ASSERT_NO_FATAL_FAILURE(ahead_of_connect(t, marked_notify(++t.serial), seqno));
         ASSERT_TRUE(bmcsim_fault(t.sim, "all drop once", NUV_HELLO, NUV_HELLO_CONNECT));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         for (int n = first; n <= t.serial; n++) {
             EXPECT_TRUE(t.udp.wait_seen(marker(n))) << "notification " << n;
             EXPECT_EQ(t.udp.seen(marker(n)), 1) << "notification " << n;
         }
         EXPECT_EQ(lines_with("do_connect_rev(): Failed"), 0);
         EXPECT_EQ(lines_with("do_connect_rev(): packet [0x0094] of ["), 4);
     }},
    {"the BMC's reset in the connect's wait: its trap, then one farewell and a new session",
     [](NuvrevFaults &t) {
         int n = ++t.serial;
         ASSERT_NO_FATAL_FAILURE(
             ahead_of_connect(t, marked_notify(n, true, "1.3.6.1.4.1.10876.0.6061"), 0));
         ASSERT_TRUE(bmcsim_fault(t.sim, "all drop once", NUV_HELLO, NUV_HELLO_CONNECT));
         size_t before = control_operations(t.sim).size();
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(t.udp.wait_seen(marker(n)));
         EXPECT_TRUE(syslog_wait_for("reverse mode: performing disconnect and reconnect", 5000));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
         // The reset's session never counts as connected; its farewell
         // follows the connect's wait, and the next session greets anew.
         EXPECT_EQ(lines_with(CONNECTED), 1);
         EXPECT_EQ(lines_with("performing disconnect and reconnect"), 1);
         std::vector<uint16_t> ops = control_operations(t.sim);
         ASSERT_GE(ops.size(), before);
         ops.erase(ops.begin(), ops.begin() + static_cast<long>(before));
         EXPECT_EQ(ops, (std::vector<uint16_t>{NUV_HELLO_REV, NUV_HELLO_CONNECT, NUV_HELLO_BYE,
                                               NUV_HELLO_REV, NUV_HELLO_CONNECT}));
         EXPECT_EQ(t.udp.seen(marker(n)), 1);
     }},
    {"errcode on the farewell answer: logged, the next session connects",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.sim, "all errcode 4 once", NUV_HELLO));
         syslog_mark();
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "reset"));
         EXPECT_TRUE(syslog_wait_for("go_bye(): read() returned rsp_pkt->err=4", 5000));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
     }},
    {"errcode on a notification packet: not sent, logged",
     [](NuvrevFaults &t) {
         int n = ++t.serial;
         syslog_mark();
         ASSERT_TRUE(t.inject(bmc_agentx_packet(marked_notify(n), SNMP_AGENTX, 3)));
         EXPECT_TRUE(syslog_wait_for("bmc_recv ERROR: errno is [0x3]", 5000));
         t.recovers();
         EXPECT_EQ(t.udp.seen(marker(n)), 0);
     }},
    {"short greeting answer: a failed attempt, then connected", cut_greeting(16)},
    {"empty greeting answer: a failed attempt, then connected", cut_greeting(0)},
    {"short farewell answer: logged, the next session connects",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.sim, "all short 16 once", NUV_HELLO));
         syslog_mark();
         ASSERT_TRUE(bmcsim_ctl_ok(t.sim, "reset"));
         EXPECT_TRUE(syslog_wait_for("go_bye(): read() bytes=16 < len=4084", 5000));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
     }},
    {"short and oversized packets in the session: dropped, each with its line",
     [](NuvrevFaults &t) {
         Bytes pdu = marked_notify(++t.serial);
         syslog_mark();
         ASSERT_TRUE(t.inject(Bytes(7, 0x94)));
         ASSERT_TRUE(t.inject(bmc_agentx_packet({})));
         Bytes big_pktsize = bmc_agentx_packet(pdu);
         put_le16(big_pktsize.data(), 4000);
         ASSERT_TRUE(t.inject(big_pktsize));
         Bytes long_len = bmc_agentx_packet(pdu);
         long_len.resize(4096);
         put_le16(long_len.data(), 4096);
         put_le32(long_len.data() + 12, 4081);
         ASSERT_TRUE(t.inject(long_len));
         Bytes past_end = bmc_agentx_packet(pdu);
         put_le32(past_end.data() + 12, static_cast<uint32_t>(past_end.size() + 1));
         ASSERT_TRUE(t.inject(past_end));
         EXPECT_TRUE(syslog_wait_for("bmc_recv(): agentx_resp_len " +
                                         std::to_string(past_end.size() + 1) + " > expected",
                                     5000));
         EXPECT_EQ(lines_with("vrkzo return rc <= 16 [7]"), 1);
         EXPECT_EQ(lines_with("vrkzo return rc <= 16 [16]"), 1);
         EXPECT_EQ(lines_with("bmc_recv ERROR: errno is [0xb]"), 1);
         EXPECT_EQ(lines_with("bmc_recv(): agentx_resp_len 4081 > expected: size=4080"), 1);
         EXPECT_EQ(lines_with("bmc_recv ERROR: errno is [0x5a]"), 2);
         EXPECT_EQ(t.udp.seen(marker(t.serial)), 0);
     }},
    {"garbage packets from the BMC: no crash, the session goes on",
     [](NuvrevFaults &t) {
         for (uint32_t i = 0; i < 40; i++) {
             Bytes junk = faults_garbage(17 + (i * 397) % 4000, i + 1);
             if (i % 2 == 0 && junk.size() >= 20) {
                 put_le16(junk.data(), static_cast<uint16_t>(junk.size()));
                 put_le16(junk.data() + 4, SNMP_AGENTX);
                 put_le32(junk.data() + 8, 0);
                 put_le32(junk.data() + 12, static_cast<uint32_t>(junk.size() - 16));
                 junk[16] = 1;
                 junk[17] = 12; // a Notify-PDU with garbage behind its type
             }
             ASSERT_TRUE(t.inject(junk));
         }
     }},
    {"hang-up during the greeting: attempts fail, the next channel connects",
     [](NuvrevFaults &t) {
         ASSERT_TRUE(bmcsim_fault(t.sim, "all hangup once", NUV_HELLO));
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for("do_hello_rev(): Failed", 5000));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
     }},
    {"hang-up in the session: farewell to nobody, connected again at once",
     [](NuvrevFaults &t) {
         syslog_mark();
         t.new_session();
         EXPECT_TRUE(syslog_wait_for("reverse mode: main nuvrev: HUP exit. bmc_fd exit", 5000));
         EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
     }},
};

class BmcFault : public NuvrevFault
{
};

TEST_P(BmcFault, EndsOnlyItsSessionAndTheNextOneConnects)
{
    run_fault();
}

INSTANTIATE_TEST_SUITE_P(NuvrevFaults, BmcFault, ::testing::ValuesIn(BMC_FAULTS), LabelName());

// Killed while the session is connected, started again with every channel
// held, then the channels released: the session retries without limit and
// connects once a channel is free.
TEST_F(NuvrevFaults, EmulatorKilledAndStartedAgainWithEveryChannelHeld)
{
    ASSERT_NO_FATAL_FAILURE(start());
    syslog_mark();
    ASSERT_EQ(kill(sim.pid, SIGKILL), 0);
    waitpid(sim.pid, nullptr, 0);
    sim.pid = -1;
    EXPECT_TRUE(syslog_wait_for("reverse mode: main nuvrev: HUP exit. bmc_fd exit", 5000));
    EXPECT_TRUE(
        syslog_wait_for("reverse mode: bmc_init() Failed. Sleeping then retrying...", 5000));

    ASSERT_TRUE(bmcsim_start(sim, {"--held", "0-15"}));
    syslog_mark();
    EXPECT_TRUE(syslog_wait_for("kzo_chrdev: Failed: no available Varo Kzo channels", 5000));
    EXPECT_EQ(lines_with(CONNECTED), 0);
    EXPECT_TRUE(faults_held_channels(sim).empty());
    for (int n = 0; n < 16; n++)
        ASSERT_TRUE(bmcsim_ctl_ok(sim, "release " + std::to_string(n)));
    EXPECT_TRUE(syslog_wait_for(CONNECTED, 5000));
    after_each();
}

const Fault AGENT_FAULTS[] = {
    {"leaves in the middle of a PDU: the whole ones before are sent, the part is not",
     [](NuvrevFaults &t) {
         int whole = ++t.serial;
         int part = ++t.serial;
         Bytes cut = marked_notify(part);
         Bytes bytes = marked_notify(whole);
         bytes.insert(bytes.end(), cut.begin(), cut.end() - 5);
         syslog_mark();
         int fd = agent_connect();
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(agent_write(fd, bytes));
         close(fd);
         EXPECT_TRUE(t.udp.wait_seen(marker(whole)));
         EXPECT_TRUE(syslog_wait_for("reverse mode: nuv_rev_proxy_qel: HUP exit", 5000));
         t.recovers();
         EXPECT_EQ(t.udp.seen(marker(part)), 0);
     }},
    {"floods PDUs: every one is sent, once",
     [](NuvrevFaults &t) {
         constexpr int N = 1000;
         int first = t.serial + 1;
         Bytes flood;
         for (int i = 0; i < N; i++) {
             Bytes pdu = marked_notify(++t.serial, i % 2 == 0);
             flood.insert(flood.end(), pdu.begin(), pdu.end());
         }
         int fd = agent_connect();
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(agent_write(fd, flood));
         bool all = wait_until(
             [&] {
                 for (int n = first; n < first + N; n++) {
                     if (t.udp.seen(marker(n)) == 0)
                         return false;
                 }
                 return true;
             },
             30000);
         close(fd);
         EXPECT_TRUE(all);
         for (int n = first; n < first + N; n++)
             ASSERT_EQ(t.udp.seen(marker(n)), 1) << marker(n);
     }},
    {"sends garbage: nothing breaks, the next agent is served",
     [](NuvrevFaults &) {
         int fd = agent_connect();
         ASSERT_GE(fd, 0);
         agent_write(fd, faults_garbage(65536, 3));
         ASSERT_TRUE(wait_consumed(fd)) << "the listener neither read it all nor left";
         close(fd);
     }},
    {"sends a garbage PDU between two good ones: both good ones are sent",
     [](NuvrevFaults &t) {
         int a = ++t.serial;
         int b = ++t.serial;
         Bytes junk = faults_garbage(300, 11);
         Bytes bad = AgentxPdu().pdu(); // a Notify-PDU header ...
         put_be32(bad.data() + 16, static_cast<uint32_t>(junk.size()));
         bad.insert(bad.end(), junk.begin(), junk.end()); // ... of garbage
         Bytes bytes = marked_notify(a);
         bytes.insert(bytes.end(), bad.begin(), bad.end());
         Bytes last = marked_notify(b);
         bytes.insert(bytes.end(), last.begin(), last.end());
         int fd = agent_connect();
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(agent_write(fd, bytes));
         EXPECT_TRUE(t.udp.wait_seen(marker(a)));
         EXPECT_TRUE(t.udp.wait_seen(marker(b)));
         close(fd);
     }},
};

class AgentFault : public NuvrevFault
{
};

TEST_P(AgentFault, EndsOnlyItsConnection)
{
    run_fault();
}

INSTANTIATE_TEST_SUITE_P(NuvrevFaults, AgentFault, ::testing::ValuesIn(AGENT_FAULTS), LabelName());

// The scripted BMC of channel 15, for what the emulator cannot do.
class NuvrevScripted : public NuvrevTest
{
};

// Empty and overlong packets.
TEST_F(NuvrevScripted, EmptyAndOverlongPacketsAreDroppedAndTheSessionGoesOn)
{
    debug_on();
    ASSERT_NO_FATAL_FAILURE(start_all());
    syslog_mark();
    Bytes pdu = notify_pdu(ENTERPRISE + ".0.9");
    ASSERT_TRUE(bmc.send({}));
    Bytes overlong = bmc_agentx_packet(pdu);
    overlong.resize(6000);
    put_le16(overlong.data(), 6000);
    ASSERT_TRUE(bmc.send(overlong));
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(pdu)));
    ASSERT_TRUE(sink.wait_count(1));
    EXPECT_TRUE(syslog_wait_for("bmc_recv ERROR: readMP() returns rc [0]", 5000));
    EXPECT_TRUE(syslog_wait_for("bmc_recv ERROR: pktsize [6000] grtr rc [4096]", 5000));
    EXPECT_EQ(lines_with("HUP exit"), 0);
    // One more trap, behind them in the channel: once it is there, any trap
    // of the dropped packets would be there too.
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.10"))));
    ASSERT_TRUE(sink.wait_count(2));
    std::vector<LoggedTrap> traps = sink.traps();
    ASSERT_EQ(traps.size(), 2u);
    EXPECT_EQ(traps[0].specific, 9);
    EXPECT_EQ(traps[1].specific, 10);
}

// A BMC that announces more greeting answers than it sends, then stays
// silent: a whole set of 30 silent waits ends the greeting as done (as if
// the BMC had not answered at all), and the session goes on to connect.
TEST_F(NuvrevScripted, GreetingThatAnnouncesMoreThanComesEndsAfterASilentSetOfWaits)
{
    debug_on();
    bmc.set_policy([](const Bytes &request) -> std::vector<Bytes> {
        if (pkt_u16(request, 4) == NUV_HELLO && pkt_u16(request, 8) == NUV_HELLO_REV)
            return {bmc_rev_answer(pkt_u16(request, 2), 0, 3, 20)};
        return RevBmc::default_answers(request);
    });
    write_snmp_xml(snmp_xml("127.0.0.1@162 public"));
    write_localcli("192.0.2.7");
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_TRUE(bmc.start());
    ASSERT_TRUE(sink.start());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(bmc.wait_connected(1));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // One set of 30 waits of 10 s, divided by 1000 here; then no more.
    EXPECT_GE(waited.count(), 300);
    std::vector<RevBmc::Packet> controls = bmc.controls();
    ASSERT_EQ(controls.size(), 2u) << "one greeting, one connect";
    EXPECT_EQ(pkt_u16(controls[1].bytes, 8), 3);
    EXPECT_EQ(controls[1].connection, 1) << "on the same channel";
    EXPECT_EQ(lines_with("Failed"), 0);
    ASSERT_TRUE(bmc.send(bmc_agentx_packet(notify_pdu(ENTERPRISE + ".0.9"))));
    EXPECT_TRUE(sink.wait_count(1));
}

struct XmlCase {
    const char *label;
    std::function<void()> make; // writes (or removes) /etc/vmware/snmp.xml
    bool runs;
};

// A failing case names itself by its label.
void PrintTo(const XmlCase &c, std::ostream *os)
{
    *os << c.label;
}

std::string huge_xml()
{
    // Several MiB: comment lines, lines longer than the 4096-byte line
    // buffer, and the two lines that matter at the very end.
    std::string s = "<config>\n";
    std::string filler(180, 'x');
    while (s.size() < (6u << 20)) {
        s += "<!-- " + filler + " -->\n";
        if (s.size() % 7 == 0)
            s += std::string(9000, 'y') + "\n";
    }
    s += "<snmpSettings><enable>true</enable>\n";
    s += "<targets>127.0.0.1@162 huge</targets>\n</snmpSettings></config>\n";
    return s;
}

const XmlCase XML_CASES[] = {
    {"missing", [] { unlink(SNMP_XML); }, false},
    {"empty", [] { write_xml(""); }, false},
    {"a directory",
     [] {
         unlink(SNMP_XML);
         mkdir(SNMP_XML, 0755);
     },
     false},
    {"binary",
     [] {
         Bytes junk = faults_garbage(200000, 5);
         write_xml(std::string(junk.begin(), junk.end()));
     },
     false},
    {"binary, zero bytes included, around the two lines that matter",
     [] {
         Bytes junk = faults_garbage(100000, 6);
         std::string s(junk.begin(), junk.end());
         s += "\n<enable>true</enable>\n<targets>127.0.0.1@162 public</targets>\n";
         s += std::string(junk.begin(), junk.end());
         write_xml(s);
     },
     true},
    {"huge (6 MiB)", [] { write_xml(huge_xml()); }, true},
};

class SnmpXml : public NuvrevFaults, public ::testing::WithParamInterface<XmlCase>
{
};

TEST_P(SnmpXml, IsReadWithoutHarm)
{
    const XmlCase &c = GetParam();
    write_localcli("192.0.2.7");
    ASSERT_TRUE(bmcsim_start(sim, {"--var", "RZHVM6=01"}));
    ASSERT_TRUE(udp.start());
    c.make();
    syslog_mark();
    ASSERT_TRUE(daemon.start());
    if (c.runs) {
        EXPECT_TRUE(syslog_wait_for(CONNECTED, 10000)) << daemon.output();
        int n = ++serial;
        ASSERT_TRUE(wait_until([&] { return notify(marked_notify(n)); }, 5000));
        EXPECT_TRUE(udp.wait_seen(marker(n)));
        daemon.stop();
        for (pid_t p : faults_processes(PROGRAM))
            kill(p, SIGKILL); // the listener, in a session of its own
    } else {
        EXPECT_TRUE(
            syslog_wait_for("ESXi Host SNMP disabled. Cannot run NUV Reverse Proxy.", 5000));
        // Idle: the restart marker ends it with status 1.
        nuvrev_touch(RESTART);
        EXPECT_TRUE(daemon.wait_exit(10000));
        EXPECT_EQ(daemon.status, 1);
        EXPECT_FALSE(nuvrev_file_exists(RESTART));
    }
    EXPECT_TRUE(wait_until([] { return faults_processes(PROGRAM).empty(); }, 10000));
    // A killed listener is the sandbox's first process's to reap.
    EXPECT_TRUE(faults_no_zombies());
}

INSTANTIATE_TEST_SUITE_P(NuvrevFaults, SnmpXml, ::testing::ValuesIn(XML_CASES), LabelName());

// Stop requests count by their existence alone (stat follows a link): a
// link to a file and a file of another owner stop their side, a dangling
// link does not; obeying removes the link, never what it points to.
TEST_F(NuvrevFaults, StopRequestsThatAreLinksOrBelongToAnotherUser)
{
    ASSERT_NO_FATAL_FAILURE(start());
    nuvrev_touch("/tmp/target");

    // Dangling links stop nothing.
    ASSERT_EQ(symlink("/tmp/none", BMC_STOP), 0);
    ASSERT_EQ(symlink("/tmp/none", QEL_STOP), 0);
    int fd = agent_connect(); // the listener looks at its request only while serving
    ASSERT_GE(fd, 0);
    // Many poll cycles of both sides, each of which looks at its request.
    EXPECT_TRUE(wait_process_sleeps(daemon.pid, 20));
    EXPECT_TRUE(wait_process_sleeps(listener, 20));
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(faults_processes(PROGRAM).size(), 2u);
    unlink(BMC_STOP);
    unlink(QEL_STOP);

    // The agent side: a file owned by another user. It appears with its
    // owner (made under another name, then renamed): the listener, which
    // looks every poll cycle, would take a file of root's made in place
    // before its owner changes.
    syslog_mark();
    const std::string made = std::string(QEL_STOP) + ".new";
    nuvrev_touch(made.c_str());
    ASSERT_EQ(chown(made.c_str(), 65534, 65534), 0);
    ASSERT_EQ(rename(made.c_str(), QEL_STOP), 0);
    EXPECT_TRUE(syslog_wait_for(
        "nuv_rev_proxy: Detected request to disable and stop NUV Reverse mode for QEL.", 5000));
    EXPECT_TRUE(wait_until([] { return faults_processes(PROGRAM).size() == 1; }, 5000));
    EXPECT_FALSE(nuvrev_file_exists(QEL_STOP));
    close(fd);

    // The BMC side: a link to a file.
    ASSERT_EQ(symlink("/tmp/target", BMC_STOP), 0);
    EXPECT_TRUE(daemon.wait_exit(5000));
    EXPECT_EQ(daemon.status, 1);
    EXPECT_TRUE(syslog_wait_for("proxy_bmc_rev: Detected request to disable and stop", 10000));
    EXPECT_FALSE(nuvrev_file_exists(BMC_STOP));
    EXPECT_TRUE(nuvrev_file_exists("/tmp/target")) << "only the link is removed";
    EXPECT_TRUE(faults_held_channels(sim).empty()) << "the farewell released the channel";
    EXPECT_TRUE(faults_no_zombies());
}

} // namespace
