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
 *
 * The walk is made twice: once to check that the problem's lines take the
 * record's lines entry for entry and that every node that will take a
 * tension has a material to turn it into a strain, changing nothing; then,
 * only when all of that holds, to fill the nodes.  A refusal leaves every
 * node as it was.
 */
#include "problem.h"

#include "errtxt.h"
#include "rotate.h"

#include <algorithm>
#include <string>

namespace {

// The first node of line j of the problem (0 the main line, then the
// branches); null for a line that has none.
Node FirstNode(const Problem *p, int j)
{
    if (j == 0)
        return p->node ? p->node[1] : nullptr;
    return p->branch && p->branch[j] ? p->branch[j]->first : nullptr;
}

std::string LineName(int j) { return j == 0 ? "main line" : "branch " + std::to_string(j); }

// The number of entries of line r of the record (0 the main line); 0 for
// a line it does not have.
int RecordLineSize(const Result *res, int r)
{
    if (r > res->num_branch)
        return 0;
    const int first = r == 0 ? 1 : res->branch_starts[static_cast<size_t>(r - 1)];
    const int next = r < res->num_branch ? res->branch_starts[static_cast<size_t>(r)] : res->npoints + 1;
    return next - first;
}

// The number of nodes of line j of the problem, counted up to limit + 1 (a
// line linked into a loop has no end).
std::string ProblemLineSize(const Problem *p, int j, int limit)
{
    int n = 0;
    for (Node q = FirstNode(p, j); q && n <= limit; q = q->next)
        n++;
    return n > limit ? "more than " + std::to_string(limit) : std::to_string(n);
}

// Whether the record's branch starts divide its entries into lines: as many
// as its branch count, rising, each within its nodes.
bool DividesRecord(const Result *res, std::string *why)
{
    if (res->num_branch < 0 || res->branch_starts.size() != static_cast<size_t>(res->num_branch)) {
        *why = "the results' branch count (" + std::to_string(res->num_branch) + ") does not match their " +
               std::to_string(res->branch_starts.size()) + " branch starts";
        return false;
    }
    for (size_t b = 0; b < res->branch_starts.size(); b++) {
        const int start = res->branch_starts[b];
        if (start < 1 || start > res->npoints || (b > 0 && start <= res->branch_starts[b - 1])) {
            *why = "the results' branch " + std::to_string(b + 1) + " starts at node " + std::to_string(start) +
                   ", which does not divide their " + std::to_string(res->npoints) + " nodes into lines";
            return false;
        }
    }
    return true;
}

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

// The line of the record that entry i belongs to (0 the main line).
int RecordLineOf(const Result *res, int i)
{
    return static_cast<int>(std::upper_bound(res->branch_starts.begin(), res->branch_starts.end(), i + 1) -
                            res->branch_starts.begin());
}

/* The checking walk: each line of the problem must take the entries of
 * the same line of the record and end where it ends (the record's end
 * excepted), and each node that takes a tension must have a material. */
bool Matches(const Result *res, const Problem *p, std::string *why)
{
    const bool tension = LocalForces(res)[0] != nullptr;
    auto mismatch = [&](int j) {
        *why = "the problem's " + LineName(j) + " has " + ProblemLineSize(p, j, res->npoints) +
               " nodes and the results' " + std::to_string(RecordLineSize(res, j)) +
               ": the problem's lines do not match the results'";
        return false;
    };
    int i = 0;
    for (int j = 0; j <= p->num_branch; j++) {
        for (Node q = FirstNode(p, j); q; q = q->next) {
            if (i >= res->npoints)
                return true; // the rest keeps what it holds
            if (RecordLineOf(res, i) != j)
                return mismatch(j);
            const Node t = Target(q);
            if (tension && t->Y && !t->material) {
                *why = "node " + std::to_string(t->number) + " of the problem's " + LineName(j) +
                       " has a state vector but no material to turn its tension into a strain";
                return false;
            }
            i++;
        }
        if (i < res->npoints && RecordLineOf(res, i) == j)
            return mismatch(j); // the record's line goes on
    }
    return true;
}

} // namespace

bool ResultsToProblem(Result *res, Problem *p, Environment *, int twoD, std::string *why)
{
    if (res == nullptr || p == nullptr) {
        *why = res == nullptr ? "no results to take" : "no problem to fill";
        return false;
    }
    if (p->num_branch < 0) {
        *why = "the problem has " + std::to_string(p->num_branch) + " branches";
        return false;
    }
    if (!DividesRecord(res, why) || !Matches(res, p, why))
        return false;
    int i = 0;
    for (int j = 0; j <= p->num_branch; j++) {
        for (Node q = FirstNode(p, j); q; q = q->next) {
            if (i >= res->npoints)
                return true;
            FillNode(res, i, Target(q), twoD);
            i++;
        }
    }
    return true;
}

void ResultsToProblem(Result *res, Problem *p, Environment *e, int twoD)
{
    std::string why;
    if (!ResultsToProblem(res, p, e, twoD, &why))
        error("%s", why.c_str());
}

void TensionToGlobal(Node node, int twoD, double *Fx, double *Fy, double *Fz)
{
    if (node->Y == nullptr) {
        *Fx = *Fy = *Fz = 0;
        return;
    }
    double T = NodeTension(node);
    const double *Y = node->Y;
    if (twoD)
        RotateToFixed(T, Y[2], 0, Y[3], 0, 0, 0, Fx, Fy, Fz, twoD);
    else
        RotateToFixed(T, Y[2], Y[3], Y[4], Y[5], Y[6], Y[7], Fx, Fy, Fz, 0);
}
