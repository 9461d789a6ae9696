/*
 * records: per-node values in and out of a Result (see records.h), and the
 * owning arrays of the record.
 */
#include "records.h"

#include "input.h"
#include "rotate.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace detail {

Factors UnitFactors(int lbs, int ft) { return {ft ? FEET : 1.0, lbs ? POUND_FORCE : 1.0}; }

bool Stored(const Result *res, int group) { return group == 0 || res->output_map[group] != 0; }

// Whether row q keeps a static array (the arc length is only current).
bool KeepsStatic(size_t q) { return QUANTITIES[q].has_static && QUANTITIES[q].dynamic; }

/* A value of the static section in the caller's units.  The static section
 * divides a moment by the force factor first, the dynamic records
 * (FromRecord) by the length factor first; both orders are kept, so values
 * come out to the last bit as they always have. */
double FromStatic(double v, Unit unit, const Factors &f)
{
    switch (unit) {
    case Unit::length: return v / f.length;
    case Unit::force: return v / f.force;
    case Unit::moment: return v / f.force / f.length;
    case Unit::none: break;
    }
    return v;
}

namespace {

// A value of a dynamic record in the caller's units.
double FromRecord(double v, Unit unit, const Factors &f)
{
    if (f.si())
        return v;
    switch (unit) {
    case Unit::length: return v / f.length;
    case Unit::force: return v / f.force;
    case Unit::moment: return v / f.length / f.force;
    case Unit::none: break;
    }
    return v;
}

} // namespace

/* Turns a local vector into the fixed frame with Euler parameters b.  In two
 * dimensions the plane's components 0 and 1 turn by the angle b[0]; the
 * out-of-plane component 2 is unchanged by an in-plane rotation. */
void ToFixed(const double b[4], int twoD, double v[3])
{
    double g[3];
    if (twoD) {
        RotateToFixed(v[0], v[1], 0, b[0], 0, 0, 0, &g[0], &g[1], &g[2], 1);
        g[2] = v[2];
    } else {
        RotateToFixed(v[0], v[1], v[2], b[0], b[1], b[2], b[3], &g[0], &g[1], &g[2], 0);
    }
    v[0] = g[0];
    v[1] = g[1];
    v[2] = g[2];
}

// Values per node in a static record, the arc length not counted.
int StaticValues(const Result *res)
{
    int n = 0;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        n += q != ARC_LENGTH && QUANTITIES[q].has_static && QuantityStored(res, q) ? 1 : 0;
    return n;
}

RecordRows DynamicRows(const Result *res)
{
    RecordRows rows;
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        if (!QUANTITIES[q].dynamic || !QuantityStored(res, q))
            continue;
        if (QUANTITIES[q].group == MAP_EULER && QUANTITIES[q].component == 0)
            rows.euler = rows.count;
        rows.q[rows.count++] = q;
    }
    return rows;
}

// Values per node in a dynamic record.
int DynamicValues(const Result *res) { return static_cast<int>(DynamicRows(res).count); }

/* Stores the values v of one dynamic record (node `node`, as read from the
 * file) at the destinations, in the form asked for by totals.  In the fixed
 * frame a turned group is taken whole: the local value (the local static
 * value plus the stored change, for a force or a moment) is turned by the
 * record's own Euler parameters, and the change form subtracts the global
 * static value. */
namespace {

/* Stores the turned group whose first component is at place k of record v
 * (node `node`) at the destinations: the local value (the local static
 * value plus the stored change, for a force or a moment) turned by the
 * record's own Euler parameters, less `keep` times the global static
 * value where the quantity has one. */
void StoreTurned(const Result *res, const RecordRows &rows, size_t k, const double *v, size_t i, size_t node,
                 double keep, const Factors &f, const Destinations &d)
{
    const size_t q = rows.q[k];
    const Quantity &row = QUANTITIES[q];
    double g[3];
    for (size_t c = 0; c < 3; c++) {
        g[c] = FromRecord(v[k + c], row.unit, f);
        if (row.held == Held::change)
            g[c] += res->local_statics[q + c][node];
    }
    ToFixed(v + rows.euler, res->twoD, g);
    for (size_t c = 0; c < 3; c++)
        d.at[q + c][i] = row.has_static ? g[c] - keep * res->statics[q + c][node] : g[c];
}

} // namespace

