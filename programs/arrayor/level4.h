/*
 * level4: a run's MAT variables laid out as a Level 4 MAT-file.
 *
 * The file is written aside and committed whole (outfile.h).  The static
 * variables are written when the file is opened.  For a dynamic run every
 * variable's size is known once the reader has the dynamic header, so on an
 * output that can seek, with an input whose size bounds the records, the
 * whole layout is fixed then: the variables whose content is already known
 * are written, the others get their header and a reserved data area.  A
 * snapshot matrix is npoints x frames and the format stores it column by
 * column, so the frames of one quantity are consecutive stretches of its
 * record: the reader hands over the frames as it passes them and a batch of
 * frames goes into each "_s" record in one large write.  The time series
 * and the buoy channels fill their areas once the reading is done.  The
 * file is thus read once, memory stays one batch of frames whatever the
 * number of snapshots, and the bytes are those of a file written in one
 * sequential pass.
 *
 * The layout takes no more records than the input can hold (the bound the
 * caller gives).  When the records found differ from the layout (a run cut
 * short), the MAT-file is written again in one sequential pass with the
 * counts found, each snapshot record taking the leading stretch of its area
 * in the first one.  An output that cannot seek (a pipe), or an input whose
 * size is not known, gets the frames held in memory as they come and every
 * dynamic variable written in order after the reading.
 *
 * Every function returns false once the conversion cannot go on, after
 * reporting why; the first write failure is reported once and fails every
 * later call.
 */
#pragma once

#include "outfile.h"
#include "variables.h"

#include <memory>
#include <optional>
#include <vector>

// One Level 4 MAT-file being written; what it holds is level4.cpp's own.
struct Level4State;
struct Level4 {
    std::unique_ptr<Level4State> state;
    Level4();
    ~Level4(); // a file never committed is removed
};

// Creates the file aside and writes the static variables.
bool Level4Open(Level4 &f, const OutputTarget &target, const char *resname, std::vector<Variable> statics);

/* Gets ready for the dynamic variables once the dynamic header is read:
 * lays them out with the promised counts, bounded by what the input can
 * hold (`bound`, none when its size is not known), or prepares to hold the
 * frames. */
bool Level4BeginDynamic(Level4 &f, const Result *res, int global, bool series, bool snapshots,
                        const Counts &promised, const std::optional<Counts> &bound);

// Takes snapshot frame k from the record's current arrays.
bool Level4Frame(Level4 &f, const Result *res, int k);

// After the reading: the dynamic variables with the counts found.
bool Level4FinishDynamic(Level4 &f, const Result *res, const Counts &found);

// Closes the complete file and renames it onto its name.
bool Level4Commit(Level4 &f);
