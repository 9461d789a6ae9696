/*
 * results: the reader of tether results files (see results.h).
 *
 * The file is read through zlib's gz interface only, so a gzip stream and a
 * plain file read the same.  Every read is checked: a header or section cut
 * short, a count that cannot be right, or a damaged compressed stream ends
 * the read with one message through error() and a null record.  Past the
 * dynamic header the records are kept as far as the file goes: a record
 * cut short or a damaged stream ends them quietly, noted in end_error, and
 * the caller says what the run holds (MissingRecords).
 *
 * Memory is taken only as the file backs it: texts, branch starts, output
 * nodes and the static section are read in bounded chunks and grow as data
 * arrives, so a small file that declares two billion nodes fails on its
 * short read without first taking gigabytes.  The time series, the snapshot
 * index and the buoy channels are sized by the run's duration; they are
 * zero-filled, taken at once, and refused when they could not fit in the
 * memory limit (SetResultsMemoryLimit; by default the machine's memory),
 * which also bounds the buffers that grow with the data and the per-node
 * arrays.
 */
#include "results.h"

#include "errtxt.h"
#include "rotate.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Set by SetResultsName: the name of the file being read, or "".
std::string results_name;

// error(), with the name of the file being read before the message.
void Report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (results_name.empty())
        error("%s", text);
    else
        error("%s: %s", results_name.c_str(), text);
}

// Largest piece read in one gzread call while a buffer grows with the data.
constexpr size_t CHUNK = size_t{1} << 20;

// Size of zlib's input and output buffers.
constexpr unsigned GZ_BUFFER = 1u << 18;

struct Factors {
    double length; // metres per output length unit
    double force;  // newtons per output force unit
};

Factors UnitFactors(int lbs, int ft) { return {ft ? FEET : 1.0, lbs ? POUND_FORCE : 1.0}; }

double DecodeDouble(const unsigned char *p)
{
    uint64_t u = 0;
    for (int i = 7; i >= 0; i--)
        u = (u << 8) | p[i];
    return std::bit_cast<double>(u);
}

int32_t DecodeInt(const unsigned char *p)
{
    uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(u);
}

// Turns n little-endian doubles in place into host doubles.
void DecodeDoubles(double *values, size_t n)
{
    if constexpr (std::endian::native != std::endian::little) {
        unsigned char *p = reinterpret_cast<unsigned char *>(values);
        for (size_t i = 0; i < n; i++)
            values[i] = DecodeDouble(p + 8 * i);
    } else {
        (void)values;
        (void)n;
    }
}

/* Reads up to n bytes.  Returns the number read, or -1 on a read error of
 * the stream (a damaged compressed stream, an I/O error), which
 * StreamError describes.  The end of the data is not an error: it gives a
 * short count. */
long long ReadQuietly(gzFile in, void *buf, size_t n)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < n) {
        unsigned want = static_cast<unsigned>(std::min(n - done, size_t{1} << 30));
        int got = gzread(in, p + done, want);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long long>(done);
}

/* The message for the stream's read error.  zlib puts the stream's name
 * first ("run.dat: ", or "<fd:3>: " for a stream it did not open); with the
 * file's name set, that name is given once, before the whole message. */
std::string StreamError(gzFile in)
{
    int err = 0;
    const char *msg = gzerror(in, &err);
    std::string text = msg != nullptr ? msg : "unknown error";
    if (!results_name.empty()) {
        const std::string named = results_name + ": ";
        if (text.compare(0, named.size(), named) == 0)
            text.erase(0, named.size());
        else if (text.compare(0, 4, "<fd:") == 0 && text.find(">: ") != std::string::npos)
            text.erase(0, text.find(">: ") + 3);
    }
    return "error reading results file: " + text;
}

// ReadQuietly, reporting a read error through error().
long long ReadUpTo(gzFile in, void *buf, size_t n)
{
    const long long got = ReadQuietly(in, buf, n);
    if (got < 0)
        Report("%s", StreamError(in).c_str());
    return got;
}

// Offset of the stream in the uncompressed data, for messages.
long long Where(gzFile in) { return static_cast<long long>(gztell(in)); }

/* Reads exactly n bytes of the named part of the file; reports a file cut
 * short with the offset and the expected and found sizes. */
bool ReadExact(gzFile in, void *buf, size_t n, const char *what)
{
    long long at = Where(in);
    long long got = ReadUpTo(in, buf, n);
    if (got < 0)
        return false;
    if (static_cast<size_t>(got) != n) {
        Report("results file cut short in the %s at offset %lld: expected %zu bytes, found %lld", what, at, n,
              got);
        return false;
    }
    return true;
}

bool ReadInt(gzFile in, int *value, const char *what)
{
    unsigned char b[4];
    if (!ReadExact(in, b, 4, what))
        return false;
    *value = DecodeInt(b);
    return true;
}

