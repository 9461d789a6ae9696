/*
 * Hostile input end to end: tabulor and arrayor, as built, on results files
 * cut short at (nearly) every byte and on files whose headers declare
 * impossible or enormous things.  Every run ends with exit status 0 and
 * output that is right for the data present, or with exit status 1 and
 * diagnostics of one line each; never by a signal, the timeout or the memory
 * limit, and never changing its input.
 *
 * "Right for the data present" follows the reader, which takes a file as its
 * uncompressed bytes (a gzip file cut short gives what zlib can decode from
 * it, worked out here with inflate):
 *   - cut in the header, the static section or the dynamic header: a failure
 *     saying what was cut short; no table and no MAT-file is written, and
 *     files already there keep their content;
 *   - cut among the records: the run is converted as far as it goes, up to
 *     its last complete record.  Every table and MAT variable is the leading
 *     part of the whole file's: the time-series table and the "t" and "_t"
 *     matrices have a row per sample found, the snapshot table a block and
 *     each "_s" matrix a column per snapshot found, the buoy channels a row
 *     per buoy sample found.  The outputs are committed (replacing what was
 *     there), and the run ends with status 1 and one line saying what the
 *     file held, and which record was cut, if one was.
 */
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

namespace {

#ifdef RESULTS_SANITIZE
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// A timeout far beyond what any file here needs, and 1 GiB of address space
// (not under the sanitizers, which reserve terabytes of it).
const RunLimits LIMITS = {60, SANITIZED ? 0 : 1ull << 30};

using Map = OutputMap;
const Map ALL = EVERY_GROUP;

// What an output file holds before a run that must leave it alone.
const std::string PREVIOUS = "left from before\n";

const std::string ZERO_CELL = "    0.00000   ";

RunResult Limited(const char *program, const std::vector<std::string> &args, const std::string &dir)
{
    return RunProgramLimited(program, args, dir, LIMITS);
}

void Remove(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec); // a file that is not there is fine
}

std::vector<std::string> Lines(const std::string &text)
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

std::string Join(const std::vector<std::string> &lines, size_t count)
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
void ExpectOneLineFailure(const RunResult &r, const std::string &program, const std::string &message, Match match)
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
std::vector<MatVar> ParseMat(const std::string &bytes)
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
std::string MatDifference(const std::vector<MatVar> &a, const std::vector<MatVar> &b)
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

/* ---- Fixtures and what a cut leaves of them ---- */

// Every kind of record the fixture promises, and its interval.
struct Promised {
    int count;
    double dt;
    const char *name;
};

// A fixture file, where its parts end in the uncompressed bytes, and how the
// programs are run on it.
struct Layout {
    std::string name;
    ResultsFile file;
    size_t records = 0;                        // where the records begin (the whole size if none)
    std::vector<std::pair<size_t, char>> ends; // end of each record and its marker
    std::vector<size_t> marks;                 // ends of sections and records, to cut around
    bool dynamic = false;
    int npoints = 0, nsteps = 0;
    std::vector<Promised> promised; // samples, snapshots, buoy samples
    std::vector<std::string> tabulor_args, arrayor_args; // beyond the input and output names
};

// The layout of a run built with the fixture module: where its records
// begin, where each record and each section ends.
Layout LayoutOf(const std::string &name, const RunPlan &run)
{
    Layout l;
    l.name = name;
    std::vector<Mark> begins;
    l.file = BuildRun(run, &begins);
    l.records = l.file.bytes.size();
    for (size_t b = 0; b < begins.size(); b++) {
        const size_t end = b + 1 < begins.size() ? begins[b + 1].begin : l.file.bytes.size();
        const char kind = begins[b].kind;
        if (kind == 't' || kind == 's' || kind == 'b') {
            l.records = std::min(l.records, begins[b].begin);
            l.ends.push_back({end, kind});
        }
        l.marks.push_back(end);
    }
    return l;
}

// A static run: 3D, depth, one branch, input text, positions only.
Layout StaticRun()
{
    RunPlan run;
    run.flags = FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES | FLAG_INPUT;
    run.input = "n=2\n";
    run.nodes = 2;
    run.title = "static";
    run.depth = 40;
    run.map = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    run.branch_starts = {2};
    run.values = FromRules({{"s", 0, 1.5}, {"z", 40, -1}, {"x", 0, 3}, {"y", 0, -1}}, {});
    Layout l = LayoutOf("static run", run);
    l.npoints = 2;
    l.tabulor_args = {"-variables", "s", "z", "x", "y"};
    return l;
}

/* A 3D run with buoy motion, every group stored, four nodes, output nodes 2
 * and 4: five samples, three snapshots and five buoy samples, recorded in
 * time order as a solver writes them (a snapshot holds the values of its
 * instant plus 10).  Both programs give whole values. */
RunPlan Dynamic3DPlan()
{
    RunPlan run;
    run.flags = FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES | FLAG_INPUT;
    run.dynamic = 2;
    run.input = "solver input\nsecond line\n";
    run.nodes = 4;
    run.title = "3D run";
    run.depth = 80;
    run.map = ALL;
    run.branch_starts = {3};
    run.d = {1, 0, 0.25, 0.5, 0.25, {2, 4}};
    run.samples = 5;
    run.snapshots = 3;
    run.buoys = 5;
    run.order = Order::in_time;
    run.snapshot_instant = 10;
    run.values = FromRules({{"s", 0, 2},
                            {"z", 80, -10},
                            {"x", 0, 5},
                            {"y", 0, 1},
                            {"T", 1000, 1},
                            {"Sn", 10, 1},
                            {"Sb", -5, 1},
                            {"Mt", 1, 1},
                            {"Mn", 2, 1},
                            {"Mb", 3, 1},
                            {"B0", 1},
                            {"B3", 0, 0.02}},
                           {{"z", 80, -10, 0.1}, // positions
                            {"x", 0, 5, 0.2},
                            {"y", 0, 1, -0.3},
                            {"u", 0, 0, 0.1}, // velocities
                            {"v", 0, 0, -0.2},
                            {"w", 0.3},
                            {"T", 0, 1, 10}, // force changes
                            {"Sn", 0, 0, -1},
                            {"Sb", 0.5},
                            {"Mt", 0, 0, 1}, // moment changes
                            {"Mn", 2},
                            {"Mb", 0, -1},
                            {"B0", 1}, // Euler parameters
                            {"B1", 0, 0, 0.01},
                            {"B3", 0, 0.02}});
    run.buoy = BuoyFromRules({{"surge", 0, 0, 0.1},
                              {"sway", 0, 0, 0.2},
                              {"heave", 0, 0, -0.3},
                              {"roll", 0, 0, 0.01},
                              {"pitch", 0.02},
                              {"yaw", 0, 0, -0.03}});
    return run;
}

