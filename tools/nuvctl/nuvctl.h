// What every nuvctl command shares: its exit statuses and its one line on
// standard error for a failed operation.
#pragma once

// Exit status of a failed operation (a bad command line is CMDLINE_BAD).
constexpr int NUVCTL_FAILED = 1;

// Prints "nuvctl: " and the formatted text as one line on standard error;
// returns NUVCTL_FAILED.
int nuvctl_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
