// The handles of the channel protocol's counters (proxy/proxy_counters.h),
// which both daemons count in their statistics files (utils/stats.h).
#pragma once

#include <vector>

#include "proxy/proxy_counters.h"
#include "utils/stats.h"

PROXY_COUNTERS(STATS_EXTERN, STATS_NOTHING, STATS_EXTERN_MEMBER)

// Makes the statistics file `file` (a name in the run-time directory) of
// `daemon` with the protocol's counters and then `own`; a failure is
// logged, and the counting goes on in private memory.
void proxy_stats_open(const char *file, const char *daemon, const std::vector<StatsDecl> &own);
