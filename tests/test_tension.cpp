/*
 * Tests of the material law: linear and nonlinear tension, the Newton
 * inversion with its tolerance and step limit, and a node's tension, with
 * or without a material and a state vector.
 */
#include "tension.h"

#include "problem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

struct CodeFree {
    void operator()(instruction *code) const { FreeCode(code); }
};
using OwnedCode = std::unique_ptr<instruction, CodeFree>;

// c0 + c1·e + c2·e², emitted and copied out of the emission buffer.
OwnedCode Quadratic(double c0, double c1, double c2)
{
    SetIP(0);
    EmitCode(opPush, c2);
    EmitCode(opVar1);
    EmitCode(opMul);
    EmitCode(opPush, c1);
    EmitCode(opAdd);
    EmitCode(opVar1);
    EmitCode(opMul);
    EmitCode(opPush, c0);
    EmitCode(opAdd);
    EmitCode(opHalt);
    EXPECT_FALSE(EmitFailed());
    return OwnedCode(CopyCode(InCore));
}

// A nonlinear material whose tension and slope are the given quadratics.
struct Curve {
    OwnedCode T, dT, ddT;
    material m{};

    Curve(const double (&t)[3], const double (&dt)[3])
        : T(Quadratic(t[0], t[1], t[2])), dT(Quadratic(dt[0], dt[1], dt[2])),
          ddT(Quadratic(2 * t[2], 0, 0))
    {
        m.type = Nonlinear;
        m.T[0].expr = T.get();
        m.T[1].expr = dT.get();
        m.T[2].expr = ddT.get();
    }
};

TEST(Tension, Linear)
{
    material m{};
    m.type = Linear;
    m.EA = 1000;
    EXPECT_DOUBLE_EQ(Tension(0.01, &m), 10);
    EXPECT_EQ(TensionD(0.01, &m), 1000);
    EXPECT_EQ(TensionD(-3, &m), 1000);
    EXPECT_EQ(TensionDD(0.01, &m), 0);
    EXPECT_DOUBLE_EQ(Strain(10, &m), 0.01);
}

TEST(Tension, OtherTypeGivesZero)
{
    material m{};
    m.type = static_cast<MaterialType>(2);
    m.EA = 1000;
    EXPECT_EQ(Tension(0.5, &m), 0);
    EXPECT_EQ(TensionD(0.5, &m), 0);
    EXPECT_EQ(TensionDD(0.5, &m), 0);
    EXPECT_EQ(Strain(10, &m), 0);
}

TEST(Tension, NonlinearFormulas)
{
    Curve c({0, 100, 500}, {100, 1000, 0});
    EXPECT_DOUBLE_EQ(Tension(0.1, &c.m), 15);
    EXPECT_DOUBLE_EQ(TensionD(0.1, &c.m), 200);
    EXPECT_DOUBLE_EQ(TensionDD(0.1, &c.m), 1000);

    material none{};
    none.type = Nonlinear;  // no formulas at all
    EXPECT_EQ(Tension(0.1, &none), 0);
    EXPECT_EQ(TensionD(0.1, &none), 0);
}

// T = 100e + 500e² from 0.1 towards 5: 0.05 (off by 1.25), 0.0416667 (off
// by 0.035), 0.0414216 (off by 3e-5, within 0.005): three steps.  A fourth
// would give 0.04142136.
TEST(Strain, NewtonStopsAtTheFirstEstimateWithinTolerance)
{
    Curve c({0, 100, 500}, {100, 1000, 0});
    double strain = Strain(5, &c.m);
    EXPECT_NEAR(strain, 0.04142156862745098, 1e-12);
    EXPECT_LE(std::fabs(Tension(strain, &c.m) - 5), 0.005);
}

// T(0.1) = 10 is already within 0.001 × 10.005 of the target; one step is
// still taken (with a slope of 100, to 0.10005).
TEST(Strain, OneStepBeforeTheFirstTest)
{
    Curve c({0, 100, 0}, {100, 0, 0});
    EXPECT_DOUBLE_EQ(Strain(10.005, &c.m), 0.10005);
}

// T = e with a slope given as 2 halves the estimate exactly at every step:
// a target of 0 (tolerance 0) is never met and the 50th estimate returned.
TEST(Strain, FiftyStepsAtMost)
{
    Curve c({0, 1, 0}, {2, 0, 0});
    EXPECT_EQ(Strain(0, &c.m), std::ldexp(0.1, -50));
}

// A target of 0 is met when an estimate's tension is exactly 0.
TEST(Strain, ZeroTargetMetOnlyExactly)
{
    Curve c({0, 100, 0}, {100, 0, 0});
    EXPECT_EQ(Strain(0, &c.m), 0);
}

// A negative target has a negative tolerance, never met: all 50 steps run,
// bringing the halving distance 1.1 down to about 1e-15 (a test with |T|
// would stop near 1e-3).
TEST(Strain, NegativeTargetRunsAllSteps)
{
    Curve c({0, 1, 0}, {2, 0, 0});
    EXPECT_NEAR(Strain(-1, &c.m), -1, 1e-12);
}

TEST(NodeTension, LinearNode)
{
    material m{};
    m.type = Linear;
    m.EA = 500;
    double Y[2] = {0, 0.02};
    node n{};
    n.material = &m;
    n.Y = Y;
    EXPECT_DOUBLE_EQ(NodeTension(&n), 10);
}

// A node of the solver's model may have no material, or no state vector:
// no law, so no tension and no strain, as for a type with no law.
TEST(NodeTension, NoMaterialOrStateVectorCarriesNoTension)
{
    EXPECT_EQ(Tension(0.5, nullptr), 0);
    EXPECT_EQ(TensionD(0.5, nullptr), 0);
    EXPECT_EQ(TensionDD(0.5, nullptr), 0);
    EXPECT_EQ(Strain(10, nullptr), 0);

    material m{};
    m.type = Linear;
    m.EA = 500;
    double Y[2] = {0, 0.02};
    node n{};
    n.Y = Y;
    EXPECT_EQ(NodeTension(&n), 0);
    n.material = &m;
    n.Y = nullptr;
    EXPECT_EQ(NodeTension(&n), 0);
}

}  // namespace
