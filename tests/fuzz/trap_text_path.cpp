/*
 * Turns an AgentX PDU into a TextTrap whose identifiers are dotted text, then turns that TextTrap
 * into an SNMPv1 trap PDU for net-snmp. Decoding walks the varbinds: each one is measured against
 * the buffer, its name is written as text, and only then is its value read. Building goes the
 * other way, scanning the texts back into numbers and deriving the enterprise and the trap numbers
 * from the trap OID. The TextTrap is the only state passed between the two halves, so it has to be
 * decoded before it is built or queried.
 */
#include "tests/fuzz/trap_text_path.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "proxy/packet.h"
#include "utils/byte_order.h"
#include "utils/decimal_text.h"
#include "utils/oid_text.h"

namespace
{

constexpr size_t TEXT_MAX = 255;
constexpr uint64_t VB_HEAD = 8;
// The most sub-identifiers a text of TEXT_MAX characters can hold: 128 single digits and 127 dots
// make 255.
constexpr size_t SUB_MAX = (TEXT_MAX + 1) / 2;

// Writes the sub-identifiers as dotted text, with a nonzero prefix expanded to 1.3.6.1.prefix in
// front. Returns false, leaving *text as it was, when the result passes TEXT_MAX.
bool oid_text(const uint8_t *subids, unsigned count, uint8_t prefix, uint8_t order,
              std::string *text)
{
    // The length is tested after each part is written, so the buffer needs room beyond 255 for one
    // more dot and ten digits, 266 in all.
    char buf[TEXT_MAX + 12];
    char *p = buf;
    if (prefix != 0) {
        memcpy(p, "1.3.6.1.", 8);
        p = decimal_put(p + 8, prefix);
    }
    for (unsigned i = 0; i < count; i++) {
        if (p != buf)
            *p++ = '.';
        p = decimal_put(p, get_agentx32(subids + 4 * i, order));
        if (p - buf > static_cast<ptrdiff_t>(TEXT_MAX))
            return false;
    }
    text->assign(buf, p);
    return true;
}

// Returns the whole size of the varbind at pos, head and name included, or 0 when its type is
// unknown or it does not fit in length. A nonzero result is what allows vb_decode to read the
// value without checks of its own.
uint64_t vb_length(const uint8_t *pdu, uint64_t length, uint8_t order, uint64_t pos,
                   uint16_t vbtype, uint64_t value_at)
{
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
        if (value_at + 4 > length)
            break;
        {
            uint64_t len = get_agentx32(pdu + value_at, order);
            // Strings are padded to a multiple of four: a len of 5 adds 3, a len of 8 adds none.
            // The 64-bit sum cannot wrap even for the largest 32-bit len.
            vblen = value_at - pos + 4 + len + ((4 - len % 4) % 4);
        }
        break;
    case VB_OID:
        if (value_at + 4 > length)
            break;
        // An OID value has a four-byte head whose first byte counts the four-byte sub-identifiers
        // after it.
        vblen = value_at - pos + 4 + 4 * static_cast<uint64_t>(pdu[value_at]);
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
        return 0;
    }
    if (vblen == 0 || pos + vblen > length)
        return 0;
    return vblen;
}

void vb_decode(const uint8_t *pdu, uint8_t order, const std::string &name, uint16_t vbtype,
               uint64_t value_at, TextTrap *trap)
{
    const uint8_t *value = pdu + value_at;
    switch (vbtype) {
    case VB_INTEGER:
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS: {
        uint32_t v = get_agentx32(value, order);
        // The name is searched as text, so 1.3.6.1.2.1.1.3.0 with its instance part matches too.
        // The value then becomes the timestamp and is not kept as a binding; a later match
        // overwrites it.
        if (strstr(name.c_str(), "1.3.6.1.2.1.1.3") != nullptr)
            trap->timestamp = v;
        else
            trap->bindings.push_back({name, vbtype, v, {}, {}});
    } break;
    case VB_OCTET_STRING:
    case VB_OPAQUE:
    case VB_IPADDRESS: {
        if (strstr(name.c_str(), "1.3.6.1.6.3.18.1.4") != nullptr)
            return;
        uint32_t len = get_agentx32(value, order);
        TextBinding b{name, vbtype, 0, {}, {}};
        if (vbtype == VB_IPADDRESS) {
            // An address whose length is not 4 stays in the trap as 0.0.0.0.
            b.bytes.assign(4, 0);
            if (len == 4)
                memcpy(b.bytes.data(), value + 4, 4);
        } else {
            b.bytes.assign(value + 4, value + 4 + len);
        }
        trap->bindings.push_back(std::move(b));
    } break;
    case VB_OID: {
        std::string text;
        if (!oid_text(value + 4, value[0], value[1], order, &text))
            return;
        if (strstr(name.c_str(), "1.3.6.1.6.3.1.1.4.1") != nullptr)
            trap->trapOid = text;
        else
            trap->bindings.push_back({name, VB_OID, 0, text, {}});
    } break;
    // Types such as VB_COUNTER64 and VB_NULL have a valid length, so the walk passes over them,
    // but they leave no binding.
    default:
        break;
    }
}