Layout Dynamic3D()
{
    Layout l = LayoutOf("3D dynamic run", Dynamic3DPlan());
    l.dynamic = true;
    l.npoints = 4;
    l.nsteps = 3;
    l.promised = {{5, 0.25, "samples"}, {3, 0.5, "snapshots"}, {5, 0.25, "buoy samples"}};
    l.tabulor_args = {"-totals", "-variables", "s", "z", "x", "y", "u", "v", "w", "T", "Sn", "Sb",
                      "Mt", "Mn", "Mb", "B0", "B1", "B2", "B3"};
    l.arrayor_args = {"-totals"};
    return l;
}

/* A 2D run without buoy motion: three nodes, positions, forces and angles,
 * output nodes 1 and 3, five samples and one snapshot at the start (holding
 * the values of instant 7).  Both programs give changes in the fixed
 * frame. */
Layout Dynamic2D()
{
    RunPlan run;
    run.flags = FLAG_STATIC | FLAG_TWOD;
    run.dynamic = 1;
    run.nodes = 3;
    run.title = "2D run";
    run.map = {1, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    run.d = {1, 0, 0.25, 10, 0, {1, 3}};
    run.samples = 5;
    run.snapshots = 1;
    run.order = Order::in_time;
    run.snapshot_instant = 7;
    run.values = FromRules({{"s", 0, 3}, {"z", 50, -5}, {"x", 0, 4}, {"T", 500, -1}, {"Sn", 20, 1}, {"B0", 0.3, 0.01}},
                           {{"z", 50, -5, 0.5},
                            {"x", 0, 4, -0.1},
                            {"T", 0, -1, 2},
                            {"Sn", 0, 0, 0.5},
                            {"B0", 0.3, 0.01, 0.05}});
    Layout l = LayoutOf("2D dynamic run", run);
    l.dynamic = true;
    l.npoints = 3;
    l.nsteps = 1;
    l.promised = {{5, 0.25, "samples"}, {1, 10, "snapshots"}, {0, 0, "buoy samples"}};
    l.tabulor_args = {"-global", "-variables", "s", "z", "x", "Fz", "Fx", "phi"};
    l.arrayor_args = {"-global"};
    return l;
}

// What the reader finds in the first n uncompressed bytes of a fixture.
struct Present {
    bool readable = false;
    std::string message; // when not readable: the reader's message, or how it begins
    Match match = WHOLE;
    int samples = 0, frames = 0, buoys = 0;
    std::string cut; // when readable: the record cut short, as the reader names it
    bool unchecked = false; // a compressed file cut short: its data could not be checked
};

/* What the reader finds in the first n bytes of data of a fixture, from a
 * file whose compressed data is (gz) or is not cut short before its check
 * (unchecked). */
Present Find(const Layout &l, size_t n, bool gz, bool unchecked)
{
    Present p;
    if (n < 6) {
        // An empty file, or one cut short before the magic ends.
        p.message = "run.dat: results file ";
        p.match = BEGINNING;
        return p;
    }
    if (n < l.records) {
        p.message = "run.dat: results file cut short in the ";
        p.match = BEGINNING;
        return p;
    }
    size_t start = l.records;
    for (const auto &[end, kind] : l.ends) {
        if (n >= end) {
            p.samples += kind == 't';
            p.frames += kind == 's';
            p.buoys += kind == 'b';
            start = end;
            continue;
        }
        if (n == start)
            break;
        p.cut = (kind == 't'   ? "error reading time series data"
                 : kind == 's' ? "error reading snapshot data"
                               : "error reading buoy motion data, cnt = " + std::to_string((n - start - 1) / 8)) +
                " at offset " + std::to_string(start) + (gz ? " of the inflated data" : " of the file");
        break;
    }
    p.readable = true;
    p.unchecked = unchecked;
    return p;
}

/* The line a run of the fixture cut to p ends with: "" when the file holds
 * every record, else what it holds. */
std::string EndsEarly(const std::vector<Promised> &kinds, const Present &p)
{
    const int found[3] = {p.samples, p.frames, p.buoys};
    std::string reasons = p.cut;
    if (p.unchecked)
        reasons += (reasons.empty() ? "" : "; ") +
                   std::string("the compressed data ends before its check, so no value read could be verified");
    if (kinds.empty()) // a static run
        return reasons.empty() ? "" : "run.dat ends early: " + reasons;
    bool short_of_any = !reasons.empty();
    std::string text;
    double last = -1;
    for (size_t k = 0; k < kinds.size(); k++) {
        if (kinds[k].count == 0)
            continue;
        short_of_any = short_of_any || found[k] < kinds[k].count;
        text += (text.empty() ? "" : ", ") + std::to_string(found[k]) + " of " + std::to_string(kinds[k].count) +
                " " + kinds[k].name;
        if (found[k] > 0)
            last = std::max(last, (found[k] - 1) * kinds[k].dt);
    }
    if (!short_of_any)
        return "";
    char when[64];
    std::snprintf(when, sizeof when, "up to t = %g s", last);
    text += last >= 0 ? std::string(", ") + when : std::string(", no record");
    if (!reasons.empty())
        text += " (" + reasons + ")";
    return "run.dat ends early: " + text;
}

// The outputs of the whole file.
struct Outputs {
    std::string st, ts, sn;
    std::vector<MatVar> mat;
};

// The leading part of a table: its two header lines and `rows` lines.
std::string Leading(const std::string &whole, size_t rows) { return Join(Lines(whole), 2 + rows); }

// The whole file's MAT-file as a cut leaves it: a row per sample and buoy
// sample found, a column per snapshot found.
std::vector<MatVar> MatFor(std::vector<MatVar> vars, const Present &p)
{
    static const std::set<std::string> buoy = {"surge", "sway", "heave", "roll", "pitch", "yaw"};
    auto ends = [](const std::string &name, const char *suffix) {
        return name.size() > 2 && name.compare(name.size() - 2, 2, suffix) == 0;
    };
    for (MatVar &m : vars) {
        int rows = m.rows, cols = m.cols;
        if (ends(m.name, "_t") || m.name == "t")
            rows = p.samples;
        else if (buoy.count(m.name) != 0)
            rows = p.buoys;
        else if (ends(m.name, "_s"))
            cols = p.frames;
        std::vector<double> kept;
        for (int c = 0; c < cols; c++)
            for (int r = 0; r < rows; r++)
                kept.push_back(m.v[static_cast<size_t>(c) * m.rows + r]);
        m.rows = rows;
        m.cols = cols;
        m.v = kept;
    }
    return vars;
}

std::vector<std::string> TabulorArgs(const Layout &l)
{
    std::vector<std::string> args = {"-in", "run.dat", "-static", "st.txt", "-time", "ts.txt", "-snap", "sn.txt"};
    args.insert(args.end(), l.tabulor_args.begin(), l.tabulor_args.end());
    return args;
}

std::vector<std::string> ArrayorArgs(const Layout &l)
{
    std::vector<std::string> args = {"-in", "run.dat", "-out", "run.mat"};
    args.insert(args.end(), l.arrayor_args.begin(), l.arrayor_args.end());
    return args;
}

// What tabulor says of a static run given -time and -snap.
const std::string NOTHING_DYNAMIC = "tabulor: run.dat holds no time series; no time-series table written\n"
                                    "tabulor: run.dat holds no snapshots; no snapshot table written\n";

// Standard error without the lines that say a run holds no time series or
// no snapshots.
std::string WithoutHoldsNo(const std::string &err)
{
    std::string kept;
    for (const std::string &line : Lines(err))
        if (line.find(" holds no ") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// The lines of standard error but the warnings of records a run has beyond
// its header's counts (of a kind it has no interval for, say).
std::string WithoutSurplus(const std::string &err)
{
    std::string kept;
    for (const std::string &line : Lines(err))
        if (line.find(": records beyond the dynamic header's counts were not converted: ") == std::string::npos)
            kept += line + "\n";
    return kept;
}

Outputs WholeFileOutputs(const Layout &l)
{
    ScratchDir dir;
    EXPECT_TRUE(l.file.save_plain(dir / "run.dat"));
    RunResult r = Limited(TABULOR_PATH, TabulorArgs(l), dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, l.dynamic ? "" : NOTHING_DYNAMIC);
    Outputs o;
    o.st = ReadFile(dir / "st.txt");
    o.ts = ReadFile(dir / "ts.txt");
    o.sn = ReadFile(dir / "sn.txt");
    r = Limited(ARRAYOR_PATH, ArrayorArgs(l), dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    o.mat = ParseMat(ReadFile(dir / "run.mat"));
    EXPECT_FALSE(o.mat.empty());
    return o;
}

// Bytes of data that zlib decodes from a prefix of a gzip file (a prefix
// too short for the gzip magic is read as plain bytes).
size_t Decoded(const std::string &gz)
{
    if (gz.size() < 2)
        return gz.size();
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        ADD_FAILURE() << "inflateInit2 failed";
        return 0;
    }
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::vector<unsigned char> out(1 << 16);
    size_t total = 0;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int ret = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
        if (ret != Z_OK || z.avail_out != 0)
            break;
    }
    if (inflateEnd(&z) != Z_OK)
        ADD_FAILURE() << "inflateEnd failed";
    return total;
}

/* The cuts to try: every stride-th one, the whole file, and around each mark
 * the first cut that gives the data up to the mark, with its neighbours.
 * decoded[c] is the data a cut at c gives. */
std::vector<size_t> Cuts(const std::vector<size_t> &decoded, size_t stride, const std::vector<size_t> &marks)
{
    const size_t size = decoded.size() - 1;
    std::set<size_t> cuts = {size};
    for (size_t c = 0; c <= size; c += stride)
        cuts.insert(c);
    for (size_t mark : marks) {
        size_t c = 0;
        while (c < size && decoded[c] < mark)
            c++;
        for (size_t near = c == 0 ? 0 : c - 1; near <= c + 1 && near <= size; near++)
            cuts.insert(near);
    }
    return {cuts.begin(), cuts.end()};
}

// Failures recorded so far in the running test.
int Failures() { return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

/* Runs both programs on the cuts of one fixture, plain or compressed, and
 * checks each run against what the cut leaves; stops after five cuts that
 * fail, to keep the report readable.  Returns the number of runs. */
int Sweep(const Layout &l, const Outputs &whole, bool gz, size_t stride)
{
    ScratchDir dir;
    const std::string input = dir / "run.dat", mat = dir / "run.mat";
    std::string bytes = l.file.bytes;
    if (gz) {
        EXPECT_TRUE(l.file.save_gz(dir / "whole.gz"));
        bytes = ReadFile(dir / "whole.gz");
    }
    std::vector<size_t> decoded(bytes.size() + 1);
    for (size_t c = 0; c <= bytes.size(); c++)
        decoded[c] = gz ? Decoded(bytes.substr(0, c)) : c;
    EXPECT_EQ(decoded.back(), l.file.bytes.size());

    const std::vector<std::string> tabulor = TabulorArgs(l), arrayor = ArrayorArgs(l);
    int runs = 0, failing = 0;
    int in_sections = 0, in_records = 0, frame_missing = 0, samples_missing = 0;
    const std::vector<size_t> cuts = Cuts(decoded, stride, l.marks);
    for (size_t index = 0; index < cuts.size() && failing < 5; index++) {
        const size_t cut = cuts[index];
        const std::string content = bytes.substr(0, cut);
        const Present p = Find(l, decoded[cut], gz, gz && cut < bytes.size());
        const std::string early = p.readable ? EndsEarly(l.promised, p) : "";
        in_sections += !p.readable;
        in_records += !p.cut.empty();
        frame_missing += p.readable && p.frames < l.nsteps;
        samples_missing += p.readable && p.frames == l.nsteps && !early.empty();
        SCOPED_TRACE(l.name + (gz ? ", compressed" : ", plain") + ", cut at " + std::to_string(cut) + " of " +
                     std::to_string(bytes.size()) + " (" + std::to_string(decoded[cut]) + " bytes of data)");
        const int failures = Failures();
        WriteFile(input, content);

        for (const char *name : {"st.txt", "ts.txt", "sn.txt"})
            WriteFile(dir / name, PREVIOUS);
        RunResult r = Limited(TABULOR_PATH, tabulor, dir.path);
        runs++;
        if (!p.readable) {
            ExpectOneLineFailure(r, "tabulor", p.message, p.match);
            for (const char *name : {"st.txt", "ts.txt", "sn.txt"})
                EXPECT_EQ(ReadFile(dir / name), PREVIOUS) << name;
        } else {
            if (!l.dynamic) {
                EXPECT_EQ(r.status, early.empty() ? 0 : 1) << r.err;
                EXPECT_EQ(r.err, NOTHING_DYNAMIC + (early.empty() ? "" : "tabulor: " + early + "\n"));
            } else if (early.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
            } else {
                ExpectOneLineFailure(r, "tabulor", early, WHOLE);
            }
            EXPECT_EQ(ReadFile(dir / "st.txt"), whole.st);
            // The header and the rows of the samples found; the header and
            // the blocks of the snapshots found.
            EXPECT_EQ(ReadFile(dir / "ts.txt"), l.dynamic ? Leading(whole.ts, p.samples) : PREVIOUS);
            EXPECT_EQ(ReadFile(dir / "sn.txt"),
                      l.dynamic ? Leading(whole.sn, static_cast<size_t>(p.frames) * (l.npoints + 1)) : PREVIOUS);
        }

        // Every other run finds a MAT-file already there.
        const bool existing = index % 2 == 1;
        if (existing)
            WriteFile(mat, PREVIOUS);
        else
            Remove(mat);
        r = Limited(ARRAYOR_PATH, arrayor, dir.path);
        runs++;
        if (!p.readable) {
            ExpectOneLineFailure(r, "arrayor", p.message, p.match);
            EXPECT_EQ(FileExists(mat), existing);
            if (existing) {
                EXPECT_EQ(ReadFile(mat), PREVIOUS);
            }
        } else {
            if (early.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
            } else {
                ExpectOneLineFailure(r, "arrayor", early, WHOLE);
            }
            EXPECT_EQ(MatDifference(ParseMat(ReadFile(mat)), MatFor(whole.mat, p)), "");
        }
        // No temporary is left beside the outputs.
        for (const auto &entry : std::filesystem::directory_iterator(dir.path))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();

        EXPECT_EQ(ReadFile(input), content) << "the input changed";
        if (Failures() > failures)
            failing++;
    }
    // The cuts reach every kind of outcome (a compressed file need not stop
    // exactly between records).
    EXPECT_GT(in_sections, 0);
    if (l.dynamic) {
        EXPECT_GT(in_records, 0);
        EXPECT_GT(frame_missing, 0);
        if (!gz) {
            EXPECT_GT(samples_missing, 0);
        }
    }
    return runs;
}

void SweepFixture(const Layout &l, bool gz, size_t stride)
{
    const Outputs whole = WholeFileOutputs(l);
    ASSERT_FALSE(testing::Test::HasFailure());
    testing::Test::RecordProperty("runs", Sweep(l, whole, gz, stride));
}

// The small static run at every byte; the dynamic runs at a stride and
// around every section and record boundary.
TEST(Truncation, StaticRunPlain) { SweepFixture(StaticRun(), false, 1); }
TEST(Truncation, StaticRunCompressed) { SweepFixture(StaticRun(), true, 1); }
TEST(Truncation, Dynamic3DRunPlain) { SweepFixture(Dynamic3D(), false, 37); }
TEST(Truncation, Dynamic3DRunCompressed) { SweepFixture(Dynamic3D(), true, 13); }
TEST(Truncation, Dynamic2DRunPlain) { SweepFixture(Dynamic2D(), false, 19); }
TEST(Truncation, Dynamic2DRunCompressed) { SweepFixture(Dynamic2D(), true, 7); }

/* ---- Damaged and cut compressed files ---- */

// What a run of both programs on a damaged or cut file must give.
enum class Outcome {
    refused,   // nothing written, with or without -salvage
    damaged,   // nothing written; -salvage writes what was read
    unchecked, // the whole run written, status 1: the data could not be checked
};

/* Compressed files damaged or cut short, through both programs (and, as the
 * suite runs in a build with ISA-L and in one without, both inflaters):
 * damage anywhere refuses the file and every output keeps its old bytes,
 * unless -salvage asks for what was read; a file whose compressed data ends
 * before its check is converted and ends with status 1; a file cut in its
 * first bytes, or empty, says so. */
TEST(Damage, CompressedFilesDamagedOrCutShort)
{
    // The 3D run, with enough records that the middle of the file lies among them.
    Layout l = Dynamic3D();
    RunPlan run = Dynamic3DPlan();
    run.d.duration = 50;
    run.samples = run.snapshots = run.buoys = DECLARED;
    l.file = BuildRun(run);
    const Outputs whole = WholeFileOutputs(l);
    ScratchDir dir;
    ASSERT_TRUE(l.file.save_gz(dir / "whole.gz"));
    const std::string gz = ReadFile(dir / "whole.gz");
    ASSERT_GT(gz.size(), 4000u);
    auto changed = [&gz](size_t at, unsigned char bits, size_t count = 1) {
        std::string bad = gz;
        for (size_t i = at; i < at + count; i++)
            bad[i] = static_cast<char>(bad[i] ^ bits);
        return bad;
    };
    const std::string size = std::to_string(gz.size()), size4 = std::to_string(gz.size() - 4);
    const std::string counts = "201 of 201 samples, 101 of 101 snapshots, 201 of 201 buoy samples, up to t = 50 s";
    const std::string unverified = "run.dat ends early: " + counts +
                                   " (the compressed data ends before its check, so no value read could be verified)";
    const struct {
        const char *what;
        std::string bytes;
        Outcome outcome;
        std::string line; // the last line on standard error, without the program's name
        Match match;
    } cases[] = {
        {"empty", "", Outcome::refused, "run.dat: results file is empty", WHOLE},
        {"cut in its gzip header", gz.substr(0, 5), Outcome::refused,
         "run.dat: results file cut short in the header at offset 0 of the inflated data: expected 6 bytes, found 0",
         WHOLE},
        {"damaged in its first bytes of data", changed(10, 0x06), Outcome::refused,
         "run.dat: error reading results file: ", BEGINNING},
        {"damaged in the middle", changed(gz.size() * 3 / 5, 0x55, 4), Outcome::damaged, "run.dat is damaged: ",
         BEGINNING},
        {"a wrong CRC", changed(gz.size() - 8, 0x01), Outcome::damaged,
         "run.dat is damaged: incorrect data check (found at byte " + size4 + " of the compressed file)", BEGINNING},
        {"a wrong length", changed(gz.size() - 2, 0x01), Outcome::damaged,
         "run.dat is damaged: incorrect length check (found at byte " + size + " of the compressed file)", BEGINNING},
        {"no trailer", gz.substr(0, gz.size() - 8), Outcome::unchecked, unverified, WHOLE},
        {"half a trailer", gz.substr(0, gz.size() - 4), Outcome::unchecked, unverified, WHOLE},
    };
    const std::string input = dir / "run.dat", mat = dir / "run.mat";
    for (const auto &c : cases) {
        for (bool salvage : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (salvage ? ", -salvage" : ""));
            WriteFile(input, c.bytes);
            for (const char *name : {"st.txt", "ts.txt", "sn.txt", "run.mat"})
                WriteFile(dir / name, PREVIOUS);
            std::vector<std::string> targs = TabulorArgs(l), aargs = ArrayorArgs(l);
            if (salvage) {
                targs.push_back("-salvage");
                aargs.push_back("-salvage");
            }
            for (const bool tab : {true, false}) {
                const char *program = tab ? "tabulor" : "arrayor";
                RunResult r = Limited(tab ? TABULOR_PATH : ARRAYOR_PATH, tab ? targs : aargs, dir.path);
                EXPECT_EQ(r.status, 1) << program;
                const std::vector<std::string> lines = Lines(r.err);
                ASSERT_FALSE(lines.empty()) << program;
                const std::string last = lines.back(), start = std::string(program) + ": ";
                ASSERT_EQ(last.compare(0, start.size(), start), 0) << last;
                const std::string text = last.substr(start.size());
                const bool written = c.outcome == Outcome::unchecked || (c.outcome == Outcome::damaged && salvage);
                if (c.outcome == Outcome::damaged && salvage) {
                    const std::string line = "run.dat is damaged, written anyway (-salvage): ";
                    EXPECT_EQ(text.compare(0, line.size(), line), 0) << text;
                    EXPECT_NE(text.find("; any value after the first damaged byte may be wrong, and the damage "
                                        "cannot be located)"),
                              std::string::npos)
                        << text;
                } else if (c.outcome == Outcome::damaged) {
                    EXPECT_EQ(text.compare(0, c.line.size(), c.line), 0) << text;
                    const std::string nothing = "; nothing written (-salvage writes what could be read)";
                    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), nothing.size())), nothing) << text;
                    EXPECT_EQ(lines.size(), 1u) << r.err;
                } else if (c.match == WHOLE) {
                    EXPECT_EQ(text, c.line);
                    EXPECT_EQ(lines.size(), 1u) << r.err;
                } else {
                    EXPECT_EQ(text.compare(0, c.line.size(), c.line), 0) << text;
                    EXPECT_EQ(lines.size(), 1u) << r.err;
                }
                if (tab) {
                    const std::string st = ReadFile(dir / "st.txt"), ts = ReadFile(dir / "ts.txt"),
                                      sn = ReadFile(dir / "sn.txt");
                    if (!written) {
                        EXPECT_EQ(st + ts + sn, PREVIOUS + PREVIOUS + PREVIOUS);
                    } else if (c.outcome == Outcome::unchecked || std::string(c.what).find("wrong") != std::string::npos) {
                        // Every record there, and nothing wrong but the check.
                        EXPECT_EQ(st, whole.st);
                        EXPECT_EQ(ts, whole.ts);
                        EXPECT_EQ(sn, whole.sn);
                    } else {
                        EXPECT_NE(ts, PREVIOUS);
                    }
                } else if (!written) {
                    EXPECT_EQ(ReadFile(mat), PREVIOUS);
                } else if (c.outcome == Outcome::unchecked || std::string(c.what).find("wrong") != std::string::npos) {
                    EXPECT_EQ(MatDifference(ParseMat(ReadFile(mat)), whole.mat), "");
                } else {
                    EXPECT_NE(ReadFile(mat), PREVIOUS);
                }
            }
            for (const auto &entry : std::filesystem::directory_iterator(dir.path))
                EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
        }
    }
}

