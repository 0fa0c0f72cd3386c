// The host's one pending shutdown with the real daemons against bmcsim,
// inside the sandbox: an order on one nuvd connection aborted on another
// after the first has gone, orders on five connections at once, orders
// and aborts across nuvd's and nuvrev's channels, an abort once the
// command has started or run; and what stops without dying: the timers'
// lock held by a stopped process while six daemons order and one aborts,
// or at an order's deadline; a timer stopped when a later order comes;
// paths that no timer can take. A sampler watches the timers' sockets all
// along: never more than one.
#include "tests/support/named_cases.h"
#include "tests/system/faults_udp_sink.h"
#include "tests/system/shutdown_host.h"

namespace
{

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

// Orders on five connections go to one timer, which keeps the one that
// comes due first: a later order says so, an earlier one is taken as it
// is. An abort on any of them ends them all.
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
    EXPECT_EQ(syslog_count("Terminating Shutdown timer"), 0);
    EXPECT_TRUE(syslog_wait_for("Shutdown timer started.", 10000));
    EXPECT_EQ(syslog_count("Shutdown timer started."), 1);
    std::vector<SyslogLine> lines = syslog_since_mark();
    std::string last;
    for (const SyslogLine &l : lines) {
        if (l.text.rfind("Shutdown timer PID is [", 0) == 0)
            last = l.text;
    }
    EXPECT_EQ(last, "Shutdown timer PID is [" + std::to_string(shutdown_timer_pids()[0]) + "].");
    ShutdownRecord r = record_now();
    ASSERT_FALSE(r.orders.empty());
    EXPECT_EQ(r.orders.front().reason, "order 4") << "the earliest due comes first";

