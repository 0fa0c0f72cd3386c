#include "nuvrev/nuvrev_stats.h"

#include <iterator>

#include "proxy/proxy_stats.h"
#include "utils/run_files.h"

StatsCounter stat_notifications_bmc;
StatsCounter stat_notifications_agent;
StatsCounter stat_bmc_pdus_dropped;
StatsCounter stat_agent_pdus_dropped_too_long;
StatsCounter stat_agent_pdus_dropped_out_of_step;
StatsCounter stat_agent_pdus_dropped_oversized;
StatsCounter stat_agent_pdus_dropped_unfinished;
StatsCounter stat_agent_framing_lines_unlogged;
StatsCounter stat_traps_built;
StatsCounter stat_traps_refused_snmp_disabled;
StatsCounter stat_traps_refused_trap_oid;
StatsCounter stat_traps_refused_binding;
StatsCounter stat_traps_refused_no_destinations;
StatsCounter stat_datagrams_sent[TRAP_DEST_MAX];
StatsCounter stat_datagrams_failed[TRAP_DEST_MAX];
StatsCounter stat_sessions_connected;
StatsCounter stat_reconnects;
StatsCounter stat_bmc_resets;
StatsCounter stat_hangups;
StatsCounter stat_channels_unavailable;
StatsCounter stat_greetings_failed;
StatsCounter stat_connects_failed;
StatsCounter stat_agent_connections;
StatsCounter stat_agent_hangups;
StatsCounter stat_agent_streams_ended;
StatsCounter stat_listener_pid;
StatsCounter stat_setting_reads_failed_no_channel;
StatsCounter stat_setting_reads_failed_exchange;
StatsCounter stat_setting_reads_failed_bmc_status;

void nuvrev_stats_open()
{
    const char *unread = "reads of the reverse-mode setting that failed";
    const char *refused = "traps not built, or with nowhere to go";
    const char *dropped = "agent PDUs dropped by the framing";
    std::vector<StatsDecl> decls = {
        {&stat_notifications_bmc, "notifications_bmc", "notifications from the BMC"},
        {&stat_notifications_agent, "notifications_agent", "notifications from the host's agent"},
        {&stat_bmc_pdus_dropped, "bmc_pdus_dropped", "BMC AgentX PDUs that are no Notify"},
        {&stat_agent_pdus_dropped_too_long, "agent_pdus_dropped", dropped, STATS_EVENTS, "reason",
         "too_long"},
        {&stat_agent_pdus_dropped_out_of_step, "agent_pdus_dropped", dropped, STATS_EVENTS,
         "reason", "out_of_step"},
        {&stat_agent_pdus_dropped_oversized, "agent_pdus_dropped", dropped, STATS_EVENTS, "reason",
         "oversized"},
        {&stat_agent_pdus_dropped_unfinished, "agent_pdus_dropped", dropped, STATS_EVENTS, "reason",
         "unfinished"},
        {&stat_agent_framing_lines_unlogged, "agent_framing_lines_unlogged",
         "framing faults over one log line a second, not logged"},
        {&stat_traps_built, "traps_built", "SNMPv1 traps built"},
        {&stat_traps_refused_snmp_disabled, "traps_refused", refused, STATS_FAILURES, "reason",
         "snmp_disabled"},
        {&stat_traps_refused_trap_oid, "traps_refused", refused, STATS_FAILURES, "reason",
         "trap_oid"},
        {&stat_traps_refused_binding, "traps_refused", refused, STATS_FAILURES, "reason",
         "binding"},
        {&stat_traps_refused_no_destinations, "traps_refused", refused, STATS_FAILURES, "reason",
         "no_destinations"},
    };
    // One pair per destination, labelled with its address text alone.
    for (size_t i = 0; i < trap_dest_addresses.size() && i < TRAP_DEST_MAX; i++) {
        decls.push_back(StatsDecl{&stat_datagrams_sent[i], "datagrams_sent", "trap datagrams sent",
                                  STATS_EVENTS, "destination", trap_dest_addresses[i].c_str()});
        decls.push_back(StatsDecl{&stat_datagrams_failed[i], "datagrams_failed",
                                  "trap datagrams that could not be sent", STATS_FAILURES,
                                  "destination", trap_dest_addresses[i].c_str()});
    }
    std::vector<StatsDecl> session = {
        {&stat_sessions_connected, "sessions_connected", "trap sessions connected"},
        {&stat_reconnects, "reconnects", "trap sessions connected after the first"},
        {&stat_bmc_resets, "bmc_resets", "BMC reset notifications"},
        {&stat_hangups, "hangups", "trap sessions ended by a hang-up"},
        {&stat_channels_unavailable, "channels_unavailable", "session starts with no free channel",
         STATS_FAILURES},
        {&stat_greetings_failed, "greetings_failed", "reverse greetings that failed",
         STATS_FAILURES},
        {&stat_connects_failed, "connects_failed", "reverse connects that failed", STATS_FAILURES},
        {&stat_agent_connections, "agent_connections", "agent connections to the listener"},
        {&stat_agent_hangups, "agent_hangups", "agent connections ended; the listener pauses"},
        {&stat_agent_streams_ended, "agent_streams_ended",
         "agent connections closed for a stream out of step; no pause"},
        {&stat_listener_pid, "listener_pid", "pid of the agent trap listener", STATS_GAUGE},
        {&stat_setting_reads_failed_no_channel, "setting_reads_failed", unread, STATS_FAILURES,
         "reason", "no_channel"},
        {&stat_setting_reads_failed_exchange, "setting_reads_failed", unread, STATS_FAILURES,
         "reason", "exchange"},
        {&stat_setting_reads_failed_bmc_status, "setting_reads_failed", unread, STATS_FAILURES,
         "reason", "bmc_status"},
    };
    decls.insert(decls.end(), session.begin(), session.end());
    // The file made again keeps what the failed reads counted in the first.
    StatsCounter *kept[] = {&stat_setting_reads_failed_no_channel,
                            &stat_setting_reads_failed_exchange,
                            &stat_setting_reads_failed_bmc_status};
    uint64_t counts[std::size(kept)] = {};
    for (size_t i = 0; i < std::size(kept); i++)
        counts[i] = kept[i]->slot == stats_unmapped ? 0 : stats_value(*kept[i]);
    proxy_stats_open(NUVREV_STATS_FILE, "nuvrev", decls);
    for (size_t i = 0; i < std::size(kept); i++) {
        if (counts[i] != 0)
            stats_count(*kept[i], counts[i]);
    }
}