bool oid_parse(const std::string &text, std::vector<uint32_t> *sub)
{
    // One slot more than there are dots is enough for every part: 1.3.6 has two dots and three
    // parts. On a failed scan the vector ends up empty.
    sub->assign(static_cast<size_t>(std::count(text.begin(), text.end(), '.')) + 1, 0);
    long count = oid_scan(text, sub->data(), sub->size());
    sub->resize(count < 0 ? 0 : static_cast<size_t>(count));
    return count >= 0;
}

// The enterprise of a notification identifier of two or more parts.
std::vector<uint32_t> enterprise_of(const std::vector<uint32_t> &n, long *generic, long *specific)
{
    static const uint32_t traps[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};
    // The six standard traps map to generic 0 to 5: 1.3.6.1.6.3.1.1.5.3 gives generic 2, specific
    // 0 and the nine-part prefix as enterprise.
    if (n.size() == 10 && std::equal(traps, traps + 9, n.begin()) && n.back() >= 1 &&
        n.back() <= 6) {
        *generic = static_cast<long>(n.back()) - 1;
        *specific = 0;
        return std::vector<uint32_t>(traps, traps + 9);
    }
    *generic = 6;
    *specific = static_cast<long>(n.back());
    // The last part becomes the specific number, and a zero just before it is dropped as well:
    // 1.3.6.1.4.1.99.0.7 gives enterprise 1.3.6.1.4.1.99 and specific 7. The look at n[keep - 1]
    // needs two parts or more, and 0.7 leaves an empty enterprise.
    size_t keep = n.size() - 1;
    if (n[keep - 1] == 0)
        keep--;
    return std::vector<uint32_t>(n.begin(), n.begin() + keep);
}

bool add_binding(netsnmp_pdu *pdu, const TextBinding &b)
{
    oid name[SUB_MAX];
    long name_len = oid_scan(b.name, name, SUB_MAX);
    if (name_len < 0)
        return false;
    // value points into the locals below, so they are declared outside the switch to live until
    // the call that adds the variable.
    const void *value = nullptr;
    size_t value_len = 0;
    u_char asn_type = 0;
    long integer = 0;
    u_long number = 0;
    oid oid_value[SUB_MAX];
    switch (b.vbtype) {
    case VB_INTEGER:
        asn_type = ASN_INTEGER;
        // The cast to int32_t restores the sign before widening: 0xFFFFFFFF goes out as -1, not
        // 4294967295.
        integer = static_cast<int32_t>(b.number);
        value = &integer;
        value_len = sizeof(integer);
        break;
    case VB_COUNTER32:
    case VB_GAUGE32:
    case VB_TIMETICKS:
        asn_type = b.vbtype == VB_COUNTER32 ? ASN_COUNTER
                   : b.vbtype == VB_GAUGE32 ? ASN_GAUGE
                                            : ASN_TIMETICKS;
        number = b.number;
        value = &number;
        value_len = sizeof(number);
        break;
    case VB_OCTET_STRING:
    case VB_OPAQUE:
    case VB_IPADDRESS:
        asn_type = b.vbtype == VB_OCTET_STRING ? ASN_OCTET_STR
                   : b.vbtype == VB_OPAQUE     ? ASN_OPAQUE
                                               : ASN_IPADDRESS;
        value = b.bytes.data();
        value_len = b.bytes.size();
        break;
    case VB_OID: {
        long len = oid_scan(b.oid, oid_value, SUB_MAX);
        if (len < 0)
            return false;
        asn_type = ASN_OBJECT_ID;
        value = oid_value;
        // net-snmp takes the length of an OID value in bytes, not in sub-identifiers.
        value_len = static_cast<size_t>(len) * sizeof(oid);
    } break;
    default:
        return false;
    }
    return snmp_pdu_add_variable(pdu, name, static_cast<size_t>(name_len), asn_type, value,
                                 value_len) != nullptr;
}

