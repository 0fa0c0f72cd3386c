// The forward daemon serving sub-agent connections, inside the sandbox,
// against bmcsim: the supervisor's count file and give-up, the ends of a
// connection, both relays, and the BMC's log lines and shutdown orders.
// This uses the test build, in which every wait of the daemon is 1000
// times shorter (a greeting without its answer ends after 0.3 s).
#include <dirent.h>
#include <gtest/gtest.h>

#include "proxy/bmc_requests.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvd_system.h"

namespace
{

// Drives a real daemon process from both ends: a test plays the sub-agent on the socket and uses
// bmcsim to play the BMC, then compares the packets, log lines, files and processes left behind.
// The fixture starts the simulator, and the test body starts the daemon, so that files can be
// prepared first. bmcsim's packet record runs on across the sessions of one test, so expected
// counts are cumulative. Log checks need syslog_mark() before the action they watch, since
// searches and counts begin at the mark. The daemon forks a child for a connection, and that child
// forks the shutdown timers, so several tests walk two levels of processes.
constexpr int CH = 15; // the first channel the daemon tries

const std::string GIVE_UP = "Unable to communicate to Kzo.  Please manually reset Kzo.  After "
                            "it completes, please restart QEL.";

Bytes shutdown_order(uint16_t seqno, uint32_t action, int32_t delay, const std::string &reason)
{
    // The reason travels with its terminating NUL, so even an empty reason makes a payload of one
    // byte.
    Bytes r(reason.begin(), reason.end());
    r.push_back(0);
    return channel_packet(TLNK_SHUTDOWN, seqno, action, static_cast<uint32_t>(delay), r);
}

// Holds the simulator, the daemon and at most one sub-agent socket for a test. A test that closes
// the socket itself must set agent back to -1, or TearDown closes that descriptor number a second
// time.
class ConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Checked before anything is started: a failed ASSERT in SetUp skips the test body, so no
        // daemon runs and no system file is touched outside the sandbox.
        ASSERT_TRUE(inside_sandbox());
        ASSERT_TRUE(bmcsim_start(bmc));
        debug_files_on();
    }
    void TearDown() override
    {
        // This also runs after a failed ASSERT in the body, so it has to cope with a test that
        // stopped at any point. The agent goes first, then the daemon, and the simulator it talks
        // to last.
        if (agent >= 0)
            close(agent);
        daemon_stop(daemon);
        bmcsim_stop(bmc);
    }

    // Not part of SetUp, because some tests must plant or remove files before the daemon starts
    // and others start it once per case.
    void start_daemon() { ASSERT_TRUE(daemon_serving(daemon, NUVD_FAST_PATH)); }

    // Connects a sub-agent and opens its session: the channel is claimed
    // and greeted, and the Open-PDU reaches the BMC.
    void open_session(int opens_before = 0)
    {
        agent = agent_connect();
        ASSERT_GE(agent, 0);
        ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_OPEN_PDU, 1, counting(8))));
        // The packet count covers earlier sessions too, so a caller on its second session passes 1
        // and waits for 2.
        ASSERT_TRUE(wait_host_packets(bmc, SNMP_AGENTX, opens_before + 1));
    }

    BmcsimRun bmc;
    DaemonRun daemon;
    int agent = -1;
};

// One state of the count file and whether the daemon should give up on the connection that
// follows.
struct CountCase {
    const char *label;
    const char *content; // nullptr: no count file
    bool gives_up;
};

