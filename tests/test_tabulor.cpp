/*
 * tabulor end to end: the built program is run on results files made with
 * the fixture module, and its standard error, exit status and tables are
 * compared byte for byte; its usage text is held against its manual page.
 */
#include "fixtures.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using Map = OutputMap;
// Tests that need a run without some values copy this map and clear one entry: index 3 takes out
// the moments, index 4 the Euler parameters.
const Map ALL = EVERY_GROUP;

// One table cell as the program prints it: a number at least 11 wide and three spaces, so 14
// characters. The size sums further down (14 per column plus 1 for the newline) rest on this width
// and hold for values up to 99999.99999; a longer number widens its cell.
std::string Cell(double v)
{
    // The largest double needs 309 digits before the point, so with sign, decimals and spaces the
    // text still fits and is not cut.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%11.5f   ", v);
    return buf;
}

// A heading cell: four spaces, the name padded to three characters, seven spaces, 14 in all like
// Cell. A name longer than three characters would widen it.
std::string Name(const char *n)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "    %-3s       ", n);
    return buf;
}

// Twelve dashes and two spaces, the same 14 characters as Cell and Name, so headings, rules and
// numbers line up.
const std::string RULE = "------------  ";

/* Node i has s = i, vertical 100 + i, x 200 + i, y 300 + i, tension
 * 1000 + i, shears 2000 + i, 3000 + i, moments 4000.., 5000.., 6000..,
 * Euler parameters 0.5, 0, 0, 0.5.  At instant k: vertical 100 + i + k,
 * velocities 0.1 k, 0.2 k, 0.3 k, tension change 10 k, bending moment
 * change k. */
const ValueFn VALUES = FromRules({{"s", 0, 1},
                                  {"z", 100, 1},
                                  {"x", 200, 1},
                                  {"y", 300, 1},
                                  {"T", 1000, 1},
                                  {"Sn", 2000, 1},
                                  {"Sb", 3000, 1},
                                  {"Mt", 4000, 1},
                                  {"Mn", 5000, 1},
                                  {"Mb", 6000, 1},
                                  {"B0", 0.5},
                                  {"B3", 0.5}},
                                 {{"z", 100, 1, 1},
                                  {"x", 200, 1},
                                  {"y", 300, 1},
                                  {"u", 0, 0, 0.1},
                                  {"v", 0, 0, 0.2},
                                  {"w", 0, 0, 0.3},
                                  {"T", 0, 0, 10},
                                  {"Mb", 0, 0, 1},
                                  {"B0", 0.5},
                                  {"B3", 0.5}});

// A static run of three nodes in 50 m of water (the depth is written with FLAG_DEPTH).
RunPlan Plan()
{
    RunPlan r;
    r.depth = 50;
    r.values = VALUES;
    return r;
}

// The flags given replace the plan's flags instead of being added to them, so a caller that passes
// its own must include FLAG_STATIC again, as the two-dimensional test does.
RunPlan Plan(Map map, unsigned flags = FLAG_STATIC)
{
    RunPlan r = Plan();
    r.map = map;
    r.flags = flags;
    return r;
}

// Each test gets its own scratch folder. The program is started with that folder as its directory,
// which is why arguments name files plainly (run.dat) while the checks look for them under dir.
struct Fixture : testing::Test {
    ScratchDir dir;
    std::string input;
    void SetUp() override { input = dir / "run.dat"; }
    // The input is written compressed, so the offsets in expected messages are those of the
    // inflated data. A failed ASSERT here returns from Save and not from the test that called it.
    void Save(const ResultsFile &f) { ASSERT_TRUE(f.save_gz(input)); }
    RunResult Convert(std::vector<std::string> args) { return RunProgram(TABULOR_PATH, args, dir.path); }
};

using Tabulor = Fixture;

