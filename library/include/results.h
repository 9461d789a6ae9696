/*
 * results: reading a tether solver's results file.
 *
 * A results file is one gzip stream (a plain file reads the same through
 * zlib) of little-endian fields: a header, one static record per node and,
 * for a dynamic run, a dynamic header followed by tagged records ("t" time-
 * series samples, "s" snapshot frames, "b" buoy motion).
 *
 * ReadResultsFile loads the header, the static solution, the time series and
 * the buoy motion into a Result, and notes where each snapshot frame begins;
 * ReadResultSnapshot later reads one frame on demand into the current
 * per-node arrays.  ReadResultsFileHooked also hands each frame to the
 * caller as it passes, for a caller that wants every frame in order.  Every
 * value is converted on reading: lengths to feet and forces to pound-force
 * when asked.  The field `y` holds the vertical
 * coordinate (the converters call it "z"), `z` the second horizontal one.
 *
 * Bad input never yields a record with undefined content: the reader reports
 * the reason through error() and returns null.  The one exception is a run
 * whose dynamic records end early (a file cut short, a stream damaged after
 * the dynamic header, records the solver never wrote): the reader keeps
 * every complete record before the end, counts them (samples_found,
 * frames_found, buoy_found), notes a damaged or cut record in end_error,
 * and returns the record; MissingRecords says what is missing.
 *
 * With `global` the reader turns forces, moments and velocities into the
 * fixed frame, where the file stores Euler parameters (see `rotated`).
 * Arc length, positions and Euler parameters are never turned.
 */
#pragma once

#include <string>
#include <sys/stat.h>
#include <zlib.h>

enum DrawType { drawStandard = 1, drawHorizontal = 2, drawTowing = 3 };

// Entries of output_map: which groups of per-node values the file stores.
enum { MAP_POSITIONS = 1, MAP_VELOCITIES = 2, MAP_FORCES = 3, MAP_MOMENTS = 4, MAP_EULER = 5 };

constexpr double FEET = 0.3048;        // metres per foot
constexpr double POUND_FORCE = 4.4482216; // newtons per pound-force

struct Result {
    DrawType type;
    int global;      // 1 when global coordinates were asked for
    int totals;      // 1: dynamic values are static plus dynamic; 0: dynamic part only
    int dynamic;     // the header's dynamic byte: 0 static run, 2 with buoy motion
    int twoD;        // 1 for a two-dimensional problem
    int nsteps;      // snapshot frames; 1 for a file without a dynamic section
    int nsamples;    // samples in each time series
    int nbuoy;       // samples in each buoy-motion channel
    int npoints;     // nodes
    int main_points; // nodes on the main line
    int num_branch;
    int *branch_starts; // 1-based first node of each branch
    char *title;        // title bytes as stored, followed by a NUL not counted in title_length
    int title_length;
    double duration;  // the run's length from the dynamic header, s; 0 for a static run
    double sample_dt, snap_dt, buoy_dt;
    int num_output_nodes;
    int *output_nodes; // 1-based node numbers of the time-series nodes
    double depth;
    int depth_ref;
    int output_map[11]; // entries 1..10 from the file; entry 0 unused
    int numvars;        // values per node in a dynamic record

    double *s;
    double *x, *y, *z;                // current positions (y is vertical)
    double *velocity[3];
    double *force[3];
    double *moment[3];
    double *beta[4];
    double *x_st, *y_st, *z_st;       // static solution
    double *force_st[3];
    double *moment_st[3];
    double *beta_st[4];
    double **x_t, **y_t, **z_t;       // time series [output node][sample]
    double **velocity_t[3];
    double **force_t[3];
    double **moment_t[3];
    double **beta_t[4];
    double *buoy[6];                  // surge, sway, heave, roll, pitch, yaw
    char *input;                      // solver input text, NUL after input_length bytes; null when absent
    int input_length;
    unsigned long *snapTell;          // stream offset of each frame; 0 = frame never recorded
    int frames_found;                 // snapshot records present in the file (at most nsteps)
    int samples_found;                // time-series samples present in the file (at most nsamples)
    int buoy_found;                   // buoy-motion samples present in the file (at most nbuoy)
    char end_error[200];              // why the records stopped before the end of the stream; "" when they did not
    gzFile in;                        // borrowed stream, kept for snapshot reads
    double *frame_buffer;             // scratch space of one frame, for snapshot reads

