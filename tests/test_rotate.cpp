/*
 * Tests of the rotations between the local frame of the line and the fixed
 * frame, in three dimensions (Euler parameters) and in two (one angle).
 */
#include "rotate.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace {

using Vec = std::array<double, 3>;

struct Params {
    double b0, b1, b2, b3;
    int twoD;
};

Vec ToLocal(const Vec &g, const Params &b)
{
    Vec out{9, 9, 9};
    RotateToLocal(g[0], g[1], g[2], b.b0, b.b1, b.b2, b.b3, &out[0], &out[1], &out[2], b.twoD);
    return out;
}

Vec ToFixed(const Vec &g, const Params &b)
{
    Vec out{9, 9, 9};
    RotateToFixed(g[0], g[1], g[2], b.b0, b.b1, b.b2, b.b3, &out[0], &out[1], &out[2], b.twoD);
    return out;
}

void ExpectNear(const Vec &got, const Vec &want)
{
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(got[k], want[k], 1e-12) << "component " << k;
}

const double h = std::sqrt(0.5);
const double pi = std::numbers::pi;

struct RotationCase {
    const char *name;
    Params b;
    Vec in, local, fixed;  // in turned to local, and to fixed
};

const RotationCase cases[] = {
    {"identity", {1, 0, 0, 0, 0}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
    {"quarter turn about the third axis", {h, 0, 0, h, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}},
    {"quarter turn about the first axis", {h, h, 0, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}},
    {"half turn about the second axis", {0, 0, 1, 0, 0}, {1, 2, 3}, {-1, 2, -3}, {-1, 2, -3}},
    {"parameters of squared length 4", {2, 0, 0, 0, 0}, {1, -2, 3}, {4, -8, 12}, {4, -8, 12}},
    {"two dimensions, quarter turn", {pi / 2, 7, 7, 7, 1}, {1, 0, 5}, {0, -1, 0}, {0, 1, 0}},
    {"two dimensions, angle 0", {0, 0, 0, 0, 1}, {3, 4, 5}, {3, 4, 0}, {3, 4, 0}},
};

TEST(Rotate, Cases)
{
    for (const RotationCase &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectNear(ToLocal(c.in, c.b), c.local);
        ExpectNear(ToFixed(c.in, c.b), c.fixed);
    }
}

TEST(Rotate, TwoDimensionsGiveExactZeroThird)
{
    Params b{0.3, 0, 0, 0, 1};
    EXPECT_EQ(ToLocal({1, 2, 3}, b)[2], 0.0);
    EXPECT_EQ(ToFixed({1, 2, 3}, b)[2], 0.0);
}

// Unit parameters: RotateToFixed undoes RotateToLocal and the reverse.
TEST(Rotate, RoundTrip)
{
    double q[4] = {0.4, -0.5, 0.3, 0.6};
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    Params b{q[0] / n, q[1] / n, q[2] / n, q[3] / n, 0};
    Vec v{1.5, -2, 0.25};
    ExpectNear(ToFixed(ToLocal(v, b), b), v);
    ExpectNear(ToLocal(ToFixed(v, b), b), v);
    Params a{0.9, 0, 0, 0, 1};
    ExpectNear(ToFixed(ToLocal({1.5, -2, 0}, a), a), {1.5, -2, 0});
}

// The angle form agrees with the parameters of a turn about the third axis.
TEST(Rotate, TwoDimensionsAgreeWithThree)
{
    double phi = 0.7;
    Params flat{phi, 0, 0, 0, 1};
    Params space{std::cos(phi / 2), 0, 0, std::sin(phi / 2), 0};
    Vec v{2, -1, 0};
    ExpectNear(ToLocal(v, flat), ToLocal(v, space));
    ExpectNear(ToFixed(v, flat), ToFixed(v, space));
}

}  // namespace