bool ReadDouble(gzFile in, double *value, const char *what)
{
    unsigned char b[8];
    if (!ReadExact(in, b, 8, what))
        return false;
    *value = DecodeDouble(b);
    return true;
}

bool ReadByte(gzFile in, int *value, const char *what)
{
    signed char b;
    if (!ReadExact(in, &b, 1, what))
        return false;
    *value = b;
    return true;
}

// The machine's physical memory in bytes (a bound on what may be taken).
unsigned long long PhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0)
        return ULLONG_MAX;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(size);
}

// Set by SetResultsMemoryLimit; 0 means the machine's physical memory.
unsigned long long memory_limit = 0;

unsigned long long MemoryLimit() { return memory_limit != 0 ? memory_limit : PhysicalMemory(); }

// The end of a message saying that something needs more bytes than allowed.
std::string Beyond()
{
    if (memory_limit == 0)
        return "more than this machine has";
    return "more than the reader's limit of " + std::to_string(memory_limit) + " bytes";
}

/* Reads n bytes into a buffer that grows as the data arrives, so a declared
 * length larger than the file never becomes an allocation.  Data beyond the
 * memory limit is refused as it arrives. */
bool ReadGrowing(gzFile in, std::string *out, size_t n, const char *what)
{
    long long at = Where(in);
    out->clear();
    while (out->size() < n) {
        size_t piece = std::min(n - out->size(), CHUNK);
        size_t old = out->size();
        if (old + piece > MemoryLimit()) {
            Report("the %s of %zu bytes is %s", what, n, Beyond().c_str());
            return false;
        }
        out->resize(old + piece);
        long long got = ReadUpTo(in, out->data() + old, piece);
        if (got < 0)
            return false;
        if (static_cast<size_t>(got) != piece) {
            Report("results file cut short in the %s at offset %lld: expected %zu bytes, found %zu", what, at, n,
                  old + static_cast<size_t>(got));
            return false;
        }
    }
    return true;
}

// n little-endian int32 values, read as they arrive.
bool ReadInts(gzFile in, std::vector<int> *out, int n, const char *what)
{
    std::string bytes;
    if (!ReadGrowing(in, &bytes, static_cast<size_t>(n) * 4, what))
        return false;
    out->resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        (*out)[static_cast<size_t>(i)] = DecodeInt(reinterpret_cast<const unsigned char *>(bytes.data()) + 4 * i);
    return true;
}

bool Stored(const Result *res, int group) { return group == 0 || res->output_map[group] != 0; }

// Whether row q of the quantity table is in this run's records.
bool Stored(const Result *res, size_t q) { return Stored(res, QUANTITIES[q].group); }

// Whether row q keeps a static array (the arc length is only current).
bool KeepsStatic(size_t q) { return QUANTITIES[q].has_static && QUANTITIES[q].dynamic; }

/* A stored value in the caller's units.  The static section and the dynamic
 * records divide a moment by the two factors in opposite orders; both orders
 * are kept, so values come out as they always have. */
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

double FromRecord(double v, Unit unit, const Factors &f)
{
    switch (unit) {
    case Unit::length: return v / f.length;
    case Unit::force: return v / f.force;
    case Unit::moment: return v / f.length / f.force;
    case Unit::none: break;
    }
    return v;
}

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
        n += q != ARC_LENGTH && QUANTITIES[q].has_static && Stored(res, q) ? 1 : 0;
    return n;
}

// The rows a dynamic record holds, in the record's order.
struct RecordRows {
    std::array<size_t, QUANTITY_COUNT> q{};
    size_t count = 0;
    size_t euler = 0; // place of the first Euler parameter, when the record has them
};

RecordRows DynamicRows(const Result *res)
{
    RecordRows rows;
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        if (!QUANTITIES[q].dynamic || !Stored(res, q))
            continue;
        if (QUANTITIES[q].group == MAP_EULER && QUANTITIES[q].component == 0)
            rows.euler = rows.count;
        rows.q[rows.count++] = q;
    }
    return rows;
}

// Values per node in a dynamic record.
int DynamicValues(const Result *res) { return static_cast<int>(DynamicRows(res).count); }

/* Takes the per-node arrays of every stored quantity: the current values
 * and, where it has one, the static value.  Velocities start at zero; the
 * static section fills the rest. */
bool AllocateRes(Result *res, int num_nodes)
{
    const size_t n = static_cast<size_t>(num_nodes);
    bool ok = true;
    for (size_t q = 0; q < QUANTITY_COUNT && ok; q++) {
        if (!Stored(res, q))
            continue;
        ok = (res->current[q] = NewDoubles(n)) != nullptr;
        if (ok && KeepsStatic(q))
            ok = (res->statics[q] = NewDoubles(n)) != nullptr;
    }
    res->numvars = StaticValues(res);
    if (!ok)
        Report("could not allocate memory for %d nodes", num_nodes);
    return ok;
}

