/*
 * Process and log calls reach the __wrap_ functions, which consult one counter of live guards and
 * either forward to the __real_ functions or act in their place. Guarded messages from the syslog
 * wrappers and from syslog_client_write meet in fuzz_log_record, which feeds either the watches or
 * the kept lines that the count functions read. The outermost guard clears that record when it
 * starts, so a target may read its counts until the next one. The remaining helpers serve the
 * targets directly: setup trouble exits with status 2, a broken invariant aborts.
 */
#include "tests/fuzz/fuzz_support.h"

#include "tests/fuzz/fuzz_clock.h"
#include "utils/syslog_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

unsigned long fuzz_refused_spawns = 0;
unsigned long fuzz_log_messages = 0;

namespace
{

// Guards alive now; a count and not a flag, so that the end of a nested guard leaves the outer one
// in force.
int guards = 0;
// One message dropped: its level (LOG_ERR...) and its text.
struct FuzzLogLine {
    int level;
    std::string text;
};
// The lines of the current guard are the first log_used; the entries past
// them keep their memory for the next input's lines.
std::vector<FuzzLogLine> log_lines;
size_t log_used = 0;
// The kinds of message counted as they come (fuzz_log_watch), and their
// counts under the current guard; once there is one, no text is kept.
struct FuzzLogWatch {
    int level;
    std::string prefix;
    size_t count;
};
// A watch's number is its index here, so entries must not be removed or reordered.
std::vector<FuzzLogWatch> log_watches;
std::vector<std::string> temp_dirs;

// Counts the attempt and sets errno as well as answering, so each wrapper must call it exactly
// once per start.
bool refuse()
{
    if (guards == 0)
        return false;
    fuzz_refused_spawns++;
    errno = ENOSYS;
    return true;
}

} // namespace

size_t fuzz_log_count(int level, const char *prefix)
{
    // Stops here because watched messages are never added to the lines, and the count would look
    // like a true answer.
    if (!log_watches.empty())
        fuzz_fail("fuzz_log_count: no text is kept once a kind is watched");
    size_t n = 0;
    size_t len = strlen(prefix);
    for (size_t i = 0; i < log_used; i++) {
        const FuzzLogLine &l = log_lines[i];
        // A text shorter than the prefix compares unequal: "ab" does not count for "abc". An empty
        // prefix counts every line of the level.
        n += l.level == level && l.text.compare(0, len, prefix) == 0;
    }
    return n;
}

size_t fuzz_log_watch(int level, const char *prefix)
{
    log_watches.push_back({level, prefix, 0});
    return log_watches.size() - 1;
}

size_t fuzz_log_watched(size_t watch)
{
    return log_watches.at(watch).count;
}

namespace
{

// Records one message of the current guard, of `len` bytes: counts it where
// it is of a kind watched, else keeps its text.
void fuzz_log_record(int level, const char *text, size_t len)
{
    fuzz_log_messages++;
    for (FuzzLogWatch &w : log_watches) {
        // The length test comes first so that memcmp stays within the text. One message may count
        // for several watches: "abc" matches both "a" and "ab".
        if (w.level == level && len >= w.prefix.size() &&
            memcmp(text, w.prefix.data(), w.prefix.size()) == 0)
            w.count++;
    }
    if (!log_watches.empty())
        return;
    // Grows only when every entry is in use: after an input with five lines, one with three
    // overwrites entries 0 to 2.
    if (log_used == log_lines.size())
        log_lines.emplace_back();
    log_lines[log_used].level = level;
    log_lines[log_used].text.assign(text, len);
    log_used++;
}

} // namespace

FuzzGuard::FuzzGuard()
{
    // The old value is tested, so a nested guard resets nothing and its messages join the outer
    // record.
    if (guards++ == 0) {
        log_used = 0;
        for (FuzzLogWatch &w : log_watches)
            w.count = 0;
        fuzz_clock_reset();
    }
}

FuzzGuard::~FuzzGuard()
{
    guards--;
}

// The wrapped calls (linked with -Wl,--wrap=NAME for each).
extern "C" {
pid_t __real_fork();
int __real_system(const char *command);
FILE *__real_popen(const char *command, const char *type);
int __real_execv(const char *path, char *const argv[]);
int __real_execvp(const char *file, char *const argv[]);
int __real_execve(const char *path, char *const argv[], char *const envp[]);
int __real_posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
int __real_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);

void __real_vsyslog(int priority, const char *format, va_list args);

