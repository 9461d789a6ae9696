/*
 * results: reading a tether solver's results file.
 *
 * A results file is one gzip stream (a plain file reads the same) of
 * little-endian fields: a header, one static record per node and,
 * for a dynamic run, a dynamic header followed by tagged records ("t" time-
 * series samples, "s" snapshot frames, "b" buoy motion).
 *
 * A caller opens it with OpenResultsInput, which inflates with ISA-L where
 * the build has it and with zlib otherwise, to the same bytes.
 *
 * ReadResultsFile loads the header, the static solution, the time series and
 * the buoy motion into a Result, and notes where each snapshot frame begins;
 * ReadResultSnapshot later reads one frame on demand into the current
 * per-node arrays.  With ReadEvents the reader also tells the caller what it
 * has read as it goes (the header, the start of the records, every snapshot
 * frame as it passes), for a caller that wants every frame in order and
 * reads the file once: the only way to a pipe's frames, since a pipe cannot
 * be read again.  Every value is converted on reading: lengths to feet and
 * forces to pound-force when asked.  The field `y` holds the vertical
 * coordinate (the converters call it "z"), `z` the second horizontal one.
 *
 * Bad input never yields a record with undefined content: the reader reports
 * the reason through error() and returns null.  The one exception is a run
 * whose dynamic records end early (a file cut short, a stream damaged after
 * the dynamic header, records the solver never wrote): the reader keeps
 * every complete record before the end, counts them (samples_found,
 * frames_found, buoy_found), notes a record cut short in end_error and
 * damaged or unchecked data in damaged and unchecked, and returns the
 * record; MissingRecords says what is missing, and RunEndLine what a
 * program should say.  Damaged compressed data taints every value read,
 * since a gzip member's check covers all of it and comes at its end: a
 * program writes nothing of such a run unless asked to salvage it.  What
 * the reader passed over between records is counted (SkippedRecords).
 *
 * With `global` the reader turns forces, moments and velocities into the
 * fixed frame, where the file stores Euler parameters (see `rotated`).
 * Arc length, positions and Euler parameters are never turned.
 *
 * Errors.  Every diagnostic goes through error(), to standard error or to
 * the sink a caller sets (SetDiagnosticSink, errtxt.h); a reading that
 * fails also leaves its message on the input (ResultsInputError), a
 * snapshot read that fails on the record (ResultError).
 *
 * Threads.  An input and the records read from it are used by one thread
 * at a time.  Inputs of their own may be read on threads of their own at
 * once, each reading naming its file in ReadOptions::name (its messages
 * carry that name, and its snapshot reads' too).  The process-wide setters
 * (SetResultsName, SetResultsMemoryLimit, SetResultsFastInflate,
 * SetResultsPipeline, and errtxt.h's SetProgramName and SetDiagnosticSink)
 * are for the program's start, before any reading: they are defaults, not
 * to be changed while another thread reads.
 */
#pragma once

#include "quantity.h"

#include <array>
#include <bitset>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

/* Failures, everywhere in the library: an operation that can fail says why
 * once (through error(), or into the caller's `why` string where the caller
 * has more to add, as for output files) and returns a failure value: null
 * from one that makes something, a non-zero status from one that returns an
 * int (0 is success; the option readers' -1), false from one that returns a
 * bool.  Nothing in the library ends the process or chooses an exit status.
 */

enum DrawType { drawStandard = 1, drawHorizontal = 2, drawTowing = 3 };

constexpr double FEET = 0.3048;        // metres per foot
constexpr double POUND_FORCE = 4.4482216; // newtons per pound-force

// Releases memory taken with calloc or malloc.
struct FreeMemory {
    void operator()(void *p) const { std::free(p); }
};

/* An array of doubles that frees itself, zero-filled when taken.  Null when
 * there is no array (a group the file does not store), so `res->x == nullptr`
 * tests for one.  Taken with calloc, so pages of a large array that are never
 * written cost no memory. */
using Doubles = std::unique_ptr<double[], FreeMemory>;

// A zero-filled array of n doubles (null when the memory cannot be had).
Doubles NewDoubles(size_t n);

/* A time series that frees itself: one row per output node, each a run of
 * samples, in one zero-filled block.  series[n][j] is sample j of output
 * node n; null (no rows) when the quantity has no time series.  The rows
 * can be made longer (grow), which moves them: take rows() again after. */
