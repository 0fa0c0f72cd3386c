/*
 * Writing and reading are both single passes over a string, with no state kept between calls.
 * json_quote() escapes raw bytes, while json_array() and the values of json_object() go in as
 * given, so callers nest by passing one writer's result to another. json_object_read() walks a
 * line with one position and hands it to json_string_read(), which moves it past each literal.
 */
#include "tools/json/json_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped; they pass
    // through unchanged.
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

// On failure `pos` stays where it was, though `out` may hold the part already read.
bool json_string_read(const std::string &text, size_t &pos, std::string &out)
{
    out.clear();
    size_t p = pos + 1;
    for (;;) {
        // A run without escapes (a packet's hex, most texts) is copied whole.
        size_t quote = text.find('"', p);
        if (quote == std::string::npos)
            return false;
        // A backslash before the quote may mean that the quote is escaped. For a\"b" the run "a"
        // is copied, the escape adds the quote, and the search starts again at b.
        const void *esc = memchr(text.data() + p, '\\', quote - p);
        if (esc == nullptr) {
            out.append(text, p, quote - p);
            pos = quote + 1;
            return true;
        }
        size_t e = static_cast<size_t>(static_cast<const char *>(esc) - text.data());
        out.append(text, p, e - p);
        if (e + 1 >= text.size())
            return false;
        char c = text[e + 1];
        p = e + 2;
        if (c == 'u') {
            if (e + 6 > text.size())
                return false;
            unsigned long v = strtoul(text.substr(e + 2, 4).c_str(), nullptr, 16);
            out += v < 0x100 ? static_cast<char>(v) : '?';
            p = e + 6;
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else {
            out += c;
        }
    }
}

bool json_object_read(const std::string &line, JsonMembers &members)
{
    members.clear();
    size_t pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos || line[pos] != '{')
        return false;
    pos++;
    while (pos < line.size()) {
        if (line[pos] == '}')
            return true;
        if (line[pos] == ',' || line[pos] == ' ') {
            pos++;
            continue;
        }
        std::string name;
        if (line[pos] != '"' || !json_string_read(line, pos, name))
            return false;
        if (pos >= line.size() || line[pos] != ':')
            return false;
        pos++;
        std::string value;
        if (pos < line.size() && line[pos] == '"') {
            if (!json_string_read(line, pos, value))
                return false;
        } else {
            // The value ends at the next comma or brace, which is why nested values cannot be
            // read. The terminator is left for the loop: {"n":12} gives 12 and stops on the brace.
            size_t end = line.find_first_of(",}", pos);
            if (end == std::string::npos)
                return false;
            value = line.substr(pos, end - pos);
            pos = end;
        }
        members.emplace_back(std::move(name), std::move(value));
    }
    return false;
}