TEST_F(ConnectionTest, CountFileDecidesWhetherTheNextConnectionIsServed)
{
    // The limit lies between 7 and 8. A missing or empty file counts as no failures, and "12 "
    // carries the trailing space that the daemon writes itself when it counts a failed greeting.
    const CountCase cases[] = {
        {"7 failures", "7\n", false}, {"no file", nullptr, false},    {"empty file", "", false},
        {"8 failures", "8\n", true},  {"12 failures", "12 \n", true},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.label);
        start_daemon();
        // The file is changed with the daemon already running, so the outcome shows that the count
        // is read when a connection comes, not at startup.
        if (c.content == nullptr)
            unlink(HELLO_COUNT_FILE);
        else
            write_file(HELLO_COUNT_FILE, c.content);
        syslog_mark();
        int s = agent_connect();
        ASSERT_GE(s, 0);
        if (c.gives_up) {
            // Giving up ends the daemon itself and not just a child, which is why this branch has
            // no daemon_stop().
            EXPECT_EQ(daemon_wait(daemon, 5000), 0);
            EXPECT_TRUE(path_exists(GIVE_UP_FILE));
            std::string count = read_file(HELLO_COUNT_FILE);
            // rfind() with position 0 can match only at the start, so this is a prefix test: the
            // message is appended and the old count kept.
            EXPECT_EQ(count.rfind(c.content, 0), 0u) << "the first line stays";
            EXPECT_NE(count.find("\n" + GIVE_UP + "\n"), std::string::npos) << count;
            EXPECT_EQ(std::count(count.begin(), count.end(), '\n'), 3) << "count, date, message";
            // The counts below are exact, so the log has to be complete before it is read.
            ASSERT_TRUE(syslog_sync());
            int alerts = 0, errors = 0;
            for (const SyslogLine &l : syslog_since_mark()) {
                // Each comparison adds 0 or 1. The same text is expected once at each of two
                // levels.
                alerts += l.level == "alert" && l.text == GIVE_UP;
                errors += l.level == "err" && l.text == GIVE_UP;
                EXPECT_EQ(l.text.find("NUVD Proxy Connected"), std::string::npos);
            }
            EXPECT_EQ(alerts, 1);
            EXPECT_EQ(errors, 1);
            // Removed so that the next give-up case cannot pass on the file left by this one.
            unlink(GIVE_UP_FILE);
        } else {
            EXPECT_TRUE(syslog_wait_for("[nuvd]: NUVD Proxy Connected. ", 5000));
            daemon_stop(daemon);
        }
        close(s);
    }
}

TEST_F(ConnectionTest, StaleSocketFileIsReplaced)
{
    // If the directory is already there, mkdir() fails and changes nothing. The plain file must be
    // in place before the start, because binding a Unix socket to an existing path fails until
    // that path is removed.
    mkdir("/opt/qeld/sockets/agentx", 0700);
    write_file(AGENT_SOCKET, "left over");
    start_daemon();
    agent = agent_connect();
    EXPECT_GE(agent, 0);
}

TEST_F(ConnectionTest, HangUpBeforeAnyOpenSaysFarewellToNoChannel)
{
    start_daemon();
    syslog_mark();
    agent = agent_connect();
    ASSERT_GE(agent, 0);
    // Hanging up earlier could test a connection that had not been taken up yet; this line shows
    // that it was.
    ASSERT_TRUE(syslog_wait_for("NUVD Proxy Connected", 5000));
    close(agent);
    agent = -1;
    EXPECT_TRUE(syslog_wait_for("Received POLLHUP on fd_index[0]", 5000));
    // Errno 9 is EBADF: the farewell is attempted, but there is no open channel descriptor to
    // write it to.
    EXPECT_TRUE(syslog_wait_for("go_bye(): Failed: Writing SNMP_HELLO_BYE send=-1 errno =9", 5000));
    EXPECT_TRUE(host_packets(bmc, CH).empty()) << "no channel was claimed";
}

TEST_F(ConnectionTest, HangUpAfterOpenSaysFarewellAndReleasesTheChannel)
{
    start_daemon();
    open_session();
    close(agent);
    agent = -1;
    // Greeting and farewell share the command SNMP_HELLO, so a count of two means that both have
    // arrived.
    ASSERT_TRUE(wait_host_packets(bmc, SNMP_HELLO, 2));
    std::vector<BmcsimEvent> hellos;
    for (const BmcsimEvent &e : host_packets(bmc, CH)) {
        if (e.cmdno == SNMP_HELLO)
            hellos.push_back(e);
    }
    ASSERT_EQ(hellos.size(), 2u);
    // The two packets differ only in bytes 8 and 9, 0100 for the greeting and 0200 for the
    // farewell. Bytes 2 and 3 hold the seqno, which is 0 in both.
    EXPECT_EQ(hellos[0].hex, "0c00000093000d0001000400") << "hello, seqno 0";
    EXPECT_EQ(hellos[1].hex, "0c00000093000d0002000400") << "bye, seqno 0";
    // The release is a separate event that may come after the farewell, so it is waited for.
    EXPECT_TRUE(bmcsim_wait_events(
        bmc,
        [](const std::vector<BmcsimEvent> &ev) {
            return std::any_of(ev.begin(), ev.end(), [](const BmcsimEvent &e) {
                return e.event == "release" && e.channel == CH;
            });
        },
        5000));
}

