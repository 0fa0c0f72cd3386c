// The daemons' statistics files (utils/stats.h) as nuvctl reads them: each
// file read at one moment, and whether the process that made it still runs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "utils/stats.h"

struct DaemonStats {
    const char *daemon = ""; // "nuvd", "nuvrev"
    std::string path;
    bool read = false; // the file was read
    bool live = false; // ...and its process still runs: the counts are current
    std::string why;   // why not read ("no such file") or not live ("pid 12 has ended")
    StatsFile file;
};

// The statistics file of `daemon`, named `file_name` in the run-time
// directory.
DaemonStats daemon_stats_read(const char *daemon, const char *file_name);
// Both daemons' files: nuvd's, then nuvrev's.
std::vector<DaemonStats> daemon_stats_both();

// The entry's name with its label, as the text and the JSON forms show it:
// "traps_built", "datagrams_sent{destination=\"192.0.2.1\"}" is
// "datagrams_sent[192.0.2.1]".
std::string stats_entry_key(const StatsEntry &e);
// The counters are looked up by their names in the daemons' lists
// (proxy/proxy_counters.h, proxy/nuvd_counters.h, proxy/nuvrev_counters.h).
//
// The sum of the values of the entries named as `n` (a family: all its
// members).
uint64_t daemon_stats_sum(const DaemonStats &s, const StatsName &n);
// The latest stamp of the entries named as `n`; 0 for never.
uint64_t daemon_stats_last(const DaemonStats &s, const StatsName &n);
// The value of the counter `n` (a member of a family: that member); 0 when
// absent.
uint64_t daemon_stats_value(const DaemonStats &s, const StatsName &n);
// The value of the member labelled `label` of the family `family` (empty:
// the entry of that name without a label); 0 when absent.
uint64_t daemon_stats_member(const DaemonStats &s, const StatsName &family,
                             const std::string &label);
// "12 s ago", "3 min ago", "2 h ago", "4 d ago"; "never" for 0.
std::string stats_ago(uint64_t stamp, time_t now);
// The local time of `t` (seconds since 1970) in strftime()'s `format`;
// the number itself when it has none.
std::string stats_time_text(int64_t t, const char *format);

// True when `a` and `b` are readings of one run of the daemon: both read,
// of the same process started at the same time.
bool daemon_stats_same_run(const DaemonStats &a, const DaemonStats &b);
