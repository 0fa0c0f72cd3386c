// nuvd_fast in the reverse daemon's setting (nuvrev_fixture.h), where it
// claims its channel from the scripted BMC of channel 15, and a test's
// sub-agent connected to it. Tests that use it define NUVD_FAST_PATH.
#pragma once

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/agentx_pdu.h"
#include "tests/support/wait.h"
#include "utils/daemon_files.h"

struct ScriptedNuvd {
    pid_t pid = -1;
    int agent = -1; // the sub-agent's connection

    // Starts nuvd_fast (its output dropped) and connects as the sub-agent.
    bool start()
    {
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            char *argv[] = {const_cast<char *>(NUVD_FAST_PATH), nullptr};
            char *envp[] = {nullptr};
            execve(NUVD_FAST_PATH, argv, envp);
            _exit(127);
        }
        return pid > 0 && wait_until([&] { return connect_agent(); }, 5000);
    }

    // The sub-agent's Open-PDU, which makes the connection child claim a
    // channel and greet the BMC.
    bool open_session(const std::string &descr)
    {
        Bytes open = agentx_pdu(1, 1, open_payload(descr));
        return send(agent, open.data(), open.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(open.size());
    }

    void stop()
    {
        if (agent >= 0)
            close(agent);
        agent = -1;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    ~ScriptedNuvd() { stop(); }

  private:
    bool connect_agent()
    {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, NUVD_SOCKET_PATH);
        if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0) {
            agent = s;
            return true;
        }
        close(s);
        return false;
    }
};