TEST_F(ConnectionTest, CloseIsAnsweredLocallyAndTheNextConnectionStartsAfresh)
{
    start_daemon();
    syslog_mark();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        open_session(round);
        Bytes close_pdu = agentx_pdu(AGENTX_CLOSE_PDU, 7, {1, 0, 0, 0});
        ASSERT_TRUE(agent_send(agent, close_pdu));
        // The answer takes the Close's packetID plus one, here 7 + 1 = 8.
        EXPECT_EQ(agent_recv(agent, 5000), agentx_pdu(AGENTX_RESPONSE_PDU, 8, {0, 0, 0, 0}));
        EXPECT_TRUE(agent_closed(agent, 5000));
        close(agent);
        agent = -1;
        // Two SNMP_HELLO packets per round: 2 after the first, 4 after the second.
        ASSERT_TRUE(wait_host_packets(bmc, SNMP_HELLO, 2 * (round + 1)));
        EXPECT_TRUE(
            syslog_wait_for("Child: DEBUG: restart#[" + std::to_string(round) + "]", 10000));
    }
    // Each connection numbers from 0: hello 0, Open 1, Close 2, bye 0 (the
    // second may land on another channel while the first waits for its
    // farewell's answer).
    std::vector<long> seqnos;
    // Read over all channels, since the second session need not get the same one as the first.
    for (const BmcsimEvent &e : host_packets(bmc)) {
        if (e.svc == PKT_SVC_PROXY)
            seqnos.push_back(e.seqno);
    }
    EXPECT_EQ(seqnos, (std::vector<long>{0, 1, 2, 0, 0, 1, 2, 0}));
}

TEST_F(ConnectionTest, BmcPacketsReachTheSubAgentUnchangedOrNotAtAll)
{
    start_daemon();
    open_session();
    Bytes first = agentx_pdu(AGENTX_RESPONSE_PDU, 1, counting(12));
    Bytes refused = agentx_pdu(AGENTX_RESPONSE_PDU, 2, counting(12));
    Bytes unknown = agentx_pdu(AGENTX_RESPONSE_PDU, 3, counting(12));
    syslog_mark();
    // The third argument is the error code: 0 here, 5 in the refused packet below. Each PDU is 20
    // bytes of header plus 12 of payload, which gives the 32.
    ASSERT_TRUE(bmc_inject(bmc, CH, channel_packet(SNMP_AGENTX_REPLY, 0, 0, 32, first)));
    ASSERT_TRUE(bmc_inject(bmc, CH, channel_packet(SNMP_AGENTX_REPLY, 0, 5, 32, refused)));
    ASSERT_TRUE(bmc_inject(bmc, CH, channel_packet(SNMP_AGENTX, 0, 0, 0, {})));
    // A command number the daemon has no special case for is still relayed when it carries a
    // payload and no error.
    ASSERT_TRUE(bmc_inject(bmc, CH, channel_packet(0x0194, 0, 0, 32, unknown)));
    // A stream may deliver the PDUs in one piece or several, so the pieces are gathered up to 64
    // bytes. A relayed refused PDU would sit second in those 64 bytes and fail the comparison.
    Bytes got;
    wait_until(
        [&] {
            Bytes more = agent_recv(agent, 100);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= first.size() + unknown.size();
        },
        5000);
    EXPECT_EQ(got, cat({first, unknown}));
    EXPECT_TRUE(syslog_wait_for("bmc_recv ERROR: errno is [0x5]", 10000));
}

