/*
 * fromresult: a run's layout from the reader's record (see fromresult.h).
 */
#include "layout/fromresult.h"

#include <algorithm>
#include <climits>

namespace {

// The buoy-motion channels, in the order of the record's buoy arrays.
const char *const BUOY_CHANNELS[6] = {"surge", "sway", "heave", "roll", "pitch", "yaw"};

// What a dynamic run has.
bool HasSeries(const Result *res) { return res->nsamples != 0 && res->num_output_nodes != 0; }
// Both the interval and the number of steps must be nonzero. DynamicVariables, LayoutOf and
// TakeFound all ask here, so the variables, the axes and the counts agree on whether the run has
// snapshots.
bool HasSnapshots(const Result *res) { return res->snap_dt != 0 && res->nsteps != 0; }
// The interval alone decides, so a run with a positive interval and no buoy samples still gets its
// buoy variables, with a count of 0.
bool HasBuoy(const Result *res) { return res->buoy_dt > 0; }

// A length known when the layout is made, whatever the counts of records turn out to be.
Extent Fixed(int n) { return {Extent::fixed, n}; }
// A length looked up in a Counts when it is asked for, so that one layout serves both the counts
// promised and the counts found.
Extent Counting(Extent::Of of) { return {of, 0}; }

// What the values of row q measure.
Measure MeasureOf(size_t q, bool twoD)
{
    const Quantity &row = QUANTITIES[q];
    // The group is tested before the unit, as no case of the unit switch below gives a velocity.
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
    // A quantity without a unit is an angle only in a 2D run and only when its row has a
    // plane_name; otherwise it is a plain number.
    return twoD && row.plane_name != nullptr ? Measure::angle : Measure::one;
}

// A variable of the given source and shape, its elements still to be named.
Variable Shaped(Variable::Source source, std::string name, Extent rows, Extent cols)
{
    Variable v;
    v.source = source;
    v.name = std::move(name);
    v.rows = rows;
    v.cols = cols;
    return v;
}

// Gives v its axes, what it measures and its long name.
Variable &Describe(Variable &v, const char *rows, const char *cols, Measure measure, std::string about)
{
    v.axes[0] = rows;
    v.axes[1] = cols;
    v.measure = measure;
    v.about = std::move(about);
    // Returning v lets the caller set one more field in the same statement, as "t" does with its
    // standard_name.
    return v;
}

// A vector of n values that are already in the record.
Variable Column(const char *name, const double *values, int n)
{
    Variable v = Shaped(Variable::VALUES, name, Fixed(n), Fixed(1));
    // The span points into the record and copies nothing, so the record must outlive the variable.
    // A null array gives an empty span while the shape still says n rows; Variable::Column then
    // returns the shorter of the two.
    v.columns = {std::span<const double>(values, values != nullptr ? static_cast<size_t>(std::max(n, 0)) : 0)};
    return v;
}

// An nr x nc variable of the given values, column by column (a vector by default).
Variable Values(const char *name, std::vector<double> values, int nc = 1)
{
    // The rows follow from the number of values, which must be a multiple of nc: 6 values in 2
    // columns make 3 rows. The size has to be read here, before the values are moved away.
    const int nr = static_cast<int>(values.size()) / nc;
    Variable v = Shaped(Variable::VALUES, name, Fixed(nr), Fixed(nc));
    v.values = std::move(values);
    return v;
}

/* "br": one row per part of the line, the main line first and then each
 * branch, holding its first and last node number (counted from 1). */
Variable BranchTable(const Result *res)
{
    const int nb = res->num_branch;
    const size_t rows = static_cast<size_t>(nb) + 1;
    // With 10 nodes and branches starting at nodes 5 and 8 there are 3 rows, and the table becomes
    // 1, 5, 8 (first nodes) and then 4, 7, 10 (last nodes).
    std::vector<double> table(2 * rows); // first nodes, then last nodes
    table[0] = 1;
    for (size_t r = 1; r < rows; r++) {
        // A part ends at the node before the next part's start, which takes the starts to be in
        // ascending order.
        table[rows + r - 1] = res->branch_starts[r - 1] - 1;
        table[r] = res->branch_starts[r - 1];
    }
    // The last part has no start after it to end it, so it runs to the last node of the run.
    // Without branches the main line is that part.
    table[rows + rows - 1] = res->npoints;
    Variable v = Values("br", std::move(table), 2);
    Describe(v, BRANCH_AXIS, END_AXIS, Measure::number, "first and last node of the main line and of each branch");
    return v;
}

// The static variables in file order: "depth" (when depth_ref is set), "br" (a line with
// branches), "s", and then the quantities in the order of their table.
std::vector<Variable> StaticVariables(const Result *res, bool global)
{
    const bool twoD = res->twoD != 0;
    std::vector<Variable> vars;
    if (res->depth_ref) {
        vars.push_back(Values("depth", {res->depth}));
        Describe(vars.back(), nullptr, nullptr, Measure::length, "water depth");
        vars.back().standard_name = "sea_floor_depth_below_sea_surface";
    }
    if (res->num_branch > 0)
        vars.push_back(BranchTable(res));
    // The arc length is added by hand under its fixed name, and the loop below skips its row so
    // that it is not written twice.
    vars.push_back(Column("s", res->s.get(), res->npoints));
    Describe(vars.back(), NODE_AXIS, nullptr, Measure::length, "arc length");
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        const char *name = QuantityName(q, global, twoD);
        // A row without a name has no component to show in this frame or in a 2D run, and a row
        // the record does not store has no values to point at.
        if (q == ARC_LENGTH || !QUANTITIES[q].has_static || name == nullptr || !QuantityStored(res, q))
            continue;
        vars.push_back(Column(name, res->statics[q].get(), res->npoints));
        vars.back().q = q;
        // This flag makes VariableAttributes state which way is positive.
        vars.back().vertical = q == VERTICAL;
        Describe(vars.back(), NODE_AXIS, nullptr, MeasureOf(q, twoD),
                 std::string(QuantityAbout(q, global, twoD, res->depth_ref != 0)) + ", static solution");
    }
    return vars;
}