/* What the reader passes over is said, one line each, the exit status
 * unchanged: bytes that begin no record (a marker damaged in a plain file,
 * which leaves the reader looking for markers inside the data), and records
 * beyond the dynamic header's counts. */
TEST(Damage, SkippedBytesAndSurplusRecordsAreSaid)
{
    ScratchDir dir;
    RunPlan run = Dynamic3DPlan();
    std::vector<Mark> marks;
    ResultsFile f = BuildRun(run, &marks);
    size_t sample = 0;
    for (const Mark &m : marks)
        if (m.kind == 't' && sample == 0)
            sample = m.begin;
    ASSERT_GT(sample, 0u);
    ResultsFile damaged = f;
    damaged.bytes[sample] = 'x';
    ASSERT_TRUE(damaged.save_plain(dir / "run.dat"));
    const std::string first = "bytes that begin no record were skipped, the first at offset " +
                              std::to_string(sample) + " of the file";
    for (const char *program : {TABULOR_PATH, ARRAYOR_PATH}) {
        RunResult r = Limited(program, program == std::string(TABULOR_PATH) ? TabulorArgs(Dynamic3D())
                                                                           : ArrayorArgs(Dynamic3D()),
                              dir.path);
        EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
    }

    // Two samples and a buoy record more than promised.
    ResultsFile more = f;
    more.sample(SampleRecords(run, 5));
    more.buoy(BuoyRecord(run, 5));
    more.sample(SampleRecords(run, 6));
    ASSERT_TRUE(more.save_gz(dir / "run.dat"));
    const Outputs whole = WholeFileOutputs(Dynamic3D());
    RunResult t = Limited(TABULOR_PATH, TabulorArgs(Dynamic3D()), dir.path);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "tabulor: run.dat: records beyond the dynamic header's counts were not converted: 2 samples, 1 "
                     "buoy sample\n");
    EXPECT_EQ(ReadFile(dir / "ts.txt"), whole.ts);
    RunResult a = Limited(ARRAYOR_PATH, ArrayorArgs(Dynamic3D()), dir.path);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "arrayor: run.dat: records beyond the dynamic header's counts were not converted: 2 samples, 1 "
                     "buoy sample\n");
    EXPECT_EQ(MatDifference(ParseMat(ReadFile(dir / "run.mat")), whole.mat), "");
}

