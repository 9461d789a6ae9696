/*
 * The results reader: header and static section, dynamic section, snapshots
 * and the static/dynamic sums.  Every fixture is built with the fixture
 * module, its values given by rules that tell their place, so each test
 * shows what its file holds.
 */
#include "errtxt.h"
#include "fixtures.h"
#include "results.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using Map = OutputMap;
const Map ALL = EVERY_GROUP;
const Map NONE = {};

/* Values that tell their node i and instant k.  Static: s 10 i, positions
 * 100 + i, 200 + i, 300 + i, forces 1000 + i.., moments 4000 + i.., Euler
 * parameters 0.5 + i, 0.25, 0.125, 0.0625.  Dynamic records: whole
 * positions and Euler parameters, velocities, force and moment changes. */
const ValueFn PLACES = FromRules({{"s", 0, 10},
                                  {"z", 100, 1},
                                  {"x", 200, 1},
                                  {"y", 300, 1},
                                  {"T", 1000, 1},
                                  {"Sn", 2000, 1},
                                  {"Sb", 3000, 1},
                                  {"Mt", 4000, 1},
                                  {"Mn", 5000, 1},
                                  {"Mb", 6000, 1},
                                  {"B0", 0.5, 1},
                                  {"B1", 0.25},
                                  {"B2", 0.125},
                                  {"B3", 0.0625}},
                                 {{"z", 100, 1, 1},
                                  {"x", 200, 1},
                                  {"y", 300, 1, -1},
                                  {"u", 0, 0, 0.3048},
                                  {"v", 1},
                                  {"w", 2},
                                  {"T", 0, 0, 10},
                                  {"Sb", 0, 0, -1},
                                  {"Mt", 0, 0, 1},
                                  {"Mn", 0, 0, 2},
                                  {"Mb", 0, 0, 3},
                                  {"B0", 0.5, 1},
                                  {"B1", 0.25, 0, 1},
                                  {"B2", 0.125},
                                  {"B3", 0.0625}});

// A run of these values with no records; static unless dynamic says otherwise.
RunPlan PlaceRun(int nodes, Map map = ALL, unsigned flags = FLAG_STATIC, int dynamic = 0)
{
    RunPlan r;
    r.nodes = nodes;
    r.map = map;
    r.flags = flags;
    r.dynamic = dynamic;
    r.values = PLACES;
    return r;
}

struct Options {
    int global = 0, totals = 0, lbs = 0, ft = 0;
    bool gz = true;
};

// A results file read back: the record (null on failure), its input and
// what the reader said on standard error.
struct Loaded {
    ScratchDir dir;
    ResultsInput *in = nullptr;
    Result *res = nullptr;
    std::string err;
    ~Loaded()
    {
        FreeResult(res);
        CloseResultsInput(in);
    }
};

// The reader's options for o, the frames handed over in form frame_totals.
ReadOptions Reading(Options o, int frame_totals = 0)
{
    ReadOptions r;
    r.global = o.global != 0;
    r.totals = o.totals != 0;
    r.lbs = o.lbs != 0;
    r.ft = o.ft != 0;
    r.frame_totals = frame_totals != 0;
    return r;
}

std::unique_ptr<Loaded> Load(const ResultsFile &f, Options o = {}, const ReadEvents *events = nullptr,
                             std::optional<ReadOptions> options = std::nullopt)
{
    auto l = std::make_unique<Loaded>();
    std::string path = l->dir / "run.dat";
    EXPECT_TRUE(o.gz ? f.save_gz(path) : f.save_plain(path));
    struct stat st;
    l->in = OpenResultsInput(path.c_str(), &st);
    EXPECT_NE(l->in, nullptr);
    testing::internal::CaptureStderr();
    l->res = events != nullptr || options ? ReadResultsFile(l->in, options.value_or(Reading(o)), events)
                                          : ReadResultsFile(l->in, o.global, o.totals, o.lbs, o.ft);
    l->err = testing::internal::GetCapturedStderr();
    return l;
}

// The same, read gzip-compressed through a pipe (an input of unknown size
// that cannot go back).
std::unique_ptr<Loaded> LoadFromPipe(const ResultsFile &f)
{
    auto l = std::make_unique<Loaded>();
    EXPECT_TRUE(f.save_gz(l->dir / "run.dat"));
    const std::string bytes = ReadFile(l->dir / "run.dat");
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&bytes, fd = fds[1]] {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0)
                break;
            done += static_cast<size_t>(put);
        }
        close(fd);
    });
    struct stat st;
    l->in = OpenResultsInput(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), &st);
    close(fds[0]);
    EXPECT_NE(l->in, nullptr);
    testing::internal::CaptureStderr();
    l->res = ReadResultsFile(l->in, 0, 0, 0, 0);
    l->err = testing::internal::GetCapturedStderr();
    writer.join();
    return l;
}

// Captures what a snapshot read says.
int Snapshot(Loaded &l, int frame, int totals, int lbs = 0, int ft = 0, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    int r = ReadResultSnapshot(l.res, frame, totals, lbs, ft);
    std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr)
        *err = e;
    return r;
}

// A static run of n nodes.
ResultsFile StaticRun(int n, Map map = ALL, unsigned flags = FLAG_STATIC) { return BuildRun(PlaceRun(n, map, flags)); }

class Reader : public testing::Test {
  protected:
    void SetUp() override { SetProgramName("tabulor"); }
};

TEST_F(Reader, FlagsGiveDrawTypeDimensionsDepthAndBranches)
{
    struct Case {
        unsigned flags;
        DrawType type;
        int twoD, depth_ref;
        double depth; // stored 30.48 m
        int ft;
    } cases[] = {
        {FLAG_STATIC, drawStandard, 0, 0, 0, 0},
        {FLAG_STATIC, drawStandard, 0, 0, 0, 1}, // no depth field: 0 with or without ft
        {FLAG_HORIZONTAL | FLAG_TOWING, drawHorizontal, 0, 0, 0, 0},
        {FLAG_TOWING, drawTowing, 0, 0, 0, 0},
        {FLAG_TWOD | 0x80, drawStandard, 1, 0, 0, 0},
        {FLAG_DEPTH, drawStandard, 0, 1, 30.48, 0},
        {FLAG_DEPTH, drawStandard, 0, 1, 100, 1},
    };
    for (const Case &c : cases) {
        RunPlan r = PlaceRun(2, ALL, c.flags);
        r.depth = 30.48;
        auto l = Load(BuildRun(r), {.ft = c.ft});
        ASSERT_NE(l->res, nullptr) << l->err;
        EXPECT_EQ(l->res->type, c.type);
        EXPECT_EQ(l->res->twoD, c.twoD);
        EXPECT_EQ(l->res->depth_ref, c.depth_ref);
        EXPECT_NEAR(l->res->depth, c.depth, 1e-9);
        EXPECT_EQ(l->res->nsteps, 1);
        EXPECT_EQ(l->res->sample_dt, 0);
        EXPECT_EQ(l->res->snap_dt, 0);
        EXPECT_EQ(l->res->num_output_nodes, 0);
        EXPECT_EQ(l->res->nsamples, 0);
        EXPECT_EQ(l->res->nbuoy, 0);
        EXPECT_EQ(l->res->snapTell, nullptr);
    }
}

