// `nuvctl status --check [--window MINUTES]`: the state of both daemons in
// one line, with the exit status of a monitoring plugin.
//
// Which daemon should run follows the daemons' own rules: nuvd unless the
// BMC is of another generation (the supported check's cache file says so)
// or it gave up after failed greetings (the give-up flag, newer than the
// running nuvd's start); nuvrev when the reverse-mode setting is on and the
// host's SNMP agent is enabled. A daemon runs when its statistics file is
// current. The check window: a failure counter (a counter of kind
// STATS_FAILURES) whose last failure lies within the last MINUTES minutes
// (default 15) makes the state degraded; older failures do not. A
// reverse-mode setting that cannot be read makes it degraded too. After the
// findings, '|' and the performance data (health_perfdata.h).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "tools/nuvctl/daemon_stats.h"

constexpr int HEALTH_OK = 0;
constexpr int HEALTH_WARNING = 1;  // degraded: failures in the window, the setting unread,
                                   // or nuvd gave up
constexpr int HEALTH_CRITICAL = 2; // a daemon that should run does not
constexpr int HEALTH_UNKNOWN = 3;  // cannot tell: not root, no driver
constexpr unsigned HEALTH_WINDOW_DEFAULT_MIN = 15;
constexpr unsigned HEALTH_WINDOW_MAX_MIN = 10080;

// "datagrams_failed[192.0.2.1] 12 (last 3 min ago)" for every failure
// counter of `s` with a failure in the `window_s` seconds before `now`.
std::vector<std::string> health_recent_failures(const DaemonStats &s, time_t now,
                                                unsigned window_s);

// Prints the line and returns the exit status.
int health_check(unsigned window_minutes);
