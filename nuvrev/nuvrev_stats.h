// The reverse daemon's counters, in its statistics file "nuvrev.stats" of
// the run-time directory: the main process makes it once the reverse mode
// runs (and at the first failed read of the setting, before), and the
// agent trap listener, forked after, counts into it too (utils/stats.h).
#pragma once

#include <cstddef>

#include "proxy/snmp_config.h"
#include "utils/stats.h"

extern StatsCounter stat_notifications_bmc;
extern StatsCounter stat_notifications_agent;
extern StatsCounter stat_bmc_pdus_dropped;
extern StatsCounter stat_agent_pdus_dropped_too_long;
extern StatsCounter stat_agent_pdus_dropped_out_of_step;
extern StatsCounter stat_agent_pdus_dropped_oversized;
extern StatsCounter stat_agent_pdus_dropped_unfinished;
extern StatsCounter stat_agent_framing_lines_unlogged;
extern StatsCounter stat_traps_built;
extern StatsCounter stat_traps_refused_snmp_disabled;
extern StatsCounter stat_traps_refused_trap_oid;
extern StatsCounter stat_traps_refused_binding;
extern StatsCounter stat_traps_refused_no_destinations;
extern StatsCounter stat_datagrams_sent[TRAP_DEST_MAX];
extern StatsCounter stat_datagrams_failed[TRAP_DEST_MAX];
extern StatsCounter stat_sessions_connected;
extern StatsCounter stat_reconnects;
extern StatsCounter stat_bmc_resets;
extern StatsCounter stat_hangups;
extern StatsCounter stat_channels_unavailable;
extern StatsCounter stat_greetings_failed;
extern StatsCounter stat_connects_failed;
extern StatsCounter stat_agent_connections;
extern StatsCounter stat_agent_hangups;
extern StatsCounter stat_agent_streams_ended;
extern StatsCounter stat_listener_pid;
extern StatsCounter stat_setting_reads_failed_no_channel;
extern StatsCounter stat_setting_reads_failed_exchange;
extern StatsCounter stat_setting_reads_failed_bmc_status;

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
