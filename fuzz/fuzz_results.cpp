/*
 * fuzz_results: arbitrary bytes as a results file.
 *
 * Feeds the results reader (ReadResultsFile, for an input of odd length with
 * events, which hand every frame over as it passes), then
 * every snapshot through ReadResultSnapshot in both forms, then
 * RemoveStatic/AddStatic and FreeResult.  The reader is the code that meets files from outside first:
 * it trusts nothing but must size everything by counts the file declares,
 * seek back to frames it only noted, and turn values with what it read.
 *
 * Input: byte 0 says how the rest, the file, is handed over, bit by bit:
 *   bit 0  gzip-wrapped (compressed here in memory) rather than plain
 *   bit 1  global   bit 2  totals   bit 3  lbs   bit 4  ft   (reader flags)
 *   bit 5  two gzip members, split in the middle (with bit 0)
 *   bit 6  the gzip stream loses its last 5 bytes (with bit 0)
 *   bit 7  the last snapshots read last to first (each read seeks backwards)
 * A plain file that is itself a gzip stream is inflated as well, so damaged
 * compressed streams are reached either way.  Inputs whose length is 3
 * modulo 4 are also read a second time, counting only, with zlib's inflate
 * where the first reading uses ISA-L (a build with ISA-L): both readings
 * must find the same records and end with the same message.
 *
 * The file is an anonymous memory file (memfd_create) opened through its
 * /proc name with OpenResultsInput, the programs' way in.  The reader's memory limit is 4 MiB, so that a hostile
 * header's counts are refused well inside libFuzzer's memory limits, and
 * the runs that do take that much (RemoveStatic and AddStatic walk all of
 * it) stay quick.
 *
 * Beyond the sanitizers, a record the reader returns is checked against what
 * results.h promises (counts in range, nodes within the run, texts ended),
 * and every call's status against its documented values.  The reader's
 * messages go to standard error: run with -close_fd_mask=2 (run.sh does).
 */
#include "errtxt.h"
#include "results.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

constexpr unsigned long long MEMORY_LIMIT = 4ull << 20;

enum : unsigned {
    IN_GZIP = 0x01,
    IN_GLOBAL = 0x02,
    IN_TOTALS = 0x04,
    IN_LBS = 0x08,
    IN_FT = 0x10,
    IN_TWO_MEMBERS = 0x20,
    IN_CUT = 0x40,
    IN_BACKWARDS = 0x80,
};

// Stops the run with a message when a promise of the interface is broken.
void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_results: broken promise: %s\n", what);
        std::abort();
    }
}

// Appends data as one gzip member to out.
void Gzip(const uint8_t *data, size_t size, std::string *out)
{
    z_stream z{};
    Check(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
    const size_t old = out->size();
    out->resize(old + deflateBound(&z, static_cast<uLong>(size)));
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef *>(out->data() + old);
    z.avail_out = static_cast<uInt>(out->size() - old);
    Check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
    out->resize(old + z.total_out);
    Check(deflateEnd(&z) == Z_OK, "deflateEnd");
}

// The bytes the reader sees, as byte 0 asks.
std::string FileBytes(unsigned how, const uint8_t *data, size_t size)
{
    if (!(how & IN_GZIP))
        return std::string(reinterpret_cast<const char *>(data), size);
    std::string out;
    if (how & IN_TWO_MEMBERS) {
        Gzip(data, size / 2, &out);
        Gzip(data + size / 2, size - size / 2, &out);
    } else {
        Gzip(data, size, &out);
    }
    if (how & IN_CUT)
        out.resize(out.size() > 5 ? out.size() - 5 : 0);
    return out;
}

// The reader's input over the bytes, through an anonymous memory file.
ResultsInput *OpenBytes(const std::string &bytes)
{
    int fd = memfd_create("results", MFD_CLOEXEC);
    Check(fd >= 0, "memfd_create");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        Check(put > 0, "write to the memory file");
        done += static_cast<size_t>(put);
    }
    struct stat st;
    ResultsInput *in = OpenResultsInput(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st);
    close(fd);
    Check(in != nullptr, "OpenResultsInput");
    return in;
}

// A message without the name zlib gives a stream it did not open ("<fd:5>"),
// which differs between two streams over the same bytes.
std::string WithoutStream(std::string text)
{
    const size_t at = text.find("<fd:");
    const size_t end = at == std::string::npos ? at : text.find('>', at);
    if (end != std::string::npos)
        text.erase(at, end + 1 - at);
    return text;
}

