// Linked into every program of a coverage build (-DNUV_COVERAGE=ON), and
// itself not instrumented: a process forked without exec gets a raw profile
// of its own.
//
// The profile runtime's continuous mode (the `%c` of the file pattern)
// keeps the counters in a shared mapping of the profile file, so that a
// process that ends by _exit, a signal or a kill still leaves its counts.
// A forked child inherits that mapping: without this handler it would go on
// counting into its parent's file, the code before the fork counted once for
// two processes. The region counts that the report derives from others
// (what follows a branch is the count before it less the branch's) then
// come out wrong or negative in both. Here the child copies the counters as
// they are at the fork into a file of its own, as a process that writes its
// profile at exit would have them, and counts on there.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>

// The profile runtime's entries (compiler-rt, InstrProfiling.h) and the
// offset of the mapped counters from the program's own, which the
// instrumented code adds to every counter address
// (-mllvm -runtime-counter-relocation).
extern "C" {
extern intptr_t __llvm_profile_counter_bias;
char *__llvm_profile_begin_counters(void);
char *__llvm_profile_end_counters(void);
int __llvm_profile_is_continuous_mode_enabled(void);
const char *__llvm_profile_get_filename(void);
void __llvm_profile_initialize_file(void);
}

namespace
{

constexpr const char *PROFILE_ENV = "LLVM_PROFILE_FILE";

// The child's pattern, and the caller's value of the variable while the
// child's is set (the daemons start with an empty environment and use the
// pattern built into the program).
char child_pattern[PATH_MAX];
char saved_value[PATH_MAX];

// In the child, right after fork().
void coverage_fork_child()
{
    if (!__llvm_profile_is_continuous_mode_enabled() || __llvm_profile_counter_bias == 0)
        return;
    // A name of its own in the directory of the file in use: the process
    // number may be another sandbox's too, and the pattern must differ from
    // the one in force for the runtime to start again. Continuous mode is
    // on already (a second `%c` is refused); `%m` keeps the runtime's
    // merging.
    const char *current = __llvm_profile_get_filename();
    const char *slash = current == nullptr ? nullptr : strrchr(current, '/');
    unsigned long long tag = 0;
    int n = -1;
    if (slash != nullptr && getrandom(&tag, sizeof(tag), 0) == sizeof(tag))
        n = snprintf(child_pattern, sizeof(child_pattern), "%.*s/fork-%016llx-%%m.profraw",
                     static_cast<int>(slash - current), current, tag);
    free(const_cast<char *>(current));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(child_pattern))
        return;
    const char *value = getenv(PROFILE_ENV);
    bool had_value = value != nullptr;
    if (had_value)
        snprintf(saved_value, sizeof(saved_value), "%s", value);
    // The counts so far, into the program's own counters: the runtime
    // writes the new file from them and maps it in their place.
    char *begin = __llvm_profile_begin_counters();
    char *end = __llvm_profile_end_counters();
    memmove(begin, begin + __llvm_profile_counter_bias, static_cast<size_t>(end - begin));
    setenv(PROFILE_ENV, child_pattern, 1);
    __llvm_profile_initialize_file();
    // What the child runs next names its files as the caller's would.
    if (had_value)
        setenv(PROFILE_ENV, saved_value, 1);
    else
        unsetenv(PROFILE_ENV);
}

__attribute__((constructor)) void coverage_fork_register()
{
    pthread_atfork(nullptr, nullptr, coverage_fork_child);
}

} // namespace
