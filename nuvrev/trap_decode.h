// Trap decoding: an AgentX Notify-PDU (RFC 2741), from the BMC or from the
// management agent, turned into one trap for the host's trap destinations.
// Identifiers stay numbers: their dotted text is written only for a log
// line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/packet.h"

// Longest OID text kept (it is held in 256 bytes): an identifier whose
// text would be longer is not decoded.
constexpr size_t OID_TEXT_MAX = 255;
// Most value bytes shown in the hexadecimal rendering of the debug log.
constexpr size_t HEX_DUMP_MAX = 127;

// Bindings that carry the trap's metadata, found by name: the dotted text of
// the name holds the text of one of these anywhere.
constexpr uint32_t OID_SYS_UPTIME[] = {1, 3, 6, 1, 2, 1, 1, 3};
constexpr uint32_t OID_SNMP_TRAP_OID[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1};
constexpr uint32_t OID_SNMP_TRAP_COMMUNITY[] = {1, 3, 6, 1, 6, 3, 18, 1, 4};

// Where the sub-identifiers of one identifier lie in DecodedTrap::subids.
struct OidSpan {
    uint32_t at = 0;
    uint32_t len = 0;
};

// One binding to forward, in the PDU's order. A string value is not
// copied: it stays in the PDU, which outlives the trap.
struct TrapBinding {
    OidSpan name;
    uint16_t vbtype;      // one of the forwarded AgentX types
    uint32_t number;      // INTEGER, Counter32, Gauge32, TimeTicks
    OidSpan oid;          // OBJECT IDENTIFIER: the value
    const uint8_t *bytes; // OCTET STRING, Opaque: every byte; IpAddress: 4 bytes
    uint32_t bytes_len;
};

// One decoded Notify-PDU.
struct DecodedTrap {
    std::vector<uint32_t> subids;      // every identifier's sub-identifiers, back to back
    OidSpan trapOid;                   // notification identifier; empty when none
    uint32_t timestamp = 0;            // sysUpTime in hundredths of a second
    std::vector<TrapBinding> bindings; // the data bindings
};

// Decodes the `length` bytes at `pdu` into `trap`. Never reads beyond
// `length`; a binding that would reach beyond it ends the walk.
void trap_decode(const uint8_t *pdu, size_t length, DecodedTrap *trap);

// Adds the `count` sub-identifiers at `sub` to `trap`; where they lie.
OidSpan trap_oid_add(DecodedTrap *trap, const uint32_t *sub, size_t count);
// The sub-identifiers of `span` (valid until the next trap_oid_add).
inline const uint32_t *trap_oid_subids(const DecodedTrap &trap, OidSpan span)
{
    return trap.subids.data() + span.at;
}
// The dotted text of `span`.
std::string trap_oid_text(const DecodedTrap &trap, OidSpan span);
