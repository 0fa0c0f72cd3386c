// Running a daemon under valgrind's memcheck inside the sandbox and
// reading its reports: one log file per process (the daemon, each process
// it forks), every one of which must end with no error and no byte
// definitely lost.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "tests/system/faults_support.h"

// The command name of a process run by valgrind's memcheck (cut to 15
// characters by the kernel).
constexpr const char *VALGRIND_COMM = "memcheck-amd64-";

// Starts `program` (no arguments, no environment, as the host's start-up
// does) under memcheck; its reports go to DIR/vg.PID.
inline pid_t valgrind_start(const std::string &program, const std::string &dir)
{
    mkdir(dir.c_str(), 0700);
    std::string log = "--log-file=" + dir + "/vg.%p";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((dir + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        const char *argv[] = {
            "/usr/bin/valgrind",
            "--tool=memcheck",
            // Connection children and timers are forks, which valgrind
            // always follows; the shell commands the daemons run are not
            // theirs to check.
            "--trace-children=yes",
            "--trace-children-skip=*/sh,*/bash,*/dash,*/localcli,*/vsish,*/date,*/touch,*/echo",
            "--child-silent-after-fork=no",
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite",
            "--num-callers=30",
            log.c_str(),
            program.c_str(),
            nullptr,
        };
        char *envp[] = {nullptr};
        execve(argv[0], const_cast<char **>(argv), envp);
        _exit(127);
    }
    return pid;
}

// What the reports of one run say.
struct ValgrindReport {
    int files = 0;     // log files
    int processes = 0; // reports that reached their error summary
    long errors = 0;   // errors over all reports (leaks counted as errors)
    long definitely_lost = 0;
    std::vector<std::string> bad; // files with an error or a leak
};

inline long valgrind_number_after(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return 0;
    std::string digits;
    for (size_t i = at + key.size(); i < text.size() && (isdigit(text[i]) || text[i] == ','); i++) {
        if (text[i] != ',')
            digits += text[i];
    }
    return digits.empty() ? 0 : std::stol(digits);
}

inline ValgrindReport valgrind_report(const std::string &dir)
{
    ValgrindReport r;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (std::string(e->d_name).rfind("vg.", 0) != 0)
            continue;
        r.files++;
        std::string path = dir + "/" + e->d_name;
        std::string text = faults_read(path);
        if (text.find("ERROR SUMMARY:") == std::string::npos)
            continue; // a fork that went on to run a skipped program
        r.processes++;
        long errors = valgrind_number_after(text, "ERROR SUMMARY: ");
        long lost = valgrind_number_after(text, "definitely lost: ");
        r.errors += errors;
        r.definitely_lost += lost;
        if (errors != 0 || lost != 0)
            r.bad.push_back(path);
    }
    if (d)
        closedir(d);
    return r;
}
