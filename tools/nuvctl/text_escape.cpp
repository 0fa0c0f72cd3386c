/*
 * Makes strings fit for printing by walking them one UTF-8 character at a time. utf8_length()
 * decides what counts as a character, and both text_escape() and text_utf8() rely on it;
 * text_columns() and text_cut() merely count the bytes that are not continuation bytes, so they
 * expect valid UTF-8.
 */
#include "tools/nuvctl/text_escape.h"

#include <cstdio>
#include <cstring>

namespace
{

const char REPLACEMENT[] = "\xef\xbf\xbd"; // U+FFFD

// The length of the UTF-8 character at text[i] (1 to 4), or 0 when the
// bytes there are none: a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF or a character cut short.
size_t utf8_length(const std::string &text, size_t i)
{
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = at(i);
    if (c < 0x80)
        return 1;
    size_t n = c >= 0xc2 && c <= 0xdf   ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    if (n == 0 || i + n > text.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        if ((at(i + k) & 0xc0) != 0x80)
            return 0;
    }
    // The second byte has a narrower range after four lead bytes: e0 80 would be overlong, ed a0 a
    // surrogate, f4 90 past U+10FFFF.
    unsigned char c1 = at(i + 1);
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) ||
        (c == 0xf4 && c1 > 0x8f))
        return 0;
    return n;
}

// A C1 control (U+0080 to U+009F), which some terminals obey.
bool c1_control(const std::string &text, size_t i, size_t n)
{
    return n == 2 && static_cast<unsigned char>(text[i]) == 0xc2 &&
           static_cast<unsigned char>(text[i + 1]) < 0xa0;
}

void put_hex(std::string &out, unsigned char c)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "\\x%02x", c);
    out += buf;
}

} // namespace

std::string text_escape(const std::string &text, const char *also)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8_length(text, i);
        if (c == '\\') {
            out += "\\\\";
        } else if (n == 0 || c < 0x20 || c == 0x7f || (c != 0 && strchr(also, c) != nullptr)) {
            put_hex(out, c);
            n = 1;
        } else if (c1_control(text, i, n)) {
            // Both bytes are escaped: c2 85 becomes \xc2\x85.
            put_hex(out, c);
            put_hex(out, static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string text_utf8(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_length(text, i);
        if (n == 0) {
            out += REPLACEMENT;
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

size_t text_columns(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    return n;
}

std::string text_cut(const std::string &text, size_t columns)
{
    if (text_columns(text) <= columns)
        return text;
    // "abcdef" cut to 5 columns keeps 2 characters and gives "ab..."; below 3 columns only dots
    // remain.
    const size_t dots = columns >= 3 ? 3 : columns;
    size_t keep = columns - dots;
    size_t i = 0;
    for (size_t seen = 0; i < text.size(); i++) {
        bool starts = (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
        if (starts && seen++ == keep)
            break;
    }
    return text.substr(0, i) + std::string(dots, '.');
}