class Series {
public:
    Series() = default;
    // nr rows of nc zero values; false (and empty) when the memory cannot be had.
    bool make(int nr, int nc);
    // Makes every row nc long, keeping its values (zeros after them); false,
    // with the series as it was, when the memory cannot be had.
    bool grow(int nc);
    int length() const { return cols_; } // values in each row
    double *operator[](size_t n) const { return rows_[n]; }
    double *const *rows() const { return rows_.data(); } // nr row pointers
    explicit operator bool() const { return static_cast<bool>(block_); }
    friend bool operator==(const Series &s, std::nullptr_t) { return !s; }

private:
    Doubles block_;
    std::vector<double *> rows_;
    int cols_ = 0;
};

// The reader's input: a results file opened by OpenResultsInput.  Opaque.
struct ResultsInput;
struct InputCloser {
    void operator()(ResultsInput *in) const;
};

/* What the reader keeps of its reading for ReadResultSnapshot (the input it
 * reads from, the space of one frame).  Opaque: the library's own. */
struct ReadingState;
struct ReadingStateFree {
    void operator()(ReadingState *state) const;
};

struct Result {
    Result() = default;
    Result(const Result &) = delete; // the named views below point into this record
    Result &operator=(const Result &) = delete;

    DrawType type = drawStandard;
    int global = 0;      // 1 when global coordinates were asked for
    int totals = 0;      // 1: dynamic values are static plus dynamic; 0: dynamic part only
    int dynamic = 0;     // the header's dynamic byte: 0 static run, 2 with buoy motion
    int twoD = 0;        // 1 for a two-dimensional problem
    int nsteps = 0;      // snapshot frames; 1 for a file without a dynamic section
    int nsamples = 0;    // samples in each time series
    int nbuoy = 0;       // samples in each buoy-motion channel
    int npoints = 0;     // nodes
    int main_points = 0; // nodes on the main line
    int num_branch = 0;
    std::vector<int> branch_starts; // 1-based first node of each branch
    std::string title;              // title bytes as stored
    double duration = 0;  // the run's length from the dynamic header, s; 0 for a static run
    double sample_dt = 0, snap_dt = 0, buoy_dt = 0;
    int num_output_nodes = 0;
    std::vector<int> output_nodes; // 1-based node numbers of the time-series nodes
    double depth = 0;
    int depth_ref = 0;
    int output_map[11] = {}; // entries 1..10 from the file; entry 0 unused
    int numvars = 0;         // values per node in a dynamic record

    /* The per-node values of each quantity, indexed by its row in the
     * quantity table (quantity.h); null for a group the file does not
     * store.  current[q] holds the static solution once the file is read
     * and a snapshot after ReadResultSnapshot; statics[q] the static
     * solution (none for the arc length, which is only current[ARC_LENGTH],
     * nor for velocities); series[q] the time series of the output nodes. */
    std::array<Doubles, QUANTITY_COUNT> current;
    std::array<Doubles, QUANTITY_COUNT> statics;
    std::array<Series, QUANTITY_COUNT> series;

    // The same arrays under their own names.  y is the vertical coordinate.
    Doubles &s = current[ARC_LENGTH];
    Doubles &y = current[QuantityOf(MAP_POSITIONS, 0)];
    Doubles &x = current[QuantityOf(MAP_POSITIONS, 1)];
    Doubles &z = current[QuantityOf(MAP_POSITIONS, 2)];
    std::span<Doubles, 3> velocity{&current[QuantityOf(MAP_VELOCITIES, 0)], 3};
    std::span<Doubles, 3> force{&current[QuantityOf(MAP_FORCES, 0)], 3};
    std::span<Doubles, 3> moment{&current[QuantityOf(MAP_MOMENTS, 0)], 3};
    std::span<Doubles, 4> beta{&current[QuantityOf(MAP_EULER, 0)], 4};
    Doubles &y_st = statics[QuantityOf(MAP_POSITIONS, 0)];
    Doubles &x_st = statics[QuantityOf(MAP_POSITIONS, 1)];
    Doubles &z_st = statics[QuantityOf(MAP_POSITIONS, 2)];
    std::span<Doubles, 3> force_st{&statics[QuantityOf(MAP_FORCES, 0)], 3};
    std::span<Doubles, 3> moment_st{&statics[QuantityOf(MAP_MOMENTS, 0)], 3};
    std::span<Doubles, 4> beta_st{&statics[QuantityOf(MAP_EULER, 0)], 4};
    Series &y_t = series[QuantityOf(MAP_POSITIONS, 0)];
    Series &x_t = series[QuantityOf(MAP_POSITIONS, 1)];
    Series &z_t = series[QuantityOf(MAP_POSITIONS, 2)];
    std::span<Series, 3> velocity_t{&series[QuantityOf(MAP_VELOCITIES, 0)], 3};
    std::span<Series, 3> force_t{&series[QuantityOf(MAP_FORCES, 0)], 3};
    std::span<Series, 3> moment_t{&series[QuantityOf(MAP_MOMENTS, 0)], 3};
    std::span<Series, 4> beta_t{&series[QuantityOf(MAP_EULER, 0)], 4};

