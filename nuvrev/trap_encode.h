// Trap encoding: the SNMPv1 message (RFC 1157) of one decoded trap for one
// community, in BER, laid out byte for byte as net-snmp's encoder lays it
// out (the shortest lengths and numbers; an identifier of no
// sub-identifiers as two zero bytes, one of a single sub-identifier as that
// number; the library's default enterprise for a trap without one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvrev/trap_decode.h"

// The SNMPv1 identity of a notification identifier: the six standard trap
// OIDs (1.3.6.1.6.3.1.1.5.1 to .6) give generic-trap 0 to 5, specific-trap
// 0 and the enterprise snmpTraps; any other gives generic-trap 6, the last
// sub-identifier as specific-trap, and the rest as enterprise, less a
// trailing 0.
struct TrapIdentity {
    std::vector<uint32_t> enterprise;
    long generic;
    long specific;
};

// What the Trap-PDU carries besides the trap's bindings.
struct TrapHeader {
    const TrapIdentity *identity; // an empty enterprise: the library's default
    uint8_t agent[4];             // agent-addr, in network order
    uint32_t timestamp;
};

// The message of `trap` with `header` and `community`, into `out`; false
// (and `out` left empty) when it would be longer than `max` bytes. Every
// identifier must have a BER encoding (oid_encodable, nuvrev/trap_send.h).
bool trap_encode(const DecodedTrap &trap, const TrapHeader &header, const std::string &community,
                 size_t max, std::vector<uint8_t> *out);