/* An output named so that it is the input (a link, another spelling of the
 * path) is refused before anything is written: the input stays whole. */
TEST(Outputs, ThatAreTheInputAreRefused)
{
    ScratchDir dir;
    const Layout l = Dynamic2D();
    ASSERT_TRUE(l.file.save_gz(dir / "run.dat"));
    const std::string content = ReadFile(dir / "run.dat");
    ASSERT_EQ(link((dir / "run.dat").c_str(), (dir / "hard.txt").c_str()), 0);
    ASSERT_EQ(symlink("run.dat", (dir / "soft.txt").c_str()), 0);
    for (const char *option : {"-static", "-time", "-snap"}) {
        for (const char *alias : {"./run.dat", "hard.txt", "soft.txt"}) {
            SCOPED_TRACE(std::string(option) + " " + alias);
            RunResult r = Limited(TABULOR_PATH, {"-in", "run.dat", "-variables", "z", option, alias}, dir.path);
            ExpectOneLineFailure(r, "tabulor", std::string("input and output are the same file: ") + alias, WHOLE);
            EXPECT_EQ(ReadFile(dir / "run.dat"), content);
        }
    }
}

/* ---- Hostile headers ---- */

// The values of the hostile runs: node i at rest, every node alike at every instant.
const std::vector<Rule> FIELD_REST = {{"s", 0, 1}, {"z", 60, -1}, {"x", 0, 2}, {"T", 100, 1}, {"Sn", 1},
                                      {"Sb", 2},   {"Mt", 3},     {"Mn", 4},    {"Mb", 5},      {"B0", 1}};
