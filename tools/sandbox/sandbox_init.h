// The first process of the sandbox's PID namespace.
#pragma once

#include <string>
#include <vector>

struct SandboxInit {
    std::string root;                 // host path of the private root
    std::string cwd;                  // the caller's working directory
    std::vector<std::string> command; // COMMAND ARGS...
};

// Runs as PID 1 inside: enters the private root, checks that no real power
// command is reachable, starts the command, reaps every process and, when
// the command ends, kills what is left. Returns the exit status for PID 1:
// the command's (128 + signal if a signal ended it), 125 if the sandbox
// could not be entered, 126/127 if the command could not be started.
int init_run(const SandboxInit &init);
