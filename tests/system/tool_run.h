// Runs one of the project's tools to its end and keeps what it printed:
// for the tests of nuvctl and of the tools' command lines. Link the target
// with nuv_test_tool_run (nuvctl_tests.cmake).
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct ToolRun {
    int status = -1; // exit status, 128+N after signal N
    std::string out;
    std::string err;
};

inline std::string tool_read_file(const char *path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `program` with `args` and waits for its end; standard input is
// /dev/null.
inline ToolRun tool_run(const std::string &program, const std::vector<std::string> &args)
{
    const char *out_path = "/tmp/tool-run.out";
    const char *err_path = "/tmp/tool-run.err";
    ToolRun r;
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = tool_read_file(out_path);
    r.err = tool_read_file(err_path);
    return r;
}

// The same as user `uid` (its group too), from a copy of `program` that the
// user can reach wherever the build tree lies (tests/support/as_user.sh).
inline ToolRun tool_run_as(int uid, const std::string &program,
                           const std::vector<std::string> &args)
{
    std::vector<std::string> all = {std::to_string(uid), program};
    all.insert(all.end(), args.begin(), args.end());
    return tool_run(NUV_AS_USER_PATH, all);
}
