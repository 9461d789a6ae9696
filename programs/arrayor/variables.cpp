/*
 * variables: the MAT variables of a run (see variables.h).
 */
#include "variables.h"

namespace {

// The buoy-motion channels, in the order of the record's buoy arrays.
const char *const BUOY_CHANNELS[6] = {"surge", "sway", "heave", "roll", "pitch", "yaw"};

// What the values of row q measure.
Measure MeasureOf(size_t q, bool twoD)
{
    const Quantity &row = QUANTITIES[q];
    // The group is tested before the unit, so a velocity row is a velocity whatever its unit field
    // holds.
    if (row.group == MAP_VELOCITIES)
        return Measure::velocity;
    switch (row.unit) {
    case Unit::length:
        return Measure::length;
    case Unit::force:
        return Measure::force;
    case Unit::moment:
        return Measure::moment;
    case Unit::none:
        break;
    }
    // A unitless row with a plane name changes meaning with the problem: an angle in a 2D run, a
    // pure number in a 3D one.
    return twoD && row.plane_name != nullptr ? Measure::angle : Measure::one;
}

// Gives v its axes, what it measures and its long name.
Variable &Describe(Variable &v, const char *rows, const char *cols, Measure measure, std::string about)
{
    // Only the pointers are kept, so axis names must outlive the variable; the callers pass the
    // constants of variables.h or null.
    v.axes[0] = rows;
    v.axes[1] = cols;
    v.measure = measure;
    v.about = std::move(about);
    // Handing back the same variable lets a caller set one more field in the same statement, as is
    // done for "t".
    return v;
}

// An nr x nc variable of the given kind, its elements still to be named.
Variable Shaped(Variable::Kind kind, std::string name, int nr, int nc)
{
    Variable v;
    v.kind = kind;
    v.name = std::move(name);
    v.nr = nr;
    v.nc = nc;
    return v;
}

// A vector of n values that are already in the record.
Variable Column(const char *name, const double *values, int n)
{
    Variable v = Shaped(Variable::COLUMNS, name, n, 1);
    // The pointer is borrowed: the record must outlive the variable and keep this array where it
    // is.
    v.columns = {values};
    return v;
}

// An nr x nc variable of the given values, column by column (a vector by default).
Variable Values(const char *name, std::vector<double> values, int nc = 1)
{
    // The row count is the size divided by nc, so the size must be a multiple of nc. It has to be
    // taken before the values are moved out on the next line.
    Variable v = Shaped(Variable::VALUES, name, static_cast<int>(values.size()) / nc, nc);
    v.values = std::move(values);
    return v;
}

/* "br": one row per part of the line, the main line first and then each
 * branch, holding its first and last node number (counted from 1). */
Variable BranchTable(const Result *res)
{
    const int nb = res->num_branch;
    const size_t rows = static_cast<size_t>(nb) + 1;
    std::vector<double> table(2 * rows); // first nodes, then last nodes
    table[0] = 1;
    // A branch's start also ends the part before it, one node earlier. With 100 nodes and branches
    // starting at 61 and 81, rows is 3 and the table becomes 1, 61, 81, then 60, 80, 100.
    for (size_t r = 1; r < rows; r++) {
        table[rows + r - 1] = res->branch_starts[r - 1] - 1;
        table[r] = res->branch_starts[r - 1];
    }
    table[rows + rows - 1] = res->npoints;
    Variable v = Values("br", std::move(table), 2);
    Describe(v, BRANCH_AXIS, END_AXIS, Measure::number, "first and last node of the main line and of each branch");
    return v;
}

} // namespace

