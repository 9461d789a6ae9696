/*
 * netcdf4: a run's variables as a NetCDF-4 file, for xarray and the tools
 * of ocean data: the HDF5 core (core.h) under NetCDF-4's conventions and
 * CF's.
 *
 * A NetCDF-4 file is an HDF5 file in which each dimension is a dimension
 * scale: the dataset of its coordinate variable (attributes CLASS and NAME,
 * the dimension's name) or, for a dimension without one, a dataset whose
 * NAME says "This is a netCDF dimension but not a netCDF variable."
 * followed by its length.  Each scale carries its dimension's number
 * (_Netcdf4Dimid), which fixes the order of the dimensions (the file keeps
 * no order of creation), and every variable carries the numbers of its
 * dimensions (_Netcdf4Coordinates), as the NetCDF library writes them, and
 * has its scales attached (DIMENSION_LIST, with REFERENCE_LIST on each
 * scale).  The dimension of a coordinate that grows with the records has
 * no limit (an unlimited dimension).  The root says what made the file
 * (_NCProperties).  The NetCDF library lists such a file's variables by
 * name.
 *
 * The file follows the CF conventions.  Its dimensions are the axes of the
 * variables (runlayout.h): "node", "output_node", "time" (the samples),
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
 * channel by one output node's block of samples found; with `compress`
 * those variables also go through the shuffle and deflate filters.
 * Snapshots are appended as the reader passes them, a batch at a time
 * (framebatch.h); the time coordinates, the time series and the buoy motion
 * are made at the end with the counts found, so a run cut short gets the
 * shapes, and the chunks, of what it holds.
 *
 * The file is written aside and committed whole (outfile.h), into an
 * unnamed file where the file system allows it, so that no stop of the
 * process leaves anything behind.  HDF5 seeks in the file it writes, so
 * the output must be a regular file (formats.h).  The first failure is
 * reported once, with the system's reason when there is one, and fails
 * the conversion.
 */
#pragma once

#include "sinks/sink.h"

#include <memory>

// A sink of one NetCDF-4 file; data variables compressed with `compress`.
std::unique_ptr<Sink> MakeNetCdfSink(bool compress);
