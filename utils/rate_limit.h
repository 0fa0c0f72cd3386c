// A limit of one event a second, shared by a process and the processes it
// forks after rate_limit_share(): the first event of each second passes,
// and the rest are counted. It logs nothing; its time is the
// monotonic clock's, undivided, in every build.
#pragma once

#include <cstdint>

#include "utils/stats.h"

struct RateLimit {
    // When the last event passed: long enough ago that the first passes.
    int64_t own_us = INT64_MIN / 2;
    int64_t *shared_us = nullptr; // the same, in shared memory once rate_limit_share() has run
};

// One second between events that pass.
constexpr int64_t RATE_LIMIT_PERIOD_US = 1000000;

// Moves the limit into memory that the processes forked from now on share
// with this one. Until it has run (or when the memory cannot be had) the
// limit is this process's own.
void rate_limit_share(RateLimit *l);

// True when an event may pass now: none passed in the last second.
bool rate_limit_pass(RateLimit *l);

// rate_limit_pass(), counting in `unlogged` an event that may not pass.
bool rate_limit_pass_or_count(RateLimit *l, StatsCounter unlogged);
