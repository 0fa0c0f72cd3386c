#include "tools/nuvctl/notify_pdu.h"

#include "proxy/packet.h"
#include "tools/nuvctl/nvram_cmd.h"
#include "utils/byte_order.h"
#include "utils/oid_text.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace
{

using Bytes = std::vector<uint8_t>;

const char *const SYS_UPTIME_0 = "1.3.6.1.2.1.1.3.0";
const char *const SNMP_TRAP_OID_0 = "1.3.6.1.6.3.1.1.4.1.0";

// Low byte first, which matches the zero flags byte that notify_build puts in the header; change
// the two together or the receiver misreads each number.
void put32(Bytes &b, uint32_t v)
{
    uint8_t p[4];
    put_le32(p, v);
    b.insert(b.end(), p, p + 4);
}

void put16(Bytes &b, uint16_t v)
{
    uint8_t p[2];
    put_le16(p, v);
    b.insert(b.end(), p, p + 2);
}

// An OID in the AgentX form, with the 1.3.6.1.X prefix folded into the
// prefix byte when it fits.
void put_oid(Bytes &b, const std::vector<uint32_t> &oid)
{
    // The count byte covers only the sub-identifiers written out. 1.3.6.1.2.1.1.3.0 has nine:
    // prefix 2 stands for the first five, the count is 4, and 1, 1, 3, 0 follow. An OID of exactly
    // five, such as 1.3.6.1.4, is written in full with prefix 0.
    size_t skip = 0;
    uint8_t prefix = 0;
    if (oid.size() > 5 && oid[0] == 1 && oid[1] == 3 && oid[2] == 6 && oid[3] == 1 && oid[4] > 0 &&
        oid[4] < 256) {
        prefix = static_cast<uint8_t>(oid[4]);
        skip = 5;
    }
    b.push_back(static_cast<uint8_t>(oid.size() - skip));
    b.push_back(prefix);
    // The include byte, which has a meaning only in search ranges, and a reserved byte.
    b.push_back(0);
    b.push_back(0);
    for (size_t i = skip; i < oid.size(); i++)
        put32(b, oid[i]);
}

void put_octets(Bytes &b, const uint8_t *data, size_t n)
{
    put32(b, static_cast<uint32_t>(n));
    b.insert(b.end(), data, data + n);
    // Zeros up to the next multiple of 4, not counted in the length: 5 bytes get 3, and the outer
    // remainder makes it 0 rather than 4 for 8 bytes.
    b.insert(b.end(), (4 - n % 4) % 4, 0);
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. `out` is written only on
// success.
bool parse_number(const std::string &text, bool is_signed, uint32_t &out)
{
    // Without this an empty text would pass as 0, since the end pointer would stand on the
    // terminator at once.
    if (text.empty())
        return false;
    char *end = nullptr;
    // The conversion sets errno on overflow but does not clear it, so an old value would look like
    // a failure.
    errno = 0;
    if (is_signed) {
        long long v = strtoll(text.c_str(), &end, 0);
        if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
            return false;
        // Keeps the two's complement bits: -1 becomes 0xffffffff.
        out = static_cast<uint32_t>(static_cast<int32_t>(v));
        return true;
    }
    // strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would come
    // out as 1.
    if (text[0] == '-')
        return false;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool put_octet_text(Bytes &b, const std::string &value)
{
    put_octets(b, reinterpret_cast<const uint8_t *>(value.data()), value.size());
    return true;
}

// Text without any digits, such as "0x", parses to no bytes and gives an octet string of length 0.
bool put_octet_hex(Bytes &b, const std::string &value)
{
    Bytes raw;
    if (!hex_parse(value, raw))
        return false;
    put_octets(b, raw.data(), raw.size());
    return true;
}

bool put_ipaddress(Bytes &b, const std::string &value)
{
    in_addr a{};
    if (inet_pton(AF_INET, value.c_str(), &a) != 1)
        return false;
    put_octets(b, reinterpret_cast<const uint8_t *>(&a.s_addr), 4);
    return true;
}

bool put_oid_value(Bytes &b, const std::string &value)
{
    std::vector<uint32_t> oid;
    if (!notify_parse_oid(value, oid))
        return false;
    put_oid(b, oid);
    return true;
}

bool put_signed(Bytes &b, const std::string &value)
{
    uint32_t v = 0;
    if (!parse_number(value, true, v))
        return false;
    put32(b, v);
    return true;
}

// Serves three types; only the type tag of the table row tells them apart on the wire.
bool put_unsigned(Bytes &b, const std::string &value)
{
    uint32_t v = 0;
    if (!parse_number(value, false, v))
        return false;
    put32(b, v);
    return true;
}

bool put_nothing(Bytes &, const std::string &)
{
    return true;
}

// Every TYPE letter: the AgentX type, what its VALUE must be, and the
// writer of the value (false when the value does not fit).
struct BindingType {
    char letter;
    uint16_t vbtype;
    // Completes the error text "VALUE [...] is not ", so it needs its article where one belongs.
    const char *what;
    bool (*put)(Bytes &b, const std::string &value);
};

// Both the lookup and the list of letters in the TYPE error walk this table, so a new type needs
// only a row and a writer. 's' and 'x' share a tag and differ in how the value is read.
const BindingType binding_types[] = {
    {'i', VB_INTEGER, "an INTEGER (-2147483648..2147483647)", put_signed},
    {'u', VB_GAUGE32, "a Gauge32 (0..4294967295)", put_unsigned},
    {'c', VB_COUNTER32, "a Counter32 (0..4294967295)", put_unsigned},
    {'t', VB_TIMETICKS, "TimeTicks (0..4294967295)", put_unsigned},
    {'a', VB_IPADDRESS, "an IpAddress (dotted IPv4)", put_ipaddress},
    {'o', VB_OID, "an OBJECT IDENTIFIER (dotted, two sub-identifiers or more)", put_oid_value},
    {'s', VB_OCTET_STRING, "an OCTET STRING", put_octet_text},
    {'x', VB_OCTET_STRING, "hex (pairs of digits, blanks or ':' between them)", put_octet_hex},
    {'n', VB_NULL, "a Null", put_nothing},
};

// The row of a TYPE word, or nullptr.
const BindingType *binding_type(const std::string &letter)
{
    for (const BindingType &t : binding_types) {
        if (letter.size() == 1 && letter[0] == t.letter)
            return &t;
    }
    return nullptr;
}

// Appends one binding; false with `err` naming the field that is wrong and
// its value.
bool put_binding(Bytes &b, const NotifyBinding &vb, std::string &err)
{
    std::vector<uint32_t> name;
    if (!notify_parse_oid(vb.name, name)) {
        err = "NAME [" + vb.name + "] " + notify_oid_fault(vb.name);
        return false;
    }
    const BindingType *type = binding_type(vb.type);
    if (type == nullptr) {
        err = "TYPE [" + vb.type + "] is not one of";
        for (const BindingType &t : binding_types)
            err += std::string(" ") + t.letter;
        return false;
    }
    put16(b, type->vbtype);
    put16(b, 0);
    put_oid(b, name);
    if (!type->put(b, vb.value)) {
        err = "VALUE [" + vb.value + "] is not " + type->what;
        return false;
    }
    return true;
}

} // namespace

bool notify_parse_oid(const std::string &text, std::vector<uint32_t> &oid)
{
    std::string_view dotted = text;
    if (!dotted.empty() && dotted.front() == '.')
        dotted.remove_prefix(1);
    std::array<uint32_t, NOTIFY_OID_MAX> sub{};
    long n = oid_scan(dotted, sub.data(), sub.size());
    // One sub-identifier alone is refused too. `oid` is emptied on failure, so no earlier result
    // remains in it.
    if (n < 2) {
        oid.clear();
        return false;
    }
    oid.assign(sub.begin(), sub.begin() + n);
    return true;
}

std::string notify_oid_fault(const std::string &text)
{
    std::string_view dotted = text;
    if (!dotted.empty() && dotted.front() == '.')
        dotted.remove_prefix(1);
    // Every part of a dotted text takes two characters but the last.
    std::vector<uint32_t> sub(dotted.size() / 2 + 1);
    long n = oid_scan(dotted, sub.data(), sub.size());
    if (n > static_cast<long>(NOTIFY_OID_MAX))
        return "has " + std::to_string(n) + " sub-identifiers, more than " +
               std::to_string(NOTIFY_OID_MAX) + " (the most an AgentX OID holds)";
    return n < 2 ? "is not an OID" : "";
}

bool notify_build(const std::string &trap_oid, uint32_t uptime,
                  const std::vector<NotifyBinding> &bindings, std::vector<uint8_t> &pdu,
                  std::string &err)
{
    Bytes body;
    std::string unused;
    put_binding(body, {SYS_UPTIME_0, "t", std::to_string(uptime)}, unused);
    if (!put_binding(body, {SNMP_TRAP_OID_0, "o", trap_oid}, unused)) {
        std::string fault = notify_oid_fault(trap_oid);
        err = fault == "is not an OID" ? "not an OID: " + trap_oid : "the OID " + fault;
        return false;
    }
    for (size_t i = 0; i < bindings.size(); i++) {
        std::string why;
        if (!put_binding(body, bindings[i], why)) {
            err = "binding " + std::to_string(i + 1) + ": " + why;
            return false;
        }
    }
    pdu = {AGENTX_VERSION, AGENTX_NOTIFY_PDU, 0, 0};
    put32(pdu, 1); // sessionID
    put32(pdu, 1); // transactionID
    put32(pdu, 1); // packetID
    put32(pdu, static_cast<uint32_t>(body.size()));
    pdu.insert(pdu.end(), body.begin(), body.end());
    if (pdu.size() > NOTIFY_PDU_MAX) {
        err = "the PDU would be " + std::to_string(pdu.size()) + " bytes, more than " +
              std::to_string(NOTIFY_PDU_MAX);
        return false;
    }
    return true;
}
