/*
 * level73: a run's MAT variables as a version 7.3 MAT-file.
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
 * deflate filters; where the build has ISA-L the writer shuffles and
 * deflates each chunk itself, with ISA-L's faster deflate, and writes it as
 * stored, which every reader decodes through the same filters.  The datasets of the dynamic records can grow: they are
 * made once the dynamic header is read, snapshots are appended as the
 * reader passes them, a batch at a time (framebatch.h), and the time
 * series and buoy motion are written at the end with the counts found, so
 * memory stays one batch of frames and a run cut short gets the shapes of
 * what it holds.  Datasets are made in the order of the Level 4 file's
 * records; the root lists them by name, as HDF5 does unless told to track
 * the order of creation, which would force a newer format of the root's
 * links for nothing any reader shows.
 *
 * What the file holds is said in it without disturbing the readers of MAT
 * variables, which pass over attributes they do not know: every dataset
 * has "units" and "long_name" (and "standard_name" where there is one)
 * beside MATLAB_class, and HDF5 dimension labels naming its axes ("T_s":
 * snapshot_time, node); the root group has the run's title, the input, the
 * command line, the options and whether the run was whole (variables.h).
 * Nothing forces the file's size: a static run takes a few kilobytes.
 *
 * The file is written aside and committed whole (outfile.h).  HDF5 seeks in
 * the file it writes and reads parts of it back, so the output must be a
 * regular file: a pipe or a device is refused before any file is touched
 * (formats.h).  The first failure is reported once, with the system's
 * reason when there is one, and fails the conversion.
 */
#pragma once

#include "matwriter.h"

#include <memory>

/* The module arrayor-v73 (formats.h): its ArrayorMakeWriter (matwriter.h)
 * makes a writer of one version 7.3 MAT-file, whose chunked variables go
 * through the shuffle and deflate filters with `compress`. */
