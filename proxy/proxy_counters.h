// The counters of the channel protocol, which both daemons count in their
// statistics files before their own: the BMC's own requests, the shutdown
// timers, the farewells and the packets that the receive step refuses. One
// row each (utils/stats_list.h tells the rows and what is made of them).
#pragma once

#include "utils/stats_list.h"

#define PROXY_COUNTERS(COUNTER, FAMILY, MEMBER)                                                    \
    COUNTER(bmc_log_lines, STATS_EVENTS, "BMC event-log lines logged")                             \
    COUNTER(shutdown_orders, STATS_EVENTS, "BMC shutdown orders (reboot, power off, abort)")       \
    COUNTER(timers_started, STATS_EVENTS, "shutdown timers started")                               \
    COUNTER(timers_aborted, STATS_EVENTS, "pending timers ended by an abort order")                \
    COUNTER(timers_failed, STATS_FAILURES,                                                         \
            "shutdown orders and aborts that could not be carried out")                            \
    COUNTER(orders_overdue, STATS_FAILURES, "shutdown orders still pending past their deadline")   \
    COUNTER(farewells_sent, STATS_EVENTS, "farewells written to the BMC")                          \
    COUNTER(farewells_answered, STATS_EVENTS, "farewells the BMC answered")                        \
    COUNTER(farewells_unanswered, STATS_FAILURES, "farewells unanswered or refused")               \
    COUNTER(farewell_packets_dropped, STATS_EVENTS,                                                \
            "packets dropped awaiting a farewell's answer (not the BMC's requests)")               \
    COUNTER(bmc_packets_refused, STATS_FAILURES, "BMC AgentX packets refused (bounds, error)")

namespace proxy_counter
{
PROXY_COUNTERS(STATS_NAME, STATS_NAME_FAMILY, STATS_NAME_MEMBER)
} // namespace proxy_counter
