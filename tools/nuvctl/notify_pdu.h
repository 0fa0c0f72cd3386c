// The AgentX Notify-PDU that the host's management agent sends on the
// reverse daemon's agent trap socket: version 1, flags 0 (fields
// little-endian), sysUpTime.0, snmpTrapOID.0, then the caller's bindings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The largest PDU the agent sends in one block.
constexpr size_t NOTIFY_PDU_MAX = 4080;

// One variable binding from its text form: an OID in dotted form, a type
// letter and the value.
//   i INTEGER, u Gauge32, c Counter32, t TimeTicks (numbers),
//   a IpAddress (dotted IPv4), o OBJECT IDENTIFIER (dotted),
//   s OCTET STRING (the text), x OCTET STRING (hex digits, see hex_parse),
//   n Null (any value).
struct NotifyBinding {
    std::string name;
    std::string type; // one letter
    std::string value;
};

// Most sub-identifiers of an OID in AgentX.
constexpr size_t NOTIFY_OID_MAX = 128;

// Parses a dotted OID ("1.3.6..." or ".1.3.6..."), two to NOTIFY_OID_MAX
// sub-identifiers of 32 bits. False on anything else.
bool notify_parse_oid(const std::string &text, std::vector<uint32_t> &oid);

// What keeps `text` from being an OID that notify_parse_oid() takes ("is
// not an OID", "has 136 sub-identifiers, more than 128 ..."), or "".
std::string notify_oid_fault(const std::string &text);

// Builds the PDU; false with `err` naming the binding that is wrong (by its
// place, from 1), its field and the field's value.
bool notify_build(const std::string &trap_oid, uint32_t uptime,
                  const std::vector<NotifyBinding> &bindings, std::vector<uint8_t> &pdu,
                  std::string &err);
