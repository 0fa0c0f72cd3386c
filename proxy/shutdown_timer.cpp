// The daemons' side of the host's one pending shutdown: an order or an
// abort handed to the timer, or, where no timer serves the socket path,
// taken into the record under the lock with a timer started for what it
// holds.
#include "proxy/shutdown_timer.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/pause_point.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "proxy/shutdown_record.h"
#include "proxy/shutdown_wire.h"
#include "proxy/timer_process.h"

int shutdown_answer_ms = 3000;
int shutdown_carry_ms = 10000;

namespace
{

// One call to the timer, and the wait for the lock to start one: each
// bounded. The call waits longer than a timer waits for the lock before it
// answers BUSY (20 ms), so that a busy timer is not taken for a silent one.
constexpr int ATTEMPT_MS = 50;
constexpr int LOCK_TRY_MS = 20;
// How long a timer taken over has to end once signalled (a killed process
// ends at once; one that does not is tried again at the next attempt).
constexpr int TAKE_OVER_END_MS = 50;
// Pause between attempts of do_shutdown() and shutdown_abort().
constexpr int ATTEMPT_PAUSE_MS = 5;
// How often shutdown_watch() looks at the record, in the build's time.
constexpr long long WATCH_EVERY_US = 1000000;

// What a carried-out request came to.
struct Done {
    TimerAnswer answer;
    int ended_timer = 0; // a timer ended on the way: taken over, or aborted
};

// Ends the timer `r` names, which is alive but did not answer, the lock
// held. False (reported) when it is still there after the signal.
bool take_over(ShutdownRecord &r, Done &done)
{
    proxy_log(LOG_ERR,
              "do_shutdown(): Shutdown timer ( PID [%d]) does not answer at [%s]: it is ended "
              "and its orders taken over.\n",
              r.timer.pid, timer_socket_path().c_str());
    pause_point(PAUSE_DAEMON_TAKE_OVER);
    if (proc_end(r.timer, TAKE_OVER_END_MS) != 0) {
        proxy_log(LOG_ERR,
                  "do_shutdown(): Failed: Shutdown timer ( PID [%d]) not ended: errno=%d\n",
                  r.timer.pid, errno);
        return false;
    }
    done.ended_timer = r.timer.pid;
    r.timer = ProcIdentity{};
    return true;
}

// Hands `req` to the record `r` (the lock held): the answer a timer would
// have given.
TimerAnswer record_take(ShutdownRecord &r, const TimerRequest &req)
{
    TimerAnswer a;
    if (req.kind == TIMER_ORDER) {
        a.code = timer_answer_order(shutdown_record_order(r, req.order));
    } else {
        size_t ended = 0;
        a.code = timer_answer_abort(
            shutdown_record_abort(r, req.order.received_us, &ended, req.order.due_us));
        a.ended = static_cast<uint32_t>(ended);
        if (a.code == ANSWER_STARTED)
            a.action = r.started_action;
    }
    a.started_timer = r.started_timer;
    return a;
}

// Carries out `req` where no timer serves the path: under the lock, the
// record's timer ended if it lives but has not answered for
// shutdown_answer_ms, `req` taken into the record, and a timer started for
// the orders it then holds.
ShutdownStep take_path(const TimerRequest &req, ShutdownCarry &st, Done &done)
{
    int lock = -1;
    int rc = shutdown_lock(&lock, LOCK_TRY_MS, true, false);
    if (rc != 0)
        return rc < 0 ? SHUTDOWN_STEP_FAILED : SHUTDOWN_STEP_AGAIN;
    ShutdownRecord r;
    std::string why;
    if (shutdown_record_read(r, why) != 0) {
        proxy_log(LOG_ERR, "do_shutdown(): Failed: %s\n", why.c_str());
        shutdown_unlock(lock);
        return SHUTDOWN_STEP_FAILED;
    }
    if (proc_alive(r.timer)) {
        // It may have started since the call, or be busy: it is given the
        // answer wait before it counts as stuck.
        long long now = clock_monotonic_us();
        if (st.silent_since_us == 0)
            st.silent_since_us = now;
        if (now - st.silent_since_us < shutdown_answer_ms * 1000LL || !take_over(r, done)) {
            shutdown_unlock(lock);
            return SHUTDOWN_STEP_AGAIN;
        }
    }
    ShutdownRecord before = r;
    done.answer = record_take(r, req);
    done.answer.pending = static_cast<uint32_t>(r.orders.size());
    if (!r.orders.empty())
        done.answer.due_us = r.orders.front().due_us;
    ShutdownStep result = SHUTDOWN_STEP_DONE;
    if (!r.orders.empty() && timer_start(r) == 0) {
        done.answer.timer = r.timer;
    } else {
        // No timer for them: an order is not taken, and the record is as
        // it was; an abort holds all the same.
        if (!r.orders.empty() && req.kind == TIMER_ORDER) {
            r = before;
            result = SHUTDOWN_STEP_FAILED;
        }
        if (shutdown_record_write(r) != 0) {
            proxy_log(LOG_ERR, "do_shutdown(): Failed: the record not written: errno=%d\n", errno);
            result = SHUTDOWN_STEP_FAILED;
        }
    }
    shutdown_unlock(lock);
    return result;
}

// One bounded attempt at `req`.
ShutdownStep attempt(const TimerRequest &req, ShutdownCarry &st, Done &done)
{
    TimerAnswer a;
    TimerCallResult call = timer_call(timer_socket_path(), req, ATTEMPT_MS, !st.reported, &a);
    if (call == TIMER_CALL_ANSWERED) {
        st.silent_since_us = 0;
        if (a.code == ANSWER_BUSY)
            return SHUTDOWN_STEP_AGAIN;
        done.answer = a;
        return SHUTDOWN_STEP_DONE;
    }
    // Silent, no timer, or no sound one: reported once.
    st.reported = st.reported || call != TIMER_CALL_NO_TIMER;
    return take_path(req, st, done);
}

// The request `c` carries to the timer.
TimerRequest carry_request(const ShutdownCarry &c)
{
    TimerRequest req;
    req.kind = c.abort ? TIMER_ABORT : TIMER_ORDER;
    req.order = c.order;
    return req;
}

// Says what became of an order; do_shutdown's result.
int order_done(const ShutdownOrder &o, const TimerAnswer &a)
{
    switch (a.code) {
    case ANSWER_KEPT:
        proxy_debug("Shutdown timer PID is [%d].\n", a.timer.pid);
        if (a.due_us >= o.due_us)
            return 0;
        // Kept behind one that comes due sooner (an abort may yet end
        // that one alone).
        [[fallthrough]];
    case ANSWER_BEHIND:
    case ANSWER_COVERED:
        proxy_syslog(LOG_INFO,
                     "Shutdown timer ( PID [%d]) comes due first. No new timer started.\n",
                     a.code == ANSWER_COVERED ? a.started_timer : a.timer.pid);
        return 1;
    default:
        proxy_log(LOG_INFO,
                  "do_shutdown(): Shutdown due to %s was ended by an abort received after it.\n",
                  o.reason.c_str());
        return 1;
    }
}

// What an abort came to.
ShutdownPending abort_done(const Done &done)
{
    const TimerAnswer &a = done.answer;
    ShutdownPending p;
    switch (a.code) {
    case ANSWER_ABORTED:
        stats_count(stat_timers_aborted);
        p.state = SHUTDOWN_ABORTED;
        p.pid = done.ended_timer != 0 ? done.ended_timer : (a.pending == 0 ? a.timer.pid : 0);
        p.pending = static_cast<int>(a.pending);
        break;
    case ANSWER_STARTED:
        p.state = SHUTDOWN_STARTED;
        p.pid = a.started_timer;
        p.action = a.action;
        break;
    default:
        p.state = SHUTDOWN_NONE;
        proxy_debug("Shutdown timer PID is 0.  Nothing to terminate.\n");
        break;
    }
    return p;
}

// Attempts `c` until it is done or has failed, for shutdown_carry_ms at
// most: SHUTDOWN_STEP_AGAIN when the time ran out.
ShutdownStep carry_whole(ShutdownCarry &c, int *result, ShutdownPending *abort)
{
    long long give_up = clock_monotonic_us() + shutdown_carry_ms * 1000LL;
    for (;;) {
        ShutdownStep r = shutdown_carry_step(c, result, abort);
        if (r != SHUTDOWN_STEP_AGAIN || clock_monotonic_us() >= give_up)
            return r;
        poll(nullptr, 0, ATTEMPT_PAUSE_MS);
    }
}

} // namespace

