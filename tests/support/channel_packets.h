// Channel packets as bytes, both ways, for every test: the 16-byte
// little-endian header (pktsize, seqno, cmdno, svc, errcode,
// agentx_resp_len) and a payload, and the forms the host and the BMC send.
#pragma once

#include <cstdint>
#include <vector>

#include "proxy/packet.h"
#include "tests/support/agentx_pdu.h"
#include "utils/byte_order.h"

// A channel packet: the header with svc 13, then `payload`; `size` > 0
// pads with zeros (or cuts, the header too) to that many bytes; pktsize is
// the packet's length unless given (0 included).
inline Bytes channel_packet(uint16_t cmdno, uint16_t seqno, uint32_t errcode, uint32_t resp_len,
                            const Bytes &payload = {}, size_t size = 0, int pktsize = -1)
{
    size_t len = size > 0 ? size : 16 + payload.size();
    Bytes p(16, 0);
    put_le16(p.data(), static_cast<uint16_t>(pktsize >= 0 ? static_cast<size_t>(pktsize) : len));
    put_le16(p.data() + 2, seqno);
    put_le16(p.data() + 4, cmdno);
    put_le16(p.data() + 6, 13);
    put_le32(p.data() + 8, errcode);
    put_le32(p.data() + 12, resp_len);
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(len, 0);
    return p;
}

// An AgentX packet from the BMC: pktsize 16 + L, seqno 0, the PDU at 16.
inline Bytes bmc_agentx_packet(const Bytes &pdu, uint16_t cmdno = SNMP_AGENTX, uint32_t errcode = 0)
{
    return channel_packet(cmdno, 0, errcode, static_cast<uint32_t>(pdu.size()), pdu);
}

// An AgentX packet as the host sends it: pktsize 0, the PDU at 16, zero
// padding up to a multiple of 16.
inline Bytes host_agentx_packet(uint16_t seqno, const Bytes &pdu, uint16_t cmdno = SNMP_AGENTX)
{
    return channel_packet(cmdno, seqno, 0, static_cast<uint32_t>(pdu.size()), pdu,
                          (16 + pdu.size() + 15) / 16 * 16, 0);
}

// The PDU of an AgentX packet (its agentx_resp_len bytes at offset 16, as
// many as there are); empty when the packet has no header.
inline Bytes packet_pdu(const Bytes &pkt)
{
    if (pkt.size() < 16)
        return {};
    size_t len = get_le32(&pkt[12]);
    size_t end = len > pkt.size() - 16 ? pkt.size() : 16 + len;
    return Bytes(pkt.begin() + 16, pkt.begin() + static_cast<long>(end));
}

// The host's 12-byte forward control request (SNMP_HELLO) with operation
// `op` (1 hello, 2 bye) and the mode word 4.
inline Bytes fwd_hello(uint16_t seqno, uint16_t op)
{
    Bytes p = channel_packet(SNMP_HELLO, seqno, 0, 0, {}, 12);
    put_le16(&p[8], op);
    put_le16(&p[10], 4);
    return p;
}

// The host's 16-byte reverse control request (NUV_HELLO): 1 hello, 2 bye,
// 3 connect, with its argument.
inline Bytes rev_hello(uint16_t seqno, uint16_t op, uint32_t arg = 0)
{
    Bytes p = channel_packet(NUV_HELLO, seqno, 0, arg);
    put_le16(&p[8], op);
    return p;
}

// The BMC's forward control answer (HELLO_RESPONSE), `size` bytes: seqno and
// errcode; shorter than 12 bytes it keeps only the header's first fields.
inline Bytes hello_answer(uint16_t seqno, uint32_t errcode = 0, size_t size = 12)
{
    Bytes p = channel_packet(HELLO_RESPONSE, seqno, errcode, 0, {}, size < 12 ? 12 : size);
    p.resize(size, 0);
    return p;
}

// The BMC's reverse control answer (HELLO_RESPONSE_REV), `size` bytes: seqno, errcode
// and `more` (idx 0); pktsize says at most 16. Shorter than 16 bytes it
// keeps only the header's first fields.
inline Bytes bmc_rev_answer(uint16_t seqno, uint32_t errcode = 0, uint16_t more = 0,
                            size_t size = 16)
{
    Bytes p = channel_packet(HELLO_RESPONSE_REV, seqno, size >= 16 ? errcode : 0, 0, {}, 16,
                             static_cast<int>(size < 16 ? size : 16));
    put_le16(&p[14], size >= 16 ? more : 0);
    p.resize(size, 0);
    return p;
}
