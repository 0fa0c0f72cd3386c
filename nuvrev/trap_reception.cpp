#include "nuvrev/trap_reception.h"

#include "nuvrev/nuvrev_stats.h"
#include "nuvrev/trap_host.h"
#include "proxy/bmc_receive.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"

namespace
{

// The closing line of a call that re-sent nothing.
int recv_done(int status)
{
    proxy_debug("proxy_bmc bmc_recv() error: Received %d bytes from BMC.  Return Success.\n",
                status);
    return 0;
}

// AgentX data: a Notify-PDU is re-sent to the host's trap destinations;
// other PDUs are dropped.
int recv_notify(BmcPacket &p)
{
    if (p.pdu_len == 0)
        return recv_done(0);
    // A PDU of one byte has no type byte: it is no Notify-PDU either.
    const uint8_t *pdu = bmc_packet_pdu(p);
    if (p.pdu_len < 2 || agentx_type(pdu) != AGENTX_NOTIFY_PDU) {
        stats_count(stat_bmc_pdus_dropped);
        return 0;
    }
    stats_count(stat_notifications_bmc);
    proxy_debug("sending %d bytes\n", static_cast<int>(p.pdu_len));
    if (send_trap_to_host(pdu, static_cast<int>(p.pdu_len)) == 1) {
        proxy_debug(" proxy_bmc_trap send trap() returns Kzo reset trap recvd.\n");
        return 1;
    }
    return 0;
}

// Acts on the packet the receive step took: AgentX data is the trap
// session's (recv_notify); a request of the BMC's own is carried out. Any
// other packet ends with the closing line and the receive step's status.
int recv_act(BmcPacket &p, int channel)
{
    if (p.cls == BMC_PACKET_AGENTX)
        return recv_notify(p);
    if (p.cls == BMC_PACKET_REQUEST)
        bmc_request_carry_out(p.bytes.data(), p.received, channel);
    return recv_done(p.status);
}

} // namespace

int bmc_recv(int channel)
{
    proxy_debug("rev mode: proxy_bmc_trap\n");
    BmcPacket p;
    bmc_receive(channel, &p);
    return recv_act(p, channel);
}

int bmc_recv_read(const uint8_t *packet, int received, int error, int channel)
{
    proxy_debug("rev mode: proxy_bmc_trap\n");
    BmcPacket p;
    bmc_receive_read(packet, received, error, &p);
    return recv_act(p, channel);
}
