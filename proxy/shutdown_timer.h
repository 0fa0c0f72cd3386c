// The host's one pending shutdown. A BMC's order to reboot or power off the
// host is carried out by a shutdown timer, a process of its own that waits
// out the delay and then runs "reboot" or "poweroff". The BMC orders the
// host, not a channel: every daemon process that takes the BMC's orders
// (nuvd's connection children, nuvrev's main process) shares the one
// pending timer, across the ends and restarts of either daemon.
//
// The pending timer serves a Unix socket, SHUTDOWN_SOCKET_FILE in the
// run-time directory (utils/run_files.h), while it waits: it answers a
// query with its deadline and an abort with "aborted" or "already
// started". A refused connection means that no timer is pending, so a
// socket file left behind by a timer that has ended, or by the last boot,
// is harmless. No process id is ever signalled.
//
// Queries, replacements and starts are serialised between the processes
// by a short lock on SHUTDOWN_LOCK_FILE. The earliest deadline wins: an
// order due no earlier than the pending timer starts nothing; one due
// earlier starts its own timer, which takes over the socket path, and only
// then is the pending one told to end.
#pragma once

#include <cstdint>

// Bits of a shutdown order's action; neither bit set means power off.
constexpr uint32_t SHUTDOWN_ACTION_REBOOT = 0x1; // wins over the abort bit
constexpr uint32_t SHUTDOWN_ACTION_ABORT = 0x2;
// A delay is rounded up to a whole number of steps of this many seconds.
constexpr int SHUTDOWN_STEP_S = 5;

// What the pending timer answered, or that there is none.
enum ShutdownState {
    SHUTDOWN_NONE,    // no timer pending
    SHUTDOWN_WAITING, // the timer waits for its deadline
    SHUTDOWN_STARTED, // its deadline has passed: it has started its command
    SHUTDOWN_ABORTED, // the answer to an abort: it has ended without its command
    SHUTDOWN_FAILED,  // no sound answer in time, or an unsafe socket or lock (reported)
};

struct ShutdownPending {
    ShutdownState state = SHUTDOWN_NONE;
    int pid = 0;          // the timer's process id (for the log texts only)
    uint32_t action = 0;  // of the order it carries out
    long long due_us = 0; // its deadline on clock_monotonic_us()
};

// How long a daemon waits for the pending timer to take its connection and
// answer, in milliseconds, whatever the build's clock divisor: it bounds a
// stuck timer's hold on a daemon, not one of the system's own waits. It is
// longer than a timer waits for a silent client's request (2 s), so that
// one such client cannot make a daemon give up on a sound timer.
extern int shutdown_answer_ms;

// Starts a shutdown timer that waits `delay` seconds (rounded up to a
// whole step; none when 0 or less, divided in the test builds) and then
// runs "reboot" when `action` has the reboot bit, "poweroff" otherwise;
// `reason` goes into its log texts. Returns 0 once the new timer runs (a
// pending one that came due later has been told to end), 1 when the
// pending timer comes due no later (nothing is started), -1 when no timer
// could be started (reported; the pending one, if any, stays in force).
int do_shutdown(uint32_t action, int delay, const char *reason);

// Ends the pending timer, if any, and waits for its answer: SHUTDOWN_NONE
// (none was pending), SHUTDOWN_ABORTED, SHUTDOWN_STARTED (too late: it has
// started its command, which runs on), or SHUTDOWN_FAILED (reported; it
// may still be pending).
ShutdownPending shutdown_abort();

// Asks the pending timer for its deadline: the state is SHUTDOWN_NONE,
// SHUTDOWN_WAITING, SHUTDOWN_STARTED or SHUTDOWN_FAILED. Nothing is
// reported: the caller (nuvctl) says it in its own words.
ShutdownPending shutdown_query();