long long shutdown_received_now()
{
    static long long last = 0;
    long long now = clock_monotonic_us();
    last = now > last ? now : last + 1;
    return last;
}

long long shutdown_due_us(long long received_us, int delay)
{
    long long steps =
        delay > 0 ? (static_cast<long long>(delay) + SHUTDOWN_STEP_S - 1) / SHUTDOWN_STEP_S : 0;
    return received_us + steps * SHUTDOWN_STEP_S * 1000000 / clock_divisor();
}

ShutdownCarry shutdown_carry_order(uint32_t action, int delay, const std::string &reason,
                                   long long received_us)
{
    ShutdownCarry c;
    c.order.received_us = received_us != 0 ? received_us : shutdown_received_now();
    c.order.due_us = shutdown_due_us(c.order.received_us, delay);
    c.order.action = action;
    c.order.reason = reason;
    return c;
}

ShutdownCarry shutdown_carry_abort(long long received_us)
{
    ShutdownCarry c;
    c.abort = true;
    c.order.received_us = received_us != 0 ? received_us : shutdown_received_now();
    return c;
}

ShutdownStep shutdown_carry_step(ShutdownCarry &c, int *result, ShutdownPending *abort)
{
    Done done;
    ShutdownStep r = attempt(carry_request(c), c, done);
    if (r == SHUTDOWN_STEP_FAILED)
        stats_count(stat_timers_failed);
    if (r != SHUTDOWN_STEP_DONE)
        return r;
    if (c.abort)
        *abort = abort_done(done);
    else
        *result = order_done(c.order, done.answer);
    return r;
}

