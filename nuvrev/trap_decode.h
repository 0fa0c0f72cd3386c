// Trap decoding: an AgentX Notify-PDU (RFC 2741), from the BMC or from the
// management agent, turned into one trap for the host's trap destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/packet.h"

// Longest OID text kept (it is held in 256 bytes).
constexpr size_t OID_TEXT_MAX = 255;
// Most value bytes shown in the hexadecimal rendering of the debug log.
constexpr size_t HEX_DUMP_MAX = 127;

// Bindings that carry the trap's metadata, found by substring.
constexpr const char *OID_SYS_UPTIME = "1.3.6.1.2.1.1.3";
constexpr const char *OID_SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1";
constexpr const char *OID_SNMP_TRAP_COMMUNITY = "1.3.6.1.6.3.18.1.4";

// One binding to forward, in the PDU's order.
struct TrapBinding {
    std::string name;           // OID text of the name
    uint16_t vbtype;            // one of the forwarded AgentX types
    uint32_t number;            // INTEGER, Counter32, Gauge32, TimeTicks
    std::string oid;            // OBJECT IDENTIFIER: OID text of the value
    std::vector<uint8_t> bytes; // OCTET STRING, Opaque: every byte; IpAddress: 4 bytes
};

// One decoded Notify-PDU.
struct DecodedTrap {
    std::string trapOid;               // notification identifier, empty when none
    uint32_t timestamp = 0;            // sysUpTime in hundredths of a second
    std::vector<TrapBinding> bindings; // the data bindings
};

// Decodes the `length` bytes at `pdu` into `trap`. Never reads beyond
// `length`; a binding that would reach beyond it ends the walk.
void trap_decode(const uint8_t *pdu, size_t length, DecodedTrap *trap);
