// AgentX PDUs (RFC 2741) as bytes: the one builder of every test. A PDU is
// its 20-byte header (version 1, type, flags, reserved, sessionID,
// transactionID, packetID, payload_length) and a payload; every multi-byte
// field is written in the order that the PDU's flags byte names (0x10:
// network byte order), so each piece takes the flags of the PDU it goes
// into. PDU types: 1 Open, 2 Close, 3 Register, 12 Notify, 13 Ping,
// 18 Response.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "utils/byte_order.h"

using Bytes = std::vector<uint8_t>;

// Appends a 16-bit or 32-bit field in the order that `flags` names.
inline void agentx_put16(Bytes &b, uint16_t v, uint8_t flags)
{
    size_t at = b.size();
    b.resize(at + 2);
    if (flags & AGENTX_NETWORK_BYTE_ORDER) {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    } else {
        put_le16(&b[at], v);
    }
}

inline void agentx_put32(Bytes &b, uint32_t v, uint8_t flags)
{
    size_t at = b.size();
    b.resize(at + 4);
    if (flags & AGENTX_NETWORK_BYTE_ORDER)
        put_be32(&b[at], v);
    else
        put_le32(&b[at], v);
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// `n` bytes counting up from `first`.
inline Bytes counting(size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// "1.3.6.1" as sub-identifiers; "" is the null OID.
inline std::vector<uint32_t> oid_parse(const std::string &dotted)
{
    std::vector<uint32_t> sub;
    size_t at = 0;
    while (at < dotted.size()) {
        size_t dot = dotted.find('.', at);
        if (dot == std::string::npos)
            dot = dotted.size();
        sub.push_back(static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at))));
        at = dot + 1;
    }
    return sub;
}

// A dotted identifier of exactly `length` characters: `head`, then ".7"
// as often as it fits, and a last "0" when one character is left.
inline std::string oid_of_length(const std::string &head, size_t length)
{
    std::string t = head;
    while (t.size() + 2 <= length)
        t += ".7";
    if (t.size() < length)
        t += "0";
    return t;
}

// An object identifier: n_subid, prefix, include, reserved, then the
// sub-identifiers. With `compress`, a leading 1.3.6.1.X (X of 1 to 255)
// folds into the prefix byte, as sub-agents send it.
inline Bytes agentx_oid(const std::vector<uint32_t> &sub, uint8_t flags = 0, bool compress = true,
                        bool include = false)
{
    size_t first = 0;
    uint8_t prefix = 0;
    if (compress && sub.size() >= 5 && sub[0] == 1 && sub[1] == 3 && sub[2] == 6 && sub[3] == 1 &&
        sub[4] > 0 && sub[4] < 256) {
        prefix = static_cast<uint8_t>(sub[4]);
        first = 5;
    }
    Bytes b = {static_cast<uint8_t>(sub.size() - first), prefix, static_cast<uint8_t>(include), 0};
    for (size_t i = first; i < sub.size(); i++)
        agentx_put32(b, sub[i], flags);
    return b;
}

// An octet string: its length, the bytes, zero padding to a multiple of 4.
inline Bytes agentx_octets(const std::string &s, uint8_t flags = 0)
{
    Bytes b;
    agentx_put32(b, static_cast<uint32_t>(s.size()), flags);
    b.insert(b.end(), s.begin(), s.end());
    b.resize((b.size() + 3) / 4 * 4, 0);
    return b;
}