/* Keeps the local static values of the turned quantities that have one
 * (forces, moments), then turns the static and current ones into the fixed
 * frame with the static Euler parameters. */
bool RotateStatic(Result *res, int num_nodes)
{
    const size_t n = static_cast<size_t>(num_nodes);
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        if (QUANTITIES[q].turned && KeepsStatic(q) && Stored(res, q) &&
            (res->local_statics[q] = NewDoubles(n)) == nullptr) {
            Report("could not allocate memory for %d nodes", num_nodes);
            return false;
        }
    }
    const size_t euler = QuantityOf(MAP_EULER, 0);
    for (size_t i = 0; i < n; i++) {
        const double b[4] = {res->statics[euler][i], res->statics[euler + 1][i], res->statics[euler + 2][i],
                             res->statics[euler + 3][i]};
        // Each turned group with a static value, its three components together.
        for (size_t q = 0; q < QUANTITY_COUNT; q++) {
            if (res->local_statics[q] == nullptr || QUANTITIES[q].component != 0)
                continue;
            double v[3] = {res->statics[q][i], res->statics[q + 1][i], res->statics[q + 2][i]};
            for (size_t c = 0; c < 3; c++)
                res->local_statics[q + c][i] = v[c];
            ToFixed(b, res->twoD, v);
            for (size_t c = 0; c < 3; c++)
                res->statics[q + c][i] = res->current[q + c][i] = v[c];
        }
    }
    return true;
}

/* Bytes of the arrays a run keeps per node: the current and static values
 * of every stored quantity, the local static values of a turned run, and
 * one snapshot frame of dynamic records. */
unsigned long long NodeBytes(const Result *res, int num_nodes)
{
    int arrays = DynamicValues(res);
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        if (!Stored(res, q))
            continue;
        const bool keeps = KeepsStatic(q);
        arrays += 1 + (keeps ? 1 : 0) + (res->rotated && keeps && QUANTITIES[q].turned ? 1 : 0);
    }
    return static_cast<unsigned long long>(num_nodes) * static_cast<unsigned long long>(arrays) * sizeof(double);
}

/* Reads the static section: one record of 1 + S doubles per node.  The
 * records are gathered in bounded chunks first, so the per-node arrays are
 * taken only once the file has shown that it holds every node, and only
 * when they fit in the memory limit beside the records. */
bool ProcessStatic(Result *res, int num_nodes, gzFile in, int lbs, int ft)
{
    const size_t width = 1 + static_cast<size_t>(StaticValues(res));
    const size_t total = static_cast<size_t>(num_nodes) * width;
    const unsigned long long need = total * sizeof(double) + NodeBytes(res, num_nodes);
    std::vector<double> values;
    long long at = Where(in);
    while (values.size() < total) {
        size_t piece = std::min(total - values.size(), CHUNK / sizeof(double));
        size_t old = values.size();
        if ((old + piece) * sizeof(double) > MemoryLimit())
            break; // reading on would pass the limit: reported below
        values.resize(old + piece);
        long long got = ReadUpTo(in, values.data() + old, piece * sizeof(double));
        if (got < 0)
            return false;
        if (static_cast<size_t>(got) != piece * sizeof(double)) {
            size_t found = old * sizeof(double) + static_cast<size_t>(got);
            Report("results file cut short in the static section at offset %lld: expected %zu bytes for %d "
                  "nodes, found %zu",
                  at, total * sizeof(double), num_nodes, found);
            return false;
        }
    }
    if (need > MemoryLimit()) {
        Report("the run's %d nodes need %llu bytes, %s", num_nodes, need, Beyond().c_str());
        return false;
    }
    DecodeDoubles(values.data(), values.size());
    if (!AllocateRes(res, num_nodes))
        return false;

    // The record's rows: the arc length, then every stored row with a static value.
    RecordRows rows;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (QUANTITIES[q].has_static && Stored(res, q))
            rows.q[rows.count++] = q;
    const Factors f = UnitFactors(lbs, ft);
    for (size_t i = 0; i < static_cast<size_t>(num_nodes); i++) {
        const double *v = values.data() + i * width;
        for (size_t k = 0; k < rows.count; k++) {
            const size_t q = rows.q[k];
            const double value = FromStatic(v[k], QUANTITIES[q].unit, f);
            res->current[q][i] = value;
            if (res->statics[q] != nullptr)
                res->statics[q][i] = value;
        }
    }
    return !res->rotated || RotateStatic(res, num_nodes);
}

/* Number of instants of a run of the given duration sampled every dt:
 * duration / dt rounded half up, plus one for the instant 0.  Returns 0 when
 * dt is not greater than 0 (NaN included), -1 after reporting a duration or
 * interval that gives no sensible count. */
