/*
 * Command-line manners of both programs, end to end: help and version, the
 * warning for every argument no option took, the names offered after a
 * variable name that matches none, messages that name the file and the
 * system's reason (the reader's messages begin with the file's name), and "tabulor -info" on static, 2D, 3D and cut-short
 * runs against what each fixture holds.
 */
#include "fixtures.h"
#include "quantity.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// First line of each usage text, as the manual pages quote it; the
// programs' own tests hold the rest of the text against the pages.
const std::string TABULOR_USAGE = ReadPageUsage("tabulor").first_line + "\n";
const std::string ARRAYOR_USAGE = ReadPageUsage("arrayor").first_line + "\n";

/* Each value tells its group g (0 positions to 4 Euler parameters),
 * component c, node i and instant k: 100 g + 10 i + k + 0.1 c.  A static
 * value is that of instant 0; the arc length is i. */
ValueFn Places()
{
    std::vector<Rule> rest = {{"s", 0, 1}}, moving;
    for (const Quantity &q : QUANTITIES) {
        if (q.group == 0)
            continue;
        const double base = 100.0 * (q.group - 1) + 0.1 * q.component;
        rest.push_back({q.local, base, 10});
        moving.push_back({q.local, base, 10, 1});
    }
    return FromRules(rest, moving);
}

/* A static run of three nodes of the line "line\tA", positions, forces and
 * Euler parameters stored, 55.5 m of water (written with FLAG_DEPTH).  Its
 * records, when it has a dynamic section, come in rounds: a sample, a
 * snapshot and a buoy record (1, 2, ..., 6) at each instant. */