    ASSERT_NO_FATAL_FAILURE(order(channels[1], SHUTDOWN_ACTION_ABORT, 0, "all clear"));
    EXPECT_TRUE(timers_are(0));
    EXPECT_TRUE(record_now().orders.empty());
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
    ASSERT_NO_FATAL_FAILURE(start_all(1));
    int fwd = fwd_channels[0];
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
    ASSERT_NO_FATAL_FAILURE(start_all(1));
    ASSERT_NO_FATAL_FAILURE(order(fwd_channels[0], SHUTDOWN_ACTION_REBOOT, 0, "now"));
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

// The timers' lock is held by a stopped process while nuvrev and five nuvd
// connections order a reboot at once, and a sixth connection aborts: once
// the lock is free, every order is carried out or found ended by the abort
// received after it, whichever gets the lock first. No command, no second
// timer, and the abort says that it aborted.
TEST_F(HostShutdown, StoppedLockHolderSixOrdersThenOneAbort)
{
    ASSERT_NO_FATAL_FAILURE(start_all(6));
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    syslog_mark();
    std::vector<int> takers = {rev_channel};
    takers.insert(takers.end(), fwd_channels.begin(), fwd_channels.begin() + 5);
    for (size_t i = 0; i < takers.size(); i++)
        ASSERT_NO_FATAL_FAILURE(
            send_order(takers[i], SHUTDOWN_ACTION_REBOOT, 20000, "order " + std::to_string(i)));
    EXPECT_TRUE(wait_until(
        [] { return syslog_count("System will reboot in 20000 seconds due to order ") == 6; },
        10000));
    ASSERT_NO_FATAL_FAILURE(send_order(fwd_channels[5], SHUTDOWN_ACTION_ABORT, 0, "all clear"));
    EXPECT_TRUE(
        syslog_wait_for("Shutdown received: action [0x2] delay [0] reason [all clear].", 10000));
    EXPECT_TRUE(power_calls().empty());
    continue_and_reap(holder);
    for (int ch : fwd_channels)
        EXPECT_TRUE(wait_answers(ch, 1)) << "channel " << ch;
    EXPECT_TRUE(wait_answers(rev_channel, 1));
    EXPECT_TRUE(syslog_wait_for("Shutdown due to all clear has been Aborted.", 10000));
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(power_calls().empty());
    EXPECT_LE(syslog_count("Shutdown timer started."), 1);
    EXPECT_EQ(syslog_count("not handed to a Shutdown timer"), 0);
    EXPECT_EQ(syslog_count("may not have been Aborted"), 0);
    EXPECT_LE(most_sockets.load(), 1u);
}

// A timer stopped when a later order comes: the daemon waits the answer
// wait, then ends it (its pid checked) and a timer of its own carries both
// orders. The stopped timer, killed, never runs its command; the one due
// first runs once.
TEST_F(HostShutdown, StoppedTimerThenALaterOrder)
{
    ASSERT_NO_FATAL_FAILURE(start_all(1));
    ASSERT_NO_FATAL_FAILURE(order(fwd_channels[0], SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "first"));
    ASSERT_TRUE(timers_are(1));
    pid_t old = shutdown_timer_pids()[0];
    ASSERT_EQ(kill(old, SIGSTOP), 0);
    syslog_mark();
    ASSERT_NO_FATAL_FAILURE(order(rev_channel, 0, 0, "second"));
    SyslogLine line;
    EXPECT_TRUE(syslog_wait_for("do_shutdown(): Shutdown timer ( PID [" + std::to_string(old) +
                                    "]) does not answer at [/run/nuv-shutdown.sock]: it is ended "
                                    "and its orders taken over.",
                                10000, &line));
    EXPECT_EQ(line.level, "err");
    EXPECT_TRUE(wait_until([] { return power_calls().size() == 1; }, 10000));
    EXPECT_TRUE(wait_until([&] { return faults_state(old) == 0; }, 10000));
    kill(old, SIGCONT);
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(power_calls(), std::vector<std::string>{"poweroff"});
    EXPECT_LE(most_sockets.load(), 1u);
}

// An abort that finds no timer because the command has already run says
// that it cannot be aborted: success is never reported for a command under
// way.
TEST_F(HostShutdown, AbortAfterTheCommandHasRunIsNoSuccess)
{
    ASSERT_NO_FATAL_FAILURE(start_all(1));
    ASSERT_NO_FATAL_FAILURE(order(fwd_channels[0], SHUTDOWN_ACTION_REBOOT, 0, "now"));
    ASSERT_TRUE(wait_until([] { return power_calls().size() == 1; }, 10000));
    ASSERT_TRUE(timers_are(0));
    syslog_mark();
    ASSERT_NO_FATAL_FAILURE(order(rev_channel, SHUTDOWN_ACTION_ABORT, 0, "too late"));
    SyslogLine line;
    EXPECT_TRUE(syslog_wait_for(
        "Shutdown due to too late cannot be Aborted: Shutdown timer ( PID [", 10000, &line));
    EXPECT_EQ(line.level, "info");
    EXPECT_EQ(syslog_count("has been Aborted."), 0);
    EXPECT_EQ(power_calls(), std::vector<std::string>{"reboot"});
}

struct UnusableCase {
    const char *label;
    void (*make)();
    const char *logged;
};

void PrintTo(const UnusableCase &c, std::ostream *os)
{
    *os << c.label;
}

class UnusablePath : public HostShutdown, public ::testing::WithParamInterface<UnusableCase>
{
};

// Where no timer can be had (a directory at the socket's path, a link at
// the lock's), every order fails loudly on either daemon: LOG_ERR, counted
// in timers_failed, and `nuvctl status --check` warns. Nothing runs.
TEST_P(UnusablePath, EveryOrderFailsAtLogErrAndTheCheckWarns)
{
    ASSERT_NO_FATAL_FAILURE(start_all(1));
    GetParam().make();
    syslog_mark();
    for (int ch : {rev_channel, fwd_channels[0]})
        ASSERT_NO_FATAL_FAILURE(order(ch, SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "unusable"));
    syslog_sync();
    int errs = 0;
    for (const SyslogLine &l : syslog_since_mark())
        errs += l.text.find(GetParam().logged) != std::string::npos && l.level == "err";
    EXPECT_EQ(errs, 2);
    EXPECT_TRUE(timers_are(0));
    ToolRun check = status_check();
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("timers_failed 1"), std::string::npos) << check.out;
    EXPECT_TRUE(power_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    HostShutdown, UnusablePath,
    ::testing::Values(
        UnusableCase{"a directory at the socket path",
                     [] { ASSERT_EQ(mkdir(run_file_path(SHUTDOWN_SOCKET_FILE).c_str(), 0700), 0); },
                     "do_shutdown(): Failed: rename [/run/nuv-shutdown.sock."},
        UnusableCase{"a symbolic link at the lock path",
                     [] {
                         std::string lock = run_file_path(SHUTDOWN_LOCK_FILE);
                         unlink(lock.c_str());
                         ASSERT_EQ(symlink("/tmp/elsewhere", lock.c_str()), 0);
                     },
                     "shutdown_lock(): Failed: open [/run/nuv-shutdown.lock] "
                     "errno=40"}),
    LabelName());

struct DeadlineCase {
    const char *label;
    bool abort; // an abort comes while the lock is held
};

void PrintTo(const DeadlineCase &c, std::ostream *os)
{
    *os << c.label;
}

class LockHeldAtTheDeadline : public HostShutdown,
                              public ::testing::WithParamInterface<DeadlineCase>
{
};

// With the timers' lock held by a stopped process at an order's deadline:
// no command, a LOG_ERR line, and `nuvctl status --check` warns of the
// overdue order for as long as it is overdue. Once the lock is free the
// order is carried out once, unless an abort ended it.
TEST_P(LockHeldAtTheDeadline, NothingRunsUntilTheLockIsFreeThenOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_all(1));
    ASSERT_NO_FATAL_FAILURE(order(fwd_channels[0], SHUTDOWN_ACTION_REBOOT, 3000, "held"));
    long long due = record_now().orders.at(0).due_us;
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    syslog_mark();
    if (GetParam().abort)
        ASSERT_NO_FATAL_FAILURE(send_order(rev_channel, SHUTDOWN_ACTION_ABORT, 0, "calm"));
    else
        EXPECT_TRUE(syslog_wait_for(
            "timer_run(): Shutdown due to held is overdue: another process holds the lock.",
            10000));
    ToolRun check;
    EXPECT_TRUE(wait_until(
        [&] {
            check = status_check();
            return check.out.find("shutdown order (reboot) due to held overdue by") !=
                   std::string::npos;
        },
        10000))
        << check.out;
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_GT(clock_monotonic_us(), due);
    EXPECT_TRUE(power_calls().empty());
    continue_and_reap(holder);
    if (GetParam().abort) {
        EXPECT_TRUE(wait_answers(rev_channel, 1));
        EXPECT_TRUE(syslog_wait_for("Shutdown due to calm has been Aborted.", 10000));
        EXPECT_TRUE(nothing_left());
        EXPECT_TRUE(power_calls().empty());
    } else {
        EXPECT_TRUE(wait_until([] { return power_calls().size() == 1; }, 10000));
        EXPECT_TRUE(nothing_left());
        EXPECT_EQ(power_calls(), std::vector<std::string>{"reboot"});
    }
    // The counter of the overdue order stays within the check's window;
    // the order itself is no longer overdue.
    check = status_check();
    EXPECT_EQ(check.out.find("shutdown order ("), std::string::npos) << check.out;
}

