#include "proxy/shutdown_pending.h"

#include <algorithm>
#include <syslog.h>
#include <vector>

#include "platform/clock.h"
#include "proxy/bmc_requests.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "proxy/shutdown_record.h"
#include "proxy/shutdown_timer.h"

namespace
{

// How long, in real time, a request that could not be carried out waits
// before its next attempt.
constexpr int RETRY_MS = 10;

// One held request and where its answer goes.
struct Held {
    bool held = false;
    ShutdownCarry carry; // an abort's reason in carry.order.reason
    int fd = -1;         // the channel of its answer; -1 once answered
    uint16_t seqno = 0;  // the request's
    int32_t counter_at = 0;
    long long answer_by_us = 0;
};

Held held_abort;
// Pending by time of receipt, as the record keeps orders: each comes due
// before every one received after it (shutdown_record_order).
std::vector<Held> held_orders;
// The last attempt: when, and whether it has to be tried again.
long long last_attempt_us = 0;
bool last_again = false;

void held_answer(Held &h)
{
    if (h.fd < 0)
        return;
    tlnk_shutdown_answer(h.fd, h.seqno, h.counter_at);
    h.fd = -1;
}

// Answers `h` if it has not been, and lets it go.
void held_release(Held &h)
{
    held_answer(h);
    h = Held{};
}

Held held_new(const ShutdownCarry &c, int fd, uint16_t seqno, int32_t counter_at,
              long long answer_by_us)
{
    Held h;
    h.held = true;
    h.carry = c;
    h.fd = fd;
    h.seqno = seqno;
    h.counter_at = counter_at;
    h.answer_by_us = answer_by_us;
    return h;
}

// One attempt at the abort, else at the first order.
void held_attempt()
{
    Held &h = held_abort.held ? held_abort : held_orders.front();
    int result = 0;
    ShutdownPending aborted;
    ShutdownStep r = shutdown_carry_step(h.carry, &result, &aborted);
    last_attempt_us = clock_monotonic_us();
    last_again = r == SHUTDOWN_STEP_AGAIN;
    if (r == SHUTDOWN_STEP_AGAIN)
        return;
    if (h.carry.abort) {
        if (r == SHUTDOWN_STEP_FAILED)
            aborted.state = SHUTDOWN_FAILED;
        tlnk_shutdown_aborted(h.carry.order.reason, aborted);
        held_release(h);
    } else {
        held_release(h);
        held_orders.erase(held_orders.begin());
    }
}

// Answers what is held past its deadline, and says so: it stays held.
void held_deadline(Held &h)
{
    if (!h.held || h.fd < 0 || clock_monotonic_us() < h.answer_by_us)
        return;
    stats_count(stat_timers_failed);
    if (h.carry.abort) {
        ShutdownPending failed;
        failed.state = SHUTDOWN_FAILED;
        tlnk_shutdown_aborted(h.carry.order.reason, failed);
    } else {
        proxy_log(LOG_ERR,
                  "do_shutdown(): Failed: Shutdown due to %s not handed to a Shutdown timer by "
                  "its deadline. Still trying.\n",
                  h.carry.order.reason.c_str());
    }
    held_answer(h);
}

} // namespace

