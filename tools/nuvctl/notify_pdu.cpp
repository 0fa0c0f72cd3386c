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

// Most sub-identifiers of an OID the tool takes.
constexpr size_t NOTIFY_OID_MAX = 128;

const char *const SYS_UPTIME_0 = "1.3.6.1.2.1.1.3.0";
const char *const SNMP_TRAP_OID_0 = "1.3.6.1.6.3.1.1.4.1.0";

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
    size_t skip = 0;
    uint8_t prefix = 0;
    if (oid.size() > 5 && oid[0] == 1 && oid[1] == 3 && oid[2] == 6 && oid[3] == 1 && oid[4] > 0 &&
        oid[4] < 256) {
        prefix = static_cast<uint8_t>(oid[4]);
        skip = 5;
    }
    b.push_back(static_cast<uint8_t>(oid.size() - skip));
    b.push_back(prefix);
    b.push_back(0);
    b.push_back(0);
    for (size_t i = skip; i < oid.size(); i++)
        put32(b, oid[i]);
}

void put_octets(Bytes &b, const uint8_t *data, size_t n)
{
    put32(b, static_cast<uint32_t>(n));
    b.insert(b.end(), data, data + n);
    b.insert(b.end(), (4 - n % 4) % 4, 0);
}

bool parse_number(const std::string &text, bool is_signed, uint32_t &out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    if (is_signed) {
        long long v = strtoll(text.c_str(), &end, 0);
        if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
            return false;
        out = static_cast<uint32_t>(static_cast<int32_t>(v));
        return true;
    }
    if (text[0] == '-')
        return false;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

uint16_t binding_type(char type)
{
    switch (type) {
    case 'i':
        return VB_INTEGER;
    case 'u':
        return VB_GAUGE32;
    case 'c':
        return VB_COUNTER32;
    case 't':
        return VB_TIMETICKS;
    case 'a':
        return VB_IPADDRESS;
    case 'o':
        return VB_OID;
    case 's':
    case 'x':
        return VB_OCTET_STRING;
    case 'n':
        return VB_NULL;
    default:
        return 0;
    }
}

// The value of one binding; false when it does not fit its type.
bool put_value(Bytes &b, char type, const std::string &value)
{
    switch (type) {
    case 's':
        put_octets(b, reinterpret_cast<const uint8_t *>(value.data()), value.size());
        return true;
    case 'x': {
        Bytes raw;
        if (!hex_parse(value, raw))
            return false;
        put_octets(b, raw.data(), raw.size());
        return true;
    }
    case 'a': {
        in_addr a{};
        if (inet_pton(AF_INET, value.c_str(), &a) != 1)
            return false;
        put_octets(b, reinterpret_cast<const uint8_t *>(&a.s_addr), 4);
        return true;
    }
    case 'o': {
        std::vector<uint32_t> oid;
        if (!notify_parse_oid(value, oid))
            return false;
        put_oid(b, oid);
        return true;
    }
    case 'n':
        return true;
    default: {
        uint32_t v = 0;
        if (!parse_number(value, type == 'i', v))
            return false;
        put32(b, v);
        return true;
    }
    }
}

bool put_binding(Bytes &b, const NotifyBinding &vb)
{
    std::vector<uint32_t> name;
    uint16_t type = binding_type(vb.type);
    if (type == 0 || !notify_parse_oid(vb.name, name))
        return false;
    put16(b, type);
    put16(b, 0);
    put_oid(b, name);
    return put_value(b, vb.type, vb.value);
}

} // namespace

bool notify_parse_oid(const std::string &text, std::vector<uint32_t> &oid)
{
    std::string_view dotted = text;
    if (!dotted.empty() && dotted.front() == '.')
        dotted.remove_prefix(1);
    std::array<uint32_t, NOTIFY_OID_MAX> sub{};
    long n = oid_scan(dotted, sub.data(), sub.size());
    if (n < 2) {
        oid.clear();
        return false;
    }
    oid.assign(sub.begin(), sub.begin() + n);
    return true;
}

bool notify_build(const std::string &trap_oid, uint32_t uptime,
                  const std::vector<NotifyBinding> &bindings, std::vector<uint8_t> &pdu,
                  std::string &err)
{
    Bytes body;
    put_binding(body, {SYS_UPTIME_0, 't', std::to_string(uptime)});
    if (!put_binding(body, {SNMP_TRAP_OID_0, 'o', trap_oid})) {
        err = "not an OID: " + trap_oid;
        return false;
    }
    for (const NotifyBinding &vb : bindings) {
        if (!put_binding(body, vb)) {
            err = "bad binding " + vb.name + " " + vb.type + " " + vb.value;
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
