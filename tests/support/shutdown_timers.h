// The host's shutdown timers as a test inside the sandbox sees them: the
// processes that serve a timer's socket, and a power command that stays
// running until the test lets it end.
#pragma once

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/wait.h"
#include "utils/run_files.h"

// The inodes of the listening Unix sockets bound at the timers' socket
// path or at a new timer's path beside it (a timer keeps the name it was
// bound at when its file is renamed into place).
inline std::set<std::string> shutdown_timer_sockets()
{
    std::string prefix = run_file_path(SHUTDOWN_SOCKET_FILE);
    std::set<std::string> inodes;
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, refs, proto, flags, type, state, inode, path;
        if (!(f >> num >> refs >> proto >> flags >> type >> state >> inode >> path))
            continue;
        // __SO_ACCEPTCON: a listening socket.
        bool listening = (strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0;
        if (listening && path.rfind(prefix, 0) == 0)
            inodes.insert(inode);
    }
    return inodes;
}

// The processes that hold a timer's listening socket: the timers (and, for
// an instant, a starter before it lets go of its copy, or a timer's command
// before it is started).
inline std::vector<pid_t> shutdown_timer_pids()
{
    std::set<std::string> inodes = shutdown_timer_sockets();
    std::vector<pid_t> pids;
    if (inodes.empty())
        return pids;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *fds = opendir(dir.c_str());
        bool holds = false;
        while (dirent *f = !holds && fds ? readdir(fds) : nullptr) {
            char target[64] = {};
            ssize_t n = readlink((dir + "/" + f->d_name).c_str(), target, sizeof(target) - 1);
            std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            holds = t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9)) != 0;
        }
        if (fds)
            closedir(fds);
        if (holds)
            pids.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return pids;
}

// The file whose creation lets a held power command end.
inline std::string held_command_release(const std::string &name)
{
    return "/tmp/" + name + ".release";
}

// Replaces the sandbox's stand-in `name` (reboot, poweroff) by one that
// records its call as the stand-in does and then runs on until
// held_command_release(name) exists. The stand-ins live in the sandbox's
// own overlay of /usr: the change goes with the sandbox.
inline bool held_command_install(const std::string &name)
{
    std::string path = "/usr/sbin/" + name;
    std::ofstream out(path + ".held");
    out << "#!/bin/sh\n"
           "echo "
        << name << " >>/sandbox/calls\n"
        << "while [ ! -e " << held_command_release(name) << " ]; do sleep 0.01; done\n";
    out.close();
    return out && chmod((path + ".held").c_str(), 0755) == 0 &&
           rename((path + ".held").c_str(), path.c_str()) == 0;
}

// Lets the held command `name` end.
inline void held_command_let_go(const std::string &name)
{
    std::ofstream(held_command_release(name)) << "";
}

// A child of the test that holds the timers' lock and has stopped; it lets
// the lock go and ends once continued. -1 when it could not take the lock
// within two seconds (another process holds it).
inline pid_t stopped_lock_holder()
{
    pid_t c = fork();
    if (c == 0) {
        int fd =
            open(run_file_path(SHUTDOWN_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || !wait_until([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, 2000))
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    if (waitpid(c, &status, WUNTRACED) != c || !WIFSTOPPED(status))
        return -1;
    return c;
}

// Continues the stopped child `pid` and waits for its end.
inline void continue_and_reap(pid_t pid)
{
    kill(pid, SIGCONT);
    waitpid(pid, nullptr, 0);
}