TEST_F(ConnectionTest, SubAgentStreamIsCutIntoWholePdusHoweverItArrives)
{
    start_daemon();
    open_session();
    Bytes split = agentx_pdu(5, 10, counting(60));
    Bytes first = agentx_pdu(5, 11, counting(4));
    Bytes second = agentx_pdu(AGENTX_RESPONSE_PDU, 12, counting(8));
    Bytes oversized = agentx_pdu(6, 13, Bytes(5000, 0x55));
    Bytes good = agentx_pdu(6, 14, counting(12));
    syslog_mark();
    // One PDU over three writes, two PDUs in one write, a PDU too long to
    // carry over two writes (passed over, with one error line), then a good
    // one framed behind it.
    // Each part is read before the next is written.
    ASSERT_TRUE(agent_send(agent, Bytes(split.begin(), split.begin() + 3)));
    // The first 3 bytes are less than the 20-byte header, so the length is not known yet. The next
    // part reaches byte 50 of 80, with the header whole and the payload not. Without these waits
    // the parts could merge into one read.
    ASSERT_TRUE(wait_consumed(agent));
    ASSERT_TRUE(agent_send(agent, Bytes(split.begin() + 3, split.begin() + 50)));
    ASSERT_TRUE(wait_consumed(agent));
    ASSERT_TRUE(agent_send(agent, Bytes(split.begin() + 50, split.end())));
    ASSERT_TRUE(agent_send(agent, cat({first, second})));
    ASSERT_TRUE(agent_send(agent, Bytes(oversized.begin(), oversized.begin() + 2000)));
    // The line appears with 2000 of the 5020 bytes sent, so the daemon judges by the length in the
    // header. It then has to skip the other 3020 bytes to find the next PDU.
    ASSERT_TRUE(syslog_wait_for("proxy_socket(): p_count [5020] exceeds MAX AgentX Pkt Size "
                                "[4080]. Passing over the whole PDU",
                                5000));
    ASSERT_TRUE(agent_send(agent, Bytes(oversized.begin() + 2000, oversized.end())));
    ASSERT_TRUE(agent_send(agent, good));
    // The four are the Open, split, first and good. The PDU named second is a Response and travels
    // as SNMP_AGENTX_REPLY, hence the separate wait.
    ASSERT_TRUE(wait_host_packets(bmc, SNMP_AGENTX, 4));
    ASSERT_TRUE(wait_host_packets(bmc, SNMP_AGENTX_REPLY, 1));

    // The PDUs as carried, in hex, with each packet's zero padding.
    std::vector<std::string> carried;
    for (const BmcsimEvent &e : host_packets(bmc)) {
        if (e.cmdno == SNMP_AGENTX || e.cmdno == SNMP_AGENTX_REPLY) {
            EXPECT_EQ(e.pktsize, 0);
            EXPECT_EQ(e.len % 16, 0);
            // 32 hex digits are the 16 bytes of packet header in front of the PDU.
            carried.push_back(e.hex.substr(32));
        }
    }
    // Rounds header plus PDU up to a multiple of 16, then takes the header off again. A PDU of 24
    // bytes makes 40, rounded to 48, so it is carried as 32 bytes, or 64 digits, of which the last
    // 16 are padding.
    auto padded = [](const Bytes &pdu) {
        std::string h = to_hex(pdu);
        h.resize(((16 + pdu.size() + 15) / 16 * 16 - 16) * 2, '0');
        return h;
    };
    std::vector<std::string> expected = {padded(agentx_pdu(AGENTX_OPEN_PDU, 1, counting(8))),
                                         padded(split), padded(first), padded(second),
                                         padded(good)};
    EXPECT_EQ(carried, expected);
    // The oversized PDU came in two parts, yet it is reported once.
    EXPECT_EQ(syslog_count("proxy_socket(): p_count [5020] exceeds MAX AgentX Pkt Size [4080]"), 1);
}

TEST_F(ConnectionTest, BmcLogLineIsLoggedLiterallyAndAnswered)
{
    start_daemon();
    open_session();
    syslog_mark();
    // The percent signs would be altered or misread if the daemon used the text as a format
    // string.
    std::string text = "PSU 1 at 100%d %s";
    Bytes log = channel_packet(TLNK_OVL_LOG, 3, 0, 0, Bytes(text.begin(), text.end()));
    // Unlike a shutdown reason, this text gets no NUL, so its length, 17 here, is written into
    // bytes 8 and 9 of the header.
    put_le16(log.data() + 8, static_cast<uint16_t>(text.size()));
    ASSERT_TRUE(bmc_inject(bmc, CH, log));
    SyslogLine line;
    ASSERT_TRUE(syslog_wait_for(text, 5000, &line));
    EXPECT_EQ(line.level, "alert");
    EXPECT_EQ(line.text, text);
    ASSERT_TRUE(wait_host_packets(bmc, TLNK_OVL_LOG_REPLY, 1));
}