TEST_F(Tabulor, CommandLineErrors)
{
    Save(BuildRun(Plan()));
    // The usage text, as the program gives it when asked for it, agrees
    // with the manual page, which also describes -info, the help and
    // version options and the plus form of -header.
    const std::string usage = Convert({"-h"}).out;
    ExpectUsageAgreesWithPage("tabulor", usage, {"-h", "-help", "-version", "-info", "+header", "+salvage"});
    // The message stands without the program name and the usage text, which the loop adds. The
    // cases also fix which complaint comes first: an output option with no file name, or with two,
    // is reported even though no variables were given.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "must specify an input file (-in)"},
        {{"-in"}, "must specify an input file (-in)"},
        {{"-in", "a", "b"}, "must specify an input file (-in): tabulor reads one file, 2 were given"},
        {{"-in", "run.dat", "-static", "-time", "x"}, "error in static output file option"},
        {{"-in", "run.dat", "-time"}, "error in time output file option"},
        {{"-in", "run.dat", "-snap", "a", "b"}, "error in snap output file option"},
        {{"-in", "run.dat", "-static", "run.dat"}, "input and output file names must be different"},
        {{"-in", "run.dat", "-static", "a", "-snap", "run.dat"}, "input and output file names must be different"},
        {{"-in", "run.dat", "-static", "a"}, "must specify a list of variables to tabulate"},
        {{"-in", "run.dat", "-static", "a", "-variables"}, "must specify a list of variables to tabulate"},
        {{"-in", "run.dat", "-static", "a", "-variables", "s", "-global", "yes"}, "error in global boolean option"},
        {{"-in", "run.dat", "-static", "a", "-variables", "s", "-totals", "1"}, "error in totals boolean option"},
        {{"-in", "run.dat", "-static", "a", "-variables", "s", "+lbs", "1"}, "error in lbs boolean option"},
        {{"-in", "run.dat", "-static", "a", "-variables", "s", "-header", "0"}, "error in header boolean option"},
        {{"-in", "run.dat", "-static", "a", "-variables", "s", "-ft", "2"}, "error in ft boolean option"},
    };
    for (const Case &c : cases) {
        RunResult r = Convert(c.args);
        EXPECT_EQ(r.status, 1);
        // A command line error prints the message, an empty line and the whole usage text to
        // standard error, and leaves standard output empty.
        EXPECT_EQ(r.err, "tabulor: " + c.message + "\n\n" + usage) << c.message;
        EXPECT_EQ(r.out, "");
    }
    // Many cases name a as their static table, so its absence shows that the options are checked
    // before an output file is created.
    EXPECT_FALSE(FileExists(dir / "a"));
}

// What a run of every group offers after a name it does not know.
const std::string OFFERED_3D_LOCAL = "tabulor: run.dat: this 3D run offers, in the local frame: s, z, x, y, u, v, w, T, Sn, "
                                     "Sb, Mt, Mn, Mb, B0, B1, B2, B3\n";
// The names stand in the same places as in the local list, with the turned ones exchanged: T and
// Fz are both eighth, which is the pair the hints give.
const std::string OFFERED_3D_GLOBAL = "tabulor: run.dat: this 3D run offers, in the global frame: s, z, x, y, W, U, V, Fz, "
                                      "Fx, Fy, Mz, Mx, My, B0, B1, B2, B3\n";

