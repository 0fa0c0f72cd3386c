#include "tests/fuzz/fuzz_clock.h"

#include "platform/clock.h"
#include "tests/fuzz/fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

constexpr unsigned long long LIMIT_US = FUZZ_WAIT_LIMIT_S * 1000000ULL;

unsigned long long waited_us = 0;
bool cut_this_input = false;
unsigned long cut_inputs = 0;

bool cut_mode()
{
    static int mode = -1;
    if (mode < 0) {
        const char *v = getenv("NUV_FUZZ_WAITS");
        mode = v != nullptr && strcmp(v, "cut") == 0;
    }
    return mode == 1;
}

void report_cuts()
{
    fprintf(stderr, "fuzz clock: inputs whose waits were cut: %lu\n", cut_inputs);
}

// Adds `us` of waiting; false when the input has waited past the limit.
bool wait_for(unsigned long long us)
{
    waited_us += us;
    if (waited_us <= LIMIT_US)
        return true;
    if (!cut_mode())
        fuzz_fail("the code under test waits for more than an hour on one input");
    if (!cut_this_input) {
        if (cut_inputs++ == 0)
            atexit(report_cuts);
        cut_this_input = true;
    }
    return false;
}

} // namespace

void fuzz_clock_reset()
{
    waited_us = 0;
    cut_this_input = false;
}

unsigned long long fuzz_clock_waited_us()
{
    return waited_us;
}

unsigned long fuzz_clock_cut_inputs()
{
    return cut_inputs;
}

void clock_usleep(unsigned long us)
{
    wait_for(us);
}

void clock_sleep(unsigned s)
{
    wait_for(s * 1000000ULL);
}

int clock_poll(pollfd *fds, nfds_t nfds, int timeout_ms)
{
    int n = poll(fds, nfds, 0);
    if (n != 0 || timeout_ms == 0)
        return n;
    // Nothing ready: the whole time-out passes (a negative one never ends).
    unsigned long long us = timeout_ms < 0 ? LIMIT_US + 1 : timeout_ms * 1000ULL;
    if (!wait_for(us)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

long clock_divisor()
{
    return 1;
}

// The real clock: the waits above pass without time passing, so a deadline
// measured with it never comes by itself; the wait limit ends such loops.
long long clock_monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