const std::vector<Rule> FIELD_MOVING = {{"z", 60}, {"u", 0.1}, {"T", 5}, {"Mb", 1}, {"B0", 1}};
const ValueFn FIELD_VALUES = FromRules(FIELD_REST, FIELD_MOVING);

/* A small 3D dynamic run written field by field, so that any declared count
 * can disagree with what follows it.  Three static records follow the
 * header whatever it declares, then (for a dynamic run) the dynamic header
 * and records for three instants: samples of the listed output nodes,
 * snapshots of three nodes, buoy motion. */
struct Fields {
    bool empty = false; // no byte at all
    std::string magic = "qtsoln";
    unsigned flags = FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES | FLAG_INPUT;
    int dynamic = 2;
    std::string input = "solver input\n";
    std::optional<int32_t> input_length; // declared lengths and counts, when not those of what follows
    int32_t num_nodes = 3;
    std::string title = "hostile";
    std::optional<int32_t> title_length;
    Map map = ALL;
    std::optional<int32_t> num_branch;
    std::vector<int32_t> branch_starts = {3};
    bool header_only = false; // the file ends after the header
    ValueFn values = FIELD_VALUES;
    double duration = 1, sample_dt = 0.5, snap_dt = 0.5, buoy_dt = 0.5;
    std::optional<int32_t> num_outputs;
    std::vector<int32_t> output_nodes = {1, 3};
};

