// JSON text for the tools' machine-readable output: string literals,
// arrays and objects written out from values that are already JSON.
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
