/*
 * End-to-end tests of arrayor: the command line (messages byte for byte,
 * the usage text against the manual page, exit statuses), output naming,
 * refusals that protect the input, failures that must not pass for success,
 * and the content of the MAT-files, read back with SciPy through
 * tests/matcheck.py.
 *
 * Fixtures are results files built in code with the fixture module.  Every
 * stored value is a simple function of its group, component, node and
 * instant (ComponentValue and ComponentBuoy, fixtures.h), so the expected
 * content of each MAT variable can be worked out independently of the
 * converter.
 */
#include "fixtures.h"
#include "layout/framebatch.h"
#include "quantity.h"
#include "testutil.h"

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

static const std::string OPEN_INPUT_FAILED =
    "arrayor: could not open input file for reading: b.dat: No such file or directory\n";

static RunResult Arrayor(const std::vector<std::string> &args, const std::string &dir)
{
    return RunProgram(ARRAYOR_PATH, args, dir);
}

/* ---- Fixtures ---- */

enum Group { POS = MAP_POSITIONS, VEL = MAP_VELOCITIES, FRC = MAP_FORCES, MOM = MAP_MOMENTS, EUL = MAP_EULER };

/* The default run: static, 3D, four nodes, every group stored, depth 55.5 m
 * (written with FLAG_DEPTH).  Made dynamic, it runs 1 s with samples of the
 * output nodes 2 and 4 every 0.5 s, snapshots every 0.5 s and buoy motion
 * every 0.25 s, and holds every record it declares, in rounds; samples hold
 * the values of instant n, snapshots those of 100 + n. */
static RunPlan Plan()
{
    RunPlan run;
    run.nodes = 4;
    run.depth = 55.5;
    run.d = {1, 0, 0.5, 0.5, 0.25, {2, 4}};
    run.samples = run.snapshots = run.buoys = DECLARED;
    run.snapshot_instant = 100;
    run.values = ComponentValue;
    run.buoy = ComponentBuoy;
    return run;
}

// The default run, dynamic with buoy motion.
static RunPlan DynamicRun()
{
    RunPlan run = Plan();
    run.dynamic = 2;
    return run;
}

// Snapshots a run holds: those written, up to those declared.
static int Frames(const RunPlan &run) { return std::min(run.snapshots_written(), run.declared_snapshots()); }

static void WriteRun(const RunPlan &run, const std::string &path) { ASSERT_TRUE(BuildRun(run).save_gz(path)); }

static std::vector<std::string> Names(const std::vector<MatVar> &vars)
{
    std::vector<std::string> names;
    for (const auto &m : vars)
        names.push_back(m.name);
    return names;
}

/* ---- Expected content ---- */

struct Options {
    bool global = false, totals = false, lbs = false, ft = false;
};

// Group and component of a base name ("T", "Fz", "phi", ...).
static bool Component(const std::string &base, int *g, int *c)
{
    static const std::map<std::string, std::pair<int, int>> table = {
        {"z", {POS, 0}},  {"x", {POS, 1}},   {"y", {POS, 2}},   {"u", {VEL, 0}},   {"v", {VEL, 1}},
        {"w", {VEL, 2}},  {"W", {VEL, 0}},   {"U", {VEL, 1}},   {"V", {VEL, 2}},   {"T", {FRC, 0}},
        {"Sn", {FRC, 1}}, {"Sb", {FRC, 2}},  {"Fz", {FRC, 0}},  {"Fx", {FRC, 1}},  {"Fy", {FRC, 2}},
        {"Mt", {MOM, 0}}, {"Mn", {MOM, 1}},  {"Mb", {MOM, 2}},  {"Mz", {MOM, 0}},  {"Mx", {MOM, 1}},
        {"My", {MOM, 2}}, {"phi", {EUL, 0}}, {"B0", {EUL, 0}},  {"B1", {EUL, 1}},  {"B2", {EUL, 2}},
        {"B3", {EUL, 3}},
    };
    auto it = table.find(base);
    if (it == table.end())
        return false;
    *g = it->second.first;
    *c = it->second.second;
    return true;
}

// Converted static value of node i; Euler parameters are never converted.
static double Scale(int g, const Options &o)
{
    const double L = o.ft ? 0.3048 : 1, F = o.lbs ? 4.4482216 : 1;
    return g == POS || g == VEL ? L : g == FRC ? F : g == MOM ? L * F : 1;
}

