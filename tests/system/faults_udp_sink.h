// A trap destination for the fault, leak and load tests: a UDP socket on
// port 162 of 127.0.0.1 read by a thread of its own, counting datagrams
// and the markers ("mk:" and 8 digits) that the test's notifications
// carry as OCTET STRING values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/agentx_pdu.h"
#include "tests/support/wait.h"

// A UDP socket bound to port 162 of 127.0.0.1, with room for a burst of
// 32 MiB of datagrams; -1 when it cannot bind. `type_flags` join SOCK_DGRAM
// (SOCK_NONBLOCK).
inline int udp_trap_socket(int type_flags = 0)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | type_flags, 0);
    if (fd < 0)
        return -1;
    int size = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(162);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Counts the datagrams that reach UDP port 162 of 127.0.0.1 and the
// markers they carry.
struct UdpSink {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> datagrams{0};
    std::map<std::string, int> marks;
    std::mutex m;
    std::thread th;

    bool start()
    {
        fd = udp_trap_socket();
        if (fd < 0)
            return false;
        th = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        std::vector<char> buf(65536);
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                continue;
            datagrams++;
            std::string d(buf.data(), static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(m);
            for (size_t at = d.find("mk:"); at != std::string::npos && at + 11 <= d.size();
                 at = d.find("mk:", at + 11))
                marks[d.substr(at, 11)]++;
        }
    }
    int seen(const std::string &mark)
    {
        std::lock_guard<std::mutex> lock(m);
        auto it = marks.find(mark);
        return it == marks.end() ? 0 : it->second;
    }
    size_t distinct()
    {
        std::lock_guard<std::mutex> lock(m);
        return marks.size();
    }
    bool wait_seen(const std::string &mark, int timeout_ms = 10000)
    {
        return wait_until([&] { return seen(mark) > 0; }, timeout_ms);
    }
    ~UdpSink()
    {
        stop = true;
        if (th.joinable())
            th.join();
        if (fd >= 0)
            close(fd);
    }
};

// A marker of 11 bytes carried as an OCTET STRING, found again in the
// datagrams at the sink.
inline std::string marker(int n)
{
    char m[16];
    snprintf(m, sizeof(m), "mk:%08d", n);
    return m;
}

inline std::vector<uint8_t> marked_notify(int n, bool network_order = true,
                                          const std::string &trap_oid = "1.3.6.1.4.1.232.0.77")
{
    AgentxPdu b;
    b.network_order = network_order;
    b.uptime(100).trap_oid(trap_oid).octets(4, "1.3.6.1.4.1.232.5.1", marker(n));
    return b.pdu();
}