TEST_F(Reader, HeaderTextsAndBranches)
{
    RunPlan r = PlaceRun(80, ALL, FLAG_STATIC | FLAG_BRANCHES | FLAG_INPUT);
    r.input = std::string("line 1\n\0line 2", 14);
    r.title = "eighty nodes";
    r.branch_starts = {41, 61};
    auto l = Load(BuildRun(r));
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->npoints, 80);
    EXPECT_EQ(l->res->main_points, 40);
    ASSERT_EQ(l->res->num_branch, 2);
    EXPECT_EQ(l->res->branch_starts[0], 41);
    EXPECT_EQ(l->res->branch_starts[1], 61);
    EXPECT_EQ(l->res->title, "eighty nodes");
    EXPECT_EQ(l->res->input, r.input);

    // The branch flag with no branches is the same as no flag.
    r.branch_starts.clear();
    auto m = Load(BuildRun(r));
    ASSERT_NE(m->res, nullptr) << m->err;
    EXPECT_EQ(m->res->num_branch, 0);
    EXPECT_EQ(m->res->main_points, 80);
}

TEST_F(Reader, StaticValuesAreCrossedAndConverted)
{
    auto l = Load(StaticRun(3), {.lbs = 1, .ft = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    const Result *r = l->res;
    for (int i = 0; i < 3; i++) {
        EXPECT_DOUBLE_EQ(r->s[i], 10.0 * i / FEET);
        EXPECT_DOUBLE_EQ(r->y[i], (100.0 + i) / FEET); // first stored position: vertical
        EXPECT_DOUBLE_EQ(r->x[i], (200.0 + i) / FEET);
        EXPECT_DOUBLE_EQ(r->z[i], (300.0 + i) / FEET);
        EXPECT_DOUBLE_EQ(r->force[0][i], (1000.0 + i) / POUND_FORCE);
        EXPECT_DOUBLE_EQ(r->moment[2][i], (6000.0 + i) / POUND_FORCE / FEET);
        EXPECT_EQ(r->beta[0][i], 0.5 + i); // never converted
        EXPECT_EQ(r->beta[3][i], 0.0625);
        EXPECT_EQ(r->velocity[0][i], 0);
        // Current arrays start equal to the static ones.
        EXPECT_EQ(r->x[i], r->x_st[i]);
        EXPECT_EQ(r->y[i], r->y_st[i]);
        EXPECT_EQ(r->z[i], r->z_st[i]);
        for (int c = 0; c < 3; c++) {
            EXPECT_EQ(r->force[c][i], r->force_st[c][i]);
            EXPECT_EQ(r->moment[c][i], r->moment_st[c][i]);
        }
        for (int c = 0; c < 4; c++)
            EXPECT_EQ(r->beta[c][i], r->beta_st[c][i]);
    }
    EXPECT_EQ(r->numvars, 13);
}

TEST_F(Reader, OutputMapDecidesGroupsAndRecordWidth)
{
    // No groups: one double (the arc length) per node, no arrays but s.
    auto l = Load(StaticRun(2, NONE));
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->numvars, 0);
    EXPECT_EQ(l->res->s[1], 10.0);
    EXPECT_EQ(l->res->x, nullptr);
    EXPECT_EQ(l->res->force[0], nullptr);
    EXPECT_EQ(l->res->beta_st[3], nullptr);
    EXPECT_EQ(l->res->velocity[0], nullptr);

    // Velocities only: still one double per node, and zero velocity arrays.
    Map vel = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    auto m = Load(StaticRun(2, vel));
    ASSERT_NE(m->res, nullptr) << m->err;
    EXPECT_EQ(m->res->s[1], 10.0);
    ASSERT_NE(m->res->velocity[2], nullptr);
    EXPECT_EQ(m->res->velocity[2][1], 0);
}

TEST_F(Reader, PlainAndCompressedFilesReadTheSame)
{
    auto a = Load(StaticRun(4), {.gz = true});
    auto b = Load(StaticRun(4), {.gz = false});
    ASSERT_NE(a->res, nullptr);
    ASSERT_NE(b->res, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a->res->force[1][i], b->res->force[1][i]);
}

TEST_F(Reader, WrongMagicAndMissingStaticSolution)
{
    ResultsFile f;
    f.raw("qtsolx");
    f.u8(1);
    auto l = Load(f);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, "tabulor: incorrect input file format, magic qtsolx\n");

    ResultsFile g;
    g.raw(std::string("ab\0def", 6));
    auto m = Load(g);
    EXPECT_EQ(m->res, nullptr);
    EXPECT_EQ(m->err, "tabulor: incorrect input file format, magic     ab\n"); // cut at the zero byte

    ResultsFile h;
    h.header(HeaderOf(PlaceRun(1, ALL, 0)));
    auto n = Load(h);
    EXPECT_EQ(n->res, nullptr);
    EXPECT_EQ(n->err, "tabulor: static solution not present in file\n");
}

// Every prefix of a file that is cut short gives null and one line.
TEST_F(Reader, EveryTruncationOfHeaderAndStaticSectionFails)
{
    RunPlan r = PlaceRun(3, ALL, FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES | FLAG_INPUT);
    r.input = "input";
    r.branch_starts = {3};
    const ResultsFile f = BuildRun(r);
    for (size_t cut = 0; cut < f.bytes.size(); cut++) {
        ResultsFile g;
        g.bytes = f.bytes.substr(0, cut);
        auto l = Load(g, {.gz = cut % 2 == 0});
        EXPECT_EQ(l->res, nullptr) << "cut at " << cut;
        ASSERT_FALSE(l->err.empty()) << "cut at " << cut;
        EXPECT_EQ(l->err.find('\n'), l->err.size() - 1) << l->err;
    }
    auto whole = Load(f);
    EXPECT_NE(whole->res, nullptr) << whole->err;
}

TEST_F(Reader, TruncationMessagesSayWhereAndHowMuch)
{
    ResultsFile f = StaticRun(2);
    ResultsFile g;
    g.bytes = f.bytes.substr(0, f.bytes.size() - 8);
    auto l = Load(g);
    EXPECT_EQ(l->res, nullptr);
    // Header: 6 + 2 + 4 + 4 + 8 (title) + 10 = 34 bytes; two records of 14 doubles.
    EXPECT_EQ(l->err, "tabulor: results file cut short in the static section at offset 34 of the inflated data: "
                      "expected 224 bytes for 2 nodes, found 216\n");
}

