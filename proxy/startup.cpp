#include "proxy/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "nuv_version.h"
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
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PID_FILE_MODE);
    if (fd < 0) {
        proxy_log(LOG_ERR, "%s: cannot open [%s]: %s. Starting without the single-instance lock.\n",
                  prog, path.c_str(), strerror(errno));
        return 0;
    }
    struct flock lk = whole_file_lock();
    if (fcntl(fd, F_SETLK, &lk) == 0) {
        // Kept open for the life of the process: closing any descriptor of
        // the file would drop the lock.
        pid_write(fd);
        return 0;
    }
    int err = errno;
    if (err != EAGAIN && err != EACCES) {
        proxy_log(LOG_ERR, "%s: cannot lock [%s]: %s. Starting without the single-instance lock.\n",
                  prog, path.c_str(), strerror(err));
        close(fd);
        return 0;
    }
    pid_t holder = lock_holder(fd);
    close(fd);
    std::string pid = holder > 0 ? "pid [" + std::to_string(holder) + "]" : "pid unknown";
    proxy_log(LOG_ERR, "%s: another %s is running (%s, %s). Exiting.\n", prog, prog, pid.c_str(),
              path.c_str());
    return -1;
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
