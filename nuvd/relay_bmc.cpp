// proxy_bmc and bmc_recv: from the BMC to the sub-agent.
#include "nuvd/relay_bmc.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <vector>

#include "nuvd/agent_send.h"
#include "nuvd/nuvd_stats.h"
#include "proxy/bmc_receive.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"

namespace
{

// Acts on the packet the receive step took: the PDU of AgentX data from
// the BMC's master goes to the sub-agent (its length is the result); a
// request of the BMC's own is carried out. Any other packet has nothing to
// deliver: the result is the receive step's status.
int recv_act(BmcPacket &p, int bmc, uint8_t *pdu)
{
    if (p.cls == BMC_PACKET_AGENTX) {
        memcpy(pdu, bmc_packet_pdu(p), p.pdu_len);
        return static_cast<int>(p.pdu_len);
    }
    if (p.cls == BMC_PACKET_REQUEST)
        bmc_request_carry_out(p.bytes.data(), p.received, bmc);
    return p.status;
}

// The delivery buffer of one relayed packet: true when allocated.
bool relay_buffer(std::vector<uint8_t> &buf)
{
    if (!kzo_buffer_alloc(buf, BMC_RECV_BUFSIZE)) {
        proxy_log(LOG_INFO, "proxy_bmc(): malloc for buffer Failed.\n");
        return false;
    }
    proxy_debug("proxy_bmc: allocated 4K buffer to send data from kzo to qeld: [%p]...\n",
                static_cast<void *>(buf.data()));
    return true;
}

// Delivers to `sock` the PDU of `rc` bytes that the receive left in `buf`
// (nothing for 0 or less), as proxy_bmc() returns.
int relay_deliver(int sock, const std::vector<uint8_t> &buf, int rc)
{
    if (rc <= 0) {
        proxy_debug("proxy_bmc bmc_recv() error: Received %d bytes from BMC.  Return Success.\n",
                    rc);
        return 0;
    }
    proxy_debug("proxy_bmc() after bmc_recv() call\n");
    if (proxy_agentx_dump_on || proxy_channel_dump_on)
        proxy_debug("proxy_bmc(): %s: sending %d bytes\n", "proxy_bmc", rc);
    proxy_debug("proxy_bmc() call send() to qeld socket...\n");
    int sent = agent_send(sock, buf.data(), static_cast<size_t>(rc));
    if (sent == AGENT_SEND_STALLED) {
        proxy_debug("proxy_bmc(): the agent took no byte of [%d] for %d ms.\n", rc,
                    AGENT_SEND_TIMEOUT_MS);
        return PROXY_BMC_STALLED;
    }
    if (sent != AGENT_SEND_DONE) {
        proxy_debug("proxy_bmc(): socket send.  Return -1.\n");
        return -1;
    }
    nuvd_count_pdu(stat_pdus_to_agent, stat_bytes_to_agent, static_cast<size_t>(rc));
    proxy_debug("proxy_bmc() after send() call success return...\n");
    return 1;
}

} // namespace

int bmc_recv(int bmc, uint8_t *pdu)
{
    BmcPacket p;
    bmc_receive(bmc, &p);
    return recv_act(p, bmc, pdu);
}

int proxy_bmc(int bmc, int sock)
{
    proxy_debug("proxy_bmc() start\n");
    std::vector<uint8_t> buf;
    if (!relay_buffer(buf))
        return -1;
    return relay_deliver(sock, buf, bmc_recv(bmc, buf.data()));
}

int proxy_bmc_read(const uint8_t *packet, int received, int error, int bmc, int sock)
{
    proxy_debug("proxy_bmc() start\n");
    std::vector<uint8_t> buf;
    if (!relay_buffer(buf))
        return -1;
    BmcPacket p;
    bmc_receive_read(packet, received, error, &p);
    return relay_deliver(sock, buf, recv_act(p, bmc, buf.data()));
}