long long Count(double dt, double duration, const char *what)
{
    if (!(dt > 0))
        return 0;
    double q = (0.5 * dt + duration) / dt;
    if (!std::isfinite(duration) || duration < 0) {
        Report("invalid run duration %g s in the dynamic header", duration);
        return -1;
    }
    if (std::isinf(dt)) {
        Report("invalid %s interval %g s in the dynamic header", what, dt);
        return -1;
    }
    if (!(q < static_cast<double>(INT_MAX - 1))) {
        Report("%s interval %g s is too small for a run of %g s", what, dt, duration);
        return -1;
    }
    return static_cast<long long>(q) + 1;
}

/* Where the values of one dynamic record go: the value of row q lands at
 * at[q][i], for the i given to StoreRecord.  A snapshot frame goes into the
 * current per-node arrays (i the node); a sample into one place of each
 * time series (i 0). */
struct Destinations {
    std::array<double *, QUANTITY_COUNT> at{};
};

/* Stores the values v of one dynamic record (node `node`, as read from the
 * file) at the destinations, in the form asked for by totals.  In the fixed
 * frame a turned group is taken whole: the local value (the local static
 * value plus the stored change, for a force or a moment) is turned by the
 * record's own Euler parameters, and the change form subtracts the global
 * static value. */
void StoreRecord(const Result *res, const RecordRows &rows, const double *v, size_t i, size_t node, int totals,
                 const Factors &f, const Destinations &d)
{
    const double keep = 1 - totals; // share of the static value to remove
    const double *b = v + rows.euler; // the record's Euler parameters, for turning
    for (size_t k = 0; k < rows.count; k++) {
        const size_t q = rows.q[k];
        const Quantity &row = QUANTITIES[q];
        if (res->rotated && row.turned) {
            double g[3];
            for (size_t c = 0; c < 3; c++) {
                g[c] = FromRecord(v[k + c], row.unit, f);
                if (row.held == Held::change)
                    g[c] += res->local_statics[q + c][node];
            }
            ToFixed(b, res->twoD, g);
            for (size_t c = 0; c < 3; c++)
                d.at[q + c][i] = row.has_static ? g[c] - keep * res->statics[q + c][node] : g[c];
            k += 2;
            continue;
        }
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

// Destinations of a snapshot frame: the current per-node arrays.
Destinations FrameDestinations(const Result *res)
{
    Destinations d;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        d.at[q] = res->current[q].get();
    return d;
}

// Makes the time series of every quantity the dynamic records hold.
bool AllocateSeries(Result *res)
{
    const RecordRows rows = DynamicRows(res);
    for (size_t k = 0; k < rows.count; k++)
        if (!res->series[rows.q[k]].make(res->num_output_nodes, res->nsamples))
            return false;
    return true;
}

// a * b and a + b, or ULLONG_MAX when the result does not fit.
unsigned long long Times(unsigned long long a, unsigned long long b)
{
    return b != 0 && a > ULLONG_MAX / b ? ULLONG_MAX : a * b;
}

unsigned long long Plus(unsigned long long a, unsigned long long b) { return a > ULLONG_MAX - b ? ULLONG_MAX : a + b; }

/* Reads and throws away n bytes of a record body; returns the number of
 * bytes found, or -1 on a read error (not reported). */
long long Skip(gzFile in, size_t n)
{
    static thread_local std::vector<unsigned char> scratch(CHUNK);
    size_t done = 0;
    while (done < n) {
        size_t piece = std::min(n - done, CHUNK);
        long long got = ReadQuietly(in, scratch.data(), piece);
        if (got < 0)
            return -1;
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) != piece)
            break;
    }
    return static_cast<long long>(done);
}

/* The scratch space of one frame, taken on first use; null after reporting
 * that the memory cannot be had. */
double *FrameBuffer(Result *res)
{
    if (res->frame_buffer == nullptr) {
        res->frame_buffer = NewDoubles(static_cast<size_t>(res->npoints) * static_cast<size_t>(res->numvars));
        if (res->frame_buffer == nullptr)
            Report("could not allocate memory for a snapshot of %d nodes", res->npoints);
    }
    return res->frame_buffer.get();
}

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

/* Stores the first `nodes` node records of the frame buffer (as read from the
 * file) into the current arrays, in the form asked for by totals.  Outside
 * the fixed frame each quantity is taken as a column of the frame, in one
 * tight loop: a value is divided by its unit's factors one after the other
 * (by 1 for the second of a unit that has one factor, which changes no bit),
 * so the values are those StoreRecord gives. */