static double ExpectedDynamic(int g, int c, int i, int tag, const Options &o)
{
    const size_t q = QuantityOf(g, c);
    double stored = ComponentValue(q, i, tag), st = ComponentValue(q, i, AT_REST);
    double v;
    if (g == POS || g == EUL)
        v = o.totals ? stored : stored - st;
    else if (g == VEL)
        v = stored;
    else
        v = o.totals ? stored + st : stored;
    return v / Scale(g, o);
}

static MatVar Expected(const RunPlan &run, const Options &o, const std::string &name)
{
    MatVar m{name, 1, 1, {}};
    const double L = o.ft ? 0.3048 : 1;
    const std::vector<int> &output_nodes = run.d.output_nodes;
    const int np = run.nodes, ns = run.declared_samples(), nk = Frames(run), nn = static_cast<int>(output_nodes.size());
    static const std::vector<std::string> buoy = {"surge", "sway", "heave", "roll", "pitch", "yaw"};
    int g, c;
    if (name == "depth") {
        m.v = {55.5 / L};
    } else if (name == "br") {
        const int nb = static_cast<int>(run.branch_starts.size());
        m.rows = nb + 1;
        m.cols = 2;
        std::vector<double> first{1}, last;
        for (int b : run.branch_starts) {
            last.push_back(b - 1);
            first.push_back(b);
        }
        last.push_back(np);
        m.v = first;
        m.v.insert(m.v.end(), last.begin(), last.end());
    } else if (name == "s") {
        m.rows = np;
        for (int i = 0; i < np; i++)
            m.v.push_back(ComponentValue(ARC_LENGTH, i, AT_REST) / L);
    } else if (name == "nodes") {
        m.rows = nn;
        for (int n : output_nodes)
            m.v.push_back(n);
    } else if (name == "t") {
        m.rows = ns;
        for (int k = 0; k < ns; k++)
            m.v.push_back(k * run.d.sample_dt);
    } else if (name == "dt") {
        m.v = {run.d.sample_dt};
    } else if (name == "snap_dt") {
        m.v = {run.d.snap_dt};
    } else if (name == "buoy_dt") {
        m.v = {run.d.buoy_dt};
    } else if (std::find(buoy.begin(), buoy.end(), name) != buoy.end()) {
        int ch = static_cast<int>(std::find(buoy.begin(), buoy.end(), name) - buoy.begin());
        m.rows = run.declared_buoys();
        for (int k = 0; k < m.rows; k++)
            m.v.push_back(ComponentBuoy(ch, k));
    } else if (name.size() > 2 && name.substr(name.size() - 2) == "_t" &&
               Component(name.substr(0, name.size() - 2), &g, &c)) {
        m.rows = ns;
        m.cols = nn;
        for (int n : output_nodes)
            for (int k = 0; k < ns; k++)
                m.v.push_back(ExpectedDynamic(g, c, n - 1, k, o));
    } else if (name.size() > 2 && name.substr(name.size() - 2) == "_s" &&
               Component(name.substr(0, name.size() - 2), &g, &c)) {
        m.rows = np;
        m.cols = nk;
        for (int k = 0; k < nk; k++)
            for (int i = 0; i < np; i++)
                m.v.push_back(ExpectedDynamic(g, c, i, 100 + k, o));
    } else if (Component(name, &g, &c)) {
        m.rows = np;
        for (int i = 0; i < np; i++)
            m.v.push_back(ComponentValue(QuantityOf(g, c), i, AT_REST) / Scale(g, o));
    } else {
        ADD_FAILURE() << "no expectation for " << name;
    }
    return m;
}

// Global names hold values turned into the fixed frame; only their shapes
// are checked here.
static bool Rotated(const std::string &name)
{
    static const std::vector<std::string> prefixes = {"W", "U", "V", "Fz", "Fx", "Fy", "Mz", "Mx", "My"};
    for (const auto &p : prefixes)
        if (name == p || name == p + "_t" || name == p + "_s")
            return true;
    return false;
}

static void ExpectContent(const RunPlan &run, const Options &o, const std::vector<MatVar> &vars)
{
    for (const auto &got : vars) {
        MatVar want = Expected(run, o, got.name);
        EXPECT_EQ(got.rows, want.rows) << got.name;
        EXPECT_EQ(got.cols, want.cols) << got.name;
        if (Rotated(got.name)) {
            EXPECT_EQ(got.v.size(), want.v.size()) << got.name;
            continue;
        }
        ASSERT_EQ(got.v.size(), want.v.size()) << got.name;
        for (size_t k = 0; k < got.v.size(); k++)
            EXPECT_NEAR(got.v[k], want.v[k], 1e-9 * std::max(1.0, std::fabs(want.v[k]))) << got.name << "[" << k << "]";
    }
}

