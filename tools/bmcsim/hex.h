// Hexadecimal text for packet bytes (event log, control commands, NVRAM file)
// and the escaped form of NVRAM variable names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lower-case hex digits, two per byte, no separators.
std::string hex_encode(const uint8_t *data, size_t len);
// Parses hex digits; blanks, ':' and '-' between bytes are skipped, and a
// leading "0x" is allowed. Returns false on any other character or an odd
// number of digits.
bool hex_decode(const std::string &text, std::vector<uint8_t> &out);

// A name as one word: bytes 0x21..0x7e except '%' as themselves, any other
// byte as %HH.
std::string name_escape(const std::string &name);
// Reverses name_escape(); false on a malformed %HH.
bool name_unescape(const std::string &word, std::string &out);
