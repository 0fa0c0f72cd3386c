#include "utils/proc_identity.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock.h"
#include "utils/proc_stat.h"

namespace
{

// The state of the process `id` names: 1 alive, 0 ended (or its pid is
// another's now).
int proc_state(const ProcIdentity &id)
{
    ProcStat st;
    if (id.pid <= 0 || !proc_stat_read(id.pid, st))
        return 0;
    return st.start == id.start && st.state != 'Z' && st.state != 'X' ? 1 : 0;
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
    ProcStat st;
    if (pid > 0 && proc_stat_read(pid, st) && st.state != 'Z' && st.state != 'X') {
        id.pid = pid;
        id.start = st.start;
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
