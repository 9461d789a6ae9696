/*
 * textcell: the value cell of the text tables (see textcell.h).
 */
#include "textcell.h"

#include <charconv>
#include <cstring>

size_t FormatValueCell(char *out, double v)
{
    char digits[VALUE_CELL_MAX];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 5);
    size_t len = static_cast<size_t>(r.ptr - digits);
    size_t pad = len < 11 ? 11 - len : 0;
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, digits, len);
    std::memcpy(out + pad + len, "   ", 3);
    return pad + len + 3;
}
