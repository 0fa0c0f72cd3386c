// The packet that travels on a BMC channel: a 16-byte little-endian header
// and an optional payload. Fields are read and written at their offsets
// through utils/byte_order.h; a buffer is never cast to a structure.
//
// Header layout (offset, width, field):
//   0  16  pktsize          total length, header included (0 in host AgentX packets)
//   2  16  seqno            sequence number
//   4  16  cmdno            command number; bit 15 marks a reply
//   6  16  svc              service number (13 for every proxy packet)
//   8  32  errcode          error of a reply or an AgentX packet (reused by other kinds)
//  12  32  agentx_resp_len  length of the AgentX PDU at offset 16 (reused by other kinds)
//  16  ..  payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/byte_order.h"

// Header field offsets.
constexpr size_t PKT_OFF_PKTSIZE = 0;
constexpr size_t PKT_OFF_SEQNO = 2;
constexpr size_t PKT_OFF_CMDNO = 4;
constexpr size_t PKT_OFF_SVC = 6;
constexpr size_t PKT_OFF_ERRCODE = 8;
constexpr size_t PKT_OFF_AGENTX_RESP_LEN = 12;
constexpr size_t PKT_OFF_PAYLOAD = 16;
constexpr size_t PKT_HDR_SIZE = 16;

// Offsets 8 to 15 as the other packet kinds use them.
constexpr size_t PKT_OFF_OPERATION = 8; // control forms: 16-bit operation
constexpr size_t PKT_OFF_MODE = 10;     // forward control: 16-bit mode word
constexpr size_t PKT_OFF_ARGUMENT = 12; // reverse control: 32-bit argument
constexpr size_t PKT_OFF_IDX = 12;      // reverse hello response: 16-bit idx
constexpr size_t PKT_OFF_MORE = 14;     // reverse hello response: 16-bit more
constexpr size_t PKT_OFF_LOG_LEN = 8;   // BMC log line: 16-bit text length
constexpr size_t PKT_OFF_ACTION = 8;    // BMC shutdown order: 32-bit action
constexpr size_t PKT_OFF_DELAY = 12;    // BMC shutdown order: 32-bit delay in seconds

// Command numbers.
constexpr uint16_t PKT_REPLY_BIT = 0x8000;
constexpr uint16_t SNMP_HELLO = 0x0093;
constexpr uint16_t HELLO_RESPONSE = 0x8093;
constexpr uint16_t HELLO_RESPONSE_REV = 0x8193;
constexpr uint16_t NUV_HELLO = 0x0193;
constexpr uint16_t SNMP_AGENTX = 0x0094;
constexpr uint16_t SNMP_AGENTX_REPLY = 0x8094;
constexpr uint16_t SNMP_AGENTX_REV = 0x8194;
constexpr uint16_t TLNK_OVL_LOG = 0x0095;
constexpr uint16_t TLNK_OVL_LOG_REPLY = 0x8095;
constexpr uint16_t TLNK_SHUTDOWN = 0x0195;
constexpr uint16_t TLNK_SHUTDOWN_REPLY = 0x8195;

// Operations of the control forms.
constexpr uint16_t SNMP_HELLO_HELLO = 1;
constexpr uint16_t SNMP_HELLO_BYE = 2;
constexpr uint16_t NUV_HELLO_REV = 1;
constexpr uint16_t NUV_HELLO_BYE = 2;
constexpr uint16_t NUV_HELLO_CONNECT = 3;

// Constant words the host sends and the BMC interprets.
constexpr uint16_t PKT_SVC_PROXY = 13;
constexpr uint16_t SNMP_HELLO_MODE = 4;