TEST_F(Reader, HostileCountsFailCleanly)
{
    struct Case {
        const char *what;
        ResultsFile file;
        std::string message;
    };
    std::vector<Case> cases;
    const RunPlan branched = PlaceRun(2, ALL, FLAG_STATIC | FLAG_BRANCHES);
    {
        RunPlan r = branched;
        r.nodes = -1;
        cases.push_back({"negative nodes", BuildRun(r), "tabulor: invalid number of nodes -1 in the header\n"});
    }
    {
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC | FLAG_INPUT);
        f.u8(0);
        f.i32(-5);
        cases.push_back({"negative input length", f, "tabulor: invalid input text length -5 in the header\n"});
    }
    {
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC);
        f.u8(0);
        f.i32(1);
        f.i32(-2);
        cases.push_back({"negative title length", f, "tabulor: invalid title length -2 in the header\n"});
    }
    {
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC | FLAG_BRANCHES);
        f.u8(0);
        f.i32(2);
        f.i32(0);
        f.raw(std::string(10, '\1'));
        f.i32(-3);
        cases.push_back({"negative branches", f, "tabulor: invalid number of branches -3 in the header\n"});
    }
    struct Starts {
        std::vector<int> starts;
        const char *message;
    } starts[] = {
        {{0}, "tabulor: branch 1 starts at node 0, outside the nodes 1 to 2\n"},
        {{3}, "tabulor: branch 1 starts at node 3, outside the nodes 1 to 2\n"},
        {{2, 2}, "tabulor: branch 2 starts at node 2, not after branch 1 at node 2\n"},
    };
    for (const Starts &s : starts) {
        RunPlan r = branched;
        r.branch_starts = s.starts;
        cases.push_back({"branch starts", BuildRun(r), s.message});
    }
    {
        // Branch starts declared but missing.
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC | FLAG_BRANCHES);
        f.u8(0);
        f.i32(2);
        f.i32(0);
        f.raw(std::string(10, '\1'));
        f.i32(1000000000);
        cases.push_back({"missing branch starts", f,
                         "tabulor: results file cut short in the branch starts at offset 30 of the inflated data: "
                         "expected 4000000000 bytes, found 0\n"});
    }
    for (const Case &c : cases) {
        auto l = Load(c.file);
        EXPECT_EQ(l->res, nullptr) << c.what;
        EXPECT_EQ(l->err, c.message) << c.what;
    }
}

// A 100-byte file that declares two billion of something must fail on its
// short read, not on (or after) taking gigabytes: run under a memory limit.
TEST_F(Reader, HugeDeclaredSizesTakeNoMemoryTheFileCannotBack)
{
    ResultsFile title;
    title.raw("qtsoln");
    title.u8(FLAG_STATIC);
    title.u8(0);
    title.i32(2);
    title.i32(2000000000);
    title.raw(std::string(80, 'x'));
    auto l = Load(title);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, "tabulor: results file cut short in the title at offset 16 of the inflated data: expected "
                      "2000000000 bytes, found 80\n");

    ResultsFile nodes;
    nodes.header(HeaderOf(PlaceRun(2000000000)));
    nodes.raw(std::string(60, '\0'));
    auto m = Load(nodes);
    EXPECT_EQ(m->res, nullptr);
    EXPECT_NE(m->err.find("cut short in the static section"), std::string::npos) << m->err;
}

// ---- dynamic section ----

// A dynamic run of six nodes with buoy motion, no records written.
RunPlan Dyn() { return PlaceRun(6, ALL, FLAG_STATIC, 2); }

TEST_F(Reader, CountsFollowDurationAndIntervals)
{
    struct Case {
        double duration, sample_dt, snap_dt, buoy_dt;
        int outputs, dynamic;
        int nsamples, nsteps, nbuoy;
        double rec_sample_dt, rec_snap_dt;
    } cases[] = {
        {10, 0.5, 0.5, 0.5, 1, 2, 21, 21, 21, 0.5, 0.5},
        {10, 0.1, 2.5, 3, 1, 2, 101, 5, 4, 0.1, 2.5},
        {10, 0.1, 0, -1, 0, 2, 0, 0, 0, 0, 0}, // no output nodes: no time series
        {10, 0.1, -2, 0, 1, 2, 101, 0, 0, 0.1, 0},
        {10, NAN, NAN, NAN, 1, 2, 0, 0, 0, 0, 0},
        {10, 1, 1, 1, 1, 1, 11, 11, 0, 1, 1}, // dynamic byte 1: no buoy interval field
    };
    for (const Case &c : cases) {
        RunPlan r = Dyn();
        r.dynamic = c.dynamic;
        r.d = {c.duration, 0, c.sample_dt, c.snap_dt, c.buoy_dt, {}};
        for (int o = 0; o < c.outputs; o++)
            r.d.output_nodes.push_back(o + 1);
        auto l = Load(BuildRun(r));
        ASSERT_NE(l->res, nullptr) << l->err;
        EXPECT_EQ(l->res->nsamples, c.nsamples) << c.duration << " " << c.sample_dt;
        EXPECT_EQ(l->res->nsteps, c.nsteps);
        EXPECT_EQ(l->res->nbuoy, c.nbuoy);
        EXPECT_EQ(l->res->sample_dt, c.rec_sample_dt);
        EXPECT_EQ(l->res->snap_dt, c.rec_snap_dt);
        EXPECT_EQ(l->res->numvars, 16);
        EXPECT_EQ(l->res->frames_found, 0);
        if (c.nsamples > 0) {
            EXPECT_EQ(l->res->force_t[2][0][c.nsamples - 1], 0); // zero-filled
        }
    }
}

TEST_F(Reader, TimeSeriesFollowTheTotalsRule)
{
    RunPlan r = Dyn();
    r.d = {1, 0, 0.5, 0, 0, {5, 2}};
    r.samples = 3;
    const ResultsFile f = BuildRun(r);
    for (int totals : {0, 1}) {
        auto l = Load(f, {.totals = totals, .ft = 1});
        ASSERT_NE(l->res, nullptr) << l->err;
        const Result *res = l->res;
        ASSERT_EQ(res->nsamples, 3);
        EXPECT_EQ(res->totals, totals);
        for (int k = 0; k < 3; k++) {
            // Output node 5 takes its static values from node index 4.
            const int i = 4;
            const double whole_y = (100.0 + i + k) / FEET, static_y = (100.0 + i) / FEET;
            EXPECT_DOUBLE_EQ(res->y_t[0][k], totals ? whole_y : whole_y - static_y);
            EXPECT_DOUBLE_EQ(res->z_t[0][k], totals ? (300.0 + i - k) / FEET : (300.0 + i - k) / FEET - (300.0 + i) / FEET);
            EXPECT_DOUBLE_EQ(res->velocity_t[0][0][k], 1.0 * k); // 0.3048 k m/s in feet
            EXPECT_DOUBLE_EQ(res->force_t[0][0][k], 10.0 * k + totals * (1000.0 + i));
            EXPECT_DOUBLE_EQ(res->moment_t[1][0][k], 2.0 * k / FEET + totals * (5000.0 + i) / FEET);
            EXPECT_DOUBLE_EQ(res->beta_t[1][0][k], totals ? 0.25 + k : k);
            EXPECT_DOUBLE_EQ(res->beta_t[0][1][k], totals ? 1.5 : 0);
        }
        // The current arrays still hold the static solution.
        EXPECT_EQ(res->force[0][4], 1004.0);
    }
}

TEST_F(Reader, MarkersStrayBytesAndSurplusRecords)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.d = {1, 0, 1, 1, 1, {1}};
    ResultsFile f = BuildRun(r);
    f.raw("xyz\n"); // stray bytes are skipped one at a time
    f.sample(SampleRecords(r, 0));
    f.snapshot(FrameRecords(r, 0));
    f.buoy({1, 2, 3, 4, 5, 6});
    f.u8(0);
    f.sample(SampleRecords(r, 1));
    f.snapshot(FrameRecords(r, 1));
    f.buoy({7, 8, 9, 10, 11, 12});
    // Beyond the counts (2 of each): consumed, never stored.
    f.sample(SampleRecords(r, 9));
    f.snapshot(FrameRecords(r, 9));
    f.buoy({-1, -1, -1, -1, -1, -1});
    auto l = Load(f, {.totals = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->frames_found, 2);
    EXPECT_EQ(l->res->force_t[0][0][1], 10.0 + 1000.0);
    EXPECT_EQ(l->res->buoy[0][1], 7);
    EXPECT_EQ(l->res->buoy[5][0], 6);
    EXPECT_EQ(l->res->nbuoy, 2);
    // The index entry is the position after the marker: frame 1 reads frame 1.
    ASSERT_EQ(Snapshot(*l, 1, 1), 0);
    EXPECT_EQ(l->res->force[0][1], 10.0 + 1001.0);
}

