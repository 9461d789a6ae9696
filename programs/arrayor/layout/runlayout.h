/*
 * runlayout: what a run becomes, whatever the file format.
 *
 * Every quantity of a run becomes one named real matrix of doubles, stored
 * column by column: the depth, the branch table, one vector over the nodes
 * per static quantity, then for a dynamic run the sampling vectors, per
 * stored group its time series (samples x output nodes) and its snapshots
 * (nodes x snapshots), and the buoy motion.  The layout is made once, from
 * the two headers of a run (the header with the static section, and the
 * dynamic header), before any record is read (fromresult.h makes it from
 * the reader's record); the formats (sinks/sink.h) take it from there and
 * never see the reader's record.
 *
 * The layout says, for each variable: its name and place in the order of
 * a Level 4 file, its shape, where its elements come from, and what it is
 * (the axes of its rows and columns, named as the dimensions of a NetCDF
 * file are, what it measures, which with the options gives its unit, and
 * its long name).  A shape that depends on the records is given by the
 * kind of record it counts (Extent): the counts are those the dynamic
 * header promises, bounded by what the input can hold, while the reading
 * goes, and those found once it is done.  Elements come from one of four
 * places:
 *
 *   VALUES  known from the headers: the static solution (as columns), the
 *           branch table, the output nodes, the intervals;
 *   TIMES   k times an interval, for the records found ("t");
 *   SERIES  given at the end of the reading, one span per column, each as
 *           long as the records found (time series, buoy channels);
 *   FRAMES  snapshot frames, column k being frame k, handed over in
 *           batches as the reader passes them (framebatch.h); `slot` is
 *           the variable's place in a batch.
 *
 * The layout also lists the run's axes, as a self-describing format makes
 * them dimensions: their lengths and the coordinate of each (node numbers,
 * output node numbers, times), and what the whole conversion was
 * (RunFacts): the run's title, the input, the command line, the options,
 * whether the run measures its vertical coordinate as a depth, and whether
 * the run was whole.  Units follow the quantity table and the options:
 * lengths in m or ft, forces in N or lbf, moments in both, as UDUNITS
 * spells them.
 *
 * Every format holds the same values, with one exception: the times of a
 * NetCDF-4 file's time axes are k times the interval's shortest decimal
 * (DecimalTimes), so that a time typed as text (0.15) finds its record;
 * the MAT variable "t" is k times the interval as stored (Times), as a
 * MAT-file has always held it.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Records of each kind in a dynamic run: promised, bounded or found.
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

// A length: a fixed number, or the count of one kind of record.
struct Extent {
    enum Of { fixed, samples, frames, buoy };
    Of of = fixed;
    int n = 0; // a fixed length

    int At(const Counts &counts) const
    {
        switch (of) {
        case samples:
            return counts.samples;
        case frames:
            return counts.frames;
        case buoy:
            return counts.buoy;
        case fixed:
            break;
        }
        return n;
    }
    bool grows() const { return of != fixed; }
};

// One MAT variable: a matrix of doubles, where its elements come from, and what it is.
struct Variable {
    enum Source { VALUES, TIMES, SERIES, FRAMES };
    Source source = VALUES;
    std::string name;
    Extent rows, cols;
    std::vector<double> values;                   // VALUES: the elements column by column (unless `columns`)
    std::vector<std::span<const double>> columns; // VALUES, SERIES: one span per column
    double step = 0;                              // TIMES: the interval
    size_t slot = 0;                              // FRAMES: its place in a batch
    size_t q = 0;                                 // for its maker: its quantity row (quantity.h), or buoy channel

    // What it is.  axes[0] is the axis of its rows, axes[1] of its columns;
    // null for an axis of one (a vector has one axis, a scalar none).
    const char *axes[2] = {nullptr, nullptr};
    Measure measure = Measure::number;
    std::string about;                   // its long name, "tension at the output nodes"
    bool change_unless_totals = false;   // a dynamic value that is a change from the static solution without -totals
    const char *standard_name = nullptr; // its CF standard name, where there is one
    const char *coordinate_of = nullptr; // the axis whose coordinate it is, where it is one ("nodes", "t")
    bool vertical = false;               // the vertical coordinate ("z", "z_t", "z_s"), which says which way it counts

    int Rows(const Counts &n) const { return rows.At(n); }
    int Cols(const Counts &n) const { return cols.At(n); }
    bool grows() const { return rows.grows() || cols.grows(); }

    /* Column c of a VALUES or SERIES variable with the counts n: its rows'
     * values, one after another. */
    std::span<const double> Column(int c, const Counts &n) const;
    /* The elements of a VALUES or TIMES variable with the counts n, column
     * by column, in `room` when they are not already in one piece. */
    std::span<const double> Elements(const Counts &n, std::vector<double> &room) const;
};

