/*
 * tension: the material tension law (see tension.h).
 *
 * Every entry point takes a material the solver's model may leave null (a
 * node without one); each reads the type through LawOf, which names no law
 * for a null one, so the answer for a type with no law (0) covers both.
 */
#include "tension.h"

#include "problem.h"

#include <cmath>

namespace {

// Value of formula k of a nonlinear material at strain e.
double Formula(Material m, int k, double e)
{
    return EvalCode(m->T[k].expr, e, 0, 0, 0);
}

// The law of m; a null material follows none (as an unknown type).
int LawOf(Material m) { return m != nullptr ? m->type : -1; }

} // namespace

double Tension(double e, Material m)
{
    switch (LawOf(m)) {
    case Linear:
        return e * m->EA;
    case Nonlinear:
        return Formula(m, 0, e);
    default:
        return 0;
    }
}

double TensionD(double e, Material m)
{
    switch (LawOf(m)) {
    case Linear:
        return m->EA;
    case Nonlinear:
        return Formula(m, 1, e);
    default:
        return 0;
    }
}

double TensionDD(double e, Material m)
{
    return LawOf(m) == Nonlinear ? Formula(m, 2, e) : 0;
}

double Strain(double T, Material m)
{
    switch (LawOf(m)) {
    case Linear:
        return T / m->EA;
    case Nonlinear:
        break;
    default:
        return 0;
    }

    double e0 = 0.1;
    double T0 = Tension(e0, m);
    double tolerance = 0.001 * T;
    for (int step = 0; step < 50; step++) {
        e0 += (T - T0) / TensionD(e0, m);
        T0 = Tension(e0, m);
        if (std::fabs(T0 - T) <= tolerance)
            break;
    }
    return e0;
}

double NodeTension(Node n)
{
    return n->Y != nullptr ? Tension(n->Y[1], n->material) : 0;
}
