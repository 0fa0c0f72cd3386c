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

// Why a text names no destination, as the trap sender's error line and
// `nuvctl check` say it.
constexpr const char *TRAP_ADDRESS_UNKNOWN = "no such host or address";
constexpr const char *TRAP_ADDRESS_NO_INTERFACE = "its scope names no interface";
constexpr const char *TRAP_ADDRESS_NO_SCOPE =
    "a link-local address needs its interface (address%interface)";
constexpr const char *TRAP_ADDRESS_SCOPE_UNUSED = "a scope is only for a link-local address";

// The socket address, port TRAP_PORT, that `text` names: an IPv4 address
// in dotted form, an IPv6 address (bare or in brackets, with its scope
// after a '%': an interface name or number), or a host name looked up now,
// for both families: its first IPv4 address, else its first IPv6 address.
// A link-local address (unicast, or multicast of link or interface scope)
// needs its scope: without one the kernel would send it out of whichever
// interface's route comes first. False when it names none, with *why (when
// given) one of the reasons above.
bool trap_address_resolve(const std::string &text, sockaddr_storage *address, socklen_t *len,
                          const char **why = nullptr);