TEST_F(ConnectionTest, ShutdownOrderRunsTheCommandAfterItsDelay)
{
    start_daemon();
    open_session();
    ASSERT_TRUE(
        bmc_inject(bmc, CH, shutdown_order(65535, SHUTDOWN_ACTION_REBOOT, 12, "fan failure")));
    ASSERT_TRUE(wait_host_packets(bmc, TLNK_SHUTDOWN_REPLY, 1));
    for (const BmcsimEvent &e : host_packets(bmc, CH)) {
        if (e.cmdno == TLNK_SHUTDOWN_REPLY) {
            // Bytes 2 and 3 hold the reply's seqno, the order's number plus one in 16 bits.
            EXPECT_EQ(e.hex, "0c00000095810d0000000000") << "seqno 65535 + 1 wraps to 0";
        }
    }
    EXPECT_TRUE(
        wait_until([] { return sandbox_calls() == std::vector<std::string>{"reboot"}; }, 5000));
    EXPECT_TRUE(syslog_wait_for("The host is being rebooted due to fan failure.", 10000));
    // The next packet the daemon numbers takes 1.
    ASSERT_TRUE(agent_send(agent, agentx_pdu(6, 2)));
    ASSERT_TRUE(wait_host_packets(bmc, SNMP_AGENTX, 2));
    // The order's number carries over into the daemon's own numbering: the reply took 0, so this
    // PDU gets 1.
    EXPECT_EQ(host_packets(bmc, CH).back().seqno, 1);
}

// The daemon's connection child (its only child once a session is open).
pid_t connection_child(pid_t daemon)
{
    // Polls until there is exactly one child, and returns -1 if that does not happen within the
    // time, so callers must check the result before using it as a pid.
    std::vector<pid_t> c;
    wait_until([&] { return (c = faults_children(daemon)).size() == 1; }, 5000);
    return c.size() == 1 ? c[0] : -1;
}

// One timer at most: it takes every order and keeps the one that comes
// due first, an order that comes due later says so, and the abort ends
// them all, and the timer with them. Nothing runs.
TEST_F(ConnectionTest, EveryOrderGoesToTheOneTimerAndAbortEndsIt)
{
    start_daemon();
    open_session();
    pid_t child = connection_child(daemon.pid);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(bmc_inject(bmc, CH, shutdown_order(1, SHUTDOWN_ACTION_REBOOT, 900, "first")));
    ASSERT_TRUE(wait_host_packets(bmc, TLNK_SHUTDOWN_REPLY, 1));
    std::vector<pid_t> first = faults_children(child);
    ASSERT_EQ(first.size(), 1u);
    // The timer writes its line itself, perhaps after the answer.
    EXPECT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));

    syslog_mark();
    ASSERT_TRUE(bmc_inject(bmc, CH, shutdown_order(3, 0, 1800, "second")));
    ASSERT_TRUE(wait_host_packets(bmc, TLNK_SHUTDOWN_REPLY, 2));
    EXPECT_TRUE(syslog_wait_for("System will shutdown in 1800 seconds due to second.", 10000));
    EXPECT_TRUE(syslog_wait_for("Shutdown timer ( PID [" + std::to_string(first[0]) +
                                    "]) comes due first. No new timer started.",
                                2000));
    EXPECT_EQ(faults_children(child), first) << "the later order starts nothing";

    syslog_mark();
    ASSERT_TRUE(bmc_inject(bmc, CH, shutdown_order(5, SHUTDOWN_ACTION_REBOOT, 300, "third")));
    ASSERT_TRUE(wait_host_packets(bmc, TLNK_SHUTDOWN_REPLY, 3));
    EXPECT_EQ(faults_children(child), first) << "the earlier order is the same timer's";
    EXPECT_EQ(syslog_count("comes due first"), 0);
    EXPECT_EQ(syslog_count("Shutdown timer started."), 0);

    syslog_mark();
    ASSERT_TRUE(bmc_inject(bmc, CH, shutdown_order(7, SHUTDOWN_ACTION_ABORT, 0, "all clear")));
    ASSERT_TRUE(wait_host_packets(bmc, TLNK_SHUTDOWN_REPLY, 4));
    SyslogLine aborted;
    SyslogLine terminating;
    EXPECT_TRUE(syslog_wait_for("Shutdown due to all clear has been Aborted.", 10000, &aborted));
    EXPECT_TRUE(
        syslog_wait_for("Terminating Shutdown timer ( PID [" + std::to_string(first[0]) + "])...",
                        10000, &terminating));
    syslog_sync();
    std::vector<SyslogLine> lines = syslog_since_mark();
    auto at = [&](const SyslogLine &l) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const SyslogLine &x) { return x.raw == l.raw; }) -
               lines.begin();
    };
    EXPECT_LT(at(aborted), at(terminating)) << "the abort's lines in their order";
    EXPECT_TRUE(wait_until([&] { return faults_children(child).empty(); }, 5000));
    EXPECT_EQ(syslog_count("Terminating Shutdown timer"), 1);
    EXPECT_TRUE(sandbox_calls().empty());
}