void StoreRecord(const Result *res, const RecordRows &rows, const double *v, size_t i, size_t node, int totals,
                 const Factors &f, const Destinations &d)
{
    const double keep = 1 - totals; // share of the static value to remove
    for (size_t k = 0; k < rows.count; k++) {
        const size_t q = rows.q[k];
        const Quantity &row = QUANTITIES[q];
        if (res->rotated && row.turned) {
            if (d.at[q] != nullptr)
                StoreTurned(res, rows, k, v, i, node, keep, f, d);
            k += 2;
            continue;
        }
        if (d.at[q] == nullptr)
            continue; // not wanted
        const double value = FromRecord(v[k], row.unit, f);
        switch (row.held) {
        case Held::whole: d.at[q][i] = value - keep * res->statics[q][node]; break;
        case Held::change: d.at[q][i] = value + totals * res->statics[q][node]; break;
        case Held::alone: d.at[q][i] = value; break;
        }
    }
}

// Destinations of sample j of output node n.
Destinations SampleDestinations(const Result *res, int n, int j)
{
    Destinations d;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (res->series[q])
            d.at[q] = res->series[q][static_cast<size_t>(n)] + j;
    return d;
}

namespace {

// Destinations of a snapshot frame: the current per-node arrays.
Destinations FrameDestinations(const Result *res)
{
    Destinations d;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        d.at[q] = res->current[q].get();
    return d;
}

} // namespace

/* The scratch space of one frame, taken on first use; null after reporting
 * that the memory cannot be had. */
double *FrameBuffer(Result *res)
{
    Doubles &frame = res->reading->frame_buffer;
    if (frame == nullptr) {
        frame = NewDoubles(static_cast<size_t>(res->npoints) * static_cast<size_t>(res->numvars));
        if (frame == nullptr)
            Report("could not allocate memory for a snapshot of %d nodes", res->npoints);
    }
    return frame.get();
}

namespace {

/* Stores one quantity of a frame: value i is v[i * stride], converted,
 * into out[i], in the form that keep and add choose. */
template <typename Convert>
void StoreColumn(double *out, const double *v, size_t stride, const double *st, size_t nodes, Held held, double keep,
                 double add, Convert convert)
{
    switch (held) {
    case Held::whole:
        for (size_t i = 0; i < nodes; i++)
            out[i] = convert(v[i * stride]) - keep * st[i];
        break;
    case Held::change:
        for (size_t i = 0; i < nodes; i++)
            out[i] = convert(v[i * stride]) + add * st[i];
        break;
    case Held::alone:
        for (size_t i = 0; i < nodes; i++)
            out[i] = convert(v[i * stride]);
        break;
    }
}

} // namespace

/* Stores the first `nodes` node records of the frame buffer (as read from the
 * file) into the current arrays, in the form asked for by totals.  Each
 * quantity that is not turned is taken as a column of the frame, in one
 * tight loop: a value is divided by its unit's factors one after the other
 * (by 1 for the second of a unit that has one factor, which changes no bit;
 * in SI units there is no division at all, as in FromRecord), so the values
 * are those StoreRecord gives. */
