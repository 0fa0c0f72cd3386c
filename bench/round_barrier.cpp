#include "bench/round_barrier.h"

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <unistd.h>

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
