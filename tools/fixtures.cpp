/*
 * fixtures: runs described and built with the results-file writer (see
 * fixtures.h).
 */
#include "fixtures.h"

#include "quantity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Turns a RunPlan into the bytes of a results file. BuildRun writes the header and the static
// records, then, for a dynamic plan, the dynamic header and the records that Schedule lays out,
// asking the plan's values and buoy callbacks for the numbers. Record widths come from the row
// lists of the plan's map, the same map HeaderOf puts in the header, so the two agree. FromRules,
// BuoyFromRules, ComponentValue and ComponentBuoy are sources for those callbacks. The names below
// stand in channel order: BuoyFromRules uses a name's index as its channel number.
const char *const BUOY_CHANNELS[6] = {"surge", "sway", "heave", "roll", "pitch", "yaw"};

// Instants of a run of the given duration sampled every dt: duration / dt
// rounded half up, plus one for the instant 0; none when dt is not
// greater than 0.
int Count(double dt, double duration)
{
    // With dt 0.5 and duration 20 this is int(40.5) + 1 = 41. The last instant can lie past the
    // end: duration 0.8 gives int(2.1) + 1 = 3, the third at 1.0.
    return dt > 0 ? static_cast<int>((0.5 * dt + duration) / dt) + 1 : 0;
}

int Written(int count, int declared) { return count == DECLARED ? declared : count; }

// The rules of one table, one per quantity row (all zero for a row no rule names).
std::vector<Rule> ByRow(const std::vector<Rule> &rules)
{
    std::vector<Rule> rows(QUANTITY_COUNT, Rule{""});
    // A later rule for the same row replaces the earlier one, and an unknown name throws from
    // RowNamed.
    for (const Rule &r : rules)
        rows[RowNamed(r.name)] = r;
    return rows;
}

double Apply(const Rule &r, int i, int k)
{
    // The terms that are there, in order; none gives 0.
    double v = 0;
    // The first term is assigned, not added to v, because 0.0 + -0.0 is +0.0 and the sign of a -0
    // term would be lost.
    bool any = false;
    auto add = [&](double term) {
        v = any ? v + term : term;
        any = true;
    };
    if (r.base != 0)
        add(r.base);
    if (r.per_node != 0)
        add(r.per_node * i);
    // For a static value k is AT_REST, which is -1, so a per_instant of 2 in an at-rest rule
    // lowers the value by 2.
    if (r.per_instant != 0)
        add(r.per_instant * k);
    return v;
}

} // namespace

int RunPlan::declared_samples() const
{
    // Without output nodes a sample would have no records, so none is declared whatever sample_dt
    // is.
    return dynamic != 0 && !d.output_nodes.empty() ? Count(d.sample_dt, d.duration) : 0;
}

int RunPlan::declared_snapshots() const { return dynamic != 0 ? Count(d.snap_dt, d.duration) : 0; }

int RunPlan::declared_buoys() const { return dynamic == 2 ? Count(d.buoy_dt, d.duration) : 0; }

int RunPlan::samples_written() const { return Written(samples, declared_samples()); }

int RunPlan::snapshots_written() const { return Written(snapshots, declared_snapshots()); }

int RunPlan::buoys_written() const { return Written(buoys, declared_buoys()); }

size_t RowNamed(const char *name)
{
    const size_t q = QuantityNamed(name, false, false);
    // QUANTITY_COUNT means not found and is one past the last row, so it must not get out as an
    // index.
    if (q == QUANTITY_COUNT)
        throw std::invalid_argument(std::string("no quantity is named ") + name);
    return q;
}

ResultsHeader HeaderOf(const RunPlan &run)
{
    ResultsHeader h;
    h.flags = run.flags;
    h.dynamic = run.dynamic;
    h.input = run.input;
    h.num_nodes = run.nodes;
    h.title = run.title;
    h.depth = run.depth;
    h.output_map = run.map;
    h.branch_starts = run.branch_starts;
    return h;
}

std::vector<double> StaticRecord(const RunPlan &run, int i)
{
    std::vector<double> v;
    for (size_t q : static_record_rows(run.map))
        v.push_back(run.values(q, i, AT_REST));
    return v;
}

std::vector<double> DynamicRecord(const RunPlan &run, int i, int k)
{
    std::vector<double> v;
    for (size_t q : dynamic_record_rows(run.map))
        v.push_back(run.values(q, i, k));
    return v;
}

std::vector<std::vector<double>> SampleRecords(const RunPlan &run, int k)
{
    std::vector<std::vector<double>> records;
    // Output nodes are numbered from 1, the nodes of the value callback from 0.
    for (int n : run.d.output_nodes)
        records.push_back(DynamicRecord(run, n - 1, k));
    return records;
}

std::vector<std::vector<double>> FrameRecords(const RunPlan &run, int k)
{
    std::vector<std::vector<double>> records;
    for (int i = 0; i < run.nodes; i++)
        records.push_back(DynamicRecord(run, i, k));
    return records;
}

std::array<double, 6> BuoyRecord(const RunPlan &run, int k)
{
    std::array<double, 6> motion;
    for (int c = 0; c < 6; c++)
        motion[static_cast<size_t>(c)] = run.buoy(c, k);
    return motion;
}