TEST_F(Tabulor, RunErrors)
{
    Save(BuildRun(Plan()));
    // With the moments cleared, Mb is still a name the run knows but has no values. That gives the
    // "not stored" message instead of "could not match", and no list of names.
    Map no_moments = ALL;
    no_moments[3] = 0;
    ResultsFile no_moment_file = BuildRun(Plan(no_moments));
    ASSERT_TRUE(no_moment_file.save_gz(dir / "nomoments.dat"));
    WriteFile(dir / "text.dat", "not a results file\n");
    // Here err is the whole of standard error, for these failures come without the usage text. An
    // unmatched name gives two or three lines: the name, what the run offers, and a hint if the
    // word belongs to the other dimension or the other frame. The word dep, though it heads a
    // column in the 2D test, is no name to ask for and gets no hint.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-in", "run.dat", "-variables", "s"}, "tabulor: must specify at least one kind of output file\n"},
        {{"-in", "missing.dat", "-variables", "s", "-static", "a"},
         "tabulor: could not open input file for reading: missing.dat: No such file or directory\n"},
        {{"-in", "text.dat", "-variables", "s", "-static", "a"}, "tabulor: text.dat: incorrect input file format, magic not a \n"},
        {{"-in", "run.dat", "-variables", "s", "-static", "no/such/dir"},
         "tabulor: could not open static output file no/such/dir for writing: No such file or directory\n"},
        {{"-in", "run.dat", "-variables", "s", "phi", "-static", "a"},
         "tabulor: run.dat: could not match variable name phi\n" + OFFERED_3D_LOCAL +
             "tabulor: run.dat: phi is a name of 2D runs, and this run is 3D\n"},
        {{"-in", "run.dat", "-variables", "T", "-global", "-static", "a"},
         "tabulor: run.dat: could not match variable name T\n" + OFFERED_3D_GLOBAL +
             "tabulor: run.dat: T is a local name: with -global it is Fz\n"},
        {{"-in", "run.dat", "-variables", "Fz", "-static", "a"},
         "tabulor: run.dat: could not match variable name Fz\n" + OFFERED_3D_LOCAL +
             "tabulor: run.dat: Fz is a global name: without -global it is T\n"},
        {{"-in", "run.dat", "-variables", "dep", "-static", "a"},
         "tabulor: run.dat: could not match variable name dep\n" + OFFERED_3D_LOCAL},
        {{"-in", "nomoments.dat", "-variables", "s", "Mb", "-static", "a"},
         "tabulor: nomoments.dat: variable Mb not stored in output file\n"},
    };
    for (const Case &c : cases) {
        RunResult r = Convert(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Tabulor, StaticTable3D)
{
    Save(BuildRun(Plan()));
    // The variables are asked for out of the usual set and z twice, to fix that columns follow the
    // command line and that a repeated name gives a repeated column.
    RunResult r = Convert({"-in", "run.dat", "-variables", "s", "z", "x", "y", "T", "Mb", "B3", "z", "-static", "st.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want = Name("s") + Name("z") + Name("x") + Name("y") + Name("T") + Name("Mb") + Name("B3") +
                       Name("z") + "\n" + RULE + RULE + RULE + RULE + RULE + RULE + RULE + RULE + "\n";
    for (int i = 0; i < 3; i++)
        want += Cell(i) + Cell(100 + i) + Cell(200 + i) + Cell(300 + i) + Cell(1000 + i) + Cell(6000 + i) +
                Cell(0.5) + Cell(100 + i) + "\n";
    EXPECT_EQ(ReadFile(dir / "st.txt"), want);
    // A tension of one and a half, as the format shows it.
    EXPECT_EQ(Cell(1.5), "    1.50000   ");
}

TEST_F(Tabulor, StaticTable2DGlobalNamesDepthAndNoHeader)
{
    // In two dimensions B0 is the angle phi itself, so the 0.5 of VALUES is read as 0.5 radians.
    // The z column is headed dep here, but its values are still the stored 100 + i, in feet; the
    // water depth of 50 does not enter them.
    Save(BuildRun(Plan(ALL, FLAG_STATIC | FLAG_TWOD | FLAG_DEPTH)));
    RunResult r = Convert({"-in", "run.dat", "-variables", "z", "Fz", "Fx", "My", "phi", "-global", "-static",
                           "st.txt", "-lbs", "-ft"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = Name("dep") + Name("Fz") + Name("Fx") + Name("My") + Name("phi") + "\n" + RULE + RULE +
                       RULE + RULE + RULE + "\n";
    // Tension and shear turn in the plane by phi = 0.5; the bending moment does not.
    for (int i = 0; i < 3; i++) {
        // 4.4482216 is newtons to the pound-force and 0.3048 metres to the foot; a moment is
        // divided by both. For node 0, T = 224.809 and Sn = 449.618, so Fz = 0.87758 * 224.809 -
        // 0.47943 * 449.618 = -18.270 and Fx = 107.779 + 394.577 = 502.356.
        const double T = (1000 + i) / 4.4482216, Sn = (2000 + i) / 4.4482216;
        want += Cell((100 + i) / 0.3048) + Cell(std::cos(0.5) * T - std::sin(0.5) * Sn) +
                Cell(std::sin(0.5) * T + std::cos(0.5) * Sn) + Cell((6000 + i) / 4.4482216 / 0.3048) + Cell(0.5) +
                "\n";
    }
    EXPECT_EQ(ReadFile(dir / "st.txt"), want);

    const std::string offered = "tabulor: run.dat: this 2D run offers, in the global frame: s, z, x, W, U, Fz, Fx, My, phi\n";
    // The first four words belong to 3D runs, while T exists in 2D but under its local name.
    for (const char *word : {"y", "w", "Sb", "B1", "T"}) {
        RunResult bad = Convert({"-in", "run.dat", "-variables", word, "-global", "-static", "x.txt"});
        // The hint about the dimension goes before the one about the frame: w and Sb are local
        // names as well, yet with -global on a 2D run they are reported as names of 3D runs.
        const std::string hint = std::string(word) == "T" ? "T is a local name: with -global it is Fz"
                                                          : std::string(word) + " is a name of 3D runs, and this run is 2D";
        EXPECT_EQ(bad.err, std::string("tabulor: run.dat: could not match variable name ") + word + "\n" + offered +
                               "tabulor: run.dat: " + hint + "\n");
    }
    // Without -global and the unit options the same file gives the stored local tension in
    // newtons, and with +header the table starts at its first row.
    r = Convert({"-in", "run.dat", "-variables", "s", "T", "+header", "-static", "st.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "st.txt"), Cell(0) + Cell(1000) + "\n" + Cell(1) + Cell(1001) + "\n" + Cell(2) +
                                            Cell(1002) + "\n");
    // The header both off and on is refused, and the table stays as it was.
    r = Convert({"-in", "run.dat", "-variables", "s", "+header", "-static", "st.txt", "-header"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: repeated option -header contradicts +header\n");
    // Three rows of two cells and a newline, 3 * 29 = 87 bytes: the size of the table from the run
    // before, so the refused command did not empty or replace it.
    EXPECT_EQ(ReadFile(dir / "st.txt").size(), 3 * (2 * 14 + 1));
}

TEST_F(Tabulor, GlobalNeedsEulerParametersForTurnedValues)
{
    Map no_euler = ALL;
    no_euler[4] = 0;
    Save(BuildRun(Plan(no_euler)));
    // One word from each turned group: force, moment and velocity. Any of them fails the whole
    // command, even beside s, which needs no turning.
    for (const char *word : {"Fz", "My", "W"}) {
        RunResult r = Convert({"-in", "run.dat", "-variables", "s", word, "-global", "-static", "st.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tabulor: run.dat: cannot rotate into global coordinates without Euler information\n");
    }
    // Arc length and positions are the same in both frames, so -global accepts them without Euler
    // parameters.
    RunResult r = Convert({"-in", "run.dat", "-variables", "s", "z", "x", "y", "-global", "-static", "st.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A table that would have no column is not written, and a line says why.
TEST_F(Tabulor, VelocityHasNoStaticColumn)
{
    Save(BuildRun(Plan()));
    RunResult r = Convert({"-in", "run.dat", "-variables", "u", "v", "-static", "st.txt"});
    // Leaving out a table for want of columns is a notice on standard error and not a failure, so
    // the status stays 0.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tabulor: run.dat: no static table written: the variables asked for (u v) have no static values\n");
    EXPECT_FALSE(FileExists(dir / "st.txt"));
}

TEST_F(Tabulor, NoDynamicTablesForAStaticRun)
{
    Save(BuildRun(Plan()));
    // Both kinds of dynamic table are asked for at once, so each must give its own line; the
    // status is still 0 and no empty file is left behind.
    RunResult r = Convert({"-in", "run.dat", "-variables", "T", "-time", "t.txt", "-snap", "s.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tabulor: run.dat holds no time series; no time-series table written\n"
                     "tabulor: run.dat holds no snapshots; no snapshot table written\n");
    EXPECT_FALSE(FileExists(dir / "t.txt"));
    EXPECT_FALSE(FileExists(dir / "s.txt"));
}

// A dynamic run of 3 nodes over 1 s, output nodes given (11 samples),
// snapshots every snap_dt (two for 1 s); no records written.
RunPlan Dynamic(std::vector<int> outputs, int nodes = 3, double snap_dt = 1)
{
    RunPlan r = Plan();
    r.nodes = nodes;
    r.dynamic = 1;
    // The counts follow from the times: 1 / 0.1 + 1 = 11 samples, and for snapshots 1 / 1 + 1 = 2,
    // 1 / 0.2 + 1 = 6 or 1 / 0.05 + 1 = 21. A snap_dt of 0 declares no snapshots and an empty
    // output list no samples. A test that sets fewer records than declared gets a run that ends
    // early.
    r.d = {1, 0, 0.1, snap_dt, 0, outputs};
    return r;
}

TEST_F(Tabulor, TimeSeriesTable)
{
    RunPlan run = Dynamic({2, 3}, 3, 0);
    run.samples = 11;
    Save(BuildRun(run));
    RunResult r = Convert({"-in", "run.dat", "-variables", "T", "s", "z", "-time", "t.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The time comes first, then all variables of one output node before those of the next. The s
    // asked for gives no column here.
    std::string want = Name("t") + "    T  (  2)      z  (  2)      T  (  3)      z  (  3)  \n" + RULE + RULE +
                       RULE + RULE + RULE + "\n";
    // Without -totals the values are changes from the static solution: z is (100 + i + k) - (100 +
    // i) = k, the same at both nodes. The row for k = 3 reads 0.3, 30, 3, 30, 3.
    for (int k = 0; k < 11; k++)
        want += Cell(k * 0.1) + Cell(10.0 * k) + Cell(k) + Cell(10.0 * k) + Cell(k) + "\n";
    EXPECT_EQ(ReadFile(dir / "t.txt"), want);
    EXPECT_EQ(Cell(1 * 0.1), "    0.10000   ");

    // Totals, no header, the single word s.
    r = Convert({"-in", "run.dat", "-variables", "T", "-time", "t.txt", "-totals", "+header"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Output nodes are counted from 1 and VALUES from 0, so nodes 2 and 3 have the static tensions
    // 1001 and 1002. The first row is three cells and a newline, 43 characters.
    EXPECT_EQ(ReadFile(dir / "t.txt").substr(0, 3 * 14 + 1), Cell(0) + Cell(1001) + Cell(1002) + "\n");
    // With s alone the table is still written and holds the time column; 30 characters are two
    // rows of one cell and a newline. A snapshot table for s alone is not written at all.
    r = Convert({"-in", "run.dat", "-variables", "s", "-time", "t.txt", "+header"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "t.txt").substr(0, 30), Cell(0) + "\n" + Cell(0.1) + "\n");
}

TEST_F(Tabulor, NodeNumbersOfFourDigitsWidenTheirCell)
{
    // The heading keeps three places for the node number. With 1000 it takes four, and the cell
    // grows from 14 to 15 characters.
    RunPlan run = Dynamic({1000}, 1000, 0);
    run.samples = 11;
    Save(BuildRun(run));
    RunResult r = Convert({"-in", "run.dat", "-variables", "u", "-time", "t.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string table = ReadFile(dir / "t.txt");
    EXPECT_EQ(table.substr(0, table.find('\n')), Name("t") + "    u  (1000)  ");
}

TEST_F(Tabulor, SnapshotTables)
{
    // No output nodes, so the run declares no samples and the note on the skipped bytes is all
    // that may appear on standard error. The frames are added by hand to get the junk between
    // them.
    const RunPlan run = Dynamic({});
    ResultsFile f = BuildRun(run);
    f.snapshot(FrameRecords(run, 0));
    // The size must be taken before the junk is added, since it is then the offset of the first
    // junk byte.
    const std::string junk_at = std::to_string(f.bytes.size());
    f.raw("junk");
    f.snapshot(FrameRecords(run, 1));
    Save(f);
    RunResult r = Convert({"-in", "run.dat", "-variables", "z", "s", "T", "u", "-snap", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Bytes that begin no record are passed over, and said so.
    EXPECT_EQ(r.err, "tabulor: run.dat: 4 bytes that begin no record were skipped, the first at offset " + junk_at +
                         " of the inflated data\n");
    std::string want = Name("z") + Name("T") + Name("u") + "\n" + RULE + RULE + RULE + "\n";
    // One block of rows per snapshot, closed by an empty line. Again s gives no column. z and T
    // are changes, k and 10 k, while the velocity has no static part and is printed whole.
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < 3; i++)
            want += Cell(k) + Cell(10.0 * k) + Cell(0.1 * k) + "\n";
        want += "\n";
    }
    EXPECT_EQ(ReadFile(dir / "s.txt"), want);

    // The table of the first run has to go, or the later check that no file was written would find
    // it.
    std::remove((dir / "s.txt").c_str());
    r = Convert({"-in", "run.dat", "-variables", "s", "-snap", "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The input still holds the junk bytes, which have a line of their own on standard error, so
    // the message is searched for instead of compared with the whole text.
    EXPECT_NE(r.err.find("tabulor: run.dat: no snapshot table written: the variables asked for (s) have no snapshot "
                         "values\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(FileExists(dir / "s.txt"));

    r = Convert({"-in", "run.dat", "-variables", "z", "-snap", "s.txt", "-totals", "+header"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "s.txt").substr(0, 15), Cell(100) + "\n");
}

TEST_F(Tabulor, AllThreeTablesFromPlainAndCompressedFiles)
{
    // Samples every 0.1 s and a snapshot with the first and the eleventh.
    RunPlan run = Dynamic({1});
    run.samples = 11;
    run.snapshots = 2;
    // Samples and snapshots are written mixed, as their times fall, so the reader meets both kinds
    // in turn while it fills two tables.
    run.order = Order::in_time;
    const ResultsFile f = BuildRun(run);
    ASSERT_TRUE(f.save_gz(dir / "a.dat"));
    ASSERT_TRUE(f.save_plain(dir / "b.dat"));
    std::vector<std::string> tables;
    for (const char *in : {"a.dat", "b.dat"}) {
        RunResult r = Convert({"-in", in, "-variables", "s", "z", "x", "T", "-static", "a.txt", "-time", "b.txt",
                               "-snap", "c.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        tables.push_back(ReadFile(dir / "a.txt") + ReadFile(dir / "b.txt") + ReadFile(dir / "c.txt"));
    }
    EXPECT_EQ(tables[0], tables[1]);
    // Two runs that both wrote nothing would compare equal; this bound rules that out. The tables
    // are 285 bytes static, 741 time series and 346 snapshots, 1372 together.
    EXPECT_GT(tables[0].size(), 1000u);
}

/* A run whose records stop early gives every table as far as it goes, says
 * what it held and ends with status 1; tables that were there are
 * replaced. */
TEST_F(Tabulor, RunCutShortGivesWhatItHolds)
{
    const RunPlan run = Dynamic({1});
    ResultsFile f = BuildRun(run);
    f.snapshot(FrameRecords(run, 0)); // frame 1 of 2 never comes
    f.sample(SampleRecords(run, 0));
    f.sample(SampleRecords(run, 1));
    // Taken before the tag byte of the broken sample is added: the message gives the offset at
    // which the record begins, not the one at which the data runs out.
    const std::string cut_at = std::to_string(f.bytes.size());
    f.raw("t" + std::string(50, '\0')); // the third sample is cut short
    Save(f);
    // An old table under the same name shows that a run cut short still replaces its outputs,
    // although it ends with status 1.
    WriteFile(dir / "t.txt", "previous\n");
    RunResult r = Convert({"-in", "run.dat", "-variables", "T", "-snap", "s.txt", "-time", "t.txt", "+header"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: run.dat ends early: 2 of 11 samples, 1 of 2 snapshots, up to t = 0.1 s (error reading "
                     "time series data at offset " + cut_at + " of the inflated data)\n");
    // The one snapshot present is the start of the run, where the tension change is 0 at all three
    // nodes; the empty line closes its block as in a complete table.
    EXPECT_EQ(ReadFile(dir / "s.txt"), Cell(0) + "\n" + Cell(0) + "\n" + Cell(0) + "\n\n");
    EXPECT_EQ(ReadFile(dir / "t.txt"), Cell(0) + Cell(0) + "\n" + Cell(0.1) + Cell(10) + "\n");
}

/* The file is read once, from start to end, so an input that cannot seek
 * (a pipe into /dev/stdin) gives the tables of the file, also for a run cut
 * short among its snapshots, compressed or not. */
TEST_F(Tabulor, APipeGivesTheTablesOfTheFile)
{
    RunPlan run = Dynamic({1, 3}, 3, 0.2);
    run.samples = 11;
    run.snapshots = 6;
    run.order = Order::in_time;
    std::vector<Mark> marks;
    const ResultsFile whole = BuildRun(run, &marks);
    ResultsFile cut = whole;
    // The cut falls inside the last record, so where that record begins, as marked for the whole
    // file, is also the offset reported for the cut one.
    cut.bytes.resize(cut.bytes.size() - 20);
    ASSERT_EQ(marks.back().kind, 's'); // the last snapshot is cut short
    // The records are in time order and the last snapshot follows the last sample, so all 11
    // samples survive the cut and the time reached is still 1 s. The text starts after the input's
    // name, which differs between file and pipe.
    const std::string early = " ends early: 11 of 11 samples, 5 of 6 snapshots, up to t = 1 s (error reading snapshot "
                              "data at offset " + std::to_string(marks.back().begin);

    const std::vector<std::string> options = {"-variables", "s", "z", "T", "u", "-totals",
                                              "-static", "a.txt", "-time", "b.txt", "-snap", "c.txt"};
    std::vector<std::string> from_file_args = {"-in", "run.dat"};
    from_file_args.insert(from_file_args.end(), options.begin(), options.end());
    // For sh -c, the argument after the command becomes $0, so the program's path is passed
    // without being pasted into the shell text. The options are pasted in unquoted and must hold
    // no spaces or shell characters.
    std::string from_pipe_command = "cat run.dat | \"$0\" -in /dev/stdin";
    for (const std::string &o : options)
        from_pipe_command += " " + o;
    // Reads the three tables and removes them, so that the run through the pipe cannot pass on
    // tables left by the run on the file.
    auto tables = [this]() {
        std::string all;
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
            all += ReadFile(dir / name);
            std::remove((dir / name).c_str());
        }
        return all;
    };

    const struct {
        const char *name;
        const ResultsFile &file;
        int snapshots;
        bool ends_early;
    } cases[] = {{"complete", whole, 6, false}, {"cut short", cut, 5, true}};
    for (const auto &c : cases) {
        for (bool gz : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (gz ? ", compressed" : ", plain"));
            ASSERT_TRUE(gz ? c.file.save_gz(input) : c.file.save_plain(input));
            RunResult from_file = Convert(from_file_args);
            // Must be collected before the pipe run, which writes to the same three names.
            const std::string file_tables = tables();
            RunResult from_pipe = RunProgram("/bin/sh", {"-c", from_pipe_command, TABULOR_PATH}, dir.path);
            const std::string pipe_tables = tables();
            EXPECT_EQ(from_file.status, c.ends_early ? 1 : 0);
            const std::string what = gz ? " of the inflated data)\n" : " of the file)\n";
            EXPECT_EQ(from_file.err, c.ends_early ? "tabulor: run.dat" + early + what : "");
            EXPECT_EQ(from_pipe.status, from_file.status);
            EXPECT_EQ(from_pipe.err, c.ends_early ? "tabulor: /dev/stdin" + early + what : "");
            EXPECT_EQ(pipe_tables, file_tables);
            // Each table under 2 header lines: the static table's 3 rows, the
            // time table's 11 and 3 rows and an empty line per snapshot.
            EXPECT_EQ(std::count(pipe_tables.begin(), pipe_tables.end(), '\n'), 3 * 2 + 3 + 11 + 4 * c.snapshots);
        }
    }
}

TEST_F(Tabulor, WriteErrorsAreReported)
{
    Save(BuildRun(Plan()));
    // On Linux /dev/full can be opened but refuses what is written to it, so the failure comes
    // after the opening has succeeded and must be noticed when the table is written out.
    RunResult r = Convert({"-in", "run.dat", "-variables", "s", "-static", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: error writing static output file /dev/full: No space left on device\n");
}

/* A snapshot table that fails to be written while the file is still being
 * read (past a file-size limit, after its first megabyte) stops the
 * reading; every output keeps what it held, the static table already
 * written included, and no temporary is left. */
TEST_F(Tabulor, AWriteFailureWhileReadingLeavesEveryOutputAsItWas)
{
    RunPlan run = Dynamic({1}, 1000, 0.05); // 21 snapshots of 1000 nodes, 57 kB each in the table
    run.samples = DECLARED;
    run.snapshots = DECLARED;
    Save(BuildRun(run));
    const std::vector<std::string> outputs = {"st.txt", "ts.txt", "sn.txt"};
    for (const std::string &name : outputs)
        WriteFile(dir / name, "previous\n");
    // The limit of 256 << 10 is 262144 bytes. The static table is about 43 kB and the time series
    // under 2 kB, so the snapshot table, 21 * 57 kB or about 1.2 MB, is the one that passes it.
    RunResult r = RunProgramLimited(TABULOR_PATH,
                                    {"-in", "run.dat", "-variables", "z", "x", "T", "u", "-static", "st.txt", "-time",
                                     "ts.txt", "-snap", "sn.txt"},
                                    dir.path, RunLimits{60, 0, 256 << 10});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: error writing snap output file sn.txt: File too large\n");
    std::vector<std::string> left;
    // The whole folder is listed, so a temporary under whatever name would show as an extra entry.
    // The iterator gives no fixed order, hence the sorting before the comparison.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"run.dat", "sn.txt", "st.txt", "ts.txt"}));
    for (const std::string &name : outputs)
        EXPECT_EQ(ReadFile(dir / name), "previous\n") << name;
}

} // namespace
