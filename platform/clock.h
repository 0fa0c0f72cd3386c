// Every pause and poll time-out of the system goes through here, so that the
// test builds (*_fast) can shorten them all by one constant fixed at build
// time. The shipped build waits exactly what the caller asks for.
#pragma once

#include <poll.h>

// Sleeps `us` microseconds (divided in the test builds).
void clock_usleep(unsigned long us);
// Sleeps `s` seconds (divided in the test builds).
void clock_sleep(unsigned s);
// poll() with `timeout_ms` divided in the test builds; a negative time-out
// waits forever and 0 does not wait.
int clock_poll(pollfd *fds, nfds_t nfds, int timeout_ms);
// The divisor this program was built with (1 in the shipped build).
long clock_divisor();
// The monotonic clock in microseconds, undivided: deadlines are measured
// with it and scaled by clock_divisor() where a build's time is meant.
long long clock_monotonic_us();
