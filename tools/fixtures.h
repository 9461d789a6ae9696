/*
 * fixtures: results files described in a few fields and built with the
 * results-file writer, for the tests, the fuzz seeds and the sample
 * generator.
 *
 * A RunPlan says what a file holds: its header (nodes, output map, flags,
 * title, input text, depth, branches), its dynamic header, how many
 * samples, snapshots and buoy records follow and in which order, and where
 * the values come from.  The layout of every per-node record follows the
 * quantity table QUANTITIES (quantity.h) through static_record_rows and
 * dynamic_record_rows (resultsfile.h), so no caller lists the groups of a
 * record itself.
 *
 * Values are asked for by quantity row, node and instant.  FromRules makes
 * values that tell their place from a short table of rules, one per
 * quantity named; ComponentValue is a fixed set of such values made from a
 * row's group and component; RowNamed finds a row by its name.
 */
#pragma once

#include "quantity.h"
#include "resultsfile.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The output map that stores every group.
inline constexpr OutputMap EVERY_GROUP = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

// The instant that stands for the static section.
inline constexpr int AT_REST = -1;

/* The value of quantity row q at node i (from 0): the static value when k is
 * AT_REST, else what a dynamic record of instant k holds (a change from the
 * static value for the rows held as a change). */
using ValueFn = std::function<double(size_t q, int i, int k)>;

// Channel c (0 surge, 1 sway, 2 heave, 3 roll, 4 pitch, 5 yaw) of the buoy
// record of instant k.
using BuoyFn = std::function<double(int c, int k)>;

// The order of a run's records.
enum class Order {
    rounds,  // round n: sample n, snapshot n, buoy record n, each while its count lasts; instant n
    in_time, // by time on the grids of the three intervals, as a solver writes them: at each instant
             // the sample, snapshot and buoy record that fall on it; instants numbered from 0
};

// A count of records that is as many as the dynamic header declares.
inline constexpr int DECLARED = -1;

// What a results file holds and how its records follow one another.
struct RunPlan {
    // Header.
    int nodes = 3;
    OutputMap map = EVERY_GROUP;
    unsigned flags = FLAG_STATIC;
    int dynamic = 0; // the header's byte: 0 static, 2 dynamic with buoy motion, 1 without
    std::string title = "test run";
    std::string input;              // written with FLAG_INPUT
    double depth = 0;               // written with FLAG_DEPTH
    std::vector<int> branch_starts; // written with FLAG_BRANCHES
    DynamicHeader d;                // written when dynamic is not 0

    // Records after the dynamic header: how many of each kind (DECLARED, or
    // any number, more than declared too) and in which order.
    int samples = 0, snapshots = 0, buoys = 0;
    Order order = Order::rounds;
    int snapshot_instant = 0; // added to the instant of a snapshot's values

    ValueFn values = [](size_t, int, int) { return 0.0; };
    BuoyFn buoy = [](int, int) { return 0.0; };

    // The counts the dynamic header declares, worked out as the reader does.
    int declared_samples() const;
    int declared_snapshots() const;
    int declared_buoys() const;
    // The counts written (DECLARED resolved).
    int samples_written() const;
    int snapshots_written() const;
    int buoys_written() const;
};

ResultsHeader HeaderOf(const RunPlan &run);

// Records of the run: node i's static record, node i's dynamic record at
// instant k, a sample (a record per output node) and a snapshot (a record
// per node) at instant k, and the buoy record at instant k.
std::vector<double> StaticRecord(const RunPlan &run, int i);
std::vector<double> DynamicRecord(const RunPlan &run, int i, int k);
std::vector<std::vector<double>> SampleRecords(const RunPlan &run, int k);
std::vector<std::vector<double>> FrameRecords(const RunPlan &run, int k);
std::array<double, 6> BuoyRecord(const RunPlan &run, int k);

// One instant of the run's records: its number, its time (Order::in_time;
// NaN for rounds) and the records written at it.
struct Instant {
    int number;
    double t;
    bool sample, snapshot, buoy;
};
std::vector<Instant> Schedule(const RunPlan &run);

/* Where a section or a record of a built file begins and what it is: 'H' the
 * header, 'S' a static record, 'D' the dynamic header, and the records by
 * their markers: 't' a sample, 's' a snapshot, 'b' a buoy record. */
struct Mark {
    size_t begin;
    char kind;
};

// The whole file: header, static section, dynamic header and records;
// marks, when given, receives where each section and record begins.
ResultsFile BuildRun(const RunPlan &run, std::vector<Mark> *marks = nullptr);

// The row of QUANTITIES whose local 3D name is name ("s", "z", "T", "B0",
// ...); std::invalid_argument when none is.
size_t RowNamed(const char *name);

/* A value that tells its place: for the quantity of the given name, base +
 * per_node * i + per_instant * k, added in that order.  Terms whose
 * coefficient is 0 are left out rather than added, so a rule gives what it
 * reads as: {"Sb", 0, 0, -1} is -1.0 * k, which is -0 at instant 0. */
struct Rule {
    const char *name; // the quantity's local 3D name ("s", "z", "T", "B0", ...) or a buoy channel's
    double base = 0, per_node = 0, per_instant = 0;
};

/* Values from rules for the static section and for the dynamic records; a
 * quantity no rule names is 0.  Unknown names throw std::invalid_argument. */
ValueFn FromRules(const std::vector<Rule> &at_rest, const std::vector<Rule> &moving);

// Buoy records from rules named "surge", "sway", "heave", "roll", "pitch"
// and "yaw" (per_node unused).
BuoyFn BuoyFromRules(const std::vector<Rule> &channels);

/* Values made of their row's group and component c, node i and instant k,
 * each one different:
 *   at rest: s 10 i; positions 100 (c + 1) + i + 0.5; forces
 *   1000 (c + 1) + 3 i; moments 5000 (c + 1) + 7 i; Euler parameters
 *   0.1 (c + 1) + 0.01 i;
 *   at instant k: positions and Euler parameters whole, the static value
 *   plus 0.25 (k + 1)(c + 1) and 0.001 (k + 1)(c + 1); velocities
 *   0.5 (c + 1) + k + 0.1 i; force changes 2 (k + 1) + c + i; moment
 *   changes 3 (k + 1) + c + 0.5 i.
 * The buoy's channel c at instant k is 10 c + 0.5 k. */
double ComponentValue(size_t q, int i, int k);
double ComponentBuoy(int c, int k);
