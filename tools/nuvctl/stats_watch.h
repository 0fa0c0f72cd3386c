// `nuvctl stats --watch SECONDS` in its text form: on a terminal one screen
// redrawn in place at every look, within 80 columns (fewer on a narrower
// terminal), with the time, each counter's rate per second since the last
// look, and only the counters that moved since the watch began or that
// count failures (`all`: every one); elsewhere (a pipe, a file) one line
// per counter that changed, with the time, so that the output is a log.
#pragma once

#include <cstdio>
#include <ctime>
#include <vector>

#include "tools/nuvctl/daemon_stats.h"

// Both daemons' files read at one moment.
struct StatsSample {
    std::vector<DaemonStats> stats;
    double at = 0; // seconds on the monotonic clock
    time_t wall = 0;
};

// Seconds on the monotonic clock.
double stats_clock();
// Reads both daemons' files now.
StatsSample stats_sample();

// The rate per second of entry `i` of `now` since the reading `then` of the
// same daemon `seconds` earlier; false when there is none: no earlier
// reading of the same run, a gauge, or a value that fell.
bool stats_rate(const DaemonStats &now, size_t i, const DaemonStats *then, double seconds,
                double &rate);

// What a watch keeps from one look to the next.
struct StatsWatch {
    unsigned interval_s = 1;
    bool all = false;      // every counter, not only those that moved
    bool terminal = false; // redrawn in place
    int width = 80;        // the terminal's columns at the last look, at most 80
    int height = 24;       // its lines
    int looks = 0;
    StatsSample first; // the first reading of each daemon's current run
    StatsSample last;  // the previous look
};

// A watch of standard output: whether it is a terminal and its size.
StatsWatch stats_watch_begin(unsigned interval_s, bool all);

// Shows one look.
void stats_watch_show(StatsWatch &w, const StatsSample &now, FILE *out);
