// nuvctl's NVRAM command: `nvram get NAME` and `nvram set NAME HEX`, each
// on a BMC channel of its own, through the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest value `nvram get` asks for (what one pass-through answer holds).
constexpr size_t NVRAM_GET_MAX = 496;
// Size asked for when no --size is given.
constexpr size_t NVRAM_GET_DEFAULT = 256;

// Reads variable `name` (at most `size` bytes) on a channel of its own.
// 0 with `status` (the BMC's NVRAM status) and `value` set; -1 with `err`
// saying why the exchange did not happen.
int nvram_read(const char *name, size_t size, uint8_t &status, std::vector<uint8_t> &value,
               std::string &err);
// Writes variable `name` on a channel of its own. 0 with `status` set;
// -1 with `err`.
int nvram_write(const char *name, const std::vector<uint8_t> &value, uint8_t &status,
                std::string &err);

// Parses hex digits, two per byte, as snmptrap takes them and more: "0x"
// or "0X" in front, and blanks or ':' before, between and after the pairs
// ("de ad be ef", "DE:AD"), never inside one. False on any other text.
bool hex_parse(const std::string &text, std::vector<uint8_t> &out);
// Lower-case hex, two digits per byte.
std::string hex_text(const std::vector<uint8_t> &bytes);

// `nvram get NAME [--size N]` / `nvram set NAME HEX`: argv[0] is "nvram".
int nvram_main(int argc, char **argv);
