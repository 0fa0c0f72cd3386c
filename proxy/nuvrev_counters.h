// The reverse daemon's counters, behind the channel protocol's in its
// statistics file "nuvrev.stats": one row each (utils/stats_list.h tells
// the rows and what is made of them), and one more kind of row,
//
//   PER_DESTINATION(name, label_key, kind, help)  a family with one member
//                                  per trap destination, labelled with its
//                                  address text; its handles stat_NAME[i]
//
// Here, beside the protocol, because nuvctl reads the file by these names
// as nuvrev writes it.
#pragma once

#include "utils/stats_list.h"

// Lists the reverse daemon's counters as rows that call four macros given by the user of the list,
// so names and any other expansion come from the same rows. The path of a trap can be read off the
// rows: notifications come in from the BMC or the agent, become traps built or refused, and leave
// as datagrams counted per destination. Session, listener and setting counters follow. The refusal
// reasons are MEMBER rows fixed here, while the destinations have none, since their number is not
// known in this list. The listener's pid is the one gauge: a value that stands for itself, not a
// running count.
#define NUVREV_COUNTERS(COUNTER, FAMILY, MEMBER, PER_DESTINATION)                                  \
    COUNTER(notifications_bmc, STATS_EVENTS, "notifications from the BMC")                         \
    COUNTER(notifications_agent, STATS_EVENTS, "notifications from the host's agent")              \
    COUNTER(bmc_pdus_dropped, STATS_EVENTS, "BMC AgentX PDUs that are no Notify")                  \
    FAMILY(agent_pdus_dropped, reason, STATS_EVENTS, "agent PDUs dropped by the framing")          \
    MEMBER(agent_pdus_dropped, too_long)                                                           \
    MEMBER(agent_pdus_dropped, out_of_step)                                                        \
    MEMBER(agent_pdus_dropped, oversized)                                                          \
    MEMBER(agent_pdus_dropped, unfinished)                                                         \
    COUNTER(agent_framing_lines_unlogged, STATS_EVENTS,                                            \
            "framing faults over one log line a second, not logged")                               \
    COUNTER(traps_built, STATS_EVENTS, "SNMPv1 traps built")                                       \
    FAMILY(traps_refused, reason, STATS_FAILURES, "traps not built, or with nowhere to go")        \
    MEMBER(traps_refused, snmp_disabled)                                                           \
    MEMBER(traps_refused, trap_oid)                                                                \
    MEMBER(traps_refused, binding)                                                                 \
    MEMBER(traps_refused, no_destinations)                                                         \
    PER_DESTINATION(datagrams_sent, destination, STATS_EVENTS, "trap datagrams sent")              \
    PER_DESTINATION(datagrams_failed, destination, STATS_FAILURES,                                 \
                    "trap datagrams that could not be sent")                                       \
    COUNTER(sessions_connected, STATS_EVENTS, "trap sessions connected")                           \
    COUNTER(reconnects, STATS_EVENTS, "trap sessions connected after the first")                   \
    COUNTER(bmc_resets, STATS_EVENTS, "BMC reset notifications")                                   \
    COUNTER(hangups, STATS_EVENTS, "trap sessions ended by a hang-up")                             \
    COUNTER(channels_unavailable, STATS_FAILURES, "session starts with no free channel")           \
    COUNTER(greetings_failed, STATS_FAILURES, "reverse greetings that failed")                     \
    COUNTER(connects_failed, STATS_FAILURES, "reverse connects that failed")                       \
    COUNTER(agent_connections, STATS_EVENTS, "agent connections to the listener")                  \
    COUNTER(agent_hangups, STATS_EVENTS, "agent connections ended; the listener pauses")           \
    COUNTER(agent_streams_ended, STATS_EVENTS,                                                     \
            "agent connections closed for a stream out of step; no pause")                         \
    COUNTER(listener_pid, STATS_GAUGE, "pid of the agent trap listener")                           \
    FAMILY(setting_reads_failed, reason, STATS_FAILURES,                                           \
           "reads of the reverse-mode setting that failed")                                        \
    MEMBER(setting_reads_failed, no_channel)                                                       \
    MEMBER(setting_reads_failed, exchange)                                                         \
    MEMBER(setting_reads_failed, bmc_status)

namespace nuvrev_counter
{
// STATS_NAME_FAMILY is passed twice, for FAMILY and for PER_DESTINATION. This works because both
// kinds of row have the same four arguments: name, label key, kind and help text. For naming,
// then, datagrams_sent is treated just like traps_refused, although no MEMBER row follows it. A
// use that needs the destinations themselves has to pass a macro of its own in the fourth place.
// The order of the arguments matters: FAMILY and MEMBER take different numbers of arguments, so
// swapping them would not compile. The namespace also keeps agent_connections, which both daemons
// count, from clashing with the forward daemon's name.
NUVREV_COUNTERS(STATS_NAME, STATS_NAME_FAMILY, STATS_NAME_MEMBER, STATS_NAME_FAMILY)
} // namespace nuvrev_counter
