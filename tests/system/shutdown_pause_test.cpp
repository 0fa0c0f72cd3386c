// The shutdown timer's pause points with the real daemons against bmcsim,
// inside the sandbox: at each point a participant (nuvrev's main process
// or a timer) is stopped, then an order and an abort come on other
// channels (nuvd's connections), and the participant is continued or
// killed. Every order is received before the abort: the oracle, from the
// BMC's side and the stand-ins' call log, is that the abort ends them all
// and says so, that no command runs but the one whose start was recorded
// before the abort came, that no order or abort is reported failed, and
// that an order after it all is carried out once.
#include "tests/support/named_cases.h"
#include "tests/support/pause_points.h"
#include "tests/system/shutdown_host.h"

namespace
{

// Who reaches the point, and what gets it there.
enum PauseTrigger {
    // nuvrev's order finds no timer: it takes the lock and starts one.
    TRIGGER_NUVREV_STARTS,
    // A timer carries an order; nuvrev's order goes to it.
    TRIGGER_NUVREV_TO_TIMER,
    // A timer carries an order and is stopped; nuvrev's order finds it
    // silent and, after the answer wait, takes it over.
    TRIGGER_NUVREV_TAKES_OVER,
    // nuvrev's order, due at once, is carried out by a new timer.
    TRIGGER_NUVREV_DUE_NOW,
};

struct PauseCase {
    const char *label;
    PausePoint point;
    PauseTrigger trigger;
    bool kill;      // the stopped participant is killed (else continued)
    bool timer;     // the participant is a timer (else nuvrev's main process)
    int commands;   // power calls before the probe: 1 where the start came first
    size_t sockets; // timers' sockets at most at one time
};

void PrintTo(const PauseCase &c, std::ostream *os)
{
    *os << c.label;
}

class PausePoints : public HostShutdown, public ::testing::WithParamInterface<PauseCase>
{
  protected:
    void TearDown() override
    {
        if (stopped_timer > 0)
            kill(stopped_timer, SIGCONT);
        HostShutdown::TearDown();
    }
    // The timer that carries the orders now.
    pid_t timer_now()
    {
        std::vector<pid_t> t;
        wait_until([&] { return (t = shutdown_timer_pids()).size() == 1; }, 10000);
        return t.size() == 1 ? t[0] : -1;
    }
    pid_t stopped_timer = -1;
};

TEST_P(PausePoints, AbortEndsEveryOrderReceivedBeforeItWhoeverStops)
{
    const PauseCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_all(2));
    ASSERT_TRUE(pause_points_on());
    int o2 = fwd_channels[0];
    int abort_ch = fwd_channels[1];
    if (c.trigger == TRIGGER_NUVREV_TO_TIMER || c.trigger == TRIGGER_NUVREV_TAKES_OVER) {
        ASSERT_NO_FATAL_FAILURE(order(o2, SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "o0"));
        // Past the timer's first look at the record.
        ASSERT_TRUE(wait_until([] { return pause_hits(PAUSE_TIMER_LOCK_INSIDE) >= 1; }, 10000));
        ASSERT_TRUE(wait_until([] { return record_now().timer.pid != 0; }, 10000));
    }
    if (c.trigger == TRIGGER_NUVREV_TAKES_OVER) {
        stopped_timer = timer_now();
        ASSERT_GT(stopped_timer, 0);
        ASSERT_EQ(kill(stopped_timer, SIGSTOP), 0);
    }
    ASSERT_TRUE(pause_arm(c.point));
    syslog_mark();
    int delay = c.trigger == TRIGGER_NUVREV_DUE_NOW ? 0 : LONG_DELAY;
    ASSERT_NO_FATAL_FAILURE(send_order(rev_channel, SHUTDOWN_ACTION_REBOOT, delay, "o1"));
    pid_t stopped = pause_wait_stopped(c.point, 20000);
    ASSERT_GT(stopped, 0) << "nobody stopped at " << pause_point_name(c.point);
    EXPECT_EQ(stopped == nuvrev.pid, !c.timer) << "stopped: " << stopped;
    EXPECT_GE(pause_hits(c.point), 1);

    if (c.kill) {
        ASSERT_EQ(kill(stopped, SIGKILL), 0);
        // nuvrev is this process's child: it stays a zombie until reaped.
        ASSERT_TRUE(wait_until(
            [&] { return faults_state(stopped) == 0 || faults_state(stopped) == 'Z'; }, 10000));
    }
    ASSERT_NO_FATAL_FAILURE(send_order(o2, SHUTDOWN_ACTION_REBOOT, LONG_DELAY, "o2"));
    EXPECT_TRUE(syslog_wait_for("System will reboot in 36000 seconds due to o2.", 10000));
    ASSERT_NO_FATAL_FAILURE(send_order(abort_ch, SHUTDOWN_ACTION_ABORT, 0, "all clear"));
    EXPECT_TRUE(
        syslog_wait_for("Shutdown received: action [0x2] delay [0] reason [all clear].", 10000));
    if (!c.kill) {
        ASSERT_EQ(kill(stopped, SIGCONT), 0);
    }
    if (stopped_timer > 0 && stopped_timer != stopped)
        kill(stopped_timer, SIGCONT);

