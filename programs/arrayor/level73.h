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
 * deflate filters.  The datasets of the dynamic records can grow: they are
 * made once the dynamic header is read, snapshots are appended as the
 * reader passes them, and the time series and buoy motion are written at
 * the end with the counts found, so memory stays one batch of frames and a
 * run cut short gets the shapes of what it holds.  Datasets are made in the
 * order of the Level 4 file's records, and the root keeps that order.
 *
 * The file is written aside and committed whole (outfile.h); a target that
 * is not a regular file (a pipe) gets the finished file copied to it.
 * Every function returns false once the conversion cannot go on, after
 * reporting why.
 */
#pragma once

#include "outfile.h"
#include "variables.h"

#include <memory>
#include <vector>

// Whether this build can write version 7.3 MAT-files (it was built with HDF5).
bool Level73Available();

// One version 7.3 MAT-file being written; what it holds is level73.cpp's own.
struct Level73State;
struct Level73 {
    std::unique_ptr<Level73State> state;
    Level73();
    ~Level73(); // a file never committed is removed
};

// Creates the file aside and writes the static variables.
bool Level73Open(Level73 &f, const OutputTarget &target, const char *resname, bool compress,
                 const std::vector<Variable> &statics);

// Makes the datasets of the dynamic variables once the dynamic header is read.
bool Level73BeginDynamic(Level73 &f, const Result *res, int global, bool series, bool snapshots);

// Takes snapshot frame k from the record's current arrays.
bool Level73Frame(Level73 &f, const Result *res, int k);

// After the reading: the dynamic variables with the counts found.
bool Level73FinishDynamic(Level73 &f, const Result *res, const Counts &found);

// Closes the complete file, writes its header and renames it onto its name.
bool Level73Commit(Level73 &f);
