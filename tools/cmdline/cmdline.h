// The command-line convention that every tool of the project follows:
// getopt_long() with "+:" in front of the short options (options stop at the
// first operand; a missing value is told apart from an unknown option),
// -h/--help prints the usage to standard output and exits 0, --version
// prints the project version and exits 0, and a bad command line is one
// line on standard error naming what is wrong, with exit status 2.
#pragma once

#include <getopt.h>

// Exit status of a bad command line.
constexpr int CMDLINE_BAD = 2;

// Prints "PROG VERSION" on standard output.
void cmdline_version(const char *prog);

// After getopt_long() returned '?' or ':': prints one line naming the
// option ("PROG: unknown option --x", "PROG: option --x needs a value",
// "PROG: option --x takes no value") and returns CMDLINE_BAD. `argv` and
// `longopts` are those given to getopt_long().
int cmdline_option_error(const char *prog, int c, char *const *argv, const option *longopts);

// Prints "PROG: TEXT" as one line on standard error; returns CMDLINE_BAD.
int cmdline_usage_error(const char *prog, const char *text);

// The value of a numeric option: decimal digits only (no sign, no blanks)
// and at most `max`. False on anything else.
bool cmdline_number(const char *text, unsigned long long max, unsigned long long &out);