// A BMC that keeps ordering: 1,100 orders with long delays, every 100th
// one coming due earlier than the pending order. One timer takes them all,
// the child keeps no descriptor for it, and every order is answered and
// announced.
TEST_F(ConnectionTest, ThousandOrdersKeepOneTimerAndNoDescriptor)
{
    for (const char *f : {"/tmp/nuvd.text", "/tmp/tlnk.text", "/tmp/agentx.text"})
        unlink(f);
    start_daemon();
    open_session();
    pid_t child = connection_child(daemon.pid);
    ASSERT_GT(child, 0);
    // Counted while the child waits in its poll (not while it logs).
    int fds = faults_idle_fd_count(child);
    ASSERT_GE(fds, 0);
    syslog_mark();
    const int orders = 1100, batch = 50;
    int replaced = 0;
    for (int i = 0; i < orders; i++) {
        // Days in the daemon's time; each replacement comes due hours
        // earlier than the one before.
        bool earlier = i % 100 == 0;
        int delay = earlier ? 86400 - 50 * i : 86400 + i;
        replaced += earlier && i > 0;
        std::string order = "shutdown " + std::to_string(CH) + " " + std::to_string(i % 2) + " " +
                            std::to_string(delay) + " order " + std::to_string(i);
        ASSERT_TRUE(bmcsim_ctl_ok(bmc, order)) << order;
        if ((i + 1) % batch == 0) {
            ASSERT_TRUE(wait_host_packets(bmc, TLNK_SHUTDOWN_REPLY, i + 1, 10000)) << i;
        }
    }
    EXPECT_TRUE(wait_until([&] { return faults_children(child).size() == 1; }, 5000))
        << faults_children(child).size() << " timers";
    EXPECT_EQ(faults_idle_fd_count(child), fds);
    EXPECT_EQ(syslog_count(" seconds due to order "), orders);
    EXPECT_EQ(syslog_count("Terminating Shutdown timer"), 0);
    EXPECT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));
    EXPECT_EQ(syslog_count("Shutdown timer started."), 1);
    EXPECT_EQ(syslog_count("comes due first. No new timer started."), orders - 1 - replaced);

    ASSERT_TRUE(bmc_inject(bmc, CH, shutdown_order(1, SHUTDOWN_ACTION_ABORT, 0, "calm")));
    ASSERT_TRUE(wait_host_packets(bmc, TLNK_SHUTDOWN_REPLY, orders + 1));
    EXPECT_TRUE(wait_until([&] { return faults_children(child).empty(); }, 5000));
    EXPECT_EQ(faults_idle_fd_count(child), fds);
    EXPECT_TRUE(sandbox_calls().empty());
}

// A fault put on the BMC's answer to the greeting, and whether the session goes on in spite of it.
struct GreetingCase {
    const char *label;
    const char *fault; // on the BMC's answer to the hello
    bool connected;
};

TEST_F(ConnectionTest, GreetingAnswerDecidesWhetherTheSessionGoesOn)
{
    // An answer that arrives but is refused or cut short ends the session. One with a foreign
    // seqno is not taken as the answer, so it ends like silence: the wait runs out and the session
    // goes on.
    const GreetingCase cases[] = {
        {"errcode 1", "errcode 1", false},
        {"short answer", "short 8", false},
        {"wrong seqno: the polls run out, the greeting counts as done", "seqno 9", true},
        {"no answer", "drop", true},
    };
    for (const GreetingCase &c : cases) {
        SCOPED_TRACE(c.label);
        start_daemon();
        // The fault is used up by one answer, on whichever channel the greeting goes out.
        ASSERT_TRUE(bmcsim_fault(bmc, std::string("all ") + c.fault + " once", SNMP_HELLO));
        syslog_mark();
        agent = agent_connect();
        ASSERT_GE(agent, 0);
        ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
        if (c.connected) {
            EXPECT_TRUE(syslog_wait_for("[nuvd]: Connected to AgentX master ", 5000));
            // No failure was counted in this run, so the file lacks the space that follows the
            // digit once the daemon has reset it, as in the next test.
            EXPECT_EQ(read_file(HELLO_COUNT_FILE), "0\n");
        } else {
            EXPECT_TRUE(syslog_wait_for("No response from Kzo for Hello. [1]", 5000));
            EXPECT_TRUE(agent_closed(agent, 5000));
            // The second failing case expects 1 again and not 2, so the count starts over with
            // each start of the daemon.
            EXPECT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "1 \n"; }, 5000));
        }
        close(agent);
        agent = -1;
        daemon_stop(daemon);
        // The simulator outlives the cases, so a fault that was not used up must not reach the
        // next one.
        bmcsim_ctl_ok(bmc, "fault clear all");
    }
}

