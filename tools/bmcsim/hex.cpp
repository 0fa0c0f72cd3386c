/*
 * Converts bytes to hex text and back, and names to single words and back. The two decoders clear
 * their output first and may leave a part of the result in it when they return false.
 */
#include "tools/bmcsim/hex.h"

namespace
{

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string hex_encode(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0f];
    }
    return s;
}

bool hex_decode(const std::string &text, std::vector<uint8_t> &out)
{
    out.clear();
    size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    // The first digit of a byte waiting for its second, or -1 between bytes.
    int high = -1;
    for (; i < text.size(); i++) {
        char c = text[i];
        // A separator may not split a byte: "01 02" is accepted, "0 1 02" is not.
        if (c == ' ' || c == ':' || c == '-' || c == '\t') {
            if (high >= 0)
                return false;
            continue;
        }
        int d = hex_digit(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A waiting digit means an odd count. Empty text, or "0x" alone, succeeds with no bytes.
    return high < 0;
}

std::string name_escape(const std::string &name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Unsigned, so that a byte from 0x80 up does not become a negative index into the digits.
    for (unsigned char c : name) {
        // Escaping '%' itself keeps the result reversible: "A B%" becomes "A%20B%25".
        if (c > 0x20 && c < 0x7f && c != '%') {
            s += static_cast<char>(c);
        } else {
            s += '%';
            s += digits[c >> 4];
            s += digits[c & 0x0f];
        }
    }
    return s;
}

bool name_unescape(const std::string &word, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < word.size(); i++) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // Both digits must lie inside the word, so "%4" at its end is refused.
        if (i + 2 >= word.size())
            return false;
        int h = hex_digit(word[i + 1]);
        int l = hex_digit(word[i + 2]);
        if (h < 0 || l < 0)
            return false;
        out += static_cast<char>(h << 4 | l);
        i += 2;
    }
    return true;
}
