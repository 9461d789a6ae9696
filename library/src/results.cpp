/*
 * results: the reader of tether results files (see results.h).
 *
 * The file is read through one input (stream.h), so a gzip stream and a
 * plain file read the same, whichever inflater is at work.  Every read is
 * checked: a header or section cut short, a count that cannot be right, or
 * a damaged compressed stream ends the read with one message through
 * error() and a null record.  Past the dynamic header the records are kept
 * as far as the file goes: a record cut short ends them quietly, noted in
 * end_error; damaged data ends them too and marks the run damaged; data
 * that ends before its compressed stream's check marks it unchecked.  The
 * caller says what the run holds (MissingRecords, RunEndLine).  Bytes that
 * begin no record, and records beyond the dynamic header's counts, are
 * passed over and counted.
 *
 * Memory is taken only as the file backs it: texts, branch starts, output
 * nodes and the static section are read in bounded chunks and grow as data
 * arrives, so a small file that declares two billion nodes fails on its
 * short read without first taking gigabytes.  The time series, the snapshot
 * index and the buoy channels (RecordArrays) start at the records the rest
 * of the input can hold, which for a whole run is what its header declares,
 * so they are taken once; they grow as records arrive, never past the
 * declared counts, so a small file that declares a long run takes little.
 * All of it is held to the memory limit (SetResultsMemoryLimit; by default
 * the machine's memory), with the per-node arrays.
 *
 * This file reads the sections; the byte-level reads are input.cpp's (over
 * the bytes stream.cpp gives), the way values go into the record
 * records.cpp's, and what a record does after the reading snapshot.cpp's.
 */
#include "results.h"

#include "errtxt.h"
#include "input.h"
#include "records.h"

#include <algorithm>
#include <array>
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

using namespace detail;

namespace {

/* Takes the per-node arrays of every stored quantity: the current values
 * and, where it has one, the static value.  Velocities start at zero; the
 * static section fills the rest. */
bool AllocateRes(Result *res, int num_nodes)
{
    const size_t n = static_cast<size_t>(num_nodes);
    bool ok = true;
    for (size_t q = 0; q < QUANTITY_COUNT && ok; q++) {
        if (!QuantityStored(res, q))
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
        if (QUANTITIES[q].turned && KeepsStatic(q) && QuantityStored(res, q) &&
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
        if (!QuantityStored(res, q))
            continue;
        const bool keeps = KeepsStatic(q);
        arrays += 1 + (keeps ? 1 : 0) + (res->rotated && keeps && QUANTITIES[q].turned ? 1 : 0);
    }
    return static_cast<unsigned long long>(num_nodes) * static_cast<unsigned long long>(arrays) * sizeof(double);
}

/* Bytes the record holds of what the header declares: the title, the input
 * text, the branch starts and the output nodes. */
unsigned long long HeldBytes(const Result *res)
{
    return res->title.size() + (res->input ? res->input->size() : 0) +
           (res->branch_starts.size() + res->output_nodes.size()) * sizeof(int);
}

/* Reads the static section: one record of 1 + S doubles per node.  The
 * records are gathered in bounded chunks first, so the per-node arrays are
 * taken only once the file has shown that it holds every node, and only
 * when they fit in the memory limit beside the records. */
bool ProcessStatic(Result *res, int num_nodes, ResultsInput *in, int lbs, int ft)
{
    const size_t width = 1 + static_cast<size_t>(StaticValues(res));
    const size_t total = static_cast<size_t>(num_nodes) * width;
    const unsigned long long need = total * sizeof(double) + NodeBytes(res, num_nodes), held = HeldBytes(res);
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
            Report("results file cut short in the static section at %s: expected %zu bytes for %d nodes, found %zu",
                   OffsetText(in, at).c_str(), total * sizeof(double), num_nodes, found);
            return false;
        }
    }
    if (need > MemoryLimit()) {
        Refuse(in, "the run's %d nodes need %llu bytes, %s", num_nodes, need, Beyond().c_str());
        return false;
    }
    if (held > MemoryLimit() - need) {
        Refuse(in, "the run's %d nodes need %llu bytes, which with the %llu bytes of the header's texts and lists is %s",
               num_nodes, need, held, Beyond().c_str());
        return false;
    }
    DecodeDoubles(values.data(), values.size());
    if (!AllocateRes(res, num_nodes))
        return false;

