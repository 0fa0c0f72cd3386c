// The net-snmp peers of the forward daemon's system tests: snmpd as the
// BMC's AgentX master (SNMP on MANAGER_TARGET), snmpd -X as the sub-agent.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

constexpr const char *MASTER_AGENTX = "/tmp/master/agentx.sock";
constexpr const char *MANAGER_TARGET = "127.0.0.1:10161";
constexpr const char *OBJECT_1 = ".1.3.6.1.4.1.99999.1.0";
constexpr const char *OBJECT_2 = ".1.3.6.1.4.1.99999.2.0";

// Runs a shell command line; its standard output.
inline std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// Starts a program (absolute path first) with its output in `log`.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("MIBS", "", 1);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}
