// Dotted decimal OID texts ("1.3.6.1.4.1.232.0.11") read into
// sub-identifiers, without allocating: the reverse daemon reads every
// binding name and OID value of a trap this way.
#pragma once

#include <cstddef>
#include <cstdint>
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