ResultsFile Build(const Fields &s)
{
    RunPlan run; // the records' layout and values
    run.map = s.map;
    run.values = s.values;
    run.buoy = BuoyFromRules({{"surge", 0, 0, 0.5}});
    ResultsFile f;
    if (s.empty)
        return f;
    f.raw(s.magic);
    f.u8(static_cast<int>(s.flags));
    f.u8(s.dynamic);
    if (s.flags & FLAG_INPUT) {
        f.i32(s.input_length.value_or(static_cast<int32_t>(s.input.size())));
        f.raw(s.input);
    }
    f.i32(s.num_nodes);
    f.i32(s.title_length.value_or(static_cast<int32_t>(s.title.size())));
    f.raw(s.title);
    if (s.flags & FLAG_DEPTH)
        f.f64(60);
    for (int v : s.map)
        f.u8(v);
    if (s.flags & FLAG_BRANCHES) {
        f.i32(s.num_branch.value_or(static_cast<int32_t>(s.branch_starts.size())));
        for (int32_t b : s.branch_starts)
            f.i32(b);
    }
    if (s.header_only)
        return f;
    for (int i = 0; i < 3; i++)
        f.static_record(StaticRecord(run, i));
    if (s.dynamic == 0)
        return f;
    f.f64(s.duration);
    f.f64(0);
    f.f64(s.sample_dt);
    f.f64(s.snap_dt);
    if (s.dynamic == 2)
        f.f64(s.buoy_dt);
    f.i32(s.num_outputs.value_or(static_cast<int32_t>(s.output_nodes.size())));
    for (int32_t n : s.output_nodes)
        f.i32(n);
    for (int k = 0; k < 3; k++) {
        // Every node's record alike, whatever the output nodes say.
        f.sample(std::vector<std::vector<double>>(s.output_nodes.size(), DynamicRecord(run, 0, k)));
        f.snapshot(FrameRecords(run, k));
        if (s.dynamic == 2)
            f.buoy(BuoyRecord(run, k));
    }
    return f;
}

template <typename Edit> Fields With(Edit edit)
{
    Fields s;
    edit(s);
    return s;
}

struct HostileCase {
    const char *what;
    Fields fields;
    std::string message; // a stable part of the one-line message; "" when the file is accepted
};