    std::array<Doubles, 6> buoy;      // surge, sway, heave, roll, pitch, yaw
    std::optional<std::string> input; // solver input text; none when the file has none
    std::unique_ptr<unsigned long[], FreeMemory> snapTell; // offset in the (inflated) data of each frame found
    int frames_found = 0;             // snapshot records present in the file (at most nsteps)
    int samples_found = 0;            // time-series samples present in the file (at most nsamples)
    int buoy_found = 0;               // buoy-motion samples present in the file (at most nbuoy)
    std::string end_error;            // why the records stopped before the end of the stream; "" when they did not

    /* How far what was read can be trusted.  damaged: the data failed a
     * check after the dynamic header (compressed data that does not
     * inflate, a gzip member whose CRC-32 or length does not match, a read
     * error), so any value read may be wrong: a gzip member's check covers
     * the whole member and comes only at its end.  damage says what failed
     * and where it was found.  unchecked: the compressed data ended before
     * its check, so nothing read could be verified. */
    bool damaged = false;
    std::string damage;
    bool unchecked = false;
    // True when the data came through an inflater: offsets count inflated bytes.
    bool inflated = false;

    /* What the reader passed over between the records: bytes that begin no
     * record (how many, and the offset of the first), and records beyond the
     * dynamic header's counts (not kept). */
    long long bytes_skipped = 0;
    long long first_skipped = -1;
    long long surplus_samples = 0, surplus_frames = 0, surplus_buoy = 0;
    /* Bytes after the last gzip member that begin no member (ignored), and
     * the offset in the file of the first; 0 and -1 when none. */
    long long trailing_bytes = 0;
    long long trailing_at = -1;

    /* Global frame.  When global coordinates are asked for and the file
     * stores Euler parameters, forces, moments and velocities are held in
     * the fixed frame (vertical, horizontal x, horizontal y): the whole
     * local vector turned by the node's whole Euler parameters at that
     * instant.  The static arrays then hold global static values, and the
     * local static values the dynamic records build on are kept in
     * local_statics (forces and moments only). */
    int rotated = 0;                  // 1 when values are held in the fixed frame
    std::array<Doubles, QUANTITY_COUNT> local_statics;
    std::span<Doubles, 3> force_local_st{&local_statics[QuantityOf(MAP_FORCES, 0)], 3};
    std::span<Doubles, 3> moment_local_st{&local_statics[QuantityOf(MAP_MOMENTS, 0)], 3};

    // The reader's own, for ReadResultSnapshot.
    std::unique_ptr<ReadingState, ReadingStateFree> reading;
};

/* Opens a results file for reading by its name, and fills *st with what it
 * is.  A gzip file is inflated by ISA-L when the build has it and the file
 * is a regular file, by zlib otherwise, with the same bytes and messages
 * either way; a plain file is read as it is.  Null, with errno set, when it
 * cannot be opened; a folder is refused with EISDIR.  Close it with
 * CloseResultsInput (or InputCloser) after the last snapshot read: a record
 * read from it keeps it for ReadResultSnapshot.  CloseResultsInput returns
 * 0, or the system's error number when closing the file failed (nothing
 * read is lost by it, but a program that vouches for its outputs says so);
 * nothing for null. */
ResultsInput *OpenResultsInput(const char *name, struct stat *st);
int CloseResultsInput(ResultsInput *in);

/* How one input is decoded, where a caller wants it so whatever the
 * process-wide defaults (SetResultsFastInflate, SetResultsPipeline): each
 * choice left empty takes the default.  A choice the build cannot make (no
 * ISA-L, one thread) falls back to what it can, with the same bytes and
 * messages. */
struct InputOptions {
    std::optional<bool> fast_inflate; // ISA-L for a regular gzip file
    std::optional<bool> pipeline;     // decoding on a thread of its own
};
ResultsInput *OpenResultsInput(const char *name, struct stat *st, const InputOptions &options);

// Offset of the input in the uncompressed data.
long long ResultsInputOffset(const ResultsInput *in);

