/*
 * tabulor -csv end to end.  The built program writes the tables of results
 * files made with the fixture module; Python's csv module and pandas read
 * them back (tests/csvcheck.py, where the two readings must agree bit for
 * bit), and every value is held against what the reader gives for the same
 * file and options, read here with the library: equal as doubles, not
 * merely close.  The columns are named literally, so a column added, left
 * out or moved shows.  Apart from the formatting, a run with -csv must say
 * and leave exactly what the same run without it says and leaves.
 */
#include "fixtures.h"
#include "results.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Equal as doubles, bit for bit (so -0 is not 0), NaN equal to NaN.
bool Same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

std::vector<std::string> Split(const std::string &line, char sep)
{
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, sep);)
        cells.push_back(cell);
    return cells;
}

// A CSV table as Python read it: its names and its rows.
struct CsvTable {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;
};

// Reads tables with tests/csvcheck.py, in one run of Python; a failure of
// the script fails the test.
std::vector<CsvTable> ReadCsv(const std::vector<std::string> &paths, bool header = true)
{
    std::vector<std::string> args = {SOURCE_DIR "/tests/csvcheck.py"};
    if (!header)
        args.push_back("--no-header");
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult r = RunProgram("/usr/bin/python3", args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<CsvTable> tables;
    std::istringstream lines(r.out);
    bool names = true;
    for (std::string line; std::getline(lines, line);) {
        if (names) {
            tables.push_back({Split(line, ','), {}});
        } else if (line != "--") {
            std::vector<double> row;
            for (const std::string &cell : Split(line, ','))
                row.push_back(std::strtod(cell.c_str(), nullptr)); // Python's repr reads back exactly
            tables.back().rows.push_back(row);
        }
        names = line == "--";
    }
    EXPECT_EQ(tables.size(), paths.size()) << r.out;
    tables.resize(paths.size());
    return tables;
}

/* What the reader gives for a file read with a conversion's options: the
 * static solution, every snapshot frame and the time series, by quantity
 * row. */
struct Reading {
    bool global = false, twoD = false;
    int npoints = 0;
    double sample_dt = 0, snap_dt = 0;
    std::vector<int> output_nodes;
    using Rows = std::map<size_t, std::vector<double>>;
    Rows statics;
    std::vector<Rows> frames;
    std::map<size_t, std::vector<std::vector<double>>> series; // [output node][sample]
};

Reading::Rows Current(const Result &res)
{
    Reading::Rows rows;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (res.current[q])
            rows[q].assign(res.current[q].get(), res.current[q].get() + res.npoints);
    return rows;
}

Reading Read(const std::string &path, const ReadOptions &options)
{
    Reading got;
    struct stat st;
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput(path.c_str(), &st));
    EXPECT_TRUE(in) << path;
    if (!in)
        return got;
    ReadEvents events;
    events.begin = [&got](Result &res) {
        got.statics = Current(res);
        return 0;
    };
    events.frame = [&got](Result &res, int k) {
        EXPECT_EQ(k, static_cast<int>(got.frames.size()));
        got.frames.push_back(Current(res));
        return 0;
    };
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFile(in.get(), options, &events));
    EXPECT_TRUE(res) << path;
    if (!res)
        return got;
    got.global = res->global != 0;
    got.twoD = res->twoD != 0;
    got.npoints = res->npoints;
    got.sample_dt = res->sample_dt;
    got.snap_dt = res->snap_dt;
    got.output_nodes = res->output_nodes;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (res->series[q])
            for (int m = 0; m < res->num_output_nodes; m++)
                got.series[q].emplace_back(res->series[q][m], res->series[q][m] + res->samples_found);
    return got;
}

// The quantity row a column's name denotes; "dep" is the vertical coordinate measured as a depth.
size_t Row(const Reading &r, const std::string &name)
{
    const size_t q = name == "dep" ? QuantityOf(MAP_POSITIONS, 0) : QuantityNamed(name.c_str(), r.global, r.twoD);
    EXPECT_LT(q, QUANTITY_COUNT) << name;
    return q;
}

// Each cell of a column against the reader's values of its row.
void ExpectColumn(const CsvTable &t, size_t c, const std::vector<double> &want, const std::string &what)
{
    ASSERT_EQ(t.rows.size(), want.size()) << what;
    for (size_t j = 0; j < want.size(); j++)
        EXPECT_TRUE(Same(t.rows[j][c], want[j])) << what << " row " << j << ": " << t.rows[j][c] << " != " << want[j];
}

