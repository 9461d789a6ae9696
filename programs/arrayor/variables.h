/*
 * variables: the MAT variables a run becomes, whatever the file format.
 *
 * Every quantity of a Result becomes one named real matrix of doubles,
 * stored column by column: the depth, the branch table, one vector over the
 * nodes per static quantity, then for a dynamic run the sampling vectors,
 * per stored group its time series (samples x output nodes) and its
 * snapshots (nodes x snapshots), and the buoy motion.  Names follow the
 * quantity table (quantity.h) in the frame asked for; a 2D run writes only
 * the components a 2D problem shows.  This module decides names, order,
 * shapes and where the elements come from; a format module (level4.h)
 * decides how they are laid out in a file.
 */
#pragma once

#include "results.h"

#include <string>
#include <vector>

// Records of each kind in a dynamic run: laid out, promised or found.
struct Counts {
    int samples = 0, frames = 0, buoy = 0;
    bool operator==(const Counts &) const = default;
};

// One MAT variable: an nr x nc matrix of doubles and where its elements are.
struct Variable {
    enum Kind {
        VALUES,    // values: the elements, column by column
        COLUMNS,   // columns: nc arrays of nr values in the record, one per column
        SNAPSHOTS, // column k is snapshot frame k of quantity q, handed over by the reader
    };
    Kind kind = VALUES;
    std::string name;
    int nr = 0, nc = 0;
    std::vector<double> values;
    std::vector<const double *> columns;
    size_t q = 0;        // SNAPSHOTS: the quantity's row
    size_t snapshot = 0; // SNAPSHOTS: its place among the run's snapshot variables
    bool per_record = false; // its shape follows the counts of records ("t", "_t", "_s", buoy channels)
};

// The variables a run has without its dynamic records: "depth" (when the
// file stores one), the branch table "br" (when it has branches), "s" and
// one vector per static quantity.
std::vector<Variable> StaticVariables(const Result *res, int global);

/* The variables of the dynamic records in file order, with the counts n of
 * records: "nodes", "t" and "dt" (a run with time series), "snap_dt" (a run
 * with snapshots), per stored group its "_t" and then its "_s" variables,
 * and "buoy_dt" with the six buoy channels (a run with buoy motion). */
std::vector<Variable> DynamicVariables(const Result *res, int global, bool series, bool snapshots, const Counts &n);