void shutdown_hold_order(uint32_t action, int delay, const std::string &reason,
                         long long received_us, int fd, uint16_t seqno, int32_t counter_at)
{
    ShutdownCarry c = shutdown_carry_order(action, delay, reason, received_us);
    // The record's rules decide what this order and those held come to.
    ShutdownRecord rules;
    rules.abort_us = held_abort.held ? held_abort.carry.order.received_us : 0;
    for (const Held &h : held_orders)
        rules.orders.push_back(h.carry.order);
    ShutdownOrderFate fate = shutdown_record_order(rules, c.order);
    std::vector<Held> kept;
    for (const ShutdownOrder &o : rules.orders) {
        if (o.received_us == c.order.received_us) {
            kept.push_back(
                held_new(c, fd, seqno, counter_at, c.order.due_us + SHUTDOWN_OVERDUE_MS * 1000LL));
            continue;
        }
        for (Held &h : held_orders) {
            if (h.held && h.carry.order.received_us == o.received_us) {
                kept.push_back(h);
                h.held = false;
            }
        }
    }
    // Those a sooner order ends with it, or the bound leaves out.
    for (Held &h : held_orders) {
        if (h.held) {
            proxy_debug("shutdown_hold_order(): the order due to %s held here comes due after "
                        "the one due to %s: folded into it.\n",
                        h.carry.order.reason.c_str(), reason.c_str());
            held_release(h);
        }
    }
    held_orders = kept;
    if (fate != SHUTDOWN_ORDER_KEPT) {
        proxy_debug("shutdown_hold_order(): the order due to %s comes due after one held here: "
                    "folded into it.\n",
                    reason.c_str());
        tlnk_shutdown_answer(fd, seqno, counter_at);
        return;
    }
    shutdown_pending_step();
}

void shutdown_hold_abort(const std::string &reason, long long received_us, int fd, uint16_t seqno,
                         int32_t counter_at)
{
    // Everything held was received before it: it ends the orders (which
    // the record learns of all the same: orders taken since any command
    // started before them), and carries the earlier abort's work too.
    ShutdownCarry c = shutdown_carry_abort(received_us);
    c.order.reason = reason;
    for (Held &h : held_orders) {
        proxy_debug("shutdown_hold_abort(): the order due to %s held here is ended by the abort "
                    "due to %s.\n",
                    h.carry.order.reason.c_str(), reason.c_str());
        c.order.due_us = std::max(c.order.due_us, h.carry.order.received_us);
        held_release(h);
    }
    held_orders.clear();
    if (held_abort.held) {
        // Answered now; the later abort says what both came to.
        proxy_syslog(LOG_INFO, "Shutdown due to %s is carried out with the abort due to %s.\n",
                     held_abort.carry.order.reason.c_str(), reason.c_str());
        c.order.due_us = std::max(c.order.due_us, held_abort.carry.order.due_us);
        held_release(held_abort);
    }
    held_abort =
        held_new(c, fd, seqno, counter_at, c.order.received_us + shutdown_carry_ms * 1000LL);
    shutdown_pending_step();
}

void shutdown_pending_step()
{
    if (!shutdown_pending_held())
        return;
    if (!last_again || clock_monotonic_us() - last_attempt_us >= RETRY_MS * 1000LL)
        held_attempt();
    held_deadline(held_abort);
    for (Held &h : held_orders)
        held_deadline(h);
}

bool shutdown_pending_held()
{
    return held_abort.held || !held_orders.empty();
}

int shutdown_pending_poll_ms(int timeout_ms)
{
    if (!shutdown_pending_held())
        return timeout_ms;
    long retry = RETRY_MS * clock_divisor();
    return timeout_ms < 0 || timeout_ms > retry ? static_cast<int>(retry) : timeout_ms;
}

void shutdown_pending_answer(int fd)
{
    if (fd < 0)
        return;
    if (held_abort.held && held_abort.fd == fd)
        held_answer(held_abort);
    for (Held &h : held_orders) {
        if (h.fd == fd)
            held_answer(h);
    }
}

void shutdown_pending_sleep(unsigned long us)
{
    unsigned long slice = RETRY_MS * 1000UL * static_cast<unsigned long>(clock_divisor());
    while (us > 0) {
        unsigned long now = shutdown_pending_held() && us > slice ? slice : us;
        clock_usleep(now);
        us -= now;
        shutdown_pending_step();
    }
}

void shutdown_pending_drain()
{
    while (shutdown_pending_held()) {
        shutdown_pending_step();
        if (shutdown_pending_held())
            clock_usleep(RETRY_MS * 1000UL * static_cast<unsigned long>(clock_divisor()));
    }
}
