/*
 * Turns new lines of the captured system log into facts about the daemons. syslog_facts_read tails
 * the file, looks for sanitizer reports in each parsed line whoever wrote it, and passes the lines
 * of identity "qeld" to daemon_line. There the first matching entry of line_rules picks a handler,
 * which updates g_log, marks a nuvrev run idle or raises a finding. Both g_log and the place
 * reached in the file last between calls, so the counts add up over the run.
 */
#include "tests/soak/soak_syslog.h"

#include "tests/soak/soak.h"
#include "tests/soak/soak_peers.h"
#include "tests/support/sandbox_log.h"

SyslogFacts g_log;

namespace
{

FileTail capture{"/sandbox/syslog", -1, ""};

// The id must be at least 1, as id - 1 is the index; rules with needs_id see to that. Id 5 on an
// empty vector makes five entries, the last of them 1.
void bump(std::vector<int> &v, uint32_t id)
{
    if (v.size() < id)
        v.resize(id, 0);
    v[id - 1]++;
}

bool starts(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool has(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

DaemonInstance *nuvrev_with_pid(int pid)
{
    // Searched from the newest run back, so a pid that the system has used twice finds the later
    // run.
    for (auto it = g_nuvrev_runs.rbegin(); it != g_nuvrev_runs.rend(); ++it) {
        if (it->pid == pid || it->listener == pid)
            return &*it;
    }
    return nullptr;
}

void on_log_line(const SyslogLine &l, uint32_t id)
{
    if (l.level == "alert")
        bump(g_log.logged, id);
}

void on_announced(const SyslogLine &l, uint32_t id)
{
    // An abort that may not have reached the timer is no announcement.
    if (!has(l.text, "may not have been"))
        bump(g_log.announced, id);
}

void on_came_due(const SyslogLine &l, uint32_t id)
{
    bump(g_log.came_due, id);
    // Sized apart from came_due because it holds text. If an id comes due twice, the count becomes
    // 2 and the later command replaces the earlier.
    if (g_log.due_command.size() < id)
        g_log.due_command.resize(id);
    g_log.due_command[id - 1] = has(l.text, "rebooted") ? "reboot" : "poweroff";
}

void on_terminated(const SyslogLine &, uint32_t)
{
    g_log.terminated++;
}

void on_not_started(const SyslogLine &l, uint32_t)
{
    // The rule's prefix alone doesn't decide it: the comparison adds 1 for a line with this ending
    // and 0 for another.
    g_log.not_started += has(l.text, "comes due first. No new timer started.");
}

void on_refusal(const SyslogLine &, uint32_t)
{
    g_log.refusals++;
}

void on_no_channel(const SyslogLine &, uint32_t)
{
    g_log.no_channel++;
}

void on_no_greeting(const SyslogLine &, uint32_t)
{
    g_log.no_greeting++;
}

void on_agent_refusal(const SyslogLine &, uint32_t)
{
    // Lines about an AgentX header out of step are counted here together with those about a size.
    g_log.oversized++;
}

void on_idle(const SyslogLine &l, uint32_t)
{
    // A line from a pid that belongs to no recorded run is ignored.
    if (DaemonInstance *d = nuvrev_with_pid(l.pid))
        d->idle = true;
}

void on_snmp_disabled(const SyslogLine &l, uint32_t)
{
    soak_finding("nuvrev found the host's SNMP disabled: " + l.text);
}

void on_give_up(const SyslogLine &l, uint32_t)
{
    soak_finding("nuvd gave up on the BMC: " + l.text);
}

// The daemons' lines (identity "qeld") that the account reads, by how
// they begin; `needs_id` for those that must name a soak id. Every other
// line tells it nothing.
struct LineRule {
    const char *prefix;
    bool needs_id;
    void (*take)(const SyslogLine &l, uint32_t id);
};

// The first match wins. None of these prefixes begins another, so their order is free now, but a
// longer prefix that extends a shorter one would have to stand before it.
const LineRule line_rules[] = {
    {"soak:", true, on_log_line},
    {"System will reboot in ", true, on_announced},
    {"System will shutdown in ", true, on_announced},
    {"Shutdown due to ", true, on_announced},
    {"The host is being rebooted due to ", true, on_came_due},
    {"The host is being shutdown due to ", true, on_came_due},
    {"Terminating Shutdown timer", false, on_terminated},
    {"Shutdown timer ( PID [", false, on_not_started},
    {"bmc_recv ERROR: errno is [0x", false, on_refusal},
    {"bmc_recv(): agentx_resp_len", false, on_refusal},
    {"Could not get an vrkzo channel", false, on_no_channel},
    {"No response from Kzo for Hello.", false, on_no_greeting},
    {"proxy_qeld_trap(): PDU of", false, on_agent_refusal},
    {"proxy_qeld_trap(): AgentX header out of step", false, on_agent_refusal},
    {"proxy_qeld_trap: PDU of", false, on_agent_refusal},
    {"proxy_socket(): p_count", false, on_agent_refusal},
    {"proxy_socket(): AgentX header out of step", false, on_agent_refusal},
    {"proxy_socket: p_count", false, on_agent_refusal},
    {"nuvrev:  Reverse NUV disabled.", false, on_idle},
    {"ESXi Host SNMP disabled", false, on_snmp_disabled},
    {"Unable to communicate to Kzo.", false, on_give_up},
};

void daemon_line(const SyslogLine &l)
{
    for (const LineRule &r : line_rules) {
        if (!starts(l.text, r.prefix))
            continue;
        // Only the first id counts, so one line is credited to one item at most. A line that needs
        // an id and has none is dropped; the other handlers get 0 or an id and ignore it.
        std::vector<uint32_t> ids = soak_ids_in(l.text);
        if (!r.needs_id || !ids.empty())
            r.take(l, ids.empty() ? 0 : ids.front());
        return;
    }
}

} // namespace

int fact(const std::vector<int> &v, uint32_t id)
{
    return id >= 1 && id <= v.size() ? v[id - 1] : 0;
}

void syslog_facts_read()
{
    for (const std::string &raw : tail_lines(capture)) {
        SyslogLine l;
        // Lines that can't be parsed are left out of g_log.lines and are not searched for
        // sanitizer reports.
        if (!syslog_parse_line(raw, l))
            continue;
        g_log.lines++;
        if (has(l.text, "ERROR: AddressSanitizer") || has(l.text, "ERROR: LeakSanitizer") ||
            has(l.text, "runtime error:"))
            soak_finding("a sanitizer report in the system log: " + raw.substr(0, 200));
        if (l.ident == "qeld")
            daemon_line(l);
    }
}
