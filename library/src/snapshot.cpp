/*
 * snapshot: what a record does after the reading (see results.h): a
 * snapshot frame read again on demand, the move between whole values and
 * changes from the static solution, what a run cut short holds, and the
 * magic check.
 */
#include "results.h"

#include "input.h"
#include "records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace detail;

namespace {

// "newtons and metres", the units of a force and a length as read.
std::string Units(bool lbs, bool ft)
{
    return std::string(lbs ? "pound-force" : "newtons") + " and " + (ft ? "feet" : "metres");
}

} // namespace

// Returns 0 when the whole frame was stored and 1 otherwise. The checks run before the seek, so a
// refused request moves neither the input nor the stored values.
int ReadResultSnapshot(Result *res, int frame, int totals, int lbs, int ft)
{
    if (res == nullptr) {
        Report("snapshot %d cannot be read: the record is null", frame);
        return 1;
    }
    // The messages carry the record's name; the last is its reason.
    std::optional<ReadingScope> scope;
    if (res->reading != nullptr) {
        // Cleared first, so that a call that succeeds does not leave the reason of an earlier
        // failure behind.
        res->reading->reason.clear();
        scope.emplace(res->reading->name, &res->reading->reason, res->reading->memory_limit);
    }
    /* The record's input may be gone (closed by its caller), and the frame
     * is put beside values read in the record's units: neither is assumed. */
    if (res->reading == nullptr || res->reading->source_open == nullptr || !*res->reading->source_open) {
        Report("snapshot %d cannot be read: the input the record was read from is closed", frame);
        return 1;
    }
    // The flags are compared as truth values, so any nonzero lbs or ft matches a record read in
    // those units.
    if ((lbs != 0) != res->reading->lbs || (ft != 0) != res->reading->ft) {
        Report("snapshot %d cannot be read in %s: the record was read in %s", frame, Units(lbs != 0, ft != 0).c_str(),
               Units(res->reading->lbs, res->reading->ft).c_str());
        return 1;
    }
    if (res->dynamic == 0) {
        Report("snapshot %d does not exist: the run is static and has no snapshots", frame);
        return 1;
    }
    if (frame < 0 || frame >= res->nsteps || res->snapTell == nullptr) {
        Report("snapshot %d does not exist: the run has %d snapshot%s", frame, res->nsteps, res->nsteps == 1 ? "" : "s");
        return 1;
    }
    // A frame can be promised and still be absent: with nsteps 10 and frames_found 7, frame 6 is
    // the last readable one, frame 7 is missing and frame 10 does not exist.
    if (frame >= res->frames_found) {
        Report("snapshot %d is missing from the results file (it holds %d of %d)", frame, res->frames_found,
               res->nsteps);
        return 1;
    }
    // The offset counts bytes of the data as handed out, after any inflating, not bytes of a
    // compressed file. Seeking backwards in a gzip input therefore decodes again from its start.
    const long long target = static_cast<long long>(res->snapTell[frame]);
    // A stream that ended in damage after its last complete record still
    // gives the frames before it.
    if (!res->reading->source->Seek(target)) {
        Report("could not seek to snapshot %d at %s: %s", frame, OffsetText(res->reading->source, target).c_str(),
               res->reading->source->ErrorText(true).c_str());
        return 1;
    }
    if (res->npoints <= 0)
        return 0;

    const size_t numvars = static_cast<size_t>(res->numvars);
    // Widened before multiplying, so that the product is not formed in int.
    const size_t count = static_cast<size_t>(res->npoints) * numvars;
    if (FrameBuffer(res) == nullptr)
        return 1;
    long long got = ReadQuietly(res->reading->source, res->reading->frame_buffer.get(), count * sizeof(double));
    if (got < 0) {
        Report("error reading snapshot %d at %s: %s", frame, OffsetText(res->reading->source, target).c_str(),
               StreamError(res->reading->source).c_str());
        return 1;
    }
    // Only complete nodes count. With 6 variables a node takes 48 bytes, so 1000 bytes hold 125
    // doubles and 20 whole nodes; the rest of the 21st is dropped. The divisor 1 avoids dividing
    // by zero when there are no variables.
    const size_t whole = static_cast<size_t>(got) / sizeof(double) / (numvars ? numvars : 1);
    const size_t nodes = numvars ? std::min(whole, static_cast<size_t>(res->npoints)) : res->npoints;
    // Stored before the length is checked: a frame cut short still delivers the nodes that
    // arrived, although the call then returns 1.
    StoreFrame(res, nodes, totals, UnitFactors(lbs, ft));
    if (static_cast<size_t>(got) != count * sizeof(double)) {
        Report("error reading snapshot data: snapshot %d at %s is cut short: expected %zu bytes, found %lld", frame,
               OffsetText(res->reading->source, target).c_str(), count * sizeof(double), got);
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
        // A quantity without a static value is left as it is, in both directions.
        const double *st = res->statics[q].get();
        if (st == nullptr)
            continue;
        if (double *cur = res->current[q].get(); cur != nullptr)
            for (size_t i = 0; i < n; i++)
                cur[i] += d * st[i];
        if (const Series &t = res->series[q]) {
            for (int m = 0; m < res->num_output_nodes; m++) {
                // Output node numbers start at 1 and the static array at 0, so node 5 takes st[4].
                const double v = d * st[res->output_nodes[static_cast<size_t>(m)] - 1];
                // Entries past samples_found were not read from the file and must not be shifted.
                for (int j = 0; j < res->samples_found; j++)
                    t[static_cast<size_t>(m)][j] += v;
            }
        }
    }
    return 0;
}

} // namespace