std::vector<HostileCase> HostileCases()
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    return {
        // Counts of the header.
        {"negative node count", With([](Fields &s) { s.num_nodes = -1; }), "invalid number of nodes -1 in the header"},
        {"most negative node count", With([](Fields &s) { s.num_nodes = INT_MIN; }),
         "invalid number of nodes -2147483648 in the header"},
        {"two billion nodes in a small file", With([](Fields &s) { s.num_nodes = 2000000000; }),
         "results file cut short in the static section"},
        {"largest node count", With([](Fields &s) { s.num_nodes = INT_MAX; }),
         "results file cut short in the static section"},
        {"negative title length", With([](Fields &s) { s.title_length = -2; }),
         "invalid title length -2 in the header"},
        {"largest title length", With([](Fields &s) { s.title_length = INT_MAX; }),
         "results file cut short in the title at offset 33 of the "},
        {"negative input length", With([](Fields &s) { s.input_length = -5; }),
         "invalid input text length -5 in the header"},
        {"largest input length", With([](Fields &s) { s.input_length = INT_MAX; }),
         "results file cut short in the input text at offset 12 of the "},
        {"negative branch count", With([](Fields &s) { s.num_branch = -3; }),
         "invalid number of branches -3 in the header"},
        {"largest branch count", With([](Fields &s) { s.num_branch = INT_MAX; }),
         "results file cut short in the branch starts"},
        {"branch starts missing at the end of the file", With([](Fields &s) {
             s.num_branch = 2;
             s.header_only = true;
         }),
         "results file cut short in the branch starts"},
        {"branch starts missing, static records in their place", With([](Fields &s) {
             s.num_branch = 2;
             s.branch_starts = {2};
         }),
         "branch 2 starts at node 0, outside the nodes 1 to 3"},
        {"branch starting at node 0", With([](Fields &s) { s.branch_starts = {0}; }),
         "branch 1 starts at node 0, outside the nodes 1 to 3"},
        {"branch starting past the last node", With([](Fields &s) { s.branch_starts = {4}; }),
         "branch 1 starts at node 4, outside the nodes 1 to 3"},
        {"branch starting at a negative node", With([](Fields &s) { s.branch_starts = {INT_MIN}; }),
         "branch 1 starts at node -2147483648, outside the nodes 1 to 3"},
        {"branch starts decreasing", With([](Fields &s) { s.branch_starts = {3, 2}; }),
         "branch 2 starts at node 2, not after branch 1 at node 3"},
        {"branch starts repeated", With([](Fields &s) { s.branch_starts = {2, 2}; }),
         "branch 2 starts at node 2, not after branch 1 at node 2"},
        {"no static solution", With([](Fields &s) { s.flags = 0; }), "static solution not present in file"},
        {"wrong magic with a line break", With([](Fields &s) { s.magic = "qt\nsol"; }),
         "incorrect input file format, magic qt\\012sol"},
        {"empty file", With([](Fields &s) { s.empty = true; }),
         "results file is empty"},
        // Counts and node numbers of the dynamic header.
        {"negative output node count", With([](Fields &s) { s.num_outputs = -4; }),
         "invalid number of output nodes -4 in the dynamic header"},
        {"largest output node count", With([](Fields &s) { s.num_outputs = INT_MAX; }),
         "results file cut short in the list of output nodes"},
        {"output node 0", With([](Fields &s) { s.output_nodes = {1, 0}; }),
         "output node 0 is outside the nodes 1 to 3"},
        {"output node past the last node", With([](Fields &s) { s.output_nodes = {4}; }),
         "output node 4 is outside the nodes 1 to 3"},
        {"most negative output node", With([](Fields &s) { s.output_nodes = {INT_MIN}; }),
         "output node -2147483648 is outside the nodes 1 to 3"},
        // Durations and intervals.
        {"duration NaN", With([&](Fields &s) { s.duration = nan; }),
         "invalid run duration nan s in the dynamic header"},
        {"duration infinite", With([&](Fields &s) { s.duration = inf; }),
         "invalid run duration inf s in the dynamic header"},
        {"duration minus infinity", With([&](Fields &s) { s.duration = -inf; }),
         "invalid run duration -inf s in the dynamic header"},
        {"duration negative", With([](Fields &s) { s.duration = -5; }),
         "invalid run duration -5 s in the dynamic header"},
        {"duration huge", With([](Fields &s) { s.duration = 1e300; }),
         "time-series interval 0.5 s is too small for a run of 1e+300 s"},
        {"sampling interval tiny", With([](Fields &s) { s.sample_dt = 1e-300; }),
         "time-series interval 1e-300 s is too small for a run of 1 s"},
        {"snapshot interval the smallest double", With([](Fields &s) { s.snap_dt = 5e-324; }),
         "snapshot interval 4.94066e-324 s is too small for a run of 1 s"},
        {"buoy interval tiny", With([](Fields &s) { s.buoy_dt = 1e-300; }),
         "buoy motion interval 1e-300 s is too small for a run of 1 s"},
        {"sampling interval infinite", With([&](Fields &s) { s.sample_dt = inf; }),
         "invalid time-series interval inf s in the dynamic header"},
        {"snapshot interval infinite", With([&](Fields &s) { s.snap_dt = inf; }),
         "invalid snapshot interval inf s in the dynamic header"},
        {"buoy interval infinite", With([&](Fields &s) { s.buoy_dt = inf; }),
         "invalid buoy motion interval inf s in the dynamic header"},
        // Accepted: an interval that is not positive means "not recorded";
        // a huge one, or a zero or tiny duration, gives the instant 0 alone.
        {"sampling interval zero", With([](Fields &s) { s.sample_dt = 0; }), ""},
        {"sampling interval negative", With([](Fields &s) { s.sample_dt = -1; }), ""},
        {"sampling interval NaN", With([&](Fields &s) { s.sample_dt = nan; }), ""},
        {"sampling interval minus infinity", With([&](Fields &s) { s.sample_dt = -inf; }), ""},
        {"snapshot interval NaN", With([&](Fields &s) { s.snap_dt = nan; }), ""},
        {"buoy interval negative", With([](Fields &s) { s.buoy_dt = -1; }), ""},
        {"every interval huge", With([](Fields &s) { s.sample_dt = s.snap_dt = s.buoy_dt = 1e300; }), ""},
        {"duration zero", With([](Fields &s) { s.duration = 0; }), ""},
        {"duration tiny", With([](Fields &s) { s.duration = 1e-300; }), ""},
        {"NaN, infinite and huge static values", With([&](Fields &s) {
             s.values = FromRules({{"s", 0, 1},
                                   {"z", nan},
                                   {"x", -inf},
                                   {"y", inf},
                                   {"T", 1e308},
                                   {"Sn", -1e308},
                                   {"Sb", 5e-324},
                                   {"B1", nan}},
                                  FIELD_MOVING);
         }),
         ""},
    };
}

