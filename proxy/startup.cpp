#include "proxy/startup.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "nuv_version.h"
#include "platform/clock.h"
#include "proxy/proxy_log.h"
#include "utils/run_files.h"

namespace
{

constexpr mode_t SOCKET_DIR_MODE = 0700;
// Room for a link's target, terminator included.
constexpr size_t LINK_BUFSIZE = 4096;

// The path that a link's target names: a relative target is taken from the
// directory that holds the link, as the link itself means it, not from the
// daemon's working directory.
std::string link_target_path(const char *link, const char *target)
{
    if (target[0] == '/')
        return target;
    std::string dir(link);
    size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash + 1);
    return dir + target;
}

constexpr mode_t PID_FILE_MODE = 0644;
// Looks at the pid path at most this many times while what stands there
// keeps changing.
constexpr int PID_FILE_TRIES = 10;
// How long a start waits for another start's turn at the run-time
// directory (real time, in every build).
constexpr long long RUN_DIR_TURN_US = 2000000;

// What one step of taking the pid file came to.
enum PidStep {
    PID_GO_ON,   // the path holds a regular file or nothing: open it
    PID_AGAIN,   // what stands at the path changed meanwhile: start over
    PID_LOCKED,  // the file is locked and holds this process's pid
    PID_REFUSED, // another instance holds it, or a directory is there
    PID_NO_LOCK, // the start goes on without the lock (reported)
};

// A write lock on the whole file.
struct flock whole_file_lock()
{
    struct flock lk {
    };
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    return lk;
}

// The pid of the process that holds the lock on `fd`: as the kernel names
// it, else as the file holds it; 0 when neither says.
pid_t lock_holder(int fd)
{
    struct flock lk = whole_file_lock();
    if (fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK && lk.l_pid > 0)
        return lk.l_pid;
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    return n > 0 ? static_cast<pid_t>(atoi(text)) : 0;
}

// Writes this process's pid, alone, into the locked file.
void pid_write(int fd)
{
    char text[32];
    int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) == 0)
        (void)!pwrite(fd, text, static_cast<size_t>(n), 0);
}

// The turn of this start at the run-time directory: the directory's
// descriptor with an exclusive flock on it, or -1 when there is none to
// take (then the check after the lock is all that keeps two starts apart).
int run_dir_turn(const char *prog)
{
    int fd = open(NUV_RUN_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long long give_up = clock_monotonic_us() + RUN_DIR_TURN_US;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(fd);
            return -1;
        }
        if (clock_monotonic_us() >= give_up) {
            startup_report(LOG_WARNING,
                           "%s: another start holds [%s] for more than 2 s. Going on.\n", prog,
                           NUV_RUN_DIR);
            close(fd);
            return -1;
        }
        poll(nullptr, 0, 1);
    }
    return fd;
}

// What a log line calls a file of `mode` that is no pid file.
const char *file_kind(mode_t mode)
{
    if (S_ISLNK(mode))
        return "symbolic link";
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device node";
    return "file of unknown type";
}

// Looks at what stands at `path` without following it: a directory stops
// the start, anything else that is no regular file is removed.
PidStep pid_path_look(const char *prog, const std::string &path)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return PID_GO_ON;
    if (S_ISDIR(st.st_mode)) {
        startup_report(LOG_ERR, "%s: [%s] is a directory, not a pid file. Exiting.\n", prog,
                       path.c_str());
        return PID_REFUSED;
    }
    const char *kind = file_kind(st.st_mode);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        startup_report(LOG_ERR,
                       "%s: cannot remove the %s at [%s]: %s. Starting without the "
                       "single-instance lock.\n",
                       prog, kind, path.c_str(), strerror(errno));
        return PID_NO_LOCK;
    }
    startup_report(LOG_WARNING, "%s: removed the %s at [%s]; the pid file is made anew.\n", prog,
                   kind, path.c_str());
    return PID_GO_ON;
}

