/*
 * textcell: the value cell of the text tables (see textcell.h).
 *
 * Most table values are of ordinary size.  For |v| < 2^47 the cell is made
 * with integer arithmetic: v is m * 2^e exactly, so v * 10^5 is the exact
 * integer m * 10^5 shifted right by -e, rounded half to even as printf
 * rounds, and then printed as digits with the point five from the right.
 * Larger values, infinities and NaN go through std::to_chars, which gives
 * printf's digits by definition.
 */
#include "textcell.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// Places the digits (sign, integer part, point, decimals) right-aligned in
// at least 11 characters, then three blanks.
size_t Finish(char *out, const char *digits, size_t len)
{
    size_t pad = len < 11 ? 11 - len : 0;
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, digits, len);
    std::memcpy(out + pad + len, "   ", 3);
    return pad + len + 3;
}

size_t Slow(char *out, double v)
{
    char digits[VALUE_CELL_MAX];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 5);
    return Finish(out, digits, static_cast<size_t>(r.ptr - digits));
}

} // namespace

size_t FormatValueCell(char *out, double v)
{
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const bool negative = (bits >> 63) != 0;
    const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
    if (exponent >= 1023 + 47) // |v| >= 2^47, infinities and NaN
        return Slow(out, v);

    // v = m * 2^-shift exactly.
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t m = exponent == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int shift = 1075 - (exponent == 0 ? 1 : exponent); // at least 1075 - 1069 = 6

    // q = v * 10^5 rounded half to even; m * 10^5 < 2^70 fits in 128 bits.
    uint64_t q = 0;
    if (shift < 71) {
        const unsigned __int128 n = static_cast<unsigned __int128>(m) * 100000u;
        const unsigned __int128 whole = n >> shift;
        const unsigned __int128 rest = n - (whole << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        q = static_cast<uint64_t>(whole);
        if (rest > half || (rest == half && (q & 1)))
            q++;
    } // else v * 10^5 < 1/2: q = 0

    // Digits from the right: five decimals, the point, the integer part.
    char digits[32];
    char *p = digits + sizeof digits;
    for (int i = 0; i < 5; i++) {
        *--p = static_cast<char>('0' + q % 10);
        q /= 10;
    }
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + q % 10);
        q /= 10;
    } while (q != 0);
    if (negative)
        *--p = '-';
    return Finish(out, p, static_cast<size_t>(digits + sizeof digits - p));
}
