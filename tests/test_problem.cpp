/*
 * Tests of the bridge from a results record to the solver's problem: the
 * walk over main line and branch, where inactive nodes' entries go, the
 * state-vector layouts, absent groups, the guards against a record that is
 * short or lacks positions, a record read with global coordinates, and the
 * refusal of a problem whose lines or materials do not fit the record,
 * which changes no node.
 *
 * The model: main line nodes 1-6 in one segment whose active nodes are 2, 4
 * and 5 (first active 2, last active 5), and one branch of active nodes 7
 * and 8.  Every field starts at -1 so untouched ones show.
 */
#include "errtxt.h"
#include "fixtures.h"
#include "problem.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int NODES = 8;
constexpr int YSIZE = 12;
constexpr double UNSET = -1;

struct Model {
    material steel{};
    node nodes[NODES + 1]{};  // nodes[1]..nodes[8]
    double Y[NODES + 1][YSIZE];
    segment line{}, side{};
    branch side_branch{};
    Node node_table[2]{};
    Branch branch_table[2]{};
    Problem p{};

    Model()
    {
        steel.type = Linear;
        steel.EA = 1e4;
        for (int k = 1; k <= NODES; k++) {
            node &n = nodes[k];
            n.number = k;
            n.next = k == 6 || k == NODES ? nullptr : &nodes[k + 1];
            n.segment = k <= 6 ? &line : &side;
            n.material = &steel;
            n.active = !(k == 1 || k == 3 || k == 6);
            n.s = n.x = n.y = n.z = UNSET;
            for (double &y : Y[k])
                y = UNSET;
            n.Y = Y[k];
        }
        line = {&nodes[2], &nodes[5]};
        side = {&nodes[7], &nodes[8]};
        side_branch.first = &nodes[7];
        node_table[1] = &nodes[1];
        branch_table[1] = &side_branch;
        p = {node_table, branch_table, 1};
    }
};

// A static solution of n entries whose every value tells its entry: the
// tension of entry i is 1000(i + 1), a strain of (i + 1)/10 for the model's
// material.  Its lines are the model's (a main line of 6 nodes, a branch
// from node 7) as far as it goes, as the reader would describe them.
struct Record {
    Result r;

    explicit Record(int n) : Record(n, n > 6 ? std::vector<int>{7} : std::vector<int>{}) {}

    Record(int n, std::vector<int> branch_starts)
    {
        auto fill = [n](double base, double step = 1) {
            Doubles v = NewDoubles(static_cast<size_t>(n));
            for (int i = 0; i < n; i++)
                v[i] = base + step * i;
            return v;
        };
        r.npoints = n;
        r.num_branch = static_cast<int>(branch_starts.size());
        r.main_points = branch_starts.empty() ? n : branch_starts[0] - 1;
        r.branch_starts = std::move(branch_starts);
        r.s = fill(0.5);
        r.x_st = fill(10);
        r.y_st = fill(20);
        r.z_st = fill(30);
        r.force_st[0] = fill(1000, 1000);
        r.force_st[1] = fill(40);
        r.force_st[2] = fill(50);
        for (int k = 0; k < 4; k++)
            r.beta_st[k] = fill(60 + 10 * k);
        for (int k = 0; k < 3; k++)
            r.moment_st[k] = fill(100 + 10 * k);
    }
};

// What the node holds after taking entry i (-1: nothing taken).
void ExpectEntry(const Model &m, int k, int i, int twoD)
{
    SCOPED_TRACE("node " + std::to_string(k) + ", entry " + std::to_string(i));
    const node &n = m.nodes[k];
    const double *Y = n.Y;
    if (i < 0) {
        EXPECT_EQ(n.s, UNSET);
        for (int j = 0; j < YSIZE; j++)
            EXPECT_EQ(Y[j], UNSET) << j;
        return;
    }
    EXPECT_EQ(n.s, 0.5 + i);
    EXPECT_EQ(n.x, 20 + i);  // the vertical coordinate
    EXPECT_EQ(n.y, 10 + i);
    EXPECT_EQ(n.z, 30 + i);
    EXPECT_DOUBLE_EQ(Y[1], (i + 1) / 10.0);
    EXPECT_EQ(Y[2], 40 + i);
    std::vector<double> rest = twoD ? std::vector<double>{60.0 + i, 120.0 + i}
                                    : std::vector<double>{50.0 + i, 60.0 + i, 70.0 + i, 80.0 + i,
                                                          90.0 + i, 100.0 + i, 110.0 + i, 120.0 + i};
    for (size_t j = 0; j < rest.size(); j++)
        EXPECT_EQ(Y[3 + j], rest[j]) << "Y[" << 3 + j << "]";
    for (size_t j = 3 + rest.size(); j < YSIZE; j++)
        EXPECT_EQ(Y[j], UNSET) << "Y[" << j << "]";
    EXPECT_EQ(Y[0], UNSET);
}

