// The command-line convention that every tool of the project follows:
// getopt_long() with "+:" in front of the short options (options stop at the
// first operand; a missing value is told apart from an unknown option),
// -h/--help prints the usage to standard output and exits 0, --version
// prints the project version and exits 0, and a bad command line is one
// line on standard error naming what is wrong, with exit status 2.
#pragma once

#include <getopt.h>
#include <vector>

// Exit status of a bad command line.
constexpr int CMDLINE_BAD = 2;

// Puts the options of one command's command line first: `words` becomes
// argv[0], every option in its order (with the value of one that takes a
// value), "--", every operand in its order and a null, and `argc` and
// `argv` then name `words`. getopt_long() with "+" in front of `shortopts`
// so takes options that were written after an operand ("reverse off
// --wait 3") and stops at the operands. Words after a "--" are operands.
// After the first operand only a word that begins with "--", or with '-'
// and a letter of `shortopts`, is an option, so that an operand such as
// "-7" stays one. An option whose value is missing comes last, with
// nothing after it, for getopt_long() to report.
void cmdline_options_first(int &argc, char **&argv, std::vector<char *> &words,
                           const char *shortopts, const option *longopts);

// Prints "PROG VERSION" on standard output.
void cmdline_version(const char *prog);

// After getopt_long() returned '?' or ':': prints one line naming the
// option ("PROG: unknown option --x (see HELP --help)", "PROG: option --x
// needs a value", "PROG: option --x takes no value") and returns
// CMDLINE_BAD. `argv` and `longopts` are those given to getopt_long();
// `help` is the command whose --help lists the options, PROG when null.
int cmdline_option_error(const char *prog, int c, char *const *argv, const option *longopts,
                         const char *help = nullptr);

// Prints "PROG: TEXT" as one line on standard error; returns CMDLINE_BAD.
int cmdline_usage_error(const char *prog, const char *text);

// The value of a numeric option: decimal digits only (no sign, no blanks)
// and at most `max`. False on anything else.
bool cmdline_number(const char *text, unsigned long long max, unsigned long long &out);