    // The record's rows: the arc length, then every stored row with a static value.
    RecordRows rows;
    for (size_t q = 0; q < QUANTITY_COUNT; q++)
        if (QUANTITIES[q].has_static && QuantityStored(res, q))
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
long long Count(ResultsInput *in, double dt, double duration, const char *what)
{
    if (!(dt > 0))
        return 0;
    double q = (0.5 * dt + duration) / dt;
    if (!std::isfinite(duration) || duration < 0) {
        Refuse(in, "invalid run duration %g s in the dynamic header", duration);
        return -1;
    }
    if (std::isinf(dt)) {
        Refuse(in, "invalid %s interval %g s in the dynamic header", what, dt);
        return -1;
    }
    if (!(q < static_cast<double>(INT_MAX - 1))) {
        Refuse(in, "%s interval %g s is too small for a run of %g s", what, dt, duration);
        return -1;
    }
    return static_cast<long long>(q) + 1;
}

/* The rows wanted, a turned group whole when any of its components is
 * wanted. */
QuantityRows WantedRows(const Result *res, QuantityRows wanted)
{
    for (size_t q = 0; res->rotated && q + 2 < QUANTITY_COUNT; q++)
        if (QUANTITIES[q].turned && QUANTITIES[q].component == 0 && (wanted[q] || wanted[q + 1] || wanted[q + 2]))
            wanted.set(q).set(q + 1).set(q + 2);
    return wanted;
}

// a * b and a + b, or ULLONG_MAX when the result does not fit.
unsigned long long Times(unsigned long long a, unsigned long long b)
{
    return b != 0 && a > ULLONG_MAX / b ? ULLONG_MAX : a * b;
}

unsigned long long Plus(unsigned long long a, unsigned long long b) { return a > ULLONG_MAX - b ? ULLONG_MAX : a + b; }

// Records the arrays of an input of unknown size start with.
constexpr long long FIRST_RECORDS = 1024;

/* The arrays that fill with the records: the time series of the wanted
 * quantities, the snapshot index and the buoy channels.  They are taken for
 * a number of records of each kind (their capacities) and made longer as
 * records arrive, never past the declared counts; what they take is held
 * against the memory limit together with what the rest of the run takes
 * (beside). */
struct RecordArrays {
    enum Kind { SAMPLES, FRAMES, BUOYS };
    using Capacities = std::array<int, 3>; // records of each kind

    Result *res;
    std::bitset<QUANTITY_COUNT> wanted;
    unsigned long long beside;
    Capacities cap{};
    bool made = false; // the arrays exist (perhaps empty)

    // The count of records of a kind the dynamic header declares.
    int Declared(Kind k) const { return k == SAMPLES ? res->nsamples : k == FRAMES ? res->nsteps : res->nbuoy; }

    /* Room for record `index` of kind k: an array that is full is made
     * twice as long (at least FIRST_RECORDS, at most the declared count).
     * False after reporting why not. */
    bool Room(Kind k, long long index)
    {
        if (index < cap[k])
            return true;
        Capacities longer = cap;
        longer[k] = static_cast<int>(std::min<long long>(Declared(k), std::max<long long>(2LL * cap[k], FIRST_RECORDS)));
        return Take(longer);
    }

    // Bytes of the arrays for the given capacities.
    unsigned long long Bytes(const Capacities &c) const
    {
        unsigned long long series = 0;
        const RecordRows rows = DynamicRows(res);
        for (size_t k = 0; k < rows.count; k++)
            series += wanted[rows.q[k]] ? 1 : 0;
        const unsigned long long per_sample =
            series * static_cast<unsigned long long>(res->num_output_nodes) * sizeof(double);
        return Plus(Plus(Times(per_sample, static_cast<unsigned long long>(c[SAMPLES])),
                         static_cast<unsigned long long>(c[FRAMES]) * sizeof(unsigned long)),
                    static_cast<unsigned long long>(c[BUOYS]) * 6 * sizeof(double));
    }

