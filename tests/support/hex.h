// Bytes as hexadecimal text and back, the one pair of every test: the
// emulator's control requests ("inject 3 0c00...") and event lines, and
// expected bytes written out by hand.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The value of one hex digit of either case; -1 for any other character.
inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Lower-case digits, two per byte, no separators.
inline std::string to_hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0f];
    }
    return s;
}

// The bytes of `text`: pairs of digits of either case, blanks between
// bytes skipped. Anything else, or a digit without its pair, throws
// std::invalid_argument (a test that meets it fails, naming the text).
inline std::vector<uint8_t> from_hex(const std::string &text)
{
    auto digit = [&](char c) {
        int d = hex_digit(c);
        if (d < 0)
            throw std::invalid_argument("not hexadecimal: \"" + text + "\"");
        return d;
    };
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')
            continue;
        if (i + 1 >= text.size())
            throw std::invalid_argument("odd number of digits: \"" + text + "\"");
        bytes.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        i++;
    }
    return bytes;
}