std::vector<Variable> StaticVariables(const Result *res, int global)
{
    std::vector<Variable> vars;
    if (res->depth_ref) {
        vars.push_back(Values("depth", {res->depth}));
        Describe(vars.back(), nullptr, nullptr, Measure::length, "water depth");
        vars.back().standard_name = "sea_floor_depth_below_sea_surface";
    }
    if (res->num_branch > 0)
        vars.push_back(BranchTable(res));
    // The arc length is written here, ahead of the other quantities, and the loop below passes
    // over its row so that it does not appear twice.
    vars.push_back(Column("s", res->s.get(), res->npoints));
    Describe(vars.back(), NODE_AXIS, nullptr, Measure::length, "arc length");
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        const char *name = QuantityName(q, global != 0, res->twoD != 0);
        // A row is also left out when it has no static values, no name in this frame and kind of
        // problem, or is not stored in the file.
        if (q == ARC_LENGTH || !QUANTITIES[q].has_static || name == nullptr || !QuantityStored(res, q))
            continue;
        vars.push_back(Column(name, res->statics[q].get(), res->npoints));
        Describe(vars.back(), NODE_AXIS, nullptr, MeasureOf(q, res->twoD != 0),
                 std::string(QuantityAbout(q, global != 0, res->twoD != 0)) + ", static solution");
    }
    return vars;
}

// The counts decide only lengths and shapes. For the same record and flags, two calls with
// different counts give the same variables in the same order, with the same snapshot places.
std::vector<Variable> DynamicVariables(const Result *res, int global, bool series, bool snapshots, const Counts &n)
{
    std::vector<Variable> vars;
    if (series) {
        std::vector<double> t(static_cast<size_t>(n.samples));
        // Each time is a product and not a running sum, so rounding does not build up: an interval
        // of 0.5 and 3 samples give 0, 0.5, 1. The count must not be negative, as it sizes the
        // vector above.
        for (int k = 0; k < n.samples; k++)
            t[static_cast<size_t>(k)] = k * res->sample_dt;
        vars.push_back(Values("nodes", std::vector<double>(res->output_nodes.begin(), res->output_nodes.end())));
        Describe(vars.back(), OUTPUT_NODE_AXIS, nullptr, Measure::number, "node numbers of the output nodes");
        vars.push_back(Values("t", std::move(t)));
        vars.back().per_record = true;
        Describe(vars.back(), SAMPLE_AXIS, nullptr, Measure::time, "time of each sample").standard_name = "time";
        vars.push_back(Values("dt", {res->sample_dt}));
        Describe(vars.back(), nullptr, nullptr, Measure::time, "interval between samples");
    }
    if (snapshots) {
        vars.push_back(Values("snap_dt", {res->snap_dt}));
        Describe(vars.back(), nullptr, nullptr, Measure::time, "interval between snapshots");
    }
    // This count runs on across groups: if one group gives three snapshot variables and the next
    // two, they take places 0 to 2 and 3 to 4.
    size_t snapshot = 0;
    // Group by group: its time series, then its snapshots.
    for (size_t first = 0; first < QUANTITY_COUNT;) {
        const int group = QUANTITIES[first].group;
        size_t end = first;
        // A group is a run of neighbouring rows, so its rows must stay together in the table; a
        // group split in two would be handled as two groups.
        while (end < QUANTITY_COUNT && QUANTITIES[end].group == group)
            end++;
        // The first row answers for its whole group, so all rows of a group must agree on being
        // dynamic and stored.
        const bool wanted = QUANTITIES[first].dynamic && QuantityStored(res, first);
        for (bool snap : {false, true}) {
            if (!wanted || !(snap ? snapshots : series))
                continue;
            for (size_t q = first; q < end; q++) {
                const char *name = QuantityName(q, global != 0, res->twoD != 0);
                if (name == nullptr)
                    continue;
                Variable v = Shaped(snap ? Variable::SNAPSHOTS : Variable::COLUMNS,
                                    std::string(name) + (snap ? "_s" : "_t"), 0, 0);
                v.per_record = true;
                const std::string about = QuantityAbout(q, global != 0, res->twoD != 0);
                if (snap)
                    Describe(v, NODE_AXIS, SNAPSHOT_AXIS, MeasureOf(q, res->twoD != 0), about + " in the snapshots");
                else
                    Describe(v, SAMPLE_AXIS, OUTPUT_NODE_AXIS, MeasureOf(q, res->twoD != 0),
                             about + " at the output nodes");
                // This only marks the variable; VariableAttributes adds the words to the long
                // name, and only when the run was made without totals.
                v.change_unless_totals = QUANTITIES[q].held != Held::alone;
                if (snap) {
                    // No element pointers are set for snapshots: q and the snapshot place tell the
                    // taker of the frames which values belong here.
                    v.nr = res->npoints;
                    v.nc = n.frames;
                    v.q = q;
                    v.snapshot = snapshot++;
                } else {
                    v.nr = n.samples;
                    v.nc = res->num_output_nodes;
                    const Series &t = res->series[q];
                    // The row pointers hold only until the series grows, since its rows may then
                    // move. While the series is empty, columns stays empty even though nr and nc
                    // are set.
                    if (t)
                        v.columns.assign(t.rows(), t.rows() + res->num_output_nodes);
                }
                vars.push_back(std::move(v));
            }
        }
        first = end;
    }
    if (res->buoy_dt > 0) {
        vars.push_back(Values("buoy_dt", {res->buoy_dt}));
        Describe(vars.back(), nullptr, nullptr, Measure::time, "interval between buoy-motion samples");
        for (size_t c = 0; c < 6; c++) {
            // A channel without an array still gets its variable, with no rows and a null column
            // pointer, so the six names are present whenever there is buoy motion.
            vars.push_back(Column(BUOY_CHANNELS[c], res->buoy[c].get(), res->buoy[c] != nullptr ? n.buoy : 0));
            vars.back().per_record = true;
            // The first three channels are displacements, kept in metres even with -ft; the other
            // three are rotations.
            Describe(vars.back(), BUOY_AXIS, nullptr, c < 3 ? Measure::metre : Measure::angle,
                     std::string("buoy ") + BUOY_CHANNELS[c]);
        }
    }
    return vars;
}

