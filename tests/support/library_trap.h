// The trap's message as net-snmp builds and encodes it: the reference of
// the daemon's own encoder (nuvrev/trap_encode.h) in the tests. The
// Trap-PDU is laid out in the library's structures and encoded by
// snmp_build(), back to front, as the daemon did before it encoded the
// message itself; the refusals are the daemon's (trap_sendable).
#pragma once

#include <memory>
#include <string>

#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_send.h"

struct snmp_pdu;

// The variable bindings of one Trap-PDU, laid out in the library's
// structures, with their own copies of the names and values.
struct TrapVarbinds;
struct TrapVarbindsFree {
    void operator()(TrapVarbinds *varbinds) const;
};
using TrapVarbindsPtr = std::unique_ptr<TrapVarbinds, TrapVarbindsFree>;

// Frees a Trap-PDU and its bindings: those laid out here are taken off the
// PDU first, so that the library frees only what it made.
struct LibraryTrapPduFree {
    TrapVarbindsPtr varbinds;
    void operator()(snmp_pdu *pdu) const;
};
using LibraryTrapPdu = std::unique_ptr<snmp_pdu, LibraryTrapPduFree>;

// Sets the library up once: no configuration file, no MIB, nothing printed,
// messages encoded back to front (as its own set-up, never run, would).
void library_trap_init();
// The Trap-PDU of one trap (host_ipaddress its agent-addr), or null when
// the daemon refuses the trap.
LibraryTrapPdu library_trap_pdu(const DecodedTrap &trap);
// The SNMPv1 message carrying `pdu` with `community`, by snmp_build();
// SNMPERR_TOO_LONG beyond TRAP_MESSAGE_MAX bytes.
TrapMessage library_trap_message(snmp_pdu *pdu, const std::string &community);
// The library's text for its error number `error`.
std::string library_error_text(int error);
