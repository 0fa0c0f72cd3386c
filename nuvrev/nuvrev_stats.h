// The reverse daemon's counters, in its statistics file "nuvrev.stats" of
// the run-time directory: the main process makes it once the reverse mode
// runs (and at the first failed read of the setting, before), and the
// agent trap listener, forked after, counts into it too (utils/stats.h);
// the counters are those of proxy/nuvrev_counters.h.
#pragma once

#include <cstddef>

#include "proxy/nuvrev_counters.h"
#include "proxy/snmp_config.h"
#include "utils/stats.h"

// A destination's counters, one of each family per trap destination kept.
#define NUVREV_EXTERN_PER_DESTINATION(n, ...) extern StatsCounter stat_##n[TRAP_DEST_MAX];

NUVREV_COUNTERS(STATS_EXTERN, STATS_NOTHING, STATS_EXTERN_MEMBER, NUVREV_EXTERN_PER_DESTINATION)

// Counts a datagram sent to, or failed for, destination `dest`.
inline void nuvrev_count_datagram(size_t dest, bool sent)
{
    if (dest < TRAP_DEST_MAX)
        stats_count(sent ? stat_datagrams_sent[dest] : stat_datagrams_failed[dest]);
}

// Counts a trap session connected: the first, or a reconnect after it.
inline void nuvrev_count_connected()
{
    if (stats_value(stat_sessions_connected) > 0)
        stats_count(stat_reconnects);
    stats_count(stat_sessions_connected);
}

// Makes the statistics file, with one pair of datagram counters per trap
// destination (a failure is logged; counting goes on unseen). Made again
// (once the setting was read after failed reads), it keeps the counts of
// those failures.
void nuvrev_stats_open();
