// Channel packet forms, the sequence counter and the PDU inside a packet.
#include "proxy/packet.h"

#include <cstring>

#include "utils/kzo_channel.h"

int32_t proxy_seqno = 0;

uint16_t seqno_take()
{
    uint16_t seqno = static_cast<uint16_t>(proxy_seqno);
    // Counted in unsigned arithmetic so that the signed counter wraps
    // instead of overflowing.
    proxy_seqno = static_cast<int32_t>(static_cast<uint32_t>(proxy_seqno) + 1u);
    return seqno;
}

void seqno_reset()
{
    proxy_seqno = 0;
}

uint16_t seqno_shutdown_reply(uint16_t request, int32_t counter_at_receipt)
{
    uint16_t reply = static_cast<uint16_t>(request + 1u);
    uint16_t next = static_cast<uint16_t>(reply + 1u);
    if (proxy_seqno == counter_at_receipt) {
        proxy_seqno = static_cast<int32_t>(reply) + 1;
        return reply;
    }
    // Numbers were taken since: the counter only moves forward, by the
    // distance from its low 16 bits to `next` when that lies ahead.
    int16_t ahead =
        static_cast<int16_t>(static_cast<uint16_t>(next - static_cast<uint16_t>(proxy_seqno)));
    if (ahead > 0)
        proxy_seqno =
            static_cast<int32_t>(static_cast<uint32_t>(proxy_seqno) + static_cast<uint32_t>(ahead));
    return reply;
}

std::vector<uint8_t> packet_build_agentx(const uint8_t *pdu, size_t len)
{
    if (len > AGENTX_MAX_PDU)
        return {};
    size_t total = (PKT_HDR_SIZE + len + 15) & ~static_cast<size_t>(15);
    std::vector<uint8_t> packet;
    if (!kzo_buffer_alloc(packet, total))
        return {};
    if (len > 0)
        memcpy(packet.data() + PKT_OFF_PAYLOAD, pdu, len);
    // A PDU too short to carry a type byte is not a Response-PDU.
    bool response = len > 1 && agentx_type(pdu) == AGENTX_RESPONSE_PDU;
    packet_set_seqno(packet.data(), seqno_take());
    packet_set_cmdno(packet.data(), response ? SNMP_AGENTX_REPLY : SNMP_AGENTX);
    packet_set_svc(packet.data(), PKT_SVC_PROXY);
    packet_set_agentx_resp_len(packet.data(), static_cast<uint32_t>(len));
    return packet;
}

int packet_agentx_pdu(const uint8_t *packet, int received, const uint8_t **pdu, size_t *len)
{
    if (received < static_cast<int>(PKT_HDR_SIZE))
        return -1;
    uint64_t pdu_len = packet_agentx_resp_len(packet);
    if (PKT_HDR_SIZE + pdu_len > static_cast<uint64_t>(received))
        return -1;
    *pdu = packet + PKT_OFF_PAYLOAD;
    *len = static_cast<size_t>(pdu_len);
    return 0;
}
