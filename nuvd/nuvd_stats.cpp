#include "nuvd/nuvd_stats.h"

#include "proxy/proxy_stats.h"
#include "utils/run_files.h"

StatsCounter stat_agent_connections;
StatsCounter stat_channels_opened;
StatsCounter stat_channels_unavailable;
StatsCounter stat_greetings_failed;
StatsCounter stat_pdus_to_bmc;
StatsCounter stat_bytes_to_bmc;
StatsCounter stat_bmc_writes_failed;
StatsCounter stat_pdus_to_agent;
StatsCounter stat_bytes_to_agent;
StatsCounter stat_agent_sends_failed;
StatsCounter stat_agent_writes_timed_out;
StatsCounter stat_agent_closes;
StatsCounter stat_pdus_dropped_too_long;
StatsCounter stat_pdus_dropped_out_of_step;
StatsCounter stat_pdus_dropped_oversized;
StatsCounter stat_pdus_dropped_unfinished;
StatsCounter stat_pdus_dropped_before_open;
StatsCounter stat_framing_lines_unlogged;

void nuvd_stats_open()
{
    const char *dropped = "agent PDUs dropped by the framing";
    proxy_stats_open(
        NUVD_STATS_FILE, "nuvd",
        {
            {&stat_agent_connections, "agent_connections", "agent connections accepted"},
            {&stat_channels_opened, "channels_opened", "BMC channels claimed"},
            {&stat_channels_unavailable, "channels_unavailable",
             "sessions that found no free channel", STATS_FAILURES},
            {&stat_greetings_failed, "greetings_failed", "BMC greetings that failed",
             STATS_FAILURES},
            {&stat_pdus_to_bmc, "pdus_to_bmc", "AgentX PDUs relayed to the BMC"},
            {&stat_bytes_to_bmc, "bytes_to_bmc", "bytes relayed to the BMC"},
            {&stat_bmc_writes_failed, "bmc_writes_failed",
             "PDUs that could not be written to the BMC", STATS_FAILURES},
            {&stat_pdus_to_agent, "pdus_to_agent", "AgentX PDUs relayed to the agent"},
            {&stat_bytes_to_agent, "bytes_to_agent", "bytes relayed to the agent"},
            {&stat_agent_sends_failed, "agent_sends_failed",
             "PDUs that could not be sent to the agent", STATS_FAILURES},
            {&stat_agent_writes_timed_out, "agent_writes_timed_out",
             "PDUs the agent took no byte of for 5 s: the connection ended", STATS_FAILURES},
            {&stat_agent_closes, "agent_closes", "agent sessions ended by a Close-PDU"},
            {&stat_pdus_dropped_too_long, "pdus_dropped", dropped, STATS_EVENTS, "reason",
             "too_long"},
            {&stat_pdus_dropped_out_of_step, "pdus_dropped", dropped, STATS_EVENTS, "reason",
             "out_of_step"},
            {&stat_pdus_dropped_oversized, "pdus_dropped", dropped, STATS_EVENTS, "reason",
             "oversized"},
            {&stat_pdus_dropped_unfinished, "pdus_dropped", dropped, STATS_EVENTS, "reason",
             "unfinished"},
            {&stat_pdus_dropped_before_open, "pdus_dropped", dropped, STATS_EVENTS, "reason",
             "before_open"},
            {&stat_framing_lines_unlogged, "framing_lines_unlogged",
             "framing faults over one log line a second, not logged"},
        });
}