int do_shutdown(uint32_t action, int delay, const char *reason, long long received_us)
{
    ShutdownCarry c = shutdown_carry_order(action, delay, reason, received_us);
    int result = -1;
    ShutdownPending unused;
    ShutdownStep r = carry_whole(c, &result, &unused);
    if (r == SHUTDOWN_STEP_AGAIN) {
        stats_count(stat_timers_failed);
        proxy_log(LOG_ERR,
                  "do_shutdown(): Failed: Shutdown due to %s not handed to a Shutdown timer in "
                  "%d ms.\n",
                  reason, shutdown_carry_ms);
    }
    return r == SHUTDOWN_STEP_DONE ? result : -1;
}

ShutdownPending shutdown_abort(long long received_us)
{
    ShutdownCarry c = shutdown_carry_abort(received_us);
    int unused = 0;
    ShutdownPending p;
    ShutdownStep r = carry_whole(c, &unused, &p);
    if (r == SHUTDOWN_STEP_AGAIN)
        stats_count(stat_timers_failed);
    if (r != SHUTDOWN_STEP_DONE)
        p.state = SHUTDOWN_FAILED;
    return p;
}

ShutdownPending shutdown_query(int bound_ms)
{
    ShutdownPending p;
    if (!shutdown_run_dir_safe()) {
        p.state = SHUTDOWN_FAILED;
        return p;
    }
    TimerRequest req;
    TimerAnswer a;
    switch (timer_call(timer_socket_path(), req, bound_ms, false, &a)) {
    case TIMER_CALL_ANSWERED:
        p.state = a.code == ANSWER_STARTED ? SHUTDOWN_STARTED : SHUTDOWN_WAITING;
        p.pid = a.timer.pid;
        p.action = a.action;
        p.due_us = a.due_us;
        p.pending = static_cast<int>(a.pending);
        break;
    case TIMER_CALL_NO_TIMER:
        p.state = SHUTDOWN_NONE;
        break;
    default:
        p.state = SHUTDOWN_FAILED;
        break;
    }
    return p;
}

void shutdown_watch()
{
    static long long next_us = 0;
    long long now = clock_monotonic_us();
    if (now < next_us)
        return;
    next_us = now + WATCH_EVERY_US / clock_divisor();
    ShutdownRecord r;
    std::string why;
    if (shutdown_record_read(r, why) != 0 || r.orders.empty() || proc_alive(r.timer))
        return;
    int lock = -1;
    if (shutdown_lock(&lock, 0, false, false) != 0)
        return;
    if (shutdown_record_read(r, why) == 0 && !r.orders.empty() && !proc_alive(r.timer)) {
        proxy_log(LOG_ERR,
                  "shutdown_watch(): Shutdown timer ( PID [%d]) has ended with [%zu] orders "
                  "pending: a new timer takes them over.\n",
                  r.timer.pid, r.orders.size());
        if (timer_start(r) != 0)
            stats_count(stat_timers_failed);
    }
    shutdown_unlock(lock);
}
