// Object identifiers as sub-identifiers and as dotted decimal text
// ("1.3.6.1.4.1.232.0.11"), without allocating: the reverse daemon keeps
// every identifier of a trap as numbers and writes its text only for a log
// line; nuvctl reads the identifiers of its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Parses `text` into at most `max` sub-identifiers of 32 bits at `out`:
// their count (0 for an empty text), or -1 when the text is no OID (an
// empty part, another character, a value over 32 bits) or has more than
// `max`.
template <typename T> long oid_scan(std::string_view text, T *out, size_t max)
{
    size_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        uint64_t value = 0;
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            if (value > UINT32_MAX)
                return -1;
            i++;
        }
        if (i == start || count == max)
            return -1;
        out[count++] = static_cast<T>(value);
        if (i < text.size()) {
            if (text[i] != '.' || i + 1 == text.size())
                return -1;
            i++;
        }
    }
    return static_cast<long>(count);
}

// Most characters that one sub-identifier adds to a dotted text: ten
// digits and a dot.
constexpr size_t OID_PART_TEXT_MAX = 11;

// Characters of the dotted text of the `count` sub-identifiers at `sub`.
size_t oid_text_length(const uint32_t *sub, size_t count);
// Writes that text at `out` (oid_text_length() bytes, no terminator);
// returns its end.
char *oid_print(char *out, const uint32_t *sub, size_t count);
// The same text as a string.
std::string oid_text(const uint32_t *sub, size_t count);
// True when the dotted text of `sub` holds the dotted text of the `parts`
// sub-identifiers at `pattern` (at least one) anywhere, decided on the
// numbers: "1.3.6.1.2.1.1.30" holds "1.3.6.1.2.1.1.3", "4294966061" holds
// "6061".
bool oid_text_contains(const uint32_t *sub, size_t count, const uint32_t *pattern, size_t parts);
