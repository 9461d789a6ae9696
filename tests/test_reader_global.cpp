/*
 * The results reader in the fixed frame (-global): values turned by the
 * whole Euler parameters, in three and in two dimensions; and the bare
 * matrices for callers.
 */
#include "reader_test.h"

namespace {

using namespace readertest;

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
