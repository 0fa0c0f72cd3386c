// The host's one pending shutdown, as the daemons order and abort it. A
// BMC's order to reboot or power off the host is carried out by the
// shutdown timer (proxy/timer_process.h), a process of its own that keeps
// the orders until the first comes due and then runs "reboot" or
// "poweroff". The BMC orders the host, not a channel: every daemon process
// that takes the BMC's orders (nuvd's connection children, nuvrev's main
// process) hands them to the one timer, across the ends and restarts of
// either daemon.
//
// The timer is the only authority: a daemon hands it an order or an abort
// on its socket and takes its answer; only where no timer serves the path
// (none is pending, or it has ended or does not answer) does a daemon, under
// the timers' lock, take the record (proxy/shutdown_record.h) itself and
// start a timer for what it holds. A timer that does not answer is ended
// first, once its pid has been checked to be still that timer's. The
// earliest due of the pending orders wins; an abort ends every order
// received before it, on any channel of either daemon.
//
// The daemons' own calls here never wait long: each attempt is bounded,
// and one that cannot be made now (the lock held by another, a timer busy
// or silent for a while) is tried again by the caller.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/shutdown_record.h"

// Bits of a shutdown order's action; neither bit set means power off.
constexpr uint32_t SHUTDOWN_ACTION_REBOOT = 0x1; // wins over the abort bit
constexpr uint32_t SHUTDOWN_ACTION_ABORT = 0x2;
// A delay is rounded up to a whole number of steps of this many seconds.
constexpr int SHUTDOWN_STEP_S = 5;

// What the pending shutdown is, as a query or an abort found it.
enum ShutdownState {
    SHUTDOWN_NONE,    // nothing pending
    SHUTDOWN_WAITING, // orders wait for their deadline
    SHUTDOWN_STARTED, // a command has started (and no order since)
    SHUTDOWN_ABORTED, // the answer to an abort: it ended pending orders
    SHUTDOWN_FAILED,  // no sound answer in time, or an unsafe socket or lock (reported)
};

struct ShutdownPending {
    ShutdownState state = SHUTDOWN_NONE;
    int pid = 0;          // the timer's process id (for the log texts only); 0: none
    uint32_t action = 0;  // of the first order, or of the command under way
    long long due_us = 0; // the first order's deadline on clock_monotonic_us()
    int pending = 0;      // orders pending
};

// How long a timer may leave a daemon without an answer before the daemon
// ends it and takes its orders over, in milliseconds, whatever the build's
// clock divisor: it bounds a stuck timer's hold on the host's orders, not
// one of the system's own waits. It is longer than a timer waits for a
// silent client's request (1 s), so that one such client cannot make a
// daemon give up on a sound timer.
extern int shutdown_answer_ms;
// How long do_shutdown() and shutdown_abort() try before they give up
// (the lock held by another process all along), in milliseconds.
extern int shutdown_carry_ms;

// The deadline of an order received at `received_us` with `delay` seconds:
// the delay rounded up to a whole step (none when 0 or less), in this
// build's time.
long long shutdown_due_us(long long received_us, int delay);

// The time at which a request taken from a channel now was received: the
// monotonic clock, later than any time this process gave before (an order
// and an abort taken one after the other never have the same).
long long shutdown_received_now();

// Hands the host's timer an order received at `received_us` (0: now) to
// run "reboot" when `action` has the reboot bit, "poweroff" otherwise,
// after `delay` seconds; `reason` goes into the log texts. Returns 0 once a timer carries it and
// it may come due first, 1 when another order comes due no later (or a
// command started after it, or an abort received after it ended it), -1
// when it could not be handed over within shutdown_carry_ms (reported,
// counted in timers_failed).
int do_shutdown(uint32_t action, int delay, const char *reason, long long received_us = 0);

// Ends every order received before `received_us` (0: now): SHUTDOWN_ABORTED (it ended pending
// orders; `pid` is the timer that ended with them, 0 when one carries the
// orders received since), SHUTDOWN_NONE (nothing was pending),
// SHUTDOWN_STARTED (a command has started and no order came since: it runs
// on; `pid` and `action` are its timer's and its own), or SHUTDOWN_FAILED
// (reported: it could not be carried out within shutdown_carry_ms).
ShutdownPending shutdown_abort(long long received_us = 0);

// Asks the timer on its socket, without the lock, giving up after
// `bound_ms`: SHUTDOWN_NONE (no timer), SHUTDOWN_WAITING, SHUTDOWN_STARTED,
// or SHUTDOWN_FAILED (no sound answer, or an unsafe run-time directory).
// Nothing is reported: the caller (nuvctl) says it in its own words.
ShutdownPending shutdown_query(int bound_ms = 1000);

// An order or an abort on its way to the host's timer, and where its
// attempts stand: for do_shutdown() and shutdown_abort(), and for the
// requests a daemon holds until they are carried out (proxy/shutdown_pending.h).
struct ShutdownCarry {
    bool abort = false;
    // An abort's time of receipt in order.received_us, and in order.due_us
    // that of the latest order it ended before they reached a timer.
    ShutdownOrder order;
    long long silent_since_us = 0; // the timer took the connection and did not answer
    bool reported = false;         // a failed call has been reported
};

enum ShutdownStep {
    SHUTDOWN_STEP_DONE,   // carried out
    SHUTDOWN_STEP_AGAIN,  // the lock held by another, the timer busy or not yet long silent
    SHUTDOWN_STEP_FAILED, // reported and counted: it cannot be carried out
};

// An order received at `received_us` (0: now), and an abort.
ShutdownCarry shutdown_carry_order(uint32_t action, int delay, const std::string &reason,
                                   long long received_us);
ShutdownCarry shutdown_carry_abort(long long received_us);

// One attempt at `c`, bounded whatever the timer or the lock do (50 ms
// for the timer's answer, 20 ms for the lock, 50 ms for a stuck timer to
// end once signalled). Once it is done, an
// order's outcome is logged and *result is do_shutdown()'s (0 or 1); an
// abort's outcome is *abort, for the caller to say.
ShutdownStep shutdown_carry_step(ShutdownCarry &c, int *result, ShutdownPending *abort);

// Called by the daemons' loops as they go round: at most once a second (in
// the build's time) it looks at the record, and orders that no living
// timer carries (their timer was killed) get a new timer, reported at
// LOG_ERR.
void shutdown_watch();
