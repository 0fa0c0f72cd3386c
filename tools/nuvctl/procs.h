// The daemons' processes, found in /proc by their program name. The host's
// pending shutdown timer carries the name of the daemon that started it,
// but it is no process of that daemon: it is left out, and the status
// shows it apart.
#pragma once

#include <string>
#include <vector>

struct DaemonProcess {
    int pid = 0;
    int ppid = 0;
    bool first = false; // its parent is not a process of the same program
};

// The live processes (zombies left out) whose program name is `name`, or
// the test build of it (`name` followed by "_fast"), in the order of their
// pids, but for the pending shutdown timer as it names itself.
std::vector<DaemonProcess> procs_find(const char *name);

// "12 (children 15 16)": the first processes, then the others.
std::string procs_text(const std::vector<DaemonProcess> &procs);

// The role of `p` among the processes of daemon `name` ("nuvd" or
// "nuvrev"), given the main process `main_pid` and nuvrev's listener
// `listener_pid` from the daemon's statistics (0 when unknown): nuvd's
// "listener", its "connection child"ren and the shutdown "timer"s they
// started; nuvrev's "main" process, its "listener" and its "timer"s.
const char *procs_role(const char *name, const DaemonProcess &p, int main_pid, int listener_pid);
