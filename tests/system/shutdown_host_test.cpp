// The host's one pending shutdown with the real daemons (the *_fast
// builds) against bmcsim, inside the sandbox: an order on one nuvd
// connection aborted on another after the first has gone, orders on five
// connections at once, orders and aborts across nuvd's and nuvrev's
// channels, and an abort that comes once the command has started. A
// sampler watches the timers' sockets all along: never more than one where
// no order replaces another.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "proxy/bmc_requests.h"
#include "tests/support/named_cases.h"
#include "tests/support/shutdown_timers.h"
#include "tests/system/faults_support.h"
#include "tests/system/nuvd_system.h"

namespace
{

constexpr const char *CONNECTED = "[nuvd]: BMC Reverse Proxy Connected.";
// Ten hours in the daemons' time: 36 s in the *_fast builds, longer than
// any case here takes.
constexpr int LONG_DELAY = 36000;

Bytes shutdown_order(uint16_t seqno, uint32_t action, int32_t delay, const std::string &reason)
{
    Bytes r(reason.begin(), reason.end());
    r.push_back(0);
    return channel_packet(TLNK_SHUTDOWN, seqno, action, static_cast<uint32_t>(delay), r);
}

// Calls of the power stand-ins (nuvrev's start-up calls localcli too).
std::vector<std::string> power_calls()
{
    std::vector<std::string> out;
    for (const std::string &c : sandbox_calls()) {
        if (c.rfind("reboot", 0) == 0 || c.rfind("poweroff", 0) == 0)
            out.push_back(c);
    }
    return out;
}

class HostShutdown : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox());
        ASSERT_TRUE(bmcsim_start(bmc, {"--var", "RZHVM6=01"}));
        write_file("/etc/vmware/snmp.xml",
                   "<enable>true</enable>\n<targets>127.0.0.1@162 public</targets>\n");
        debug_files_on();
        sampler = std::thread([this] {
            while (!stop_sampling) {
                size_t n = shutdown_timer_sockets().size();
                most_sockets = std::max(most_sockets.load(), n);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override
    {
        stop_sampling = true;
        sampler.join();
        for (int a : agents)
            close(a);
        daemon_stop(nuvd);
        daemon_stop(nuvrev);
        bmcsim_stop(bmc);
    }

    void start_nuvd()
    {
        nuvd = daemon_start(NUVD_FAST_PATH);
        ASSERT_TRUE(wait_until([] { return read_file(HELLO_COUNT_FILE) == "0\n"; }, 5000));
    }
    // Starts nuvrev and waits until its trap session holds a channel.
    void start_nuvrev()
    {
        nuvrev = daemon_start(NUVREV_FAST_PATH);
        ASSERT_TRUE(syslog_wait_for(CONNECTED, 10000)) << read_file(nuvrev.err);
        ASSERT_TRUE(wait_until([this] { return faults_held_channels(bmc).size() == 1; }, 5000));
        rev_channel = faults_held_channels(bmc)[0];
    }
    // Connects a sub-agent and opens its session: the channel its
    // connection child holds, once the greeting is over and the Open-PDU
    // has reached the BMC (a channel number may be one that an ended
    // session held before).
    int open_agent()
    {
        std::vector<int> before = faults_held_channels(bmc);
        int opens = count_host_packets(bmc, SNMP_AGENTX);
        int a = agent_connect();
        EXPECT_GE(a, 0);
        agents.push_back(a);
        EXPECT_TRUE(agent_send(a, agentx_pdu(AGENTX_OPEN_PDU, 1)));
        int ch = -1;
        EXPECT_TRUE(wait_until(
            [&] {
                for (int c : faults_held_channels(bmc)) {
                    if (std::find(before.begin(), before.end(), c) == before.end())
                        ch = c;
                }
                return ch >= 0 && count_host_packets(bmc, SNMP_AGENTX) > opens;
            },
            5000));
        return ch;
    }
    // Hangs up the sub-agent of `ch` and waits until its child has let go
    // of the channel.
    void hang_up(int agent, int ch)
    {
        close(agent);
        agents.erase(std::find(agents.begin(), agents.end(), agent));
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<int> held = faults_held_channels(bmc);
                return std::find(held.begin(), held.end(), ch) == held.end();
            },
            10000));
    }
    // The BMC's order (or abort) on `ch`, and its answer.
    void order(int ch, uint32_t action, int32_t delay, const std::string &reason)
    {
        int answered = count_host_packets(bmc, TLNK_SHUTDOWN_REPLY, ch);
        ASSERT_TRUE(bmc_inject(bmc, ch, shutdown_order(7, action, delay, reason)));
        ASSERT_TRUE(bmcsim_wait_events(
            bmc,
            [&](const std::vector<BmcsimEvent> &events) {
                int n = 0;
                for (const BmcsimEvent &e : events)
                    n += e.event == "packet" && e.dir == "in" && e.channel == ch &&
                         e.cmdno == TLNK_SHUTDOWN_REPLY;
                return n > answered;
            },
            10000))
            << "no answer to the order on channel " << ch;
    }
    // An abort on `ch` ends the pending `timer`, and says so.
    void abort_ends(int ch, pid_t timer)
    {
        syslog_mark();
        ASSERT_NO_FATAL_FAILURE(order(ch, SHUTDOWN_ACTION_ABORT, 0, "all clear"));
        EXPECT_TRUE(syslog_wait_for(
            "Terminating Shutdown timer ( PID [" + std::to_string(timer) + "])...", 10000));
        EXPECT_TRUE(syslog_wait_for("Shutdown due to all clear has been Aborted.", 10000));
        EXPECT_TRUE(timers_are(0));
    }
    // Waits until exactly `n` timer processes are left.
    bool timers_are(size_t n)
    {
        return wait_until([n] { return shutdown_timer_pids().size() == n; }, 10000);
    }

    BmcsimRun bmc;
    DaemonRun nuvd;
    DaemonRun nuvrev;
    int rev_channel = -1;
    std::vector<int> agents;
    std::thread sampler;
    std::atomic<bool> stop_sampling{false};
    std::atomic<size_t> most_sockets{0};
};