// A variable binding's head: type, reserved, name (an encoded OID).
inline Bytes varbind_head(uint16_t type, const Bytes &name, uint8_t flags = 0)
{
    Bytes b;
    agentx_put16(b, type, flags);
    agentx_put16(b, 0, flags);
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// The 20-byte header alone, announcing `payload_length` bytes.
inline Bytes agentx_pdu_header(uint8_t type, uint32_t session, uint32_t transaction,
                               uint32_t packet, uint32_t payload_length, uint8_t flags = 0)
{
    Bytes b = {1, type, flags, 0};
    agentx_put32(b, session, flags);
    agentx_put32(b, transaction, flags);
    agentx_put32(b, packet, flags);
    agentx_put32(b, payload_length, flags);
    return b;
}

// A whole PDU with the ids given.
inline Bytes agentx_pdu_ids(uint8_t type, uint32_t session, uint32_t transaction, uint32_t packet,
                            const Bytes &payload = {}, uint8_t flags = 0)
{
    return cat({agentx_pdu_header(type, session, transaction, packet,
                                  static_cast<uint32_t>(payload.size()), flags),
                payload});
}

// The usual sub-agent's PDU of the forward tests: sessionID 0x11,
// transactionID 0x22.
inline Bytes agentx_pdu(uint8_t type, uint32_t packet_id, const Bytes &payload = {},
                        bool network_order = false)
{
    return agentx_pdu_ids(type, 0x11, 0x22, packet_id, payload,
                          network_order ? AGENTX_NETWORK_BYTE_ORDER : 0);
}

// Open-PDU payload: timeout 5, a null identifier, the description.
inline Bytes open_payload(const std::string &descr, uint8_t flags = 0)
{
    return cat({{5, 0, 0, 0}, agentx_oid({}, flags), agentx_octets(descr, flags)});
}

// Register-PDU payload: timeout 0, priority 127, no range, the subtree.
inline Bytes register_payload(const std::vector<uint32_t> &subtree, uint8_t flags = 0)
{
    return cat({{0, 127, 0, 0}, agentx_oid(subtree, flags)});
}

// Response-PDU payload: sysUpTime, error, index, then `varbinds`.
inline Bytes response_payload(uint32_t uptime, uint16_t error, uint16_t index,
                              const Bytes &varbinds = {}, uint8_t flags = 0)
{
    Bytes b;
    agentx_put32(b, uptime, flags);
    agentx_put16(b, error, flags);
    agentx_put16(b, index, flags);
    b.insert(b.end(), varbinds.begin(), varbinds.end());
    return b;
}

// The variable bindings of a PDU, one after the other, in the PDU's byte
// order (network order unless set otherwise), names and OID values given as
// dotted text; pdu() puts them behind a header. The reverse tests' sub-agent
// sends its Notify-PDUs with sessionID 7, transactionID 0, packetID 1.
struct AgentxPdu {
    bool network_order = true;
    Bytes body;

    uint8_t flags() const { return network_order ? AGENTX_NETWORK_BYTE_ORDER : 0; }

    // Raw fields, for bindings that no well-formed PDU holds.
    AgentxPdu &u8(uint8_t v)
    {
        body.push_back(v);
        return *this;
    }
    AgentxPdu &u16(uint16_t v)
    {
        agentx_put16(body, v, flags());
        return *this;
    }
    AgentxPdu &u32(uint32_t v)
    {
        agentx_put32(body, v, flags());
        return *this;
    }
    AgentxPdu &oid(const std::string &dotted, bool compress = true)
    {
        Bytes o = agentx_oid(oid_parse(dotted), flags(), compress);
        body.insert(body.end(), o.begin(), o.end());
        return *this;
    }
    AgentxPdu &vb_head(uint16_t type, const std::string &name, bool compress = true)
    {
        Bytes h = varbind_head(type, agentx_oid(oid_parse(name), flags(), compress), flags());
        body.insert(body.end(), h.begin(), h.end());
        return *this;
    }
    // Integer, Counter32, Gauge32, TimeTicks.
    AgentxPdu &number(uint16_t type, const std::string &name, uint32_t value)
    {
        return vb_head(type, name).u32(value);
    }
    // OCTET STRING, IpAddress, Opaque.
    AgentxPdu &octets(uint16_t type, const std::string &name, const std::string &value)
    {
        vb_head(type, name);
        Bytes o = agentx_octets(value, flags());
        body.insert(body.end(), o.begin(), o.end());
        return *this;
    }
    AgentxPdu &objid(const std::string &name, const std::string &value)
    {
        return vb_head(6, name).oid(value);
    }
    // A binding with no value (Null and the exceptions) or a raw value.
    AgentxPdu &raw(uint16_t type, const std::string &name, const Bytes &value)
    {
        vb_head(type, name);
        body.insert(body.end(), value.begin(), value.end());
        return *this;
    }
    AgentxPdu &uptime(uint32_t ticks) { return number(67, "1.3.6.1.2.1.1.3.0", ticks); }
    AgentxPdu &trap_oid(const std::string &value) { return objid("1.3.6.1.6.3.1.1.4.1.0", value); }

    // The whole PDU: the header (`type`, the flags) and the bindings.
    Bytes pdu(uint8_t type = 12, uint32_t packet_id = 1) const
    {
        return agentx_pdu_ids(type, 7, 0, packet_id, body, flags());
    }
};

// The reverse tests' Notify-PDU: sysUpTime.0 = `uptime`, snmpTrapOID.0 =
// `trap_oid`, then whatever `more` adds to the bindings.
inline Bytes notify_pdu(const std::string &trap_oid, uint32_t uptime = 4321,
                        const std::function<void(AgentxPdu &)> &more = nullptr)
{
    AgentxPdu b;
    b.uptime(uptime).trap_oid(trap_oid);
    if (more)
        more(b);
    return b.pdu();
}

// Notify-PDU payload: sysUpTime.0 = `uptime`, snmpTrapOID.0 = `trap`, and
// sysName.0 = `text`.
inline Bytes notify_payload(uint32_t uptime, const std::vector<uint32_t> &trap,
                            const std::string &text, uint8_t flags = 0)
{
    Bytes up = varbind_head(67, agentx_oid({1, 3, 6, 1, 2, 1, 1, 3, 0}, flags), flags);
    agentx_put32(up, uptime, flags);
    return cat({up, varbind_head(6, agentx_oid({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, flags), flags),
                agentx_oid(trap, flags),
                varbind_head(4, agentx_oid({1, 3, 6, 1, 2, 1, 1, 5, 0}, flags), flags),
                agentx_octets(text, flags)});
}

// One binding of each AgentX value type, then an snmpTrapAddress.0 that a
// trap must not carry, then one more integer.
inline void every_value_type(AgentxPdu &b)
{
    b.number(2, "1.3.6.1.4.1.9.1", static_cast<uint32_t>(-7));
    b.number(65, "1.3.6.1.4.1.9.2", 4294967295u);
    b.number(66, "1.3.6.1.4.1.9.3", 4000000000u);
    b.number(67, "1.3.6.1.4.1.9.4", 150);
    b.octets(4, "1.3.6.1.4.1.9.5", std::string("A\0B", 3));
    b.octets(68, "1.3.6.1.4.1.9.6", std::string("\x01\x00\x02", 3));
    b.octets(64, "1.3.6.1.4.1.9.7", std::string("\xc6\x33\x64\x01", 4));
    b.objid("1.3.6.1.4.1.9.8", "1.3.6.1.4.1.232.0.11");
    b.raw(70, "1.3.6.1.4.1.9.9", {0, 0, 0, 1, 0, 0, 0, 2});
    b.raw(5, "1.3.6.1.4.1.9.10", {});
    b.octets(4, "1.3.6.1.6.3.18.1.4.0", "dropped");
    b.number(2, "1.3.6.1.4.1.9.11", 11);
}
