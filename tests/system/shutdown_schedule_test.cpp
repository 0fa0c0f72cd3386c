// Random schedules of the BMC's shutdown orders and aborts across both
// daemons, three nuvd connections and the timer, on the fast clock, with
// participants stopped (SIGSTOP), continued and killed at random moments
// and at the pause points of the test builds, and the timers' lock held by
// a stopped process. One sandbox runs a batch of schedules against the same
// emulator and daemons; each schedule is drawn from its seed, printed with
// every finding (replay: NUV_SCHEDULE_SEED=S, one batch of one).
//
// A schedule: orders with long delays ("before" orders), faults between
// them, an abort, faults, then everything continued; then more orders
// ("after" orders) and a probe due at once. The oracle, from the BMC's
// side (what it sent, what was answered, what the daemons said) and the
// stand-ins' call log:
//   - every order and abort is answered, unless the process that took it
//     was killed;
//   - the abort says that it aborted ("has been Aborted."), never that it
//     may have failed or that a command was under way (each schedule ends
//     with an order after its command, and an abort);
//   - no order announced before the abort was sent is left pending after
//     it, and none of them comes due;
//   - the after orders and the probe bring exactly one command (the
//     probe's; the others were received before it started); the call log
//     matches the commands said to start.
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>

#include "tests/support/named_cases.h"
#include "tests/support/pause_points.h"
#include "tests/system/shutdown_host.h"

#ifndef SCHEDULE_BATCHES
#define SCHEDULE_BATCHES 4
#endif
#ifndef SCHEDULES_PER_BATCH
#define SCHEDULES_PER_BATCH 25
#endif
// The first seed of batch 0 when none is given: 0 draws one from the
// clock (the test command's runs); the long runs use a fixed range.
#ifndef SCHEDULE_FIRST_SEED
#define SCHEDULE_FIRST_SEED 0
#endif

namespace
{

constexpr int CONNECTIONS = 3;

// One nuvd connection: its channel, the sub-agent's socket and the child.
struct Conn {
    int ch = -1;
    int agent = -1;
    pid_t child = -1;
};

// The first seed of this run's batch 0.
unsigned long first_seed()
{
    static unsigned long seed = [] {
        const char *given = getenv("NUV_SCHEDULE_SEED");
        if (given != nullptr)
            return strtoul(given, nullptr, 10);
        if (SCHEDULE_FIRST_SEED != 0)
            return static_cast<unsigned long>(SCHEDULE_FIRST_SEED);
        return static_cast<unsigned long>(time(nullptr)) % 1000000 * 1000;
    }();
    return seed;
}

class ShutdownSchedules : public HostShutdown, public ::testing::WithParamInterface<int>
{
  protected:
    void TearDown() override
    {
        release_all(false);
        for (Conn &c : conns) {
            if (c.agent >= 0)
                close(c.agent);
        }
        HostShutdown::TearDown();
    }

    // Opens a nuvd connection in place of `c`.
    void conn_open(Conn &c)
    {
        std::vector<pid_t> before = faults_children(nuvd.pid);
        c.ch = open_agent();
        c.agent = agents.back();
        agents.pop_back();
        c.child = -1;
        wait_until(
            [&] {
                for (pid_t p : faults_children(nuvd.pid)) {
                    if (std::find(before.begin(), before.end(), p) == before.end())
                        c.child = p;
                }
                return c.child > 0;
            },
            5000);
    }
    bool conn_alive(const Conn &c)
    {
        char state = c.child > 0 ? faults_state(c.child) : 0;
        return state != 0 && state != 'Z';
    }

    // The channels on which an order can be taken now.
    std::vector<int> live_channels()
    {
        std::vector<int> out = {rev_channel};
        for (const Conn &c : conns) {
            if (conn_alive(c))
                out.push_back(c.ch);
        }
        return out;
    }
    // True when the process that takes the requests of `ch` is alive.
    bool carrier_alive(int ch)
    {
        if (ch == rev_channel)
            return true;
        for (const Conn &c : conns) {
            if (c.ch == ch)
                return conn_alive(c);
        }
        return false;
    }

