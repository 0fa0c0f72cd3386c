// What every nuvctl command shares: its exit statuses and its one line on
// standard error for a failed operation.
#pragma once

#include <functional>
#include <getopt.h>
#include <vector>

// Exit status of a failed operation (a bad command line is CMDLINE_BAD).
constexpr int NUVCTL_FAILED = 1;

// Prints "nuvctl: " and the formatted text as one line on standard error;
// returns NUVCTL_FAILED.
int nuvctl_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// cmdline_option_error() for the options of the command being run: an
// unknown one names that command's --help ("see nuvctl status --help").
int nuvctl_option_error(int c, char *const *argv, const option *longopts);

// Reads the options of a command whose only option is -h/--help, put first
// with cmdline_options_first() (so `argc`/`argv` then name `words`). -1
// when the command goes on with its operands from argv[optind]; otherwise
// its exit status: 0 after `usage` went to standard output, CMDLINE_BAD
// after a bad option.
int nuvctl_help_only(int &argc, char **&argv, std::vector<char *> &words, const char *usage);

// The most a command watches the daemons for (its --wait), in seconds.
constexpr unsigned long long NUVCTL_WAIT_MAX_S = 3600;

// Looks every 50 ms until `done` holds or `seconds` have passed (it looks
// once at least). The value of the last look.
bool nuvctl_watch(const std::function<bool()> &done, int seconds);
