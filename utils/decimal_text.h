// Decimal digits written by hand, for the texts built on a hot path (the
// system-log head, OID texts) where a formatted print per number costs more
// than the rest of the work.
#pragma once

// Writes `value` in decimal at `out`; returns the end of the digits.
inline char *decimal_put(char *out, unsigned long value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}
