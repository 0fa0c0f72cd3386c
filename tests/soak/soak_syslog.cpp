#include "tests/soak/soak_syslog.h"

#include "tests/soak/soak.h"
#include "tests/soak/soak_peers.h"
#include "tests/support/sandbox_log.h"

SyslogFacts g_log;

namespace
{

FileTail capture{"/sandbox/syslog", -1, ""};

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
    for (auto it = g_nuvrev_runs.rbegin(); it != g_nuvrev_runs.rend(); ++it) {
        if (it->pid == pid || it->listener == pid)
            return &*it;
    }
    return nullptr;
}

// One line of the daemons (identity "qeld").
void daemon_line(const SyslogLine &l)
{
    const std::string &t = l.text;
    std::vector<uint32_t> ids = soak_ids_in(t);
    uint32_t id = ids.empty() ? 0 : ids.front();
    if (id != 0 && l.level == "alert" && starts(t, "soak:")) {
        bump(g_log.logged, id);
        return;
    }
    if (id != 0 && (starts(t, "System will reboot in ") || starts(t, "System will shutdown in ") ||
                    (starts(t, "Shutdown due to ") && !has(t, "may not have been")))) {
        bump(g_log.announced, id);
        return;
    }
    if (id != 0 && (starts(t, "The host is being rebooted due to ") ||
                    starts(t, "The host is being shutdown due to "))) {
        bump(g_log.came_due, id);
        if (g_log.due_command.size() < id)
            g_log.due_command.resize(id);
        g_log.due_command[id - 1] = has(t, "rebooted") ? "reboot" : "poweroff";
        return;
    }
    if (starts(t, "Terminating Shutdown timer")) {
        g_log.terminated++;
    } else if (has(t, "comes due first. No new timer started.")) {
        g_log.not_started++;
    } else if (starts(t, "bmc_recv ERROR: errno is [0x") ||
               starts(t, "bmc_recv(): agentx_resp_len")) {
        g_log.refusals++;
    } else if (starts(t, "Could not get an vrkzo channel")) {
        g_log.no_channel++;
    } else if (starts(t, "No response from Kzo for Hello.")) {
        g_log.no_greeting++;
    } else if (has(t, "exceeds") &&
               (starts(t, "proxy_qeld_trap: ") || starts(t, "proxy_socket: "))) {
        g_log.oversized++;
    } else if (starts(t, "nuvrev:  Reverse NUV disabled.")) {
        if (DaemonInstance *d = nuvrev_with_pid(l.pid))
            d->idle = true;
    } else if (starts(t, "ESXi Host SNMP disabled")) {
        soak_finding("nuvrev found the host's SNMP disabled: " + t);
    } else if (starts(t, "Unable to communicate to Kzo.")) {
        soak_finding("nuvd gave up on the BMC: " + t);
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
