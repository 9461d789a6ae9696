/*
 * What the end-to-end tests of hostile input share: the programs run under
 * a timeout and a memory limit, one-line failures, and Level 4 MAT-files
 * parsed back for comparison.
 */
#pragma once

#include "fixtures.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace hostiletest {

#ifdef RESULTS_SANITIZE
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// A timeout far beyond what any file here needs, and 1 GiB of address space
// (not under the sanitizers, which reserve terabytes of it).
inline const RunLimits LIMITS = {60, SANITIZED ? 0 : 1ull << 30};

using Map = OutputMap;
inline const Map ALL = EVERY_GROUP;

// What an output file holds before a run that must leave it alone.
inline const std::string PREVIOUS = "left from before\n";

inline const std::string ZERO_CELL = "    0.00000   ";

inline RunResult Limited(const char *program, const std::vector<std::string> &args, const std::string &dir)
{
    return RunProgramLimited(program, args, dir, LIMITS);
}

inline void Remove(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec); // a file that is not there is fine
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::string Join(const std::vector<std::string> &lines, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count && i < lines.size(); i++)
        text += lines[i] + "\n";
    return text;
}

// How much of a message a test knows.
enum Match { WHOLE, BEGINNING, PART };

/* A failed run: exit status 1 and one line on standard error, the program's
 * name and then a message that is `message`, begins with it, or holds it. */
inline void ExpectOneLineFailure(const RunResult &r, const std::string &program, const std::string &message, Match match)
{
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    const std::string line = r.err.substr(0, r.err.size() - 1), start = program + ": ";
    EXPECT_EQ(line.compare(0, start.size(), start), 0) << line;
    const std::string text = line.substr(std::min(start.size(), line.size()));
    if (match == WHOLE)
        EXPECT_EQ(text, message);
    else if (match == BEGINNING)
        EXPECT_EQ(text.compare(0, message.size(), message), 0) << text << "\ndoes not begin with\n" << message;
    else
        EXPECT_NE(text.find(message), std::string::npos) << text << "\ndoes not hold\n" << message;
}

/* ---- MAT-files ---- */

// The records of a MAT-file as arrayor writes them on this host: real full
// matrices of doubles in the host's order.  A failure when the bytes are not.
inline std::vector<MatVar> ParseMat(const std::string &bytes)
{
    std::vector<MatVar> vars;
    size_t pos = 0;
    while (pos < bytes.size()) {
        int32_t h[5];
        if (bytes.size() - pos < sizeof h) {
            ADD_FAILURE() << "stray bytes at offset " << pos;
            break;
        }
        std::memcpy(h, bytes.data() + pos, sizeof h);
        pos += sizeof h;
        const bool sound = h[0] == 0 && h[1] >= 0 && h[2] >= 0 && h[3] == 0 && h[4] >= 1 &&
                           bytes.size() - pos >= static_cast<size_t>(h[4]) && bytes[pos + h[4] - 1] == '\0';
        if (!sound) {
            ADD_FAILURE() << "bad record header at offset " << pos - sizeof h;
            break;
        }
        MatVar m;
        m.name = bytes.substr(pos, static_cast<size_t>(h[4]) - 1);
        pos += static_cast<size_t>(h[4]);
        m.rows = h[1];
        m.cols = h[2];
        const size_t n = static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols);
        if ((bytes.size() - pos) / sizeof(double) < n) {
            ADD_FAILURE() << "record " << m.name << " cut short";
            break;
        }
        m.v.resize(n);
        if (n != 0)
            std::memcpy(m.v.data(), bytes.data() + pos, n * sizeof(double));
        pos += n * sizeof(double);
        vars.push_back(m);
    }
    return vars;
}

// "" when a and b hold the same records, else the first difference.
inline std::string MatDifference(const std::vector<MatVar> &a, const std::vector<MatVar> &b)
{
    if (a.size() != b.size())
        return "record counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].name != b[i].name || a[i].rows != b[i].rows || a[i].cols != b[i].cols)
            return "record " + std::to_string(i) + ": " + a[i].name + " and " + b[i].name + " or their shapes";
        for (size_t k = 0; k < a[i].v.size(); k++)
            if (!(a[i].v[k] == b[i].v[k]))
                return a[i].name + "[" + std::to_string(k) + "]: " + std::to_string(a[i].v[k]) + " and " +
                       std::to_string(b[i].v[k]);
    }
    return "";
}

// What tabulor says of a static run given -time and -snap.
inline const std::string NOTHING_DYNAMIC = "tabulor: run.dat holds no time series; no time-series table written\n"
                                           "tabulor: run.dat holds no snapshots; no snapshot table written\n";

// The lines of standard error but those that hold `part`.
inline std::string WithoutLinesHolding(const std::string &err, const std::string &part)
{
    std::string kept;
    for (const std::string &line : Lines(err))
        if (line.find(part) == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Standard error without the lines that say a run holds no time series or
// no snapshots.
inline std::string WithoutHoldsNo(const std::string &err) { return WithoutLinesHolding(err, " holds no "); }

// The lines of standard error but the warnings of records a run has beyond
// its header's counts (of a kind it has no interval for, say).
inline std::string WithoutSurplus(const std::string &err)
{
    return WithoutLinesHolding(err, ": records beyond the dynamic header's counts were not converted: ");
}

} // namespace hostiletest
