/*
 * rotate: Euler-parameter rotations (see rotate.h).
 *
 * Both directions use the same matrix R of the parameters: local = R·global
 * and global = Rᵀ·local.
 */
#include "rotate.h"

#include <cmath>

// Turns a vector between a fixed frame and a local one. EulerMatrix builds the matrix afresh from
// the four parameters, RotateToLocal multiplies by its rows and RotateToFixed by its columns, so
// each undoes the other only while the squares of the parameters sum to 1; nothing here normalises
// them. With twoD set no matrix is built, and b0 is an angle in radians.
struct matrix3 {
    double r[3][3];
};

namespace {

matrix3 EulerMatrix(double b0, double b1, double b2, double b3)
{
    double s0 = b0 * b0, s1 = b1 * b1, s2 = b2 * b2, s3 = b3 * b3;
    // With b0 = cos(a/2), b3 = sin(a/2) and the others 0, the first row is cos a, sin a, 0: the
    // same turn the twoD branch makes for b0 = a.
    return {{
        {s0 + s1 - s2 - s3, 2 * (b1 * b2 + b0 * b3), 2 * (b1 * b3 - b0 * b2)},
        {2 * (b1 * b2 - b0 * b3), s0 - s1 + s2 - s3, 2 * (b2 * b3 + b0 * b1)},
        {2 * (b1 * b3 + b0 * b2), 2 * (b2 * b3 - b0 * b1), s0 - s1 - s2 + s3},
    }};
}

} // namespace

void RotateToLocal(double gx, double gy, double gz,
                   double b0, double b1, double b2, double b3,
                   double *g1, double *g2, double *g3, int twoD)
{
    if (twoD) {
        double c = std::cos(b0), s = std::sin(b0);
        *g1 = c * gx + s * gy;
        *g2 = -s * gx + c * gy;
        *g3 = 0;
        return;
    }
    matrix3 R = EulerMatrix(b0, b1, b2, b3);
    *g1 = R.r[0][0] * gx + R.r[0][1] * gy + R.r[0][2] * gz;
    *g2 = R.r[1][0] * gx + R.r[1][1] * gy + R.r[1][2] * gz;
    *g3 = R.r[2][0] * gx + R.r[2][1] * gy + R.r[2][2] * gz;
}

void RotateToFixed(double g1, double g2, double g3,
                   double b0, double b1, double b2, double b3,
                   double *gx, double *gy, double *gz, int twoD)
{
    // The third component is dropped both ways in the plane, so a round trip returns 0 for it.
    if (twoD) {
        double c = std::cos(b0), s = std::sin(b0);
        *gx = c * g1 - s * g2;
        *gy = s * g1 + c * g2;
        *gz = 0;
        return;
    }
    matrix3 R = EulerMatrix(b0, b1, b2, b3);
    *gx = R.r[0][0] * g1 + R.r[1][0] * g2 + R.r[2][0] * g3;
    *gy = R.r[0][1] * g1 + R.r[1][1] * g2 + R.r[2][1] * g3;
    *gz = R.r[0][2] * g1 + R.r[1][2] * g2 + R.r[2][2] * g3;
}
