// Trap sending: one decoded trap goes out as one SNMPv1 Trap-PDU (RFC 1157)
// to each trap destination of the host. net-snmp builds the Trap-PDU and
// encodes the message, once per trap and community; each destination's
// datagram leaves on a UDP socket of its own, made for that one send. The
// trap speaks for the host: its agent-addr is the host's management address.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "nuvrev/trap_decode.h"
#include "proxy/trap_address.h"

struct snmp_pdu;

// Largest SNMP message sent (a UDP datagram's payload).
constexpr size_t TRAP_MESSAGE_MAX = 65507;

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

// The variable bindings of one Trap-PDU, laid out by the daemon in the
// library's structures, with their own copies of the names and values.
struct TrapVarbinds;
struct TrapVarbindsFree {
    void operator()(TrapVarbinds *varbinds) const;
};
using TrapVarbindsPtr = std::unique_ptr<TrapVarbinds, TrapVarbindsFree>;

// Frees a Trap-PDU and its bindings: those the daemon laid out are taken
// off the PDU first, so that the library frees only what it made.
struct TrapPduFree {
    TrapVarbindsPtr varbinds;
    void operator()(snmp_pdu *pdu) const;
};
// A Trap-PDU, ready for the library's encoding.
using TrapPdu = std::unique_ptr<snmp_pdu, TrapPduFree>;

// One trap encoded for one community: `error` is 0, or the library's error
// number when the message could not be made (SNMPERR_TOO_LONG beyond
// TRAP_MESSAGE_MAX bytes).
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
// The Trap-PDU of one trap, or null when it cannot be sent: its
// notification identifier is no OID of at least two sub-identifiers, or an
// identifier it would carry has no BER encoding, or a binding cannot be
// encoded (these two are logged).
TrapPdu trap_pdu_build(const DecodedTrap &trap);
// The SNMPv1 message carrying `pdu` with `community`.
TrapMessage trap_message_build(snmp_pdu *pdu, const std::string &community);

// Sets the library up once: no configuration file, no MIB, nothing printed,
// messages encoded back to front (as its own set-up, never run, would).
void trap_send_init();

// Sends one trap to every destination, in configuration order. Always 1.
int send_trap_to_dests(const DecodedTrap &trap);
// Sends `message` (null when the trap cannot be sent) to one destination on
// a UDP socket of its own: true when the datagram left.
bool send_trap_to_dest(const TrapMessage *message, const TrapTarget &target, const char *address,
                       const char *trapOid);
