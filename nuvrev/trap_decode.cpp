/*
 * Turns the bindings of one AgentX PDU into a DecodedTrap. trap_decode() walks them in order: it
 * checks that the head and the name lie within the received bytes, has vb_length() check the whole
 * binding, and only then hands the value to the reader for its type. The uptime and trap OID
 * bindings set fields of the trap, the community binding is dropped, and other readable ones are
 * appended. Identifiers share one array and are held as positions in it, while string values point
 * into the PDU, which must therefore outlive the use of the trap.
 */
#include "nuvrev/trap_decode.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/byte_order.h"
#include "utils/decimal_text.h"
#include "utils/oid_text.h"

namespace
{

// Fixed part of a binding: type, reserved, and the name's four count bytes.
constexpr uint64_t VB_HEAD_SIZE = 8;

// Serves the debug lines alone. A type not listed, such as VB_NULL, gives an empty text and not a
// null pointer, so it can be passed to %s.
const char *vb_type_name(uint16_t vbtype)
{
    switch (vbtype) {
    case VB_INTEGER:
        return "INTEGER";
    case VB_COUNTER32:
        return "COUNTER32";
    case VB_GAUGE32:
        return "GAUGE32";
    case VB_TIMETICKS:
        return "TIMETICKS";
    case VB_OCTET_STRING:
        return "OCTET_STRING";
    case VB_OPAQUE:
        return "OPAQUE";
    case VB_IPADDRESS:
        return "IPADDRESS";
    case VB_OID:
        return "OID";
    case VB_COUNTER64:
        return "COUNTER64";
    default:
        return "";
    }
}

// Lowercase hexadecimal of at most HEX_DUMP_MAX bytes.
std::string hex_text(const uint8_t *bytes, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    size_t shown = len < HEX_DUMP_MAX ? len : HEX_DUMP_MAX;
    std::string hex(2 * shown, '0');
    for (size_t i = 0; i < shown; i++) {
        // The high half of the byte comes first: 0x2f is written as "2f".
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 15];
    }
    return hex;
}

// The bytes in decimal joined by dots ("192.0.2.7").
std::string dotted_text(const uint8_t *bytes, size_t len)
{
    std::string text(4 * len, '.');
    char *start = text.data();
    char *p = start;
    for (size_t i = 0; i < len; i++) {
        if (i > 0)
            p++;
        p = decimal_put(p, bytes[i]);
    }
    text.resize(static_cast<size_t>(p - start));
    return text;
}

// Bytes of an IpAddress value.
constexpr uint32_t IPV4_SIZE = 4;
// Sub-identifiers that a prefix byte stands for: 1.3.6.1 and the prefix.
constexpr size_t PREFIX_SUBIDS = 5;

template <size_t N>
bool name_is(const DecodedTrap &trap, OidSpan name, const uint32_t (&pattern)[N])
{
    // N is taken from the array itself, so a pattern cannot be passed with a wrong length.
    return oid_text_contains(trap_oid_subids(trap, name), name.len, pattern, N);
}

// The walk over the bindings of one PDU.
struct VbWalk {
    // Start of the PDU, header included; the offsets `pos` and `value_at` used by the readers
    // count from here.
    const uint8_t *pdu;
    uint64_t length; // bytes received
    uint8_t order;   // the PDU's byte order (agentx_order)
    DecodedTrap *trap;
};

// Adds the identifier at `id` (count, prefix, include, reserved, then the
// sub-identifiers) to the trap, its prefix written out; false when its text
// would be longer than OID_TEXT_MAX characters (nothing is kept then).
bool vb_identifier(const VbWalk &w, const uint8_t *id, OidSpan *span)
{
    // Nothing is checked against the received length here: the caller must know that the 4 fixed
    // bytes and 4 bytes for each counted sub-identifier are present.
    unsigned count = id[0];
    uint8_t prefix = id[1];
    // The count is a single byte, so 5 + 255 entries hold the longest identifier with its prefix.
    uint32_t sub[PREFIX_SUBIDS + UINT8_MAX];
    size_t len = 0;
    // Prefix 4 followed by 1 and 9 becomes 1.3.6.1.4.1.9; with prefix 0 the sub-identifiers stand
    // as they are.
    if (prefix != 0) {
        const uint32_t internet[PREFIX_SUBIDS] = {1, 3, 6, 1, prefix};
        len = std::copy(internet, internet + PREFIX_SUBIDS, sub) - sub;
    }
    for (unsigned i = 0; i < count; i++)
        sub[len++] = get_agentx32(id + 4 + 4 * i, w.order);
    // Short identifiers fit without counting their digits.
    if (len * OID_PART_TEXT_MAX > OID_TEXT_MAX + 1 && oid_text_length(sub, len) > OID_TEXT_MAX)
        return false;
    *span = trap_oid_add(w.trap, sub, len);
    return true;
}

