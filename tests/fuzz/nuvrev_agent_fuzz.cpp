// libFuzzer target: the reverse daemon's receive from the management agent
// (proxy_qeld_trap and its receive step, agent_trap_receive) on a real
// socket: the agent of tests/fuzz/agentx_sender.h writes PDUs of every kind
// on its connections, in sends of the input's sizes (agentx_socket.h), and
// the listener's receive takes them as it does, at most AGENT_RECV_MAX bytes
// at a time, cuts them into PDUs and re-sends each to one trap destination,
// a real trap sink on the loopback (127.0.0.1, port 162, inside the
// sandbox's network). The target runs inside the sandbox runner only.
//
// Input: byte 0 turns the debug lines on (bit 0) and makes the first
// connection's agent write big-endian under the flag (bit 1); byte 1 gives
// the number k (1 to 16) of send-size bytes that follow; the rest are the
// agent's items.
//
// Checked, from the sender's record: every whole PDU it wrote on a
// connection before its first bad item is handed to the trap sender exactly
// once (one "Sending trap" line for the one destination), nothing more; a
// connection with a bad item is ended by it (proxy_qeld_trap says so) and
// one without is not; no more traps reach the sink than PDUs came through;
// no descriptor is left open.
#include "nuvrev/agent_listener.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "tests/fuzz/agentx_sender.h"
#include "tests/fuzz/agentx_socket.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

int sink = -1;
// The log line of each trap sent to a destination.
size_t sending_trap = 0;

size_t sink_messages()
{
    static std::vector<uint8_t> buf(70000);
    size_t count = 0;
    for (;;) {
        ssize_t n = recv(sink, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return count;
        if (n < 2 || buf[0] != 0x30)
            fuzz_fail("a datagram that is no SNMP message");
        count++;
    }
}

// How the listener's receive ended a connection.
struct Listener {
    bool out_of_step = false;
    int failed = 0; // receives in a row that failed
};

// Receives that may fail in a row (a signal, libFuzzer's alarm) before the
// connection is taken for broken.
constexpr int RECEIVE_FAILURES_MAX = 100;

// The listener's side of the socket: one proxy_qeld_trap(). A failed
// receive leaves the connection in service, as the listener does.
bool receive(int fd, void *ctx)
{
    auto *l = static_cast<Listener *>(ctx);
    int rc = proxy_qeld_trap(fd);
    if (rc == -1 && ++l->failed >= RECEIVE_FAILURES_MAX)
        fuzz_fail("receives from the agent keep failing");
    if (rc != -1)
        l->failed = 0;
    if (rc == AGENT_TRAP_OUT_OF_STEP)
        l->out_of_step = true;
    return rc == 0 || rc == -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_require_sandbox("nuvrev_agent_fuzz");
    if (fuzz_merge_outer(*argc, *argv))
        return 0;
    sending_trap = fuzz_log_watch(LOG_INFO, "nuvrev: Sending trap [");
    sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(162);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
        fuzz_fail("trap sink on 127.0.0.1:162");
    snprintf(host_ipaddress, sizeof(host_ipaddress), "%s", "192.0.2.7");
    host_snmp_enabled = 1;
    trap_dest_addresses.assign(1, "127.0.0.1");
    trap_dest_communities.assign(1, "public");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t k = data[1] % 16 + 1;
    if (size < 2 + k)
        return 0;
    const uint8_t *sizes = data + 2;
    std::vector<SentConnection> connections =
        sender_connections(data + 2 + k, size - 2 - k, data[0] & 2);

    int fds = fuzz_lowest_free_fd();
    {
        FuzzGuard guard;
        proxy_debug_on = data[0] & 1;
        size_t pdus = 0;
        for (const SentConnection &c : connections) {
            SentExpect e = sender_expect(c);
            pdus += e.out.size();
            agent_stream_reset();
            Listener l;
            socket_connection(sender_bytes(c), sizes, k, receive, &l);
            if (l.out_of_step != e.ends)
                fuzz_fail(e.ends ? "a bad item did not end the connection"
                                 : "a connection of whole PDUs ended out of step");
        }
        proxy_debug_on = false;
        if (fuzz_log_watched(sending_trap) != pdus)
            fuzz_fail("each whole PDU before a bad item must be re-sent exactly once");
        if (sink_messages() > pdus)
            fuzz_fail("more traps sent than PDUs received");
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
