// The shell command runner.
#pragma once

// Runs one command line through the system shell; returns the shell's
// status as system() gives it (-1 when the shell could not be started).
int shell_run(const char *command);