// The most bytes of data the input can hold in all (a plain file's size, a
// gzip file's size times 1032, deflate's largest ratio); -1 when its size
// is not known (not a regular file).
long long ResultsInputMostData(const ResultsInput *in);

// Bytes of the file itself (compressed, for a gzip file) read so far, and
// the file's size (-1 when it is not known: a pipe).
long long ResultsInputFileOffset(const ResultsInput *in);
long long ResultsInputFileSize(const ResultsInput *in);

/* Whether gzip files opened from now on are inflated by ISA-L (true, the
 * default) or by zlib.  Returns false when the build cannot do what is
 * asked (it has no ISA-L).  For comparisons and tests. */
bool SetResultsFastInflate(bool on);

/* Whether inputs opened from now on are decoded on a thread of their own
 * while the calling thread reads them (true, the default, on a machine with
 * more than one core) or on the calling thread.  The bytes, the ends and
 * the messages are the same either way.  Returns false when the build
 * cannot do what is asked (it was built for one thread).  For comparisons
 * and tests. */
bool SetResultsPipeline(bool on);

// Deleter for std::unique_ptr<Result>.
struct ResultFreer {
    void operator()(Result *res) const;
};

// A set of quantity rows: bit q for row q of QUANTITIES (quantity.h).
using QuantityRows = std::bitset<QUANTITY_COUNT>;

// How a results file is read.
struct ReadOptions {
    bool global = false; // forces, moments and velocities in the fixed frame (see `rotated`)
    bool totals = false; // time series as whole values (true) or changes from the static solution
    bool lbs = false;    // forces in pound-force
    bool ft = false;     // lengths in feet
    /* The quantity rows wanted (all by default).  Only their time series are
     * made and filled, and only they are stored in the current arrays when a
     * frame is handed over (the others keep what they held); the rest of
     * the record is as usual.  A turned group (see `rotated`) is taken whole
     * when any of its components is wanted.  ReadEvents::header may narrow
     * them. */
    QuantityRows rows = QuantityRows().set();
    /* Records are counted, not kept: no time series, buoy channels or
     * snapshot index are made (so memory does not grow with the run's
     * length), frames are not handed over and cannot be read afterwards;
     * the counts found are set as usual. */
    bool count_only = false;
    // The form of the frames handed to ReadEvents::frame (whole values or changes).
    bool frame_totals = false;
    /* The most bytes this reading may take (see SetResultsMemoryLimit); 0
     * for the default. */
    unsigned long long memory_limit = 0;
    /* The name the reader's messages about this file carry, for this
     * reading and the record's later snapshot reads ("run.dat: results file
     * cut short ..."); null for the default (SetResultsName's), "" for none.
     * Copied: the caller's string may go. */
    const char *name = nullptr;
};

/* What the reader tells its caller along the way; any member may be empty.
 * A non-zero return from any of them stops the reading: ReadResultsFile then
 * fails, and the event is the one to say why.
 *
 *  - header: once the header has been read, before the static section.  The
 *    header's fields (twoD, output_map, global, rotated, depth_ref, title,
 *    input, branches, npoints) are set, no array is.  It may narrow the
 *    quantity rows the reading makes and fills (rows, the options' rows).
 *  - begin: once for every run, when the record holds all that comes before
 *    the records.  For a dynamic run, after the dynamic header and before
 *    any dynamic record: the header, the static solution, the counts and the
 *    output nodes are in place, the time series and buoy channels are taken
 *    but not yet filled.  For a static run, once the whole file has been
 *    read and checked, with the record complete.
 *  - frame: for each snapshot frame k (0, 1, ... in order, at most nsteps of
 *    them) as the reader passes it, with the frame in the current arrays,
 *    exactly as ReadResultSnapshot(res, k, frame_totals, lbs, ft) leaves
 *    them.  Frames the file lacks are simply not handed over: frames_found
 *    tells how many were.  Without a frame event the reader passes over the
 *    frames without decoding them.
 *  - progress: after every dynamic record, with the number of records (of
 *    any kind) passed so far; for a progress line (progress.h).  It cannot
 *    stop the reading. */
struct ReadEvents {
    std::function<int(Result &res, QuantityRows &rows)> header;
    std::function<int(Result &res)> begin;
    std::function<int(Result &res, int k)> frame;
    std::function<void(long long records)> progress;
};

// Whether the run stores quantity row q (quantity.h): its group's output-map
// entry is set; the arc length is always stored.
bool QuantityStored(const Result *res, size_t q);

