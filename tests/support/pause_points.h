// The pause points of the test builds (platform/pause_point.h) as a test
// inside the sandbox drives them: make their directory, arm a point, wait
// for the process that stopped there, count the hits.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/pause_point.h"
#include "tests/support/wait.h"

constexpr const char *PAUSE_DIR = "/tmp/nuv-pause";

// Makes the directory (and its hit file): from now on every hit counts.
inline bool pause_points_on()
{
    mkdir(PAUSE_DIR, 0700);
    std::ofstream hits(std::string(PAUSE_DIR) + "/hits", std::ios::app);
    return static_cast<bool>(hits);
}

inline std::string pause_file(PausePoint p, const char *suffix)
{
    return std::string(PAUSE_DIR) + "/" + pause_point_name(p) + suffix;
}

// The next process that reaches `p` stops there.
inline bool pause_arm(PausePoint p)
{
    unlink(pause_file(p, ".stopped").c_str());
    std::ofstream(pause_file(p, ".stop")) << "";
    return access(pause_file(p, ".stop").c_str(), F_OK) == 0;
}

// Disarms `p`: true when nobody had reached it yet, false when a process
// took it (it stops there, or has).
inline bool pause_disarm(PausePoint p)
{
    return unlink(pause_file(p, ".stop").c_str()) == 0;
}

// The state letter of `pid` in /proc ('T' stopped, 'Z' a zombie), 0 when
// it is gone.
inline char pause_process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The pid of the process that stopped at `p`: once it has named itself
// (within `timeout_ms`) and stopped (within a second more, as /proc
// tells); -1 when none did, or the one that did has ended or was continued
// past the point meanwhile.
inline pid_t pause_wait_stopped(PausePoint p, int timeout_ms)
{
    pid_t pid = -1;
    auto named = [&] {
        std::ifstream in(pause_file(p, ".stopped"));
        return static_cast<bool>(in >> pid);
    };
    if (!wait_until(named, timeout_ms))
        return -1;
    char state = 0;
    wait_until(
        [&] {
            state = pause_process_state(pid);
            return state == 'T' || state == 0 || state == 'Z';
        },
        1000);
    return state == 'T' ? pid : -1;
}

// How often `p` has been reached since the directory was made.
inline int pause_hits(PausePoint p)
{
    std::ifstream in(std::string(PAUSE_DIR) + "/hits");
    std::string name, pid;
    int n = 0;
    while (in >> name >> pid)
        n += name == pause_point_name(p);
    return n;
}
