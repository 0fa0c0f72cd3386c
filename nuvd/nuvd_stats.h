// The forward daemon's counters, in its statistics file "nuvd.stats" of
// the run-time directory: the listener makes it at its start, and every
// connection child counts into it (utils/stats.h); the counters are
// those of proxy/nuvd_counters.h.
#pragma once

#include <cstddef>

#include "proxy/nuvd_counters.h"
#include "utils/stats.h"

NUVD_COUNTERS(STATS_EXTERN, STATS_NOTHING, STATS_EXTERN_MEMBER)

// Counts one PDU of `len` bytes relayed one way.
inline void nuvd_count_pdu(StatsCounter pdus, StatsCounter bytes, size_t len)
{
    stats_count(pdus);
    stats_count(bytes, len);
}

// Makes the statistics file (a failure is logged; counting goes on unseen).
void nuvd_stats_open();