// Node 1 lies before the first active node 2 and writes entry 0 there,
// which node 2's own entry replaces; node 3 lies between and keeps its own;
// node 6 lies after the last active node 5 and overwrites its entry.
const int full_walk[NODES + 1] = {0, -1, 1, 2, 3, 5, -1, 6, 7};

void ExpectEntries(const Model &m, const int (&entries)[NODES + 1], int twoD)
{
    for (int k = 1; k <= NODES; k++)
        ExpectEntry(m, k, entries[k], twoD);
}

const int untouched[NODES + 1] = {0, -1, -1, -1, -1, -1, -1, -1, -1};

// ResultsToProblem, which must take the record.
void Fill(Result *res, Problem *p, int twoD)
{
    std::string why = "untouched";
    EXPECT_TRUE(ResultsToProblem(res, p, nullptr, twoD, &why)) << why;
    EXPECT_EQ(why, "untouched");
}

TEST(ResultsToProblem, ThreeDimensions)
{
    Model m;
    Record rec(NODES);
    Environment env;
    std::string why;
    EXPECT_TRUE(ResultsToProblem(&rec.r, &m.p, &env, 0, &why)) << why;
    ExpectEntries(m, full_walk, 0);
}

TEST(ResultsToProblem, TwoDimensions)
{
    Model m;
    Record rec(NODES);
    Fill(&rec.r, &m.p, 1);
    ExpectEntries(m, full_walk, 1);
}

// No forces, moments, Euler parameters or positions: zeros in the state
// vector, positions left alone, and no strain asked of the (absent) material.
TEST(ResultsToProblem, AbsentGroups)
{
    Model m;
    for (node &n : m.nodes)
        n.material = nullptr;
    Record rec(NODES);
    Result &r = rec.r;
    for (Doubles &a : r.statics)
        a = nullptr;
    for (int twoD : {0, 1}) {
        Fill(&r, &m.p, twoD);
        const node &n = m.nodes[4];
        EXPECT_EQ(n.s, 3.5);
        EXPECT_EQ(n.x, UNSET);
        for (int j = 1; j <= (twoD ? 4 : 10); j++)
            EXPECT_EQ(n.Y[j], 0) << j;
    }
}

// A record of three entries fills only what the first three visits reach.
TEST(ResultsToProblem, ShortRecord)
{
    Model m;
    Record rec(3);
    Fill(&rec.r, &m.p, 0);
    ExpectEntries(m, {0, -1, 1, 2, -1, -1, -1, -1, -1}, 0);
}


/* A record read with global coordinates holds turned static forces and
 * moments; the problem is filled from the local ones it keeps, so both
 * readings of one file fill the same state vectors, in 2D and in 3D. */
