// A terminal for a test's child process: a pseudo-terminal pair whose
// second end becomes the child's standard error, and a reader of what the
// child wrote there.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

// A pseudo-terminal: `master` is the test's end, `slave` the child's.
struct Pty {
    int master = -1;
    int slave = -1;
};

// Opens a pair; false when the system has no pseudo-terminals to give.
inline bool pty_open(Pty &pty)
{
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0)
        return false;
    const char *name =
        grantpt(pty.master) == 0 && unlockpt(pty.master) == 0 ? ptsname(pty.master) : nullptr;
    pty.slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    return pty.slave >= 0;
}

inline void pty_close(Pty &pty)
{
    for (int *fd : {&pty.master, &pty.slave}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// What comes out of the terminal until `needle` has come (or, with an empty
// needle, until every holder of the child's end has closed it), or
// `timeout_ms` has passed. The terminal writes a newline as "\r\n".
inline std::string pty_read(const Pty &pty, const std::string &needle, int timeout_ms)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (needle.empty() || out.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p = {pty.master, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[512];
        ssize_t n = read(pty.master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO: no process holds the child's end any more
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}
