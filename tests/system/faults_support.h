// What the fault tests look at after every fault, inside the sandbox: the
// processes of a program, zombies, a process's descriptors and resident
// memory, and the channels that a host still holds in the emulator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "tests/support/bmcsim_harness.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/wait.h"

// A build with the address checks keeps freed memory in quarantine, so its
// resident figures grow by design and say nothing about the daemons.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool FAULTS_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool FAULTS_SANITIZED = true;
#else
constexpr bool FAULTS_SANITIZED = false;
#endif
#else
constexpr bool FAULTS_SANITIZED = false;
#endif

inline std::string faults_read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Pids of the sandbox's processes.
inline std::vector<pid_t> faults_pids()
{
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        if (pid > 0)
            pids.push_back(pid);
    }
    if (d)
        closedir(d);
    return pids;
}

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), 0 if gone.
inline char faults_state(pid_t pid)
{
    std::string stat = faults_read("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

inline int faults_zombies()
{
    int n = 0;
    for (pid_t pid : faults_pids())
        n += faults_state(pid) == 'Z';
    return n;
}

// True once no process of the sandbox is a zombie (an ended process is
// its parent's, or the sandbox's first process's, to reap), false if one is
// still there after `timeout_ms`.
inline bool faults_no_zombies(int timeout_ms = 10000)
{
    return wait_until([] { return faults_zombies() == 0; }, timeout_ms);
}

// Live (not zombie) processes whose command name is `comm`.
inline std::vector<pid_t> faults_processes(const std::string &comm)
{
    std::vector<pid_t> out;
    for (pid_t pid : faults_pids()) {
        std::string c = faults_read("/proc/" + std::to_string(pid) + "/comm");
        if (!c.empty() && c.back() == '\n')
            c.pop_back();
        if (c == comm && faults_state(pid) != 'Z')
            out.push_back(pid);
    }
    return out;
}

// The live (not zombie) children of `pid`.
inline std::vector<pid_t> faults_children(pid_t pid)
{
    std::vector<pid_t> out;
    std::istringstream in(
        faults_read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child;
    while (in >> child) {
        if (faults_state(child) != 'Z')
            out.push_back(child);
    }
    return out;
}

// The session of /proc/PID/stat, -1 if gone.
inline pid_t faults_session(pid_t pid)
{
    std::string stat = faults_read("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = -1;
    fields >> state >> ppid >> pgrp >> session;
    return static_cast<pid_t>(session);
}

// The reverse daemon's agent trap listener: the process named `comm`,
// other than `main`, that leads a session of its own (the forks it makes
// for a shell command carry its name for a moment, but not its session).
// -1 if there is none after `timeout_ms`.
inline pid_t faults_listener(const std::string &comm, pid_t main, int timeout_ms = 10000)
{
    pid_t found = -1;
    wait_until(
        [&] {
            for (pid_t p : faults_processes(comm)) {
                if (p != main && faults_session(p) == p) {
                    found = p;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

inline int faults_fd_count(pid_t pid)
{
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return d ? n : -1;
}

// The system call that `pid` is blocked in (/proc/PID/syscall), -1 while
// it runs or when it is gone.
inline long faults_blocked_in(pid_t pid)
{
    std::string line = faults_read("/proc/" + std::to_string(pid) + "/syscall");
    if (line.empty() || line.rfind("running", 0) == 0)
        return -1;
    return strtol(line.c_str(), nullptr, 10);
}

// The calls in which a listener waits for an agent.
inline std::vector<long> faults_agent_waits()
{
    return {
#ifdef SYS_poll
        static_cast<long>(SYS_poll),
#endif
#ifdef SYS_accept
        static_cast<long>(SYS_accept),
#endif
        static_cast<long>(SYS_ppoll), static_cast<long>(SYS_accept4)};
}

// True while `pid` is blocked in one of the calls `calls`.
inline bool faults_blocked_in_one_of(pid_t pid, const std::vector<long> &calls)
{
    long nr = faults_blocked_in(pid);
    return std::find(calls.begin(), calls.end(), nr) != calls.end();
}

// True while the agent trap listener `pid` waits for an agent: blocked in
// its poll on the listening socket, or in accept.
inline bool faults_waits_for_agent(pid_t pid)
{
    return faults_blocked_in_one_of(pid, faults_agent_waits());
}

// True while `pid` waits in its loop: blocked in poll, accept or a sleep
// (the waits of a daemon's loops), not in the middle of a step.
inline bool faults_waits_in_its_loop(pid_t pid)
{
    std::vector<long> idle = faults_agent_waits();
    idle.insert(idle.end(), {
#ifdef SYS_select
                                static_cast<long>(SYS_select),
#endif
                                static_cast<long>(SYS_pselect6), static_cast<long>(SYS_nanosleep),
                                static_cast<long>(SYS_clock_nanosleep)});
    return faults_blocked_in_one_of(pid, idle);
}

// The descriptors of `pid` while it waits in its loop: counted while it
// stays blocked there (no wake-up between the looks), so that neither a
// step of its start-up nor a log line's socket is counted. -1 if that is
// not seen within 10 s.
inline int faults_idle_fd_count(pid_t pid)
{
    int count = -1;
    bool seen = wait_until(
        [&] {
            long sleeps = process_sleeps(pid);
            if (!faults_waits_in_its_loop(pid))
                return false;
            count = faults_fd_count(pid);
            return faults_waits_in_its_loop(pid) && process_sleeps(pid) == sleeps;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(1));
    return seen ? count : -1;
}

// VmRSS of /proc/PID/status in KiB, -1 if gone.
inline long faults_rss_kb(pid_t pid)
{
    std::istringstream in(faults_read("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Channels that a host connection holds, as the emulator shows them.
inline std::vector<int> faults_held_channels(const BmcsimRun &bmc)
{
    std::vector<int> held;
    for (const std::string &l : bmcsim_ctl(bmc, "show")) {
        if (l.rfind("channel ", 0) == 0 && l.size() > 5 && l.compare(l.size() - 5, 5, " host") == 0)
            held.push_back(atoi(l.c_str() + 8));
    }
    return held;
}

// Deterministic filler bytes for garbage inputs.
inline std::vector<uint8_t> faults_garbage(size_t n, uint32_t seed)
{
    std::vector<uint8_t> b(n);
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x);
    }
    return b;
}