// Size limits.
constexpr size_t PKT_MAX_SIZE = 4096;       // receive buffer
constexpr size_t PKT_MIN_DISPATCH = 17;     // 16 bytes or fewer are ignored
constexpr size_t AGENTX_MAX_PDU = 4080;     // PKT_MAX_SIZE - PKT_HDR_SIZE
constexpr size_t PKT_FWD_CTRL_SIZE = 12;    // forward control packet
constexpr size_t PKT_REV_CTRL_SIZE = 16;    // reverse control packet
constexpr size_t PKT_FWD_REPLY_READ = 12;   // bytes read for a forward control reply
constexpr size_t PKT_REV_REPLY_READ = 4084; // bytes read for a reverse control reply
constexpr size_t PKT_SHUTDOWN_REPLY_SIZE = 12;
constexpr size_t PKT_LOG_REPLY_SIZE = 16;

// Header accessors; `p` holds at least PKT_HDR_SIZE bytes (the forward
// control form: at least 12, and only the fields below offset 12).
inline uint16_t packet_pktsize(const uint8_t *p)
{
    return get_le16(p + PKT_OFF_PKTSIZE);
}
inline uint16_t packet_seqno(const uint8_t *p)
{
    return get_le16(p + PKT_OFF_SEQNO);
}
inline uint16_t packet_cmdno(const uint8_t *p)
{
    return get_le16(p + PKT_OFF_CMDNO);
}
inline uint16_t packet_svc(const uint8_t *p)
{
    return get_le16(p + PKT_OFF_SVC);
}
inline uint32_t packet_errcode(const uint8_t *p)
{
    return get_le32(p + PKT_OFF_ERRCODE);
}
inline uint32_t packet_agentx_resp_len(const uint8_t *p)
{
    return get_le32(p + PKT_OFF_AGENTX_RESP_LEN);
}
inline void packet_set_pktsize(uint8_t *p, uint16_t v)
{
    put_le16(p + PKT_OFF_PKTSIZE, v);
}
inline void packet_set_seqno(uint8_t *p, uint16_t v)
{
    put_le16(p + PKT_OFF_SEQNO, v);
}
inline void packet_set_cmdno(uint8_t *p, uint16_t v)
{
    put_le16(p + PKT_OFF_CMDNO, v);
}
inline void packet_set_svc(uint8_t *p, uint16_t v)
{
    put_le16(p + PKT_OFF_SVC, v);
}
inline void packet_set_errcode(uint8_t *p, uint32_t v)
{
    put_le32(p + PKT_OFF_ERRCODE, v);
}
inline void packet_set_agentx_resp_len(uint8_t *p, uint32_t v)
{
    put_le32(p + PKT_OFF_AGENTX_RESP_LEN, v);
}

// The process's sequence counter: 0 at start, low 16 bits sent.
extern int32_t proxy_seqno;

// Takes the next number: returns the counter's low 16 bits, then counts on.
uint16_t seqno_take();
// Starts the counter again at 0 (each forward connection child).
void seqno_reset();
// The number of the reply to a BMC shutdown order numbered `request`:
// request + 1 (modulo 65536). When nothing has been numbered since the
// order was received (the counter still stands at `counter_at_receipt`),
// the counter becomes that value + 1; otherwise (the answer waited while
// log lines were answered, say) it only moves forward: its low 16 bits
// become the later, in 16-bit serial arithmetic, of their value and the
// reply's + 1.
uint16_t seqno_shutdown_reply(uint16_t request, int32_t counter_at_receipt);

// Wraps the `len`-byte AgentX PDU at `pdu` in a host AgentX packet:
// zero-filled, 16 + len rounded up to a multiple of 16 bytes, pktsize 0,
// seqno from the counter, cmdno SNMP_AGENTX_REPLY for a Response-PDU and
// SNMP_AGENTX otherwise, svc 13. Returns an empty vector (and takes no
// number) when len exceeds AGENTX_MAX_PDU or there is no memory for it.
std::vector<uint8_t> packet_build_agentx(const uint8_t *pdu, size_t len);

// Finds the AgentX PDU in a packet of `received` bytes: agentx_resp_len
// bytes from offset 16. Returns 0 with *pdu and *len set, or -1 when the
// packet is shorter than its header or the PDU runs past `received`.
int packet_agentx_pdu(const uint8_t *packet, int received, const uint8_t **pdu, size_t *len);