namespace {

// The unit of a measure under the options, as UDUNITS spells it.
const char *UnitOf(Measure measure, bool lbs, bool ft)
{
    switch (measure) {
    case Measure::number:
    case Measure::one:
        return "1";
    case Measure::length:
        return ft ? "ft" : "m";
    case Measure::velocity:
        return ft ? "ft s-1" : "m s-1";
    case Measure::force:
        return lbs ? "lbf" : "N";
    case Measure::moment:
        // The two options act independently: -lbs alone gives "lbf m", -ft alone "N ft".
        return lbs ? (ft ? "lbf ft" : "lbf m") : (ft ? "N ft" : "N m");
    case Measure::time:
        return "s";
    case Measure::angle:
        return "rad";
    case Measure::metre:
        return "m";
    }
    // Reached only by a value outside the enumeration, since every measure returns from the
    // switch.
    return "1";
}

const char *YesNo(bool b) { return b ? "yes" : "no"; }

} // namespace

std::vector<Attribute> VariableAttributes(const Variable &v, const RunFacts &facts)
{
    std::vector<Attribute> attributes = {
        {"units", UnitOf(v.measure, facts.lbs, facts.ft)},
        {"long_name", v.about + (v.change_unless_totals && !facts.totals ? ", change from the static solution" : "")},
    };
    if (v.standard_name != nullptr)
        attributes.push_back({"standard_name", v.standard_name});
    return attributes;
}

std::vector<Attribute> FileAttributes(const RunFacts &facts, const std::string &ending)
{
    std::vector<Attribute> attributes = {
        {"Conventions", "CF-1.8"},
        {"title", facts.title},
        {"source", facts.source},
        {"history", facts.history},
        {"program", facts.program},
        {"program_version", facts.version},
        {"global", YesNo(facts.global)},
        {"totals", YesNo(facts.totals)},
        {"length_unit", UnitOf(Measure::length, facts.lbs, facts.ft)},
        {"force_unit", UnitOf(Measure::force, facts.lbs, facts.ft)},
        {"complete", YesNo(ending.empty())},
    };
    // "complete" and "ending" both follow from the same string, so a file that says "no" also
    // carries the reason.
    if (!ending.empty())
        attributes.push_back({"ending", ending});
    return attributes;
}