// A reboot ordered on connection A, whose agent then goes, and an abort on
// connection B: the timer that outlived A's child is found and ended, and
// no reboot runs.
TEST_F(HostShutdown, OrderOnAConnectionThatHasGoneIsAbortedOnAnother)
{
    ASSERT_NO_FATAL_FAILURE(start_nuvd());
    int ch_a = open_agent();
    ASSERT_GE(ch_a, 0);
    ASSERT_NO_FATAL_FAILURE(order(ch_a, SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "fan failure"));
    ASSERT_TRUE(timers_are(1));
    pid_t timer = shutdown_timer_pids()[0];
    ASSERT_NO_FATAL_FAILURE(hang_up(agents[0], ch_a));
    EXPECT_EQ(shutdown_timer_pids(), std::vector<pid_t>{timer}) << "the timer outlives A's child";

    int ch_b = open_agent();
    ASSERT_GE(ch_b, 0);
    ASSERT_NO_FATAL_FAILURE(abort_ends(ch_b, timer));
    EXPECT_TRUE(sandbox_calls().empty()) << "no reboot";
    EXPECT_LE(most_sockets.load(), 1u);
}

// Orders on five connections at once leave one timer, the one that comes
// due first: a later order starts nothing, an earlier one takes the
// pending one's place. An abort on any of them ends it.
TEST_F(HostShutdown, OrdersOnFiveConnectionsLeaveOneTimer)
{
    ASSERT_NO_FATAL_FAILURE(start_nuvd());
    std::vector<int> channels;
    for (int i = 0; i < 5; i++) {
        channels.push_back(open_agent());
        ASSERT_GE(channels.back(), 0);
    }
    syslog_mark();
    const int delays[] = {LONG_DELAY, LONG_DELAY + 4000, LONG_DELAY - 6000, LONG_DELAY + 100,
                          LONG_DELAY - 12000};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(order(channels[i], 0, delays[i], "order " + std::to_string(i)));
        ASSERT_TRUE(timers_are(1)) << shutdown_timer_pids().size() << " timers";
    }
    EXPECT_EQ(syslog_count("comes due first. No new timer started."), 2);
    EXPECT_EQ(syslog_count("Terminating Shutdown timer"), 2);
    // The last timer started is the one left.
    std::vector<SyslogLine> lines = syslog_since_mark();
    std::string last;
    for (const SyslogLine &l : lines) {
        if (l.text.rfind("Shutdown timer PID is [", 0) == 0)
            last = l.text;
    }
    EXPECT_EQ(last, "Shutdown timer PID is [" + std::to_string(shutdown_timer_pids()[0]) + "].");

    ASSERT_NO_FATAL_FAILURE(order(channels[1], SHUTDOWN_ACTION_ABORT, 0, "all clear"));
    EXPECT_TRUE(timers_are(0));
    EXPECT_TRUE(sandbox_calls().empty());
}