// Options from their command-line words, e.g. "-totals -lbs".
static Options Opts(const std::string &words)
{
    Options o;
    o.global = words.find("-global") != std::string::npos;
    o.totals = words.find("-totals") != std::string::npos;
    o.lbs = words.find("-lbs") != std::string::npos;
    o.ft = words.find("-ft") != std::string::npos;
    return o;
}

static std::vector<std::string> OptionArgs(const Options &o)
{
    std::vector<std::string> a;
    if (o.global)
        a.push_back("-global");
    if (o.totals)
        a.push_back("-totals");
    if (o.lbs)
        a.push_back("-lbs");
    if (o.ft)
        a.push_back("-ft");
    return a;
}

/* ---- Command line ---- */

TEST(ArrayorCommandLine, ErrorsGiveTheMessageAndUsageBeforeAnyFileIsOpened)
{
    ScratchDir dir;
    WriteRun(Plan(), dir / "good.dat");
    // The usage text, as the program gives it when asked for it, agrees
    // with the manual page, which also describes the help and version
    // options and the plus forms of -twoD, -v7.3 and -compress.
    const std::string usage = Arrayor({"-h"}, dir.path).out;
    ExpectUsageAgreesWithPage("arrayor", usage, {"-h", "-help", "-version", "+twoD", "+v7.3", "+compress", "+salvage"});
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "must specify an input file (-in)"},
        {{"-in"}, "must specify an input file (-in)"},
        {{"-in", "-totals"}, "must specify an input file (-in)"},
        {{"-in", "good.dat", "-out"}, "error in output file parameter (-out)"},
        {{"-in", "good.dat", "-out", "a.mat", "b.mat"}, "error in output file parameter (-out)"},
        {{"-in", "good.dat", "b.dat", "-out", "c.mat"}, "cannot specify an output name with multiple input files"},
        {{"-in", "good.dat", "-out", "good.dat"}, "input and output file names must be different"},
        {{"-in", "good.dat", "-global", "1"}, "error in global boolean option"},
        {{"-in", "good.dat", "-twoD", "0"}, "error in twoD boolean option"},
        {{"-in", "good.dat", "+lbs", "x"}, "error in lbs boolean option"},
        {{"-in", "good.dat", "-ft", "-5"}, "error in ft boolean option"},
        {{"-in", "good.dat", "-totals", "3"}, "error in totals boolean option"},
    };
    for (const auto &c : cases) {
        RunResult r = Arrayor(c.args, dir.path);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, "arrayor: " + c.message + "\n\n" + usage);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(FileExists(dir / "good.mat")) << c.message;
        EXPECT_FALSE(FileExists(dir / "a.mat")) << c.message;
    }
}