/* The variables of the dynamic records in file order: "nodes", "t" and
 * "dt" (a run with time series), "snap_dt" (a run with snapshots), per
 * stored group its "_t" and then its "_s" variables, and "buoy_dt" with
 * the six buoy channels (a run with buoy motion). */
std::vector<Variable> DynamicVariables(const Result *res, bool global, size_t &slots)
{
    const bool twoD = res->twoD != 0;
    const bool series = HasSeries(res), snapshots = HasSnapshots(res);
    std::vector<Variable> vars;
    if (series) {
        // The node numbers are integers in the record and are copied into doubles here, as a
        // variable's values are doubles.
        vars.push_back(Values("nodes", std::vector<double>(res->output_nodes.begin(), res->output_nodes.end())));
        Describe(vars.back(), OUTPUT_NODE_AXIS, nullptr, Measure::number, "node numbers of the output nodes");
        vars.back().coordinate_of = OUTPUT_NODE_AXIS;
        // Only the step is kept for "t": the number of samples is not settled until the reading is
        // done, and Variable::Elements works out the times from the count it is given.
        Variable t = Shaped(Variable::TIMES, "t", Counting(Extent::samples), Fixed(1));
        t.step = res->sample_dt;
        Describe(t, SAMPLE_AXIS, nullptr, Measure::time, "time of each sample").standard_name = "time";
        t.coordinate_of = SAMPLE_AXIS;
        vars.push_back(std::move(t));
        vars.push_back(Values("dt", {res->sample_dt}));
        Describe(vars.back(), nullptr, nullptr, Measure::time, "interval between samples");
    }
    if (snapshots) {
        vars.push_back(Values("snap_dt", {res->snap_dt}));
        Describe(vars.back(), nullptr, nullptr, Measure::time, "interval between snapshots");
    }
    // The count starts again from 0 here and ends as the number of snapshot variables, which
    // LayoutOf keeps in the layout and FrameValues uses as the size of its list.
    slots = 0;
    // Group by group: its time series, then its snapshots.
    for (size_t first = 0; first < QUANTITY_COUNT;) {
        // A group is a stretch of neighbouring rows with the same group number, so the rows of one
        // group must stay together in the table; apart, they would be handled as two groups.
        const int group = QUANTITIES[first].group;
        size_t end = first;
        while (end < QUANTITY_COUNT && QUANTITIES[end].group == group)
            end++;
        // The first row answers for its whole group, so the rows of a group must agree on being
        // dynamic and on being stored.
        const bool wanted = QUANTITIES[first].dynamic && QuantityStored(res, first);
        // Two passes over the same rows put all the "_t" variables of a group before its "_s"
        // variables.
        for (bool snap : {false, true}) {
            if (!wanted || !(snap ? snapshots : series))
                continue;
            for (size_t q = first; q < end; q++) {
                const char *name = QuantityName(q, global, twoD);
                if (name == nullptr)
                    continue;
                const std::string about = QuantityAbout(q, global, twoD, res->depth_ref != 0);
                Variable v;
                if (snap) {
                    v = Shaped(Variable::FRAMES, std::string(name) + "_s", Fixed(res->npoints),
                               Counting(Extent::frames));
                    // Slots are numbered in the order the snapshot variables are added, without
                    // gaps, so that a slot is also the position of the variable's pointer in
                    // FrameValues.
                    v.slot = slots++;
                    Describe(v, NODE_AXIS, SNAPSHOT_AXIS, MeasureOf(q, twoD), about + " in the snapshots");
                } else {
                    v = Shaped(Variable::SERIES, std::string(name) + "_t", Counting(Extent::samples),
                               Fixed(res->num_output_nodes));
                    Describe(v, SAMPLE_AXIS, OUTPUT_NODE_AXIS, MeasureOf(q, twoD), about + " at the output nodes");
                }
                v.q = q;
                v.vertical = q == VERTICAL;
                // When the run is not converted to totals, VariableAttributes adds to the long
                // name of such a variable that it is a change from the static solution.
                v.change_unless_totals = QUANTITIES[q].held != Held::alone;
                vars.push_back(std::move(v));
            }
        }
        first = end;
    }
    if (HasBuoy(res)) {
        vars.push_back(Values("buoy_dt", {res->buoy_dt}));
        Describe(vars.back(), nullptr, nullptr, Measure::time, "interval between buoy-motion samples");
        for (size_t c = 0; c < 6; c++) {
            Variable v = Shaped(Variable::SERIES, BUOY_CHANNELS[c], Counting(Extent::buoy), Fixed(1));
            // Here q is the number of a buoy channel, not a row of the quantity table; TakeFound
            // tells the two apart by the extent of the rows.
            v.q = c;
            // The first three channels are displacements, given in metres even when the run's
            // lengths are in feet; the other three are rotations.
            Describe(v, BUOY_AXIS, nullptr, c < 3 ? Measure::metre : Measure::angle,
                     std::string("buoy ") + BUOY_CHANNELS[c]);
            vars.push_back(std::move(v));
        }
    }
    return vars;
}