    /* Global frame.  When global coordinates are asked for and the file
     * stores Euler parameters, forces, moments and velocities are held in
     * the fixed frame (vertical, horizontal x, horizontal y): the whole
     * local vector turned by the node's whole Euler parameters at that
     * instant.  The static arrays then hold global static values, and the
     * local static values the dynamic records build on are kept here. */
    int rotated;                      // 1 when values are held in the fixed frame
    double *force_local_st[3];
    double *moment_local_st[3];
};

/* Opens a results file for reading (mode "rb") by its name, so that zlib's
 * messages name it, and fills *st with what it is.  Null, with errno set,
 * when it cannot be opened; a folder is refused with EISDIR. */
gzFile OpenResultsFile(const char *name, struct stat *st);

// Deleters for std::unique_ptr: a record, and a stream that is only read
// (closing it cannot lose anything).
struct ResultFreer {
    void operator()(Result *res) const;
};
struct GzCloser {
    void operator()(gzFile_s *in) const { (void)gzclose(in); }
};

// Reads a results file from an open stream (mode "rb", at its start).
// Returns a new record, or null after reporting the reason through error().
Result *ReadResultsFile(gzFile in, int global, int totals, int lbs, int ft);

/* A reader that hands over every snapshot frame as it passes, so that a
 * program wanting all of them in order reads the file once.  begin is called
 * once the dynamic header has been read, before any dynamic record: the
 * header, the static solution, the counts and the output nodes are in
 * place, the time series and buoy channels are allocated but not yet filled.
 * frame is then called for each snapshot frame k (0, 1, ... in order, at
 * most nsteps of them) with the frame in the current arrays, exactly as
 * ReadResultSnapshot(res, k, totals, lbs, ft) leaves them.  A non-zero
 * return from any callback stops the reading: ReadResultsFileHooked then
 * fails, and the callback is the one to say why.  Any pointer may be null.
 * Frames the file lacks are simply not handed over: frames_found tells how
 * many were. */
struct FrameHook {
    int totals; // form of the frames handed to frame()
    int (*begin)(Result *res, void *arg);
    int (*frame)(Result *res, int k, void *arg);
    void *arg;
    // Called first, once the header has been read and before the static
    // section: the header's fields (twoD, output_map, global, depth_ref,
    // title, branches) are set, no array is.  May be null.
    int (*header)(Result *res, void *arg) = nullptr;
    // Records are counted, not kept: no time series, buoy channels or
    // snapshot index are made (so memory does not grow with the run's
    // length), frames are not handed over and cannot be read afterwards;
    // the counts found are set as usual.
    bool count_only = false;
};

// ReadResultsFile, with the hook's callbacks along the way (null: none).
Result *ReadResultsFileHooked(gzFile in, int global, int totals, int lbs, int ft, const FrameHook *hook);

/* "" when the file holds every record its dynamic header promises and its
 * stream ends cleanly after them (always for a static run).  Otherwise what
 * the run holds, for a message "<file> ends early: <this>": the counts of
 * each kind of record found and promised, the last instant recorded, and
 * the damage that ended the records, if any. */
std::string MissingRecords(const Result *res);

// Releases a record and everything it owns (not the stream).
void FreeResult(Result *res);

// The most bytes the reader takes for a run's sized arrays: those sized by
// the node count (the per-node arrays, a snapshot frame), those sized by the
// duration (time series, snapshot index, buoy channels) and the buffers of
// declared length (texts, branch starts, output nodes).  A file that needs
// more fails with a message.  0 restores the default, the machine's
// physical memory.
void SetResultsMemoryLimit(unsigned long long bytes);

// The name of the file being read, put before each of the reader's messages
// ("run.dat: results file cut short ..."), so that a log of many runs says
// which one failed; null or "" for none (the default).
void SetResultsName(const char *name);

// Reads snapshot frame `frame` into the current arrays, as whole values
// (totals 1) or changes from the static solution (totals 0).  lbs and ft must
// be those given to ReadResultsFile.  Returns 0, or 1 after reporting why.
int ReadResultSnapshot(Result *res, int frame, int totals, int lbs, int ft);

// Move the current arrays and the time series between the two forms.
// Return 1 (and change nothing) when the record is already in that form.
// Samples the file never recorded stay zero in either form.
int AddStatic(Result *res);
int RemoveStatic(Result *res);

// 1 when the named file's first six (uncompressed) bytes are the results
// magic, 0 when they are not, -1 when it cannot be opened.
signed char CheckMagic(const char *name);

// Zero-filled matrix of nr rows of nc doubles; null when the memory cannot
// be had.  free_array releases it (nothing for null).
double **array(int nr, int nc);
void free_array(double **ptr, int nr, int nc);
