// System calls counted by strace -c while a benchmark feeds a process: to
// show that two builds make the same calls per trap or per request.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// strace -c attached to `pid`, its summary going to `summary`; -1 when it
// did not attach within 10 s (strace missing, or not allowed).
pid_t strace_attach(pid_t pid, const std::string &summary);
// Detaches it and returns its count of each call.
std::map<std::string, long> strace_detach(pid_t strace, const std::string &summary);

// One traced run: what was traced and its counts over `events` events.
struct StraceRun {
    std::string name;
    std::map<std::string, long> calls;
    long events = 0;
};

// Prints the calls per event of each run side by side, and whether every
// run made the same calls as the first; true when they did.
bool strace_compare(const std::vector<StraceRun> &runs, const char *event);
