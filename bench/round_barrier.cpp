#include "bench/round_barrier.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int TURN_WAIT_MS = 300000;

// The pipe of side `side` in `dir`, made if it is not there yet, opened for
// reading and writing (so that neither open waits for the other end, and a
// token written before the other side opened it stays in the pipe).
int turn_pipe(const std::string &dir, int side)
{
    std::string path = dir + "/turn." + std::to_string(side);
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return -1;
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

} // namespace

bool round_barrier_wait(const std::string &dir, int together)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    // Every sandbox numbers its processes afresh: the time tells the sides
    // apart.
    std::ofstream(dir + "/" + std::to_string(getpid()) + "-" +
                  std::to_string(start.time_since_epoch().count()) + ".ready")
        << "ready\n";
    while (Clock::now() - start < std::chrono::seconds(300)) {
        int ready = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                ready += strstr(e->d_name, ".ready") != nullptr;
            closedir(d);
        }
        if (ready >= together)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool round_turns_open(const std::string &dir, int side, int sides, RoundTurns *turns)
{
    round_turns_close(turns);
    if (side < 0 || sides < 1 || side >= sides)
        return false;
    turns->mine = turn_pipe(dir, side);
    turns->next = turn_pipe(dir, (side + 1) % sides);
    turns->first = side == 0;
    if (turns->mine < 0 || turns->next < 0) {
        round_turns_close(turns);
        return false;
    }
    return true;
}

bool round_turn_wait(RoundTurns *turns)
{
    if (turns->mine < 0)
        return true;
    if (turns->broken)
        return false;
    if (turns->first) {
        turns->first = false;
        return true;
    }
    pollfd p{turns->mine, POLLIN, 0};
    char token = 0;
    int rc;
    while ((rc = poll(&p, 1, TURN_WAIT_MS)) < 0 && errno == EINTR) {
    }
    turns->broken = rc != 1 || read(turns->mine, &token, 1) != 1;
    return !turns->broken;
}

void round_turn_pass(const RoundTurns &turns)
{
    if (turns.next < 0)
        return;
    char token = 1;
    while (write(turns.next, &token, 1) < 0 && errno == EINTR) {
    }
}

void round_turns_close(RoundTurns *turns)
{
    if (turns->mine >= 0)
        close(turns->mine);
    if (turns->next >= 0 && turns->next != turns->mine)
        close(turns->next);
    *turns = RoundTurns{};
}
