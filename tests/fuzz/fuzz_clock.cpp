// The clock of the fuzz targets: every pause and time-out is over at once,
// so that the retry loops under test cost no time. A poll still reports
// what is ready.
#include "platform/clock.h"

void clock_usleep(unsigned long) {}

void clock_sleep(unsigned) {}

int clock_poll(pollfd *fds, nfds_t nfds, int timeout_ms)
{
    return poll(fds, nfds, timeout_ms < 0 ? timeout_ms : 0);
}

long clock_divisor()
{
    return 1;
}
