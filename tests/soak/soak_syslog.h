// The host's side of the account, read from the system log as the sandbox
// captured it: the BMC's log lines and shutdown orders as the daemons
// wrote them, what became of the orders, the stop requests the daemons
// obeyed, and whatever no run should show (a sanitizer report, the
// forward daemon giving up).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SyslogFacts {
    std::vector<int> logged;              // per id: log lines seen (LOG_ALERT)
    std::vector<int> announced;           // per id: order announcements (reboot, shutdown, abort)
    std::vector<int> came_due;            // per id: "The host is being ... due to ID."
    std::vector<std::string> due_command; // per id: "reboot" or "poweroff"
    long terminated = 0;                  // "Terminating Shutdown timer"
    long not_started = 0;                 // "comes due first. No new timer started."
    long refusals = 0;                    // nuvrev's refusals of a spoilt packet
    long no_channel = 0;                  // "Could not get an vrkzo channel"
    long no_greeting = 0;                 // "No response from Kzo for Hello."
    long oversized = 0;                   // the agent stream's oversized-PDU line
    long lines = 0;
};
extern SyslogFacts g_log;

// Reads the lines captured since the last call.
void syslog_facts_read();
// The value at `v[id - 1]`, 0 beyond the end.
int fact(const std::vector<int> &v, uint32_t id);
