// A statistics file that spans several pages, and a process that cuts it
// short and grows it again in place, over and over: what a reader of the
// file must live through (one that maps it dies of SIGBUS when it touches a
// page past the cut). Link the target with nuv_utils.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "utils/stats.h"

// As many counters as nuvrev declares: a file of four pages.
constexpr size_t STATS_MANY = 57;

// The counters of such a file, named "counter_0" and on.
struct StatsMany {
    StatsCounter counters[STATS_MANY];
    std::vector<std::string> names;
};

// Makes the file at `path` with the counters of `m`; stats_open()'s result.
inline int stats_open_many(StatsMany &m, const std::string &path, std::string &err)
{
    m.names.clear();
    for (size_t i = 0; i < STATS_MANY; i++)
        m.names.push_back("counter_" + std::to_string(i));
    std::vector<StatsDecl> decls;
    for (size_t i = 0; i < STATS_MANY; i++)
        decls.push_back({&m.counters[i], m.names[i].c_str(), "one of many"});
    return stats_open(path, "nuvd", decls, err);
}

// Forks a process that cuts the file at `path` to `cut` bytes and writes
// its bytes of now back, without end; its pid, or -1.
inline pid_t stats_cutter_start(const std::string &path, off_t cut)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> whole{std::istreambuf_iterator<char>(in), {}};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY);
        for (;;) {
            if (ftruncate(fd, cut) != 0 ||
                pwrite(fd, whole.data(), whole.size(), 0) != static_cast<ssize_t>(whole.size()))
                _exit(1);
        }
    }
    return pid;
}

// Ends the cutter: true when it was still cutting.
inline bool stats_cutter_stop(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
