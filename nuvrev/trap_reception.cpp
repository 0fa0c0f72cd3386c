#include "nuvrev/trap_reception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <vector>

#include "nuvrev/trap_decode.h"
#include "proxy/bmc_requests.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/kzo_channel.h"

namespace
{

void recv_done(int status)
{
    proxy_debug("proxy_bmc bmc_recv() error: Received %d bytes from BMC.  Return Success.\n",
                status);
}

int recv_agentx_error(int status)
{
    proxy_log(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", status);
    recv_done(-1);
    return 0;
}

// An AgentX packet of `n` bytes whose error is `status`.
int recv_agentx(const std::vector<uint8_t> &packet, int n, int status)
{
    const uint8_t *p = packet.data();
    errno = status;
    proxy_debug("Received packet [0x%04x] ...  errno [%d].\n", packet_cmdno(p), status);
    if (packet_pktsize(p) > n) {
        proxy_debug("bmc_recv ERROR: pktsize [%d] grtr rc [%d]", packet_pktsize(p), n);
        return recv_agentx_error(EAGAIN);
    }
    uint32_t len = packet_agentx_resp_len(p);
    uint32_t limit = std::min<uint32_t>(static_cast<uint32_t>(n), AGENTX_MAX_PDU);
    if (len > limit) {
        proxy_log(LOG_ERR, "bmc_recv(): agentx_resp_len %d > expected: size=%d, rc=%d",
                  static_cast<int>(len), static_cast<int>(AGENTX_MAX_PDU), n);
        return recv_agentx_error(EMSGSIZE);
    }
    std::vector<uint8_t> trap;
    if (!kzo_buffer_alloc(trap, PKT_MAX_SIZE)) {
        proxy_log(LOG_ERR, "bmc_recv(): Failed: malloc for recv_pkt.\n");
        recv_done(-1);
        return 0;
    }
    proxy_debug("bmc_recv: memcpy recvd data to buf len [%d]. . .  errno [%d]\n",
                static_cast<int>(len), errno);
    memcpy(trap.data(), p + PKT_OFF_PAYLOAD, len);
    if (proxy_agentx_dump_on) {
        proxy_debug("BMC_RECV AgentX packet\n");
        dump_agentx(trap.data(), len);
    }
    if (status != 0)
        return recv_agentx_error(status);
    if (len == 0) {
        recv_done(0);
        return 0;
    }
    if (agentx_type(trap.data()) != AGENTX_NOTIFY_PDU)
        return 0;
    proxy_debug("sending %d bytes\n", static_cast<int>(len));
    if (send_trap_to_host(trap.data(), static_cast<int>(len)) == 1) {
        proxy_debug(" proxy_bmc_trap send trap() returns Kzo reset trap recvd.\n");
        return 1;
    }
    return 0;
}

int recv_hello(const std::vector<uint8_t> &packet)
{
    proxy_debug("Received HELLO_RESPONSE [0x%04x].\n", packet_cmdno(packet.data()));
    int status = static_cast<int>(packet_errcode(packet.data()));
    errno = status;
    if (status != 0) {
        proxy_log(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", status);
        status = -1;
    }
    recv_done(status);
    return 0;
}

} // namespace

int bmc_recv(int channel)
{
    proxy_debug("rev mode: proxy_bmc_trap\n");
    proxy_debug("bmc_recv: start.  fd [%d] errno [%d]\n", channel, errno);
    errno = 0;
    if (channel < 0) {
        recv_done(0);
        return 0;
    }
    std::vector<uint8_t> packet;
    if (!kzo_buffer_alloc(packet, PKT_MAX_SIZE)) {
        proxy_log(LOG_ERR, "bmc_recv(): Failed: malloc for recv_pkt.\n");
        recv_done(-1);
        return 0;
    }
    int n = readMP(channel, packet.data(), static_cast<int>(PKT_MAX_SIZE));
    if (n <= 0) {
        proxy_debug("bmc_recv ERROR: readMP() returns rc [%d]", n);
        recv_done(-1);
        return 0;
    }
    proxy_debug("bmc_recv: Received %d bytes . . . errno [%d]\n", n, errno);
    uint8_t *p = packet.data();
    if (n < static_cast<int>(PKT_MIN_DISPATCH) || n > static_cast<int>(PKT_MAX_SIZE)) {
        proxy_debug("vrkzo return rc <= 16 [%d]. pktcmdno [0x%x].  Setting rc to 0...", n,
                    packet_cmdno(p));
        if (proxy_channel_dump_on) {
            proxy_debug("BMC_RECV TLNK:  ");
            dump_channel(p, PKT_MAX_SIZE);
        }
        recv_done(0);
        return 0;
    }
    if (proxy_channel_dump_on) {
        proxy_debug("BMC_RECV TLNK:  ");
        dump_channel(p, static_cast<size_t>(n));
    }
    PacketKind kind = packet_classify(p, n);
    switch (kind) {
    case PKT_KIND_LOG:
        tlnk_ovl_log(p, n, channel);
        recv_done(0);
        return 0;
    case PKT_KIND_SHUTDOWN:
        tlnk_shutdown(p, n, channel);
        recv_done(0);
        return 0;
    case PKT_KIND_HELLO_RESPONSE:
        return recv_hello(packet);
    default:
        return recv_agentx(packet, n, packet_agentx_error(p, kind));
    }
}
