/*
 * Scales pauses and positive time-outs by one build-time divisor before waiting in nanosleep() or
 * poll().
 */
#include "platform/clock.h"

#include <ctime>

#ifndef NUV_TIME_DIVISOR
#define NUV_TIME_DIVISOR 1
#endif

namespace
{

constexpr long DIVISOR = NUV_TIME_DIVISOR;
static_assert(DIVISOR >= 1);

void clock_nanosleep_us(unsigned long long us)
{
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // A signal cuts nanosleep() short with the unslept time left in `ts`, so the loop sleeps only
    // the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

} // namespace

void clock_usleep(unsigned long us)
{
    clock_nanosleep_us(us / DIVISOR);
}

void clock_sleep(unsigned s)
{
    clock_nanosleep_us(static_cast<unsigned long long>(s) * 1000000 / DIVISOR);
}

int clock_poll(pollfd *fds, nfds_t nfds, int timeout_ms)
{
    if (timeout_ms > 0) {
        timeout_ms = static_cast<int>(timeout_ms / DIVISOR);
        // With divisor 100, 50 ms becomes 0, which would turn a wait into an immediate return.
        if (timeout_ms == 0)
            timeout_ms = 1;
    }
    return poll(fds, nfds, timeout_ms);
}

long clock_divisor()
{
    return DIVISOR;
}

long long clock_monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
