// AgentX PDU pieces (RFC 2741) for the emulator's tests: object
// identifiers, octet strings and the payloads of the PDUs a sub-agent sends.
#pragma once

#include "tests/system/bmcsim_system.h"

#include <string>
#include <vector>

// Appends a 32-bit field in the order that `flags` names.
inline void append32(Bytes &b, uint32_t v, uint8_t flags = 0)
{
    size_t at = b.size();
    b.resize(at + 4);
    if (flags & 0x10)
        put_be32(&b[at], v);
    else
        put_le32(&b[at], v);
}

// An object identifier, with 1.3.6.1.X folded into the prefix byte.
inline Bytes agentx_oid(const std::vector<uint32_t> &oid, uint8_t flags = 0)
{
    size_t first = 0;
    uint8_t prefix = 0;
    if (oid.size() > 5 && oid[0] == 1 && oid[1] == 3 && oid[2] == 6 && oid[3] == 1 && oid[4] > 0 &&
        oid[4] < 256) {
        prefix = static_cast<uint8_t>(oid[4]);
        first = 5;
    }
    Bytes b = {static_cast<uint8_t>(oid.size() - first), prefix, 0, 0};
    for (size_t i = first; i < oid.size(); i++)
        append32(b, oid[i], flags);
    return b;
}

inline Bytes agentx_octets(const std::string &s, uint8_t flags = 0)
{
    Bytes b;
    append32(b, static_cast<uint32_t>(s.size()), flags);
    b.insert(b.end(), s.begin(), s.end());
    b.resize((b.size() + 3) / 4 * 4, 0);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Open-PDU payload: timeout 5, a null identifier, the description.
inline Bytes open_payload(const std::string &descr, uint8_t flags = 0)
{
    return cat({{5, 0, 0, 0}, {0, 0, 0, 0}, agentx_octets(descr, flags)});
}

// Register-PDU payload: timeout 0, priority 127, no range, the subtree.
inline Bytes register_payload(const std::vector<uint32_t> &subtree)
{
    return cat({{0, 127, 0, 0}, agentx_oid(subtree)});
}

// Response-PDU payload: sysUpTime, error, index, then `varbinds`.
inline Bytes response_payload(uint32_t uptime, uint16_t error, uint16_t index,
                              const Bytes &varbinds = {}, uint8_t flags = 0)
{
    Bytes b;
    append32(b, uptime, flags);
    if (flags & 0x10)
        b.insert(b.end(), {static_cast<uint8_t>(error >> 8), static_cast<uint8_t>(error),
                           static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)});
    else
        b.insert(b.end(), {static_cast<uint8_t>(error), static_cast<uint8_t>(error >> 8),
                           static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)});
    b.insert(b.end(), varbinds.begin(), varbinds.end());
    return b;
}

// A variable binding head: type, reserved, name.
inline Bytes varbind_head(uint16_t type, const Bytes &name, uint8_t flags = 0)
{
    Bytes b(4 + name.size(), 0);
    if (flags & 0x10) {
        b[0] = static_cast<uint8_t>(type >> 8);
        b[1] = static_cast<uint8_t>(type);
    } else {
        put_le16(&b[0], type);
    }
    std::copy(name.begin(), name.end(), b.begin() + 4);
    return b;
}

// Notify-PDU payload: sysUpTime.0 = `uptime`, snmpTrapOID.0 = `trap`, and a
// sysName.0 string `text`.
inline Bytes notify_payload(uint32_t uptime, const std::vector<uint32_t> &trap,
                            const std::string &text, uint8_t flags = 0)
{
    Bytes up = varbind_head(67, agentx_oid({1, 3, 6, 1, 2, 1, 1, 3, 0}, flags), flags);
    append32(up, uptime, flags);
    return cat({up, varbind_head(6, agentx_oid({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, flags), flags),
                agentx_oid(trap, flags),
                varbind_head(4, agentx_oid({1, 3, 6, 1, 2, 1, 1, 5, 0}, flags), flags),
                agentx_octets(text, flags)});
}

// The PDU of an AgentX packet from the BMC (its agentx_resp_len bytes at
// offset 16), empty when the packet is not one.
inline Bytes packet_pdu(const Bytes &pkt)
{
    if (pkt.size() < 16)
        return {};
    return slice(pkt, 16, get_le32(&pkt[12]));
}