TEST(ResultsToProblem, RecordReadWithGlobalFillsLocalValues)
{
    ScratchDir dir;
    for (int twoD : {0, 1}) {
        SCOPED_TRACE(twoD ? "2D" : "3D");
        RunPlan run;
        run.flags = FLAG_STATIC | FLAG_BRANCHES | (twoD ? FLAG_TWOD : 0u);
        run.nodes = NODES;
        run.branch_starts = {7};
        run.map = {1, 0, 1, 1, 1, 0, 0, 0, 0, 0};
        // Tension, shears, moments and a turned orientation that differ per node.
        const ValueFn places = FromRules({{"s", 0.5, 1},
                                          {"z", 20, 1},
                                          {"x", 10, 1},
                                          {"y", 30, 1},
                                          {"T", 1000, 1000},
                                          {"Sn", 40, 1},
                                          {"Sb", 50, 1},
                                          {"Mt", 60, 1},
                                          {"Mn", 70, 1},
                                          {"Mb", 80, 1}},
                                         {});
        const size_t b0 = RowNamed("B0"), b1 = RowNamed("B1");
        run.values = [=](size_t q, int i, int k) {
            const double half = 0.1 * (i + 1);
            return q == b0 ? (twoD ? half : std::cos(half)) : q == b1 ? (twoD ? 0 : std::sin(half)) : places(q, i, k);
        };
        ASSERT_TRUE(BuildRun(run).save_gz(dir / "run.dat"));
        std::vector<std::vector<double>> filled;
        for (int global : {0, 1}) {
            struct stat st;
            const std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput((dir / "run.dat").c_str(), &st));
            ASSERT_NE(in, nullptr);
            const std::unique_ptr<Result, ResultFreer> res(ReadResultsFile(in.get(), global, 0, 0, 0));
            ASSERT_NE(res, nullptr);
            Model m;
            Fill(res.get(), &m.p, twoD);
            std::vector<double> all;
            for (int k = 1; k <= NODES; k++)
                all.insert(all.end(), m.Y[k], m.Y[k] + YSIZE);
            filled.push_back(all);
        }
        EXPECT_EQ(filled[0], filled[1]);
        // Something was filled: node 2 has its own entry, a tension of 2000.
        EXPECT_DOUBLE_EQ(filled[0][(2 - 1) * YSIZE + 1], 0.2);
    }
}

TEST(ResultsToProblem, MainLineOnly)
{
    Model m;
    m.p.num_branch = 0;
    Record rec(NODES);
    Fill(&rec.r, &m.p, 0);
    ExpectEntries(m, {0, -1, 1, 2, 3, 5, -1, -1, -1}, 0);
}

// A segment without first or last active node: inactive nodes keep their
// own entries.
TEST(ResultsToProblem, SegmentWithoutActiveEnds)
{
    Model m;
    m.line = {nullptr, nullptr};
    Record rec(NODES);
    Fill(&rec.r, &m.p, 0);
    ExpectEntries(m, {0, 0, 1, 2, 3, 4, 5, 6, 7}, 0);
}

/* A problem that does not fit the record is refused with the reason, and
 * no node changes: lines of other lengths than the record's (the branch
 * would take the main line's values, or the main line the branch's), a
 * problem line that ends where the record's goes on, a branch count or
 * branch starts that do not divide the record, a negative branch count,
 * and a node whose state vector would take a tension but has no material. */
TEST(ResultsToProblem, WhatDoesNotFitIsRefused)
{
    const struct {
        const char *what;
        std::vector<int> branch_starts; // the record's, of 8 nodes
        std::function<void(Model &, Result &)> change;
        std::string why;
    } cases[] = {
        {"the record has no branch: the problem's would take the main line's nodes", {}, [](Model &, Result &) {},
         "the problem's main line has 6 nodes and the results' 8: the problem's lines do not match the results'"},
        {"the record's main line is shorter", {5}, [](Model &, Result &) {},
         "the problem's main line has 6 nodes and the results' 4: the problem's lines do not match the results'"},
        {"the record's main line is longer", {8}, [](Model &, Result &) {},
         "the problem's main line has 6 nodes and the results' 7: the problem's lines do not match the results'"},
        {"the record's main line is longer and the problem has no branch", {},
         [](Model &m, Result &) { m.p.num_branch = 0; },
         "the problem's main line has 6 nodes and the results' 8: the problem's lines do not match the results'"},
        {"the record's branch is shorter", {7, 8}, [](Model &, Result &) {},
         "the problem's branch 1 has 2 nodes and the results' 1: the problem's lines do not match the results'"},
        {"the problem's branch has no first node", {7}, [](Model &m, Result &) { m.side_branch.first = nullptr; },
         "the problem's branch 1 has 0 nodes and the results' 2: the problem's lines do not match the results'"},
        {"a main line linked into a loop", {7}, [](Model &m, Result &) { m.nodes[6].next = &m.nodes[1]; },
         "the problem's main line has more than 8 nodes and the results' 6: the problem's lines do not match the "
         "results'"},
        {"more branch starts than branches", {7}, [](Model &, Result &r) { r.num_branch = 2; },
         "the results' branch count (2) does not match their 1 branch starts"},
        {"a branch start beyond the nodes", {9}, [](Model &, Result &) {},
         "the results' branch 1 starts at node 9, which does not divide their 8 nodes into lines"},
        {"branch starts that do not rise", {7, 7}, [](Model &, Result &) {},
         "the results' branch 2 starts at node 7, which does not divide their 8 nodes into lines"},
        {"a negative branch count", {7}, [](Model &m, Result &) { m.p.num_branch = -1; },
         "the problem has -1 branches"},
        {"a node with a state vector but no material", {7}, [](Model &m, Result &) { m.nodes[4].material = nullptr; },
         "node 4 of the problem's main line has a state vector but no material to turn its tension into a strain"},
        // Inactive node 6 lies after the last active node 5, which takes its tension.
        {"the node an inactive one writes into has no material", {7},
         [](Model &m, Result &) { m.nodes[5].material = nullptr; },
         "node 5 of the problem's main line has a state vector but no material to turn its tension into a strain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Model m;
        Record rec(NODES, c.branch_starts);
        c.change(m, rec.r);
        for (int twoD : {0, 1}) {
            std::string why;
            EXPECT_FALSE(ResultsToProblem(&rec.r, &m.p, nullptr, twoD, &why));
            EXPECT_EQ(why, c.why);
            ExpectEntries(m, untouched, twoD);
            // The form without a reason says it through error().
            testing::internal::CaptureStderr();
            ResultsToProblem(&rec.r, &m.p, nullptr, twoD);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(ProgramName()) + ": " + c.why + "\n");
            ExpectEntries(m, untouched, twoD);
        }
    }
}