void StoreFrame(Result *res, size_t nodes, int totals, const Factors &f)
{
    const size_t numvars = static_cast<size_t>(res->numvars);
    double *frame = res->frame_buffer.get();
    DecodeDoubles(frame, nodes * numvars);
    const RecordRows rows = DynamicRows(res);
    if (res->rotated) {
        const Destinations d = FrameDestinations(res);
        for (size_t i = 0; i < nodes; i++)
            StoreRecord(res, rows, frame + i * numvars, i, i, totals ? 1 : 0, f, d);
        return;
    }
    const double keep = totals ? 0 : 1, add = totals ? 1 : 0;
    for (size_t k = 0; k < rows.count; k++) {
        const size_t q = rows.q[k];
        const Quantity &row = QUANTITIES[q];
        double *out = res->current[q].get();
        const double *st = res->statics[q].get();
        if (row.unit == Unit::none) {
            StoreColumn(out, frame + k, numvars, st, nodes, row.held, keep, add, [](double v) { return v; });
            continue;
        }
        const double first = row.unit == Unit::force ? f.force : f.length;
        const double second = row.unit == Unit::moment ? f.force : 1;
        StoreColumn(out, frame + k, numvars, st, nodes, row.held, keep, add,
                    [first, second](double v) { return v / first / second; });
    }
}

/* Reads the dynamic section: the dynamic header, then tagged records up to
 * the end of the stream, handing each snapshot frame to the hook when there
 * is one.  Returns 0, or 1 after reporting the failure (or after the hook
 * has stopped the reading). */
