#include "nuvrev/trap_encode.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "proxy/packet.h"

namespace
{

constexpr uint8_t BER_INTEGER = 0x02;
constexpr uint8_t BER_OCTET_STRING = 0x04;
constexpr uint8_t BER_OBJECT_ID = 0x06;
constexpr uint8_t BER_SEQUENCE = 0x30;
constexpr uint8_t BER_IPADDRESS = 0x40;
constexpr uint8_t BER_COUNTER = 0x41;
constexpr uint8_t BER_GAUGE = 0x42;
constexpr uint8_t BER_TIMETICKS = 0x43;
constexpr uint8_t BER_OPAQUE = 0x44;
constexpr uint8_t BER_TRAP_PDU = 0xa4;
constexpr long SNMP_VERSION_1_NUMBER = 0;
constexpr size_t AGENT_ADDR_SIZE = 4;
// The enterprise of a trap without one of its own (net-snmp's).
constexpr uint32_t DEFAULT_ENTERPRISE[] = {1, 3, 6, 1, 4, 1, 3, 1, 1};
// Two sub-identifiers share the first number of an identifier.
constexpr uint64_t FIRST_ARC_FACTOR = 40;

// The message is written back to front, each element's contents before
// its length and type, as net-snmp writes it: every routine below puts its
// element in front of `p` and answers the new front.

// Most bytes of an element's type and length: a type byte, and a length of
// up to eight bytes behind its count.
constexpr size_t BER_HEADER_MAX = 10;
// Most bytes of a number in seven-bit groups (64 bits), and of an INTEGER's
// or an unsigned number's contents.
constexpr size_t BER_SUBID_MAX = 10;
constexpr size_t BER_NUMBER_MAX = 9;

// Bytes of the shortest two's complement of `v`.
size_t ber_int_size(int64_t v)
{
    uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    size_t n = 1;
    while (n < 8 && (magnitude >> (8 * n - 1)) != 0)
        n++;
    return n;
}

// Bytes of `v` as an unsigned number: its shortest form, with a zero byte
// in front when the top bit would be set.
size_t ber_uint_size(uint64_t v)
{
    size_t n = 1;
    while (n < 9 && (v >> (8 * n - 1)) != 0)
        n++;
    return n;
}

uint8_t *ber_put_header(uint8_t *p, uint8_t type, size_t len)
{
    if (len < 0x80) {
        *--p = static_cast<uint8_t>(len);
    } else {
        uint8_t n = 0;
        for (; len != 0; len >>= 8, n++)
            *--p = static_cast<uint8_t>(len);
        *--p = static_cast<uint8_t>(0x80 | n);
    }
    *--p = type;
    return p;
}

uint8_t *ber_put_subid(uint8_t *p, uint64_t v)
{
    *--p = static_cast<uint8_t>(v & 0x7f);
    while ((v >>= 7) != 0)
        *--p = static_cast<uint8_t>(0x80 | (v & 0x7f));
    return p;
}

uint8_t *ber_put_oid(uint8_t *p, const uint32_t *sub, size_t count)
{
    uint8_t *end = p;
    if (count == 0) {
        *--p = 0;
        *--p = 0;
    } else if (count == 1) {
        *--p = static_cast<uint8_t>(sub[0]);
    } else {
        for (size_t i = count; i-- > 2;)
            p = sub[i] < 0x80 ? (*--p = static_cast<uint8_t>(sub[i]), p) : ber_put_subid(p, sub[i]);
        p = ber_put_subid(p, FIRST_ARC_FACTOR * sub[0] + sub[1]);
    }
    return ber_put_header(p, BER_OBJECT_ID, static_cast<size_t>(end - p));
}

uint8_t *ber_put_int(uint8_t *p, uint8_t type, int64_t v)
{
    size_t n = ber_int_size(v);
    for (size_t i = 0; i < n; i++)
        *--p = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return ber_put_header(p, type, n);
}

uint8_t *ber_put_uint(uint8_t *p, uint8_t type, uint64_t v)
{
    size_t n = ber_uint_size(v);
    for (size_t i = 0; i < n; i++)
        *--p = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
    return ber_put_header(p, type, n);
}

uint8_t *ber_put_bytes(uint8_t *p, uint8_t type, const uint8_t *bytes, size_t len)
{
    p -= len;
    if (len > 0)
        memcpy(p, bytes, len);
    return ber_put_header(p, type, len);
}

// Most bytes an identifier of `count` sub-identifiers takes.
size_t ber_oid_room(size_t count)
{
    return BER_HEADER_MAX + BER_SUBID_MAX * (count < 2 ? 2 : count);
}

uint8_t binding_type(uint16_t vbtype)
{
    switch (vbtype) {
    case VB_INTEGER:
        return BER_INTEGER;
    case VB_COUNTER32:
        return BER_COUNTER;
    case VB_GAUGE32:
        return BER_GAUGE;
    case VB_TIMETICKS:
        return BER_TIMETICKS;
    case VB_OCTET_STRING:
        return BER_OCTET_STRING;
    case VB_OPAQUE:
        return BER_OPAQUE;
    case VB_IPADDRESS:
        return BER_IPADDRESS;
    default:
        return BER_OBJECT_ID;
    }
}

// Most bytes binding `b` takes.
size_t binding_room(const TrapBinding &b)
{
    size_t value = b.vbtype == VB_OID ? ber_oid_room(b.oid.len) : BER_HEADER_MAX + BER_NUMBER_MAX;
    return BER_HEADER_MAX + ber_oid_room(b.name.len) + value + b.bytes_len;
}

uint8_t *binding_put(uint8_t *p, const DecodedTrap &trap, const TrapBinding &b)
{
    uint8_t *end = p;
    switch (b.vbtype) {
    case VB_INTEGER:
        p = ber_put_int(p, BER_INTEGER, static_cast<int32_t>(b.number));
        break;
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS:
        p = ber_put_uint(p, binding_type(b.vbtype), b.number);
        break;
    case VB_OID:
        p = ber_put_oid(p, trap_oid_subids(trap, b.oid), b.oid.len);
        break;
    default:
        p = ber_put_bytes(p, binding_type(b.vbtype), b.bytes, b.bytes_len);
        break;
    }
    p = ber_put_oid(p, trap_oid_subids(trap, b.name), b.name.len);
    return ber_put_header(p, BER_SEQUENCE, static_cast<size_t>(end - p));
}

} // namespace