    EXPECT_TRUE(wait_answers(abort_ch, 1));
    EXPECT_TRUE(wait_answers(
        o2, c.trigger == TRIGGER_NUVREV_STARTS || c.trigger == TRIGGER_NUVREV_DUE_NOW ? 1 : 2));
    if (!(c.kill && !c.timer)) {
        EXPECT_TRUE(wait_answers(rev_channel, 1)) << "nuvrev answers its order";
    }
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(power_calls().size(), static_cast<size_t>(c.commands));
    EXPECT_EQ(syslog_count("may not have been Aborted"), 0);
    EXPECT_EQ(syslog_count("not handed to a Shutdown timer"), 0);
    int aborted = syslog_count("Shutdown due to all clear has been Aborted.");
    int under_way = syslog_count("Shutdown due to all clear cannot be Aborted");
    if (c.point == PAUSE_TIMER_COMMAND_BEFORE) {
        // The start is recorded: the abort finds it under way, or ends o2
        // if o2 was taken first (a later order than the start).
        EXPECT_EQ(aborted + under_way, 1);
    } else {
        EXPECT_EQ(aborted, 1);
        EXPECT_EQ(under_way, 0);
    }

    // The host's timer works on: the next order is carried out once.
    ASSERT_NO_FATAL_FAILURE(order(o2, 0, 0, "probe"));
    EXPECT_TRUE(wait_until([&] { return power_calls().size() == size_t(c.commands) + 1; }, 10000));
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(power_calls().size(), static_cast<size_t>(c.commands) + 1);
    EXPECT_EQ(power_calls().back(), "poweroff");
    EXPECT_LE(most_sockets.load(), c.sockets);
}

constexpr PausePoint D_BEFORE = PAUSE_DAEMON_LOCK_BEFORE;
constexpr PausePoint D_INSIDE = PAUSE_DAEMON_LOCK_INSIDE;
constexpr PausePoint D_START = PAUSE_DAEMON_TIMER_START;
constexpr PausePoint D_TAKE = PAUSE_DAEMON_TAKE_OVER;
constexpr PausePoint D_SENT = PAUSE_DAEMON_REQUEST_SENT;
constexpr PausePoint T_STARTED = PAUSE_TIMER_STARTED;
constexpr PausePoint T_BEFORE = PAUSE_TIMER_LOCK_BEFORE;
constexpr PausePoint T_INSIDE = PAUSE_TIMER_LOCK_INSIDE;
constexpr PausePoint T_COMMAND = PAUSE_TIMER_COMMAND_BEFORE;

const PauseCase pause_cases[] = {
    {"nuvrev before the lock, continued", D_BEFORE, TRIGGER_NUVREV_STARTS, false, false, 0, 1},
    {"nuvrev before the lock, killed", D_BEFORE, TRIGGER_NUVREV_STARTS, true, false, 0, 1},
    {"nuvrev inside the lock, continued", D_INSIDE, TRIGGER_NUVREV_STARTS, false, false, 0, 1},
    {"nuvrev inside the lock, killed", D_INSIDE, TRIGGER_NUVREV_STARTS, true, false, 0, 1},
    {"nuvrev starting a timer, continued", D_START, TRIGGER_NUVREV_STARTS, false, false, 0, 1},
    // The timer it forked has no path yet: it ends at its first look at the
    // record, which names another.
    {"nuvrev starting a timer, killed", D_START, TRIGGER_NUVREV_STARTS, true, false, 0, 2},
    {"nuvrev taking a timer over, continued", D_TAKE, TRIGGER_NUVREV_TAKES_OVER, false, false, 0,
     1},
    {"nuvrev taking a timer over, killed", D_TAKE, TRIGGER_NUVREV_TAKES_OVER, true, false, 0, 1},
    {"nuvrev awaiting the timer's answer, continued", D_SENT, TRIGGER_NUVREV_TO_TIMER, false, false,
     0, 1},
    {"nuvrev awaiting the timer's answer, killed", D_SENT, TRIGGER_NUVREV_TO_TIMER, true, false, 0,
     1},
    {"a new timer at its start, continued", T_STARTED, TRIGGER_NUVREV_STARTS, false, true, 0, 1},
    {"a new timer at its start, killed", T_STARTED, TRIGGER_NUVREV_STARTS, true, true, 0, 1},
    {"the timer before the lock, continued", T_BEFORE, TRIGGER_NUVREV_TO_TIMER, false, true, 0, 1},
    {"the timer before the lock, killed", T_BEFORE, TRIGGER_NUVREV_TO_TIMER, true, true, 0, 1},
    {"the timer inside the lock, continued", T_INSIDE, TRIGGER_NUVREV_TO_TIMER, false, true, 0, 1},
    {"the timer inside the lock, killed", T_INSIDE, TRIGGER_NUVREV_TO_TIMER, true, true, 0, 1},
    // The start is recorded before the abort comes: the command runs once,
    // and the abort ends the order received after the start.
    {"the timer between its last check and the command, continued", T_COMMAND,
     TRIGGER_NUVREV_DUE_NOW, false, true, 1, 1},
    {"the timer between its last check and the command, killed", T_COMMAND, TRIGGER_NUVREV_DUE_NOW,
     true, true, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(HostShutdown, PausePoints, ::testing::ValuesIn(pause_cases), LabelName());

// Every point of the test builds has its cases in the table, both fates.
TEST(PausePointTable, EveryPointIsStoppedContinuedAndKilled)
{
    for (int p = 0; p < PAUSE_POINT_COUNT; p++) {
        int continued = 0;
        int killed = 0;
        for (const PauseCase &c : pause_cases) {
            continued += c.point == p && !c.kill;
            killed += c.point == p && c.kill;
        }
        EXPECT_GE(continued, 1) << pause_point_name(p);
        EXPECT_GE(killed, 1) << pause_point_name(p);
    }
}

} // namespace