std::vector<Instant> Schedule(const RunPlan &run)
{
    const int counts[3] = {run.samples_written(), run.snapshots_written(), run.buoys_written()};
    std::vector<Instant> instants;
    if (run.order == Order::rounds) {
        // The kind with the most records sets the number of rounds: counts 3, 1, 0 give three
        // instants, with a snapshot only at the first.
        const int rounds = std::max({counts[0], counts[1], counts[2]});
        for (int n = 0; n < rounds; n++)
            instants.push_back({n, std::numeric_limits<double>::quiet_NaN(), n < counts[0], n < counts[1],
                                n < counts[2]});
        return instants;
    }
    /* The next record of each kind falls at its number times its interval.
     * Each instant is the earliest of those still to come (the first kind's
     * on a tie); a record within a billionth of its interval of it falls on
     * it too. */
    const double dts[3] = {run.d.sample_dt, run.d.snap_dt, run.d.buoy_dt};
    int next[3] = {0, 0, 0};
    // Multiplying afresh, rather than summing intervals, keeps rounding errors from building up
    // over a long run.
    auto time = [&](int g) { return static_cast<double>(next[g]) * dts[g]; };
    // The number counts instants, not records of a kind: with sample_dt 2 and buoy_dt 3, times 0,
    // 2, 3, 4 are instants 0 to 3, so the third sample takes its values at instant 3.
    for (int number = 0;; number++) {
        int first = -1;
        for (int g = 0; g < 3; g++)
            if (next[g] < counts[g] && (first < 0 || time(g) < time(first)))
                first = g;
        if (first < 0)
            break;
        const double t = time(first);
        bool on[3];
        // With intervals 0.1 and 0.3, 3 * 0.1 comes out slightly above 0.3, and the tolerance
        // keeps both records on one instant. The test g == first makes at least one kind advance
        // on each pass, whatever its interval, so the loop ends.
        for (int g = 0; g < 3; g++)
            on[g] = next[g] < counts[g] && (g == first || std::fabs(time(g) - t) <= 1e-9 * dts[g]);
        instants.push_back({number, t, on[0], on[1], on[2]});
        for (int g = 0; g < 3; g++)
            next[g] += on[g] ? 1 : 0;
    }
    return instants;
}

ResultsFile BuildRun(const RunPlan &run, std::vector<Mark> *marks)
{
    ResultsFile f;
    // Must be called before the section is written, since the current size is then its offset,
    // counted in uncompressed bytes. Marks are appended; the caller's vector is not cleared.
    auto begin = [&](char kind) {
        if (marks != nullptr)
            marks->push_back({f.bytes.size(), kind});
    };
    begin('H');
    f.header(HeaderOf(run));
    for (int i = 0; i < run.nodes; i++) {
        begin('S');
        f.static_record(StaticRecord(run, i));
    }
    // A static run ends here, so record counts set in its plan have no effect.
    if (run.dynamic == 0)
        return f;
    begin('D');
    f.dynamic_header(run.d);
    for (const Instant &at : Schedule(run)) {
        if (at.sample) {
            begin('t');
            f.sample(SampleRecords(run, at.number));
        }
        if (at.snapshot) {
            begin('s');
            // Only the values shift by snapshot_instant; the snapshot keeps its place among the
            // records.
            f.snapshot(FrameRecords(run, at.number + run.snapshot_instant));
        }
        if (at.buoy) {
            begin('b');
            f.buoy(BuoyRecord(run, at.number));
        }
    }
    return f;
}

ValueFn FromRules(const std::vector<Rule> &at_rest, const std::vector<Rule> &moving)
{
    // Both tables are built now and owned by the returned function, so a wrong name throws here
    // and not when a value is first asked for.
    return [rest = ByRow(at_rest), dynamic = ByRow(moving)](size_t q, int i, int k) {
        return Apply(k == AT_REST ? rest[q] : dynamic[q], i, k);
    };
}

BuoyFn BuoyFromRules(const std::vector<Rule> &channels)
{
    std::array<Rule, 6> rules;
    rules.fill(Rule{""});
    for (const Rule &r : channels) {
        const auto c = std::find_if(std::begin(BUOY_CHANNELS), std::end(BUOY_CHANNELS),
                                    [&](const char *name) { return std::strcmp(name, r.name) == 0; });
        if (c == std::end(BUOY_CHANNELS))
            throw std::invalid_argument(std::string("no buoy channel is named ") + r.name);
        rules[static_cast<size_t>(c - std::begin(BUOY_CHANNELS))] = r;
    }
    // Node 0 is passed, so a per_node term adds nothing.
    return [rules](int c, int k) { return Apply(rules[static_cast<size_t>(c)], 0, k); };
}

double ComponentValue(size_t q, int i, int k)
{
    const int g = QUANTITIES[q].group, c = QUANTITIES[q].component;
    // For a position row with c = 1 at node 2 the static value is 200 + 2 + 0.5 = 202.5; at
    // instant 3 it is 202.5 + 0.25 * 4 * 2 = 204.5.
    if (k == AT_REST) {
        switch (g) {
        case 0: return 10.0 * i;
        case MAP_POSITIONS: return 100 * (c + 1) + i + 0.5;
        case MAP_FORCES: return 1000 * (c + 1) + 3 * i;
        case MAP_MOMENTS: return 5000 * (c + 1) + 7 * i;
        case MAP_EULER: return 0.1 * (c + 1) + 0.01 * i;
        default: return 0;
        }
    }
    switch (g) {
    case MAP_POSITIONS: return ComponentValue(q, i, AT_REST) + 0.25 * (k + 1) * (c + 1);
    case MAP_VELOCITIES: return 0.5 * (c + 1) + k + 0.1 * i;
    case MAP_FORCES: return 2 * (k + 1) + c + i;
    case MAP_MOMENTS: return 3 * (k + 1) + c + 0.5 * i;
    case MAP_EULER: return ComponentValue(q, i, AT_REST) + 0.001 * (k + 1) * (c + 1);
    default: return 0;
    }
}

double ComponentBuoy(int c, int k) { return 10 * c + 0.5 * k; }
