// System calls counted by strace -c while a benchmark feeds a process: to
// show that two builds make the same calls per trap or per request.
#pragma once

#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// strace -c attached to `pid`, its summary going to `summary`; -1 when it
// did not attach within 10 s (strace missing, or not allowed).
pid_t strace_attach(pid_t pid, const std::string &summary);
// Detaches it and returns its count of each call.
std::map<std::string, long> strace_detach(pid_t strace, const std::string &summary);

// One traced run: what was traced and its counts.
struct StraceRun {
    std::string name;
    std::map<std::string, long> calls;
};

// Prints the calls per event of each run side by side, and whether every
// run made the same calls as the first; true when they did. The events are
// counted by `per_call`, the call made exactly once per event (the read of
// each trap's packet, of each request): strace may take a moment to hold a
// process that is already busy, and the calls of the events it missed are
// then missing from every count alike. The calls named in `timed` are
// made on a clock, not per event (nuvd's watch of the shutdown record,
// once a second, once a millisecond in the fast build): shown, not
// compared.
bool strace_compare(const std::vector<StraceRun> &runs, const char *event, const char *per_call,
                    const std::set<std::string> &timed = {});
