/*
 * tension: the material law of the line, mapping axial strain to tension
 * and back.
 *
 * A linear material has a constant axial stiffness EA.  A nonlinear one
 * gives its tension curve and the curve's first and second derivatives as
 * formulas of the strain (T[0], T[1], T[2]; the strain is the formula's
 * first variable).  Strain inverts the curve by Newton iteration.
 *
 * Formulas run on the evaluator's shared stack, so none of these may run
 * while another evaluation is under way.  Nothing here fails or reports:
 * a zero stiffness or slope gives an infinite or NaN strain, returned as is,
 * and a missing material (a null one) carries no tension, like a type that
 * is neither Linear nor Nonlinear.
 */
#pragma once

#include "code.h"

enum MaterialType : int { Linear = 0, Nonlinear = 1 };

// The material record of the solver's data model, as far as the law reads it.
struct material {
    double EA;         // axial stiffness: tension per unit strain (Linear)
    VarExpr T[3];      // tension, dT/de, d2T/de2 as formulas of e (Nonlinear)
    MaterialType type;
};

using Material = material *;

struct node;
using Node = node *;

// Tension, its first and its second derivative at strain e.  A type that is
// neither Linear nor Nonlinear gives 0, as do a missing formula and a null
// material.
double Tension(double e, Material m);
double TensionD(double e, Material m);
double TensionDD(double e, Material m);

// The strain at which m carries tension T.  Nonlinear: Newton steps from
// e = 0.1, at most 50, until the tension is within 0.001 × T of T (a
// tolerance with T's sign: a negative T never meets it, T = 0 only exactly).
// Another type, or a null material, gives 0.
double Strain(double T, Material m);

// Tension of the node's strain Y[1] with the node's material; 0 for a node
// without a state vector or a material.
double NodeTension(Node n);
