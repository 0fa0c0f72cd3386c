// `nuvctl stats --prometheus`: the daemons' counters in the Prometheus text
// exposition format, for the textfile collector of node_exporter. One metric
// family per counter name (nuv_NAME_total, nuv_NAME for a gauge,
// nuv_NAME_last_timestamp_seconds for the time of the last count), with the
// labels "daemon" and the family's own; nuv_daemon_up and
// nuv_daemon_start_time_seconds. Label values and descriptions are escaped
// (and made UTF-8): no counter is left out for its text. What the format
// cannot carry at all, a metric or label name it does not take, a second
// counter of one name and label, a name already used by a metric of
// another type, is left out with a warning on standard error.
#pragma once

#include <cstdio>
#include <vector>

#include "tools/nuvctl/daemon_stats.h"

void stats_print_prometheus(const std::vector<DaemonStats> &all, FILE *out);