bool unencodable(const std::string &text)
{
    std::vector<uint32_t> sub;
    if (!oid_parse(text, &sub) || sub.empty())
        return false;
    // BER folds the first two arcs into 40 * first + second, so 1.40 would give 80, which reads
    // back as 2.0.
    return sub[0] > 2 || (sub.size() > 1 && sub[0] < 2 && sub[1] >= 40);
}

} // namespace

void text_path_decode(const uint8_t *pdu, size_t length, TextTrap *trap)
{
    *trap = TextTrap{};
    if (length < AGENTX_HDR_SIZE)
        return;
    uint8_t order = agentx_order(pdu);
    uint64_t payload = agentx_payload_length(pdu);
    uint64_t processed = 0;
    uint64_t pos = AGENTX_HDR_SIZE;
    std::string name;
    while (processed < payload) {
        // payload is only what the header claims, so every step is checked against length too. The
        // first varbind that does not fit ends the walk, and the bindings before it are kept.
        if (pos + VB_HEAD > length)
            break;
        const uint8_t *vb = pdu + pos;
        uint16_t vbtype = agentx16(vb, order);
        uint64_t value_at = pos + VB_HEAD + 4 * static_cast<uint64_t>(vb[4]);
        if (value_at > length)
            break;
        uint64_t vblen = vb_length(pdu, length, order, pos, vbtype, value_at);
        if (vblen == 0)
            break;
        // A varbind whose name is too long for text is skipped, yet its length still counts, so
        // the next one is found in the right place.
        if (oid_text(vb + VB_HEAD, vb[4], vb[5], order, &name))
            vb_decode(pdu, order, name, vbtype, value_at, trap);
        processed += vblen;
        pos += vblen;
    }
}

bool text_path_reset(const TextTrap &trap)
{
    return trap.trapOid.find("6061") != std::string::npos;
}

TrapPdu text_path_pdu(const TextTrap &trap)
{
    std::vector<uint32_t> notification;
    if (!oid_parse(trap.trapOid, &notification) || notification.size() < 2)
        return nullptr;
    long generic = 0;
    long specific = 0;
    std::vector<uint32_t> enterprise = enterprise_of(notification, &generic, &specific);
    TrapPdu pdu(snmp_pdu_create(SNMP_MSG_TRAP));
    if (!pdu)
        return nullptr;
    pdu->version = SNMP_VERSION_1;
    if (!enterprise.empty()) {
        // net-snmp releases the enterprise with free along with the PDU, so it has to come from
        // malloc.
        pdu->enterprise = static_cast<oid *>(malloc(enterprise.size() * sizeof(oid)));
        if (pdu->enterprise == nullptr)
            return nullptr;
        // Copied element by element because oid can be wider than uint32_t.
        std::copy(enterprise.begin(), enterprise.end(), pdu->enterprise);
        pdu->enterprise_length = enterprise.size();
    }
    pdu->trap_type = generic;
    pdu->specific_type = specific;
    pdu->time = trap.timestamp;
    in_addr agent = trap_agent_address();
    memcpy(pdu->agent_addr, &agent.s_addr, sizeof(pdu->agent_addr));
    for (const TextBinding &b : trap.bindings) {
        // One binding that cannot be added gives up the whole trap; no partial PDU is returned.
        if (!add_binding(pdu.get(), b))
            return nullptr;
    }
    return pdu;
}

bool text_path_has_unencodable(const TextTrap &trap)
{
    std::vector<uint32_t> notification;
    if (oid_parse(trap.trapOid, &notification) && notification.size() >= 2) {
        long generic = 0;
        long specific = 0;
        std::vector<uint32_t> e = enterprise_of(notification, &generic, &specific);
        // The enterprise is tested, not the trap OID, since only the former is encoded: 3.7 is
        // caught through its enterprise 3, while 1.40 leaves just 1 and passes.
        if (!e.empty() && (e[0] > 2 || (e.size() > 1 && e[0] < 2 && e[1] >= 40)))
            return true;
    }
    for (const TextBinding &b : trap.bindings) {
        if (unencodable(b.name) || (b.vbtype == VB_OID && unencodable(b.oid)))
            return true;
    }
    return false;
}