TEST_F(Reader, RecordsOfKindsWithoutArraysAreSkipped)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.dynamic = 1;                  // no buoy interval
    r.d = {1, 0, 0, -1, 0, {1, 2}}; // no time series, no snapshots
    ResultsFile f = BuildRun(r);
    f.sample(SampleRecords(r, 0));
    f.snapshot(FrameRecords(r, 0));
    f.buoy({1, 2, 3, 4, 5, 6});
    f.sample(SampleRecords(r, 1));
    auto l = Load(f);
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->nsamples, 0);
    EXPECT_EQ(l->res->nsteps, 0);
    EXPECT_EQ(l->res->x_t, nullptr);
    EXPECT_EQ(l->res->buoy[0], nullptr);
}

TEST_F(Reader, EmptyRecordsWhenNothingIsStored)
{
    RunPlan r = Dyn();
    r.map = NONE;
    r.nodes = 3;
    r.d = {2, 0, 1, 1, 0, {2}};
    ResultsFile f = BuildRun(r);
    f.raw("tsts");
    auto l = Load(f);
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->numvars, 0);
    EXPECT_EQ(l->res->frames_found, 2);
    EXPECT_EQ(Snapshot(*l, 1, 0), 0);
}

/* Records that end early (cut short, or a damaged compressed stream) end
 * the run quietly after its last complete record: the record is kept as far
 * as it goes, end_error says what stopped it and MissingRecords what the
 * run holds. */
TEST_F(Reader, RecordsCutShortEndTheRunAfterTheLastCompleteOne)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.d = {1, 0, 1, 1, 1, {1}}; // two of each kind promised
    r.buoy = [](int c, int) { return c + 1.0; };
    struct Case {
        std::string tail;
        std::string end_error, missing;
    } cases[] = {
        {"t" + std::string(100, '\0'), "error reading time series data at offset ",
         "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s (error reading time series data"},
        {"s" + std::string(200, '\0'), "error reading snapshot data at offset ",
         "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s (error reading snapshot data"},
        {"b" + std::string(20, '\0'), "error reading buoy motion data, cnt = 2 at offset ",
         "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s (error reading buoy motion data"},
        {"", "", "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s"},
    };
    for (const Case &c : cases) {
        RunPlan one = r; // a record of each kind
        one.samples = one.snapshots = one.buoys = 1;
        ResultsFile f = BuildRun(one);
        const std::string at = std::to_string(f.bytes.size());
        f.raw(c.tail);
        for (bool gz : {true, false}) {
            SCOPED_TRACE(c.end_error + (gz ? " compressed" : " plain"));
            auto l = Load(f, {.gz = gz});
            ASSERT_NE(l->res, nullptr);
            EXPECT_EQ(l->err, "");
            EXPECT_EQ(l->res->end_error,
                      c.end_error.empty() ? "" : c.end_error + at + (gz ? " of the inflated data" : " of the file"));
            EXPECT_EQ(MissingRecords(l->res).rfind(c.missing, 0), 0u) << MissingRecords(l->res);
            EXPECT_EQ(l->res->samples_found, 1);
            EXPECT_EQ(l->res->frames_found, 1);
            EXPECT_EQ(l->res->buoy_found, 1);
            EXPECT_EQ(l->res->buoy[5][0], 6);
            EXPECT_EQ(Snapshot(*l, 0, 1), 0);
        }
    }
    // Every record there, nothing missing.
    r.samples = r.snapshots = r.buoys = 2;
    auto l = Load(BuildRun(r));
    ASSERT_NE(l->res, nullptr);
    EXPECT_EQ(MissingRecords(l->res), "");
}

// Bytes that inflate gives from the first n bytes of a gzip file.
size_t Inflated(const std::string &gz, size_t n)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(n);
    std::vector<unsigned char> out(1 << 16);
    size_t total = 0;
    int ret;
    do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        ret = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
    } while (ret == Z_OK && z.avail_out == 0);
    inflateEnd(&z);
    return total;
}

/* Damage inside the compressed data ends the records where zlib finds it.
 * The records before it are kept: those decoded from the bytes before the
 * damage equal those of the sound file (what lies between the damage and
 * the point where zlib notices may not), and the frames before it still
 * read back. */
TEST_F(Reader, DamagedStreamKeepsTheRecordsBeforeTheDamage)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    // Enough data that zlib delivers some before it meets the damage.
    const int samples = 20000;
    r.d = {samples - 1.0, 0, 1, 1e5, 0, {1}};
    ResultsFile f = BuildRun(r);
    f.snapshot(FrameRecords(r, 7));
    for (int k = 0; k < samples; k++)
        f.sample(SampleRecords(r, k));
    ScratchDir dir;
    ASSERT_TRUE(f.save_gz(dir / "good.dat"));
    std::string bytes = ReadFile(dir / "good.dat");
    const size_t damage = bytes.size() / 2;
    const size_t sound_bytes = Inflated(bytes, damage);
    for (size_t i = damage; i < damage + 16; i++)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    WriteFile(dir / "bad.dat", bytes);
    auto sound = Load(f);
    ASSERT_NE(sound->res, nullptr);
    struct stat st;
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput((dir / "bad.dat").c_str(), &st));
    ASSERT_NE(in, nullptr);
    testing::internal::CaptureStderr();
    Result *res = ReadResultsFile(in.get(), 0, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->damaged);
    EXPECT_FALSE(res->damage.empty());
    EXPECT_EQ(res->end_error, "");
    EXPECT_NE(MissingRecords(res).find("(damaged: " + res->damage + "; any value after the first damaged byte may "
                                       "be wrong, and the damage cannot be located)"),
              std::string::npos)
        << MissingRecords(res);
    // Sample k ends 1 + 16 doubles after the start of the records.
    const size_t records = f.bytes.size() - samples * (1 + 16 * sizeof(double));
    const int sound_samples = static_cast<int>((sound_bytes - records) / (1 + 16 * sizeof(double)));
    EXPECT_GT(sound_samples, 1000);
    EXPECT_GE(res->samples_found, sound_samples - 2048); // damage is found a deflate block after it
    EXPECT_LT(res->samples_found, samples);
    for (int k = 0; k < std::min(res->samples_found, sound_samples); k++)
        ASSERT_EQ(res->force_t[0][0][k], sound->res->force_t[0][0][k]) << k;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadResultSnapshot(res, 0, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(res->force[0][1], 70.0);
    FreeResult(res);
}