    // The processes a fault may hit: nuvrev's main process, the
    // connection children, the timers.
    std::vector<pid_t> participants()
    {
        std::vector<pid_t> out = {nuvrev.pid};
        for (const Conn &c : conns) {
            if (conn_alive(c))
                out.push_back(c.child);
        }
        for (pid_t t : shutdown_timer_pids())
            out.push_back(t);
        return out;
    }

    void note(const std::string &what) { steps << what << "; "; }

    // One random fault.
    void fault(std::mt19937 &rng)
    {
        switch (rng() % 6) {
        case 0:
        case 1: {
            std::vector<pid_t> ps = participants();
            pid_t p = ps[rng() % ps.size()];
            if (kill(p, SIGSTOP) == 0) {
                stopped.push_back(p);
                tally.stops++;
                note("stop " + std::to_string(p));
            }
            break;
        }
        case 2: {
            // A connection child or a timer; nuvrev's main process is
            // stopped, never killed (its start-up is another test's).
            std::vector<pid_t> ps = participants();
            pid_t p = ps[rng() % ps.size()];
            if (p != nuvrev.pid && kill(p, SIGKILL) == 0) {
                tally.kills++;
                note("kill " + std::to_string(p));
                wait_until([&] { return faults_state(p) == 0 || faults_state(p) == 'Z'; }, 5000);
            }
            break;
        }
        case 3:
            if (armed < 0) {
                armed = static_cast<int>(rng() % PAUSE_POINT_COUNT);
                pause_arm(static_cast<PausePoint>(armed));
                tally.armed++;
                note(std::string("arm ") + pause_point_name(armed));
            }
            break;
        case 4:
            if (holder < 0) {
                holder = stopped_lock_holder();
                tally.locks += holder > 0;
                note(holder > 0 ? "lock held" : "lock not had");
            }
            break;
        default:
            if (!stopped.empty()) {
                size_t i = rng() % stopped.size();
                kill(stopped[i], SIGCONT);
                note("continue " + std::to_string(stopped[i]));
                stopped.erase(stopped.begin() + static_cast<long>(i));
            }
            break;
        }
    }

    // Continues every stopped participant (or kills the one at a pause
    // point, when `kill_paused`), lets the lock go. Those the schedule
    // stopped go on first: one of them may be on its way to the point.
    void release_all(bool kill_paused)
    {
        for (pid_t p : stopped)
            kill(p, SIGCONT);
        stopped.clear();
        if (armed >= 0) {
            // A process that took the point stops there, if it has not yet.
            bool untaken = pause_disarm(static_cast<PausePoint>(armed));
            pid_t p = untaken ? -1 : pause_wait_stopped(static_cast<PausePoint>(armed), 10000);
            if (p > 0) {
                tally.paused++;
                bool killed = kill_paused && p != nuvrev.pid && kill(p, SIGKILL) == 0;
                note(std::string(killed ? "kill" : "continue") + " at " + pause_point_name(armed) +
                     " " + std::to_string(p));
                if (!killed)
                    kill(p, SIGCONT);
            }
            armed = -1;
        }
        if (holder > 0)
            continue_and_reap(holder);
        holder = -1;
    }

    // Replaces the connections whose child has gone.
    void conns_mend()
    {
        for (Conn &c : conns) {
            if (!conn_alive(c)) {
                if (c.agent >= 0)
                    close(c.agent);
                conn_open(c);
            }
        }
    }

    // Ends whatever is left pending: an abort on nuvrev's channel.
    bool clean_up()
    {
        int n = answers(rev_channel);
        if (!bmc_inject(bmc, rev_channel, shutdown_order(1, SHUTDOWN_ACTION_ABORT, 0, "clean")) ||
            !wait_answers(rev_channel, n + 1, 20000))
            return false;
        return nothing_left();
    }

