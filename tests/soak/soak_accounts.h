// The accountant: what became of every notification, log line, shutdown
// order and AgentX request, each loss tied to a rule of the one table
// below (the losses the daemons' rules allow) or else unexplained.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/soak/soak.h"
#include "tests/soak/soak_peers.h"

enum LossRule {
    RULE_NO_SESSION,
    RULE_HOLDER_GONE,
    RULE_BEHIND_RESET,
    RULE_TAKEN_FOR_ANSWER,
    RULE_UNREAD_AT_END,
    RULE_BMC_LOST,
    RULE_NOT_A_SESSION,
    RULE_LISTENER_STOPPED,
    RULE_DEST_OVERFLOW,
    RULE_SESSION_ENDED,
    RULE_ANSWER_SPOILT,
    RULE_COUNT
};

struct LossRuleRow {
    LossRule rule;
    const char *name;
    const char *text;
};
// The one table of allowed losses.
extern const LossRuleRow g_loss_rules[RULE_COUNT];

// How one thing ended at one destination (or, for log lines, orders and
// requests, at the daemon).
enum Verdict {
    V_DELIVERED,
    V_EXPLAINED,   // lost by a rule of the table
    V_UNEXPLAINED, // lost, no rule allows it
    V_REFUSED,     // a spoilt or cut one, rightly kept back
    V_NOT_SENT,    // never left its emitter (no listener, no session to raise it in)
};

// The tallies of one row of the report.
struct Tally {
    long emitted = 0;
    long delivered = 0;
    long refused = 0;
    long not_sent = 0;
    long duplicates_allowed = 0; // arrivals beyond the first that a duplicate explains
    long explained[RULE_COUNT] = {};
    long unexplained = 0;
    long explained_total() const;
};

// Rows: BMC notifications by how they were raised, agent notifications,
// log lines, orders (per destination for the notifications).
struct Accounts {
    Tally bmc[VIA_COUNT][SOAK_DESTS];
    Tally agent[SOAK_DESTS];
    Tally log_lines;
    Tally orders;
    long orders_came_due = 0;
    long orders_aborted = 0;
    long calls_reboot = 0;
    long calls_poweroff = 0;
    long calls_other = 0;
    // AgentX requests through nuvd.
    long requests = 0;
    long answered = 0;
    long session_ended = 0;
    long answer_spoilt = 0;
    long requests_unexplained = 0;
    long sessions = 0;
    long sessions_ended_by_nuvd = 0;
    // Managers' gets through the master to a sub-agent.
    long gets = 0;
    long gets_right = 0;
    long gets_session_ended = 0;
    long gets_spoilt = 0;
    long gets_stopped = 0;
    long gets_unexplained = 0;
    long resets_delivered[SOAK_DESTS] = {};
};
extern Accounts g_acc;

// The final stop of the run (realtime): a loss in its window is not one
// of the schedule's.
extern double g_final_stop;

// Works out every verdict (after the logs have been read to their end);
// records a finding for every unexplained loss and every thing that came
// out that must not have.
void accounts_settle();
// How many notifications (of ids `from` on) were emitted and have neither
// arrived nor been lost for good: their session or listener may still
// deliver them (the drain at the end waits for none to be left).
long accounts_in_flight(uint32_t from = 1);
