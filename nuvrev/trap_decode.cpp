/*
 * Turns the payload of an AgentX Notify into a DecodedTrap. trap_decode() walks the bindings in
 * order: vb_length() first measures a binding and checks that it lies within the bytes received,
 * and only then do oid_text() and the vb_number(), vb_string() or vb_oid() handler read it,
 * without checks of their own. The uptime and the trap OID go to fields of their own, the
 * community is left out, and the other forwarded bindings are appended in order. A binding that
 * cannot be measured ends the walk, and what was decoded before it is kept.
 */
#include "nuvrev/trap_decode.h"

#include <cstddef>
#include <cstring>

#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "utils/byte_order.h"
#include "utils/decimal_text.h"

namespace
{

// Fixed part of a binding: type, reserved, and the name's four count bytes.
constexpr uint64_t VB_HEAD_SIZE = 8;

// Used for the debug lines alone; a type that is not listed, such as VB_NULL, shows as an empty
// name.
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

// The OID text of `count` sub-identifiers at `subids` under `prefix`:
// "1.3.6.1.<prefix>.<subids>" for a non-zero prefix, the sub-identifiers
// alone otherwise. False when it would exceed OID_TEXT_MAX characters.
bool oid_text(const uint8_t *subids, unsigned count, uint8_t prefix, uint8_t flags,
              std::string *text)
{
    // Room for the longest text kept and one more part: a dot and ten
    // digits, or the prefix form's eleven characters.
    char buf[OID_TEXT_MAX + 12];
    char *p = buf;
    if (prefix != 0) {
        memcpy(p, "1.3.6.1.", 8);
        p = decimal_put(p + 8, prefix);
    }
    for (unsigned i = 0; i < count; i++) {
        // Without a prefix the first sub-identifier starts the text and takes no dot. Prefix 2
        // with sub-identifiers 1, 1, 3, 0 gives "1.3.6.1.2.1.1.3.0".
        if (p != buf)
            *p++ = '.';
        p = decimal_put(p, get_agentx32(subids + 4 * i, flags));
        // Checking after the write is enough: the text was within OID_TEXT_MAX before this part,
        // and a part adds at most eleven characters, which the spare room holds. On false, *text
        // keeps its old value.
        if (p - buf > static_cast<ptrdiff_t>(OID_TEXT_MAX))
            return false;
    }
    text->assign(buf, p);
    return true;
}

// Lowercase hexadecimal of at most HEX_DUMP_MAX bytes.
std::string hex_text(const uint8_t *bytes, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    size_t shown = len < HEX_DUMP_MAX ? len : HEX_DUMP_MAX;
    // Two digits for each byte shown; input beyond HEX_DUMP_MAX is cut without a mark.
    std::string hex(2 * shown, '0');
    for (size_t i = 0; i < shown; i++) {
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

// The walk over the bindings of one PDU.
struct VbWalk {
    const uint8_t *pdu;
    uint64_t length; // bytes received
    uint8_t order;   // the PDU's byte order (agentx_order)
    DecodedTrap *trap;
};

void vb_number(const VbWalk &w, int index, const std::string &name, uint16_t vbtype,
               uint64_t value_at, uint64_t vblen)
{
    uint32_t value = get_agentx32(w.pdu + value_at, w.order);
    proxy_debug("vb[%d] OID: [%s] [%s] [0x%x] vblen [%d] vbtype [%d]\n", index, name.c_str(),
                vb_type_name(vbtype), value, static_cast<int>(vblen), vbtype);
    // The name matches when it contains the OID anywhere, so one with further sub-identifiers
    // after it matches too. The value becomes the trap's timestamp instead of a binding; if
    // several match, the last one stays.
    if (strstr(name.c_str(), OID_SYS_UPTIME) != nullptr) {
        w.trap->timestamp = value;
        return;
    }
    TrapBinding b{name, vbtype, value, {}, {}};
    w.trap->bindings.push_back(std::move(b));
}

void vb_string(const VbWalk &w, int index, const std::string &name, uint16_t vbtype,
               uint64_t value_at, uint64_t vblen)
{
    // The value is a 32-bit length followed by that many bytes. vb_length() has already checked
    // that they were received, so len can be used as it stands.
    uint32_t len = get_agentx32(w.pdu + value_at, w.order);
    const uint8_t *value = w.pdu + value_at + 4;
    std::string dotted;
    if (vbtype == VB_IPADDRESS)
        dotted = dotted_text(value, len);
    if (proxy_debug_on) {
        std::string text;
        std::string hex;
        if (vbtype == VB_IPADDRESS) {
            text = dotted;
            // The rendering covers the first L bytes of the text buffer.
            std::vector<uint8_t> shown(len, 0);
            if (len > 0)
                memcpy(shown.data(), dotted.data(), dotted.size() < len ? dotted.size() : len);
            hex = hex_text(shown.data(), len);
        } else {
            // The text stops at the first zero byte, while the hexadecimal dump below covers the
            // bytes after it as well.
            text.assign(reinterpret_cast<const char *>(value),
                        strnlen(reinterpret_cast<const char *>(value), len));
            hex = hex_text(value, len);
        }
        proxy_debug("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", index, name.c_str(),
                    vb_type_name(vbtype), text.c_str(), static_cast<int>(vblen));
        proxy_debug("OctetString in Hex [%s]\n", hex.c_str());
    }
    // Tested after the debug output, so the community shows in the debug log but not among the
    // trap's bindings.
    if (strstr(name.c_str(), OID_SNMP_TRAP_COMMUNITY) != nullptr)
        return;
    TrapBinding b{name, vbtype, 0, {}, {}};
    if (vbtype == VB_IPADDRESS) {
        // An SNMP IpAddress is exactly four octets, so the binding gets four bytes whatever length
        // was received.
        b.bytes.assign(4, 0);
        if (len == 4)
            memcpy(b.bytes.data(), value, 4);
        else
            proxy_debug("vb[%d] IpAddress of %u bytes forwarded as 0.0.0.0\n", index, len);
    } else {
        b.bytes.assign(value, value + len);
    }
    w.trap->bindings.push_back(std::move(b));
}

void vb_oid(const VbWalk &w, int index, const std::string &name, uint64_t value_at, uint64_t vblen)
{
    const uint8_t *value = w.pdu + value_at;
    std::string text;
    // The value starts with its sub-identifier count and prefix byte; the sub-identifiers follow
    // after four bytes. If the text is too long, only this binding is lost, and when it is the
    // trap OID, trapOid keeps what it had.
    if (!oid_text(value + 4, value[0], value[1], w.order, &text)) {
        proxy_debug("vb[%d] OID: [%s] value OID longer than %zu characters skipped.\n", index,
                    name.c_str(), OID_TEXT_MAX);
        return;
    }
    proxy_debug("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", index, name.c_str(),
                vb_type_name(VB_OID), text.c_str(), static_cast<int>(vblen));
    if (strstr(name.c_str(), OID_SNMP_TRAP_OID) != nullptr) {
        w.trap->trapOid = text;
        return;
    }
    TrapBinding b{name, VB_OID, 0, std::move(text), {}};
    w.trap->bindings.push_back(std::move(b));
}

// Length of the binding at `pos` from its type, or 0 when it cannot be told
// or would reach beyond the bytes received.
uint64_t vb_length(const VbWalk &w, int index, uint64_t pos, uint16_t vbtype, uint64_t value_at)
{
    uint64_t vblen = 0;
    switch (vbtype) {
    case VB_INTEGER:
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS:
        // value_at - pos is the head and the name: 8 + 4 * 4 = 24 bytes for a name of four
        // sub-identifiers, so an INTEGER binding with that name takes 28.
        vblen = value_at - pos + 4;
        break;
    case VB_OCTET_STRING:
    case VB_OPAQUE:
    case VB_IPADDRESS:
        // The length word must itself have been received before it is read. Leaving vblen at 0
        // leads to the "reaches beyond" report below.
        if (value_at + 4 > w.length)
            break;
        {
            uint64_t len = get_agentx32(w.pdu + value_at, w.order);
            // The bytes are padded to a multiple of four. With a 24-byte head and name, 5 bytes of
            // text need 3 of padding: 24 + 4 + 5 + 3 = 36. A length of 8 needs none, which the
            // outer % 4 ensures.
            vblen = value_at - pos + 4 + len + ((4 - len % 4) % 4);
        }
        break;
    case VB_OID:
        if (value_at + 4 > w.length)
            break;
        vblen = value_at - pos + 4 + 4 * static_cast<uint64_t>(w.pdu[value_at]);
        break;
    case VB_COUNTER64:
        vblen = value_at - pos + 8;
        break;
    case VB_NULL:
    case VB_NO_SUCH_OBJECT:
    case VB_NO_SUCH_INSTANCE:
    case VB_END_OF_MIB_VIEW:
        vblen = value_at - pos;
        break;
    default:
        proxy_debug("vb[%d] vbtype [%d] of unknown length: no further bindings.\n", index, vbtype);
        return 0;
    }
    // A measured binding has at least the 8 bytes of its head, so 0 is free to mean failure, and
    // each step of the walk moves forward.
    if (vblen == 0 || pos + vblen > w.length) {
        proxy_debug("vb[%d] reaches beyond the %d bytes received: no further bindings.\n", index,
                    static_cast<int>(w.length));
        return 0;
    }
    return vblen;
}

} // namespace

void trap_decode(const uint8_t *pdu, size_t length, DecodedTrap *trap)
{
    *trap = DecodedTrap{};
    // A PDU shorter than its header leaves the trap empty, without anything left from an earlier
    // decode.
    if (length < AGENTX_HDR_SIZE)
        return;
    VbWalk w{pdu, length, agentx_order(pdu), trap};
    uint64_t payload = agentx_payload_length(pdu);
    uint64_t processed = 0;
    uint64_t pos = AGENTX_HDR_SIZE;
    int index = 0;
    std::string name;
    // The payload length comes from the header and may be more than was received, so it only
    // decides when to stop; the bounds checks use w.length.
    while (processed < payload) {
        index++;
        // The head must be complete before the type, count and prefix in it are read.
        if (pos + VB_HEAD_SIZE > w.length) {
            proxy_debug("vb[%d] reaches beyond the %d bytes received: no further bindings.\n",
                        index, static_cast<int>(w.length));
            break;
        }
        const uint8_t *vb = pdu + pos;
        uint16_t vbtype = agentx16(vb, w.order);
        uint8_t count = vb[4];
        uint64_t value_at = pos + VB_HEAD_SIZE + 4 * static_cast<uint64_t>(count);
        if (value_at > w.length) {
            proxy_debug("vb[%d] reaches beyond the %d bytes received: no further bindings.\n",
                        index, static_cast<int>(w.length));
            break;
        }
        // Measured before the name is decoded, so that a binding with an over-long name can be
        // stepped over and the next one still found.
        uint64_t vblen = vb_length(w, index, pos, vbtype, value_at);
        if (vblen == 0)
            break;
        if (!oid_text(vb + VB_HEAD_SIZE, count, vb[5], w.order, &name)) {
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
            // COUNTER64, NULL and the three exception types have a known length and are stepped
            // over; SNMPv1 has no Counter64 to carry the first.
            default:
                proxy_debug("vb[%d] OID: [%s] [%s] not forwarded. vblen [%d] vbtype [%d]\n", index,
                            name.c_str(), vb_type_name(vbtype), static_cast<int>(vblen), vbtype);
                break;
            }
        }
        proxy_debug("before update: vb ptr [%p] buf2 [%p] len [0x%x] vblen [0x%x]\n",
                    static_cast<const void *>(vb), static_cast<const void *>(vb),
                    static_cast<unsigned>(processed), static_cast<unsigned>(vblen));
        // Both advance together, for skipped bindings too, so pos stays at AGENTX_HDR_SIZE +
        // processed.
        processed += vblen;
        pos += vblen;
        const void *next = pdu + pos;
        proxy_debug("Total bytes processed [%d/%d]. new vb ptr [%p] buf2 [%p] len [0x%x] vblen "
                    "[0x%x]\n",
                    static_cast<int>(processed), static_cast<int>(payload), next, next,
                    static_cast<unsigned>(processed), static_cast<unsigned>(vblen));
    }
}
