/*
 * quantity: the per-node quantities a results file can hold, described once.
 *
 * A results file stores, per node, the arc length and up to five groups of
 * values (positions, velocities, forces, moments, Euler parameters), each
 * group present or not as its output-map entry says.  Every component of
 * every group is one row of QUANTITIES, in the order the file stores them,
 * with everything the reader and the programs need to know about it: its
 * group, its names in the local and the fixed frame and in a 2D problem,
 * whether the static section and the dynamic records hold it, how a
 * dynamic record holds it, whether "-global" turns it, and its unit.
 *
 * A row's index is also where its values live in a Result: current[q],
 * statics[q] and series[q] (results.h).  The reader's allocation, record
 * layout, conversion and sums, tabulor's names and columns and arrayor's
 * variables all walk this table, so a new quantity is a new row (and its
 * place in the file's records).
 */
#pragma once

#include <array>
#include <cstddef>

// Entries of output_map: which groups of per-node values the file stores.
enum { MAP_POSITIONS = 1, MAP_VELOCITIES = 2, MAP_FORCES = 3, MAP_MOMENTS = 4, MAP_EULER = 5 };

// The unit of a stored value, which decides its conversion.
enum class Unit {
    none,   // Euler parameters: never converted
    length, // m, or ft with -ft (velocities too: m/s)
    force,  // N, or lbf with -lbs
    moment, // N·m: both factors
};

// How a dynamic record holds a quantity.
enum class Held {
    whole,  // the whole value, static part included (positions, Euler parameters)
    change, // the change from the static solution (forces, moments)
    alone,  // a value with no static part (velocities)
};

struct Quantity {
    int group;              // its output-map entry (MAP_*); 0 for the arc length, always stored
    int component;          // its place in its group
    const char *local;      // name in the local frame
    const char *global;     // name in the fixed frame ("-global")
    bool planar;            // a 2D problem shows it
    const char *plane_name; // its name in a 2D problem (both frames) when not its 3D name; else null
    bool has_static;        // the static section holds it
    bool dynamic;           // the dynamic records hold it
    Held held;              // how a dynamic record holds it
    bool turned;            // "-global" turns it into the fixed frame
    Unit unit;
    // What it is, in words, in the local frame, in the fixed frame, in a 2D
    // problem and in a run that measures its vertical coordinate as a depth
    // (the last two when not its other words; null otherwise).
    const char *about;
    const char *global_about;
    const char *plane_about;
    const char *depth_about;
};

/* The vertical coordinate comes first and is called "z" (the record keeps
 * it in the field y); the second horizontal coordinate is called "y" (the
 * field z).  It counts up from the run's reference, or down as a depth
 * below the surface where the run says so (Result::depth_ref). */
inline constexpr std::array<Quantity, 17> QUANTITIES = {{
    {0, 0, "s", "s", true, nullptr, true, false, Held::whole, false, Unit::length, "arc length", "arc length", nullptr, nullptr},
    {MAP_POSITIONS, 0, "z", "z", true, nullptr, true, true, Held::whole, false, Unit::length, "vertical position (up from the run's reference)", "vertical position (up from the run's reference)", nullptr, "depth"},
    {MAP_POSITIONS, 1, "x", "x", true, nullptr, true, true, Held::whole, false, Unit::length, "horizontal position x", "horizontal position x", nullptr, nullptr},
    {MAP_POSITIONS, 2, "y", "y", false, nullptr, true, true, Held::whole, false, Unit::length, "horizontal position y", "horizontal position y", nullptr, nullptr},
    {MAP_VELOCITIES, 0, "u", "W", true, nullptr, false, true, Held::alone, true, Unit::length, "tangential velocity", "vertical velocity", nullptr, nullptr},
    {MAP_VELOCITIES, 1, "v", "U", true, nullptr, false, true, Held::alone, true, Unit::length, "normal velocity", "velocity along x", nullptr, nullptr},
    {MAP_VELOCITIES, 2, "w", "V", false, nullptr, false, true, Held::alone, true, Unit::length, "binormal velocity", "velocity along y", nullptr, nullptr},
    {MAP_FORCES, 0, "T", "Fz", true, nullptr, true, true, Held::change, true, Unit::force, "tension", "vertical force", nullptr, nullptr},
    {MAP_FORCES, 1, "Sn", "Fx", true, nullptr, true, true, Held::change, true, Unit::force, "normal shear force", "force along x", nullptr, nullptr},
    {MAP_FORCES, 2, "Sb", "Fy", false, nullptr, true, true, Held::change, true, Unit::force, "binormal shear force", "force along y", nullptr, nullptr},
    {MAP_MOMENTS, 0, "Mt", "Mz", false, nullptr, true, true, Held::change, true, Unit::moment, "torsion moment", "moment about the vertical", nullptr, nullptr},
    {MAP_MOMENTS, 1, "Mn", "Mx", false, nullptr, true, true, Held::change, true, Unit::moment, "normal bending moment", "moment about x", nullptr, nullptr},
    {MAP_MOMENTS, 2, "Mb", "My", true, nullptr, true, true, Held::change, true, Unit::moment, "binormal bending moment", "moment about y", nullptr, nullptr},
    {MAP_EULER, 0, "B0", "B0", true, "phi", true, true, Held::whole, false, Unit::none, "Euler parameter 0", "Euler parameter 0", "angle of the line in the plane", nullptr},
    {MAP_EULER, 1, "B1", "B1", false, nullptr, true, true, Held::whole, false, Unit::none, "Euler parameter 1", "Euler parameter 1", nullptr, nullptr},
    {MAP_EULER, 2, "B2", "B2", false, nullptr, true, true, Held::whole, false, Unit::none, "Euler parameter 2", "Euler parameter 2", nullptr, nullptr},
    {MAP_EULER, 3, "B3", "B3", false, nullptr, true, true, Held::whole, false, Unit::none, "Euler parameter 3", "Euler parameter 3", nullptr, nullptr},
}};

inline constexpr size_t QUANTITY_COUNT = QUANTITIES.size();

// The row of component c of a group; the rows of a group are consecutive.
constexpr size_t QuantityOf(int group, int component)
{
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (QUANTITIES[q].group == group && QUANTITIES[q].component == component)
            return q;
    return QUANTITY_COUNT;
}

// The number of components of a group.
constexpr int GroupSize(int group)
{
    int n = 0;
    for (const Quantity &q : QUANTITIES)
        n += q.group == group ? 1 : 0;
    return n;
}

// The row of the arc length.
inline constexpr size_t ARC_LENGTH = QuantityOf(0, 0);

// The row of the vertical coordinate, "z" in both frames (positions are
// never turned) and in a 2D problem.
inline constexpr size_t VERTICAL = QuantityOf(MAP_POSITIONS, 0);

/* The name of row q in a problem of the given kind and frame, or null when
 * that kind of problem does not show it. */
const char *QuantityName(size_t q, bool global, bool twoD);

/* What row q is, in words ("tension"), in a problem of the given kind and
 * frame, or null when that kind of problem does not show it; `depth` for a
 * run that measures its vertical coordinate as a depth ("depth" rather
 * than "vertical position (up from the run's reference)"). */
const char *QuantityAbout(size_t q, bool global, bool twoD, bool depth = false);

// The row a name denotes in a problem of the given kind and frame;
// QUANTITY_COUNT when it denotes none (a null name denotes none).
size_t QuantityNamed(const char *name, bool global, bool twoD);
