// The reading of the byte-order flag on an agent connection.
#include "proxy/agentx_reading.h"

#include "proxy/packet.h"

namespace
{

// payload_length from which a reading is impossible (64 KiB).
constexpr uint32_t READING_LIMIT = 65536;
// The header flag of a PDU that carries a context (RFC 2741, 6.1).
constexpr uint8_t NON_DEFAULT_CONTEXT = 0x08;
// Most sub-identifiers of an object identifier (RFC 2741, 5.1).
constexpr uint8_t OID_MAX_SUBIDS = 128;
// Bytes of an Open-PDU's payload before its identifier's sub-identifiers:
// timeout, three reserved, the identifier's header.
constexpr uint64_t OPEN_ID_AT = 8;
// Bytes of a Response-PDU's payload before its bindings: sysUpTime, error,
// index.
constexpr uint64_t RESPONSE_VB_AT = 8;

uint64_t padded(uint64_t n)
{
    return (n + 3) / 4 * 4;
}

// The value types of RFC 2741, 5.4.
bool vb_type_known(uint16_t type)
{
    switch (type) {
    case VB_INTEGER:
    case VB_OCTET_STRING:
    case VB_NULL:
    case VB_OID:
    case VB_IPADDRESS:
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS:
    case VB_OPAQUE:
    case VB_COUNTER64:
    case VB_NO_SUCH_OBJECT:
    case VB_NO_SUCH_INSTANCE:
    case VB_END_OF_MIB_VIEW:
        return true;
    default:
        return false;
    }
}

// The binding list that begins at `at` of the `n`-byte payload `p`: sound
// when it is empty or its first binding's type is one of RFC 2741's.
bool bindings_sound(const uint8_t *p, uint64_t n, uint64_t at, uint8_t order)
{
    if (at > n)
        return false;
    if (at == n)
        return true;
    return at + 4 <= n && vb_type_known(agentx16(p + at, order));
}

// An Open-PDU: its identifier fits, and its description's length with it.
bool open_sound(const uint8_t *p, uint64_t n, uint8_t order)
{
    if (n < OPEN_ID_AT || p[4] > OID_MAX_SUBIDS)
        return false;
    uint64_t descr_at = OPEN_ID_AT + 4ull * p[4];
    if (descr_at + 4 > n)
        return false;
    return descr_at + 4 + get_agentx32(p + descr_at, order) <= n;
}

// A Notify-PDU: its context fits, then the first binding.
bool notify_sound(const uint8_t *p, uint64_t n, uint8_t flags, uint8_t order)
{
    uint64_t at = 0;
    if (flags & NON_DEFAULT_CONTEXT) {
        if (n < 4)
            return false;
        at = 4 + padded(get_agentx32(p, order));
    }
    return bindings_sound(p, n, at, order);
}

} // namespace

int agentx_reading_first(const uint8_t *head)
{
    if (get_be32(head + 16) < READING_LIMIT)
        return AGENTX_NETWORK_BYTE_ORDER;
    if (get_le32(head + 16) < READING_LIMIT)
        return 0;
    return AGENTX_READING_OPEN;
}

uint8_t agentx_order_on(const uint8_t *head, int reading)
{
    if (!(agentx_flags(head) & AGENTX_NETWORK_BYTE_ORDER))
        return 0;
    if (reading == AGENTX_READING_OPEN)
        reading = agentx_reading_first(head);
    // A length impossible in both orders stays impossible in either.
    return reading == 0 ? 0 : AGENTX_NETWORK_BYTE_ORDER;
}

bool agentx_reads_soundly(const uint8_t *pdu, size_t len, uint8_t order)
{
    const uint8_t *p = pdu + AGENTX_HDR_SIZE;
    uint64_t n = len - AGENTX_HDR_SIZE;
    switch (agentx_type(pdu)) {
    case AGENTX_OPEN_PDU:
        return open_sound(p, n, order);
    case AGENTX_NOTIFY_PDU:
        return notify_sound(p, n, agentx_flags(pdu), order);
    case AGENTX_RESPONSE_PDU:
        return n >= RESPONSE_VB_AT && bindings_sound(p, n, RESPONSE_VB_AT, order);
    default:
        return true;
    }
}