// What results.h promises about a record the reader returned.
void CheckRecord(const Result *res, int global, int totals)
{
    Check(res->npoints >= 0, "npoints >= 0");
    Check(res->main_points >= 0 && res->main_points <= res->npoints, "main_points within the nodes");
    Check(res->num_branch >= 0, "num_branch >= 0");
    for (int b = 0; b < res->num_branch; b++) {
        Check(res->branch_starts[b] >= 1 && res->branch_starts[b] <= res->npoints, "branch start within the nodes");
        Check(b == 0 || res->branch_starts[b] > res->branch_starts[b - 1], "branch starts increase");
    }
    Check(res->global == (global ? 1 : 0) && res->totals == (totals ? 1 : 0), "global and totals as asked");
    Check(res->twoD == 0 || res->twoD == 1, "twoD is 0 or 1");
    Check(res->rotated == 0 || (res->global && res->output_map[MAP_EULER] != 0), "rotated only when global");
    Check(res->numvars >= 0 && res->numvars <= 16, "numvars within 0..16");
    Check(res->num_output_nodes >= 0, "num_output_nodes >= 0");
    for (int n = 0; n < res->num_output_nodes; n++)
        Check(res->output_nodes[n] >= 1 && res->output_nodes[n] <= res->npoints, "output node within the nodes");
    Check(res->nsamples >= 0 && res->nbuoy >= 0 && res->nsteps >= 0, "counts >= 0");
    Check(res->frames_found >= 0 && res->frames_found <= res->nsteps, "frames_found within nsteps");
    Check(res->samples_found >= 0 && res->samples_found <= res->nsamples, "samples_found within nsamples");
    Check(res->dynamic != 0 || res->nsteps == 1, "a static run has nsteps 1");

    // Touch what the record says it holds, so the sanitizers see its extent.
    double sum = 0;
    Check(res->s != nullptr, "the arc length is always there");
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        const bool stored = QuantityStored(res, q);
        Check((res->current[q] != nullptr) == stored, "a quantity has current values when its group is stored");
        Check((res->statics[q] != nullptr) == (stored && QUANTITIES[q].has_static && QUANTITIES[q].dynamic),
              "a quantity has static values when it is stored and the static section has it");
        for (int i = 0; i < res->npoints; i++)
            for (const Doubles *a : {&res->current[q], &res->statics[q], &res->local_statics[q]})
                if (*a != nullptr)
                    sum += (*a)[i];
        // The arrays that grow with the records hold at least the records found.
        const Series &t = res->series[q];
        Check(!t || t.length() >= res->samples_found, "a time series holds every sample found");
        if (t && res->samples_found > 0 && res->num_output_nodes > 0)
            sum += t[static_cast<size_t>(res->num_output_nodes - 1)][res->samples_found - 1];
    }
    for (int c = 0; c < 6 && res->buoy_found > 0; c++)
        sum += res->buoy[c][res->buoy_found - 1];
    for (int k = 0; k < res->frames_found && res->snapTell != nullptr; k++)
        sum += static_cast<double>(res->snapTell[k]);
    Check(res->damaged == !res->damage.empty(), "damage is described exactly when there is some");
    Check(res->bytes_skipped >= 0 && (res->bytes_skipped == 0) == (res->first_skipped < 0),
          "skipped bytes are counted with the first one's place");
    Check(res->surplus_samples >= 0 && res->surplus_frames >= 0 && res->surplus_buoy >= 0, "surplus counts >= 0");
    volatile double keep = sum;
    (void)keep;
}

/* Reads every recorded frame in one form, first to last, and the first
 * missing one met; backwards, the last few frames last to first before
 * that.  In a compressed file each step back inflates again from the start,
 * so reading all of a large run's frames backwards would cost a pass over
 * the data per frame: a few steps back cover the seeking code.  The frames
 * a file promises may be billions where it holds a few: only those it holds
 * and one missing one are asked for. */
constexpr int BACKWARD_STEPS = 8;

void ReadFrames(Result *res, int totals, int lbs, int ft, bool backwards)
{
    const int found = res->snapTell != nullptr ? res->frames_found : 0;
    std::vector<int> order;
    for (int k = res->nsteps - 1; backwards && k >= 0 && k >= res->nsteps - BACKWARD_STEPS; k--)
        order.push_back(k);
    for (int k = 0; k <= found && k < res->nsteps; k++)
        order.push_back(k);
    bool missing_tried = false;
    for (const int k : order) {
        const bool recorded = k < found;
        if (!recorded && missing_tried)
            continue;
        missing_tried = missing_tried || !recorded;
        int r = ReadResultSnapshot(res, k, totals, lbs, ft);
        Check(r == 0 || r == 1, "ReadResultSnapshot gives 0 or 1");
        Check(recorded || r == 1, "a missing frame is reported");
        Check(!recorded || r == 0, "a frame recorded reads back, also after damage further on");
    }
    Check(ReadResultSnapshot(res, -1, totals, lbs, ft) == 1, "frame -1 does not exist");
    Check(ReadResultSnapshot(res, res->nsteps, totals, lbs, ft) == 1, "frame nsteps does not exist");
}

// What the events have seen; they check the promises of results.h.
struct Seen {
    int headers = 0;
    int begins = 0;
    int frames = 0;
};