// The name's text for the debug lines, made only when they are written.
std::string vb_name_text(const VbWalk &w, OidSpan name)
{
    return proxy_debug_on ? trap_oid_text(*w.trap, name) : std::string();
}

// Reads the 32-bit types. vb_length() has already counted the 4 value bytes into the binding, so
// the read needs no check of its own.
void vb_number(const VbWalk &w, int index, OidSpan name, uint16_t vbtype, uint64_t value_at,
               uint64_t vblen)
{
    // Read as unsigned for each of these types, so an INTEGER of -1 is held here as 4294967295.
    uint32_t value = get_agentx32(w.pdu + value_at, w.order);
    if (proxy_debug_on)
        proxy_debug("vb[%d] OID: [%s] [%s] [0x%x] vblen [%d] vbtype [%d]\n", index,
                    vb_name_text(w, name).c_str(), vb_type_name(vbtype), value,
                    static_cast<int>(vblen), vbtype);
    if (name_is(*w.trap, name, OID_SYS_UPTIME)) {
        // The uptime becomes the trap's timestamp and not a binding; if the PDU carries it twice,
        // the later one wins.
        w.trap->timestamp = value;
        return;
    }
    w.trap->bindings.push_back(TrapBinding{name, vbtype, value, {}, nullptr, 0});
}

// `value_at` is the offset of the 4-byte length; the bytes follow it. The padding after them is
// part of `vblen` but not of `len`, so it is not forwarded.
void vb_string(const VbWalk &w, int index, OidSpan name, uint16_t vbtype, uint64_t value_at,
               uint64_t vblen)
{
    uint32_t len = get_agentx32(w.pdu + value_at, w.order);
    const uint8_t *value = w.pdu + value_at + 4;
    if (proxy_debug_on) {
        std::string text;
        std::string hex;
        if (vbtype == VB_IPADDRESS) {
            text = dotted_text(value, len);
            // The rendering covers the first L bytes of the text buffer.
            std::vector<uint8_t> shown(len, 0);
            if (len > 0)
                memcpy(shown.data(), text.data(), text.size() < len ? text.size() : len);
            hex = hex_text(shown.data(), len);
        } else {
            // The value has no terminator of its own, so the search is limited to `len`. The text
            // ends at the first zero byte, while the hexadecimal goes on past it.
            text.assign(reinterpret_cast<const char *>(value),
                        strnlen(reinterpret_cast<const char *>(value), len));
            hex = hex_text(value, len);
        }
        proxy_debug("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", index, vb_name_text(w, name).c_str(),
                    vb_type_name(vbtype), text.c_str(), static_cast<int>(vblen));
        proxy_debug("OctetString in Hex [%s]\n", hex.c_str());
    }
    // Tested after the debug lines, so a community binding is still logged there although it is
    // not kept.
    if (name_is(*w.trap, name, OID_SNMP_TRAP_COMMUNITY))
        return;
    // Only the pointer into the PDU is kept, not a copy of the bytes.
    TrapBinding b{name, vbtype, 0, {}, value, len};
    if (vbtype == VB_IPADDRESS && len != IPV4_SIZE) {
        // Static because the binding keeps the pointer after this function has returned. An
        // address of 16 bytes, say, is replaced by these 4 zero bytes, so the binding keeps its
        // place among the others.
        static const uint8_t no_address[IPV4_SIZE] = {0, 0, 0, 0};
        b.bytes = no_address;
        b.bytes_len = IPV4_SIZE;
        proxy_debug("vb[%d] IpAddress of %u bytes forwarded as 0.0.0.0\n", index, len);
    }
    w.trap->bindings.push_back(b);
}

