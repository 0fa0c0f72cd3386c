// The address of a trap destination, from its text in the host's SNMP
// configuration: what the trap sender sends to, and what `nuvctl check`
// looks up to warn about a destination that no trap reaches.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

// Destination port of every trap, whatever the configuration says.
constexpr uint16_t TRAP_PORT = 162;

// The socket address, port TRAP_PORT, that `text` names: an IPv4 address
// in dotted form, an IPv6 address (bare or in brackets), or a host name
// looked up now, for both families: its first IPv4 address, else its first
// IPv6 address. False when it names none.
bool trap_address_resolve(const std::string &text, sockaddr_storage *address, socklen_t *len);