TEST_F(Reader, HostileDynamicHeadersFailCleanly)
{
    struct Case {
        DynamicHeader d;
        int nodes;
        std::string message;
    } cases[] = {
        {{NAN, 0, 1, 0, 0, {1}}, 2, "tabulor: invalid run duration nan s in the dynamic header\n"},
        {{INFINITY, 0, 0, 1, 0, {}}, 2, "tabulor: invalid run duration inf s in the dynamic header\n"},
        {{-5, 0, 1, 0, 0, {1}}, 2, "tabulor: invalid run duration -5 s in the dynamic header\n"},
        {{1e6, 0, 1e-300, 0, 0, {1}}, 2, "tabulor: time-series interval 1e-300 s is too small for a run of 1e+06 s\n"},
        {{1e6, 0, 0, 0, 1e-6, {}}, 2, "tabulor: buoy motion interval 1e-06 s is too small for a run of 1e+06 s\n"},
        {{1, 0, 1, 0, 0, {0}}, 2, "tabulor: output node 0 is outside the nodes 1 to 2\n"},
        {{1, 0, 1, 0, 0, {3}}, 2, "tabulor: output node 3 is outside the nodes 1 to 2\n"},
    };
    for (const Case &c : cases) {
        RunPlan r = Dyn();
        r.nodes = c.nodes;
        r.d = c.d;
        auto l = Load(BuildRun(r));
        EXPECT_EQ(l->res, nullptr);
        EXPECT_EQ(l->err, c.message);
    }
    const RunPlan one = PlaceRun(1, ALL, FLAG_STATIC, 1);
    ResultsFile f;
    f.header(HeaderOf(one));
    f.static_record(StaticRecord(one, 0));
    f.f64(1);
    f.f64(0);
    f.f64(1);
    f.f64(1);
    f.i32(-4);
    auto l = Load(f);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, "tabulor: invalid number of output nodes -4 in the dynamic header\n");
}

/* A file that promises a run far longer than it holds costs memory for what
 * it holds: the record's arrays start at what the rest of the input can
 * hold and grow as records come, up to the promised counts.  An input of
 * unknown size (a pipe) starts small and grows past its first capacity,
 * keeping every value; its frames cannot be read again, and a snapshot read
 * says why. */
TEST_F(Reader, ArraysFollowTheRecordsNotThePromisedDuration)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.values = ComponentValue;
    r.buoy = ComponentBuoy;
    // 2e9 s every second: 16 series of 2e9 samples at each of two nodes is 512 GB.
    r.d = {2e9, 0, 1, 1, 1, {1, 2}};
    SetResultsMemoryLimit(size_t{256} << 20);
    for (int held : {3, 3000}) {
        r.samples = r.snapshots = r.buoys = held;
        const ResultsFile f = BuildRun(r);
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::to_string(held) + (pipe ? " records through a pipe" : " records"));
            std::unique_ptr<Loaded> l = pipe ? LoadFromPipe(f) : Load(f);
            ASSERT_NE(l->res, nullptr) << l->err;
            EXPECT_EQ(l->err, "");
            EXPECT_EQ(l->res->nsamples, 2000000001);
            EXPECT_EQ(l->res->samples_found, held);
            EXPECT_EQ(l->res->frames_found, held);
            EXPECT_EQ(l->res->buoy_found, held);
            const size_t T = RowNamed("T");
            for (int k = 0; k < held; k++) {
                ASSERT_EQ(l->res->series[T][1][k], ComponentValue(T, 1, k)) << k; // a change, as stored
                ASSERT_EQ(l->res->buoy[2][k], ComponentBuoy(2, k)) << k;
            }
            std::string err;
            if (pipe) {
                EXPECT_EQ(Snapshot(*l, held - 1, 0, 0, 0, &err), 1);
                EXPECT_EQ(err, "tabulor: could not seek to snapshot " + std::to_string(held - 1) + " at offset " +
                                   std::to_string(l->res->snapTell[held - 1]) +
                                   " of the inflated data: Illegal seek (a pipe cannot be read again: its snapshot "
                                   "frames are handed over only as the reader passes them)\n");
            } else {
                EXPECT_EQ(Snapshot(*l, held - 1, 0), 0);
                EXPECT_EQ(l->res->current[T][1], ComponentValue(T, 1, held - 1));
            }
            EXPECT_EQ(MissingRecords(l->res).rfind(std::to_string(held) + " of 2000000001 samples", 0), 0u);
        }
    }
    SetResultsMemoryLimit(0);
}

// Sets the reader's memory limit for one scope, then restores the default.
struct MemoryLimit {
    explicit MemoryLimit(unsigned long long bytes) { SetResultsMemoryLimit(bytes); }
    ~MemoryLimit() { SetResultsMemoryLimit(0); }
    MemoryLimit(const MemoryLimit &) = delete;
    MemoryLimit &operator=(const MemoryLimit &) = delete;
};

// Every array sized by a declared count stays within the memory limit; a
// file that needs more fails with a message saying how much and why.
TEST_F(Reader, MemoryLimitRefusesWhatDeclaredCountsWouldTake)
{
    struct Case {
        const char *what;
        ResultsFile file;
        std::string message;
    };
    std::vector<Case> cases;
    auto series = [](double duration) {
        RunPlan r = Dyn(); // 6 nodes: 6 * (46 arrays * 8 + 112 record bytes) = 2880 bytes; 2208 kept
        r.d = {duration, 0, 1, 0, 0, {1}};
        return BuildRun(r);
    };
    // 1001 samples of 16 series at one output node: 128128 bytes.
    cases.push_back({"time series", series(1000),
                     "tabulor: the run's time series and snapshot index need 128128 bytes, more than the "
                     "reader's limit of 100000 bytes\n"});
    /* 771 samples: 98688 bytes, and 2208 + 132 bytes for the nodes and the
     * one output node (its number and the buffer of one sample), 8 for the
     * title "test run". */
    cases.push_back({"time series beside the nodes", series(770),
                     "tabulor: the run's time series and snapshot index need 98688 bytes, which with the 2348 "
                     "bytes for its nodes and the header's texts and lists is more than the reader's limit of "
                     "100000 bytes\n"});
    {
        // No time series, but 800 output nodes: their list and the buffer of
        // one sample take 800 * (4 + 16 * 8) bytes beside the 2208 + 8.
        RunPlan r = Dyn();
        r.d = {1, 0, 0, 0, 0, std::vector<int>(800, 1)};
        cases.push_back({"output nodes", BuildRun(r),
                         "tabulor: the run's time series and snapshot index need 0 bytes, which with the 107816 "
                         "bytes for its nodes and the header's texts and lists is more than the reader's limit of "
                         "100000 bytes\n"});
    }
    cases.push_back({"per-node arrays", StaticRun(300),
                     "tabulor: the run's 300 nodes need 144000 bytes, more than the reader's limit of 100000 "
                     "bytes\n"});
    // Static records alone beyond the limit: refused before they are all held.
    cases.push_back({"static records", StaticRun(1000),
                     "tabulor: the run's 1000 nodes need 480000 bytes, more than the reader's limit of 100000 "
                     "bytes\n"});
    {
        RunPlan r = PlaceRun(1);
        r.title = std::string(100001, 't');
        cases.push_back({"title", BuildRun(r), "tabulor: the title of 100001 bytes is more than the reader's limit of "
                                     "100000 bytes\n"});
        // The texts count together, and with the nodes.
        r.input = std::string(60000, 'i');
        r.flags |= FLAG_INPUT;
        r.title = std::string(50000, 't');
        cases.push_back({"title after the input text", BuildRun(r),
                         "tabulor: the title of 50000 bytes, which with the 60000 bytes the header holds before it, "
                         "is more than the reader's limit of 100000 bytes\n"});
        r.title = std::string(39100, 't');
        r.nodes = 2;
        cases.push_back({"nodes after the texts", BuildRun(r),
                         "tabulor: the run's 2 nodes need 960 bytes, which with the 99100 bytes of the header's "
                         "texts and lists is more than the reader's limit of 100000 bytes\n"});
    }
    {
        MemoryLimit limit(100000);
        for (const Case &c : cases) {
            auto l = Load(c.file);
            EXPECT_EQ(l->res, nullptr) << c.what;
            EXPECT_EQ(l->err, c.message) << c.what;
        }
        auto l = Load(series(700)); // 89728 + 2340 bytes fit
        EXPECT_NE(l->res, nullptr) << l->err;
    }
    // 0 restores the machine's memory as the bound: every file reads.
    for (const Case &c : cases) {
        auto l = Load(c.file);
        EXPECT_NE(l->res, nullptr) << c.what << ": " << l->err;
        EXPECT_EQ(l->err, "") << c.what;
    }
}