// True while `path` names the file whose status is `st`.
bool path_names(const std::string &path, const struct stat &st)
{
    struct stat now {
    };
    return lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Opens the regular file at `path` (made when missing; a link, FIFO or
// device put there since the look is neither followed nor waited on) and
// locks it. The descriptor of a locked file stays open.
PidStep pid_file_lock(const char *prog, const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  PID_FILE_MODE);
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
            return PID_AGAIN;
        startup_report(LOG_ERR,
                       "%s: cannot open [%s]: %s. Starting without the single-instance lock.\n",
                       prog, path.c_str(), strerror(errno));
        return PID_NO_LOCK;
    }
    PidStep step = PID_LOCKED;
    struct stat st {
    };
    struct flock lk = whole_file_lock();
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        step = PID_AGAIN;
    } else if (fcntl(fd, F_SETLK, &lk) != 0) {
        int err = errno;
        if (err == EAGAIN || err == EACCES) {
            pid_t holder = lock_holder(fd);
            std::string pid = holder > 0 ? "pid [" + std::to_string(holder) + "]" : "pid unknown";
            startup_report(LOG_ERR, "%s: another %s is running (%s, %s). Exiting.\n", prog, prog,
                           pid.c_str(), path.c_str());
            step = PID_REFUSED;
        } else {
            startup_report(LOG_ERR,
                           "%s: cannot lock [%s]: %s. Starting without the single-instance lock.\n",
                           prog, path.c_str(), strerror(err));
            step = PID_NO_LOCK;
        }
    } else if (!path_names(path, st)) {
        // Removed or replaced between the open and the lock: the lock is on
        // a file no other start finds.
        step = PID_AGAIN;
    }
    if (step == PID_LOCKED)
        pid_write(fd); // kept open: closing any descriptor of the file drops the lock
    else
        close(fd);
    return step;
}

} // namespace

int startup_arguments(const char *prog, const char *usage, int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage, stdout);
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", prog, NUV_VERSION);
            return 1;
        }
    }
    for (int i = 1; i < argc; i++)
        proxy_log(LOG_WARNING, "%s: ignoring argument [%s]\n", prog, argv[i]);
    return 0;
}

int startup_driver_present()
{
    struct stat st;
    return stat(KZO_DRIVER_NODE, &st) == 0;
}

void startup_close_inherited()
{
    for (int fd = getdtablesize() - 1; fd >= 3; fd--)
        close(fd);
}

int startup_single_instance(const char *prog, const char *pid_file)
{
    std::string path = run_file_path(pid_file);
    int turn = run_dir_turn(prog);
    PidStep step = PID_AGAIN;
    for (int i = 0; i < PID_FILE_TRIES && step == PID_AGAIN; i++) {
        step = pid_path_look(prog, path);
        if (step == PID_GO_ON)
            step = pid_file_lock(prog, path);
    }
    if (turn >= 0)
        close(turn);
    if (step == PID_AGAIN)
        startup_report(LOG_ERR,
                       "%s: what stands at [%s] keeps changing. Starting without the "
                       "single-instance lock.\n",
                       prog, path.c_str());
    return step == PID_REFUSED ? -1 : 0;
}

void startup_report(int level, const char *format, ...)
{
    char text[PROXY_LOG_BUFSIZE];
    va_list args;
    va_start(args, format);
    if (vsnprintf(text, sizeof text, format, args) < 0)
        text[0] = '\0';
    va_end(args);
    proxy_log(level, "%s", text);
    if (isatty(STDERR_FILENO))
        fputs(text, stderr);
}

void startup_make_socket_dir()
{
    struct stat st;
    if (stat(AGENT_SOCKET_DIR, &st) == 0)
        return;
    char target[LINK_BUFSIZE] = {};
    ssize_t n = readlink(AGENT_SOCKET_DIR, target, sizeof(target));
    if (n <= 0) {
        mkdir(AGENT_SOCKET_DIR, SOCKET_DIR_MODE);
        return;
    }
    if (static_cast<size_t>(n) >= sizeof(target)) {
        // No room left for the terminator: the target may be cut short.
        proxy_debug("startup_make_socket_dir(): link target too long. Nothing created.\n");
        return;
    }
    target[n] = '\0';
    std::string path = link_target_path(AGENT_SOCKET_DIR, target);
    if (stat(path.c_str(), &st) != 0)
        mkdir(path.c_str(), SOCKET_DIR_MODE);
}
