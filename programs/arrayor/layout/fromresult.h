/*
 * fromresult: a run's layout (runlayout.h) made from the reader's record,
 * and what the record holds for it later: each frame's values, and the
 * time series and buoy motion at the end.  The one part of arrayor, with
 * the driver, that sees the record: the formats see only the layout.
 *
 * Names follow the quantity table (quantity.h) in the frame asked for; a
 * 2D run has only the components a 2D problem shows.
 */
#pragma once

#include "layout/runlayout.h"
#include "results.h"

#include <optional>
#include <vector>

/* The layout of the run read as res, converted as `facts` say, once the
 * reader has the headers (for a dynamic run, the dynamic header): the
 * static variables, the dynamic ones with the counts promised and `bound`,
 * the most records the rest of the input can hold (none when not known),
 * and the axes. */
RunLayout LayoutOf(const Result *res, const RunFacts &facts, std::optional<Counts> bound);

/* The most records of each kind the rest of the input can hold (the
 * reader's bound on the data of its input: a plain file holds no more
 * bytes than its size, a gzip file no more than 1032 times its size), so
 * that a small file that promises millions of records is laid out for only
 * what it could hold.  None when its size is not known (not a regular
 * file). */
std::optional<Counts> InputBound(const Result *res, const ResultsInput *in);

// The values of the frame in the record's current arrays, one pointer per
// FRAMES variable, in the order of their slots (npoints values each).
std::vector<const double *> FrameValues(const RunLayout &layout, const Result *res);

/* Once the reading is done: the counts of records found, and the columns
 * of the time series and buoy channels (zeros for one the record lacks).
 * The columns point into the record, which must outlive their use. */
void TakeFound(RunLayout &layout, const Result *res);