struct AcrossCase {
    const char *label;
    bool order_on_nuvd; // else on nuvrev's channel, and the abort on nuvd's
    bool orderer_stops; // the daemon that ordered is stopped before the abort
};

// A failing case names itself by its label.
void PrintTo(const AcrossCase &c, std::ostream *os)
{
    *os << c.label;
}

class AcrossDaemons : public HostShutdown, public ::testing::WithParamInterface<AcrossCase>
{
};

// The BMC orders the host, whichever daemon's channel carries the order:
// an order on one daemon's channel is aborted on the other's.
TEST_P(AcrossDaemons, OrderOnOneDaemonsChannelIsAbortedOnTheOthers)
{
    const AcrossCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_nuvrev());
    ASSERT_NO_FATAL_FAILURE(start_nuvd());
    int fwd = open_agent();
    ASSERT_GE(fwd, 0);
    int on = c.order_on_nuvd ? fwd : rev_channel;
    int off = c.order_on_nuvd ? rev_channel : fwd;
    ASSERT_NO_FATAL_FAILURE(order(on, SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "maintenance"));
    ASSERT_TRUE(timers_are(1));
    pid_t timer = shutdown_timer_pids()[0];
    if (c.orderer_stops) {
        // nuvd's listener and the connection child that started the timer.
        pid_t child = faults_children(nuvd.pid).at(0);
        kill(child, SIGKILL);
        daemon_stop(nuvd);
        ASSERT_TRUE(wait_until([&] { return faults_state(child) == 0; }, 10000));
        EXPECT_EQ(shutdown_timer_pids(), std::vector<pid_t>{timer});
    }
    ASSERT_NO_FATAL_FAILURE(abort_ends(off, timer));
    EXPECT_TRUE(power_calls().empty());
    EXPECT_LE(most_sockets.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HostShutdown, AcrossDaemons,
                         ::testing::Values(AcrossCase{"on nuvd, abort on nuvrev", true, false},
                                           AcrossCase{"on nuvd, nuvd stopped, abort on nuvrev",
                                                      true, true},
                                           AcrossCase{"on nuvrev, abort on nuvd", false, false}),
                         LabelName());

// An abort that comes once the command has started says so in its own
// line, not "has been Aborted.", and the command runs on.
TEST_F(HostShutdown, AbortAfterTheCommandStartedSaysItCameTooLate)
{
    ASSERT_TRUE(held_command_install("reboot"));
    ASSERT_NO_FATAL_FAILURE(start_nuvrev());
    ASSERT_NO_FATAL_FAILURE(start_nuvd());
    int fwd = open_agent();
    ASSERT_GE(fwd, 0);
    ASSERT_NO_FATAL_FAILURE(order(fwd, SHUTDOWN_ACTION_REBOOT, 0, "now"));
    ASSERT_TRUE(wait_until([] { return power_calls().size() == 1; }, 10000));
    pid_t timer = shutdown_timer_pids().at(0);
    syslog_mark();
    ASSERT_NO_FATAL_FAILURE(order(rev_channel, SHUTDOWN_ACTION_ABORT, 0, "too late"));
    SyslogLine line;
    EXPECT_TRUE(syslog_wait_for("Shutdown due to too late cannot be Aborted", 10000, &line));
    EXPECT_EQ(line.level, "info");
    EXPECT_EQ(line.text, "Shutdown due to too late cannot be Aborted: Shutdown timer ( PID [" +
                             std::to_string(timer) + "]) has already started \"reboot\".");
    EXPECT_EQ(syslog_count("has been Aborted."), 0);
    held_command_let_go("reboot");
    EXPECT_TRUE(timers_are(0));
    EXPECT_EQ(power_calls(), std::vector<std::string>{"reboot"});
}

} // namespace
