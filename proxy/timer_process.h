// The shutdown timer: the one process that carries the host's pending
// shutdown orders and the only one that runs "reboot" or "poweroff".
//
// A timer is forked by a daemon process under the timers' lock, with the
// record's orders; it leaves that process's session at once and outlives
// it. It serves a Unix socket at SHUTDOWN_SOCKET_FILE (shutdown_wire.h):
// it answers queries from its memory, and takes orders and aborts into the
// record, under the lock, before it answers them. When the earliest order
// comes due it runs the command, and only
//   - under the lock, having read the record: it is still the timer the
//     record names, no abort received after the order has ended it, no
//     earlier command still runs;
//   - while the socket path still names its own socket (the st_dev and
//     st_ino of the path, taken right after the bind): a timer that finds
//     the path taken by another timer hands its orders to it and ends; one
//     that finds the path free, or taken by no timer, takes it back;
//   - once the start is in the record, so that an abort then says that
//     the command is under way.
// An order still pending past its deadline (the lock held by another, the
// path lost, an earlier command still running) is reported at LOG_ERR and
// counted (orders_overdue); the timer keeps trying, and runs it once it
// can, unless an abort ends it meanwhile.
#pragma once

#include "proxy/shutdown_record.h"

// Starts a timer that carries the orders of `r` and serves the socket
// path, the timers' lock held (the timer closes its copy at once, with
// every other descriptor of its starter). The record is written naming the
// timer before the timer takes the path. 0 once it serves the path; -1
// when it could not be started (reported, and the timer forked, if any,
// ended); the caller writes the record it wants then.
int timer_start(ShutdownRecord &r);
