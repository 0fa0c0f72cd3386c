// The net-snmp peers of the forward daemon's system tests: snmpd as the
// BMC's AgentX master (SNMP on MANAGER_TARGET), snmpd -X as the sub-agent,
// and the fixture that puts the shipped nuvd between them.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/system/nuvd_system.h"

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

// Ends a started peer (SIGTERM, then waits); safe to call again.
inline void peer_stop(pid_t &pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// The manager's get of `oids` (dotted, blank-separated) through the BMC's
// agent: snmpget's output.
inline std::string snmpget(const std::string &oids)
{
    return run("MIBS= snmpget -v2c -c public -On -t 2 -r 0 " + std::string(MANAGER_TARGET) + " " +
               oids + " 2>&1");
}

// What the manager gets for OBJECT_1 and OBJECT_2 once the sub-agent serves.
inline std::string served_answer()
{
    return std::string(OBJECT_1) + " = STRING: \"qeld one\"\n" + OBJECT_2 +
           " = STRING: \"qeld two\"\n";
}

// The shipped nuvd between real peers: snmpd as the BMC's AgentX master,
// reached through bmcsim's bridge, and, once start_subagent() is called,
// snmpd -X in qeld's place serving OBJECT_1 and OBJECT_2.
class SubAgentPeers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox());
        mkdir("/tmp/master", 0700);
        mkdir("/tmp/sub", 0700);
        write_file("/tmp/master/snmpd.conf", "master agentx\nrocommunity public 127.0.0.1\n");
        write_file("/tmp/sub/snmpd.conf", std::string("override ") + OBJECT_1 +
                                              " octet_str \"qeld one\"\noverride " + OBJECT_2 +
                                              " octet_str \"qeld two\"\n");
        master = spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", "/tmp/master/snmpd.conf", "-x",
                        MASTER_AGENTX, std::string("udp:") + MANAGER_TARGET},
                       "/tmp/master/log");
        ASSERT_TRUE(wait_until([] { return path_exists(MASTER_AGENTX); }, 10000));
        ASSERT_TRUE(bmcsim_start(bmc, {"--agentx-master", MASTER_AGENTX}));
        daemon = daemon_start(NUVD_PATH);
        ASSERT_TRUE(wait_until([] { return path_exists(AGENT_SOCKET); }, 5000));
    }
    void TearDown() override
    {
        peer_stop(sub);
        daemon_stop(daemon);
        bmcsim_stop(bmc);
        peer_stop(master);
    }

    void start_subagent()
    {
        sub = spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", "/tmp/sub/snmpd.conf", "-I",
                     "override", "-X", "-x", AGENT_SOCKET},
                    "/tmp/sub/log");
    }
    void stop_subagent() { peer_stop(sub); }
    // Waits until the manager's get of both objects is answered right.
    bool served(int timeout_ms)
    {
        return wait_until(
            [] { return snmpget(std::string(OBJECT_1) + " " + OBJECT_2) == served_answer(); },
            timeout_ms);
    }

    pid_t master = -1;
    pid_t sub = -1;
    BmcsimRun bmc;
    DaemonRun daemon;
};
