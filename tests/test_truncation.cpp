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
#include "hostile_test.h"

namespace {

using namespace hostiletest;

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
    // -info converts nothing: it says what it read and did not count.
    RunResult info = Limited(TABULOR_PATH, {"-in", "run.dat", "-info"}, dir.path);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "tabulor: run.dat: records beyond the dynamic header's counts were read and not counted: 2 "
                        "samples, 1 buoy sample\n");

    // Bytes after the compressed data: one warning, and the outputs as whole.
    WriteFile(dir / "run.dat", ReadFile(dir / "run.dat") + std::string(1000, '\0'));
    const std::string gz_size = std::to_string(ReadFile(dir / "run.dat").size() - 1000);
    for (const char *program : {TABULOR_PATH, ARRAYOR_PATH}) {
        RunResult r = Limited(program, program == std::string(TABULOR_PATH) ? TabulorArgs(Dynamic3D())
                                                                           : ArrayorArgs(Dynamic3D()),
                              dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find(std::string(program == std::string(TABULOR_PATH) ? "tabulor" : "arrayor") +
                             ": run.dat: 1000 bytes after the end of the compressed data ignored, from byte " +
                             gz_size + " of the file\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(ReadFile(dir / "ts.txt"), whole.ts);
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

} // namespace