TEST_F(ConnectionTest, FailedGreetingIsCountedAndTheNextGoodOneResetsTheCount)
{
    start_daemon();
    ASSERT_TRUE(bmcsim_fault(bmc, "all errcode 1 once", SNMP_HELLO));
    agent = agent_connect();
    ASSERT_GE(agent, 0);
    ASSERT_TRUE(agent_send(agent, agentx_pdu(AGENTX_OPEN_PDU, 1)));
    EXPECT_TRUE(agent_closed(agent, 5000));
    EXPECT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "1 \n"; }, 5000));
    EXPECT_EQ(count_host_packets(bmc, SNMP_HELLO), 1) << "no farewell after a failed greeting";
    close(agent);
    agent = -1;

    // The same daemon serves this session, so the 0 below can only come from the good greeting and
    // not from a restart.
    open_session();
    EXPECT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "0 \n"; }, 5000));
}

// Processes of the sandbox in the zombie state.
int zombies()
{
    int n = 0;
    DIR *d = opendir("/proc");
    // If /proc cannot be opened, e is null at once and the function returns 0.
    while (dirent *e = d ? readdir(d) : nullptr) {
        // Entries that are not process numbers give 0 from atoi() and are skipped.
        if (atoi(e->d_name) <= 0)
            continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain one. The last parenthesis is therefore the one to search for: "7 (a) b) Z" is
        // still read as a zombie.
        size_t paren = stat.rfind(')');
        n += paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
    }
    if (d)
        closedir(d);
    return n;
}

TEST_F(ConnectionTest, ThousandSessionsLeaveNothingBehind)
{
    for (const char *f : {"/tmp/nuvd.text", "/tmp/tlnk.text", "/tmp/agentx.text"})
        unlink(f);
    start_daemon();
    // Taken before the first connection, as the figure the listening process must come back to.
    int listener_fds = faults_idle_fd_count(daemon.pid);
    ASSERT_GE(listener_fds, 0);
    for (int i = 0; i < 1000; i++) {
        int s = agent_connect();
        ASSERT_GE(s, 0) << "session " << i;
        // Both PDUs go in one send, so the daemon has to cut them apart and finish the Open before
        // the Close.
        Bytes open_close = cat({agentx_pdu(AGENTX_OPEN_PDU, 1), agentx_pdu(AGENTX_CLOSE_PDU, 2)});
        ASSERT_TRUE(agent_send(s, open_close));
        // A Close without payload is answered with a bare header of 20 bytes.
        ASSERT_EQ(agent_recv(s, 5000).size(), 20u) << "session " << i;
        ASSERT_TRUE(agent_closed(s, 5000));
        close(s);
    }
    // Every child ends once its farewell is answered.
    EXPECT_TRUE(wait_until([&] { return count_host_packets(bmc, SNMP_HELLO) == 2000; }, 10000));
    EXPECT_TRUE(wait_until(
        [&] {
            // A channel in use is listed with the word host on its line, so the wait is for a
            // listing where no channel line has it.
            std::vector<std::string> show = bmcsim_ctl(bmc, "show");
            return std::none_of(show.begin(), show.end(), [](const std::string &l) {
                return l.rfind("channel ", 0) == 0 && l.find(" host") != std::string::npos;
            });
        },
        5000))
        << "no channel is held";
    EXPECT_EQ(zombies(), 0);
    // Even one descriptor kept per session would show here as a thousand more than at the start.
    EXPECT_EQ(faults_idle_fd_count(daemon.pid), listener_fds);
}

} // namespace