bool trap_encode(const DecodedTrap &trap, const TrapHeader &header, const std::string &community,
                 size_t max, std::vector<uint8_t> *out)
{
    out->clear();
    const std::vector<uint32_t> &own = header.identity->enterprise;
    const uint32_t *enterprise = own.empty() ? DEFAULT_ENTERPRISE : own.data();
    size_t enterprise_len = own.empty() ? std::size(DEFAULT_ENTERPRISE) : own.size();
    // Room for the longest the message can be; a trap whose values alone
    // pass the limit is not written at all.
    size_t values = community.size();
    size_t room = 9 * BER_HEADER_MAX + 4 * BER_NUMBER_MAX + AGENT_ADDR_SIZE + community.size() +
                  ber_oid_room(enterprise_len);
    for (const TrapBinding &b : trap.bindings) {
        values += b.bytes_len;
        room += binding_room(b);
    }
    if (values > max)
        return false;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[room]);
    if (!buffer)
        return false;
    uint8_t *end = buffer.get() + room;
    uint8_t *p = end;
    for (size_t i = trap.bindings.size(); i-- > 0;)
        p = binding_put(p, trap, trap.bindings[i]);
    p = ber_put_header(p, BER_SEQUENCE, static_cast<size_t>(end - p));
    p = ber_put_uint(p, BER_TIMETICKS, header.timestamp);
    p = ber_put_int(p, BER_INTEGER, header.identity->specific);
    p = ber_put_int(p, BER_INTEGER, header.identity->generic);
    p = ber_put_bytes(p, BER_IPADDRESS, header.agent, AGENT_ADDR_SIZE);
    p = ber_put_oid(p, enterprise, enterprise_len);
    p = ber_put_header(p, BER_TRAP_PDU, static_cast<size_t>(end - p));
    p = ber_put_bytes(p, BER_OCTET_STRING, reinterpret_cast<const uint8_t *>(community.data()),
                      community.size());
    p = ber_put_int(p, BER_INTEGER, SNMP_VERSION_1_NUMBER);
    p = ber_put_header(p, BER_SEQUENCE, static_cast<size_t>(end - p));
    if (static_cast<size_t>(end - p) > max)
        return false;
    out->assign(p, end);
    return true;
}
