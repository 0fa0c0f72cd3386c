// Waiting for something another process does: poll for the event until a
// deadline, never a sleep that guesses how long it takes. The deadline is
// generous; load makes a test slower, never wrong.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>

// Calls `pred` every `every` until it holds (true) or `timeout` has passed
// on the monotonic clock (false; `pred` is tried once more at the end).
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(every);
    }
}

// The same with the time-out in milliseconds.
template <typename Pred> bool wait_until(Pred pred, int timeout_ms)
{
    return wait_until(pred, std::chrono::milliseconds(timeout_ms));
}

// True once the peer of the stream socket `fd` has closed it, within
// `timeout_ms` between two reads: the end of the stream, or a reset (a peer
// that closes with bytes unread). What arrives before is read and dropped.
inline bool peer_closed(int fd, int timeout_ms)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char c[4096];
        ssize_t n = recv(fd, c, sizeof(c), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EAGAIN)
            return false;
    }
}

// True once the peer of the stream socket `fd` has read every byte written
// on it (or has closed): the queue on our side is empty. A test that writes
// a PDU in parts waits so between the parts, and they arrive apart.
inline bool wait_consumed(int fd, int timeout_ms = 10000)
{
    return wait_until(
        [fd] {
            int queued = -1;
            return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        },
        timeout_ms);
}

// How often process `pid` has gone to sleep of its own accord (it blocked
// in poll, a sleep, a read...), from /proc/PID/status; -1 when it is gone.
inline long process_sleeps(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return -1;
    long n = -1;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
            n = strtol(line + 24, nullptr, 10);
    }
    fclose(f);
    return n;
}

// True once process `pid` has gone to sleep `n` more times: it has been
// round its loop of waits that often. A test that checks that something
// does not happen lets the process go round its loop instead of guessing
// a time.
inline bool wait_process_sleeps(pid_t pid, long n, int timeout_ms = 10000)
{
    long from = process_sleeps(pid);
    return from >= 0 &&
           wait_until(
               [&] {
                   long now = process_sleeps(pid);
                   return now < 0 || now >= from + n;
               },
               timeout_ms) &&
           process_sleeps(pid) >= from + n;
}
