#include "tools/nuvctl/procs.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>

#include "proxy/shutdown_timer.h"
#include "utils/proc_stat.h"

namespace
{

bool is_program(const std::string &comm, const std::string &name)
{
    return comm == name || comm == name + "_fast";
}

} // namespace

std::vector<DaemonProcess> procs_find(const char *name)
{
    ShutdownPending timer = shutdown_query();
    int skip = timer.state == SHUTDOWN_WAITING || timer.state == SHUTDOWN_STARTED ? timer.pid : 0;
    std::vector<ProcStat> all;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc"), closedir);
    if (!dir)
        return {};
    while (dirent *e = readdir(dir.get())) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        ProcStat st;
        if (proc_stat_read(static_cast<pid_t>(atoi(e->d_name)), st) && st.state != 'Z' &&
            st.pid != skip && is_program(st.comm, name))
            all.push_back(st);
    }
    std::sort(all.begin(), all.end(),
              [](const ProcStat &a, const ProcStat &b) { return a.pid < b.pid; });
    std::vector<DaemonProcess> found;
    for (const ProcStat &st : all) {
        bool child = std::any_of(all.begin(), all.end(),
                                 [&](const ProcStat &p) { return p.pid == st.ppid; });
        found.push_back(DaemonProcess{st.pid, st.ppid, !child});
    }
    return found;
}

const char *procs_role(const char *name, const DaemonProcess &p, int main_pid, int listener_pid)
{
    bool nuvd = strcmp(name, "nuvd") == 0;
    // 0 means that the main pid is not known, so the role rests on parentage alone and "timer" is
    // not told apart.
    if (main_pid == 0)
        return p.first ? (nuvd ? "listener" : "main") : (nuvd ? "connection child" : "listener");
    if (p.pid == main_pid)
        return nuvd ? "listener" : "main";
    if (nuvd && p.ppid == main_pid)
        return "connection child";
    if (!nuvd && p.pid == listener_pid)
        return "listener";
    return "timer";
}

std::string procs_text(const std::vector<DaemonProcess> &procs)
{
    std::string first;
    std::string children;
    for (const DaemonProcess &p : procs) {
        std::string &to = p.first ? first : children;
        to += (to.empty() ? "" : " ") + std::to_string(p.pid);
    }
    // Pids 100, 104 and 105 give "100 (children 104 105)"; an empty list gives an empty string.
    if (children.empty())
        return first;
    if (first.empty())
        return children;
    return first + " (children " + children + ")";
}