/* Every hostile header, for both programs: exit status 1 and the expected
 * one-line message (or, for an accepted oddity, exit status 0 and silence),
 * within the memory limit, the input unchanged.  A failed arrayor run
 * leaves no MAT-file: none is created, and one that was there keeps its
 * content, as the file is refused before the output is opened. */
TEST(HostileHeaders, FailCleanlyWithinBoundedMemory)
{
    ScratchDir dir;
    const std::string input = dir / "run.dat", mat = dir / "run.mat";
    int index = 0;
    for (const HostileCase &c : HostileCases()) {
        SCOPED_TRACE(c.what);
        const ResultsFile f = Build(c.fields);
        const std::string &message = c.message;
        for (bool gz : {false, true}) {
            ASSERT_TRUE(gz ? f.save_gz(input) : f.save_plain(input));
            const std::string content = ReadFile(input);
            const bool existing = index++ % 2 == 1;
            for (const char *name : {"st.txt", "ts.txt", "sn.txt"})
                Remove(dir / name);
            if (existing)
                WriteFile(mat, PREVIOUS);
            else
                Remove(mat);
            RunResult t = Limited(TABULOR_PATH,
                              {"-in", "run.dat", "-variables", "s", "z", "T", "B0", "-static", "st.txt", "-time",
                               "ts.txt", "-snap", "sn.txt"},
                              dir.path);
            RunResult a = Limited(ARRAYOR_PATH, {"-in", "run.dat", "-out", "run.mat"}, dir.path);
            if (message.empty()) {
                EXPECT_EQ(t.status, 0) << t.err;
                EXPECT_EQ(WithoutSurplus(WithoutHoldsNo(t.err)), "");
                EXPECT_EQ(a.status, 0) << a.err;
                EXPECT_EQ(WithoutSurplus(a.err), "");
                EXPECT_FALSE(ParseMat(ReadFile(mat)).empty());
            } else {
                ExpectOneLineFailure(t, "tabulor", message, PART);
                ExpectOneLineFailure(a, "arrayor", message, PART);
                for (const char *name : {"st.txt", "ts.txt", "sn.txt"})
                    EXPECT_FALSE(FileExists(dir / name)) << name;
                EXPECT_EQ(FileExists(mat), existing);
                if (existing) {
                    EXPECT_EQ(ReadFile(mat), PREVIOUS);
                }
            }
            EXPECT_EQ(ReadFile(input), content) << "the input changed";
        }
    }
}

/* A file of a few hundred bytes that promises two billion samples of 16
 * series at 2 output nodes (512 GB) converts the three samples it holds,
 * within the memory limit, and says that it ends early; its records of
 * kinds it gives no interval for are said to be left out. */
TEST(HostileHeaders, ARunPromisedFarBeyondTheFileConvertsWhatItHolds)
{
    ScratchDir dir;
    Fields fields;
    fields.duration = 2e9;
    fields.sample_dt = 1;
    fields.snap_dt = 0;
    fields.buoy_dt = 0;
    const std::string early = "run.dat ends early: 3 of 2000000001 samples, up to t = 2 s\n";
    const std::string beyond = "run.dat: records beyond the dynamic header's counts were not converted: 3 snapshots, "
                               "3 buoy samples\n";
    for (bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "compressed" : "plain");
        ASSERT_TRUE(gz ? Build(fields).save_gz(dir / "run.dat") : Build(fields).save_plain(dir / "run.dat"));
        RunResult t = Limited(TABULOR_PATH, {"-in", "run.dat", "-variables", "T", "-time", "ts.txt"}, dir.path);
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.err, "tabulor: " + beyond + "tabulor: " + early);
        EXPECT_EQ(Lines(ReadFile(dir / "ts.txt")).size(), 2 + 3u);
        RunResult a = Limited(ARRAYOR_PATH, {"-in", "run.dat", "-out", "run.mat"}, dir.path);
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.err, "arrayor: " + beyond + "arrayor: " + early);
        for (const MatVar &v : ParseMat(ReadFile(dir / "run.mat")))
            if (v.name == "t" || v.name == "T_t") {
                EXPECT_EQ(v.rows, 3) << v.name;
            }
    }
}

/* Entries of the output map other than 0 and 1 say "stored" like 1, and
 * the entries no group uses are ignored: both programs give exactly what
 * they give for the plain map. */
TEST(HostileHeaders, OutputMapEntriesOtherThanZeroAndOne)
{
    ScratchDir dir;
    auto outputs = [&](const Fields &s) {
        EXPECT_TRUE(Build(s).save_gz(dir / "run.dat"));
        RunResult t = Limited(TABULOR_PATH,
                          {"-in", "run.dat", "-variables", "s", "z", "u", "T", "Mb", "B0", "-static", "st.txt",
                           "-time", "ts.txt", "-snap", "sn.txt"},
                          dir.path);
        EXPECT_EQ(t.status, 0) << t.err;
        RunResult a = Limited(ARRAYOR_PATH, {"-in", "run.dat", "-out", "run.mat"}, dir.path);
        EXPECT_EQ(a.status, 0) << a.err;
        return t.err + a.err + ReadFile(dir / "st.txt") + ReadFile(dir / "ts.txt") + ReadFile(dir / "sn.txt") +
               ReadFile(dir / "run.mat");
    };
    const std::string plain = outputs(Fields{});
    EXPECT_GT(plain.size(), 1000u);
    EXPECT_EQ(outputs(With([](Fields &s) { s.map = {7, 255, 2, 128, 9, 1, 255, 3, 1, 100}; })), plain);
}

} // namespace
