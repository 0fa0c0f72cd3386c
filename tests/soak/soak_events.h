// What the schedule's events do (the table of kinds is in
// soak_events.cpp), the follow-ups some of them leave (a fault undone, a
// switch turned back), and what the emulator shows of the channels.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/soak/soak_schedule.h"

// How often each kind ran and was skipped (no state for it).
extern std::vector<long> g_event_runs;
extern std::vector<long> g_event_skips;
// When the soak asked nuvrev to stop (realtime): a stop request's window.
extern std::vector<double> g_stop_times;
// A process of the daemons that an event stopped (SIGSTOP) and continued:
// when (realtime), and what it is.
struct ProcessStop {
    pid_t pid = -1;
    const char *role = ""; // "nuvrev main", "nuvd connection child", ...
    double from = 0;
    double to = 0; // 0 while it is stopped
};
extern std::vector<ProcessStop> g_process_stops;
// True when a process of `role` was stopped at some moment between `from`
// and `to` (realtime).
bool events_stopped_within(const char *role, double from, double to);

// How often the soak sent the BMC's reset notification and where it went.
extern long g_resets_sent;
extern long g_resets_relayed;

// Runs one scheduled event.
void events_run(const SoakEvent &e);
// Runs the follow-ups that are due; one that is not done yet runs again a
// moment later.
void events_followups();
// Makes every pending follow-up due now (the end of the run).
void events_followups_due_now();
// Follow-ups still pending.
size_t events_pending();
// Undoes every fault and hold the events set (the end of the run).
void events_quiet_bmc();

// The channels as the emulator shows them.
struct ChannelView {
    std::vector<int> free;
    std::vector<int> greeted;   // forward sessions
    std::vector<int> connected; // reverse sessions
    int faults = 0;
};
ChannelView events_view();