// The totals flag keeps the static part from being added twice: the call returns 1 and changes
// nothing when the record is null or already holds whole values. A static 100 with a change of 5
// becomes 105, and RemoveStatic brings it back to 5.
int AddStatic(Result *res)
{
    if (res == nullptr || res->totals == 1)
        return 1;
    res->totals = 1;
    return SumStaticDynamic(res, 1);
}

int RemoveStatic(Result *res)
{
    if (res == nullptr || res->totals == 0)
        return 1;
    // Flag and values change together; SumStaticDynamic has no failing path that could leave them
    // apart.
    res->totals = 0;
    return SumStaticDynamic(res, -1);
}

namespace {

// Why a run is not whole and checked, for the brackets of its line; "" when it is.
std::string EndReasons(const Result *res)
{
    std::vector<std::string> reasons;
    if (!res->end_error.empty())
        reasons.push_back(res->end_error);
    if (res->damaged)
        reasons.push_back("damaged: " + res->damage +
                          "; any value after the first damaged byte may be wrong, and the damage cannot be located");
    if (res->unchecked)
        reasons.push_back("the compressed data ends before its check, so no value read could be verified");
    std::string text;
    for (const std::string &r : reasons)
        text += (text.empty() ? "" : "; ") + r;
    return text;
}

} // namespace

// Gives "" for a whole run. A static run has no record counts to compare, so only its end reasons
// are returned.
std::string MissingRecords(const Result *res)
{
    const std::string reasons = EndReasons(res);
    if (res->dynamic == 0)
        return reasons;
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
    // A reason alone is enough to produce the line, even when every promised record was found.
    bool short_of_any = !reasons.empty();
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
        // The first record is at t = 0, so n records end at (n - 1) * dt. With 80 samples 0.1 s
        // apart and 8 snapshots 1 s apart, the ends are 7.9 and 7, and the line says 7.9.
        if (k.found > 0)
            last = std::max(last, (k.found - 1) * k.dt);
    }
    if (last >= 0) {
        std::snprintf(piece, sizeof piece, "%sup to t = %g s", text.empty() ? "" : ", ", last);
        text += piece;
    } else {
        text += text.empty() ? "no record" : ", no record";
    }
    if (!reasons.empty())
        text += " (" + reasons + ")";
    return text;
}

// Damage without salvage is answered first, with a refusal to write. A run that is merely cut
// short is not refused, only described, and "" means there is nothing to say. A damaged run cannot
// reach that "", because EndReasons lists its damage.
std::string RunEndLine(const Result *res, const char *name, bool salvage)
{
    if (res->damaged && !salvage)
        return std::string(name) + " is damaged: " + res->damage +
               "; nothing written (-salvage writes what could be read)";
    const std::string missing = MissingRecords(res);
    if (missing.empty())
        return "";
    if (res->damaged)
        return std::string(name) + " is damaged, written anyway (-salvage): " + missing;
    return std::string(name) + " ends early: " + missing;
}

// Gives at most one line each for skipped bytes, surplus records and trailing bytes, and an empty
// list when there were none.
std::vector<std::string> SkippedRecords(const Result *res, bool converting)
{
    std::vector<std::string> lines;
    // Skipped bytes are located in the inflated data when there was inflating, while trailing
    // bytes are located in the file itself.
    const char *data = res->inflated ? " of the inflated data" : " of the file";
    if (res->bytes_skipped > 0)
        lines.push_back(std::to_string(res->bytes_skipped) +
                        (res->bytes_skipped == 1 ? " byte that begins no record was" : " bytes that begin no record were") +
                        " skipped, the first at offset " + std::to_string(res->first_skipped) + data);
    const struct {
        long long n;
        const char *one, *many;
    } surplus[] = {
        {res->surplus_samples, "sample", "samples"},
        {res->surplus_frames, "snapshot", "snapshots"},
        {res->surplus_buoy, "buoy sample", "buoy samples"},
    };
    // The surplus kinds share one line, as in "1 snapshot, 3 buoy samples".
    std::string beyond;
    for (const auto &k : surplus)
        if (k.n > 0)
            beyond += (beyond.empty() ? "" : ", ") + std::to_string(k.n) + " " + (k.n == 1 ? k.one : k.many);
    if (!beyond.empty())
        lines.push_back(std::string("records beyond the dynamic header's counts ") +
                        (converting ? "were not converted: " : "were read and not counted: ") + beyond);
    if (res->trailing_bytes > 0)
        lines.push_back(std::to_string(res->trailing_bytes) +
                        (res->trailing_bytes == 1 ? " byte" : " bytes") +
                        " after the end of the compressed data ignored, from byte " +
                        std::to_string(res->trailing_at) + " of the file");
    return lines;
}

// Returns 1 when the data begins with the magic, 0 when it does not or is shorter than 6 bytes,
// and -1 when it cannot be opened or read. The bytes come through the decoder, so a gzip file is
// judged by its inflated contents.
int CheckMagic(const char *name)
{
    struct stat st;
    // InputCloser closes the input on every return below.
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput(name, &st));
    if (in == nullptr)
        return -1;
    char magic[6];
    const long long got = in->Read(magic, sizeof magic);
    if (got < 0)
        return -1;
    // The length is tested first, so that memcmp does not look at bytes the read did not fill.
    return got == 6 && std::memcmp(magic, "qtsoln", 6) == 0 ? 1 : 0;
}
