/*
 * level4: a run's variables laid out as a Level 4 MAT-file.
 *
 * The format is a plain sequence of records, one per variable, each a
 * header, the name and the elements column by column (matfile.h writes
 * them); this module decides where each record goes.
 *
 * The file is written aside and committed whole (outfile.h).  The static
 * variables are written when the file is opened.  For a dynamic run every
 * variable's size is known once the reader has the dynamic header, so on an
 * output that can seek, with an input whose size bounds the records, the
 * whole layout is fixed then: the variables whose content is already known
 * are written, the others get their header and a reserved data area.  A
 * snapshot matrix is npoints x frames and the format stores it column by
 * column, so the frames of one quantity are consecutive stretches of its
 * record: each batch of frames (framebatch.h) goes into each "_s" record
 * in one large write.  The time series and the buoy channels fill their
 * areas once the reading is done.  The file is thus read once, memory
 * stays one batch of frames whatever the number of snapshots, and the
 * bytes are those of a file written in one sequential pass.
 *
 * The layout takes no more records than the input can hold (the bound the
 * run's layout gives).  When the records found differ from the layout (a
 * run cut short), the MAT-file is written again in one sequential pass with
 * the counts found, each snapshot record taking the leading stretch of its
 * area in the first one.  An output that cannot seek (a pipe), or an input
 * whose size is not known, takes every frame at the end instead (held in
 * memory as they come) and every dynamic variable is written in order
 * then.
 *
 * The first write failure is reported once and fails every later step.
 */
#pragma once

#include "sinks/sink.h"

#include <memory>

// A sink of one Level 4 MAT-file (see sink.h for its steps).
std::unique_ptr<Sink> MakeLevel4Sink();
