/*
 * netcdf4: a run's variables as a NetCDF-4 file, for xarray and the tools
 * of ocean data.
 *
 * The file follows the CF conventions.  Its dimensions are the axes of the
 * variables (variables.h): "node", "output_node", "time" (the samples),
 * "snapshot_time", "buoy_time", and "branch" and "end" for the branch
 * table.  Each but "end" has its coordinate variable: the node numbers
 * (from 1), the output nodes' numbers, the time of every sample, snapshot
 * and buoy-motion sample in seconds, the parts of the line (0 the main
 * line, then each branch).  The arc length "s" is an auxiliary coordinate
 * of the nodes, named in the "coordinates" attribute of every variable
 * over them.  Every other MAT variable is a variable of the same name over
 * its axes (the MAT variable's dimensions in reverse order, so its elements
 * are in the same order: "T_s" is snapshot_time x node, "T_t" output_node
 * x time), with "units", "long_name" and, where CF has one, "standard_name";
 * "t" and "nodes" are the coordinates "time" and "output_node".  The
 * global attributes say what the file holds: the run's title, the input,
 * the command line and its time, the program, the options, and whether the
 * run was whole, with the line that says how it ended when it was not.
 *
 * Layout for reading a part at a time, as in a version 7.3 MAT-file: a
 * snapshot variable is chunked by whole snapshots, a time series or buoy
 * channel by one output node's block of samples; with `compress` those
 * variables also go through the shuffle and deflate filters.  The
 * three time axes are unlimited: snapshots are appended as the reader
 * passes them, a batch at a time (framebatch.h), and the time series and
 * buoy motion written at the end with the counts found, so a run cut short
 * gets the shapes of what it holds.
 *
 * The file is written aside and committed whole (outfile.h).  The NetCDF
 * library opens its file by a real name, so the file aside is a hidden
 * temporary rather than an unnamed file: a kill by SIGKILL can leave it
 * (other signals remove it).  The library writes through HDF5, which seeks
 * and reads back, so the output must be a regular file (formats.h).  Every
 * call is checked; the first failure is reported once, with the system's
 * reason when there is one, and fails the conversion.
 */
#pragma once

#include "matwriter.h"

#include <memory>

/* The module arrayor-netcdf (formats.h): its ArrayorMakeWriter
 * (matwriter.h) makes a writer of one NetCDF-4 file, whose data variables
 * go through the shuffle and deflate filters with `compress`. */
