// Helpers of the forward daemon's system tests, which run inside the
// sandbox: starting the daemon as the host's start-up would, a sub-agent's
// end of the agent socket, and waiting for files and exits.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proxy/packet.h"
#include "tests/support/bmcsim_harness.h"
#include "tests/support/channel_packets.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/wait.h"

constexpr const char *AGENT_SOCKET = "/opt/qeld/sockets/agentx/bmc";
constexpr const char *HELLO_COUNT_FILE = "/opt/qeld/tmp/nuvd.txt";
constexpr const char *GIVE_UP_FILE = "/opt/qeld/tmp/shutdown_qel";

// One started daemon: its pid and the files its standard output and error
// went to.
struct DaemonRun {
    pid_t pid = -1;
    std::string out;
    std::string err;
};

inline bool inside_sandbox()
{
    struct stat st;
    return stat("/sandbox/syslog", &st) == 0;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

inline bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Starts `program` with `args` (none, as the host's start-up runs it) and
// no environment, standard output and error to files; `keep_fd`, if not
// -1, stays open across the exec. With `barrier`, the read end of a pipe,
// the program is run only once the pipe's other end has closed in every
// process, so that several starts go at the same moment.
inline DaemonRun daemon_start(const char *program, int keep_fd = -1,
                              const std::vector<std::string> &args = {}, int barrier = -1)
{
    static int serial = 0;
    DaemonRun run;
    serial++;
    run.out = "/tmp/daemon" + std::to_string(serial) + ".out";
    run.err = "/tmp/daemon" + std::to_string(serial) + ".err";
    run.pid = fork();
    if (run.pid == 0) {
        int o = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        for (int fd = 3; fd < 1024; fd++) {
            if (fd != keep_fd && fd != barrier)
                close(fd);
        }
        char c;
        if (barrier >= 0 && read(barrier, &c, 1) >= 0)
            close(barrier);
        std::vector<char *> argv = {const_cast<char *>(program)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        char *envp[] = {nullptr};
        execve(program, argv.data(), envp);
        _exit(127);
    }
    return run;
}

// Starts `program` as daemon_start() does and waits until it serves
// sub-agents: its socket is there and the count file is set back to 0.
inline bool daemon_serving(DaemonRun &run, const char *program)
{
    run = daemon_start(program);
    return wait_until([] { return path_exists(AGENT_SOCKET); }, 5000) &&
           wait_until([] { return read_file(HELLO_COUNT_FILE) == "0\n"; }, 5000);
}

// The exit status of the daemon, or -1 if it still runs after `timeout_ms`.
inline int daemon_wait(DaemonRun &run, int timeout_ms)
{
    int status = 0;
    bool ended =
        wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, timeout_ms);
    if (!ended)
        return -1;
    run.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void daemon_stop(DaemonRun &run)
{
    if (run.pid <= 0)
        return;
    kill(run.pid, SIGKILL);
    waitpid(run.pid, nullptr, 0);
    run.pid = -1;
}

// Connects as the sub-agent; waits at most `timeout_ms` for the socket.
inline int agent_connect(int timeout_ms = 5000, const char *path = AGENT_SOCKET)
{
    int fd = -1;
    wait_until(
        [&] {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
            if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0) {
                fd = s;
                return true;
            }
            close(s);
            return false;
        },
        timeout_ms);
    return fd;
}

inline bool agent_send(int fd, const Bytes &b)
{
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// The next bytes the daemon sends the sub-agent (empty after `timeout_ms`,
// or when the daemon closed the socket).
inline Bytes agent_recv(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return {};
    Bytes b(8192);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// True once the daemon has closed its end of the sub-agent's socket
// (whatever it still sends before is read and dropped).
inline bool agent_closed(int fd, int timeout_ms)
{
    return peer_closed(fd, timeout_ms);
}

// Packets the host wrote on `channel`, as the emulator logged them.
inline std::vector<BmcsimEvent> host_packets(const BmcsimRun &bmc, int channel = -1)
{
    std::vector<BmcsimEvent> out;
    for (const BmcsimEvent &e : bmcsim_events(bmc)) {
        if (e.event == "packet" && e.dir == "in" && (channel < 0 || e.channel == channel))
            out.push_back(e);
    }
    return out;
}

// The PDUs the host carried to the BMC in AgentX packets, in order.
inline std::vector<Bytes> carried_pdus(const BmcsimRun &bmc)
{
    std::vector<Bytes> out;
    for (const BmcsimEvent &e : host_packets(bmc)) {
        if (e.cmdno != SNMP_AGENTX && e.cmdno != SNMP_AGENTX_REPLY)
            continue;
        out.push_back(packet_pdu(from_hex(e.hex)));
    }
    return out;
}

// Host packets of `cmdno` on `channel` (any channel for -1).
inline int count_host_packets(const BmcsimRun &bmc, long cmdno, int channel = -1)
{
    int n = 0;
    for (const BmcsimEvent &e : host_packets(bmc, channel))
        n += e.cmdno == cmdno;
    return n;
}

// Farewells (SNMP_HELLO_BYE) the host has said.
inline int count_farewells(const BmcsimRun &bmc)
{
    int n = 0;
    for (const BmcsimEvent &e : host_packets(bmc))
        n += e.cmdno == SNMP_HELLO && e.hex.size() >= 20 && e.hex.substr(16, 4) == "0200";
    return n;
}

// Waits until the host has written `n` packets of `cmdno`.
inline bool wait_host_packets(const BmcsimRun &bmc, long cmdno, int n, int timeout_ms = 5000)
{
    return bmcsim_wait_events(
        bmc,
        [&](const std::vector<BmcsimEvent> &events) {
            int seen = 0;
            for (const BmcsimEvent &e : events)
                seen += e.event == "packet" && e.dir == "in" && e.cmdno == cmdno;
            return seen >= n;
        },
        timeout_ms);
}

// Sends `packet` from the BMC on `channel`.
inline bool bmc_inject(const BmcsimRun &bmc, int channel, const Bytes &packet)
{
    return bmcsim_ctl_ok(bmc, "inject " + std::to_string(channel) + " " + to_hex(packet));
}

// Switches every debug output of the daemons on (before they start).
inline void debug_files_on()
{
    for (const char *f : {"/tmp/nuvd.text", "/tmp/tlnk.text", "/tmp/agentx.text"})
        write_file(f, "");
}

#ifdef NUVD_FAST_PATH
// The usual setting of a case of the tests built with the test daemon: the
// emulator, the debug outputs on, and nuvd_fast serving sub-agents;
// `agent` is the case's sub-agent, closed at the end if open.
class NuvdServed : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox());
        ASSERT_TRUE(bmcsim_start(bmc));
        debug_files_on();
        ASSERT_TRUE(daemon_serving(daemon, NUVD_FAST_PATH));
    }
    void TearDown() override
    {
        if (agent >= 0)
            close(agent);
        daemon_stop(daemon);
        bmcsim_stop(bmc);
    }

    BmcsimRun bmc;
    DaemonRun daemon;
    int agent = -1;
};
#endif
