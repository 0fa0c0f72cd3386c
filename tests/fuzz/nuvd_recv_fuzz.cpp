// libFuzzer target: the forward daemon's receive and dispatch of one BMC
// packet (proxy_bmc and bmc_recv), with the sub-agent's socket a real one.
//
// Input: byte 0 sets the debug switches (bit 0 debug lines, bit 1 channel
// dump, bit 2 AgentX dump) and, in its high four bits, the errno that the
// driver leaves after the read; the rest is the packet that the read
// returns. The target runs inside the sandbox runner only: the BMC's
// shutdown orders reach the start of a shutdown timer (refused here).
//
// Checked against the packet format: an AgentX packet (or one of unknown
// command) is delivered exactly when it fits (pktsize and agentx_resp_len
// within what was received, the PDU at most AGENTX_MAX_PDU bytes), carries
// no error and holds a PDU, and then the sub-agent receives that PDU byte
// for byte as one message; a log line and a shutdown order are answered on
// the channel with their reply forms and deliver nothing; a shutdown order
// starts a timer unless it only aborts; greeting answers and short packets
// give nothing. The channel stays claimed and no descriptor is left open.
#include "nuvd/relay_bmc.h"
#include "platform/kzo_driver.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "tests/fuzz/fuzz_driver.h"
#include "tests/fuzz/fuzz_requests.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

int agent[2] = {-1, -1};

// The messages that reached the sub-agent.
std::vector<std::vector<uint8_t>> agent_messages()
{
    std::vector<std::vector<uint8_t>> got;
    static std::vector<uint8_t> buf(8192);
    for (;;) {
        ssize_t n = recv(agent[1], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return got;
        got.emplace_back(buf.begin(), buf.begin() + n);
    }
}

// The PDU that must reach the sub-agent, if any.
bool expected_pdu(const std::vector<uint8_t> &p, int read_errno, std::vector<uint8_t> *pdu)
{
    size_t n = p.size();
    if (n <= PKT_HDR_SIZE)
        return false;
    uint16_t cmd = packet_cmdno(p.data());
    int error;
    switch (cmd) {
    case SNMP_AGENTX:
    case SNMP_AGENTX_REPLY:
    case SNMP_AGENTX_REV:
        error = static_cast<int>(packet_errcode(p.data()));
        break;
    case HELLO_RESPONSE:
    case HELLO_RESPONSE_REV:
    case TLNK_OVL_LOG:
    case TLNK_SHUTDOWN:
        return false;
    default:
        error = read_errno;
        break;
    }
    uint32_t len = packet_agentx_resp_len(p.data());
    if (packet_pktsize(p.data()) > n || len > std::min<size_t>(n - PKT_HDR_SIZE, AGENTX_MAX_PDU))
        return false;
    if (error != 0 || len == 0)
        return false;
    pdu->assign(p.begin() + PKT_HDR_SIZE, p.begin() + PKT_HDR_SIZE + len);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_require_sandbox("nuvd_recv_fuzz");
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, agent) < 0)
        fuzz_fail("socketpair");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int read_errno = data[0] >> 4;
    std::vector<uint8_t> packet(data + 1, data + std::min<size_t>(size, KZO_DRIVER_BUFSIZE + 1));
    int fds = fuzz_lowest_free_fd();
    unsigned long spawns = fuzz_refused_spawns;
    {
        FuzzGuard guard;
        fuzz_driver_load_packet(packet.data(), packet.size(), read_errno);
        proxy_debug_on = data[0] & 1;
        proxy_channel_dump_on = data[0] & 2;
        proxy_agentx_dump_on = data[0] & 4;
        int bmc = kzo_driver_open("fuzz channel");
        int rc = proxy_bmc(bmc, agent[0]);
        proxy_debug_on = proxy_channel_dump_on = proxy_agentx_dump_on = false;

        std::vector<uint8_t> pdu;
        bool deliver = expected_pdu(packet, read_errno, &pdu);
        std::vector<std::vector<uint8_t>> got = agent_messages();
        if (rc != (deliver ? 1 : 0))
            fuzz_fail("proxy_bmc result differs from the packet's fate");
        if (got.size() != (deliver ? 1u : 0u) || (deliver && got[0] != pdu))
            fuzz_fail("the sub-agent must receive exactly the packet's PDU");
        fuzz_check_requests(packet, spawns);
        if (fuzz_driver_open_count() != 1)
            fuzz_fail("the channel must stay claimed");
        fuzz_driver_reset();
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
