/*
 * rotate: turning vectors between the local frame of the line and the fixed
 * global frame.
 *
 * The local frame (tangent, normal, binormal) is given by four Euler
 * parameters b0..b3 (a unit quaternion, b0 the scalar part) in three
 * dimensions, and by the angle b0 from the first global axis towards the
 * second in two dimensions (twoD non-zero; b1..b3 are then ignored and the
 * third output is exactly 0).  The parameters are used as given, never
 * normalised: parameters of squared length L scale every result by L.
 */
#pragma once

// Global components (gx, gy, gz) to local ones (*g1, *g2, *g3).
void RotateToLocal(double gx, double gy, double gz,
                   double b0, double b1, double b2, double b3,
                   double *g1, double *g2, double *g3, int twoD);

// Local components (g1, g2, g3) to global ones (*gx, *gy, *gz).
void RotateToFixed(double g1, double g2, double g3,
                   double b0, double b1, double b2, double b3,
                   double *gx, double *gy, double *gz, int twoD);
