/*
 * textcell: the value cell of the text tables, "%11.5f   ", without printf.
 *
 * Tables of thousands of nodes and snapshots are mostly value cells, so the
 * cell is formatted with std::to_chars, which gives the same correctly
 * rounded digits as printf's fixed conversion for every double (NaN,
 * infinities and negative zero included).
 */
#pragma once

#include <cstddef>

// Longest cell: 309 integer digits of the largest double, sign, point,
// five decimals and three blanks.
constexpr size_t VALUE_CELL_MAX = 330;

// Writes the cell for v to out (at least VALUE_CELL_MAX bytes, no
// terminator) and returns its length.
size_t FormatValueCell(char *out, double v);
