// Trap sending: one decoded trap goes out as one SNMPv1 Trap-PDU (RFC 1157)
// to each trap destination of the host, through net-snmp's library. The
// trap speaks for the host: its agent-addr is the host's management address.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "nuvrev/trap_decode.h"

struct snmp_pdu;

// Destination port of every trap, whatever the configuration says.
constexpr uint16_t TRAP_PORT = 162;
// Largest SNMP message the library is let build (a UDP datagram's payload).
constexpr size_t TRAP_MESSAGE_MAX = 65507;

// One destination as the sender uses it: where the datagram goes and the
// community it carries. `valid` is false when the address text named no
// IPv4 host.
struct TrapTarget {
    bool valid;
    sockaddr_in address;
    std::string community;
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

// Parses dotted decimal text ("1.3.6.1"); false unless every part is a
// number below 2^32.
bool oid_parse(const std::string &text, std::vector<uint32_t> *oid);
// The identity of `notification`; false when it has fewer than two
// sub-identifiers (such a trap cannot be sent).
bool trap_identity(const std::vector<uint32_t> &notification, TrapIdentity *identity);
// The agent-addr of every trap: host_ipaddress, or 0.0.0.0 when it is empty
// or is no IPv4 address.
in_addr trap_agent_address();

// Sets the library up once: no configuration file, no MIB, nothing printed.
void trap_send_init();

// Sends one trap to every destination, in configuration order. Always 1.
int send_trap_to_dests(const std::string &trapOid, uint32_t timestamp,
                       const std::vector<TrapBinding> &bindings);
// Sends `pdu` (null when the trap cannot be sent) to one destination through
// a session of its own.
void send_trap_to_dest(const snmp_pdu *pdu, const TrapTarget &target, const char *address,
                       const char *trapOid);
