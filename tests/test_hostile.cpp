/*
 * Hostile headers end to end: tabulor and arrayor, as built, on results
 * files whose headers declare impossible or enormous things, under a timeout
 * and a memory limit.  Every run ends with exit status 0 and output right for
 * the data present, or with status 1 and one line saying why; never by a
 * signal, the timeout or the memory limit.
 */
#include "hostile_test.h"

namespace {

using namespace hostiletest;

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
