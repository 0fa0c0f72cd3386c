#include "utils/proc_stat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// "/proc/PID/stat", and as much of that file as holds field 22: a name of
// up to 64 bytes and 19 numbers of at most 20 digits.
constexpr size_t PROC_STAT_PATH_SIZE = 32;
constexpr size_t PROC_STAT_READ_SIZE = 1024;
constexpr int PROC_STAT_START_FIELD = 22;

} // namespace

bool proc_stat_read(pid_t pid, ProcStat &st)
{
    char path[PROC_STAT_PATH_SIZE];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[PROC_STAT_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // "PID (COMM) STATE PPID ...": the name may hold blanks and
    // parentheses, so it ends at the last ')'.
    const char *name = strchr(buf, '(');
    const char *p = strrchr(buf, ')');
    if (name == nullptr || p == nullptr || p < name || p[1] != ' ' || p[2] == '\0')
        return false;
    st.pid = static_cast<pid_t>(strtol(buf, nullptr, 10));
    st.comm.assign(name + 1, p);
    st.state = p[2];
    p += 3;
    // Fields 4 to 22, numbers each after one blank.
    for (int field = 4; field <= PROC_STAT_START_FIELD; field++) {
        if (*p != ' ')
            return false;
        p++;
        char *end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        if (end == p)
            return false;
        if (field == 4)
            st.ppid = static_cast<pid_t>(v);
        p = end;
        if (field == PROC_STAT_START_FIELD)
            st.start = v;
    }
    return true;
}
