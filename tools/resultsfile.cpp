/*
 * resultsfile: writer of results files (see resultsfile.h).
 */
#include "resultsfile.h"

#include "quantity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <zlib.h>

// Builds a results file in memory by appending fields to bytes, and saves the result to disk. The
// section methods are meant to be called in file order: header, static records, dynamic header,
// then samples, snapshots and buoy records. header() also stores the dynamic byte, on which the
// layout of dynamic_header() depends. Neither the order of calls nor the record lengths are
// checked; the row lists at the end tell callers which values a record needs.
void ResultsFile::u8(int v) { bytes.push_back(static_cast<char>(v & 0xff)); }

void ResultsFile::i32(int32_t v)
{
    // Shifting an unsigned copy gives the same bytes on any host: 258 becomes 02 01 00 00 and -2
    // becomes fe ff ff ff.
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++)
        bytes.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void ResultsFile::f64(double v)
{
    uint64_t u;
    // Copies the bit pattern, so -0 and NaN are kept as they are.
    std::memcpy(&u, &v, sizeof u);
    for (int i = 0; i < 8; i++)
        bytes.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// Adds neither length nor terminator; header() writes the length itself before the input and the
// title.
void ResultsFile::raw(const std::string &s) { bytes += s; }

void ResultsFile::header(const ResultsHeader &h)
{
    dynamic = h.dynamic;
    raw("qtsoln");
    u8(static_cast<int>(h.flags));
    u8(h.dynamic);
    // An optional field whose flag is clear leaves no gap, so the fields after it move up.
    if (h.flags & FLAG_INPUT) {
        i32(static_cast<int32_t>(h.input.size()));
        raw(h.input);
    }
    i32(h.num_nodes);
    i32(static_cast<int32_t>(h.title.size()));
    raw(h.title);
    if (h.flags & FLAG_DEPTH)
        f64(h.depth);
    for (int v : h.output_map)
        u8(v);
    if (h.flags & FLAG_BRANCHES) {
        i32(static_cast<int32_t>(h.branch_starts.size()));
        for (int b : h.branch_starts)
            i32(b);
    }
}

void ResultsFile::static_record(const std::vector<double> &values)
{
    for (double v : values)
        f64(v);
}

void ResultsFile::dynamic_header(const DynamicHeader &d)
{
    f64(d.duration);
    f64(d.dummy);
    f64(d.sample_dt);
    f64(d.snap_dt);
    // Uses the value kept by header(), as DynamicHeader does not say whether the run has buoy
    // motion.
    if (dynamic == 2)
        f64(d.buoy_dt);
    i32(static_cast<int32_t>(d.output_nodes.size()));
    for (int n : d.output_nodes)
        i32(n);
}

void ResultsFile::sample(const std::vector<std::vector<double>> &records)
{
    // The marker is followed by bare values, with no count of records or values.
    u8('t');
    for (const auto &r : records)
        for (double v : r)
            f64(v);
}

void ResultsFile::snapshot(const std::vector<std::vector<double>> &records)
{
    u8('s');
    for (const auto &r : records)
        for (double v : r)
            f64(v);
}

void ResultsFile::buoy(const std::array<double, 6> &motion)
{
    u8('b');
    for (double v : motion)
        f64(v);
}

bool ResultsFile::save_gz(const std::string &path) const
{
    gzFile out = gzopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // gzwrite takes an unsigned length and returns an int, so large contents go in pieces of
        // at most 1 MiB.
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1u << 20));
        if (gzwrite(out, bytes.data() + done, chunk) != static_cast<int>(chunk)) {
            gzclose(out);
            return false;
        }
        done += chunk;
    }
    // Closing flushes the remaining compressed data, so a write error may show only here.
    return gzclose(out) == Z_OK;
}

bool ResultsFile::save_plain(const std::string &path) const
{
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first so that the file is closed even after a short write.
    return std::fclose(out) == 0 && ok;
}

namespace {

// Whether a record under the map holds row q of the quantity table.
bool Stored(const OutputMap &m, const Quantity &q) { return q.group == 0 || m[static_cast<size_t>(q.group - 1)] != 0; }

} // namespace

std::vector<size_t> static_record_rows(const OutputMap &m)
{
    std::vector<size_t> rows;
    // Walking the table in order fixes the order of values in a record.
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (QUANTITIES[q].has_static && Stored(m, QUANTITIES[q]))
            rows.push_back(q);
    return rows;
}

std::vector<size_t> dynamic_record_rows(const OutputMap &m)
{
    std::vector<size_t> rows;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (QUANTITIES[q].dynamic && Stored(m, QUANTITIES[q]))
            rows.push_back(q);
    return rows;
}