    /* Makes the arrays hold the records c says, keeping what they hold.
     * False after reporting why not (quiet: without a word, for a first try
     * that a smaller one may follow). */
    bool Take(const Capacities &c, bool quiet = false)
    {
        const int s = c[SAMPLES], f = c[FRAMES], b = c[BUOYS];
        const unsigned long long need = Bytes(c), limit = MemoryLimit();
        if (quiet && (need > limit || beside > limit - need))
            return false;
        if (need > limit) {
            Refuse(res->reading->source, "the run's time series and snapshot index need %llu bytes, %s", need, Beyond().c_str());
            return false;
        }
        if (beside > limit - need) {
            Refuse(res->reading->source, "the run's time series and snapshot index need %llu bytes, which with the %llu bytes for its "
                   "nodes and the header's texts and lists is %s",
                   need, beside, Beyond().c_str());
            return false;
        }
        bool ok = true;
        if ((!made || s != cap[SAMPLES]) && res->nsamples > 0) {
            const RecordRows rows = DynamicRows(res);
            for (size_t k = 0; k < rows.count && ok; k++) {
                Series &t = res->series[rows.q[k]];
                if (wanted[rows.q[k]])
                    ok = t ? t.grow(s) : t.make(res->num_output_nodes, s);
            }
        }
        if (ok && (!made || f != cap[FRAMES])) {
            std::unique_ptr<unsigned long[], FreeMemory> index(
                static_cast<unsigned long *>(std::calloc(static_cast<size_t>(f ? f : 1), sizeof(unsigned long))));
            ok = index != nullptr;
            if (ok && res->snapTell != nullptr)
                std::memcpy(index.get(), res->snapTell.get(), static_cast<size_t>(cap[FRAMES]) * sizeof(unsigned long));
            if (ok)
                res->snapTell = std::move(index);
        }
        for (int ch = 0; ch < 6 && ok && (!made || b != cap[BUOYS]) && res->nbuoy > 0; ch++) {
            Doubles channel = NewDoubles(static_cast<size_t>(b));
            ok = channel != nullptr;
            if (ok && res->buoy[ch] != nullptr)
                std::memcpy(channel.get(), res->buoy[ch].get(), static_cast<size_t>(cap[BUOYS]) * sizeof(double));
            if (ok)
                res->buoy[ch] = std::move(channel);
        }
        if (!ok && quiet && !made) {
            // A first try that failed leaves nothing taken for the next.
            for (Series &t : res->series)
                t = Series();
            res->snapTell.reset();
            for (Doubles &channel : res->buoy)
                channel.reset();
        }
        if (!ok) {
            if (!quiet)
                Report("could not allocate memory for the run's time series and snapshot index (%llu bytes)", need);
            return false;
        }
        cap = c;
        made = true;
        return true;
    }
};

/* Reads the dynamic section: the dynamic header, then tagged records up to
 * the end of the stream, telling the events the start of the records and
 * each snapshot frame.  Returns 0, or 1 after reporting the failure (or
 * after an event has stopped the reading). */
int ProcessDynamic(Result *res, int num_nodes, ResultsInput *in, const ReadOptions &o, const QuantityRows &rows_wanted,
                   const ReadEvents *events)
{
    const Factors f = UnitFactors(o.lbs, o.ft);
    res->totals = o.totals ? 1 : 0;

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
        Refuse(in, "invalid number of output nodes %d in the dynamic header", res->num_output_nodes);
        return 1;
    }
    if (res->num_output_nodes > 0) {
        std::vector<int> nodes;
        if (!ReadInts(in, &nodes, res->num_output_nodes, "list of output nodes", HeldBytes(res) + NodeBytes(res, num_nodes)))
            return 1;
        for (int node : nodes)
            if (node < 1 || node > num_nodes) {
                Refuse(in, "output node %d is outside the nodes 1 to %d", node, num_nodes);
                return 1;
            }
        res->output_nodes = std::move(nodes);
    }
    res->numvars = DynamicValues(res);

    long long nsamples = 0, nsteps = 0, nbuoy = 0;
    if (res->sample_dt > 0 && res->num_output_nodes > 0) {
        if ((nsamples = Count(in, res->sample_dt, duration, "time-series")) < 0)
            return 1;
    } else {
        res->sample_dt = 0;
    }
    if (res->snap_dt > 0) {
        if ((nsteps = Count(in, res->snap_dt, duration, "snapshot")) < 0)
            return 1;
    } else {
        res->snap_dt = 0;
    }
    if (res->buoy_dt > 0) {
        if ((nbuoy = Count(in, res->buoy_dt, duration, "buoy motion")) < 0)
            return 1;
    }
    res->nsamples = static_cast<int>(nsamples);
    res->nsteps = static_cast<int>(nsteps);
    res->nbuoy = static_cast<int>(nbuoy);

    // Bytes of the body of a record of each kind.
    const size_t numvars = static_cast<size_t>(res->numvars);
    const size_t sample_bytes = static_cast<size_t>(res->num_output_nodes) * numvars * sizeof(double);
    const size_t frame_bytes = static_cast<size_t>(num_nodes) * numvars * sizeof(double);
    constexpr size_t BUOY_BYTES = 6 * sizeof(double);