    // The announcement of the order due to `reason` has been logged.
    bool announced(const std::string &reason)
    {
        return syslog_count(" seconds due to " + reason + ".") > 0;
    }

    std::string run(unsigned long seed);

    std::vector<Conn> conns = std::vector<Conn>(CONNECTIONS);
    // What the faults of a batch came to.
    struct Tally {
        int stops = 0, kills = 0, armed = 0, paused = 0, locks = 0;
    } tally;
    std::vector<pid_t> stopped;
    int armed = -1;
    pid_t holder = -1;
    std::ostringstream steps;
};

// Runs the schedule of `seed`: "" when every invariant held, else what did
// not.
std::string ShutdownSchedules::run(unsigned long seed)
{
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    steps.str("");
    std::string tag = "s" + std::to_string(seed);
    size_t calls_before = power_calls().size();
    syslog_mark();

    // Before the abort: orders with long delays, faults between them.
    struct Sent {
        std::string reason;
        int ch;
        int answers_before;
    };
    std::vector<Sent> before;
    int n_before = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n_before; i++) {
        if (rng() % 10 < 7)
            fault(rng);
        std::vector<int> chs = live_channels();
        int ch = chs[rng() % chs.size()];
        std::string reason = tag + "b" + std::to_string(i);
        int answered = answers(ch);
        // A channel whose holder has just gone refuses it: no order sent.
        if (!bmc_inject(bmc, ch,
                        shutdown_order(static_cast<uint16_t>(rng()), rng() % 2, LONG_DELAY + 7 * i,
                                       reason))) {
            note("order " + reason + " refused on " + std::to_string(ch));
            continue;
        }
        before.push_back({reason, ch, answered});
        note("order " + reason + " on " + std::to_string(ch));
        // Announced at once, unless the daemon that takes it is stopped.
        wait_until([&] { return announced(reason); }, 200);
    }
    // The orders the daemons are known to have received before the abort.
    syslog_sync();
    std::vector<Sent> known;
    for (const Sent &s : before) {
        if (announced(s.reason))
            known.push_back(s);
    }
    std::vector<int> chs = live_channels();
    int abort_ch = chs[rng() % chs.size()];
    int abort_answers = answers(abort_ch);
    std::string abort_reason = tag + "abort";
    if (!bmc_inject(
            bmc, abort_ch,
            shutdown_order(static_cast<uint16_t>(rng()), SHUTDOWN_ACTION_ABORT, 0, abort_reason))) {
        abort_ch = rev_channel;
        abort_answers = answers(abort_ch);
        if (!bmc_inject(bmc, abort_ch, shutdown_order(1, SHUTDOWN_ACTION_ABORT, 0, abort_reason)))
            return "the emulator refused the abort on nuvrev's channel";
    }
    note("abort on " + std::to_string(abort_ch));
    for (int n = static_cast<int>(rng() % 3); n > 0; n--)
        fault(rng);
    release_all(rng() % 3 == 0);

    // Everything answered that a living process took.
    std::string bad;
    for (const Sent &s : known) {
        if (!wait_until(
                [&] { return !carrier_alive(s.ch) || answers(s.ch) >= s.answers_before + 1; },
                20000))
            bad += "the order " + s.reason + " was not answered; ";
    }
    bool abort_taken = wait_until(
        [&] { return !carrier_alive(abort_ch) || answers(abort_ch) >= abort_answers + 1; }, 20000);
    if (!abort_taken)
        bad += "the abort was not answered; ";
    if (carrier_alive(abort_ch) && abort_taken) {
        if (!syslog_wait_for("Shutdown due to " + abort_reason + " has been Aborted.", 20000))
            bad += "the abort did not say that it aborted; ";
        // An order of the same process received after the abort may stand;
        // one announced before it never does.
        ShutdownRecord r = record_now();
        for (const ShutdownOrder &o : r.orders) {
            for (const Sent &s : known) {
                if (o.reason == s.reason)
                    bad += "the order " + s.reason + " outlived the abort; ";
            }
        }
    }
    syslog_sync();
    if (syslog_count("may not have been Aborted") + syslog_count("not handed to a Shutdown timer") >
        0)
        bad += "a failure was reported; ";
    if (syslog_count("cannot be Aborted") > 0)
        bad += "a command under way was reported; ";
    if (power_calls().size() != calls_before)
        bad += "a command ran for an order before the abort; ";
    // Every order a living process will take has come before the clean-up
    // abort, which then ends them all.
    for (const Sent &s : before) {
        if (!wait_until([&] { return !carrier_alive(s.ch) || announced(s.reason); }, 20000))
            bad += "the order " + s.reason + " was never taken; ";
    }
    if (!clean_up())
        return bad + "what was left could not be cleaned up";
    conns_mend();