void StoreFrame(Result *res, size_t nodes, int totals, const Factors &f, const std::bitset<QUANTITY_COUNT> &wanted)
{
    const size_t numvars = static_cast<size_t>(res->numvars);
    double *frame = res->reading->frame_buffer.get();
    DecodeDoubles(frame, nodes * numvars);
    const RecordRows rows = DynamicRows(res);
    const double keep = totals ? 0 : 1, add = totals ? 1 : 0;
    // In the fixed frame the turned groups go node by node, three components together.
    if (res->rotated) {
        std::array<size_t, QUANTITY_COUNT> groups{}; // place of each turned group in the record
        size_t count = 0;
        for (size_t k = 0; k < rows.count; k++)
            if (QUANTITIES[rows.q[k]].turned && QUANTITIES[rows.q[k]].component == 0 && wanted[rows.q[k]])
                groups[count++] = k;
        const Destinations d = FrameDestinations(res);
        for (size_t i = 0; i < nodes; i++)
            for (size_t g = 0; g < count; g++)
                StoreTurned(res, rows, groups[g], frame + i * numvars, i, i, keep, f, d);
    }
    for (size_t k = 0; k < rows.count; k++) {
        const size_t q = rows.q[k];
        const Quantity &row = QUANTITIES[q];
        if ((res->rotated && row.turned) || !wanted[q])
            continue;
        double *out = res->current[q].get();
        const double *st = res->statics[q].get();
        if (row.unit == Unit::none || f.si()) {
            StoreColumn(out, frame + k, numvars, st, nodes, row.held, keep, add, [](double v) { return v; });
            continue;
        }
        const double first = row.unit == Unit::force ? f.force : f.length;
        const double second = row.unit == Unit::moment ? f.force : 1;
        StoreColumn(out, frame + k, numvars, st, nodes, row.held, keep, add,
                    [first, second](double v) { return v / first / second; });
    }
}

} // namespace detail

bool QuantityStored(const Result *res, size_t q) { return detail::Stored(res, QUANTITIES[q].group); }

Doubles NewDoubles(size_t n) { return Doubles(static_cast<double *>(std::calloc(n ? n : 1, sizeof(double)))); }

bool Series::make(int nr, int nc)
{
    *this = Series();
    if (nr < 0 || nc < 0)
        return false;
    const size_t rows = static_cast<size_t>(nr), cols = static_cast<size_t>(nc);
    if (cols != 0 && rows > SIZE_MAX / sizeof(double) / cols)
        return false;
    try {
        rows_.resize(rows);
    } catch (const std::bad_alloc &) {
        rows_ = {};
        return false;
    }
    block_ = NewDoubles(rows * cols);
    if (block_ == nullptr) {
        rows_ = {};
        return false;
    }
    for (size_t i = 0; i < rows; i++)
        rows_[i] = block_.get() + i * cols;
    cols_ = nc;
    return true;
}

bool Series::grow(int nc)
{
    if (nc <= cols_)
        return true;
    Series longer;
    if (!longer.make(static_cast<int>(rows_.size()), nc))
        return false;
    for (size_t i = 0; i < rows_.size(); i++)
        std::memcpy(longer.rows_[i], rows_[i], static_cast<size_t>(cols_) * sizeof(double));
    *this = std::move(longer);
    return true;
}

double **array(int nr, int nc)
{
    if (nr < 0 || nc < 0)
        return nullptr;
    const size_t rows = static_cast<size_t>(nr), cols = static_cast<size_t>(nc);
    if (cols != 0 && rows > SIZE_MAX / sizeof(double) / cols)
        return nullptr;
    double **ptr = static_cast<double **>(std::malloc((rows ? rows : 1) * sizeof(double *)));
    if (ptr == nullptr)
        return nullptr;
    // One zero-filled block holds every row.
    const size_t cells = rows * cols;
    double *block = static_cast<double *>(std::calloc(cells != 0 ? cells : 1, sizeof(double)));
    if (block == nullptr) {
        std::free(ptr);
        return nullptr;
    }
    for (size_t i = 0; i < rows; i++)
        ptr[i] = block + i * cols;
    if (rows == 0)
        ptr[0] = block; // kept only to be released
    return ptr;
}

void free_array(double **ptr, int nr, int nc)
{
    (void)nr;
    (void)nc;
    if (ptr == nullptr)
        return;
    std::free(ptr[0]);
    std::free(ptr);
}