void ExpectStatic(const CsvTable &t, const Reading &r)
{
    for (size_t c = 0; c < t.names.size(); c++)
        ExpectColumn(t, c, r.statics.at(Row(r, t.names[c])), "static " + t.names[c]);
}

// t, then NAME_NODE columns: series of the output node NODE.
void ExpectSeries(const CsvTable &t, const Reading &r, size_t samples)
{
    ASSERT_FALSE(t.names.empty());
    std::vector<double> times;
    for (size_t n = 0; n < samples; n++)
        times.push_back(static_cast<double>(n) * r.sample_dt);
    ExpectColumn(t, 0, times, "time t");
    for (size_t c = 1; c < t.names.size(); c++) {
        const std::string &name = t.names[c];
        const size_t cut = name.rfind('_');
        ASSERT_NE(cut, std::string::npos) << name;
        const int node = std::atoi(name.c_str() + cut + 1);
        size_t m = 0;
        while (m < r.output_nodes.size() && r.output_nodes[m] != node)
            m++;
        ASSERT_LT(m, r.output_nodes.size()) << name;
        ExpectColumn(t, c, r.series.at(Row(r, name.substr(0, cut)))[m], "time " + name);
    }
}

// snapshot, t, node, then the variables: row k * npoints + j is node j + 1 of frame k.
void ExpectSnapshots(const CsvTable &t, const Reading &r)
{
    ASSERT_GE(t.names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(t.names.begin(), t.names.begin() + 3),
              (std::vector<std::string>{"snapshot", "t", "node"}));
    const size_t nodes = static_cast<size_t>(r.npoints);
    ASSERT_EQ(t.rows.size(), r.frames.size() * nodes);
    for (size_t row = 0; row < t.rows.size(); row++) {
        const size_t k = row / nodes, j = row % nodes;
        EXPECT_TRUE(Same(t.rows[row][0], static_cast<double>(k))) << row;
        EXPECT_TRUE(Same(t.rows[row][1], static_cast<double>(k) * r.snap_dt)) << row;
        EXPECT_TRUE(Same(t.rows[row][2], static_cast<double>(j + 1))) << row;
        for (size_t c = 3; c < t.names.size(); c++)
            EXPECT_TRUE(Same(t.rows[row][c], r.frames[k].at(Row(r, t.names[c]))[j]))
                << "snapshot " << k << " node " << j + 1 << " " << t.names[c];
    }
}

struct Fixture : testing::Test {
    ScratchDir dir;
    RunResult Convert(std::vector<std::string> args) { return RunProgram(TABULOR_PATH, args, dir.path); }
};

using Csv = Fixture;

/* Values of every quantity that differ everywhere (see ComponentValue), an
 * infinite static tension at node 2, and at the same node a bending moment
 * that is not a number in the sample at 0.1 s and the snapshot at 0.3 s
 * (instants 1 and 3 of the run below). */
double Values(size_t q, int i, int k)
{
    if (q == RowNamed("T") && i == 1 && k == AT_REST)
        return std::numeric_limits<double>::infinity();
    if (q == RowNamed("Mb") && i == 1 && (k == 1 || k == 3))
        return std::numeric_limits<double>::quiet_NaN();
    return ComponentValue(q, i, k);
}

struct TableCase {
    const char *name;
    RunPlan run;
    std::vector<std::string> options; // -variables ... and the reader's options
    ReadOptions read;
    const char *static_names, *time_names, *snap_names;
    bool nan_and_inf; // the dynamic tables hold both
};

/* All three tables of a 3D run with a branch (in feet and pound-force, as
 * totals: values of full precision) and of a 2D run in the fixed frame,
 * read back by the csv module and pandas, every value the reader's; with
 * +header each file is the same less its first line. */
