#include "proxy/bmc_receive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <syslog.h>

#include "proxy/bmc_requests.h"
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

// Logs the packet's error and refuses it.
void receive_refuse(BmcPacket *p, int error)
{
    stats_count(stat_bmc_packets_refused);
    proxy_log(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", error);
    p->error = error;
    receive_end(p, BMC_PACKET_REFUSED, -1);
}

// The checks of AgentX data, whose error is `error`.
void check_agentx(BmcPacket *p, int error)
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
    p->error = 0;
    p->pdu_len = len;
    receive_end(p, BMC_PACKET_AGENTX, 0);
}

// AgentX data of a known command: its error is errcode.
void check_agentx_errcode(BmcPacket *p)
{
    check_agentx(p, static_cast<int>(packet_errcode(p->bytes.data())));
}

// AgentX data of an unknown command: its error is what the read left.
void check_agentx_errno(BmcPacket *p)
{
    check_agentx(p, p->error);
}

// A greeting or farewell answer that came outside its exchange: its error
// is errcode, logged.
void check_hello(BmcPacket *p)
{
    proxy_debug("Received HELLO_RESPONSE [0x%04x].\n", packet_cmdno(p->bytes.data()));
    p->error = static_cast<int>(packet_errcode(p->bytes.data()));
    if (p->error != 0) {
        proxy_log(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", p->error);
        receive_end(p, BMC_PACKET_HELLO, -1);
        return;
    }
    receive_end(p, BMC_PACKET_HELLO, 0);
}

// Every command number a packet from the BMC is told by, with its class,
// its check and, for a request of the BMC's own, its handler; every other
// number gets bmc_command_unknown. This is the one place where a command
// number is classified: a new request of the BMC's is its constant
// (packet.h), one row here, and its handler (bmc_requests.h), which both
// daemons and their control exchanges then carry out.
const BmcCommand bmc_commands[] = {
    {SNMP_AGENTX, BMC_PACKET_AGENTX, check_agentx_errcode, nullptr},
    {SNMP_AGENTX_REPLY, BMC_PACKET_AGENTX, check_agentx_errcode, nullptr},
    {SNMP_AGENTX_REV, BMC_PACKET_AGENTX, check_agentx_errcode, nullptr},
    {HELLO_RESPONSE, BMC_PACKET_HELLO, check_hello, nullptr},
    {HELLO_RESPONSE_REV, BMC_PACKET_HELLO, check_hello, nullptr},
    {TLNK_OVL_LOG, BMC_PACKET_REQUEST, nullptr, tlnk_ovl_log},
    {TLNK_SHUTDOWN, BMC_PACKET_REQUEST, nullptr, tlnk_shutdown},
};

// True when the receive step dispatches a packet of `received` bytes.
bool receive_dispatches(int received)
{
    return received >= static_cast<int>(PKT_MIN_DISPATCH) &&
           received <= static_cast<int>(PKT_MAX_SIZE);
}

void receive_dump(const BmcPacket *p)
{
    if (!proxy_channel_dump_on)
        return;
    proxy_debug("BMC_RECV TLNK:  ");
    dump_channel(p->bytes.data(), static_cast<size_t>(std::min<int>(p->received, PKT_MAX_SIZE)));
}

// Classifies the packet of `p->received` bytes (more than 0) in the buffer.
void receive_classify(BmcPacket *p)
{
    int rc = p->received;
    proxy_debug("bmc_recv: Received %d bytes . . . errno [%d]\n", rc, p->error);
    uint16_t cmdno = packet_cmdno(p->bytes.data());
    if (!receive_dispatches(rc)) {
        proxy_debug("vrkzo return rc <= 16 [%d]. pktcmdno [0x%x].  Setting rc to 0...", rc, cmdno);
        receive_dump(p);
        return;
    }
    receive_dump(p);
    const BmcCommand &command = bmc_command(cmdno);
    receive_end(p, command.cls, 0);
    if (command.check != nullptr)
        command.check(p);
}

// Reads one packet on `channel` and classifies it.
void receive_packet(int channel, BmcPacket *p)
{
    int rc = readMP(channel, p->bytes.data(), static_cast<int>(PKT_MAX_SIZE));
    p->error = errno;
    p->received = rc;
    if (rc <= 0) {
        proxy_debug("bmc_recv ERROR: readMP() returns rc [%d]", rc);
        receive_end(p, BMC_PACKET_NONE, -1);
        return;
    }
    receive_classify(p);
}

// The outcome of a step before its packet is taken.
void receive_start(BmcPacket *p)
{
    p->received = 0;
    p->error = 0;
    p->pdu_len = 0;
    receive_end(p, BMC_PACKET_NONE, 0);
}

} // namespace

const BmcCommand bmc_command_unknown = {0, BMC_PACKET_AGENTX, check_agentx_errno, nullptr};

const BmcCommand &bmc_command(uint16_t cmdno)
{
    for (const BmcCommand &c : bmc_commands) {
        if (c.cmdno == cmdno)
            return c;
    }
    return bmc_command_unknown;
}

bool bmc_is_request(const uint8_t *packet, int received)
{
    return receive_dispatches(received) && bmc_command(packet_cmdno(packet)).carry_out != nullptr;
}

bool bmc_request_carry_out(uint8_t *packet, int received, int bmc_fc)
{
    if (!bmc_is_request(packet, received))
        return false;
    bmc_command(packet_cmdno(packet)).carry_out(packet, received, bmc_fc);
    return true;
}

void bmc_receive(int channel, BmcPacket *p)
{
    proxy_debug("bmc_recv: start.  fd [%d] errno [%d]\n", channel, errno);
    errno = 0;
    receive_start(p);
    if (channel >= 0)
        receive_packet(channel, p);
    errno = p->error;
}

void bmc_receive_read(const uint8_t *packet, int received, int error, BmcPacket *p)
{
    proxy_debug("bmc_recv: start.  read by an exchange, errno [%d]\n", error);
    receive_start(p);
    p->received = received;
    p->error = error;
    if (received > 0) {
        // What the read left behind the packet is zeros, as readMP() leaves.
        p->bytes.fill(0);
        memcpy(p->bytes.data(), packet, std::min<size_t>(received, PKT_MAX_SIZE));
        receive_classify(p);
    }
    errno = p->error;
}