// A numbered axis: each element's number.
Axis Numbered(const char *name, std::vector<int> numbers, const char *about)
{
    Axis a;
    a.name = name;
    a.length = Fixed(static_cast<int>(numbers.size()));
    a.numbers = std::move(numbers);
    a.about = about;
    return a;
}

// n numbers from `from` on.
std::vector<int> NumbersFrom(int n, int from)
{
    // A negative n gives an empty list instead of a huge size. For n = 3 and from = 0 the numbers
    // are 0, 1, 2.
    std::vector<int> numbers(static_cast<size_t>(std::max(n, 0)));
    for (size_t i = 0; i < numbers.size(); i++)
        numbers[i] = from + static_cast<int>(i);
    return numbers;
}

// An axis of times that keeps only its step, as its length depends on the count of records.
Axis Timed(const char *name, Extent::Of of, double step, const char *about)
{
    Axis a;
    a.name = name;
    a.length = Counting(of);
    a.step = step;
    a.about = about;
    return a;
}

} // namespace

// Puts the layout together in steps: the facts, the static variables and their axes for every run,
// then the dynamic variables, their axes and the counts for a dynamic run only.
RunLayout LayoutOf(const Result *res, const RunFacts &facts, std::optional<Counts> bound)
{
    RunLayout layout;
    layout.facts = facts;
    // The title and depth_ref come from the record and replace whatever the caller set in facts.
    layout.facts.title = res->title;
    layout.facts.depth_ref = res->depth_ref != 0;
    layout.npoints = res->npoints;
    layout.statics = StaticVariables(res, facts.global);
    layout.axes.push_back(Numbered(NODE_AXIS, NumbersFrom(res->npoints, 1), "node number"));
    if (res->num_branch > 0) {
        // One more than the branches, as number 0 is the main line; this must match the rows of
        // BranchTable.
        layout.axes.push_back(Numbered(BRANCH_AXIS, NumbersFrom(res->num_branch + 1, 0),
                                       "part of the line: 0 the main line, then each branch"));
        Axis end;
        end.name = END_AXIS;
        end.length = Fixed(2);
        end.coordinate = false;
        layout.axes.push_back(end);
    }
    layout.dynamic = res->dynamic != 0;
    // A static run stops here, before anything that is read from the dynamic header.
    if (!layout.dynamic)
        return layout;
    // This call also sets the number of slots, as a by-product of naming the snapshot variables.
    layout.dynamics = DynamicVariables(res, facts.global, layout.slots);
    if (HasSeries(res)) {
        layout.axes.push_back(Numbered(OUTPUT_NODE_AXIS, res->output_nodes, "node number of each output node"));
        layout.axes.push_back(Timed(SAMPLE_AXIS, Extent::samples, res->sample_dt, "time of each sample"));
    }
    if (HasSnapshots(res))
        layout.axes.push_back(Timed(SNAPSHOT_AXIS, Extent::frames, res->snap_dt, "time of each snapshot"));
    if (HasBuoy(res))
        layout.axes.push_back(Timed(BUOY_AXIS, Extent::buoy, res->buoy_dt, "time of each buoy-motion sample"));
    // A kind the run does not have promises 0 records whatever its header field says: samples
    // without output nodes, for example, count as none.
    layout.promised = {HasSeries(res) ? res->nsamples : 0, HasSnapshots(res) ? res->nsteps : 0,
                       HasBuoy(res) ? res->nbuoy : 0};
    layout.bound = bound;
    return layout;
}

