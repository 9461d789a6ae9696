/*
 * The fast value cell must be byte-identical to printf's "%11.5f   " for
 * every double.  Special values and rounding ties are listed; the rest is a
 * seeded random sweep over all bit patterns and over the magnitudes tables
 * really hold (the benchmark repeats the sweep at full size).
 */
#include "textcell.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

std::string Printf(double v)
{
    char buf[VALUE_CELL_MAX + 1];
    int n = std::snprintf(buf, sizeof buf, "%11.5f   ", v);
    return std::string(buf, static_cast<size_t>(n));
}

std::string Fast(double v)
{
    char buf[VALUE_CELL_MAX];
    return std::string(buf, FormatValueCell(buf, v));
}

TEST(TextCell, SpecialValuesAndTies)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0, -0.0, 1.5, -1.5, 0.000005, 0.000015, 0.000025, -0.000005, 2.5e-6, 1e-320,
                             0.1, 99999.999995, 999999.999995, 12345678901.5, -1234567890.12345, 1e308,
                             -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                             inf, -inf, std::nan(""), -std::nan(""), 0.125, 1.000005, 2.000015};
    for (double v : values)
        EXPECT_EQ(Fast(v), Printf(v)) << v;
    EXPECT_EQ(Fast(1.5), "    1.50000   ");
    EXPECT_EQ(Fast(-0.0), "   -0.00000   ");
}

TEST(TextCell, RandomSweepMatchesPrintf)
{
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> exponent(-12, 12);
    long mismatches = 0;
    for (int i = 0; i < 1000000; i++) {
        double v;
        switch (i % 4) {
        case 0: v = std::bit_cast<double>(rng()); break;                     // any bit pattern
        case 1: v = std::pow(10.0, exponent(rng)) * (rng() & 1 ? 1 : -1); break; // table magnitudes
        case 2: v = static_cast<double>(static_cast<int64_t>(rng() % 20000001) - 10000000) / 200000.0; break; // near ties
        default: v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)); break;
        }
        if (Fast(v) != Printf(v) && ++mismatches <= 5)
            ADD_FAILURE() << "value " << std::hexfloat << v << ": " << Fast(v) << " vs " << Printf(v);
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