    // After it: orders with long delays, then a probe due at once: one
    // command, which the orders received before it come behind.
    int n_after = static_cast<int>(rng() % 3);
    for (int i = 0; i < n_after; i++) {
        std::vector<int> live = live_channels();
        int ch = live[rng() % live.size()];
        if (!bmc_inject(bmc, ch,
                        shutdown_order(static_cast<uint16_t>(rng()), rng() % 2,
                                       LONG_DELAY + static_cast<int>(rng() % 300),
                                       tag + "a" + std::to_string(i))))
            return bad + "the emulator refused an order after the clean-up";
    }
    for (int i = 0; i < n_after; i++)
        wait_until([&] { return announced(tag + "a" + std::to_string(i)); }, 10000);
    int probe_answers = answers(rev_channel);
    if (!bmc_inject(bmc, rev_channel, shutdown_order(9, 0, 0, tag + "probe")) ||
        !wait_answers(rev_channel, probe_answers + 1, 20000))
        return bad + "the probe was not answered";
    if (!wait_until([&] { return power_calls().size() == calls_before + 1; }, 20000))
        bad += "the probe brought no command; ";
    if (!nothing_left())
        bad += "a timer or an order was left after the command; ";
    syslog_sync();
    if (power_calls().size() != calls_before + 1)
        bad += std::to_string(power_calls().size() - calls_before) + " commands; ";
    if (syslog_count("The host is being ") != 1)
        bad += "the commands said to start are not one; ";
    // An order after the command, and its abort: the next schedule's abort
    // finds no command under way.
    int n = answers(rev_channel);
    if (!bmc_inject(bmc, rev_channel, shutdown_order(3, 0, LONG_DELAY, tag + "after")) ||
        !wait_answers(rev_channel, n + 1, 20000) || !clean_up())
        bad += "the order after the command could not be ended; ";
    return bad;
}

TEST_P(ShutdownSchedules, InvariantsHoldWhateverStops)
{
    ASSERT_NO_FATAL_FAILURE(start_all(0));
    for (Conn &c : conns)
        conn_open(c);
    ASSERT_TRUE(pause_points_on());
    unsigned long first =
        first_seed() + static_cast<unsigned long>(GetParam()) * SCHEDULES_PER_BATCH;
    int count = getenv("NUV_SCHEDULE_SEED") != nullptr ? 1 : SCHEDULES_PER_BATCH;
    printf("schedules: seeds %lu to %lu\n", first, first + count - 1);
    for (int i = 0; i < count; i++) {
        unsigned long seed = first + static_cast<unsigned long>(i);
        std::string bad = run(seed);
        ASSERT_EQ(bad, "") << "schedule seed " << seed << " (NUV_SCHEDULE_SEED=" << seed
                           << "): " << steps.str();
    }
    printf("faults: %d stops, %d kills, %d pause points armed (%d reached), %d locks held\n",
           tally.stops, tally.kills, tally.armed, tally.paused, tally.locks);
}

INSTANTIATE_TEST_SUITE_P(Batch, ShutdownSchedules, ::testing::Range(0, SCHEDULE_BATCHES));

} // namespace
