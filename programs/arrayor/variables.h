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
 *
 * A format that describes what it holds (version 7.3, NetCDF-4) also finds
 * here what each variable is: the axes of its rows and columns, named as
 * the dimensions of a NetCDF file are ("node", "output_node", "time" for
 * the samples, "snapshot_time", "buoy_time", "branch"), its unit, and its
 * long name; and what the whole conversion was (RunFacts): the run's title,
 * the input, the command line, the options and whether the run was whole.
 * The unit follows the quantity table and the options: lengths in m or ft,
 * forces in N or lbf, moments in both, as UDUNITS spells them.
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

// What a variable's values measure, which with the options gives its unit.
enum class Measure {
    number,   // node numbers, counts ("1")
    one,      // Euler parameters ("1")
    length,   // m, ft with -ft
    velocity, // m s-1, ft s-1 with -ft
    force,    // N, lbf with -lbs
    moment,   // N m, with either or both factors
    time,     // s, never converted
    angle,    // rad, never converted
    metre,    // buoy displacements: m, never converted
};

// The names of the axes, as dimensions.
inline constexpr const char *NODE_AXIS = "node";
inline constexpr const char *OUTPUT_NODE_AXIS = "output_node";
inline constexpr const char *SAMPLE_AXIS = "time";
inline constexpr const char *SNAPSHOT_AXIS = "snapshot_time";
inline constexpr const char *BUOY_AXIS = "buoy_time";
inline constexpr const char *BRANCH_AXIS = "branch";
inline constexpr const char *END_AXIS = "end";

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

    // What it is.  axes[0] is the axis of its rows, axes[1] of its columns;
    // null for an axis of one (a vector has one axis, a scalar none).
    const char *axes[2] = {nullptr, nullptr};
    Measure measure = Measure::number;
    std::string about;                   // its long name, "tension at the output nodes"
    bool change_unless_totals = false;   // a dynamic value that is a change from the static solution without -totals
    const char *standard_name = nullptr; // its CF standard name, where there is one
};

// What a conversion was, for the formats that record it.
struct RunFacts {
    std::string title;   // the run's title, as stored
    std::string source;  // the input file's name
    std::string history; // when, and the command line
    std::string program, version;
    bool global = false, totals = false, lbs = false, ft = false;
};

// A named text attribute.
struct Attribute {
    std::string name, text;
};

// The attributes of a variable: "units", "long_name" and, where it has one,
// "standard_name".
std::vector<Attribute> VariableAttributes(const Variable &v, const RunFacts &facts);

/* The attributes of the whole file: "Conventions", "title", "source",
 * "history", the program and its version, the options, and "complete"
 * ("yes", or "no" with the line that says how the run ended in "ending";
 * `ending` is that line, empty for a whole run). */
std::vector<Attribute> FileAttributes(const RunFacts &facts, const std::string &ending);

// The variables a run has without its dynamic records: "depth" (when the
// file stores one), the branch table "br" (when it has branches), "s" and
// one vector per static quantity.
std::vector<Variable> StaticVariables(const Result *res, int global);

/* The variables of the dynamic records in file order, with the counts n of
 * records: "nodes", "t" and "dt" (a run with time series), "snap_dt" (a run
 * with snapshots), per stored group its "_t" and then its "_s" variables,
 * and "buoy_dt" with the six buoy channels (a run with buoy motion). */
std::vector<Variable> DynamicVariables(const Result *res, int global, bool series, bool snapshots, const Counts &n);
