/*
 * resultsfile: a writer of tether results files, for tests and examples.
 *
 * A ResultsFile collects the bytes of a results file in memory, field by
 * field, and saves them gzip-compressed or plain.  The high-level calls
 * write well-formed sections; the low-level ones (u8, i32, f64, raw) let a
 * test build a damaged or hostile file byte by byte, so every fixture says
 * in code what the file holds.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Header flag bits.
enum : unsigned {
    FLAG_STATIC = 0x01,
    FLAG_DEPTH = 0x02,
    FLAG_HORIZONTAL = 0x04,
    FLAG_TOWING = 0x08,
    FLAG_TWOD = 0x10,
    FLAG_BRANCHES = 0x20,
    FLAG_INPUT = 0x40,
};

// Which groups of per-node values a file stores: entry g - 1 is that of the
// group MAP_* = g (quantity.h); the entries past the last group are unused.
using OutputMap = std::array<int, 10>;

struct ResultsHeader {
    unsigned flags = FLAG_STATIC;
    int dynamic = 0;              // 0 static, 2 dynamic with buoy motion, 1 dynamic without
    std::string input;            // written when flags has FLAG_INPUT
    int num_nodes = 0;
    std::string title = "test run";
    double depth = 0;             // written when flags has FLAG_DEPTH
    OutputMap output_map{};       // entries 1..10
    std::vector<int> branch_starts;   // written when flags has FLAG_BRANCHES
};

struct DynamicHeader {
    double duration = 0;
    double dummy = 0;
    double sample_dt = 0;
    double snap_dt = 0;
    double buoy_dt = 0;           // written only when the header's dynamic byte is 2
    std::vector<int> output_nodes;
};

struct ResultsFile {
    std::string bytes;
    int dynamic = 0;              // remembered from the header for the dynamic header

    // Raw fields, little-endian.
    void u8(int v);
    void i32(int32_t v);
    void f64(double v);
    void raw(const std::string &s);

    void header(const ResultsHeader &h);
    void static_record(const std::vector<double> &values); // arc length first
    void dynamic_header(const DynamicHeader &d);
    void sample(const std::vector<std::vector<double>> &records);   // "t": one record per output node
    void snapshot(const std::vector<std::vector<double>> &records); // "s": one record per node
    void buoy(const std::array<double, 6> &motion);                   // "b"

    // Save to path; false on failure.
    bool save_gz(const std::string &path) const;
    bool save_plain(const std::string &path) const;
};

/* The rows of QUANTITIES (quantity.h) a record holds, in the order it holds
 * them.  A static record holds the arc length, then every row the static
 * section holds whose group the map stores; a dynamic record holds every
 * row the dynamic records hold whose group the map stores.  Any entry other
 * than 0 stores its group. */
std::vector<size_t> static_record_rows(const OutputMap &output_map);
std::vector<size_t> dynamic_record_rows(const OutputMap &output_map);
