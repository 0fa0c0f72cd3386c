#include "bench/strace_count.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Calls of the idle poll cycles at the two ends of a traced run.
constexpr double EDGE_CALLS = 8;

// A file that cannot be opened gives an empty string, so the attach loop can poll the log before
// the child has created it.
std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

pid_t strace_attach(pid_t pid, const std::string &summary)
{
    std::string log = summary + ".log";
    pid_t s = fork();
    if (s == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        std::string p = std::to_string(pid);
        execlp("strace", "strace", "-c", "-o", summary.c_str(), "-p", p.c_str(),
               static_cast<char *>(nullptr));
        // Reached only if exec fails; _exit keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // strace says on standard error once it holds the process.
    for (int waited = 0; waited < 10000; waited += 5) {
        if (read_all(log).find("attached") != std::string::npos)
            return s;
        // An strace that ended early is reaped here, which spares the rest of the 10 s wait.
        if (waitpid(s, nullptr, WNOHANG) == s)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(s, SIGKILL);
    waitpid(s, nullptr, 0);
    return -1;
}

std::map<std::string, long> strace_detach(pid_t strace, const std::string &summary)
{
    std::map<std::string, long> calls;
    // A failed attach passes -1, which kill would take as every process it may signal.
    if (strace <= 0)
        return calls;
    kill(strace, SIGINT);
    // Waiting for the exit ensures the summary is fully written before it is read.
    waitpid(strace, nullptr, 0);
    // "% time  seconds  usecs/call  calls  [errors]  syscall", under a rule.
    std::istringstream in(read_all(summary));
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        // The first rule opens the table and the second closes it, which keeps the total line out
        // of the map.
        if (line.rfind("------", 0) == 0) {
            if (table)
                break;
            table = true;
            continue;
        }
        if (!table)
            continue;
        std::istringstream f(line);
        std::vector<std::string> w;
        std::string x;
        while (f >> x)
            w.push_back(x);
        // The errors column may be blank, so the name is taken from the end: "12.50 0.000100 10 10
        // 2 openat" has six words, without errors five, and the count is w[3] in both.
        if (w.size() >= 5)
            calls[w.back()] = atol(w[3].c_str());
    }
    return calls;
}

bool strace_compare(const std::vector<StraceRun> &runs, const char *event, const char *per_call,
                    const std::set<std::string> &timed)
{
    std::set<std::string> names;
    std::vector<long> events;
    for (const StraceRun &r : runs) {
        for (const auto &c : r.calls)
            names.insert(c.first);
        auto it = r.calls.find(per_call);
        events.push_back(it == r.calls.end() ? 0 : it->second);
    }
    printf("  system calls per %s (strace -c; the %ss counted by %s):\n  %-16s", event, event,
           per_call, "call");
    for (size_t i = 0; i < runs.size(); i++)
        printf("  %14s", runs[i].name.c_str());
    printf("\n  %-16s", "(events)");
    for (long e : events)
        printf("  %14ld", e);
    printf("\n");
    bool same = !runs.empty() && events[0] > 0;
    for (const std::string &n : names) {
        printf("  %-16s", n.c_str());
        double first = 0;
        for (size_t i = 0; i < runs.size(); i++) {
            auto it = runs[i].calls.find(n);
            long c = it == runs[i].calls.end() ? 0 : it->second;
            double per =
                events[i] > 0 ? static_cast<double>(c) / static_cast<double>(events[i]) : 0;
            printf("  %14.3f", per);
            if (i == 0)
                first = per;
            // The same calls: the same count of each per event, give or
            // take the poll cycles of the idle moments at the ends of the run.
            double diff =
                std::abs(per - first) * static_cast<double>(std::max(events[i], events[0]));
            if (events[i] == 0 || (diff > EDGE_CALLS && timed.count(n) == 0))
                same = false;
        }
        printf("%s\n", timed.count(n) != 0 ? "  (on a clock)" : "");
    }
    printf("  %s\n", same ? "the same calls in every build" : "THE CALLS DIFFER");
    return same;
}
