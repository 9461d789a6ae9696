/*
 * "-global" end to end: both converters turn forces, moments and velocities
 * into the fixed frame in the reader, so for the same file tabulor's tables
 * and arrayor's MAT variables must hold the same numbers (to the five
 * decimals of the tables), in both forms, for static values, time series
 * and snapshots, in three and in two dimensions.  Known rotations are
 * checked in the reader's tests; here every node has its own parameters
 * and every instant its own turn.
 */
#include "fixtures.h"
#include "quantity.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int NODES = 4, OUTPUTS = 2;

// Euler parameters of node i at instant k (k < 0: static), a unit
// quaternion turning about a tilted axis; in 2D b0 is the angle.
std::vector<double> Euler(int i, int k, bool twoD)
{
    const double angle = 0.3 + 0.4 * i + (k < 0 ? 0 : 0.2 * (k + 1));
    if (twoD)
        return {angle, 0, 0, 0};
    const double ax = 0.6, ay = 0.0, az = 0.8; // unit axis
    const double s = std::sin(angle / 2);
    return {std::cos(angle / 2), ax * s, ay * s, az * s};
}

// Values of node i at instant k that differ for every node and instant.
const ValueFn PLACES = FromRules({{"s", 0, 1},
                                  {"z", 10, 1},
                                  {"x", 20, 1},
                                  {"y", 30, 1},
                                  {"T", 1000, 1},
                                  {"Sn", 50, -1},
                                  {"Sb", 0, 7},
                                  {"Mt", 40, 1},
                                  {"Mn", 60},
                                  {"Mb", -30, 1}},
                                 {{"z", 10, 1, 1},
                                  {"x", 20, 1},
                                  {"y", 30, 1, -1},
                                  {"u", 1, 0, 1},
                                  {"v", -2, 1},
                                  {"w", 0, 0, 0.5},
                                  {"T", 0, 0, 5},
                                  {"Sn", 0, 1, -3},
                                  {"Sb", 1},
                                  {"Mt", 0, 0, 2},
                                  {"Mn", 0, 0.5, -1},
                                  {"Mb", 4}});

// A run of every group over 2 s: output nodes 2 and 4, three samples and
// three snapshots; the Euler parameters turn each node at each instant.
std::string MakeRun(const ScratchDir &dir, bool twoD)
{
    RunPlan run;
    run.flags = FLAG_STATIC | (twoD ? FLAG_TWOD : 0u);
    run.dynamic = 1;
    run.nodes = NODES;
    run.d = {2, 0, 1, 1, 0, {2, 4}};
    run.samples = run.snapshots = 3;
    run.values = [twoD](size_t q, int i, int k) {
        const Quantity &row = QUANTITIES[q];
        return row.group == MAP_EULER ? Euler(i, k, twoD)[static_cast<size_t>(row.component)] : PLACES(q, i, k);
    };
    const ResultsFile f = BuildRun(run);
    std::string path = dir / (twoD ? "run2.dat" : "run3.dat");
    EXPECT_TRUE(f.save_gz(path));
    return path;
}

// The numbers of a table, row by row (header off).
std::vector<std::vector<double>> Numbers(const std::string &text)
{
    std::vector<std::vector<double>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::vector<double> row;
        for (double v; cells >> v;)
            row.push_back(v);
        if (!row.empty())
            rows.push_back(row);
    }
    return rows;
}

void Agree(double table, double mat, const std::string &what)
{
    EXPECT_NEAR(table, mat, 0.6e-5) << what;
}

TEST(Global, BothConvertersGiveTheSameTurnedValues)
{
    ScratchDir dir;
    for (bool twoD : {false, true}) {
        const std::string run = MakeRun(dir, twoD);
        const std::vector<std::string> names =
            twoD ? std::vector<std::string>{"W", "U", "Fz", "Fx", "My"}
                 : std::vector<std::string>{"W", "U", "V", "Fz", "Fx", "Fy", "Mz", "Mx", "My"};
        for (bool totals : {false, true}) {
            std::vector<std::string> args = {"-in", run, "-global", "+header", "-static", dir / "st.txt", "-time",
                                             dir / "t.txt", "-snap", dir / "s.txt", "-variables"};
            args.insert(args.end(), names.begin(), names.end());
            if (totals)
                args.push_back("-totals");
            RunResult r = RunProgram(TABULOR_PATH, args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> mat_args = {"-in", run, "-global", "-out", dir / "g.mat"};
            if (totals)
                mat_args.push_back("-totals");
            r = RunProgram(ARRAYOR_PATH, mat_args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::map<std::string, MatVar> mat;
            for (MatVar &m : LoadMat(dir / "g.mat"))
                mat[m.name] = m;

            const std::string form = std::string(twoD ? "2D" : "3D") + (totals ? " totals" : " changes");
            // Static table: the columns that have static values (not velocities).
            auto st = Numbers(ReadFile(dir / "st.txt"));
            ASSERT_EQ(st.size(), static_cast<size_t>(NODES));
            for (int i = 0; i < NODES; i++) {
                size_t col = 0;
                for (const std::string &n : names) {
                    if (n == "W" || n == "U" || n == "V")
                        continue;
                    ASSERT_EQ(mat.count(n), 1u) << n;
                    Agree(st[i][col++], mat[n].v[i], form + " static " + n);
                }
            }
            // Time series: time, then the variables of output node 2, then of node 4.
            auto ts = Numbers(ReadFile(dir / "t.txt"));
            ASSERT_EQ(ts.size(), 3u);
            for (int k = 0; k < 3; k++)
                for (int m = 0; m < OUTPUTS; m++)
                    for (size_t v = 0; v < names.size(); v++) {
                        const MatVar &series = mat[names[v] + "_t"];
                        ASSERT_EQ(series.rows, 3);
                        Agree(ts[k][1 + m * names.size() + v], series.v[m * 3 + k], form + " series " + names[v]);
                    }
            // Snapshots: one block of node rows per frame.
            auto sn = Numbers(ReadFile(dir / "s.txt"));
            ASSERT_EQ(sn.size(), static_cast<size_t>(3 * NODES));
            for (int k = 0; k < 3; k++)
                for (int i = 0; i < NODES; i++)
                    for (size_t v = 0; v < names.size(); v++) {
                        const MatVar &frames = mat[names[v] + "_s"];
                        ASSERT_EQ(frames.rows, NODES);
                        Agree(sn[k * NODES + i][v], frames.v[k * NODES + i], form + " snapshot " + names[v]);
                    }
            // The turn is real: the global force differs from the local one.
            EXPECT_GT(std::fabs(mat["Fx"].v[1] - 49.0), 1.0) << form;
        }
    }
}

} // namespace
