// The counters of the channel protocol, which both daemons count in their
// statistics files (utils/stats.h): the BMC's own requests, the shutdown
// timers, the farewells and the packets that the receive step refuses.
#pragma once

#include <string>
#include <vector>

#include "utils/stats.h"

extern StatsCounter stat_bmc_log_lines;
extern StatsCounter stat_shutdown_orders;
extern StatsCounter stat_timers_started;
extern StatsCounter stat_timers_aborted;
extern StatsCounter stat_timers_failed;
extern StatsCounter stat_orders_overdue;
extern StatsCounter stat_farewells_sent;
extern StatsCounter stat_farewells_answered;
extern StatsCounter stat_farewells_unanswered;
extern StatsCounter stat_farewell_packets_dropped;
extern StatsCounter stat_bmc_packets_refused;

// Makes the statistics file `file` (a name in the run-time directory) of
// `daemon` with the protocol's counters and then `own`; a failure is
// logged, and the counting goes on in private memory.
void proxy_stats_open(const char *file, const char *daemon, std::vector<StatsDecl> own);
