// Channel packets and AgentX PDUs as bytes, for the forward daemon's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "proxy/packet.h"
#include "utils/byte_order.h"

using Bytes = std::vector<uint8_t>;

// A channel packet: the 16-byte header, then `payload`; `size` > 0 pads
// with zeros (or cuts) to that many bytes.
inline Bytes channel_packet(uint16_t cmdno, uint16_t seqno, uint32_t errcode, uint32_t resp_len,
                            const Bytes &payload = {}, size_t size = 0, uint16_t pktsize = 0)
{
    Bytes p(16, 0);
    p.insert(p.end(), payload.begin(), payload.end());
    if (size > 0)
        p.resize(size, 0);
    put_le16(p.data(), pktsize != 0 ? pktsize : static_cast<uint16_t>(p.size()));
    put_le16(p.data() + 2, seqno);
    put_le16(p.data() + 4, cmdno);
    put_le16(p.data() + 6, 13);
    put_le32(p.data() + 8, errcode);
    put_le32(p.data() + 12, resp_len);
    return p;
}

// A forward control answer (12 bytes): seqno and errcode.
inline Bytes hello_answer(uint16_t seqno, uint32_t errcode = 0, size_t size = 12)
{
    Bytes p(size, 0);
    if (size >= 12) {
        put_le16(p.data(), static_cast<uint16_t>(size));
        put_le16(p.data() + 2, seqno);
        put_le16(p.data() + 4, HELLO_RESPONSE);
        put_le16(p.data() + 6, 13);
        put_le32(p.data() + 8, errcode);
    }
    return p;
}

// An AgentX PDU of `type` with `payload`; big-endian when `network_order`.
inline Bytes agentx_pdu(uint8_t type, uint32_t packet_id, const Bytes &payload = {},
                        bool network_order = false)
{
    uint8_t flags = network_order ? AGENTX_NETWORK_BYTE_ORDER : 0;
    Bytes p(20, 0);
    p[0] = 1;
    p[1] = type;
    p[2] = flags;
    put_agentx32(p.data() + 4, 0x11, flags);
    put_agentx32(p.data() + 8, 0x22, flags);
    put_agentx32(p.data() + 12, packet_id, flags);
    put_agentx32(p.data() + 16, static_cast<uint32_t>(payload.size()), flags);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// `n` bytes counting up from `first`.
inline Bytes counting(size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

inline Bytes concat(const Bytes &a, const Bytes &b)
{
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}
