#include "utils/proc_identity.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock.h"

namespace
{

// The state letter and start time of `pid` from /proc/PID/stat; false when
// it cannot be read. The command name (field 2) may hold spaces and
// parentheses: the fields are counted from the last ')'.
bool proc_stat(pid_t pid, char *state, unsigned long long *start)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    char *p = strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0')
        return false;
    *state = p[2];
    // Field 3 is the state; the start time is field 22.
    p += 2;
    for (int field = 3; field < 22; field++) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return false;
        p++;
    }
    char *end = nullptr;
    *start = strtoull(p, &end, 10);
    return end != p;
}

// The state of the process `id` names: 1 alive, 0 ended (or its pid is
// another's now).
int proc_state(const ProcIdentity &id)
{
    char state = 0;
    unsigned long long start = 0;
    if (id.pid <= 0 || !proc_stat(id.pid, &state, &start))
        return 0;
    return start == id.start && state != 'Z' && state != 'X' ? 1 : 0;
}

int pidfd_open_of(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_kill(int pidfd)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
    (void)pidfd;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

ProcIdentity proc_identity(pid_t pid)
{
    ProcIdentity id;
    char state = 0;
    unsigned long long start = 0;
    if (pid > 0 && proc_stat(pid, &state, &start) && state != 'Z' && state != 'X') {
        id.pid = pid;
        id.start = start;
    }
    return id;
}

bool proc_alive(const ProcIdentity &id)
{
    return proc_state(id) == 1;
}

int proc_end(const ProcIdentity &id, int wait_ms)
{
    // A pidfd holds on to the process it was opened for: once its start
    // time has been checked, the signal reaches that process or none.
    int pidfd = pidfd_open_of(id.pid);
    if (proc_state(id) == 0) {
        if (pidfd >= 0)
            close(pidfd);
        return 0;
    }
    int rc = pidfd >= 0 ? pidfd_kill(pidfd) : kill(id.pid, SIGKILL);
    if (rc != 0 && errno == ESRCH)
        rc = 0;
    long long give_up = clock_monotonic_us() + wait_ms * 1000LL;
    while (rc == 0 && proc_state(id) == 1) {
        if (clock_monotonic_us() >= give_up) {
            errno = ETIMEDOUT;
            rc = -1;
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, 10);
        } else {
            poll(nullptr, 0, 1);
        }
    }
    int error = errno;
    if (pidfd >= 0)
        close(pidfd);
    errno = error;
    return rc;
}