INSTANTIATE_TEST_SUITE_P(HostShutdown, LockHeldAtTheDeadline,
                         ::testing::Values(DeadlineCase{"no abort", false},
                                           DeadlineCase{"an abort while it is held", true}),
                         LabelName());

// With the timers' lock held by a stopped process, orders and an abort
// wait in the daemons while the traffic flows: a BMC notification reaches
// its trap destination and an agent's PDU the BMC before any of the orders
// is answered. Once the lock is free they are carried out as they were
// taken: the abort ends the orders received before it, on either daemon,
// and the order received after it on the same connection as one of them
// stands.
TEST_F(HostShutdown, TrafficFlowsWhileOrdersAndAbortsWaitForTheLock)
{
    UdpSink sink;
    ASSERT_TRUE(sink.start());
    ASSERT_NO_FATAL_FAILURE(start_all(2));
    pid_t holder = stopped_lock_holder();
    ASSERT_GT(holder, 0);
    syslog_mark();
    ASSERT_NO_FATAL_FAILURE(send_order(rev_channel, SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "first"));
    ASSERT_NO_FATAL_FAILURE(
        send_order(fwd_channels[0], SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "second"));
    EXPECT_TRUE(wait_until(
        [] { return syslog_count("System will reboot in 36000 seconds due to ") == 2; }, 10000));
    ASSERT_NO_FATAL_FAILURE(send_order(fwd_channels[1], SHUTDOWN_ACTION_ABORT, 0, "calm"));
    EXPECT_TRUE(syslog_wait_for("Shutdown received: action [0x2] delay [0] reason [calm].", 10000));
    ASSERT_NO_FATAL_FAILURE(send_order(fwd_channels[0], 0, LONG_DELAY + 5, "after"));
    EXPECT_TRUE(syslog_wait_for("System will shutdown in 36005 seconds due to after.", 10000));

    long long before = clock_monotonic_us();
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "notify " + std::to_string(rev_channel) + " " +
                                       to_hex(marked_notify(1))));
    int carried = count_host_packets(bmc, SNMP_AGENTX);
    ASSERT_TRUE(agent_send(agents[0], agentx_pdu(6, 2)));
    EXPECT_TRUE(sink.wait_seen(marker(1), 10000)) << "the notification";
    EXPECT_TRUE(wait_host_packets(bmc, SNMP_AGENTX, carried + 1, 10000)) << "the agent's PDU";
    long long took_ms = (clock_monotonic_us() - before) / 1000;
    RecordProperty("traffic_ms", std::to_string(took_ms));
    printf("traffic through both daemons while the orders waited: %lld ms\n", took_ms);
    EXPECT_EQ(answers(rev_channel) + answers(fwd_channels[0]), 0)
        << "the traffic came while the orders waited";
    EXPECT_TRUE(power_calls().empty());

    continue_and_reap(holder);
    EXPECT_TRUE(wait_answers(rev_channel, 1));
    EXPECT_TRUE(wait_answers(fwd_channels[0], 2));
    EXPECT_TRUE(wait_answers(fwd_channels[1], 1));
    EXPECT_TRUE(syslog_wait_for("Shutdown due to calm has been Aborted.", 10000));
    EXPECT_TRUE(wait_until(
        [] {
            ShutdownRecord r;
            std::string why;
            return shutdown_record_read(r, why) == 0 && r.orders.size() == 1 &&
                   r.orders[0].reason == "after";
        },
        10000))
        << "the order after the abort alone is left";
    EXPECT_TRUE(timers_are(1));
    ASSERT_NO_FATAL_FAILURE(order(rev_channel, SHUTDOWN_ACTION_ABORT, 0, "all clear"));
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(power_calls().empty());
    EXPECT_LE(most_sockets.load(), 1u);
}

} // namespace