// Divides the bytes left in the input by the size of one record of each kind. The sizes depend on
// numvars and the node counts, so the headers must have been read.
std::optional<Counts> InputBound(const Result *res, const ResultsInput *in)
{
    const long long most = ResultsInputMostData(in);
    if (most < 0)
        return std::nullopt;
    const long long at = ResultsInputOffset(in);
    // An offset that is negative or at the end of the data or beyond leaves no room, and the test
    // keeps the unsigned difference from wrapping round.
    const unsigned long long room = at >= 0 && at < most ? static_cast<unsigned long long>(most - at) : 0;
    const unsigned long long values = static_cast<unsigned long long>(res->numvars) * sizeof(double);
    // The result is capped at INT_MAX to fit a count. The record sizes passed below all start from
    // 1, so the division is never by zero.
    auto fit = [room](unsigned long long record_bytes) {
        return static_cast<int>(std::min<unsigned long long>(INT_MAX, room / record_bytes));
    };
    // With 10 values per node and 100 nodes a frame takes 1 + 100 x 80 = 8001 bytes, so 80010
    // bytes of room hold at most 10 frames.
    return Counts{fit(1 + static_cast<unsigned long long>(res->num_output_nodes) * values),
                  fit(1 + static_cast<unsigned long long>(res->npoints) * values), fit(1 + 6 * sizeof(double))};
}

// The pointers lead into the record's current arrays and are good only for the frame now in them;
// FrameBatcher::Take copies the values out.
std::vector<const double *> FrameValues(const RunLayout &layout, const Result *res)
{
    std::vector<const double *> values(layout.slots, nullptr);
    for (const Variable &v : layout.dynamics)
        if (v.source == Variable::FRAMES)
            values[v.slot] = res->current[v.q].get();
    return values;
}

void TakeFound(RunLayout &layout, const Result *res)
{
    // The counts found must be set before the loop, which sizes each column by them.
    layout.found = {HasSeries(res) ? res->samples_found : 0, HasSnapshots(res) ? res->frames_found : 0,
                    HasBuoy(res) ? res->buoy_found : 0};
    for (Variable &v : layout.dynamics) {
        if (v.source != Variable::SERIES)
            continue;
        const size_t rows = static_cast<size_t>(std::max(v.Rows(layout.found), 0));
        const int cols = v.Cols(layout.found);
        // Both forms are emptied first, as Variable::Elements prefers columns over values and
        // leftovers would hide the zeros set below.
        v.columns.clear();
        v.values.clear();
        const bool buoy = v.rows.of == Extent::buoy;
        const bool held = buoy ? res->buoy[v.q] != nullptr : static_cast<bool>(res->series[v.q]);
        // A series with fewer samples than were found is replaced by zeros as a whole, since a
        // span of all the rows would run past its end.
        if (!held || (!buoy && res->series[v.q].length() < static_cast<int>(rows))) {
            // Samples the record never kept are zero, as the reader leaves them.
            v.values.assign(rows * static_cast<size_t>(std::max(cols, 0)), 0.0);
            continue;
        }
        // Each column is a view into the record, with no copy made; a buoy variable has one
        // column, its channel.
        for (int c = 0; c < cols; c++)
            v.columns.emplace_back(buoy ? res->buoy[v.q].get() : res->series[v.q][static_cast<size_t>(c)], rows);
    }
}