ReadEvents Watch(Seen &seen)
{
    ReadEvents e;
    e.header = [&seen](Result &res, QuantityRows &) {
        Check(++seen.headers == 1 && seen.begins == 0, "header is called once, first");
        Check(res.s == nullptr && res.x_t == nullptr && res.snapTell == nullptr, "header comes before any array");
        return 0;
    };
    e.begin = [&seen](Result &res) {
        Check(++seen.begins == 1 && seen.headers == 1, "begin is called once, after header");
        Check(res.dynamic == 0 || (res.samples_found == 0 && res.frames_found == 0), "begin comes before any record");
        return 0;
    };
    e.frame = [&seen](Result &res, int k) {
        Check(seen.begins == 1, "frames come after begin");
        Check(k == seen.frames++ && k < res.nsteps && res.frames_found == k + 1, "frames come in order, each once");
        double sum = 0;
        for (const Doubles &a : res.current)
            if (a != nullptr)
                for (int i = 0; i < res.npoints; i++)
                    sum += a[i];
        volatile double keep = sum;
        (void)keep;
        return 0;
    };
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SetProgramName("fuzz_results");
    SetResultsMemoryLimit(MEMORY_LIMIT);
    SetResultsName("results.dat"); // messages name this, not the memory file
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned how = data[0];
    const int global = (how & IN_GLOBAL) != 0, totals = (how & IN_TOTALS) != 0;
    const int lbs = (how & IN_LBS) != 0, ft = (how & IN_FT) != 0;

    const std::string bytes = FileBytes(how, data + 1, size - 1);
    /* A quarter of the inputs are read with a decoding thread of their own
     * and counted again without (below); the rest are read on this thread
     * alone, which takes no thread and no ring for each input. */
    SetResultsPipeline(size % 4 == 3);
    ResultsInput *in = OpenBytes(bytes);
    /* A reading that only counts the records (tabulor -info) finds what a
     * full reading finds: the same counts and the same end, or the same
     * refusal (a full reading may also run out of its memory limit). */
    Result *counted = nullptr;
    if (size % 4 == 3) {
        // The count inflates with zlib on the reader's thread, the full
        // reading with ISA-L where the build has it, on a thread of its
        // own where the machine has two cores: both must find the same.
        SetResultsFastInflate(false);
        SetResultsPipeline(false);
        ResultsInput *again = OpenBytes(bytes);
        SetResultsFastInflate(true);
        const ReadOptions count{
            .global = global != 0, .totals = totals != 0, .lbs = lbs != 0, .ft = ft != 0, .count_only = true};
        counted = ReadResultsFile(again, count);
        if (counted != nullptr)
            Check(counted->x_t == nullptr && counted->snapTell == nullptr && counted->buoy[0] == nullptr,
                  "a count makes nothing sized by the duration");
        CloseResultsInput(again);
    }
    Seen seen;
    const ReadEvents events = Watch(seen);
    const ReadOptions options{
        .global = global != 0, .totals = totals != 0, .lbs = lbs != 0, .ft = ft != 0, .frame_totals = totals == 0};
    Result *res = size % 2 ? ReadResultsFile(in, options, &events) : ReadResultsFile(in, global, totals, lbs, ft);
    if (res != nullptr && size % 2)
        Check(seen.frames == res->frames_found && seen.begins == 1, "every frame found was handed over, after begin");
    if (size % 4 == 3) {
        Check(counted != nullptr || res == nullptr, "what a count refuses, a full reading refuses");
        if (counted != nullptr && res != nullptr)
            Check(counted->samples_found == res->samples_found && counted->frames_found == res->frames_found &&
                      counted->buoy_found == res->buoy_found &&
                      WithoutStream(counted->end_error) == WithoutStream(res->end_error) &&
                      WithoutStream(MissingRecords(counted)) == WithoutStream(MissingRecords(res)) &&
                      counted->damaged == res->damaged && counted->unchecked == res->unchecked &&
                      counted->bytes_skipped == res->bytes_skipped && SkippedRecords(counted) == SkippedRecords(res),
                  "a count finds what a full reading finds");
        FreeResult(counted);
    }
    if (res != nullptr) {
        CheckRecord(res, global, totals);
        const bool whole = res->end_error.empty() && !res->damaged && !res->unchecked &&
                           res->samples_found == res->nsamples &&
                           (res->dynamic == 0 || res->frames_found == res->nsteps) && res->buoy_found == res->nbuoy;
        Check(MissingRecords(res).empty() == whole, "MissingRecords is empty exactly for a whole run");
        ReadFrames(res, 0, lbs, ft, (how & IN_BACKWARDS) != 0);
        ReadFrames(res, 1, lbs, ft, (how & IN_BACKWARDS) != 0);
        if (res->totals == 1) {
            Check(AddStatic(res) == 1, "AddStatic on totals gives 1");
            Check(RemoveStatic(res) == 0 && res->totals == 0, "RemoveStatic on totals");
            Check(RemoveStatic(res) == 1, "RemoveStatic twice gives 1");
            Check(AddStatic(res) == 0 && res->totals == 1, "AddStatic after RemoveStatic");
        } else {
            Check(RemoveStatic(res) == 1, "RemoveStatic on changes gives 1");
            Check(AddStatic(res) == 0 && res->totals == 1, "AddStatic on changes");
            Check(AddStatic(res) == 1, "AddStatic twice gives 1");
            Check(RemoveStatic(res) == 0 && res->totals == 0, "RemoveStatic after AddStatic");
        }
        FreeResult(res);
    }
    CloseResultsInput(in);
    return 0;
}