    // Only counted: nothing that grows with the records is made, no record kept.
    const bool keep = !o.count_only;
    RecordArrays arrays{res, WantedRows(res, rows_wanted), 0};
    if (keep) {
        arrays.beside = HeldBytes(res) + NodeBytes(res, num_nodes) +
                        static_cast<unsigned long long>(res->num_output_nodes) * numvars * sizeof(double);
        /* The records the rest of the input can hold, each with its marker:
         * the arrays start there, so a small file that promises a long run
         * takes little memory, and a whole run's arrays are taken once.
         * When that is more than can be had (a gzip file may hold far less
         * than 1032 times its size), or the input's size is not known, they
         * start small and grow with the records. */
        const long long most = in->MostData();
        const long long left = most < 0 ? -1 : std::max(0LL, most - Where(in));
        auto fit = [left](long long declared, size_t record) {
            return static_cast<int>(std::min(declared, left / static_cast<long long>(1 + record)));
        };
        auto few = [](long long declared) { return static_cast<int>(std::min(declared, FIRST_RECORDS)); };
        if (!(left >= 0 && arrays.Take({fit(nsamples, sample_bytes), fit(nsteps, frame_bytes), fit(nbuoy, BUOY_BYTES)},
                                       true)) &&
            !arrays.Take({few(nsamples), few(nsteps), few(nbuoy)}))
            return 1;
    }

    if (events != nullptr && events->begin && events->begin(*res) != 0)
        return 1;
    const bool frames_wanted = keep && events != nullptr && events->frame;
    const bool progress = events != nullptr && static_cast<bool>(events->progress);
    if (frames_wanted && res->nsteps > 0 && FrameBuffer(res) == nullptr)
        return 1;

    std::vector<double> sample(static_cast<size_t>(res->num_output_nodes) * numvars);
    const RecordRows rows = DynamicRows(res);
    /* The records end at the end of the data.  A record cut short ends them
     * too, after the last complete record: the run is then kept as far as
     * it goes, and end_error says why it stopped.  Damaged data (or a read
     * error) ends them as well, and marks the whole run as suspect: a gzip
     * member's check covers all of it and comes only at its end. */
    auto cut = [res, in](const std::string &what, long long at) {
        res->end_error = what + " at " + OffsetText(in, at);
        res->unchecked = in->Cut();
        return 0;
    };
    auto damaged = [res, in]() {
        res->damaged = true;
        res->damage = (in->ReadFailed() ? "read error: " : "") + StreamProblem(in);
        return 0;
    };
    long long j = 0, k = 0, m = 0;
    for (;;) {
        const long long at = Where(in);
        int marker = in->GetByte();
        if (marker < 0) {
            if (in->Damaged())
                return damaged();
            // The end of the data; compressed data cut short ends it unchecked.
            res->unchecked = in->Cut();
            break;
        }
        if (marker == 't') {
            long long got = keep ? ReadQuietly(in, sample.data(), sample_bytes) : Skip(in, sample_bytes);
            if (got < 0)
                return damaged();
            if (static_cast<size_t>(got) != sample_bytes)
                return cut("error reading time series data", at);
            if (j < res->nsamples) {
                if (keep) {
                    if (!arrays.Room(RecordArrays::SAMPLES, j))
                        return 1;
                    DecodeDoubles(sample.data(), sample.size());
                    for (int n = 0; n < res->num_output_nodes; n++) {
                        size_t node = static_cast<size_t>(res->output_nodes[n] - 1);
                        StoreRecord(res, rows, sample.data() + static_cast<size_t>(n) * numvars, 0, node,
                                    res->totals, f, SampleDestinations(res, n, static_cast<int>(j)));
                    }
                }
                res->samples_found = static_cast<int>(j + 1);
            } else if (sample_bytes > 0) {
                res->surplus_samples++;
            }
            j++;
        } else if (marker == 's') {
            const long long start = in->Tell();
            const bool hand_over = frames_wanted && k < res->nsteps;
            long long got = hand_over ? ReadQuietly(in, res->reading->frame_buffer.get(), frame_bytes) : Skip(in, frame_bytes);
            if (got < 0)
                return damaged();
            if (static_cast<size_t>(got) != frame_bytes)
                return cut("error reading snapshot data", at);
            if (k < res->nsteps) {
                if (keep) {
                    if (!arrays.Room(RecordArrays::FRAMES, k))
                        return 1;
                    res->snapTell[k] = static_cast<unsigned long>(start);
                }
                res->frames_found = static_cast<int>(k + 1);
            } else if (frame_bytes > 0) {
                res->surplus_frames++;
            }
            if (hand_over) {
                StoreFrame(res, static_cast<size_t>(num_nodes), o.frame_totals ? 1 : 0, f, arrays.wanted);
                if (events->frame(*res, static_cast<int>(k)) != 0)
                    return 1;
            }
            k++;
        } else if (marker == 'b') {
            unsigned char b[BUOY_BYTES];
            long long got = ReadQuietly(in, b, sizeof b);
            if (got < 0)
                return damaged();
            if (got != static_cast<long long>(BUOY_BYTES))
                return cut("error reading buoy motion data, cnt = " + std::to_string(got / 8), at);
            if (m < res->nbuoy) {
                if (keep) {
                    if (!arrays.Room(RecordArrays::BUOYS, m))
                        return 1;
                    for (int c = 0; c < 6; c++)
                        res->buoy[c][m] = DecodeDouble(b + 8 * c);
                }
                res->buoy_found = static_cast<int>(m + 1);
            } else {
                res->surplus_buoy++;
            }
            m++;
        } else {
            // A byte that begins no record: passed over, and counted.
            if (res->bytes_skipped++ == 0)
                res->first_skipped = at;
            continue;
        }
        if (progress)
            events->progress(j + k + m);
    }
    return 0;
}

} // namespace

