// The BMC's own requests on a daemon's channel: an event-log line for the
// host's system log (TLNK_OVL_LOG) and an order to reboot or power off the
// host after a delay, or to cancel such orders (TLNK_SHUTDOWN). Both are
// answered on the channel they came on. An order is carried out by a
// shutdown timer, a process of its own that outlives the daemon.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Bits of a shutdown order's action; neither bit set means power off.
constexpr uint32_t SHUTDOWN_ACTION_REBOOT = 0x1; // wins over the abort bit
constexpr uint32_t SHUTDOWN_ACTION_ABORT = 0x2;
// A timer sleeps in steps of this many seconds.
constexpr int SHUTDOWN_STEP_S = 5;

// The last shutdown timer this process started; 0 when none is pending.
extern pid_t shutdown_timer_pid;

// Handles the TLNK_OVL_LOG request held in the first `received` bytes of
// `packet` (a buffer of at least 16 bytes): copies its text to the system
// log and answers on `bmc_fc`, reusing the buffer for the reply. errno is 0
// afterwards.
void tlnk_ovl_log(uint8_t *packet, int received, int bmc_fc);

// Handles the TLNK_SHUTDOWN request held in the first `received` bytes of
// `packet` (at least 16 bytes): announces it, starts a shutdown timer or
// aborts the pending ones, and answers on `bmc_fc`, reusing the buffer for
// the reply. errno is 0 afterwards.
void tlnk_shutdown(uint8_t *packet, int received, int bmc_fc);

// Starts a shutdown timer that waits `delay` seconds (rounded up to a
// whole step; none when 0 or less) and then runs "reboot" when `action`
// has the reboot bit, "poweroff" otherwise. Returns 0 once it runs, -1 when
// it could not be started (nothing recorded then).
int do_shutdown(uint32_t action, int delay, const char *reason);

// Ends every pending timer that this process started; returns how many
// were still pending. A timer that has ended already is never signalled.
int shutdown_abort_all();
