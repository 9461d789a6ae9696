/*
 * problem: the part of the solver's description of a model that the results
 * module fills from a results file, and the two operations that do it.
 *
 * A problem is a main line of nodes (node[1] onwards, linked by next) and
 * branches (branch[1]..branch[num_branch], each from its first node).  Nodes
 * are grouped in segments; an inactive node stands for the first or last
 * active node of its segment when it lies before or after them.  A node's
 * state vector Y is laid out by the problem's dimension:
 *
 *   entry   three dimensions             two dimensions
 *   Y[1]    strain                       strain
 *   Y[2]    first shear force            shear force
 *   Y[3]    second shear force           angle phi
 *   Y[4]    Euler parameter b0           bending moment
 *   Y[5-7]  Euler parameters b1..b3
 *   Y[8-10] moments (torsion, normal, binormal)
 *
 * so Y needs at least 11 entries in three dimensions and 5 in two; Y[0] is
 * never used here.  In a node, x is the vertical coordinate.
 */
#pragma once

#include "results.h"
#include "tension.h"

#include <string>

struct segment;
struct branch;
using Segment = segment *;
using Branch = branch *;

struct node {
    unsigned int number;
    Node next;         // next node along the same line; null after the last
    Segment segment;
    Material material;
    int active;        // non-zero for an active node
    double s;          // arc length
    double x, y, z;    // position, x vertical
    double *Y;         // state vector
};

struct segment {
    Node first_active, last_active;
};

struct branch {
    Node first;
};

struct Problem {
    Node *node;        // node[1] is the first node of the main line
    Branch *branch;    // branch[1]..branch[num_branch]
    int num_branch;
};

struct Environment {};  // carried along; nothing here reads it

/* Fills the nodes of p from the static solution of res: arc length,
 * position and the state vector of the layout for twoD, visiting the main
 * line and then each branch, record entry by record entry.  The state
 * vector takes local forces and moments: those of a record read with global
 * coordinates come from the local static values it keeps.  Groups the
 * file does not store give zeros in Y; absent arc lengths or positions
 * leave the nodes' own.  The walk stops after npoints entries, so a problem
 * with more nodes than the record keeps the rest as they are, and a problem
 * may leave out the record's last branches.  A segment without a first
 * (last) active node sends nothing there.  e is not used.
 *
 * Each line of the problem takes the entries of the same line of the record
 * (main line, then branch 1, 2 ... as branch_starts divides the record),
 * node for node.  Refused, before any node is changed, when they do not
 * match: a negative branch count, branch starts that do not divide the
 * record, a line of the problem that would take entries of another line of
 * the record (a main line longer or shorter than the record's where a
 * branch follows, say) or that ends before the record's line does, unless
 * the record ends first; and a node whose state vector would take a tension
 * but which has no material to turn it into a strain.  The failure is false
 * with the reason in *why. */
bool ResultsToProblem(Result *res, Problem *p, Environment *e, int twoD, std::string *why);

// The same, saying the reason for a refusal through error() (the record and
// the problem then stay as they were).
void ResultsToProblem(Result *res, Problem *p, Environment *e, int twoD);

// The node's internal force (tension from its strain, and shear) turned
// into the fixed frame by the node's orientation in Y.  A node without a
// state vector has none: zeros.
void TensionToGlobal(Node node, int twoD, double *Fx, double *Fy, double *Fz);