namespace {
Result *ReadUnguarded(Result *res, const ReadOptions &o, const ReadEvents *events);
} // namespace

/* Reads the file into a new record; the record, or null after reporting why.
 * Memory that cannot be had, here or in an event, fails the reading with
 * one message. */
Result *ReadResultsFile(ResultsInput *in, const ReadOptions &options, const ReadEvents *events)
{
    if (in == nullptr) {
        Report("no results file to read: the input is null");
        return nullptr;
    }
    try {
        in->reason.clear();
        // This reading's messages carry its name (the record's copy goes
        // with the record, should the reading fail); the last is its reason.
        const std::string name = options.name != nullptr ? std::string(options.name) : DefaultResultsName();
        const ReadingScope scope(name, &in->reason, options.memory_limit);
        auto state = std::make_unique<ReadingState>();
        state->source = in;
        state->source_open = in->OpenFlag();
        state->lbs = options.lbs;
        state->ft = options.ft;
        state->name = name;
        state->memory_limit = options.memory_limit;
        std::unique_ptr<Result> res(new Result);
        res->reading.reset(state.release());
        try {
            return ReadUnguarded(res.release(), options, events);
        } catch (const std::bad_alloc &) {
            Report("could not allocate memory for the results");
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        Report("could not allocate memory for the results");
        return nullptr;
    }
}

Result *ReadResultsFile(ResultsInput *in, int global, int totals, int lbs, int ft)
{
    return ReadResultsFile(in, {.global = global != 0, .totals = totals != 0, .lbs = lbs != 0, .ft = ft != 0});
}

namespace {

/* The reading of a record made for it; the record, or null after reporting
 * why (the record is then freed, also when memory runs out). */
Result *ReadUnguarded(Result *raw, const ReadOptions &o, const ReadEvents *events)
{
    std::unique_ptr<Result> owned(raw);
    Result *res = raw;
    ResultsInput *in = res->reading->source;

    char magic[7] = {0};
    long long got = ReadUpTo(in, magic, 6);
    if (got < 0)
        return nullptr;
    res->inflated = !in->Plain();
    if (got == 0 && !in->Cut()) {
        Report(res->inflated ? "results file is empty (its compressed data holds no bytes)" : "results file is empty");
        return nullptr;
    }
    if (got != 6) {
        Report("results file cut short in the header at %s: expected 6 bytes, found %lld", OffsetText(in, 0).c_str(),
               got);
        return nullptr;
    }
    if (std::memcmp(magic, "qtsoln", 6) != 0) {
        // The magic up to a zero byte, if it holds one.
        Refuse(in, "incorrect input file format, magic %6s", Printable(magic).c_str());
        return nullptr;
    }
    int flags;
    if (!ReadByte(in, &flags, "header"))
        return nullptr;
    flags &= 0xff;
    if (flags == 0) {
        Refuse(in, "static solution not present in file");
        return nullptr;
    }
    res->depth_ref = (flags & 0x02) ? 1 : 0;
    res->type = (flags & 0x04) ? drawHorizontal : (flags & 0x08) ? drawTowing : drawStandard;
    res->twoD = (flags & 0x10) ? 1 : 0;
    if (!ReadByte(in, &res->dynamic, "header"))
        return nullptr;

    if (flags & 0x40) {
        int input_length;
        if (!ReadInt(in, &input_length, "header"))
            return nullptr;
        if (input_length < 0) {
            Refuse(in, "invalid input text length %d in the header", input_length);
            return nullptr;
        }
        std::string text;
        if (!ReadGrowing(in, &text, static_cast<size_t>(input_length), "input text", HeldBytes(res)))
            return nullptr;
        res->input = std::move(text);
    }
    int num_nodes;
    if (!ReadInt(in, &num_nodes, "header"))
        return nullptr;
    if (num_nodes < 0) {
        Refuse(in, "invalid number of nodes %d in the header", num_nodes);
        return nullptr;
    }
    int title_length;
    if (!ReadInt(in, &title_length, "header"))
        return nullptr;
    if (title_length < 0) {
        Refuse(in, "invalid title length %d in the header", title_length);
        return nullptr;
    }
    if (!ReadGrowing(in, &res->title, static_cast<size_t>(title_length), "title", HeldBytes(res)))
        return nullptr;
    res->depth = 0;
    if (res->depth_ref && !ReadDouble(in, &res->depth, "header"))
        return nullptr;
    if (o.ft)
        res->depth /= FEET;
    for (int i = 1; i <= 10; i++)
        if (!ReadByte(in, &res->output_map[i], "header"))
            return nullptr;

    res->num_branch = 0;
    if (flags & 0x20) {
        int num_branch;
        if (!ReadInt(in, &num_branch, "header"))
            return nullptr;
        if (num_branch < 0) {
            Refuse(in, "invalid number of branches %d in the header", num_branch);
            return nullptr;
        }
        std::vector<int> starts;
        if (!ReadInts(in, &starts, num_branch, "branch starts", HeldBytes(res)))
            return nullptr;
        for (size_t b = 0; b < starts.size(); b++) {
            if (starts[b] < 1 || starts[b] > num_nodes) {
                Refuse(in, "branch %zu starts at node %d, outside the nodes 1 to %d", b + 1, starts[b], num_nodes);
                return nullptr;
            }
            if (b > 0 && starts[b] <= starts[b - 1]) {
                Refuse(in, "branch %zu starts at node %d, not after branch %zu at node %d", b + 1, starts[b], b,
                      starts[b - 1]);
                return nullptr;
            }
        }
        res->num_branch = num_branch;
        res->branch_starts = std::move(starts);
    }
    res->npoints = num_nodes;
    res->main_points = res->num_branch != 0 ? res->branch_starts[0] - 1 : num_nodes;

    res->global = o.global ? 1 : 0;
    res->rotated = res->global && Stored(res, MAP_EULER) ? 1 : 0;
    QuantityRows rows = o.rows;
    if (events != nullptr && events->header && events->header(*res, rows) != 0)
        return nullptr;
    if (!ProcessStatic(res, num_nodes, in, o.lbs, o.ft))
        return nullptr;

    // Defined values for a run without a dynamic section.
    res->totals = o.totals ? 1 : 0;
    res->nsteps = 1;
    if (res->dynamic != 0 && ProcessDynamic(res, num_nodes, in, o, rows, events) != 0)
        return nullptr;
    /* A static run ends with its static section, but the stream's checks
     * (the CRC and length of a gzip member) come at its end: damage there
     * means something read may be wrong. */
    if (res->dynamic == 0) {
        if (!SkipToEnd(in) || in->Damaged()) {
            Report("%s", StreamError(in).c_str());
            return nullptr;
        }
        res->unchecked = in->Cut();
        if (events != nullptr && events->begin && events->begin(*res) != 0)
            return nullptr;
    }
    res->trailing_bytes = in->Trailing();
    res->trailing_at = in->TrailingAt();
    return owned.release();
}

} // namespace

void ReadingStateFree::operator()(ReadingState *state) const { delete state; }

void ResultFreer::operator()(Result *res) const { FreeResult(res); }

void FreeResult(Result *res) { delete res; }

const char *ResultsInputError(const ResultsInput *in) { return in != nullptr ? in->reason.c_str() : ""; }

const char *ResultError(const Result *res)
{
    return res != nullptr && res->reading != nullptr ? res->reading->reason.c_str() : "";
}