// ---- snapshots and sums ----

// A run of three nodes, one output node and four snapshots, with `frames`
// samples and frames written.
ResultsFile FramesRun(int frames)
{
    RunPlan r = Dyn();
    r.nodes = 3;
    r.d = {3, 0, 1, 1, 0, {3}};
    r.samples = r.snapshots = frames;
    return BuildRun(r);
}

std::unique_ptr<Loaded> FourFrames(Options o = {}) { return Load(FramesRun(4), o); }

TEST_F(Reader, SnapshotsReadOnDemandInAnyOrder)
{
    auto l = FourFrames({.totals = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    ASSERT_EQ(l->res->nsteps, 4);
    ASSERT_EQ(Snapshot(*l, 3, 1), 0);
    EXPECT_EQ(l->res->y[2], 105.0);
    ASSERT_EQ(Snapshot(*l, 1, 1), 0); // backwards
    EXPECT_EQ(l->res->y[2], 103.0);
    EXPECT_EQ(l->res->force[2][1], -1.0 + 3001.0);
    ASSERT_EQ(Snapshot(*l, 1, 1), 0); // the same frame twice
    EXPECT_EQ(l->res->y[2], 103.0);
}

TEST_F(Reader, SnapshotFormsAndUnits)
{
    auto l = FourFrames({.lbs = 1, .ft = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    Result *r = l->res;
    ASSERT_EQ(Snapshot(*l, 0, 0, 1, 1), 0); // frame 0: positions equal the static ones
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r->y[i], 0);
        EXPECT_EQ(r->x[i], 0);
        EXPECT_EQ(r->beta[0][i], 0);
        EXPECT_EQ(r->force[0][i], 0); // stored change 0
    }
    ASSERT_EQ(Snapshot(*l, 2, 0, 1, 1), 0);
    EXPECT_DOUBLE_EQ(r->force[0][1], 20.0 / POUND_FORCE);
    EXPECT_DOUBLE_EQ(r->moment[2][1], 6.0 / POUND_FORCE / FEET);
    EXPECT_DOUBLE_EQ(r->velocity[0][1], 2.0); // 0.6096 m/s in ft/s
    ASSERT_EQ(Snapshot(*l, 0, 1, 1, 1), 0);
    EXPECT_DOUBLE_EQ(r->force[0][1], 1001.0 / POUND_FORCE); // totals: the static force
}

TEST_F(Reader, MissingOrShortSnapshotsAreReported)
{
    RunPlan r = Dyn();
    r.nodes = 3;
    r.d = {3, 0, 0, 1, 0, {}};
    r.snapshots = 2;
    auto l = Load(BuildRun(r));
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->nsteps, 4);
    EXPECT_EQ(l->res->frames_found, 2);
    std::string err;
    EXPECT_EQ(Snapshot(*l, 1, 0, 0, 0, &err), 0);
    EXPECT_EQ(Snapshot(*l, 2, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: snapshot 2 is missing from the results file (it holds 2 of 4)\n");
    EXPECT_EQ(Snapshot(*l, 4, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: snapshot 4 does not exist: the run has 4 snapshots\n");
    EXPECT_EQ(Snapshot(*l, -1, 0, 0, 0, &err), 1);

    // A frame that cannot be read back in full (the file was cut short
    // since it was read) is named, with where it begins.
    std::vector<Mark> marks;
    const ResultsFile f = BuildRun(r, &marks);
    auto cut = Load(f, {.gz = false});
    ASSERT_NE(cut->res, nullptr) << cut->err;
    ASSERT_EQ(marks.back().kind, 's');
    ASSERT_EQ(truncate((cut->dir / "run.dat").c_str(), static_cast<off_t>(f.bytes.size() - 8)), 0);
    EXPECT_EQ(Snapshot(*cut, 1, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: error reading snapshot data: snapshot 1 at offset " +
                       std::to_string(marks.back().begin + 1) + " of the file is cut short: expected 384 bytes, found "
                       "376\n"); // 3 nodes of 16 values

    // A static run has no snapshot at all.
    auto still = Load(StaticRun(2));
    ASSERT_NE(still->res, nullptr);
    EXPECT_EQ(Snapshot(*still, 0, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: snapshot 0 does not exist: the run is static and has no snapshots\n");
}

// ---- frames handed over while reading ----

// Every current array, node by node.
std::vector<double> CurrentArrays(const Result *r)
{
    std::vector<double> v;
    for (int i = 0; i < r->npoints; i++) {
        for (const double *a : {r->y.get(), r->x.get(), r->z.get()})
            v.push_back(a[i]);
        for (int c = 0; c < 3; c++)
            for (const double *a : {r->velocity[c].get(), r->force[c].get(), r->moment[c].get()})
                v.push_back(a[i]);
        for (int c = 0; c < 4; c++)
            v.push_back(r->beta[c][i]);
    }
    return v;
}

// What a reading with events handed over.
struct Handed {
    int begins = 0, nsteps_at_begin = -1, samples_at_begin = -1;
    std::vector<int> ks;                     // frame numbers, in the order handed
    std::vector<std::vector<double>> frames; // the current arrays at each
    int stop_at = -1;                        // frame() returns 1 for this frame; begin() for -2
};

ReadEvents Hook(Handed *h)
{
    ReadEvents e;
    e.begin = [h](Result &res) {
        h->begins++;
        h->nsteps_at_begin = res.nsteps;
        h->samples_at_begin = res.samples_found;
        return h->stop_at == -2 ? 1 : 0;
    };
    e.frame = [h](Result &res, int k) {
        h->ks.push_back(k);
        h->frames.push_back(CurrentArrays(&res));
        return k == h->stop_at ? 1 : 0;
    };
    return e;
}

TEST_F(Reader, FramesHandedOverWhileReadingEqualThoseReadOnDemand)
{
    ResultsFile f = FramesRun(5); // the fifth frame is beyond the count of 4
    for (Options o : {Options{}, Options{.totals = 1, .lbs = 1, .ft = 1}, Options{.global = 1},
                      Options{.global = 1, .totals = 1, .ft = 1}}) {
        for (int form : {0, 1}) {
            SCOPED_TRACE("global " + std::to_string(o.global) + " totals " + std::to_string(o.totals) +
                         " units " + std::to_string(o.lbs) + ", frames in form " + std::to_string(form));
            Handed h;
            const ReadEvents events = Hook(&h);
            auto hooked = Load(f, o, &events, Reading(o, form));
            ASSERT_NE(hooked->res, nullptr) << hooked->err;
            EXPECT_EQ(hooked->err, "");
            EXPECT_EQ(h.begins, 1);
            EXPECT_EQ(h.nsteps_at_begin, 4);
            EXPECT_EQ(h.samples_at_begin, 0); // before any record
            EXPECT_EQ(h.ks, (std::vector<int>{0, 1, 2, 3}));
            EXPECT_EQ(hooked->res->frames_found, 4);

            auto plain = Load(f, o);
            ASSERT_NE(plain->res, nullptr) << plain->err;
            for (int k = 0; k < 4 && k < static_cast<int>(h.frames.size()); k++) {
                ASSERT_EQ(Snapshot(*plain, k, form, o.lbs, o.ft), 0);
                EXPECT_EQ(h.frames[k], CurrentArrays(plain->res)) << "frame " << k;
            }
            // The time series are those of a reading without the hook.
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(hooked->res->force_t[1][0][k], plain->res->force_t[1][0][k]);
                EXPECT_EQ(hooked->res->y_t[0][k], plain->res->y_t[0][k]);
            }
            // Frames can still be read on demand afterwards.
            ASSERT_EQ(Snapshot(*hooked, 2, form, o.lbs, o.ft), 0);
            ASSERT_EQ(Snapshot(*plain, 2, form, o.lbs, o.ft), 0);
            EXPECT_EQ(CurrentArrays(hooked->res), CurrentArrays(plain->res));
        }
    }
}

/* A reading that wants some rows gets their time series and frame values as
 * a full reading has them, and nothing made for the others; -global takes a
 * turned group whole.  The rows are the options', narrowed by the header
 * event when it does. */
TEST_F(Reader, ReadingSomeRowsGetsThoseAsAFullReadingDoes)
{
    ResultsFile f = FramesRun(4);
    const size_t T = RowNamed("T"), Sn = RowNamed("Sn"), z = RowNamed("z"), B1 = RowNamed("B1");
    for (Options o : {Options{}, Options{.global = 1, .totals = 1, .ft = 1}}) {
        SCOPED_TRACE("global " + std::to_string(o.global));
        Handed h;
        ReadEvents events = Hook(&h);
        ReadOptions options = Reading(o, o.totals);
        options.rows.reset().set(T).set(z).set(Sn);
        int headers = 0;
        events.header = [&headers, Sn](Result &, QuantityRows &rows) {
            headers++;
            rows.reset(Sn);
            return 0;
        };
        auto some = Load(f, o, &events, options);
        ASSERT_NE(some->res, nullptr) << some->err;
        EXPECT_EQ(headers, 1);
        Handed all_h;
        const ReadEvents all_events = Hook(&all_h);
        auto all = Load(f, o, &all_events, Reading(o, o.totals));
        ASSERT_NE(all->res, nullptr) << all->err;
        ASSERT_EQ(h.frames.size(), 4u);
        for (size_t q = 0; q < QUANTITY_COUNT; q++) {
            const bool wanted = q == T || q == z || (o.global && QUANTITIES[q].group == QUANTITIES[T].group);
            EXPECT_EQ(static_cast<bool>(some->res->series[q]), wanted && static_cast<bool>(all->res->series[q]))
                << QUANTITIES[q].local;
            for (int n = 0; wanted && some->res->series[q] && n < some->res->num_output_nodes; n++)
                for (int j = 0; j < some->res->samples_found; j++)
                    EXPECT_EQ(some->res->series[q][n][j], all->res->series[q][n][j]);
        }
        // The frames' values of the rows wanted; the others keep the static
        // solution.
        EXPECT_EQ(some->res->current[T][1], all->res->current[T][1]);
        EXPECT_EQ(some->res->current[z][1], all->res->current[z][1]);
        EXPECT_EQ(some->res->current[Sn][1] == all->res->current[Sn][1], o.global == 1);
        EXPECT_NE(all->res->current[B1][1], all->res->statics[B1][1]);
        EXPECT_EQ(some->res->current[B1][1], some->res->statics[B1][1]);
    }
}

TEST_F(Reader, EventsStopTheReadingAndSeeOnlyFramesPresent)
{
    Handed stop;
    stop.stop_at = 1;
    ReadEvents hook = Hook(&stop);
    auto l = Load(FramesRun(4), {}, &hook);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, ""); // the event is the one to say why
    EXPECT_EQ(stop.ks, (std::vector<int>{0, 1}));

    Handed refuse;
    refuse.stop_at = -2;
    hook = Hook(&refuse);
    l = Load(FramesRun(4), {}, &hook);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(refuse.begins, 1);
    EXPECT_TRUE(refuse.ks.empty());

    // A file holding two of its four frames: two are handed over.
    Handed part;
    hook = Hook(&part);
    l = Load(FramesRun(2), {}, &hook);
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(part.ks, (std::vector<int>{0, 1}));
    EXPECT_EQ(l->res->frames_found, 2);
    EXPECT_EQ(l->res->nsteps, 4);

    /* A static run has no dynamic section: begin comes once the whole run
     * has been read and checked, no frame comes, and a begin that refuses
     * fails the reading. */
    for (int stop_at : {-1, -2}) {
        Handed once;
        once.stop_at = stop_at;
        hook = Hook(&once);
        l = Load(StaticRun(2), {}, &hook);
        EXPECT_EQ(l->res != nullptr, stop_at == -1) << l->err;
        EXPECT_EQ(l->err, "");
        EXPECT_EQ(once.begins, 1);
        EXPECT_EQ(once.nsteps_at_begin, 1);
        EXPECT_TRUE(once.ks.empty());
    }
}

TEST_F(Reader, AddAndRemoveStatic)
{
    auto l = FourFrames({.totals = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    Result *r = l->res;
    // Fresh record in whole-value form: removing the static part zeroes the
    // current arrays (they hold the static solution) but not velocities.
    r->velocity[0][1] = 9;
    EXPECT_EQ(AddStatic(r), 1);
    EXPECT_EQ(RemoveStatic(r), 0);
    EXPECT_EQ(r->totals, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r->y[i], 0);
        EXPECT_EQ(r->force[2][i], 0);
        EXPECT_EQ(r->moment[1][i], 0);
        EXPECT_EQ(r->beta[3][i], 0);
    }
    EXPECT_EQ(r->velocity[0][1], 9);
    EXPECT_EQ(r->force_t[0][0][2], 20.0);
    EXPECT_EQ(r->y_t[0][2], 2.0);
    EXPECT_EQ(RemoveStatic(r), 1);

    ASSERT_EQ(Snapshot(*l, 3, 0), 0);
    const double y = r->y[1], f = r->force[1][1], v = r->velocity[0][1], t = r->beta_t[2][0][3];
    EXPECT_EQ(AddStatic(r), 0);
    EXPECT_EQ(r->velocity[0][1], v);
    EXPECT_EQ(r->beta_t[2][0][3], 0.125);
    EXPECT_EQ(RemoveStatic(r), 0);
    EXPECT_DOUBLE_EQ(r->y[1], y);
    EXPECT_DOUBLE_EQ(r->force[1][1], f);
    EXPECT_DOUBLE_EQ(r->beta_t[2][0][3], t);
}

TEST_F(Reader, CheckMagic)
{
    ScratchDir dir;
    EXPECT_EQ(CheckMagic((dir / "missing").c_str()), -1);
    EXPECT_EQ(CheckMagic(dir.path.c_str()), -1); // a folder cannot be read
    ResultsFile empty;
    ASSERT_TRUE(empty.save_gz(dir / "empty.gz"));
    EXPECT_EQ(CheckMagic((dir / "empty.gz").c_str()), 0);
    WriteFile(dir / "text", "hello world\n");
    EXPECT_EQ(CheckMagic((dir / "text").c_str()), 0);
    ASSERT_TRUE(StaticRun(1).save_gz(dir / "run.dat"));
    EXPECT_EQ(CheckMagic((dir / "run.dat").c_str()), 1);
}

// ---- the fixed frame ----

// One node, every group; static Euler parameters a quarter turn about the
// third axis, so (T, Sn, Sb) turns into (-Sn, T, Sb).  One sample and one
// snapshot at identity parameters, so the whole local vector stays as it is.
RunPlan QuarterTurn(bool twoD)
{
    const double h = std::sqrt(0.5);
    const double phi = std::acos(-1.0) / 2;
    RunPlan r = PlaceRun(1, ALL, FLAG_STATIC | (twoD ? FLAG_TWOD : 0u), 1);
    r.d = {1, 0, 1, 1, 0, {1}};
    r.samples = r.snapshots = 1;
    r.values = FromRules({{"z", 10},
                          {"x", 20},
                          {"y", 30},
                          {"T", 100},
                          {"Sn", 5},
                          {"Sb", 7},
                          {"Mt", 40},
                          {"Mn", 50},
                          {"Mb", 60},
                          {"B0", twoD ? phi : h},
                          {"B3", twoD ? 0 : h}},
                         {{"z", 11},
                          {"x", 21},
                          {"y", 31},
                          {"u", 1},
                          {"v", 2},
                          {"w", 3},
                          {"T", 1},
                          {"Sn", 2},
                          {"Sb", 3},
                          {"Mt", 4},
                          {"Mn", 5},
                          {"Mb", 6},
                          {"B0", twoD ? 0.0 : 1.0}});
    return r;
}

ResultsFile QuarterTurnRun(bool twoD) { return BuildRun(QuarterTurn(twoD)); }

TEST_F(Reader, GlobalValuesAreTurnedByTheWholeEulerParameters)
{
    for (int totals : {0, 1}) {
        auto l = Load(QuarterTurnRun(false), {.global = 1, .totals = totals});
        ASSERT_NE(l->res, nullptr) << l->err;
        Result *r = l->res;
        EXPECT_EQ(r->rotated, 1);
        // Static: the quarter turn.  Positions, arc length and parameters stay.
        EXPECT_NEAR(r->force_st[0][0], -5, 1e-12);
        EXPECT_NEAR(r->force_st[1][0], 100, 1e-12);
        EXPECT_NEAR(r->force_st[2][0], 7, 1e-12);
        EXPECT_NEAR(r->moment[0][0], -50, 1e-12);
        EXPECT_NEAR(r->moment[1][0], 40, 1e-12);
        EXPECT_EQ(r->y_st[0], 10);
        // Time series: global whole value (the local whole value, identity
        // parameters), minus the global static value in the change form.
        const double whole_force[3] = {101, 7, 10}, whole_moment[3] = {44, 55, 66};
        const double static_force[3] = {-5, 100, 7}, static_moment[3] = {-50, 40, 60};
        for (int c = 0; c < 3; c++) {
            EXPECT_NEAR(r->force_t[c][0][0], whole_force[c] - (1 - totals) * static_force[c], 1e-12) << c;
            EXPECT_NEAR(r->moment_t[c][0][0], whole_moment[c] - (1 - totals) * static_moment[c], 1e-12) << c;
            EXPECT_EQ(r->velocity_t[c][0][0], c + 1.0);
        }
        // The snapshot holds the same record.
        ASSERT_EQ(Snapshot(*l, 0, totals), 0);
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(r->force[c][0], r->force_t[c][0][0], 1e-12);
        // The sums stay valid: the other form is the static global value away.
        if (totals == 0) {
            EXPECT_EQ(AddStatic(r), 0);
            EXPECT_NEAR(r->force_t[1][0][0], 7, 1e-12);
        }
    }
}

TEST_F(Reader, GlobalVelocitiesTurnWithTheParametersOfTheirInstant)
{
    RunPlan turned = QuarterTurn(false);
    ResultsFile f = BuildRun(turned);
    // A second sample: positions and velocities as before, no force or
    // moment change, the parameters of the static quarter turn.
    const double h = std::sqrt(0.5);
    turned.values =
        FromRules({}, {{"z", 11}, {"x", 21}, {"y", 31}, {"u", 1}, {"v", 2}, {"w", 3}, {"B0", h}, {"B3", h}});
    f.sample(SampleRecords(turned, 1));
    auto l = Load(f, {.global = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->nsamples, 2);
    EXPECT_NEAR(l->res->velocity_t[0][0][1], -2, 1e-12);
    EXPECT_NEAR(l->res->velocity_t[1][0][1], 1, 1e-12);
    EXPECT_NEAR(l->res->velocity_t[2][0][1], 3, 1e-12);
    // The whole force is the static one turned back: no change in any frame.
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(l->res->force_t[c][0][1], 0, 1e-12);
}

TEST_F(Reader, GlobalValuesInTwoDimensionsTurnInThePlane)
{
    auto l = Load(QuarterTurnRun(true), {.global = 1, .totals = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    Result *r = l->res;
    // phi = pi/2 moves the tension into the horizontal component.
    EXPECT_NEAR(r->force_st[0][0], -5, 1e-12);
    EXPECT_NEAR(r->force_st[1][0], 100, 1e-12);
    EXPECT_EQ(r->moment_st[2][0], 60); // the bending moment is out of the plane
    // At phi = 0 the whole local values are the global ones.
    EXPECT_NEAR(r->force_t[0][0][0], 101, 1e-12);
    EXPECT_NEAR(r->force_t[1][0][0], 7, 1e-12);
    EXPECT_EQ(r->moment_t[2][0][0], 66);
}

TEST_F(Reader, GlobalWithoutEulerParametersLeavesLocalValues)
{
    Map no_euler = ALL;
    no_euler[4] = 0;
    auto l = Load(StaticRun(2, no_euler), {.global = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->global, 1);
    EXPECT_EQ(l->res->rotated, 0);
    EXPECT_EQ(l->res->force[0][1], 1001);
}

TEST(Array, ZeroFilledAndReleasable)
{
    double **a = array(3, 4);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(a[i][j], 0);
    a[2][3] = 1;
    free_array(a, 3, 4);
    free_array(nullptr, 3, 4);
    free_array(array(0, 5), 0, 5);
    free_array(array(5, 0), 5, 0);
    EXPECT_EQ(array(-1, 2), nullptr);
}

} // namespace
