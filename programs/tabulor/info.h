/*
 * info: what a results file holds, printed by tabulor -info instead of any
 * table.
 *
 * The file is read as for the tables, with the same options, but its
 * records are counted and not kept, and nothing is checked against the
 * variables (none need be named).  What is printed on standard output is
 * one line per fact: the file, its title, the kind of problem, the nodes
 * and where the branches start, the water depth (in m, or ft with -ft), the
 * groups stored, and for a dynamic run its duration, its output nodes and,
 * for the samples, the snapshots and the buoy motion, how many records were
 * found of how many promised, and how often; last, whether the file is
 * complete or which records it lacks.  A run whose records end early is
 * described with what it holds, and tabulor then ends with status 1, as it
 * does when standard output cannot be written; a file the reader cannot
 * read that far is reported as it would be for the tables.
 */
#pragma once

#include "results.h"

// What a results file holds, read with its records counted and not kept,
// on standard output.
void PrintInfo(const char *in_file, const Result *res, int ft);
