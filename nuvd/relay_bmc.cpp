// proxy_bmc and bmc_recv: from the BMC to the sub-agent.
#include "nuvd/relay_bmc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <vector>

#include "proxy/bmc_requests.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"

namespace
{

// Reports the packet's error and gives the receive result -1.
int recv_error(int error)
{
    proxy_log(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", error);
    errno = error;
    return -1;
}

// The AgentX steps for a packet of `rc` bytes whose error is `error`.
int recv_agentx(const uint8_t *packet, int rc, int error, uint8_t *pdu)
{
    proxy_debug("Received packet [0x%04x] ...  errno [%d].\n", packet_cmdno(packet), error);
    int pktsize = packet_pktsize(packet);
    if (pktsize > rc) {
        proxy_debug("bmc_recv ERROR: pktsize [%d] grtr rc [%d]", pktsize, rc);
        return recv_error(EAGAIN);
    }
    // The PDU must lie inside the bytes received after the header.
    uint32_t resp_len = packet_agentx_resp_len(packet);
    uint32_t limit = std::min<uint32_t>(static_cast<uint32_t>(rc) - PKT_HDR_SIZE, AGENTX_MAX_PDU);
    if (resp_len > limit) {
        proxy_log(LOG_ERR, "bmc_recv(): agentx_resp_len %d > expected: size=%d, rc=%d",
                  static_cast<int>(resp_len), static_cast<int>(AGENTX_MAX_PDU), rc);
        return recv_error(EMSGSIZE);
    }
    proxy_debug("bmc_recv: memcpy recvd data to buf len [%d]. . .  errno [%d]\n",
                static_cast<int>(resp_len), error);
    memcpy(pdu, packet + PKT_OFF_PAYLOAD, resp_len);
    if (proxy_agentx_dump_on) {
        proxy_debug("BMC_RECV AgentX packet\n");
        dump_agentx(pdu, resp_len);
    }
    if (error != 0)
        return recv_error(error);
    errno = 0;
    return static_cast<int>(resp_len);
}

int recv_dispatch(uint8_t *packet, int rc, int error, int bmc, uint8_t *pdu)
{
    PacketKind kind = packet_classify(packet, rc);
    switch (kind) {
    case PKT_KIND_HELLO_RESPONSE: {
        proxy_debug("Received HELLO_RESPONSE [0x%04x].\n", packet_cmdno(packet));
        int err = static_cast<int>(packet_errcode(packet));
        if (err != 0)
            return recv_error(err);
        errno = 0;
        return 0;
    }
    case PKT_KIND_LOG:
        tlnk_ovl_log(packet, rc, bmc);
        return 0;
    case PKT_KIND_SHUTDOWN:
        tlnk_shutdown(packet, rc, bmc);
        return 0;
    case PKT_KIND_AGENTX:
        return recv_agentx(packet, rc, static_cast<int>(packet_errcode(packet)), pdu);
    default:
        return recv_agentx(packet, rc, error, pdu);
    }
}

} // namespace

int bmc_recv(int bmc, uint8_t *pdu)
{
    proxy_debug("bmc_recv: start.  fd [%d] errno [%d]\n", bmc, errno);
    errno = 0;
    if (bmc < 0)
        return 0;
    std::vector<uint8_t> packet;
    if (!kzo_buffer_alloc(packet, BMC_RECV_BUFSIZE)) {
        proxy_log(LOG_ERR, "bmc_recv(): Failed: malloc for recv_pkt.\n");
        return -1;
    }
    int rc = readMP(bmc, packet.data(), BMC_RECV_BUFSIZE);
    // What errno says after the read is the error of a packet of unknown kind.
    int error = errno;
    if (rc <= 0) {
        proxy_debug("bmc_recv ERROR: readMP() returns rc [%d]", rc);
        errno = error;
        return -1;
    }
    proxy_debug("bmc_recv: Received %d bytes . . . errno [%d]\n", rc, error);
    if (rc <= static_cast<int>(PKT_HDR_SIZE) || rc > BMC_RECV_BUFSIZE) {
        proxy_debug("vrkzo return rc <= 16 [%d]. pktcmdno [0x%x].  Setting rc to 0...", rc,
                    packet_cmdno(packet.data()));
        if (proxy_channel_dump_on) {
            proxy_debug("BMC_RECV TLNK:  ");
            dump_channel(packet.data(), static_cast<size_t>(std::min(rc, BMC_RECV_BUFSIZE)));
        }
        return 0;
    }
    if (proxy_channel_dump_on) {
        proxy_debug("BMC_RECV TLNK:  ");
        dump_channel(packet.data(), static_cast<size_t>(rc));
    }
    return recv_dispatch(packet.data(), rc, error, bmc, pdu);
}

int proxy_bmc(int bmc, int sock)
{
    proxy_debug("proxy_bmc() start\n");
    std::vector<uint8_t> buf;
    if (!kzo_buffer_alloc(buf, BMC_RECV_BUFSIZE)) {
        proxy_log(LOG_INFO, "proxy_bmc(): malloc for buffer Failed.\n");
        return -1;
    }
    proxy_debug("proxy_bmc: allocated 4K buffer to send data from kzo to qeld: [%p]...\n",
                static_cast<void *>(buf.data()));
    int rc = bmc_recv(bmc, buf.data());
    if (rc <= 0) {
        proxy_debug("proxy_bmc bmc_recv() error: Received %d bytes from BMC.  Return Success.\n",
                    rc);
        return 0;
    }
    proxy_debug("proxy_bmc() after bmc_recv() call\n");
    if (proxy_agentx_dump_on || proxy_channel_dump_on)
        proxy_debug("proxy_bmc(): %s: sending %d bytes\n", "proxy_bmc", rc);
    proxy_debug("proxy_bmc() call send() to qeld socket...\n");
    if (send(sock, buf.data(), static_cast<size_t>(rc), 0) < 0) {
        proxy_debug("proxy_bmc(): socket send.  Return -1.\n");
        return -1;
    }
    proxy_debug("proxy_bmc() after send() call success return...\n");
    return 1;
}