void vb_oid(const VbWalk &w, int index, OidSpan name, uint64_t value_at, uint64_t vblen)
{
    OidSpan value;
    // A value that is too long drops the whole binding. Its name is already in the trap's array
    // and stays there, with no binding referring to it.
    if (!vb_identifier(w, w.pdu + value_at, &value)) {
        proxy_debug("vb[%d] OID: [%s] value OID longer than %zu characters skipped.\n", index,
                    vb_name_text(w, name).c_str(), OID_TEXT_MAX);
        return;
    }
    if (proxy_debug_on)
        proxy_debug("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", index, vb_name_text(w, name).c_str(),
                    vb_type_name(VB_OID), trap_oid_text(*w.trap, value).c_str(),
                    static_cast<int>(vblen));
    // The trap OID is kept as a field and left out of the bindings; a later one replaces an
    // earlier one.
    if (name_is(*w.trap, name, OID_SNMP_TRAP_OID)) {
        w.trap->trapOid = value;
        return;
    }
    w.trap->bindings.push_back(TrapBinding{name, VB_OID, 0, value, nullptr, 0});
}

// Length of the binding at `pos` from its type, or 0 when it cannot be told
// or would reach beyond the bytes received.
uint64_t vb_length(const VbWalk &w, int index, uint64_t pos, uint16_t vbtype, uint64_t value_at)
{
    // Stays 0 when a case below cannot read its length field, which the check after the switch
    // then reports. The caller must already have checked that `value_at` is not beyond the
    // received bytes.
    uint64_t vblen = 0;
    switch (vbtype) {
    case VB_INTEGER:
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS:
        vblen = value_at - pos + 4;
        break;
    case VB_OCTET_STRING:
    case VB_OPAQUE:
    case VB_IPADDRESS:
        if (value_at + 4 > w.length)
            break;
        {
            uint64_t len = get_agentx32(w.pdu + value_at, w.order);
            // The value is padded to a multiple of 4. With a name of two sub-identifiers, a string
            // of 5 bytes gives 16 + 4 + 5 + 3 = 28; the outer modulo makes the padding 0, not 4,
            // for a length of 8. In 64 bits, even the largest 32-bit length cannot wrap the sum.
            vblen = value_at - pos + 4 + len + ((4 - len % 4) % 4);
        }
        break;
    case VB_OID:
        if (value_at + 4 > w.length)
            break;
        // The first value byte is the count of sub-identifiers. Whether they were all received is
        // settled by the check after the switch.
        vblen = value_at - pos + 4 + 4 * static_cast<uint64_t>(w.pdu[value_at]);
        break;
    case VB_COUNTER64:
        vblen = value_at - pos + 8;
        break;
    case VB_NULL:
    case VB_NO_SUCH_OBJECT:
    case VB_NO_SUCH_INSTANCE:
    case VB_END_OF_MIB_VIEW:
        // These types carry no value, so the binding ends with its name.
        vblen = value_at - pos;
        break;
    default:
        proxy_debug("vb[%d] vbtype [%d] of unknown length: no further bindings.\n", index, vbtype);
        // Without a length the start of the next binding is unknown, so the walk has to end here.
        return 0;
    }
    if (vblen == 0 || pos + vblen > w.length) {
        proxy_debug("vb[%d] reaches beyond the %d bytes received: no further bindings.\n", index,
                    static_cast<int>(w.length));
        return 0;
    }
    return vblen;
}

} // namespace

OidSpan trap_oid_add(DecodedTrap *trap, const uint32_t *sub, size_t count)
{
    // The start is taken before the insert moves the end. A position stays valid when the vector
    // grows, which a pointer would not; for the same reason `sub` must not point into
    // trap->subids.
    OidSpan span{static_cast<uint32_t>(trap->subids.size()), static_cast<uint32_t>(count)};
    trap->subids.insert(trap->subids.end(), sub, sub + count);
    return span;
}

std::string trap_oid_text(const DecodedTrap &trap, OidSpan span)
{
    // The span has meaning only for the trap it was added to, as its start is a position in that
    // trap's array.
    return oid_text(trap_oid_subids(trap, span), span.len);
}

