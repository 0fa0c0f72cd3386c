// The BMC's own requests on a daemon's channel: an event-log line for the
// host's system log (TLNK_OVL_LOG) and an order to reboot or power off the
// host after a delay, or to cancel such orders (TLNK_SHUTDOWN). Both are
// answered on the channel they came on. An order is carried out by a
// shutdown timer, a process of its own that outlives the daemon; a process
// keeps at most one pending timer, the one that comes due first.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Bits of a shutdown order's action; neither bit set means power off.
constexpr uint32_t SHUTDOWN_ACTION_REBOOT = 0x1; // wins over the abort bit
constexpr uint32_t SHUTDOWN_ACTION_ABORT = 0x2;
// A timer sleeps in steps of this many seconds.
constexpr int SHUTDOWN_STEP_S = 5;

// The pending shutdown timer of this process; 0 when none is pending.
extern pid_t shutdown_timer_pid;

// Handles the TLNK_OVL_LOG request held in the first `received` bytes of
// `packet` (a buffer of at least 16 bytes): copies its text to the system
// log and answers on `bmc_fc`, reusing the buffer for the reply. errno is 0
// afterwards.
void tlnk_ovl_log(uint8_t *packet, int received, int bmc_fc);

// Handles the TLNK_SHUTDOWN request held in the first `received` bytes of
// `packet` (at least 16 bytes): announces it, starts a shutdown timer or
// aborts the pending one, and answers on `bmc_fc`, reusing the buffer for
// the reply. errno is 0 afterwards.
void tlnk_shutdown(uint8_t *packet, int received, int bmc_fc);

// Starts a shutdown timer that waits `delay` seconds (rounded up to a
// whole step; none when 0 or less) and then runs "reboot" when `action`
// has the reboot bit, "poweroff" otherwise. A process keeps one pending
// timer, the one that comes due first: a pending timer that comes due
// later is ended once the new one runs; one that comes due no later stays,
// and then nothing is started. Returns 0 once the new timer runs, 1 when
// the pending one comes due first, -1 when the timer could not be started
// (the pending one, if any, stays then).
int do_shutdown(uint32_t action, int delay, const char *reason);

// Ends the pending timer of this process, if any; returns 1 if there was
// one still pending, else 0. A timer that has ended already is never
// signalled.
int shutdown_abort();
