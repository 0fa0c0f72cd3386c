#include "proxy/bmc_receive.h"

#include <algorithm>
#include <cerrno>
#include <syslog.h>

#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_stats.h"
#include "utils/kzo_channel.h"

namespace
{

// Sets the outcome of the step.
void receive_end(BmcPacket *p, BmcPacketClass cls, int status)
{
    p->cls = cls;
    p->status = status;
}

// Logs the packet's error and refuses it; errno holds the error.
void receive_refuse(BmcPacket *p, int error)
{
    stats_count(stat_bmc_packets_refused);
    proxy_log(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", error);
    errno = error;
    receive_end(p, BMC_PACKET_REFUSED, -1);
}

// The checks of AgentX data, whose error is `error`.
void receive_agentx(BmcPacket *p, int error)
{
    const uint8_t *packet = p->bytes.data();
    int rc = p->received;
    proxy_debug("Received packet [0x%04x] ...  errno [%d].\n", packet_cmdno(packet), error);
    int pktsize = packet_pktsize(packet);
    if (pktsize > rc) {
        proxy_debug("bmc_recv ERROR: pktsize [%d] grtr rc [%d]", pktsize, rc);
        receive_refuse(p, EAGAIN);
        return;
    }
    // The PDU must lie inside the bytes received after the header (so it
    // is at most AGENTX_MAX_PDU bytes long).
    const uint8_t *pdu = nullptr;
    size_t len = 0;
    if (packet_agentx_pdu(packet, rc, &pdu, &len) != 0) {
        proxy_log(LOG_ERR, "bmc_recv(): agentx_resp_len %d > expected: size=%d, rc=%d",
                  static_cast<int>(packet_agentx_resp_len(packet)),
                  static_cast<int>(AGENTX_MAX_PDU), rc);
        receive_refuse(p, EMSGSIZE);
        return;
    }
    proxy_debug("bmc_recv: memcpy recvd data to buf len [%d]. . .  errno [%d]\n",
                static_cast<int>(len), error);
    if (proxy_agentx_dump_on) {
        proxy_debug("BMC_RECV AgentX packet\n");
        dump_agentx(pdu, len);
    }
    if (error != 0) {
        receive_refuse(p, error);
        return;
    }
    errno = 0;
    p->pdu_len = len;
    receive_end(p, BMC_PACKET_AGENTX, 0);
}

void receive_hello(BmcPacket *p)
{
    proxy_debug("Received HELLO_RESPONSE [0x%04x].\n", packet_cmdno(p->bytes.data()));
    int error = static_cast<int>(packet_errcode(p->bytes.data()));
    if (error != 0) {
        proxy_log(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", error);
        errno = error;
        receive_end(p, BMC_PACKET_HELLO, -1);
        return;
    }
    errno = 0;
    receive_end(p, BMC_PACKET_HELLO, 0);
}

void receive_dump(const BmcPacket *p)
{
    if (!proxy_channel_dump_on)
        return;
    proxy_debug("BMC_RECV TLNK:  ");
    dump_channel(p->bytes.data(), static_cast<size_t>(std::min<int>(p->received, PKT_MAX_SIZE)));
}

} // namespace

void bmc_receive(int channel, BmcPacket *p)
{
    proxy_debug("bmc_recv: start.  fd [%d] errno [%d]\n", channel, errno);
    errno = 0;
    p->received = 0;
    p->pdu_len = 0;
    receive_end(p, BMC_PACKET_NONE, 0);
    if (channel < 0)
        return;
    int rc = readMP(channel, p->bytes.data(), static_cast<int>(PKT_MAX_SIZE));
    // What errno says after the read is the error of a packet of unknown kind.
    int read_errno = errno;
    p->received = rc;
    if (rc <= 0) {
        proxy_debug("bmc_recv ERROR: readMP() returns rc [%d]", rc);
        errno = read_errno;
        receive_end(p, BMC_PACKET_NONE, -1);
        return;
    }
    proxy_debug("bmc_recv: Received %d bytes . . . errno [%d]\n", rc, read_errno);
    PacketKind kind = packet_classify(p->bytes.data(), rc);
    if (kind == PKT_KIND_IGNORE || rc > static_cast<int>(PKT_MAX_SIZE)) {
        proxy_debug("vrkzo return rc <= 16 [%d]. pktcmdno [0x%x].  Setting rc to 0...", rc,
                    packet_cmdno(p->bytes.data()));
        receive_dump(p);
        return;
    }
    receive_dump(p);
    if (packet_is_agentx_data(kind)) {
        errno = read_errno;
        receive_agentx(p, packet_agentx_error(p->bytes.data(), kind));
    } else if (kind == PKT_KIND_HELLO_RESPONSE) {
        receive_hello(p);
    } else {
        receive_end(p, kind == PKT_KIND_LOG ? BMC_PACKET_LOG : BMC_PACKET_SHUTDOWN, 0);
    }
}
