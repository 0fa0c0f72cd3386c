// The one reader of /proc/PID/stat: what the daemons and nuvctl take
// from it about a process.
#pragma once

#include <string>
#include <sys/types.h>

// The fields of /proc/PID/stat that the daemons and nuvctl use.
struct ProcStat {
    pid_t pid = 0;                // field 1
    std::string comm;             // field 2, the program name
    char state = 0;               // field 3, 'Z' for a zombie
    pid_t ppid = 0;               // field 4
    unsigned long long start = 0; // field 22, clock ticks after boot
};

// Reads /proc/PID/stat into `st`; false when it cannot be read or is not
// as the kernel writes it.
bool proc_stat_read(pid_t pid, ProcStat &st);
