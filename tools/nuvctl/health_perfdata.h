// The performance data of `nuvctl status --check`, after the '|' of its
// line as the Monitoring Plugins guidelines give it
// ('label'=value[UOM];[warn];[crit];[min];[max], blank-separated): the
// delivery counters of each daemon whose statistics file is current, as
// continuous counters (UOM "c", min 0): nuvd's PDUs relayed each way and
// its failed greetings; nuvrev's traps built, datagrams sent and failed per
// destination, and its failed greetings. A label is the daemon, '_' and the
// counter's key ("nuvrev_datagrams_sent[192.0.2.1]"), always quoted; a
// quote in it doubled, and '=' (which no label may hold), '|' and what a
// terminal obeys escaped as \xNN.
#pragma once

#include <string>
#include <vector>

#include "tools/nuvctl/daemon_stats.h"

// The performance data of `stats`; "" when no file is current.
std::string health_perfdata(const std::vector<DaemonStats> &stats);