TEST(ArrayorCommandLine, DerivedNamesAreReportedAndUsed)
{
    const struct {
        std::string input, cwd, output;
    } cases[] = {
        {"run1.dat", "", "run1.mat"},
        {"run1", "", "run1.mat"},
        {"a.b.dat", "", "a.b.mat"},
        {".dat", "", ".dat.mat"},
        {"out.d/run1", "", "out.d/run1.mat"},
        {"../run1", "sub", "../run1.mat"},
        {"out.d/run1.dat", "", "out.d/run1.mat"},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        ASSERT_EQ(mkdir((dir / "out.d").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
        std::string cwd = c.cwd.empty() ? dir.path : dir / c.cwd;
        WriteRun(Plan(), cwd + "/" + c.input);
        RunResult r = Arrayor({"-in", c.input}, cwd);
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        EXPECT_EQ(r.err, "in:  " + c.input + "\nout: " + c.output + "\n");
        EXPECT_TRUE(FileExists(cwd + "/" + c.output)) << c.input;
    }

    // An absolute input puts its MAT-file beside it.
    ScratchDir dir, elsewhere;
    WriteRun(Plan(), dir / "run1.dat");
    RunResult r = Arrayor({"-in", dir / "run1.dat"}, elsewhere.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "in:  " + dir / "run1.dat" + "\nout: " + dir / "run1.mat" + "\n");
    EXPECT_TRUE(FileExists(dir / "run1.mat"));
}

// An output name given is used without a word; arguments no option takes
// are refused before anything is converted.
TEST(ArrayorCommandLine, OutputNameIsUsedQuietlyAndUnknownArgumentsAreReported)
{
    ScratchDir dir;
    WriteRun(Plan(), dir / "run1.dat");
    RunResult r = Arrayor({"stray", "-in", "run1.dat", "-foo", "-out", "result.mat"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: unknown option -foo\n"); // named before anything else is looked at
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(FileExists(dir / "result.mat"));
    r = Arrayor({"stray", "-in", "run1.dat", "-out", "result.mat"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: argument stray is not taken by any option\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(FileExists(dir / "result.mat"));
    r = Arrayor({"-in", "run1.dat", "-out", "result.mat"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(FileExists(dir / "result.mat"));
    EXPECT_FALSE(FileExists(dir / "run1.mat"));
}

/* Names longer than 255 characters are refused before anything is
 * converted: an input's own, a derived one (stem + ".mat"), a "-out" one. */
TEST(ArrayorCommandLine, NamesLongerThan255CharactersAreRefused)
{
    ScratchDir dir;
    const std::string long_in(256, 'a');            // too long itself
    const std::string stem_too_long(252, 'b');      // fits, but stem + ".mat" does not
    const std::string fits = std::string(251, 'c'); // 251 + 4 = 255
    WriteRun(Plan(), dir / fits);
    WriteRun(Plan(), dir / stem_too_long);
    const std::string long_out = std::string(252, 'o') + ".mat";

    RunResult r = Arrayor({"-in", fits, long_in, stem_too_long}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: input file name longer than 255 characters: " + long_in + "\n");
    r = Arrayor({"-in", fits, stem_too_long}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: output file name longer than 255 characters: " + stem_too_long + ".mat\n");
    EXPECT_FALSE(FileExists(dir / (fits + ".mat")));

    r = Arrayor({"-in", fits, "-out", long_out}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: output file name longer than 255 characters: " + long_out + "\n");

    r = Arrayor({"-in", fits}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FileExists(dir / (fits + ".mat")));
}

/* ---- Failures ---- */

TEST(ArrayorFailures, OtherInputsAreConvertedAndTheStatusIsOne)
{
    ScratchDir dir;
    WriteRun(Plan(), dir / "a.dat");
    WriteRun(Plan(), dir / "c.dat");
    WriteFile(dir / "d.dat", "qtsolo and some more bytes");
    RunResult r = Arrayor({"-in", "a.dat", "b.dat", "c.dat", "d.dat"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "in:  a.dat\nout: a.mat\n"
                     "in:  b.dat\nout: b.mat\n" +
                         OPEN_INPUT_FAILED +
                         "in:  c.dat\nout: c.mat\n"
                         "in:  d.dat\nout: d.mat\n"
                         "arrayor: d.dat: incorrect input file format, magic qtsolo\n");
    EXPECT_TRUE(FileExists(dir / "a.mat"));
    EXPECT_FALSE(FileExists(dir / "b.mat"));
    EXPECT_TRUE(FileExists(dir / "c.mat"));
    EXPECT_FALSE(FileExists(dir / "d.mat"));
    EXPECT_EQ(Names(LoadMat(dir / "c.mat")).front(), "s");
}

TEST(ArrayorFailures, OutputThatCannotBeCreatedOrWritten)
{
    ScratchDir dir;
    WriteRun(DynamicRun(), dir / "run1.dat");
    RunResult r = Arrayor({"-in", "run1.dat", "-out", "no/such/dir.mat"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: could not open output file for writing: no/such/dir.mat: No such file or "
                     "directory\n");

    r = Arrayor({"-in", "run1.dat", "-out", "/dev/full"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: could not write output file /dev/full: No space left on device\n");
    EXPECT_TRUE(FileExists("/dev/full"));
}

/* A format's module is looked for beside the program: one that is there
 * but does not load is said in one line, before any file is touched, and
 * the Level 4 format, built in, does not need it. */
TEST(ArrayorFailures, AModuleThatDoesNotLoadIsSaidInOneLine)
{
    ScratchDir dir;
    WriteRun(DynamicRun(), dir / "run1.dat");
    ASSERT_TRUE(std::filesystem::copy_file(ARRAYOR_PATH, dir / "arrayor"));
    WriteFile(dir / "arrayor-hdf5.so", "not a module\n");
    RunResult r = RunProgram(dir / "arrayor", {"-in", "run1.dat", "-v7.3", "-out", "run1.mat"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("arrayor: cannot write version 7.3 MAT-files: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(FileExists(dir / "run1.mat"));
    r = RunProgram(dir / "arrayor", {"-in", "run1.dat", "-out", "run1.mat"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FileExists(dir / "run1.mat"));

    // One made for another version of the sink interface (an older build's).
    std::filesystem::remove(dir / "arrayor-hdf5.so");
    ASSERT_TRUE(std::filesystem::copy_file(STALE_MODULE_PATH, dir / "arrayor-hdf5.so"));
    for (const char *format : {"-v7.3", "-netcdf"}) {
        r = RunProgram(dir / "arrayor", {"-in", "run1.dat", format, "-out", "run1.x"}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("/arrayor-hdf5.so: made for version 0 of the sink interface, not "), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(FileExists(dir / "run1.x"));
    }
}

/* A run whose snapshots stop early is converted as far as it goes: the
 * snapshot matrices have a column per snapshot recorded, the rest is whole,
 * an existing file of that name is replaced, and the run is reported with
 * exit status 1. */
TEST(ArrayorFailures, RunMissingSnapshotsIsConvertedAsFarAsItGoes)
{
    ScratchDir dir;
    RunPlan run = DynamicRun();
    run.snapshots = 2; // of 3
    WriteRun(run, dir / "cut.dat");
    WriteFile(dir / "cut.mat", "previous content");
    RunResult r = Arrayor({"-in", "cut.dat"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "in:  cut.dat\nout: cut.mat\narrayor: cut.dat ends early: 3 of 3 samples, 2 of 3 snapshots, "
                     "5 of 5 buoy samples, up to t = 1 s\n");
    const std::vector<MatVar> vars = LoadMat(dir / "cut.mat");
    ExpectContent(run, {}, vars);
    for (const MatVar &m : vars) {
        if (m.name == "T_s") {
            EXPECT_EQ(m.cols, 2);
        }
    }
}

TEST(ArrayorFailures, TheInputIsNeverTheOutput)
{
    ScratchDir dir;
    WriteRun(Plan(), dir / "run.mat");
    WriteRun(DynamicRun(), dir / "x.dat");
    ASSERT_EQ(link((dir / "x.dat").c_str(), (dir / "hard.mat").c_str()), 0);
    const std::string run_bytes = ReadFile(dir / "run.mat"), x_bytes = ReadFile(dir / "x.dat");

    RunResult r = Arrayor({"-in", "run.mat"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: input and output are the same file: run.mat\n");

    for (const std::string &out : std::vector<std::string>{"./x.dat", "hard.mat", dir / "x.dat"}) {
        r = Arrayor({"-in", "x.dat", "-out", out}, dir.path);
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.err, "arrayor: input and output are the same file: x.dat\n") << out;
    }
    EXPECT_EQ(ReadFile(dir / "run.mat"), run_bytes);
    EXPECT_EQ(ReadFile(dir / "x.dat"), x_bytes);
}

/* -global on a run without Euler parameters fails that input before its
 * output exists; the other inputs are still converted. */
TEST(ArrayorFailures, GlobalWithoutEulerParametersFailsThatInputOnly)
{
    ScratchDir dir;
    RunPlan run = Plan();
    run.map = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0};
    WriteRun(run, dir / "a.dat");
    WriteRun(Plan(), dir / "b.dat");
    RunResult r = Arrayor({"-in", "a.dat", "b.dat", "-global"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "in:  a.dat\nout: a.mat\n"
                     "arrayor: cannot rotate into global coordinates without Euler information in a.dat\n"
                     "in:  b.dat\nout: b.mat\n");
    EXPECT_FALSE(FileExists(dir / "a.mat"));
    EXPECT_TRUE(FileExists(dir / "b.mat"));

    // Without -global the same run converts, with no Euler variables.
    r = Arrayor({"-in", "a.dat"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Names(LoadMat(dir / "a.mat")),
              (std::vector<std::string>{"s", "z", "x", "y", "T", "Sn", "Sb", "Mt", "Mn", "Mb"}));
}

/* ---- Content ---- */

struct ContentCase {
    const char *what;
    RunPlan run;
    Options options;
    std::vector<std::string> names;
};

static void CheckConversion(const ContentCase &c)
{
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteRun(c.run, dir / "run.dat");
    std::vector<std::string> args = {"-in", "run.dat", "-out", "run.mat"};
    for (const auto &a : OptionArgs(c.options))
        args.push_back(a);
    RunResult r = Arrayor(args, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<MatVar> vars = LoadMat(dir / "run.mat");
    EXPECT_EQ(Names(vars), c.names);
    ExpectContent(c.run, c.options, vars);
}

static const std::vector<std::string> DYNAMIC_3D_LOCAL = {
    "nodes", "t",    "dt",   "snap_dt", "z_t",  "x_t",  "y_t",  "z_s",   "x_s",  "y_s",   "u_t",
    "v_t",   "w_t",  "u_s",  "v_s",     "w_s",  "T_t",  "Sn_t", "Sb_t",  "T_s",  "Sn_s",  "Sb_s",
    "Mt_t",  "Mn_t", "Mb_t", "Mt_s",    "Mn_s", "Mb_s", "B0_t", "B1_t",  "B2_t", "B3_t",  "B0_s",
    "B1_s",  "B2_s", "B3_s", "buoy_dt", "surge", "sway", "heave", "roll", "pitch", "yaw"};

static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ArrayorContent, StaticRuns)
{
    RunPlan r3d = Plan(), r2d = Plan(), nopos = Plan(), branched = Plan();
    r2d.flags |= FLAG_TWOD;
    nopos.map = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    branched.flags |= FLAG_TWOD | FLAG_BRANCHES | FLAG_DEPTH;
    branched.nodes = 30;
    branched.branch_starts = {11, 21};
    branched.map = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    RunPlan deep = r3d;
    deep.flags |= FLAG_DEPTH;
    const ContentCase cases[] = {
        {"3D", r3d, {},
         {"s", "z", "x", "y", "T", "Sn", "Sb", "Mt", "Mn", "Mb", "B0", "B1", "B2", "B3"}},
        {"2D", r2d, {}, {"s", "z", "x", "T", "Sn", "Mb", "phi"}},
        {"2D global", r2d, Opts("-global"), {"s", "z", "x", "Fz", "Fx", "My", "phi"}},
        {"3D global", r3d, Opts("-global"),
         {"s", "z", "x", "y", "Fz", "Fx", "Fy", "Mz", "Mx", "My", "B0", "B1", "B2", "B3"}},
        {"3D lbs ft totals", deep, Opts("-totals -lbs -ft"),
         {"depth", "s", "z", "x", "y", "T", "Sn", "Sb", "Mt", "Mn", "Mb", "B0", "B1", "B2", "B3"}},
        {"no positions", nopos, {}, {"s", "T", "Sn", "Sb", "B0", "B1", "B2", "B3"}},
        {"branches", branched, {}, {"depth", "br", "s", "z", "x"}},
    };
    for (const auto &c : cases)
        CheckConversion(c);
}

TEST(ArrayorContent, BranchTableRows)
{
    ScratchDir dir;
    RunPlan run = Plan();
    run.nodes = 30;
    run.flags |= FLAG_BRANCHES;
    run.branch_starts = {11, 21};
    WriteRun(run, dir / "run.dat");
    ASSERT_EQ(Arrayor({"-in", "run.dat"}, dir.path).status, 0);
    std::vector<MatVar> vars = LoadMat(dir / "run.mat");
    ASSERT_FALSE(vars.empty());
    EXPECT_EQ(vars[0].name, "br");
    EXPECT_EQ(vars[0].rows, 3);
    EXPECT_EQ(vars[0].cols, 2);
    EXPECT_EQ(vars[0].v, (std::vector<double>{1, 11, 21, 10, 20, 30}));
}

TEST(ArrayorContent, DynamicRuns)
{
    RunPlan full = DynamicRun();
    RunPlan full2d = full;
    full2d.flags |= FLAG_TWOD;
    RunPlan no_outputs = full;
    no_outputs.d.output_nodes = {};
    RunPlan no_snaps = full;
    no_snaps.dynamic = 1; // no buoy motion either
    no_snaps.d.snap_dt = 0;
    no_snaps.d.output_nodes = {3};
    RunPlan few_groups = full;
    few_groups.map = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    few_groups.d.buoy_dt = -1;

    const std::vector<std::string> static3d = {"s", "z", "x", "y", "T", "Sn", "Sb", "Mt", "Mn", "Mb",
                                               "B0", "B1", "B2", "B3"};
    const std::vector<std::string> buoy = {"buoy_dt", "surge", "sway", "heave", "roll", "pitch", "yaw"};
    const ContentCase cases[] = {
        {"3D", full, {}, Join(static3d, DYNAMIC_3D_LOCAL)},
        {"3D totals", full, Opts("-totals"), Join(static3d, DYNAMIC_3D_LOCAL)},
        {"3D lbs ft", full, Opts("-lbs -ft"), Join(static3d, DYNAMIC_3D_LOCAL)},
        {"2D global", full2d, Opts("-global"),
         Join({"s", "z", "x", "Fz", "Fx", "My", "phi", "nodes", "t", "dt", "snap_dt", "z_t", "x_t", "z_s", "x_s",
               "W_t", "U_t", "W_s", "U_s", "Fz_t", "Fx_t", "Fz_s", "Fx_s", "My_t", "My_s", "phi_t", "phi_s"},
              buoy)},
        {"2D totals", full2d, Opts("-totals"),
         Join({"s", "z", "x", "T", "Sn", "Mb", "phi", "nodes", "t", "dt", "snap_dt", "z_t", "x_t", "z_s", "x_s",
               "u_t", "v_t", "u_s", "v_s", "T_t", "Sn_t", "T_s", "Sn_s", "Mb_t", "Mb_s", "phi_t", "phi_s"},
              buoy)},
        {"no output nodes", no_outputs, {},
         Join(Join(static3d, {"snap_dt", "z_s", "x_s", "y_s", "u_s", "v_s", "w_s", "T_s", "Sn_s", "Sb_s", "Mt_s",
                              "Mn_s", "Mb_s", "B0_s", "B1_s", "B2_s", "B3_s"}),
              buoy)},
        {"no snapshots, no buoy", no_snaps, {},
         Join(static3d, {"nodes", "t", "dt", "z_t", "x_t", "y_t", "u_t", "v_t", "w_t", "T_t", "Sn_t", "Sb_t",
                         "Mt_t", "Mn_t", "Mb_t", "B0_t", "B1_t", "B2_t", "B3_t"})},
        {"velocities and forces, negative buoy interval", few_groups, Opts("-totals"),
         {"s", "T", "Sn", "Sb", "nodes", "t", "dt", "snap_dt", "u_t", "v_t", "w_t", "u_s", "v_s", "w_s", "T_t",
          "Sn_t", "Sb_t", "T_s", "Sn_s", "Sb_s"}},
    };
    for (const auto &c : cases)
        CheckConversion(c);
}

// On an output that can seek the snapshot matrices are written frame by
// frame into their places; through a pipe they are held in memory.  Both
// must give the same bytes.
TEST(ArrayorContent, StreamedAndHeldSnapshotsGiveTheSameFile)
{
    ScratchDir dir;
    RunPlan run = DynamicRun();
    run.nodes = 7;
    run.d.duration = 20; // 41 snapshots
    WriteRun(run, dir / "run.dat");
    ASSERT_EQ(mkfifo((dir / "pipe.mat").c_str(), 0600), 0);
    std::string held;
    std::thread reader([&] { held = ReadFile(dir / "pipe.mat"); });
    RunResult piped = Arrayor({"-in", "run.dat", "-out", "pipe.mat"}, dir.path);
    reader.join();
    ASSERT_EQ(piped.status, 0) << piped.err;
    RunResult streamed = Arrayor({"-in", "run.dat", "-out", "file.mat"}, dir.path);
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_GT(held.size(), 7u * 41 * 8 * 16);
    EXPECT_TRUE(held == ReadFile(dir / "file.mat"));
    ExpectContent(run, Options{}, LoadMat(dir / "file.mat"));
}

/* A run cut short at several points, converted into a file (laid out,
 * then written again with the counts found), into a pipe and from a pipe
 * (frames held): the three give the same bytes, and every variable, read
 * back with SciPy, is the leading part of the complete run's: a row per
 * sample and buoy sample found, a column per snapshot found. */
TEST(ArrayorContent, RunsCutShortHoldTheLeadingRowsAndColumns)
{
    ScratchDir dir;
    RunPlan run = DynamicRun();
    run.nodes = 7;
    run.d.duration = 20; // 41 samples and snapshots, 81 buoy samples
    const ResultsFile f = BuildRun(run);
    ASSERT_TRUE(f.save_plain(dir / "whole.dat"));
    ASSERT_EQ(Arrayor({"-in", "whole.dat", "-out", "whole.mat"}, dir.path).status, 0);
    const std::vector<MatVar> whole = LoadMat(dir / "whole.mat");
    ASSERT_EQ(mkfifo((dir / "in.pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "out.pipe").c_str(), 0600), 0);
    const size_t records = f.bytes.size() - 41 * (1 + 2 * 16 * 8) - 41 * (1 + 7 * 16 * 8) - 81 * (1 + 6 * 8);
    for (double part : {0.2, 0.55, 0.9}) {
        SCOPED_TRACE("cut at " + std::to_string(part));
        const std::string cut = f.bytes.substr(0, records + static_cast<size_t>(part * (f.bytes.size() - records)));
        WriteFile(dir / "cut.dat", cut);
        RunResult r = Arrayor({"-in", "cut.dat", "-out", "cut.mat"}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("arrayor: cut.dat ends early: ", 0), 0u) << r.err;
        std::string held;
        std::thread out([&] { held = ReadFile(dir / "out.pipe"); });
        EXPECT_EQ(Arrayor({"-in", "cut.dat", "-out", "out.pipe"}, dir.path).status, 1);
        out.join();
        std::thread in([&] { WriteFile(dir / "in.pipe", cut); });
        EXPECT_EQ(Arrayor({"-in", "in.pipe", "-out", "piped.mat"}, dir.path).status, 1);
        in.join();
        const std::string file = ReadFile(dir / "cut.mat");
        EXPECT_TRUE(held == file);
        EXPECT_TRUE(ReadFile(dir / "piped.mat") == file);

        const std::vector<MatVar> vars = LoadMat(dir / "cut.mat");
        ASSERT_EQ(Names(vars), Names(whole));
        int samples = -1, frames = -1, buoys = -1;
        for (size_t v = 0; v < vars.size(); v++) {
            const MatVar &m = vars[v], &w = whole[v];
            samples = m.name == "t" ? m.rows : samples;
            frames = m.name == "T_s" ? m.cols : frames;
            buoys = m.name == "surge" ? m.rows : buoys;
            for (int c = 0; c < m.cols; c++)
                for (int k = 0; k < m.rows; k++)
                    ASSERT_EQ(m.v[static_cast<size_t>(c * m.rows + k)], w.v[static_cast<size_t>(c * w.rows + k)])
                        << m.name << "(" << k << ", " << c << ")";
            EXPECT_LE(m.rows, w.rows);
            EXPECT_LE(m.cols, w.cols);
        }
        EXPECT_NE(r.err.find(std::to_string(samples) + " of 41 samples, " + std::to_string(frames) +
                             " of 41 snapshots, " + std::to_string(buoys) + " of 81 buoy samples"),
                  std::string::npos)
            << r.err;
        EXPECT_LT(frames, 41);
    }
}

/* Frames that fill two and a half batches (framebatch.h), written into
 * their places a batch at a time, give the bytes of frames held whole for a
 * pipe, for the whole run and for the run cut short in its second batch
 * (laid out for every frame, then written again with those found). */
TEST(ArrayorContent, FramesOfSeveralBatchesGiveTheBytesOfHeldFrames)
{
    ScratchDir dir;
    RunPlan run = DynamicRun();
    run.nodes = 256;
    const int batch = static_cast<int>(FrameBatcher::BATCH_BYTES / (256 * 16 * sizeof(double)));
    run.d.duration = (2 * batch + batch / 2 - 1) * run.d.snap_dt;
    ASSERT_EQ(run.declared_snapshots(), 2 * batch + batch / 2);
    std::vector<Mark> marks;
    const ResultsFile f = BuildRun(run, &marks);
    std::vector<size_t> snapshots;
    for (const Mark &m : marks)
        if (m.kind == 's')
            snapshots.push_back(m.begin);
    ASSERT_EQ(snapshots.size(), static_cast<size_t>(run.declared_snapshots()));
    ASSERT_EQ(mkfifo((dir / "out.pipe").c_str(), 0600), 0);
    const size_t cut_at = snapshots[static_cast<size_t>(batch + batch / 2)] + 5;
    for (const std::string &bytes : {f.bytes, f.bytes.substr(0, cut_at)}) {
        SCOPED_TRACE(bytes.size() == f.bytes.size() ? "whole" : "cut short");
        WriteFile(dir / "run.dat", bytes);
        const RunResult batched = Arrayor({"-in", "run.dat", "-out", "run.mat"}, dir.path);
        std::string held;
        std::thread out([&] { held = ReadFile(dir / "out.pipe"); });
        const RunResult piped = Arrayor({"-in", "run.dat", "-out", "out.pipe"}, dir.path);
        out.join();
        EXPECT_EQ(batched.status, bytes.size() == f.bytes.size() ? 0 : 1) << batched.err;
        EXPECT_EQ(piped.err, batched.err);
        const std::string file = ReadFile(dir / "run.mat");
        EXPECT_GT(file.size(), FrameBatcher::BATCH_BYTES * (bytes.size() == f.bytes.size() ? 2 : 1));
        EXPECT_TRUE(held == file);
    }
}

TEST(ArrayorContent, TwoDOptionDoesNotOverrideTheFile)
{
    ScratchDir dir;
    WriteRun(Plan(), dir / "run.dat");
    for (const char *flag : {"-twoD", "+twoD"}) {
        RunResult r = Arrayor({"-in", "run.dat", flag}, dir.path);
        ASSERT_EQ(r.status, 0) << flag;
        EXPECT_EQ(Names(LoadMat(dir / "run.mat")),
                  (std::vector<std::string>{"s", "z", "x", "y", "T", "Sn", "Sb", "Mt", "Mn", "Mb", "B0", "B1", "B2",
                                            "B3"}))
            << flag;
    }
}
