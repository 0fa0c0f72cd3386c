// What the fuzz targets share besides the driver and the clock.
//
// The code under test must start no process and write nothing to the
// system log: fork, the exec family, system, popen and the system log calls
// are wrapped at link time (-Wl,--wrap=...). While a guard is alive, a
// process start fails with ENOSYS (and is counted), and a message is
// formatted (so that the sanitizers see its arguments read), counted and
// dropped; its format must be "%s", every text being handed over as an
// argument, never as a format. Outside any guard, each wrapper does what the
// real call does, so the fuzzer's own use of them is not affected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Process starts refused while a guard was alive, since the program began.
extern unsigned long fuzz_refused_spawns;
// Messages dropped while a guard was alive, since the program began.
extern unsigned long fuzz_log_messages;
// Messages are formatted and checked, then dropped; their texts are kept
// until the next guard for this count: how many of those at `level`
// (LOG_ERR...) begin with `prefix`.
size_t fuzz_log_count(int level, const char *prefix);
// Or, for a target that always asks the same counts, cheaper: declares
// before the first input a kind of message to count as it comes, those at
// `level` whose text begins with `prefix`; returns the kind's number for
// fuzz_log_watched. Once a kind is declared no text is kept, and
// fuzz_log_count ends the program.
size_t fuzz_log_watch(int level, const char *prefix);
// How many messages of kind `watch` were dropped under the current guard.
size_t fuzz_log_watched(size_t watch);
// Texts longer than this are cut when they are formatted.
constexpr size_t FUZZ_LOG_TEXT_MAX = 1023;

// Marks the code under test; the outermost guard starts a new record of
// the messages and a new count of the time waited (fuzz_clock.h).
struct FuzzGuard {
    FuzzGuard();
    ~FuzzGuard();
    FuzzGuard(const FuzzGuard &) = delete;
    FuzzGuard &operator=(const FuzzGuard &) = delete;
};

// Ends the program with a message unless it runs inside the sandbox runner
// (tools/sandbox): for targets whose code writes fixed host paths, binds
// host ports or reaches the start of a shutdown timer.
void fuzz_require_sandbox(const char *target);

// True in the process that runs libFuzzer's -merge=1: it runs no input, it
// only starts the inner processes (-merge_inner=1) that do, so a target
// whose inputs need a fixed port must leave that port to them.
bool fuzz_merge_outer(int argc, char **argv);

// Ends the program with `what` on standard error (a finding: libFuzzer
// keeps the input).
[[noreturn]] void fuzz_fail(const char *what);

// The lowest descriptor number free now: equal before and after a call
// that leaks no descriptor.
int fuzz_lowest_free_fd();

// A fresh directory under /tmp for this process, removed with what it holds
// when the program exits normally; the path, no final '/'.
std::string fuzz_temp_dir();
// Writes `size` bytes to `path` (created or emptied); ends the program
// when that fails.
void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);