// AgentX PDU header (RFC 2741). `pdu` holds at least AGENTX_HDR_SIZE bytes.
constexpr size_t AGENTX_HDR_SIZE = 20;
constexpr uint8_t AGENTX_OPEN_PDU = 1;
constexpr uint8_t AGENTX_CLOSE_PDU = 2;
constexpr uint8_t AGENTX_NOTIFY_PDU = 12;
constexpr uint8_t AGENTX_RESPONSE_PDU = 18;
constexpr uint8_t AGENTX_VERSION = 1;

// AgentX value types (RFC 2741, 5.4).
constexpr uint16_t VB_INTEGER = 2;
constexpr uint16_t VB_OCTET_STRING = 4;
constexpr uint16_t VB_NULL = 5;
constexpr uint16_t VB_OID = 6;
constexpr uint16_t VB_IPADDRESS = 64;
constexpr uint16_t VB_COUNTER32 = 65;
constexpr uint16_t VB_GAUGE32 = 66;
constexpr uint16_t VB_TIMETICKS = 67;
constexpr uint16_t VB_OPAQUE = 68;
constexpr uint16_t VB_COUNTER64 = 70;
constexpr uint16_t VB_NO_SUCH_OBJECT = 128;
constexpr uint16_t VB_NO_SUCH_INSTANCE = 129;
constexpr uint16_t VB_END_OF_MIB_VIEW = 130;
// The most payload_length a PDU can announce: AGENTX_MAX_PDU less its header.
constexpr uint32_t AGENTX_MAX_PAYLOAD = AGENTX_MAX_PDU - AGENTX_HDR_SIZE;

inline uint8_t agentx_version(const uint8_t *pdu)
{
    return pdu[0];
}
inline uint8_t agentx_type(const uint8_t *pdu)
{
    return pdu[1];
}
inline uint8_t agentx_flags(const uint8_t *pdu)
{
    return pdu[2];
}

// The byte order of the PDU's multi-byte fields, decided from its header:
// AGENTX_NETWORK_BYTE_ORDER for big-endian, 0 for little-endian, to be
// given to the readers of utils/byte_order.h. A PDU without the
// NETWORK_BYTE_ORDER flag is little-endian, always. A PDU with the flag is
// big-endian (RFC 2741) unless its payload_length read so is impossible
// (more than AGENTX_MAX_PAYLOAD) and the little-endian reading is smaller:
// the host's agent sets the flag over little-endian fields. The smaller
// reading wins when both are impossible, so that an honest oversized PDU
// of either writer is read with its own length (of two non-zero readings,
// at most one is below 65,536). Only a flag-set length that is a multiple
// of 65,536 in its writer's order is read wrong: the other order gives a
// smaller number. Every reader of a PDU's fields asks this, never the flag
// itself.
inline uint8_t agentx_order(const uint8_t *pdu)
{
    if (!(agentx_flags(pdu) & AGENTX_NETWORK_BYTE_ORDER))
        return 0;
    uint32_t big = get_be32(pdu + 16);
    if (big > AGENTX_MAX_PAYLOAD && get_le32(pdu + 16) < big)
        return 0;
    return AGENTX_NETWORK_BYTE_ORDER;
}

inline uint32_t agentx_session_id(const uint8_t *pdu)
{
    return get_agentx32(pdu + 4, agentx_order(pdu));
}
inline uint32_t agentx_transaction_id(const uint8_t *pdu)
{
    return get_agentx32(pdu + 8, agentx_order(pdu));
}
inline uint32_t agentx_packet_id(const uint8_t *pdu)
{
    return get_agentx32(pdu + 12, agentx_order(pdu));
}
inline uint32_t agentx_payload_length(const uint8_t *pdu)
{
    return get_agentx32(pdu + 16, agentx_order(pdu));
}
// Whole PDU length, header included (64 bits: the sum cannot wrap).
inline uint64_t agentx_pdu_length(const uint8_t *pdu)
{
    return AGENTX_HDR_SIZE + static_cast<uint64_t>(agentx_payload_length(pdu));
}