// Without a state vector a node takes no tension, so it needs no material;
// without stored forces no node needs one (AbsentGroups).
TEST(ResultsToProblem, ANodeWithoutStateVectorNeedsNoMaterial)
{
    Model m;
    m.nodes[4].material = nullptr;
    m.nodes[4].Y = nullptr;
    Record rec(NODES);
    Fill(&rec.r, &m.p, 0);
    EXPECT_EQ(m.nodes[4].s, 3.5);
    for (int k : {2, 5, 7})
        ExpectEntry(m, k, full_walk[k], 0);
    double F[3] = {9, 9, 9};
    TensionToGlobal(&m.nodes[4], 0, &F[0], &F[1], &F[2]);
    EXPECT_EQ(F[0], 0);
    EXPECT_EQ(F[1], 0);
    EXPECT_EQ(F[2], 0);
}

TEST(TensionToGlobal, LocalForcesTurned)
{
    material m{};
    m.type = Linear;
    m.EA = 1000;
    struct {
        const char *name;
        int twoD;
        double Y[8];  // Y[1] strain, then the layout of the dimension
        double F[3];
    } cases[] = {
        {"two dimensions, angle 0", 1, {0, 0.1, 5, 0, 9, 9, 9, 9}, {100, 5, 0}},
        {"two dimensions, quarter turn", 1, {0, 0.1, 5, std::numbers::pi / 2, 9, 9, 9, 9}, {-5, 100, 0}},
        {"three dimensions, no turn", 0, {0, 0.1, 5, 7, 1, 0, 0, 0}, {100, 5, 7}},
        {"three dimensions, quarter turn", 0, {0, 0.1, 5, 7, std::sqrt(0.5), 0, 0, std::sqrt(0.5)}, {-5, 100, 7}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n{};
        n.material = &m;
        n.Y = c.Y;
        double F[3] = {9, 9, 9};
        TensionToGlobal(&n, c.twoD, &F[0], &F[1], &F[2]);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(F[k], c.F[k], 1e-12) << k;
    }
}

// After filling, a linear node gives back its static tension, turned.
TEST(TensionToGlobal, AfterResultsToProblem)
{
    Model m;
    Record rec(NODES);
    rec.r.beta_st[0][3] = std::numbers::pi / 2;  // entry 3, node 4: angle in two dimensions
    Fill(&rec.r, &m.p, 1);
    double F[3];
    TensionToGlobal(&m.nodes[4], 1, &F[0], &F[1], &F[2]);
    EXPECT_NEAR(F[0], -43, 1e-9);   // shear of entry 3
    EXPECT_NEAR(F[1], 4000, 1e-9);  // tension of entry 3
    EXPECT_EQ(F[2], 0);
}

}  // namespace