int ProcessDynamic(Result *res, int num_nodes, gzFile in, int totals, int lbs, int ft, const FrameHook *hook)
{
    const Factors f = UnitFactors(lbs, ft);
    res->totals = totals ? 1 : 0;

    double dummy;
    if (!ReadDouble(in, &res->duration, "dynamic header") || !ReadDouble(in, &dummy, "dynamic header") ||
        !ReadDouble(in, &res->sample_dt, "dynamic header") || !ReadDouble(in, &res->snap_dt, "dynamic header"))
        return 1;
    const double duration = res->duration;
    res->buoy_dt = 0;
    if (res->dynamic == 2 && !ReadDouble(in, &res->buoy_dt, "dynamic header"))
        return 1;
    if (!ReadInt(in, &res->num_output_nodes, "dynamic header"))
        return 1;
    if (res->num_output_nodes < 0) {
        Report("invalid number of output nodes %d in the dynamic header", res->num_output_nodes);
        return 1;
    }
    if (res->num_output_nodes > 0) {
        std::vector<int> nodes;
        if (!ReadInts(in, &nodes, res->num_output_nodes, "list of output nodes"))
            return 1;
        for (int node : nodes)
            if (node < 1 || node > num_nodes) {
                Report("output node %d is outside the nodes 1 to %d", node, num_nodes);
                return 1;
            }
        res->output_nodes = std::move(nodes);
    }
    res->numvars = DynamicValues(res);

    long long nsamples = 0, nsteps = 0, nbuoy = 0;
    if (res->sample_dt > 0 && res->num_output_nodes > 0) {
        if ((nsamples = Count(res->sample_dt, duration, "time-series")) < 0)
            return 1;
    } else {
        res->sample_dt = 0;
    }
    if (res->snap_dt > 0) {
        if ((nsteps = Count(res->snap_dt, duration, "snapshot")) < 0)
            return 1;
    } else {
        res->snap_dt = 0;
    }
    if (res->buoy_dt > 0) {
        if ((nbuoy = Count(res->buoy_dt, duration, "buoy motion")) < 0)
            return 1;
    }
    res->nsamples = static_cast<int>(nsamples);
    res->nsteps = static_cast<int>(nsteps);
    res->nbuoy = static_cast<int>(nbuoy);

    // Only counted: nothing sized by the duration is made, no record kept.
    const bool keep = hook == nullptr || !hook->count_only;

    /* Everything sized by the duration, in bytes (saturating), against the
     * memory limit, together with what the nodes and the output nodes take:
     * the per-node arrays, the list of output nodes and one sample. */
    const unsigned long long limit = keep ? MemoryLimit() : ULLONG_MAX;
    const unsigned long long outputs = static_cast<unsigned long long>(res->num_output_nodes);
    const unsigned long long need =
        Plus(Plus(Times(Times(static_cast<unsigned long long>(DynamicValues(res)) * sizeof(double), outputs),
                        static_cast<unsigned long long>(nsamples)),
                  static_cast<unsigned long long>(nsteps) * sizeof(unsigned long)),
             static_cast<unsigned long long>(nbuoy) * 6 * sizeof(double));
    const unsigned long long beside =
        NodeBytes(res, num_nodes) + outputs * (sizeof(int) + static_cast<unsigned>(res->numvars) * sizeof(double));
    if (keep && need > limit) {
        Report("the run's time series and snapshot index need %llu bytes, %s", need, Beyond().c_str());
        return 1;
    }
    if (keep && beside > limit - need) {
        Report("the run's time series and snapshot index need %llu bytes, which with the %llu bytes for its "
              "nodes is %s",
              need, beside, Beyond().c_str());
        return 1;
    }
    bool ok = !keep || res->nsamples == 0 || AllocateSeries(res);
    if (ok && keep)
        res->snapTell.reset(static_cast<unsigned long *>(
            std::calloc(static_cast<size_t>(nsteps ? nsteps : 1), sizeof(unsigned long))));
    ok = ok && (!keep || res->snapTell != nullptr);
    for (int c = 0; c < 6 && nbuoy > 0 && keep; c++)
        ok = ok && (res->buoy[c] = NewDoubles(static_cast<size_t>(nbuoy))) != nullptr;
    if (!ok) {
        Report("could not allocate memory for the run's time series and snapshot index (%llu bytes)", need);
        return 1;
    }

    if (hook != nullptr && hook->begin != nullptr && hook->begin(res, hook->arg) != 0)
        return 1;
    const bool frames_wanted = keep && hook != nullptr && hook->frame != nullptr;
    if (frames_wanted && res->nsteps > 0 && FrameBuffer(res) == nullptr)
        return 1;

    const size_t numvars = static_cast<size_t>(res->numvars);
    const size_t sample_bytes = static_cast<size_t>(res->num_output_nodes) * numvars * sizeof(double);
    const size_t frame_bytes = static_cast<size_t>(num_nodes) * numvars * sizeof(double);
    std::vector<double> sample(static_cast<size_t>(res->num_output_nodes) * numvars);
    const RecordRows rows = DynamicRows(res);
    /* The records end at the end of the stream.  A record cut short or a
     * damaged stream ends them too, after the last complete record: the
     * run is then kept as far as it goes, and end_error says why it
     * stopped. */
    auto stop = [res](const std::string &why) {
        res->end_error = why;
        return 0;
    };
    auto cut = [](const char *what, long long at) { return std::string(what) + " at offset " + std::to_string(at); };
    // zlib finds damage some way after it, so what was read last is suspect.
    auto damaged = [in]() { return StreamError(in) + "; the records just before it may hold wrong values"; };
    long long j = 0, k = 0, m = 0;
    for (;;) {
        const long long at = Where(in);
        int marker = gzgetc(in);
        if (marker < 0) {
            int err = Z_OK;
            (void)gzerror(in, &err);
            /* The end of the data, also of a compressed stream cut short
             * between records, ends the section; anything else is damage. */
            if (err != Z_OK && err != Z_BUF_ERROR)
                return stop(damaged());
            break;
        }
        if (marker == 't') {
            long long got = keep ? ReadQuietly(in, sample.data(), sample_bytes) : Skip(in, sample_bytes);
            if (got < 0)
                return stop(damaged());
            if (static_cast<size_t>(got) != sample_bytes)
                return stop(cut("error reading time series data", at));
            if (j < res->nsamples) {
                if (keep) {
                    DecodeDoubles(sample.data(), sample.size());
                    for (int n = 0; n < res->num_output_nodes; n++) {
                        size_t node = static_cast<size_t>(res->output_nodes[n] - 1);
                        StoreRecord(res, rows, sample.data() + static_cast<size_t>(n) * numvars, 0, node,
                                    res->totals, f, SampleDestinations(res, n, static_cast<int>(j)));
                    }
                }
                res->samples_found = static_cast<int>(j + 1);
            }
            j++;
        } else if (marker == 's') {
            z_off_t start = gztell(in);
            const bool hand_over = frames_wanted && k < res->nsteps;
            long long got = hand_over ? ReadQuietly(in, res->frame_buffer.get(), frame_bytes) : Skip(in, frame_bytes);
            if (got < 0)
                return stop(damaged());
            if (static_cast<size_t>(got) != frame_bytes)
                return stop(cut("error reading snapshot data", at));
            if (k < res->nsteps) {
                if (keep)
                    res->snapTell[k] = static_cast<unsigned long>(start);
                res->frames_found = static_cast<int>(k + 1);
            }
            if (hand_over) {
                StoreFrame(res, static_cast<size_t>(num_nodes), hook->totals, f);
                if (hook->frame(res, static_cast<int>(k), hook->arg) != 0)
                    return 1;
            }
            k++;
        } else if (marker == 'b') {
            unsigned char b[48];
            long long got = ReadQuietly(in, b, sizeof b);
            if (got < 0)
                return stop(damaged());
            if (got != 48)
                return stop(cut(("error reading buoy motion data, cnt = " + std::to_string(got / 8)).c_str(), at));
            if (m < res->nbuoy) {
                for (int c = 0; keep && c < 6; c++)
                    res->buoy[c][m] = DecodeDouble(b + 8 * c);
                res->buoy_found = static_cast<int>(m + 1);
            }
            m++;
        }
    }
    return 0;
}

} // namespace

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
    return true;
}

void SetResultsMemoryLimit(unsigned long long bytes) { memory_limit = bytes; }

void SetResultsName(const char *name) { results_name = name != nullptr ? name : ""; }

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

