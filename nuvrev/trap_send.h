// Trap sending: one decoded trap goes out as one SNMPv1 Trap-PDU (RFC 1157)
// to each trap destination of the host. The message is encoded once per
// trap and community (nuvrev/trap_encode.h), as net-snmp encodes it; each
// destination's datagram leaves on a UDP socket of its own, made for that
// one send. The trap speaks for the host: its agent-addr is the host's
// management address.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_encode.h"
#include "proxy/trap_address.h"

// Largest SNMP message sent (a UDP datagram's payload).
constexpr size_t TRAP_MESSAGE_MAX = 65507;
// Most sub-identifiers of an identifier a trap may carry (net-snmp's
// MAX_OID_LEN; the decoder keeps none longer than (OID_TEXT_MAX + 1) / 2).
constexpr size_t OID_SUB_MAX = 128;

// One destination as the sender uses it: where the datagram goes and the
// community it carries. `valid` is false when the address text names no
// IPv4 or IPv6 address and no host name that resolves to one.
struct TrapTarget {
    bool valid;
    sockaddr_storage address; // AF_INET or AF_INET6, port TRAP_PORT
    socklen_t address_len;
    std::string community;
    const char *why; // not valid: why the address names no destination
};

// A message that would pass TRAP_MESSAGE_MAX bytes: net-snmp's number for
// it (SNMPERR_TOO_LONG) and its text, which the sender's error line gives
// as it did when the library encoded the traps.
constexpr int TRAP_MESSAGE_TOO_LONG = -5;
constexpr const char *TRAP_MESSAGE_TOO_LONG_TEXT = "Too long";

// One trap encoded for one community: `error` is 0, or
// TRAP_MESSAGE_TOO_LONG when the message could not be made.
struct TrapMessage {
    int error;
    std::vector<uint8_t> bytes;
};

// The identity of the `count` sub-identifiers at `notification`; false
// when it has fewer than two (such a trap cannot be sent).
bool trap_identity(const uint32_t *notification, size_t count, TrapIdentity *identity);
// Whether the `count` sub-identifiers at `sub` have a BER encoding: the
// first two go into one number, 40 times the first plus the second, so the
// first must be 0, 1 or 2, and the second below 40 under a first of 0 or 1.
// (The library writes 1.40 as 2.0.) The null identifier and one of a single
// sub-identifier up to 2 are encoded as they always were.
bool oid_encodable(const uint32_t *sub, size_t count);
// The agent-addr of every trap: host_ipaddress, or 0.0.0.0 when it is empty
// or is no IPv4 address.
in_addr trap_agent_address();

// The destination at `address`, through trap_address_resolve()
// (proxy/trap_address.h): an IPv4 address in dotted form, an IPv6 address
// (bare or in brackets), or a host name resolved now, to its first IPv4
// address, else to its first IPv6 address.
TrapTarget trap_target(const std::string &address, const std::string &community);
// Whether `trap` can be sent, and its identity: false when its
// notification identifier is no OID of at least two sub-identifiers, or an
// identifier it would carry has no BER encoding, or a binding cannot be
// encoded (not of a forwarded type, or an identifier of more than
// OID_SUB_MAX sub-identifiers); the last two are logged. Each refusal is counted.
bool trap_sendable(const DecodedTrap &trap, TrapIdentity *identity);
// The SNMPv1 message of a trap that can be sent, for `community`.
TrapMessage trap_message_make(const DecodedTrap &trap, const TrapIdentity &identity,
                              const std::string &community);

// Sends one trap to every destination, in configuration order. Always 1.
int send_trap_to_dests(const DecodedTrap &trap);
// Sends `message` (null when the trap cannot be sent) to one destination on
// a UDP socket of its own: true when the datagram left.
bool send_trap_to_dest(const TrapMessage *message, const TrapTarget &target, const char *address,
                       const char *trapOid);
