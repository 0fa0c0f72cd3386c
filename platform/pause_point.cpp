#include "platform/pause_point.h"

#ifdef NUV_PAUSE_POINTS

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

constexpr const char *PAUSE_POINT_DIR = "/tmp/nuv-pause";

const char *const point_names[PAUSE_POINT_COUNT] = {
    "daemon-lock-before", "daemon-lock-inside",  "daemon-timer-start",
    "daemon-take-over",   "daemon-request-sent", "timer-started",
    "timer-lock-before",  "timer-lock-inside",   "timer-command-before",
};

std::string point_file(const char *name, const char *suffix)
{
    return std::string(PAUSE_POINT_DIR) + "/" + name + suffix;
}

// Writes `text` into `path` whole, through a file beside it, so that a
// reader never sees it in part.
void write_whole(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
        unlink(tmp.c_str());
}

} // namespace

const char *pause_point_name(int point)
{
    return point >= 0 && point < PAUSE_POINT_COUNT ? point_names[point] : nullptr;
}

void pause_point(PausePoint point)
{
    int error = errno;
    const char *name = pause_point_name(point);
    std::string line = std::string(name) + " " + std::to_string(getpid()) + "\n";
    int hits = open(point_file("hits", "").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (hits >= 0) {
        // One write of a short line: hits of several processes never mix.
        (void)!write(hits, line.data(), line.size());
        close(hits);
        if (unlink(point_file(name, ".stop").c_str()) == 0) {
            write_whole(point_file(name, ".stopped"), std::to_string(getpid()) + "\n");
            raise(SIGSTOP);
        }
    }
    errno = error;
}

#else

void pause_point(PausePoint) {}

#endif
