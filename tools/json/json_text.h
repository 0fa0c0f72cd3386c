// JSON text for the tools' machine-readable output: string literals,
// arrays and objects written out from values that are already JSON, and
// the reading back of the flat objects that bmcsim's event log holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A JSON string literal of `text` (quotes, backslashes and control
// characters escaped).
std::string json_quote(const std::string &text);
// A JSON array of the given JSON values.
std::string json_array(const std::vector<std::string> &values);
// A JSON object of the given members (names and JSON values).
std::string json_object(const std::vector<std::pair<std::string, std::string>> &members);

// The members of a flat JSON object, in the order written: the name and the
// value (a string unescaped, any other value as its text).
using JsonMembers = std::vector<std::pair<std::string, std::string>>;

// Reads the string literal whose opening quote is at text[pos] into `out`
// and leaves `pos` after its closing quote. \uXXXX gives the byte XXXX
// when it is below 0x100 (as json_quote() writes control bytes), '?'
// otherwise. False when the literal does not end.
bool json_string_read(const std::string &text, size_t &pos, std::string &out);
// Reads a line that holds one flat object ({"name":value,...}, blanks
// before it allowed) into `members`. False when it is not one; the members
// read before the fault are kept.
bool json_object_read(const std::string &line, JsonMembers &members);
