// The BMC's NVRAM variables: named byte strings, kept in memory and, when a
// file is given, rewritten to it after every change so that they survive a
// restart of the emulator. File format: one variable per line, the name in
// the escaped form of name_escape(), one blank, the value in hex.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Longest value a variable may hold: a get answer carrying it must still fit
// in one 4096-byte packet (11 bytes of KCS header, 4 of NVRAM answer).
constexpr size_t NVRAM_MAX_VALUE = 4096 - 15;

extern std::map<std::string, std::vector<uint8_t>> g_nvram;
// The backing file, "" for memory only.
extern std::string g_nvram_file;

// Loads the variables from `path` and makes it the backing file. A missing
// file is an empty store. Returns 0, or -1 with `err` set.
int nvram_load(const std::string &path, std::string &err);
// Stores (or replaces) one variable and rewrites the backing file.
// Returns 0, or -1 when the file could not be rewritten (the value is kept
// in memory all the same).
int nvram_set(const std::string &name, const std::vector<uint8_t> &value);
// Removes a variable; 1 if it existed, 0 if not, -1 on a file error.
int nvram_del(const std::string &name);
// The stored value, or null.
const std::vector<uint8_t> *nvram_get(const std::string &name);
