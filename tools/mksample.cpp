/*
 * mksample: writes a plausible results file of a moored line.
 *
 * The run is a catenary mooring line in 100 m of water, anchored on the sea
 * bed and held at the surface by a buoy, with a short pendant branch hanging
 * from its middle.  The static solution is the catenary itself (tension
 * sqrt(H^2 + (w s)^2)); the dynamic run moves the buoy in a slow surge and
 * heave and lets the line follow, so every group of values changes smoothly
 * and compresses like real results.  The bundled example and the benchmark
 * files are made with it.  The file is laid out and written by the fixture
 * module, which asks for each quantity of each node at each instant.
 *
 *   mksample [-nodes N] [-branch N] [-duration s] [-sample_dt s] [-snap_dt s]
 *            [-buoy_dt s] [-outputs N] [-twoD] [-static] [-plain] -out file
 */
#include "errtxt.h"
#include "fixtures.h"
#include "options.h"
#include "quantity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const double PI = 3.14159265358979323846;

struct Run {
    int main_nodes = 40;
    int branch_nodes = 10;
    double duration = 20;
    double sample_dt = 0.5;
    double snap_dt = 5;
    double buoy_dt = 1;
    int outputs = 4;
    bool twoD = false;
    bool dynamic = true;
};

// State of one node at one instant.
struct NodeState {
    double s;
    double vertical, x, y;       // position (vertical is a depth)
    double u, v, w;              // velocity
    double T, Sn, Sb;            // force
    double Mt, Mn, Mb;           // moment
    double b0, b1, b2, b3;       // Euler parameters
};

const double DEPTH = 100;     // m
const double H = 2.0e5;       // horizontal tension, N
const double WEIGHT = 800;    // submerged weight per metre, N/m

/* The line's nodes at time t (t < 0: the static solution).  The main line
 * runs from the anchor up to the buoy; the branch hangs from its middle. */
std::vector<NodeState> LineAt(const Run &run, double t)
{
    const double a = H / WEIGHT;
    const bool moving = t >= 0;
    const double surge = moving ? 2.0 * std::sin(2 * PI * t / 12.0) : 0;
    const double heave = moving ? 0.8 * std::sin(2 * PI * t / 8.0) : 0;
    const double surge_rate = moving ? 2.0 * 2 * PI / 12.0 * std::cos(2 * PI * t / 12.0) : 0;
    const double heave_rate = moving ? 0.8 * 2 * PI / 8.0 * std::cos(2 * PI * t / 8.0) : 0;
    std::vector<NodeState> nodes;

    auto add = [&](double s, double xh, double height, double share, double dz, double dx, double tension) {
        NodeState n{};
        n.s = s;
        n.x = xh + share * surge;
        n.vertical = DEPTH - height - share * heave; // a depth: positive downwards
        n.y = 0; // the line moves in its vertical plane
        n.u = share * surge_rate;
        n.v = -share * heave_rate;
        n.T = tension * (1 + 0.02 * share * surge);
        n.Sn = 0.01 * tension * share;
        n.Mb = 40 * share * std::sin(s / 30);
        // Quarter-turn style rotation about the third axis, from vertical to tangent.
        const double phi = std::atan2(dx, -dz);
        n.b0 = run.twoD ? phi : std::cos(phi / 2);
        n.b3 = run.twoD ? 0 : std::sin(phi / 2);
        return n;
    };

    // Main line: a catenary whose lowest point is the anchor, rising to the buoy.
    const double reach = a * std::acosh(1 + DEPTH / a);
    const double length = a * std::sinh(reach / a);
    for (int i = 0; i < run.main_nodes; i++) {
        double xs = reach * i / (run.main_nodes - 1);
        double u = xs / a;
        double s = a * std::sinh(u);
        // The lower part of the line rests in the anchor's hold and does not move.
        double share = std::max(0.0, (s / length - 0.3) / 0.7);
        nodes.push_back(add(s, xs, a * (std::cosh(u) - 1), share, std::sinh(u), 1.0, H * std::cosh(u)));
    }
    // Branch: a pendant hanging straight down from the middle node.
    const NodeState top = nodes[static_cast<size_t>(run.main_nodes / 2)];
    for (int i = 0; i < run.branch_nodes; i++) {
        double drop = 2.0 * (i + 1);
        NodeState n = add(drop, top.x, 0, 0.5, -1.0, 0.0, 5.0e3 - 200 * drop);
        n.x = top.x;
        n.vertical = top.vertical + drop;
        nodes.push_back(n);
    }
    return nodes;
}

// The field of a node's state that holds each quantity, by its name.
const struct {
    const char *name;
    double NodeState::*field;
} FIELDS[] = {
    {"s", &NodeState::s},   {"z", &NodeState::vertical}, {"x", &NodeState::x},   {"y", &NodeState::y},
    {"u", &NodeState::u},   {"v", &NodeState::v},        {"w", &NodeState::w},   {"T", &NodeState::T},
    {"Sn", &NodeState::Sn}, {"Sb", &NodeState::Sb},      {"Mt", &NodeState::Mt}, {"Mn", &NodeState::Mn},
    {"Mb", &NodeState::Mb}, {"B0", &NodeState::b0},      {"B1", &NodeState::b1}, {"B2", &NodeState::b2},
    {"B3", &NodeState::b3},
};

/* The line at rest and at the instants of the run's records.  The records
 * are written instant by instant, so the line of each instant is worked out
 * once, when its first value is asked for. */
