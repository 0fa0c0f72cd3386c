// libFuzzer target: the reverse daemon's receive from the management agent
// (agent_trap_receive, the receive step of proxy_qeld_trap): arbitrary
// bytes, cut into arbitrary writes of the agent, each taken in receives of at
// most AGENT_RECV_MAX bytes as the listener's recv() takes it from the
// socket, cut into PDUs and re-sent to one trap destination, a real trap
// sink on the loopback (127.0.0.1, port 162, inside the sandbox's network).
// The target runs inside the sandbox runner only. (The socket itself, its
// end and its errors, is the system tests' subject.)
//
// Input: byte 0 turns the debug lines on (bit 0); byte 1 gives the number k
// (1 to 16) of write-size bytes that follow, each b a write of b + 1 bytes
// (b < 128) or (b - 127) * 64 bytes, in turn for the first WRITES_SIZED
// writes (then AGENT_RECV_MAX bytes each); the rest is what the agent
// writes.
//
// Checked: every PDU that the framing rules let through (a model of them,
// agentx_framing_model.h) is handed to the trap sender exactly once (one
// "Sending trap" line for the one destination), nothing more; no more traps
// reach the sink than PDUs came through; no descriptor is left open.
#include "nuvrev/agent_listener.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "tests/fuzz/agentx_framing_model.h"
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

// Whole PDUs that come out of the stream when it is received in pieces of
// `receives` bytes, by the framing rules (agentx_framing_model.h).
size_t whole_pdus(const uint8_t *s, const std::vector<size_t> &receives)
{
    size_t pending = 0;
    size_t count = 0;
    for (const ModelEvent &e : framing_model(s, receives, &pending))
        count += e.kind == AGENTX_STREAM_PDU;
    return count;
}

// The writes cut by the input's sizes; past them the agent writes as much
// as one receive takes, so that small writes over a long stream keep an
// input's cost low.
constexpr size_t WRITES_SIZED = 128;

size_t write_size(uint8_t b)
{
    return b < 128 ? b + 1u : (b - 127u) * 64u;
}

// The listener's receives of one write of `n` bytes: as many as recv()
// takes them, AGENT_RECV_MAX bytes at most each; notes the size of each.
void receive_write(const uint8_t *bytes, size_t n, std::vector<size_t> *receives)
{
    while (n > 0) {
        size_t r = std::min<size_t>(n, AGENT_RECV_MAX);
        agent_trap_receive(bytes, r);
        receives->push_back(r);
        bytes += r;
        n -= r;
    }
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
    const uint8_t *stream = data + 2 + k;
    size_t n = size - 2 - k;

    int fds = fuzz_lowest_free_fd();
    {
        FuzzGuard guard;
        proxy_debug_on = data[0] & 1;
        agent_stream_reset();
        std::vector<size_t> receives;
        size_t pos = 0;
        for (size_t c = 0; pos < n; c++) {
            size_t wanted =
                c < WRITES_SIZED ? write_size(sizes[c % k]) : static_cast<size_t>(AGENT_RECV_MAX);
            size_t chunk = std::min(wanted, n - pos);
            receive_write(stream + pos, chunk, &receives);
            pos += chunk;
        }
        proxy_debug_on = false;
        size_t pdus = whole_pdus(stream, receives);
        if (fuzz_log_watched(sending_trap) != pdus)
            fuzz_fail("each whole PDU must be re-sent exactly once");
        if (sink_messages() > pdus)
            fuzz_fail("more traps sent than PDUs received");
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
