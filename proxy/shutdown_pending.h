// The BMC's shutdown orders and aborts that a daemon process holds until
// they are carried out. A daemon's loop never waits on another process: an
// order or abort that cannot be handed to the host's timer at once (the
// lock held by another process, the timer busy or stopped) is held here
// and tried again from the loop's own wait, and from the waits of the
// control exchange, each attempt bounded (proxy/shutdown_timer.h), while
// notifications, PDUs and log lines flow.
//
// What is held is bounded: the latest abort, with the time it was
// received, and the orders received after it as the record keeps them (at
// most SHUTDOWN_ORDERS_KEPT, each due before every one received after it:
// the earliest due comes first, and an abort that another daemon received
// between two of them ends the first alone). An order received before a
// held abort is dropped (the abort ends it); one that comes due after an
// order held is folded into it. The abort is carried out first.
//
// Every order and abort is answered on the channel it came on: at once
// when it is folded or dropped, else when it is carried out, or when it
// fails, or at its deadline if it is still held then (the order's deadline
// a second past its due time; the abort's shutdown_carry_ms after it was
// received), reported at LOG_ERR and counted (timers_failed); what is held
// past its answer is still carried out once it can be. A channel about to
// close has its held requests answered first (shutdown_pending_answer):
// nothing is answered on a channel that has gone.
#pragma once

#include <cstdint>
#include <string>

// Holds an order received at `received_us` on channel `fd`, as request
// `seqno` (the sequence counter at `counter_at` then), and tries it once.
void shutdown_hold_order(uint32_t action, int delay, const std::string &reason,
                         long long received_us, int fd, uint16_t seqno, int32_t counter_at);
// The same for an abort.
void shutdown_hold_abort(const std::string &reason, long long received_us, int fd, uint16_t seqno,
                         int32_t counter_at);

// One attempt at what is held, if any and if the last was not just now;
// then the answers whose deadline has come. Loops call it as they go round.
void shutdown_pending_step();
// True while an order or an abort is held.
bool shutdown_pending_held();
// The poll time-out (in clock_poll()'s units) of a loop that would wait
// `timeout_ms`: shortened while something is held, so that it is tried
// again soon.
int shutdown_pending_poll_ms(int timeout_ms);
// Answers on `fd` now every held request that came on it: the channel is
// about to close. What is held stays held, with no channel.
void shutdown_pending_answer(int fd);
// Pauses `us` microseconds (divided in the test builds), trying what is
// held meanwhile.
void shutdown_pending_sleep(unsigned long us);
// Tries what is held until nothing is: a process that has no channel any
// more and is about to end hands over what it still holds.
void shutdown_pending_drain();
