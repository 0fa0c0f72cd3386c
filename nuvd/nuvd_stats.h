// The forward daemon's counters, in its statistics file "nuvd.stats" of
// the run-time directory: the listener makes it at its start, and every
// connection child counts into it (utils/stats.h).
#pragma once

#include <cstddef>

#include "utils/stats.h"

extern StatsCounter stat_agent_connections;
extern StatsCounter stat_channels_opened;
extern StatsCounter stat_channels_unavailable;
extern StatsCounter stat_greetings_failed;
extern StatsCounter stat_pdus_to_bmc;
extern StatsCounter stat_bytes_to_bmc;
extern StatsCounter stat_bmc_writes_failed;
extern StatsCounter stat_pdus_to_agent;
extern StatsCounter stat_bytes_to_agent;
extern StatsCounter stat_agent_sends_failed;
extern StatsCounter stat_agent_writes_timed_out;
extern StatsCounter stat_agent_closes;
extern StatsCounter stat_pdus_dropped_too_long;
extern StatsCounter stat_pdus_dropped_out_of_step;
extern StatsCounter stat_pdus_dropped_oversized;
extern StatsCounter stat_pdus_dropped_unfinished;
extern StatsCounter stat_pdus_dropped_before_open;
extern StatsCounter stat_framing_lines_unlogged;

// Counts one PDU of `len` bytes relayed one way.
inline void nuvd_count_pdu(StatsCounter pdus, StatsCounter bytes, size_t len)
{
    stats_count(pdus);
    stats_count(bytes, len);
}

// Makes the statistics file (a failure is logged; counting goes on unseen).
void nuvd_stats_open();
