/*
 * problem: putting a results file's static solution back into the solver's
 * problem description (see problem.h).
 *
 * Entry i of the record's per-node arrays belongs to the i-th node visited,
 * main line first and branches in order, the order in which the results
 * file stores its nodes.  An inactive node's entry goes to the segment's
 * first or last active node when it lies outside them, so along a line the
 * entries of inactive nodes before the first active node are overwritten by
 * that node's own, while those after the last active node overwrite it.
 */
#include "problem.h"

#include "rotate.h"

namespace {

// Entry i of an array the file may not store.
double Entry(const Doubles &array, int i) { return array ? array[i] : 0; }

// The node that receives the entry of node q.
Node Target(Node q)
{
    Segment g = q->segment;
    if (q->active || !g)
        return q;
    if (g->first_active && q->number <= g->first_active->number)
        return g->first_active;
    if (g->last_active && q->number >= g->last_active->number)
        return g->last_active;
    return q;
}

/* The local static forces and moments: those a record read in the fixed
 * frame keeps aside, else the static arrays themselves. */
std::span<const Doubles, 3> LocalForces(const Result *res)
{
    return res->rotated ? res->force_local_st : res->force_st;
}

std::span<const Doubles, 3> LocalMoments(const Result *res)
{
    return res->rotated ? res->moment_local_st : res->moment_st;
}

void FillNode(const Result *res, int i, Node t, int twoD)
{
    const std::span<const Doubles, 3> force_st = LocalForces(res), moment_st = LocalMoments(res);
    if (res->s)
        t->s = res->s[i];
    if (res->x_st && res->y_st && res->z_st) {
        t->x = res->y_st[i];
        t->y = res->x_st[i];
        t->z = res->z_st[i];
    }
    double *Y = t->Y;
    if (!Y)
        return;
    Y[1] = force_st[0] ? Strain(force_st[0][i], t->material) : 0;
    Y[2] = Entry(force_st[1], i);
    if (twoD) {
        Y[3] = Entry(res->beta_st[0], i);
        Y[4] = Entry(moment_st[2], i);
        return;
    }
    Y[3] = Entry(force_st[2], i);
    for (int k = 0; k < 4; k++)
        Y[4 + k] = Entry(res->beta_st[k], i);
    for (int k = 0; k < 3; k++)
        Y[8 + k] = Entry(moment_st[k], i);
}

} // namespace

void ResultsToProblem(Result *res, Problem *p, Environment *, int twoD)
{
    int i = 0;
    for (int j = 0; j <= p->num_branch; j++) {
        Node q = nullptr;
        if (j == 0)
            q = p->node ? p->node[1] : nullptr;
        else if (p->branch && p->branch[j])
            q = p->branch[j]->first;
        for (; q; q = q->next) {
            if (i >= res->npoints)
                return;
            FillNode(res, i, Target(q), twoD);
            i++;
        }
    }
}

void TensionToGlobal(Node node, int twoD, double *Fx, double *Fy, double *Fz)
{
    double T = NodeTension(node);
    const double *Y = node->Y;
    if (twoD)
        RotateToFixed(T, Y[2], 0, Y[3], 0, 0, 0, Fx, Fy, Fz, twoD);
    else
        RotateToFixed(T, Y[2], Y[3], Y[4], Y[5], Y[6], Y[7], Fx, Fy, Fz, 0);
}