Result *ReadResultsFile(gzFile in, int global, int totals, int lbs, int ft)
{
    return ReadResultsFileHooked(in, global, totals, lbs, ft, nullptr);
}

Result *ReadResultsFileHooked(gzFile in, int global, int totals, int lbs, int ft, const FrameHook *hook)
{
    gzbuffer(in, GZ_BUFFER); // only takes effect before the first read

    Result *res = new (std::nothrow) Result;
    if (res == nullptr) {
        Report("could not allocate memory for the results");
        return nullptr;
    }
    res->in = in;
    auto fail = [res]() -> Result * {
        FreeResult(res);
        return nullptr;
    };

    char magic[7] = {0};
    long long got = ReadUpTo(in, magic, 6);
    if (got < 0)
        return fail();
    if (got != 6 || std::memcmp(magic, "qtsoln", 6) != 0) {
        // The magic up to a zero byte, if it holds one.
        Report("incorrect input file format, magic %6s", Printable(magic).c_str());
        return fail();
    }
    int flags;
    if (!ReadByte(in, &flags, "header"))
        return fail();
    flags &= 0xff;
    if (flags == 0) {
        Report("static solution not present in file");
        return fail();
    }
    res->depth_ref = (flags & 0x02) ? 1 : 0;
    res->type = (flags & 0x04) ? drawHorizontal : (flags & 0x08) ? drawTowing : drawStandard;
    res->twoD = (flags & 0x10) ? 1 : 0;
    if (!ReadByte(in, &res->dynamic, "header"))
        return fail();

    if (flags & 0x40) {
        int input_length;
        if (!ReadInt(in, &input_length, "header"))
            return fail();
        if (input_length < 0) {
            Report("invalid input text length %d in the header", input_length);
            return fail();
        }
        std::string text;
        if (!ReadGrowing(in, &text, static_cast<size_t>(input_length), "input text"))
            return fail();
        res->input = std::move(text);
    }
    int num_nodes;
    if (!ReadInt(in, &num_nodes, "header"))
        return fail();
    if (num_nodes < 0) {
        Report("invalid number of nodes %d in the header", num_nodes);
        return fail();
    }
    int title_length;
    if (!ReadInt(in, &title_length, "header"))
        return fail();
    if (title_length < 0) {
        Report("invalid title length %d in the header", title_length);
        return fail();
    }
    if (!ReadGrowing(in, &res->title, static_cast<size_t>(title_length), "title"))
        return fail();
    res->depth = 0;
    if (res->depth_ref && !ReadDouble(in, &res->depth, "header"))
        return fail();
    if (ft)
        res->depth /= FEET;
    for (int i = 1; i <= 10; i++)
        if (!ReadByte(in, &res->output_map[i], "header"))
            return fail();

    res->num_branch = 0;
    if (flags & 0x20) {
        int num_branch;
        if (!ReadInt(in, &num_branch, "header"))
            return fail();
        if (num_branch < 0) {
            Report("invalid number of branches %d in the header", num_branch);
            return fail();
        }
        std::vector<int> starts;
        if (!ReadInts(in, &starts, num_branch, "branch starts"))
            return fail();
        for (size_t b = 0; b < starts.size(); b++) {
            if (starts[b] < 1 || starts[b] > num_nodes) {
                Report("branch %zu starts at node %d, outside the nodes 1 to %d", b + 1, starts[b], num_nodes);
                return fail();
            }
            if (b > 0 && starts[b] <= starts[b - 1]) {
                Report("branch %zu starts at node %d, not after branch %zu at node %d", b + 1, starts[b], b,
                      starts[b - 1]);
                return fail();
            }
        }
        res->num_branch = num_branch;
        res->branch_starts = std::move(starts);
    }
    res->npoints = num_nodes;
    res->main_points = res->num_branch != 0 ? res->branch_starts[0] - 1 : num_nodes;

    res->global = global ? 1 : 0;
    res->rotated = res->global && Stored(res, MAP_EULER) ? 1 : 0;
    if (hook != nullptr && hook->header != nullptr && hook->header(res, hook->arg) != 0)
        return fail();
    if (!ProcessStatic(res, num_nodes, in, lbs, ft))
        return fail();

    // Defined values for a run without a dynamic section.
    res->totals = totals ? 1 : 0;
    res->nsteps = 1;
    if (res->dynamic != 0 && ProcessDynamic(res, num_nodes, in, totals, lbs, ft, hook) != 0)
        return fail();
    return res;
}