RunPlan Plan()
{
    RunPlan r;
    r.title = "line\tA";
    r.depth = 55.5;
    r.map = {1, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    r.values = Places();
    r.buoy = [](int c, int) { return c + 1.0; };
    return r;
}

// The run with records at the instants 0 to n - 1.
RunPlan Recorded(RunPlan r, int n)
{
    r.samples = r.snapshots = n;
    r.buoys = r.dynamic == 2 ? n : 0;
    return r;
}

struct CommandLine : testing::Test {
    ScratchDir dir;
    void SetUp() override
    {
        ASSERT_TRUE(BuildRun(Plan()).save_gz(dir / "run.dat"));
        ASSERT_EQ(mkdir((dir / "folder").c_str(), 0777), 0);
    }
    RunResult Start(const char *program, const std::vector<std::string> &args)
    {
        return RunProgram(program, args, dir.path);
    }
};

TEST_F(CommandLine, HelpAndVersion)
{
    const struct {
        const char *program;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {TABULOR_PATH, {"-h"}, TABULOR_USAGE},
        {TABULOR_PATH, {"-help"}, TABULOR_USAGE},
        {TABULOR_PATH, {"-in", "run.dat", "--help", "-static"}, TABULOR_USAGE}, // before any other check
        {TABULOR_PATH, {"--version"}, "tabulor " RESULTS_VERSION "\n"},
        {TABULOR_PATH, {"-version", "--help"}, "tabulor " RESULTS_VERSION "\n"}, // the first one wins
        {ARRAYOR_PATH, {"--help"}, ARRAYOR_USAGE},
        {ARRAYOR_PATH, {"-h", "-in"}, ARRAYOR_USAGE},
        {ARRAYOR_PATH, {"-version"}, "arrayor " RESULTS_VERSION "\n"},
    };
    for (const auto &c : cases) {
        RunResult r = Start(c.program, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (c.out == TABULOR_USAGE) {
            EXPECT_NE(r.out.find("    3D prob in global coord: s, z, x, y, W, U, V, Fz, Fx, Fy, Mz, Mx, My, B0, B1, B2, B3\n"), std::string::npos); // the whole text
        }
    }
}

/* Every argument no option took is named, each on one line, and a mistake
 * among them (a word no option has, a value no option takes, an option
 * given again with another value) ends the run with status 1 before any
 * file is touched; the same option given again with the same value is only
 * a warning.  Existing files keep their bytes. */
TEST_F(CommandLine, ArgumentsNoOptionTookAreReported)
{
    WriteFile(dir / "st.txt", "old table\n");
    WriteFile(dir / "run.mat", "old MAT-file\n");
    const struct {
        const char *program;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {TABULOR_PATH,
         {"-in", "run.dat", "-total", "-variables", "s", "-static", "st.txt", "--global", "+foo", "-static",
          "again.txt", "-header", "+header"},
         1,
         "tabulor: unknown option -total (did you mean -totals?)\n"
         "tabulor: unknown option --global (did you mean -global?)\n"
         "tabulor: unknown option +foo\n"},
        {TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "-static", "st.txt", "-static", "again.txt", "-header", "+header"},
         1,
         "tabulor: repeated option -static again.txt contradicts -static st.txt\n"
         "tabulor: repeated option +header contradicts -header\n"},
        // A misspelled option is named first, in one line, with its values,
        // before what it leaves missing is missed.
        {TABULOR_PATH,
         {"-in", "run.dat", "-variabels", "s", "z", "-static", "st.txt"},
         1,
         "tabulor: unknown option -variabels (did you mean -variables?)\n"},
        {TABULOR_PATH, {"-inn", "run.dat", "-variables", "s", "-st", "st.txt"}, 1,
         "tabulor: unknown option -inn (did you mean -in?)\ntabulor: unknown option -st (did you mean -static?)\n"},
        {ARRAYOR_PATH, {"-in", "run.dat", "-oot", "b.mat"}, 1, "arrayor: unknown option -oot (did you mean -out?)\n"},
        // Options of the other program.
        {ARRAYOR_PATH,
         {"-in", "run.dat", "-out", "run.mat", "-header", "-variables", "s", "z"},
         1,
         "arrayor: unknown option -header\narrayor: unknown option -variables\n"},
        {ARRAYOR_PATH, {"-in", "run.dat", "-v73"}, 1, "arrayor: unknown option -v73 (did you mean -v7.3?)\n"},
        {ARRAYOR_PATH, {"-in", "run.dat", "-Global"}, 1, "arrayor: unknown option -Global (did you mean -global?)\n"},
        {ARRAYOR_PATH, {"-in", "run.dat", "-totls"}, 1, "arrayor: unknown option -totls (did you mean -totals?)\n"},
        {ARRAYOR_PATH, {"run.dat", "-in", "run.dat"}, 1, "arrayor: argument run.dat is not taken by any option\n"},
        {ARRAYOR_PATH,
         {"-in", "run.dat", "-out", "run.mat", "-out", "b.mat"},
         1,
         "arrayor: repeated option -out b.mat contradicts -out run.mat\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2]);
        RunResult r = Start(c.program, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ReadFile(dir / "st.txt"), "old table\n");
        EXPECT_EQ(ReadFile(dir / "run.mat"), "old MAT-file\n");
        EXPECT_FALSE(FileExists(dir / "again.txt"));
        EXPECT_FALSE(FileExists(dir / "b.mat"));
    }

    // The same option twice with the same value: a warning, and the run goes on.
    RunResult r = Start(TABULOR_PATH, {"-in", "run.dat", "-variables", "s", "-static", "st.txt", "-static", "st.txt",
                                       "-totals", "-totals"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tabulor: repeated option -static ignored\ntabulor: repeated option -totals ignored\n");
    EXPECT_NE(ReadFile(dir / "st.txt"), "old table\n");
}

TEST_F(CommandLine, FileMessagesNameTheFileAndTheReason)
{
    ASSERT_TRUE(BuildRun(Plan()).save_gz(dir / "bad.dat"));
    std::string bytes = ReadFile(dir / "bad.dat");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0xff);
    WriteFile(dir / "bad.dat", bytes);
    const struct {
        const char *program;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {TABULOR_PATH, {"-in", "missing.dat", "-variables", "s", "-static", "st.txt"},
         "tabulor: could not open input file for reading: missing.dat: No such file or directory\n"},
        {TABULOR_PATH, {"-in", "folder", "-variables", "s", "-static", "st.txt"},
         "tabulor: could not open input file for reading: folder: Is a directory\n"},
        {ARRAYOR_PATH, {"-in", "missing.dat", "-out", "x.mat"},
         "arrayor: could not open input file for reading: missing.dat: No such file or directory\n"},
        {ARRAYOR_PATH, {"-in", "folder", "-out", "x.mat"},
         "arrayor: could not open input file for reading: folder: Is a directory\n"},
        {ARRAYOR_PATH, {"-in", "run.dat", "-out", "folder"},
         "arrayor: could not open output file for writing: folder: Is a directory\n"},
        {TABULOR_PATH, {"-in", "run.dat", "-variables", "s", "-static", "folder/no/st.txt"},
         "tabulor: could not open static output file folder/no/st.txt for writing: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        RunResult r = Start(c.program, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // The reader's messages, zlib's among them, name the file once.
    RunResult r = Start(TABULOR_PATH, {"-in", "bad.dat", "-variables", "s", "-static", "st.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tabulor: bad.dat: error reading results file: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("bad.dat", 20), std::string::npos) << r.err;
    r = Start(ARRAYOR_PATH, {"-in", "bad.dat", "-out", "x.mat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("arrayor: bad.dat: error reading results file: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("bad.dat", 20), std::string::npos) << r.err;
}

/* ---- -info ---- */

struct InfoCase {
    const char *what;
    RunPlan run;
    bool gz_cut = false; // the file cut in its records
    std::vector<std::string> options;
    std::string out;
};

TEST_F(CommandLine, InfoSaysWhatTheFileHolds)
{
    RunPlan static2d = Plan();
    static2d.flags = FLAG_STATIC | FLAG_TWOD;
    static2d.map = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0};

    RunPlan dynamic3d = Plan();
    dynamic3d.flags = FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES;
    dynamic3d.dynamic = 2;
    dynamic3d.nodes = 5;
    dynamic3d.map = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    dynamic3d.branch_starts = {4};
    dynamic3d.d = {2, 0, 0.5, 1, 0.5, {1, 4}};

    RunPlan dynamic2d = Plan();
    dynamic2d.flags = FLAG_STATIC | FLAG_TWOD;
    dynamic2d.dynamic = 1;
    dynamic2d.d = {10, 0, 0, 5, 0, {}};

    const RunPlan cut = Recorded(dynamic3d, 2); // of 5 samples, 3 snapshots, 5 buoy samples
    dynamic3d = Recorded(dynamic3d, 5);
    dynamic3d.snapshots = DECLARED; // 3
    dynamic2d = Recorded(dynamic2d, 3);

    const InfoCase cases[] = {
        {"static 2D", static2d, false, {},
         "file:         run.dat\n"
         "title:        line\\011A\n"
         "problem:      2D\n"
         "nodes:        3\n"
         "water depth:  not stored\n"
         "stored:       positions, Euler parameters\n"
         "run:          static\n"
         "complete:     yes\n"},
        {"dynamic 3D in feet", dynamic3d, false, {"-ft"},
         "file:         run.dat\n"
         "title:        line\\011A\n"
         "problem:      3D\n"
         "nodes:        5 (main line 3; 1 branch, starting at node 4)\n"
         "water depth:  182.087 ft (the vertical coordinate is a depth)\n"
         "stored:       positions, velocities, forces, moments, Euler parameters\n"
         "run:          dynamic, with buoy motion, 2 s\n"
         "samples:      5 of 5 recorded, every 0.5 s\n"
         "output nodes: 1 4\n"
         "snapshots:    3 of 3 recorded, every 1 s\n"
         "buoy motion:  5 of 5 recorded, every 0.5 s\n"
         "complete:     yes\n"},
        {"dynamic 2D without time series", dynamic2d, false, {},
         "file:         run.dat\n"
         "title:        line\\011A\n"
         "problem:      2D\n"
         "nodes:        3\n"
         "water depth:  not stored\n"
         "stored:       positions, forces, Euler parameters\n"
         "run:          dynamic, without buoy motion, 10 s\n"
         "samples:      none\n"
         "snapshots:    3 of 3 recorded, every 5 s\n"
         "buoy motion:  none\n"
         "complete:     yes\n"},
        {"cut short", cut, true, {},
         "file:         run.dat\n"
         "title:        line\\011A\n"
         "problem:      3D\n"
         "nodes:        5 (main line 3; 1 branch, starting at node 4)\n"
         "water depth:  55.5 m (the vertical coordinate is a depth)\n"
         "stored:       positions, velocities, forces, moments, Euler parameters\n"
         "run:          dynamic, with buoy motion, 2 s\n"
         "samples:      2 of 5 recorded, every 0.5 s\n"
         "output nodes: 1 4\n"
         "snapshots:    2 of 3 recorded, every 1 s\n"
         "buoy motion:  2 of 5 recorded, every 0.5 s\n"
         "complete:     no, ends early: 2 of 5 samples, 2 of 3 snapshots, 2 of 5 buoy samples, up to t = 1 s "
         "(error reading time series data at offset "},
    };
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.what);
        ResultsFile f = BuildRun(c.run);
        if (c.gz_cut)
            f.raw("t" + std::string(30, '\0'));
        ASSERT_TRUE(f.save_gz(dir / "run.dat"));
        std::vector<std::string> args = {"-in", "run.dat", "-info"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Start(TABULOR_PATH, args);
        EXPECT_EQ(r.status, c.gz_cut ? 1 : 0); // a file cut short is said so by the status too
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    }
}

/* A long reading at a terminal shows one line of progress, redrawn in
 * place and cleared at the end; standard error that is not a terminal gets
 * none (the exact messages of every other test).  The run is fed through a
 * pipe that stalls for longer than the line waits before it first shows,
 * half-way through its records, so the line shows whatever the machine's
 * speed; the terminal is script(1)'s. */
TEST_F(CommandLine, ProgressShowsOnATerminalAndIsCleared)
{
    if (access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "script (bsdutils) is not installed: no terminal to show progress on";
    RunPlan run = Plan();
    run.dynamic = 2;
    run.d = {2999, 0, 1, 1, 1, {1, 2}};
    run = Recorded(run, 3000);
    run.snapshots = DECLARED;
    const ResultsFile file = BuildRun(run);
    ASSERT_TRUE(file.save_plain(dir / "run.dat"));
    const std::string half = std::to_string(file.bytes.size() / 2);
    const std::string feed = "(head -c " + half + " run.dat; sleep 1.5; tail -c +$((" + half + " + 1)) run.dat)";
    struct Case {
        const char *program, *command;
    };
    const Case cases[] = {
        {"arrayor", ARRAYOR_PATH " -in /dev/stdin -out run.mat"},
        {"tabulor", TABULOR_PATH " -in /dev/stdin -variables z T -time time.txt -snap snap.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const RunResult r = Start("/usr/bin/script", {"-qec", feed + " | " + c.command, "/dev/null"});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string line = std::string("\r") + c.program + ": /dev/stdin: ";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" read, "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" records, "), std::string::npos) << r.out;
        // Cleared at the end: nothing follows but the clearing.
        EXPECT_EQ(r.out.substr(r.out.rfind('\r')), "\r\033[K") << r.out;
    }
}

} // namespace