void trap_decode(const uint8_t *pdu, size_t length, DecodedTrap *trap)
{
    *trap = DecodedTrap{};
    // The trap was emptied just before, so a PDU shorter than its header gives an empty result and
    // nothing of an earlier one.
    if (length < AGENTX_HDR_SIZE)
        return;
    VbWalk w{pdu, length, agentx_order(pdu), trap};
    uint64_t payload = agentx_payload_length(pdu);
    // Room for what the usual PDU holds: each sub-identifier takes 4 bytes
    // of it, and the prefix of an identifier stands for 5 more; a binding
    // takes at least 16 bytes (a name of one sub-identifier and a number).
    size_t room = static_cast<size_t>(std::min<uint64_t>(payload, length - AGENTX_HDR_SIZE));
    // A 16-byte binding gets 8 places, of which a prefixed name of one sub-identifier takes 6. A
    // PDU that needs more only makes the vector grow.
    trap->subids.reserve(room / 2);
    trap->bindings.reserve(room / 16 + 1);
    uint64_t processed = 0;
    uint64_t pos = AGENTX_HDR_SIZE;
    int index = 0;
    // The payload length from the header ends the walk, while the received length guards the
    // reads. A PDU cut short thus still yields the whole bindings before the cut.
    while (processed < payload) {
        index++;
        if (pos + VB_HEAD_SIZE > w.length) {
            proxy_debug("vb[%d] reaches beyond the %d bytes received: no further bindings.\n",
                        index, static_cast<int>(w.length));
            break;
        }
        const uint8_t *vb = pdu + pos;
        uint16_t vbtype = agentx16(vb, w.order);
        uint8_t count = vb[4];
        // A name of two sub-identifiers puts the value 8 + 8 = 16 bytes after the start of the
        // binding.
        uint64_t value_at = pos + VB_HEAD_SIZE + 4 * static_cast<uint64_t>(count);
        if (value_at > w.length) {
            proxy_debug("vb[%d] reaches beyond the %d bytes received: no further bindings.\n",
                        index, static_cast<int>(w.length));
            break;
        }
        uint64_t vblen = vb_length(w, index, pos, vbtype, value_at);
        if (vblen == 0)
            break;
        OidSpan name;
        // The name's count byte is at offset 4, where vb_identifier() expects an identifier to
        // begin. A name that is too long skips this binding alone, since its length is already
        // known.
        if (!vb_identifier(w, vb + 4, &name)) {
            proxy_debug("vb[%d] name OID longer than %zu characters skipped.\n", index,
                        OID_TEXT_MAX);
        } else {
            switch (vbtype) {
            case VB_INTEGER:
            case VB_COUNTER32:
            case VB_GAUGE32:
            case VB_TIMETICKS:
                vb_number(w, index, name, vbtype, value_at, vblen);
                break;
            case VB_OCTET_STRING:
            case VB_OPAQUE:
            case VB_IPADDRESS:
                vb_string(w, index, name, vbtype, value_at, vblen);
                break;
            case VB_OID:
                vb_oid(w, index, name, value_at, vblen);
                break;
            // Reached by types whose length is known but which are not forwarded, such as
            // VB_COUNTER64 and VB_NULL; the walk goes on after them.
            default:
                proxy_debug("vb[%d] OID: [%s] [%s] not forwarded. vblen [%d] vbtype [%d]\n", index,
                            vb_name_text(w, name).c_str(), vb_type_name(vbtype),
                            static_cast<int>(vblen), vbtype);
                break;
            }
        }
        if (proxy_debug_on)
            proxy_debug("before update: vb ptr [%p] buf2 [%p] len [0x%x] vblen [0x%x]\n",
                        static_cast<const void *>(vb), static_cast<const void *>(vb),
                        static_cast<unsigned>(processed), static_cast<unsigned>(vblen));
        // Both move by the same amount, so `pos` stays one header ahead of `processed`. A binding
        // is at least 8 bytes long here, so each pass makes progress.
        processed += vblen;
        pos += vblen;
        const void *next = pdu + pos;
        if (proxy_debug_on)
            proxy_debug("Total bytes processed [%d/%d]. new vb ptr [%p] buf2 [%p] len [0x%x] "
                        "vblen [0x%x]\n",
                        static_cast<int>(processed), static_cast<int>(payload), next, next,
                        static_cast<unsigned>(processed), static_cast<unsigned>(vblen));
    }
}