gzFile OpenResultsFile(const char *name, struct stat *st)
{
    errno = 0;
    if (stat(name, st) != 0)
        *st = {}; // the open below says why
    else if (S_ISDIR(st->st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    gzFile in = gzopen(name, "rb");
    if (in == nullptr && errno == 0)
        errno = ENOMEM; // zlib could not take its state
    return in;
}

void ResultFreer::operator()(Result *res) const { FreeResult(res); }

void FreeResult(Result *res) { delete res; }

int ReadResultSnapshot(Result *res, int frame, int totals, int lbs, int ft)
{
    if (frame < 0 || frame >= res->nsteps || res->snapTell == nullptr) {
        Report("snapshot %d does not exist: the run has %d snapshots", frame, res->nsteps);
        return 1;
    }
    if (res->snapTell[frame] == 0) {
        Report("snapshot %d is missing from the results file (it holds %d of %d)", frame, res->frames_found,
              res->nsteps);
        return 1;
    }
    z_off_t target = static_cast<z_off_t>(res->snapTell[frame]);
    // A stream that ended in damage after its last complete record still
    // gives the frames before it: zlib refuses to seek until the error is
    // cleared, and rereads from the start for a seek backwards.
    gzclearerr(res->in);
    if (gzseek(res->in, target, SEEK_SET) != target) {
        int err = 0;
        Report("could not seek to snapshot %d in the results file: %s", frame, gzerror(res->in, &err));
        return 1;
    }
    if (res->npoints <= 0)
        return 0;

    const size_t numvars = static_cast<size_t>(res->numvars);
    const size_t count = static_cast<size_t>(res->npoints) * numvars;
    if (FrameBuffer(res) == nullptr)
        return 1;
    long long got = ReadUpTo(res->in, res->frame_buffer.get(), count * sizeof(double));
    if (got < 0)
        return 1;
    const size_t whole = static_cast<size_t>(got) / sizeof(double) / (numvars ? numvars : 1);
    const size_t nodes = numvars ? std::min(whole, static_cast<size_t>(res->npoints)) : res->npoints;
    StoreFrame(res, nodes, totals, UnitFactors(lbs, ft));
    if (static_cast<size_t>(got) != count * sizeof(double)) {
        Report("error reading snapshot data");
        return 1;
    }
    return 0;
}

namespace {

/* Adds (dir 1) or subtracts (dir -1) the static value of every quantity
 * that has one to its current values and its time series, over the samples
 * the file holds. */
int SumStaticDynamic(Result *res, int dir)
{
    const double d = dir;
    const size_t n = static_cast<size_t>(res->npoints);
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        const double *st = res->statics[q].get();
        if (st == nullptr)
            continue;
        if (double *cur = res->current[q].get(); cur != nullptr)
            for (size_t i = 0; i < n; i++)
                cur[i] += d * st[i];
        if (const Series &t = res->series[q]) {
            for (int m = 0; m < res->num_output_nodes; m++) {
                const double v = d * st[res->output_nodes[static_cast<size_t>(m)] - 1];
                for (int j = 0; j < res->samples_found; j++)
                    t[static_cast<size_t>(m)][j] += v;
            }
        }
    }
    return 0;
}

} // namespace

int AddStatic(Result *res)
{
    if (res->totals == 1)
        return 1;
    res->totals = 1;
    return SumStaticDynamic(res, 1);
}

int RemoveStatic(Result *res)
{
    if (res->totals == 0)
        return 1;
    res->totals = 0;
    return SumStaticDynamic(res, -1);
}

std::string MissingRecords(const Result *res)
{
    if (res->dynamic == 0)
        return "";
    struct Kind {
        int found, promised;
        double dt;
        const char *name;
    };
    const Kind kinds[] = {
        {res->samples_found, res->nsamples, res->sample_dt, "samples"},
        {res->frames_found, res->nsteps, res->snap_dt, "snapshots"},
        {res->buoy_found, res->nbuoy, res->buoy_dt, "buoy samples"},
    };
    bool short_of_any = !res->end_error.empty();
    for (const Kind &k : kinds)
        short_of_any = short_of_any || k.found < k.promised;
    if (!short_of_any)
        return "";
    std::string text;
    double last = -1; // the last instant of any kind recorded
    char piece[128];
    for (const Kind &k : kinds) {
        if (k.promised <= 0)
            continue;
        std::snprintf(piece, sizeof piece, "%s%d of %d %s", text.empty() ? "" : ", ", k.found, k.promised, k.name);
        text += piece;
        if (k.found > 0)
            last = std::max(last, (k.found - 1) * k.dt);
    }
    if (last >= 0) {
        std::snprintf(piece, sizeof piece, "%sup to t = %g s", text.empty() ? "" : ", ", last);
        text += piece;
    } else {
        text += text.empty() ? "no record" : ", no record";
    }
    if (!res->end_error.empty())
        text += " (" + res->end_error + ")";
    return text;
}

int CheckMagic(const char *name)
{
    gzFile in = gzopen(name, "rb");
    if (in == nullptr)
        return -1;
    char magic[6];
    int got = gzread(in, magic, sizeof magic);
    gzclose(in);
    return got == 6 && std::memcmp(magic, "qtsoln", 6) == 0 ? 1 : 0;
}
