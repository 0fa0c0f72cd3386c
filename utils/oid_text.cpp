#include "utils/oid_text.h"

#include "utils/decimal_text.h"

namespace
{

// Decimal digits of `v`, and 10 to that power.
size_t oid_digits(uint32_t v, uint64_t *power)
{
    size_t n = 1;
    uint64_t p = 10;
    while (p <= v) {
        p *= 10;
        n++;
    }
    if (power != nullptr)
        *power = p;
    return n;
}

// The digits of `v` end with those of `tail`.
bool oid_ends_with(uint32_t v, uint32_t tail)
{
    uint64_t power = 0;
    return oid_digits(v, nullptr) >= oid_digits(tail, &power) && v % power == tail;
}

// The digits of `v` begin with those of `head`.
bool oid_begins_with(uint32_t v, uint32_t head)
{
    size_t want = oid_digits(head, nullptr);
    for (size_t n = oid_digits(v, nullptr); n > want; n--)
        v /= 10;
    return v == head;
}

// The digits of `v` hold those of `part` anywhere.
bool oid_holds(uint32_t v, uint32_t part)
{
    uint64_t power = 0;
    size_t want = oid_digits(part, &power);
    for (size_t n = oid_digits(v, nullptr); n >= want; n--, v /= 10) {
        if (v % power == part)
            return true;
    }
    return false;
}

// The pattern of two or more parts lies at `sub`: its first part ends the
// first sub-identifier, its last begins the last, the others are equal.
bool oid_matches_at(const uint32_t *sub, const uint32_t *pattern, size_t parts)
{
    for (size_t j = 1; j + 1 < parts; j++) {
        if (sub[j] != pattern[j])
            return false;
    }
    return oid_ends_with(sub[0], pattern[0]) && oid_begins_with(sub[parts - 1], pattern[parts - 1]);
}

} // namespace

size_t oid_text_length(const uint32_t *sub, size_t count)
{
    size_t length = count > 0 ? count - 1 : 0;
    for (size_t i = 0; i < count; i++)
        length += oid_digits(sub[i], nullptr);
    return length;
}

char *oid_print(char *out, const uint32_t *sub, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (i > 0)
            *out++ = '.';
        out = decimal_put(out, sub[i]);
    }
    return out;
}

std::string oid_text(const uint32_t *sub, size_t count)
{
    std::string text(oid_text_length(sub, count), '\0');
    oid_print(text.data(), sub, count);
    return text;
}

bool oid_text_contains(const uint32_t *sub, size_t count, const uint32_t *pattern, size_t parts)
{
    if (parts == 0)
        return false;
    for (size_t i = 0; i + parts <= count; i++) {
        if (parts == 1 ? oid_holds(sub[i], pattern[0]) : oid_matches_at(sub + i, pattern, parts))
            return true;
    }
    return false;
}
