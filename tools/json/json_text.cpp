#include "tools/json/json_text.h"

#include <cstdio>

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_array(const std::vector<std::string> &values)
{
    std::string out = "[";
    for (size_t i = 0; i < values.size(); i++)
        out += (i > 0 ? "," : "") + values[i];
    return out + "]";
}

std::string json_object(const std::vector<std::pair<std::string, std::string>> &members)
{
    std::string out = "{";
    for (size_t i = 0; i < members.size(); i++)
        out += (i > 0 ? "," : "") + json_quote(members[i].first) + ":" + members[i].second;
    return out + "}";
}
