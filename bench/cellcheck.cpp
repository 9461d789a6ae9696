/*
 * cellcheck: the full-size comparison of the fast value cell with printf.
 *
 * Formats N random doubles (default 100 million; all bit patterns, table
 * magnitudes and rounding ties) both ways and counts differences.  The test
 * suite runs the same sweep at a size that keeps CI fast.
 */
#include "textcell.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

int main(int argc, char **argv)
{
    long long n = argc > 1 ? std::atoll(argv[1]) : 100000000LL;
    std::mt19937_64 rng(4711);
    std::uniform_real_distribution<double> exponent(-12, 12);
    long long mismatches = 0;
    char fast[VALUE_CELL_MAX], slow[VALUE_CELL_MAX + 1];
    for (long long i = 0; i < n; i++) {
        double v;
        switch (i % 4) {
        case 0: v = std::bit_cast<double>(rng()); break;
        case 1: v = std::pow(10.0, exponent(rng)) * (rng() & 1 ? 1 : -1); break;
        case 2: v = static_cast<double>(static_cast<int64_t>(rng() % 20000001) - 10000000) / 200000.0; break;
        default: v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)); break;
        }
        size_t a = FormatValueCell(fast, v);
        int b = std::snprintf(slow, sizeof slow, "%11.5f   ", v);
        if (a != static_cast<size_t>(b) || std::memcmp(fast, slow, a) != 0) {
            if (++mismatches <= 5)
                std::fprintf(stderr, "mismatch for %a: [%.*s] vs [%s]\n", v, static_cast<int>(a), fast, slow);
        }
    }
    std::printf("%lld values, %lld mismatches\n", n, mismatches);
    return mismatches == 0 ? 0 : 1;
}
