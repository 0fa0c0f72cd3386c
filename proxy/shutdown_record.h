// The record of the host's pending shutdown: a file in the run-time
// directory (SHUTDOWN_RECORD_FILE), written only under the timers' lock
// (SHUTDOWN_LOCK_FILE), that outlives every timer. It holds the time at
// which the latest abort was received, the orders still pending, whether a
// command has started, and which timer carries the orders. A timer that
// is killed leaves its orders here for the next one; an order received
// before an abort never starts a timer, whichever process hands either in
// first, because each carries the time it was received.
//
// Times are microseconds on the host's monotonic clock (clock_monotonic_us),
// the time a daemon took the request from its channel; the record is gone
// at the next boot with the directory.
//
// The rules (shutdown_record_order, shutdown_record_abort) are free of any
// file and process, for the timer and the daemons alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/proc_identity.h"

// One order to reboot or power off the host.
struct ShutdownOrder {
    long long received_us = 0; // when a daemon took it
    long long due_us = 0;      // when its command is to run
    uint32_t action = 0;       // SHUTDOWN_ACTION_REBOOT, or power off
    std::string reason;
};

// Orders kept at most: enough that an abort that reaches the record late
// (it was received between two orders) ends the earlier and leaves the
// later. Past it the latest-due order is dropped: every one kept comes due
// before it.
constexpr size_t SHUTDOWN_ORDERS_KEPT = 8;
// A reason longer than this is cut in the record (a BMC packet holds 4080
// bytes at most).
constexpr size_t SHUTDOWN_REASON_MAX = 4096;

struct ShutdownRecord {
    long long abort_us = 0;      // receipt of the latest abort; 0: none since boot
    long long last_order_us = 0; // receipt of the latest order taken; 0: none
    long long started_us = 0;    // when the latest command started; 0: none
    uint32_t started_action = 0; // its order's action
    int started_timer = 0;       // the pid of the timer that started it
    ProcIdentity command;        // the process that runs it
    ProcIdentity timer;          // the timer that carries `orders`
    // Pending, by time of receipt; each comes due before every order
    // received after it (one received later and due no later replaces it).
    std::vector<ShutdownOrder> orders;
};

// How long past its deadline an order may wait (for the lock, say) before
// it counts as overdue, in milliseconds, whatever the build's clock
// divisor: it bounds the steps of the processes, not a wait of the system.
constexpr int SHUTDOWN_OVERDUE_MS = 1000;

// True when the order `o` is overdue at `now_us`.
inline bool shutdown_order_overdue(const ShutdownOrder &o, long long now_us)
{
    return now_us >= o.due_us + SHUTDOWN_OVERDUE_MS * 1000LL;
}

// What became of an order handed to the record.
enum ShutdownOrderFate {
    SHUTDOWN_ORDER_KEPT,    // pending; it may come due first
    SHUTDOWN_ORDER_BEHIND,  // a pending order comes due no later and ends with it
    SHUTDOWN_ORDER_COVERED, // a command started after it was received
    SHUTDOWN_ORDER_ENDED,   // an abort received after it ended it
};

// What an abort handed to the record did.
enum ShutdownAbortFate {
    SHUTDOWN_ABORT_ENDED,     // it ended pending orders
    SHUTDOWN_ABORT_UNDER_WAY, // none pending: a command has started and no order since
    SHUTDOWN_ABORT_NOTHING,   // nothing pending, no command under way
};

// Hands the order `o` to `r`.
ShutdownOrderFate shutdown_record_order(ShutdownRecord &r, const ShutdownOrder &o);
// Hands an abort received at `received_us` to `r`: it ends every order
// received no later. *ended is the number of orders it ended.
// `order_taken_us` is the time of receipt of the latest order that the
// abort ended before it reached a timer (held by a daemon): an order all
// the same, taken since any command that started before it.
ShutdownAbortFate shutdown_record_abort(ShutdownRecord &r, long long received_us,
                                        size_t *ended = nullptr, long long order_taken_us = 0);
// Marks the start of the command of the first order (the earliest due) at
// `now_us` by the timer `timer_pid`: every pending order ends with it.
void shutdown_record_start(ShutdownRecord &r, long long now_us, int timer_pid);

// The record as bytes and back (little-endian; its layout is in the .cpp).
// The decoding checks every length against the bytes; false when they do
// not hold a record.
std::vector<uint8_t> shutdown_record_encode(const ShutdownRecord &r);
bool shutdown_record_decode(const uint8_t *data, size_t len, ShutdownRecord &r);

// Reads the record; a missing file is the empty record (no order since
// boot). Needs no lock: the file is replaced whole. -1 (with `why`) when
// it cannot be read or holds no record.
int shutdown_record_read(ShutdownRecord &r, std::string &why);
// Replaces the record whole (the lock held). -1 with errno set on failure.
int shutdown_record_write(const ShutdownRecord &r);

// The timers' lock. Returns 0 with *fd its descriptor once taken, 1 when
// another process holds it still after `wait_ms` (0: one try), -1 when the
// run-time directory or the lock file is not root's alone (reported when
// `report`; nothing may be done then). `timer` tells whose pause points
// are reached: a timer's or a daemon's. Only the daemons and the timers
// take it, each for a short bounded step.
int shutdown_lock(int *fd, int wait_ms, bool report, bool timer);
void shutdown_unlock(int fd);

// True when the run-time directory belongs to root alone, so that nobody
// else can place or replace the socket, the lock or the record there.
bool shutdown_run_dir_safe();
