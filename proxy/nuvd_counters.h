// The forward daemon's counters, behind the channel protocol's in its
// statistics file "nuvd.stats": one row each (utils/stats_list.h tells the
// rows and what is made of them). Here, beside the protocol, because nuvctl
// reads the file by these names as nuvd writes it.
#pragma once

#include "utils/stats_list.h"

// Lists the forward daemon's counters once, as rows that call the macros passed in, so each use of
// the list turns the same rows into different code. A row gives a name, a kind and a help text; a
// FAMILY row also names the label that tells its members apart, and each MEMBER row repeats the
// family's name to say where it belongs. Nothing separates the rows, so a macro passed in must
// bring its own punctuation. Every row but the last ends in a backslash, and a line comment among
// them would swallow the rows below it.
#define NUVD_COUNTERS(COUNTER, FAMILY, MEMBER)                                                     \
    COUNTER(agent_connections, STATS_EVENTS, "agent connections accepted")                         \
    COUNTER(channels_opened, STATS_EVENTS, "BMC channels claimed")                                 \
    COUNTER(channels_unavailable, STATS_FAILURES, "sessions that found no free channel")           \
    COUNTER(greetings_failed, STATS_FAILURES, "BMC greetings that failed")                         \
    COUNTER(pdus_to_bmc, STATS_EVENTS, "AgentX PDUs relayed to the BMC")                           \
    COUNTER(bytes_to_bmc, STATS_EVENTS, "bytes relayed to the BMC")                                \
    COUNTER(bmc_writes_failed, STATS_FAILURES, "PDUs that could not be written to the BMC")        \
    COUNTER(pdus_to_agent, STATS_EVENTS, "AgentX PDUs relayed to the agent")                       \
    COUNTER(bytes_to_agent, STATS_EVENTS, "bytes relayed to the agent")                            \
    COUNTER(agent_sends_failed, STATS_FAILURES, "PDUs that could not be sent to the agent")        \
    COUNTER(agent_writes_timed_out, STATS_FAILURES,                                                \
            "PDUs the agent took no byte of for 5 s: the connection ended")                        \
    COUNTER(agent_closes, STATS_EVENTS, "agent sessions ended by a Close-PDU")                     \
    FAMILY(pdus_dropped, reason, STATS_EVENTS, "agent PDUs dropped by the framing")                \
    MEMBER(pdus_dropped, too_long)                                                                 \
    MEMBER(pdus_dropped, out_of_step)                                                              \
    MEMBER(pdus_dropped, oversized)                                                                \
    MEMBER(pdus_dropped, unfinished)                                                               \
    MEMBER(pdus_dropped, before_open)                                                              \
    COUNTER(framing_lines_unlogged, STATS_EVENTS,                                                  \
            "framing faults over one log line a second, not logged")

namespace nuvd_counter
{
// This use of the list makes only the names. The namespace keeps them apart from the reverse
// daemon's, whose list also has channels_unavailable and greetings_failed, so both headers can be
// included in one source file.
NUVD_COUNTERS(STATS_NAME, STATS_NAME_FAMILY, STATS_NAME_MEMBER)
} // namespace nuvd_counter