/* Reads a results file from an input at its start.  Returns a new record,
 * or null after reporting the reason through error() (also for a null
 * input).  The record keeps the input for ReadResultSnapshot: the caller
 * closes it after the record's last snapshot read (or after freeing the
 * record); a snapshot asked for after that is refused. */
Result *ReadResultsFile(ResultsInput *in, const ReadOptions &options, const ReadEvents *events = nullptr);

// The same with the options as flags (each 0 or 1).
Result *ReadResultsFile(ResultsInput *in, int global, int totals, int lbs, int ft);

/* "" when the file holds every record its dynamic header promises and its
 * data ends cleanly after them, checked where it is compressed.  Otherwise
 * what the run holds, for a message "<file> ends early: <this>": the counts
 * of each kind of record found and promised and the last instant recorded
 * (for a dynamic run), and in brackets what ended the records, whether the
 * data is damaged and whether it could be checked. */
std::string MissingRecords(const Result *res);

/* The line a program gives, after reading a run, for a run that is not
 * whole and checked: "<name> is damaged: <what and where>; nothing written
 * ..." for damaged data (when the program writes nothing of it, that is
 * when salvage is false), "<name> is damaged, written anyway (-salvage):
 * ..." when it writes what it read, "<name> ends early: ..." for a run cut
 * short or unchecked; "" for a whole run. */
std::string RunEndLine(const Result *res, const char *name, bool salvage);

/* Warnings about what the reader passed over, one line each, empty when
 * nothing: bytes that begin no record, records beyond the dynamic header's
 * counts (which a program that converts says were "not converted", and one
 * that only reports what the file holds says it read and did not count),
 * and bytes after the end of the compressed data. */
std::vector<std::string> SkippedRecords(const Result *res, bool converting = true);

// Releases a record and everything it owns (not the stream); nothing for null.
void FreeResult(Result *res);

/* The most bytes the reader takes for a run: the arrays sized by the node
 * count (the per-node arrays, a snapshot frame), those that grow with the
 * records (time series, snapshot index, buoy channels) and what the header
 * declares (the title, the input text, branch starts, output nodes), all
 * counted together.  A file
 * that needs more fails with a message.  0 restores the default, the
 * machine's physical memory.
 *
 * Arrays are never sized by what a header declares alone: texts and the
 * static section grow as their bytes arrive, and the arrays of the records
 * start at the records the rest of the input can hold (its size, or 1032
 * times it for a gzip file) and grow as records arrive, up to the declared
 * counts.  A small file that promises a long run costs little memory. */
void SetResultsMemoryLimit(unsigned long long bytes);

// The name of the file being read, put before each of the reader's messages
// ("run.dat: results file cut short ..."), so that a log of many runs says
// which one failed; null or "" for none (the default).  The default of
// ReadOptions::name: a program that reads on several threads gives each
// reading its name there instead.
void SetResultsName(const char *name);

/* Reads snapshot frame `frame` into the current arrays, as whole values
 * (totals 1) or changes from the static solution (totals 0).  lbs and ft must
 * be those given to ReadResultsFile: other units are refused, since the
 * frame would be put beside static values in the record's units.  Returns
 * 0, or 1 after reporting why (also for a null record).  The frame is read
 * again from the input the record was read from, which must still be open
 * (once it is closed the read is refused, and nothing of the input is
 * touched): going back to an earlier place of a compressed file inflates it
 * again from its start, and a pipe cannot go back at all (its frames come
 * through ReadEvents::frame as the reader passes them). */
int ReadResultSnapshot(Result *res, int frame, int totals, int lbs, int ft);

/* Why the last reading from an input failed (ReadResultsFile), or the last
 * snapshot read of a record (ReadResultSnapshot): the message the reader
 * gave, without the program's name ("run.dat: results file cut short ...");
 * "" when none failed, or for null.  Valid until the next call on it. */
const char *ResultsInputError(const ResultsInput *in);
const char *ResultError(const Result *res);

// Move the current arrays and the time series between the two forms.
// Return 1 (and change nothing) when the record is already in that form,
// or is null.
// Samples the file never recorded stay zero in either form.
int AddStatic(Result *res);
int RemoveStatic(Result *res);

// 1 when the named file's first six (uncompressed) bytes are the results
// magic, 0 when they are not, -1 when it cannot be opened or read (a
// folder, a damaged gzip header).
int CheckMagic(const char *name);

// Zero-filled matrix of nr rows of nc doubles, for callers that want a bare
// array of row pointers; null when the memory cannot be had.  free_array
// releases it (nothing for null; the sizes are not needed).
double **array(int nr, int nc);
void free_array(double **ptr, int nr, int nc);
