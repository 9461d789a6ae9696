/*
 * Tests of the bridge from a results record to the solver's problem: the
 * walk over main line and branch, where inactive nodes' entries go, the
 * state-vector layouts, absent groups, the guards against a record that is
 * short or lacks positions, and a record read with global coordinates.
 *
 * The model: main line nodes 1-6 in one segment whose active nodes are 2, 4
 * and 5 (first active 2, last active 5), and one branch of active nodes 7
 * and 8.  Every field starts at -1 so untouched ones show.
 */
#include "fixtures.h"
#include "problem.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sys/stat.h>
#include <numbers>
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
// material.
struct Record {
    Result r;

    explicit Record(int n)
    {
        auto fill = [n](double base, double step = 1) {
            Doubles v = NewDoubles(static_cast<size_t>(n));
            for (int i = 0; i < n; i++)
                v[i] = base + step * i;
            return v;
        };
        r.npoints = n;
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

TEST(ResultsToProblem, ThreeDimensions)
{
    Model m;
    Record rec(NODES);
    Environment env;
    ResultsToProblem(&rec.r, &m.p, &env, 0);
    ExpectEntries(m, full_walk, 0);
}

TEST(ResultsToProblem, TwoDimensions)
{
    Model m;
    Record rec(NODES);
    ResultsToProblem(&rec.r, &m.p, nullptr, 1);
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
        ResultsToProblem(&r, &m.p, nullptr, twoD);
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
    ResultsToProblem(&rec.r, &m.p, nullptr, 0);
    ExpectEntries(m, {0, -1, 1, 2, -1, -1, -1, -1, -1}, 0);
}

TEST(ResultsToProblem, NegativeBranchCountChangesNothing)
{
    Model m;
    Record rec(NODES);
    m.p.num_branch = -1;
    ResultsToProblem(&rec.r, &m.p, nullptr, 0);
    ExpectEntries(m, {0, -1, -1, -1, -1, -1, -1, -1, -1}, 0);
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
        run.flags = FLAG_STATIC | (twoD ? FLAG_TWOD : 0u);
        run.nodes = NODES;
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
            std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput((dir / "run.dat").c_str(), &st));
            ASSERT_NE(in, nullptr);
            Result *res = ReadResultsFile(in.get(), global, 0, 0, 0);
            ASSERT_NE(res, nullptr);
            Model m;
            ResultsToProblem(res, &m.p, nullptr, twoD);
            std::vector<double> all;
            for (int k = 1; k <= NODES; k++)
                all.insert(all.end(), m.Y[k], m.Y[k] + YSIZE);
            filled.push_back(all);
            FreeResult(res);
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
    ResultsToProblem(&rec.r, &m.p, nullptr, 0);
    ExpectEntries(m, {0, -1, 1, 2, 3, 5, -1, -1, -1}, 0);
}

// A segment without first or last active node: inactive nodes keep their
// own entries.
TEST(ResultsToProblem, SegmentWithoutActiveEnds)
{
    Model m;
    m.line = {nullptr, nullptr};
    Record rec(NODES);
    ResultsToProblem(&rec.r, &m.p, nullptr, 0);
    ExpectEntries(m, {0, 0, 1, 2, 3, 4, 5, 6, 7}, 0);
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
    ResultsToProblem(&rec.r, &m.p, nullptr, 1);
    double F[3];
    TensionToGlobal(&m.nodes[4], 1, &F[0], &F[1], &F[2]);
    EXPECT_NEAR(F[0], -43, 1e-9);   // shear of entry 3
    EXPECT_NEAR(F[1], 4000, 1e-9);  // tension of entry 3
    EXPECT_EQ(F[2], 0);
}

}  // namespace