class Motion {
  public:
    Motion(const Run &run, const RunPlan &plan) : run_(run), rest_(LineAt(run, -1))
    {
        for (const Instant &at : Schedule(plan))
            times_.push_back(at.t);
        for (const auto &f : FIELDS)
            fields_[RowNamed(f.name)] = f.field;
    }

    const std::vector<NodeState> &Rest() const { return rest_; }
    double Time(int k) const { return times_[static_cast<size_t>(k)]; }

    const std::vector<NodeState> &At(int k)
    {
        if (k != instant_) {
            now_ = LineAt(run_, Time(k));
            instant_ = k;
        }
        return now_;
    }

    /* Quantity q of node i: at rest, or at instant k as a record holds it
     * (forces and moments as changes from the rest). */
    double Value(size_t q, int i, int k)
    {
        const NodeState &st = rest_[static_cast<size_t>(i)];
        if (k == AT_REST)
            return st.*fields_[q];
        const double now = At(k)[static_cast<size_t>(i)].*fields_[q];
        return QUANTITIES[q].held == Held::change ? now - st.*fields_[q] : now;
    }

    // Channel c of the buoy's motion at instant k.
    double Buoy(int c, int k)
    {
        const size_t end = static_cast<size_t>(run_.main_nodes - 1);
        const NodeState &b = At(k)[end];
        const double t = Time(k);
        const double motion[6] = {b.x - rest_[end].x, 0.1 * b.y,           DEPTH - b.vertical,
                                  0.01 * std::sin(t), 0.02 * std::cos(t / 2), 0.005 * std::sin(t / 3)};
        return motion[c];
    }

  private:
    const Run &run_;
    std::vector<NodeState> rest_, now_;
    std::vector<double> times_;
    int instant_ = AT_REST;
    std::array<double NodeState::*, QUANTITY_COUNT> fields_{};
};

// Records on a grid every dt up to the end of the run (or a billionth of dt
// past it); none when dt is not greater than 0.
int OnGrid(double dt, double duration)
{
    int n = 0;
    while (dt > 0 && static_cast<double>(n) * dt <= duration + 1e-9 * dt)
        n++;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    SetProgramName("mksample");
    Run run;
    std::string out;
    int twoD = 0, is_static = 0, plain = 0;
    if (GetSoloStringOption(argc, argv, "out", &out) < 1) {
        error("usage: mksample [-nodes N] [-branch N] [-duration s] [-sample_dt s] [-snap_dt s] [-buoy_dt s] "
                  "[-outputs N] [-twoD] [-static] [-plain] -out file");
        return 1;
    }
    if (GetSoloIntegerOption(argc, argv, "nodes", &run.main_nodes) < 0 ||
        GetSoloIntegerOption(argc, argv, "branch", &run.branch_nodes) < 0 ||
        GetSoloDoubleOption(argc, argv, "duration", &run.duration) < 0 ||
        GetSoloDoubleOption(argc, argv, "sample_dt", &run.sample_dt) < 0 ||
        GetSoloDoubleOption(argc, argv, "snap_dt", &run.snap_dt) < 0 ||
        GetSoloDoubleOption(argc, argv, "buoy_dt", &run.buoy_dt) < 0 ||
        GetSoloIntegerOption(argc, argv, "outputs", &run.outputs) < 0 ||
        GetBooleanOption(argc, argv, "twoD", &twoD) < 0 || GetBooleanOption(argc, argv, "static", &is_static) < 0 ||
        GetBooleanOption(argc, argv, "plain", &plain) < 0) {
        error("malformed option");
        return 1;
    }
    if (run.main_nodes < 4 || run.branch_nodes < 1 || run.outputs < 1 || run.outputs > run.main_nodes) {
        error("need at least 4 main-line nodes, 1 branch node and 1 to nodes output nodes");
        return 1;
    }
    run.twoD = twoD != 0;
    run.dynamic = is_static == 0;

    RunPlan plan;
    plan.flags = FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES | FLAG_INPUT | (run.twoD ? FLAG_TWOD : 0u);
    plan.dynamic = run.dynamic ? 2 : 0;
    plan.input = "mooring line, catenary, 100 m water depth\n";
    plan.nodes = run.main_nodes + run.branch_nodes;
    plan.title = "sample mooring line with pendant";
    plan.depth = DEPTH;
    plan.map = EVERY_GROUP;
    plan.branch_starts = {run.main_nodes + 1};
    plan.d.duration = run.duration;
    plan.d.sample_dt = run.sample_dt;
    plan.d.snap_dt = run.snap_dt;
    plan.d.buoy_dt = run.buoy_dt;
    for (int i = 0; i < run.outputs; i++) // spread along the main line, buoy end included
        plan.d.output_nodes.push_back(
            1 + static_cast<int>(static_cast<long long>(i) * (run.main_nodes - 1) / std::max(1, run.outputs - 1)));
    // Records in time order: at each instant of any of the three grids, the
    // sample, snapshot and buoy records that fall on it.
    if (run.dynamic) {
        plan.samples = OnGrid(run.sample_dt, run.duration);
        plan.snapshots = OnGrid(run.snap_dt, run.duration);
        plan.buoys = OnGrid(run.buoy_dt, run.duration);
    }
    plan.order = Order::in_time;

    Motion motion(run, plan);
    plan.values = [&motion](size_t q, int i, int k) { return motion.Value(q, i, k); };
    plan.buoy = [&motion](int c, int k) { return motion.Buoy(c, k); };
    const ResultsFile f = BuildRun(plan);
    bool ok = plain ? f.save_plain(out) : f.save_gz(out);
    if (!ok) {
        error("could not write %s", out.c_str());
        return 1;
    }
    return 0;
}
