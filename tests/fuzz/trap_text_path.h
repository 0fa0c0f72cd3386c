// The trap path as it was before identifiers travelled as numbers: the
// decoder wrote every name and OID value as dotted text, found the metadata
// bindings and the reset mark in those texts, and the sender scanned them
// back into sub-identifiers. Kept as the reference of trap_decode_fuzz: for
// every PDU the daemon's datagram must be the one this path built, unless
// an identifier in it has no BER encoding (the library rewrote or refused
// those; the daemon refuses the trap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvrev/trap_send.h"

struct TextBinding {
    std::string name;
    uint16_t vbtype;
    uint32_t number;
    std::string oid;
    std::vector<uint8_t> bytes;
};

struct TextTrap {
    std::string trapOid;
    uint32_t timestamp = 0;
    std::vector<TextBinding> bindings;
};

// The decoding of the `length` bytes at `pdu`, by texts.
void text_path_decode(const uint8_t *pdu, size_t length, TextTrap *trap);
// Its reset mark: "6061" anywhere in the trap OID's text.
bool text_path_reset(const TextTrap &trap);
// Its Trap-PDU, or null when it was not sent.
TrapPdu text_path_pdu(const TextTrap &trap);
// True when one of the texts the library would encode (the enterprise, a
// name, an OID value) has no BER encoding: a first arc above 2, or a
// second of 40 or more under a first of 0 or 1.
bool text_path_has_unencodable(const TextTrap &trap);
