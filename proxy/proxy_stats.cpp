#include "proxy/proxy_stats.h"

#include <syslog.h>

#include "proxy/proxy_log.h"
#include "utils/run_files.h"

StatsCounter stat_bmc_log_lines;
StatsCounter stat_shutdown_orders;
StatsCounter stat_timers_started;
StatsCounter stat_timers_aborted;
StatsCounter stat_timers_failed;
StatsCounter stat_orders_overdue;
StatsCounter stat_farewells_sent;
StatsCounter stat_farewells_answered;
StatsCounter stat_farewells_unanswered;
StatsCounter stat_farewell_packets_dropped;
StatsCounter stat_bmc_packets_refused;

void proxy_stats_open(const char *file, const char *daemon, std::vector<StatsDecl> own)
{
    std::vector<StatsDecl> decls = {
        {&stat_bmc_log_lines, "bmc_log_lines", "BMC event-log lines logged"},
        {&stat_shutdown_orders, "shutdown_orders",
         "BMC shutdown orders (reboot, power off, abort)"},
        {&stat_timers_started, "timers_started", "shutdown timers started"},
        {&stat_timers_aborted, "timers_aborted", "pending timers ended by an abort order"},
        {&stat_timers_failed, "timers_failed",
         "shutdown orders and aborts that could not be carried out", STATS_FAILURES},
        {&stat_orders_overdue, "orders_overdue",
         "shutdown orders still pending past their deadline", STATS_FAILURES},
        {&stat_farewells_sent, "farewells_sent", "farewells written to the BMC"},
        {&stat_farewells_answered, "farewells_answered", "farewells the BMC answered"},
        {&stat_farewells_unanswered, "farewells_unanswered", "farewells unanswered or refused",
         STATS_FAILURES},
        {&stat_farewell_packets_dropped, "farewell_packets_dropped",
         "packets dropped awaiting a farewell's answer (not the BMC's requests)"},
        {&stat_bmc_packets_refused, "bmc_packets_refused",
         "BMC AgentX packets refused (bounds, error)", STATS_FAILURES},
    };
    for (StatsDecl &d : own)
        decls.push_back(std::move(d));
    std::string err;
    if (stats_open(run_file_path(file), daemon, decls, err) != 0)
        proxy_log(LOG_ERR, "%s: statistics file not made: %s\n", daemon, err.c_str());
}