// One axis of the variables, as a dimension, and its coordinate.
struct Axis {
    const char *name = nullptr;
    Extent length;
    std::vector<int> numbers; // a numbered axis: the number of each element
    double step = 0;          // a time axis (its length counts records): element k is k * step,
                              // or as a NetCDF-4 file counts it, k times step's decimal (DecimalTimes)
    bool coordinate = true;   // false for a dimension without coordinate ("end")
    std::string about;        // the coordinate's long name
};

// What a conversion was, for the formats that record it.
struct RunFacts {
    std::string title;   // the run's title, as stored
    std::string source;  // the input file's name
    std::string history; // when, and the command line
    std::string program, version;
    bool global = false, totals = false, lbs = false, ft = false;
    bool depth_ref = false; // the run measures its vertical coordinate as a depth, positive down
};

// A named text attribute.
struct Attribute {
    std::string name, text;
};

struct RunLayout {
    RunFacts facts;
    int npoints = 0;                // nodes
    std::vector<Variable> statics;  // the variables of a static run, in file order
    bool dynamic = false;           // the run has a dynamic section
    std::vector<Variable> dynamics; // then these, in file order
    std::vector<Axis> axes;         // the axes the variables have, "node" first
    size_t slots = 0;               // FRAMES variables (their slots are 0 .. slots - 1)
    Counts promised;                // records the dynamic header promises (none of a kind the run lacks)
    std::optional<Counts> bound;    // the most the rest of the input can hold; none when its size is not known
    Counts found;                   // records found, once the reading is done

    // The records promised, no more than the input can hold.
    Counts Expected() const;
    // The axis of that name, or null.
    const Axis *AxisNamed(const char *name) const;
};

/* The attributes of a variable: "units", "long_name", where it has one
 * "standard_name", and for the vertical coordinate "positive" ("down" for
 * a depth, else "up"). */
std::vector<Attribute> VariableAttributes(const Variable &v, const RunFacts &facts);

// The attributes of a coordinate: "units", "long_name" and, for a time
// axis, "standard_name" and "axis".
std::vector<Attribute> AxisAttributes(const Axis &axis);

/* The attributes of the whole file: "Conventions", "title", "source",
 * "history", the program and its version, the options, and "complete"
 * ("yes", or "no" with the line that says how the run ended in "ending";
 * `ending` is that line, empty for a whole run). */
std::vector<Attribute> FileAttributes(const RunFacts &facts, const std::string &ending);

// The times of n records an interval apart: k * step, k from 0.
std::vector<double> Times(int n, double step);

/* The times of n records an interval apart as a decimal reader counts
 * them: k times the shortest decimal that reads back as `step` (0.05 for
 * the double nearest 0.05), each rounded once to the nearest double, so
 * that time 3 of an interval of 0.05 is the double 0.15 where 3 * step is
 * not.  k * step where that decimal is not a finite one (an infinite or
 * NaN step) or a product leaves the doubles' range. */
std::vector<double> DecimalTimes(int n, double step);

// The unit of a measure under the options, as UDUNITS spells it.
const char *UnitOf(Measure measure, bool lbs, bool ft);