// Inside a guard a message is formatted and dropped; its format must be "%s".
static void fuzz_syslog(int priority, const char *format, va_list args)
{
    if (guards == 0) {
        __real_vsyslog(priority, format, args);
        return;
    }
    if (strcmp(format, "%s") != 0)
        fuzz_fail("a message handed to syslog as a format");
    char text[FUZZ_LOG_TEXT_MAX + 1];
    int n = vsnprintf(text, sizeof(text), format, args);
    // vsnprintf returns the length the whole text would have had, so 2000 is cut to 1023; a
    // negative result is recorded as an empty text. LOG_PRI removes the facility, so LOG_DAEMON |
    // LOG_ERR is recorded as LOG_ERR.
    fuzz_log_record(LOG_PRI(priority), text, n < 0 ? 0 : std::min<size_t>(n, FUZZ_LOG_TEXT_MAX));
}
}

// The system-log client of the code under test (its own file is left out of
// the fuzz copies): inside a guard its messages are recorded and dropped as
// syslog()'s are.
void syslog_client_write(const char *ident, int facility, int priority, const char *text)
{
    if (guards == 0) {
        openlog(ident, LOG_PID, facility);
        syslog(priority, "%s", text);
        closelog();
        return;
    }
    fuzz_log_record(LOG_PRI(priority), text, strnlen(text, FUZZ_LOG_TEXT_MAX));
}

extern "C" {
void __wrap_syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fuzz_syslog(priority, format, args);
    va_end(args);
}

// Fortified builds call this entry instead of syslog; its extra flag is ignored.
void __wrap___syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fuzz_syslog(priority, format, args);
    va_end(args);
}

void __wrap_vsyslog(int priority, const char *format, va_list args)
{
    fuzz_syslog(priority, format, args);
}

pid_t __wrap_fork()
{
    return refuse() ? -1 : __real_fork();
}

int __wrap_system(const char *command)
{
    return refuse() ? -1 : __real_system(command);
}

FILE *__wrap_popen(const char *command, const char *type)
{
    return refuse() ? nullptr : __real_popen(command, type);
}

int __wrap_execv(const char *path, char *const argv[])
{
    return refuse() ? -1 : __real_execv(path, argv);
}

int __wrap_execvp(const char *file, char *const argv[])
{
    return refuse() ? -1 : __real_execvp(file, argv);
}

int __wrap_execve(const char *path, char *const argv[], char *const envp[])
{
    return refuse() ? -1 : __real_execve(path, argv, envp);
}

int __wrap_posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    // posix_spawn returns its error number rather than -1 with errno, so the refusal is returned
    // the same way.
    return refuse() ? ENOSYS : __real_posix_spawn(pid, path, actions, attr, argv, envp);
}

int __wrap_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                        const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return refuse() ? ENOSYS : __real_posix_spawnp(pid, file, actions, attr, argv, envp);
}
}

void fuzz_require_sandbox(const char *target)
{
    // The runner's capture file exists only inside a sandbox.
    if (access("/sandbox/syslog", F_OK) == 0)
        return;
    fprintf(stderr,
            "%s: run me inside the sandbox runner: sandbox --ro <tree> --rw <work dir> -- %s ...\n",
            target, target);
    exit(2);
}

bool fuzz_merge_outer(int argc, char **argv)
{
    bool merge = false;
    for (int i = 1; i < argc; i++) {
        // The inner flag decides at once, wherever it stands; -merge=1 is only noted, since an
        // inner flag may still follow.
        if (strncmp(argv[i], "-merge_inner=", 13) == 0)
            return false;
        if (strcmp(argv[i], "-merge=1") == 0)
            merge = true;
    }
    return merge;
}

void fuzz_fail(const char *what)
{
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    // abort skips the atexit handlers, so temporary directories stay behind after a finding.
    abort();
}

int fuzz_lowest_free_fd()
{
    // open hands out the lowest free number: with 0, 1, 2 and 5 in use, it gives 3.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fuzz_fail("no descriptor left");
    close(fd);
    return fd;
}

namespace
{

// Returns zero even when remove fails, since any other value would end the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void remove_temp_dirs()
{
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    for (const std::string &dir : temp_dirs)
        nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

} // namespace

std::string fuzz_temp_dir()
{
    char dir[] = "/tmp/nuv-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        exit(2);
    }
    // Must be tested before the directory is added: the handler is registered once and clears the
    // whole list.
    if (temp_dirs.empty())
        atexit(remove_temp_dirs);
    temp_dirs.emplace_back(dir);
    return dir;
}

void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path.c_str());
        exit(2);
    }
    size_t done = 0;
    // write may take fewer bytes than asked: if 6 of 10 go first, the next call asks for 4. With
    // size zero the file is just left empty.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            perror(path.c_str());
            exit(2);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}
