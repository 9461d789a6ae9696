/*
 * mat73: a run's variables as a version 7.3 MAT-file: the HDF5 core
 * (core.h) under MATLAB's conventions.
 *
 * A version 7.3 MAT-file is an HDF5 file after a 512-byte user block that
 * begins with the MAT-file text header, the version (0x0200) and the byte
 * order mark ("IM").  Every variable is a dataset of doubles at the root
 * with the attribute MATLAB_class = "double"; its dimensions are stored in
 * reverse order (an nr x nc matrix is an nc x nr dataset), so the elements,
 * column by column, are the dataset's rows.  An empty matrix is a dataset
 * with a zero dimension, which every reader of the format takes as an
 * empty matrix of that shape.
 *
 * Layout for reading a part at a time: a snapshot matrix is chunked by whole
 * snapshot columns (one chunk per snapshot), a time series or buoy channel
 * by one output node's block of samples, and everything else is contiguous.
 * With `compress` the chunked datasets also go through the shuffle and
 * deflate filters.  The snapshot datasets grow: they are made once the
 * dynamic header is read and take each batch of frames as the reader
 * passes it (framebatch.h), so memory stays one batch of frames.  The time
 * series and buoy channels are made at the end, with the counts found: a
 * block of samples is at most SAMPLE_BLOCK, and no more than the samples
 * found, so a run cut short, or one whose header promises more than it
 * holds, gets chunks of what it holds.  The root lists the datasets by
 * name, as HDF5 does unless told to track the order of creation.
 *
 * What the file holds is said in it without disturbing the readers of MAT
 * variables, which pass over attributes they do not know: every dataset
 * has "units" and "long_name" (and "standard_name" where there is one)
 * beside MATLAB_class, and HDF5 dimension labels naming its axes ("T_s":
 * snapshot_time, node); the root group has the run's title, the input, the
 * command line, the options and whether the run was whole (runlayout.h).
 *
 * The file is written aside and committed whole (outfile.h).  HDF5 seeks in
 * the file it writes and reads parts of it back, so the output must be a
 * regular file: a pipe or a device is refused before any file is touched
 * (formats.h).  The first failure is reported once, with the system's
 * reason when there is one, and fails the conversion.
 */
#pragma once

#include "sinks/sink.h"

#include <memory>

// A sink of one version 7.3 MAT-file; chunked variables compressed with `compress`.
std::unique_ptr<Sink> MakeMat73Sink(bool compress);