TEST_F(Csv, AllThreeTablesReadBackExactly)
{
    RunPlan branched;
    branched.nodes = 6;
    branched.flags = FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES;
    branched.depth = 50;
    branched.branch_starts = {5};
    branched.dynamic = 2;
    branched.d = {2, 0, 0.1, 0.3, 0.5, {2, 6}};
    branched.samples = branched.snapshots = branched.buoys = DECLARED;
    branched.order = Order::in_time;
    branched.values = Values;

    RunPlan plane;
    plane.nodes = 4;
    plane.flags = FLAG_STATIC | FLAG_TWOD;
    plane.dynamic = 1;
    plane.d = {1, 0, 0.1, 0.25, 0, {1, 4}};
    plane.samples = plane.snapshots = DECLARED;
    plane.order = Order::in_time;
    plane.values = ComponentValue;

    const TableCase cases[] = {
        {"3D with a branch", branched,
         {"-variables", "s", "z", "x", "y", "u", "T", "Sn", "Mb", "B0", "z", "-ft", "-lbs", "-totals"},
         {.totals = true, .lbs = true, .ft = true, .frame_totals = true},
         "s,dep,x,y,T,Sn,Mb,B0,dep",
         "t,z_2,x_2,y_2,u_2,T_2,Sn_2,Mb_2,B0_2,z_2,z_6,x_6,y_6,u_6,T_6,Sn_6,Mb_6,B0_6,z_6",
         "snapshot,t,node,dep,x,y,u,T,Sn,Mb,B0,dep", true},
        {"2D global", plane, {"-variables", "W", "z", "Fz", "Fx", "My", "phi", "-global"}, {.global = true},
         "z,Fz,Fx,My,phi", "t,W_1,z_1,Fz_1,Fx_1,My_1,phi_1,W_4,z_4,Fz_4,Fx_4,My_4,phi_4",
         "snapshot,t,node,W,z,Fz,Fx,My,phi", false},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(BuildRun(c.run).save_gz(dir / "run.dat"));
        const Reading reading = Read(dir / "run.dat", c.read);
        ASSERT_EQ(reading.frames.size(), static_cast<size_t>(c.run.declared_snapshots()));

        std::vector<std::string> args = {"-in", "run.dat", "-csv", "-static", "st.csv", "-time", "ti.csv",
                                         "-snap", "sn.csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Convert(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string tables[3] = {ReadFile(dir / "st.csv"), ReadFile(dir / "ti.csv"), ReadFile(dir / "sn.csv")};
        for (int i = 1; i < 3; i++)
            for (const char *special : {",nan", ",inf"})
                EXPECT_EQ(tables[i].find(special) != std::string::npos, c.nan_and_inf) << i << special;

        const std::vector<CsvTable> read = ReadCsv({dir / "st.csv", dir / "ti.csv", dir / "sn.csv"});
        const CsvTable &st = read[0], &ti = read[1], &sn = read[2];
        EXPECT_EQ(st.names, Split(c.static_names, ','));
        EXPECT_EQ(ti.names, Split(c.time_names, ','));
        EXPECT_EQ(sn.names, Split(c.snap_names, ','));
        ExpectStatic(st, reading);
        ExpectSeries(ti, reading, static_cast<size_t>(c.run.declared_samples()));
        ExpectSnapshots(sn, reading);

        args.push_back("+header");
        r = Convert(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> names = {dir / "st.csv", dir / "ti.csv", dir / "sn.csv"};
        const std::vector<CsvTable> bare = ReadCsv(names, false);
        for (int i = 0; i < 3; i++) {
            const std::string without = ReadFile(names[i]);
            EXPECT_EQ(without, tables[i].substr(tables[i].find('\n') + 1)) << names[i];
            ASSERT_EQ(bare[i].rows.size(), read[i].rows.size()) << names[i];
            for (size_t j = 0; j < bare[i].rows.size(); j++)
                EXPECT_TRUE(std::equal(bare[i].rows[j].begin(), bare[i].rows[j].end(), read[i].rows[j].begin(),
                                       read[i].rows[j].end(), Same))
                    << names[i] << " row " << j;
        }
    }
}

/* The text itself: the shortest that reads back (1e+03 is longer than 1000,
 * 2e+05 shorter than 200000), negative zero, NaN and infinities as
 * std::to_chars writes them, a snapshot's time k * snap_dt as it comes out
 * (3 * 0.1), one line per node per snapshot, no blank line and no blank in
 * a cell. */
TEST_F(Csv, ShortestTextAndLongSnapshotRows)
{
    RunPlan run;
    run.nodes = 2;
    run.dynamic = 1;
    run.d = {0.3, 0, 0, 0.1, 0, {}};
    run.snapshots = DECLARED; // 4
    run.values = [](size_t q, int i, int k) {
        const double inf = std::numeric_limits<double>::infinity();
        if (q == RowNamed("s"))
            return i / 3.0;
        if (q == RowNamed("x"))
            return k == AT_REST && i == 0 ? -0.0 : 0.0;
        if (q == RowNamed("T"))
            return k == AT_REST ? (i == 0 ? 200000.0 : 1000.0) : (i == 0 ? -0.0 : 0.1 * k);
        if (q == RowNamed("z"))
            return k == AT_REST ? 100.0 + i : (k == 2 && i == 1 ? std::nan("") : (k == 3 ? -inf * (i + 1) : 1e-300));
        return 0.0;
    };
    ASSERT_TRUE(BuildRun(run).save_gz(dir / "run.dat"));
    RunResult r = Convert({"-in", "run.dat", "-csv", "-variables", "s", "T", "z", "x", "-static", "st.csv", "-snap",
                           "sn.csv", "-totals"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "st.csv"), "s,T,z,x\n"
                                        "0,2e+05,100,-0\n"
                                        "0.3333333333333333,1000,101,0\n");
    EXPECT_EQ(ReadFile(dir / "sn.csv"), "snapshot,t,node,T,z,x\n"
                                        "0,0,1,2e+05,1e-300,0\n"
                                        "0,0,2,1000,1e-300,0\n"
                                        "1,0.1,1,2e+05,1e-300,0\n"
                                        "1,0.1,2,1000.1,1e-300,0\n"
                                        "2,0.2,1,2e+05,1e-300,0\n"
                                        "2,0.2,2,1000.2,nan,0\n"
                                        "3,0.30000000000000004,1,2e+05,-inf,0\n"
                                        "3,0.30000000000000004,2,1000.3,-inf,0\n");
}

/* Apart from the formatting a run with -csv is the run without it: the
 * same status, the same messages, the same tables written or refused, old
 * tables kept after a failure, a run cut short written as far as it goes. */
TEST_F(Csv, EverythingButTheFormattingIsTheSame)
{
    RunPlan at_rest;
    at_rest.values = ComponentValue;
    ASSERT_TRUE(BuildRun(at_rest).save_gz(dir / "static.dat"));

    RunPlan run;
    run.dynamic = 1;
    run.d = {1, 0, 0.1, 1, 0, {1}};
    run.values = ComponentValue;
    ResultsFile cut = BuildRun(run);
    cut.snapshot(FrameRecords(run, 0)); // snapshot 1 of 2 never comes
    cut.sample(SampleRecords(run, 0));
    cut.sample(SampleRecords(run, 1));
    cut.raw("t" + std::string(50, '\0')); // the third sample is cut short
    ASSERT_TRUE(cut.save_gz(dir / "cut.dat"));

    const std::vector<std::vector<std::string>> cases = {
        {"-in", "static.dat", "-variables", "T", "-static", "a", "-time", "b", "-snap", "c"},
        {"-in", "static.dat", "-variables", "u", "v", "-static", "a"},
        {"-in", "static.dat", "-variables", "s", "Fz", "-static", "a"},
        {"-in", "static.dat", "-variables", "s", "-static", "a", "-time", "/dev/full"},
        {"-in", "static.dat", "-variables", "s", "-static", "/dev/full"},
        {"-in", "cut.dat", "-variables", "s", "T", "-static", "a", "-snap", "b", "-time", "c"},
        {"-in", "cut.dat", "-variables", "s", "-snap", "b", "-time", "/dev/full"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string line;
        for (const std::string &a : args)
            line += " " + a;
        SCOPED_TRACE(line);
        RunResult got[2];
        bool written[2][3];
        for (int csv = 0; csv < 2; csv++) {
            for (const char *name : {"a", "b", "c"})
                WriteFile(dir / name, "previous\n");
            std::vector<std::string> with = args;
            if (csv)
                with.push_back("-csv");
            got[csv] = Convert(with);
            int i = 0;
            for (const char *name : {"a", "b", "c"}) {
                written[csv][i++] = ReadFile(dir / name) != "previous\n";
                std::remove((dir / name).c_str());
            }
        }
        EXPECT_EQ(got[1].status, got[0].status);
        EXPECT_EQ(got[1].err, got[0].err);
        EXPECT_EQ(got[1].out, got[0].out);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(written[1][i], written[0][i]) << "abc"[i];
    }

    // What the run cut short holds: 2 samples, 1 snapshot of 3 nodes.
    RunResult r = Convert({"-in", "cut.dat", "-variables", "T", "-snap", "b", "-time", "c", "-csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tabulor: cut.dat ends early: 2 of 11 samples, 1 of 2 snapshots"), std::string::npos)
        << r.err;
    const Reading reading = Read(dir / "cut.dat", {});
    const std::vector<CsvTable> read = ReadCsv({dir / "b", dir / "c"});
    ExpectSnapshots(read[0], reading);
    EXPECT_EQ(read[1].names, (std::vector<std::string>{"t", "T_1"}));
    ExpectSeries(read[1], reading, 2);
}

} // namespace
