// A process named by its pid and its start time, so that a pid the kernel
// has given to another process since is never taken for it: the start
// time (field 22 of /proc/PID/stat, clock ticks since boot) differs.
// Logs nothing.
#pragma once

#include <sys/types.h>

struct ProcIdentity {
    pid_t pid = 0;                // 0: no process
    unsigned long long start = 0; // its start time
};

// The identity of the living process `pid` (its start time read now); pid
// 0 when there is none, or it has ended (a zombie included).
ProcIdentity proc_identity(pid_t pid);

// True when the process `id` names is alive: not ended, not a zombie, and
// its pid not given to another.
bool proc_alive(const ProcIdentity &id);

// Ends the process `id` names with SIGKILL, unless its pid is no longer
// its own, and waits at most `wait_ms` until it has ended. 0 once it has
// ended (or had already), -1 with errno set when it could not be signalled
// or is still there after the wait.
int proc_end(const ProcIdentity &id, int wait_ms);
