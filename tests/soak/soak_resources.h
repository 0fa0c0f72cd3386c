// The processes' resources along the run: descriptors and resident memory
// of every long-lived process (each daemon process separately, the peers
// beside them), counted once a second; and progress: a daemon process that
// neither waits for work (blocked in accept) nor goes round its loop, or
// that keeps a processor busy, is stuck.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// One process followed along the run.
struct Tracked {
    std::string role; // "nuvrev main #2", "bmcsim", ...
    std::string kind; // "nuvrev main", "bmcsim": the role without the run's number
    pid_t pid = -1;
    bool judged = false; // a daemon process: its figures must stay flat
    double first = 0;    // monotonic, first sample
    double last = 0;
    int samples = 0;
    // Descriptors, counted while the process waits in its loop.
    int fd_start = -1, fd_max = -1, fd_end = -1, fd_base = -1;
    // Resident memory (VmRSS), and the anonymous part of it (RssAnon: heap
    // and stack, where a leak shows; the rest is the program's own pages,
    // which grow as new paths are first run).
    long rss_start = -1, rss_max = -1, rss_end = -1;
    long anon_start = -1, anon_max = -1, anon_end = -1;
    long anon_base_max = -1; // after the warm-up, before the last quarter
    long anon_late_max = -1; // in the last quarter
    long switches = -1;
    double switches_moved = 0; // monotonic, when they last moved
    long cpu_ticks = -1;
    double cpu_since = 0;
    long cpu_since_ticks = -1;
    bool stuck_reported = false;
    bool spin_reported = false;
};
extern std::vector<Tracked> g_tracked;
extern int g_max_children; // nuvd connection children at once
extern int g_max_timers;   // shutdown timers (and shell forks) at once
extern int g_max_zombies;

// The bounds the figures are judged by.
extern const int FD_SLACK;
extern const long RSS_SLACK_KB;
extern const double STUCK_S;

// Samples every process (call it about once a second).
void resources_sample(double run_start, double run_length);
// Judges the figures of the run: findings for growth beyond the bounds.
void resources_judge();
