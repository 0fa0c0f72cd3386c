// The daemons' own counters (nuvctl stats --json), read whenever a
// daemon's statistics file is about to be replaced (before nuvrev starts
// again) and at the end, summed over the daemons' runs, and held against
// the accountant's totals.
#pragma once

#include <map>
#include <string>

// Sums per counter ("nuvrev/datagrams_sent/127.0.0.1"), over every
// statistics file read (each daemon run once).
extern std::map<std::string, long long> g_counters;
extern int g_counter_files;

// Reads the daemons' statistics files with nuvctl and adds the counters of
// each file not read before.
void stats_snapshot();
// The sum of one counter, 0 when no file held it.
long long stats_count(const std::string &key);
// Holds the counters against the accountant's totals: a finding for every
// count that differs where the two must agree.
void stats_judge();
// Prints those counts side by side, and a few more counters.
void stats_report();
