#include "tools/nuvctl/nuvrev_state.h"

#include <cstring>

#include "proxy/nuvrev_counters.h"

namespace
{

// How the text names a role of procs_role(): one process, several.
struct RoleText {
    const char *daemon; // "" for both
    const char *role;
    const char *one;
    const char *several;
};

const RoleText role_texts[] = {
    {"nuvrev", "listener", "agent listener", "agent listeners"},
    {"", "listener", "listener", "listeners"},
    {"", "main", "main", "main"},
    {"", "connection child", "connection child", "connection children"},
    {"", "timer", "timer", "timers"},
};

const RoleText &role_text(const char *name, const char *role)
{
    for (const RoleText &t : role_texts) {
        if ((t.daemon[0] == '\0' || strcmp(t.daemon, name) == 0) && strcmp(t.role, role) == 0)
            return t;
    }
    return role_texts[sizeof(role_texts) / sizeof(role_texts[0]) - 1];
}

} // namespace

NuvrevState nuvrev_state(const DaemonStats &s, const std::vector<DaemonProcess> &procs)
{
    if (s.live)
        return NUVREV_RUNNING;
    int old_listener =
        s.read ? static_cast<int>(daemon_stats_value(s, nuvrev_counter::listener_pid)) : 0;
    for (const DaemonProcess &p : procs) {
        if (p.pid != old_listener)
            return NUVREV_IDLE;
    }
    return NUVREV_NOT_RUNNING;
}

std::string nuvrev_idle_reason(bool setting_known, bool setting_on, bool snmp_on)
{
    if (setting_known && !setting_on)
        return "the reverse mode is off";
    if (!snmp_on)
        return "the host's SNMP agent is off";
    return "the reverse mode or the host's SNMP agent was off at its start";
}

std::string procs_roles_text(const char *name, const std::vector<DaemonProcess> &procs,
                             int main_pid, int listener_pid)
{
    // The roles in the order they first come, each with its pids.
    std::vector<std::pair<const RoleText *, std::string>> groups;
    for (const DaemonProcess &p : procs) {
        const RoleText *t = &role_text(name, procs_role(name, p, main_pid, listener_pid));
        std::pair<const RoleText *, std::string> *g = nullptr;
        for (auto &x : groups) {
            if (x.first == t)
                g = &x;
        }
        if (g == nullptr) {
            groups.emplace_back(t, "");
            g = &groups.back();
        }
        g->second += (g->second.empty() ? "" : " ") + std::to_string(p.pid);
    }
    std::string text;
    for (const auto &g : groups) {
        bool several = g.second.find(' ') != std::string::npos;
        text += (text.empty() ? "" : ", ") + g.second + " " +
                (several ? g.first->several : g.first->one);
    }
    return text;
}
