/*
 * arrayor: converts tether results files into MATLAB Level 4 MAT-files.
 *
 * Each results file named after "-in" becomes one MAT-file, named after the
 * input ("run1.dat" -> "run1.mat") unless "-out" names it.  Every quantity
 * becomes one named real matrix of doubles: the depth, the branch table,
 * vectors over the nodes for the static solution, samples by output nodes
 * for the time series, nodes by snapshots for the snapshots, the sampling
 * vectors and the buoy motion.
 *
 * The converter does no physics and no unit conversion of its own: it asks
 * the results reader for the units and the form (whole values or changes
 * from the static solution) that the options select, and writes what it is
 * given.  An input that cannot be converted is reported on standard error,
 * the remaining inputs are still converted, and the program ends with exit
 * status 1.  A conversion never leaves a half-written MAT-file behind that
 * could pass for a good one, and never writes over its own input.
 */
#include "basename.h"
#include "errtxt.h"
#include "matfile.h"
#include "options.h"
#include "results.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Longest file name accepted, input or output.
constexpr size_t NAME_LIMIT = 255;

static const char usage_msg[] =
    "usage: arrayor [-in model_results_file] [-out matlab_output_file]\n"
    "   -global       rotate results into global (XYZ) coordinates (default=off)\n"
    "   -totals       present results as dynamic + static value (default=off)\n"
    "   -lbs          convert force units from N to lbf (default=off)\n"
    "   -ft           convert length units from m to ft (default=off)\n"
    "   -twoD         use 2D transformation formulas and skip 3D info (default=on)\n";

[[noreturn]] static void usage(const char *msg)
{
    std::fprintf(stderr, "%s: %s\n\n%s", ProgramName(), msg, usage_msg);
    std::exit(1);
}

/* ---- Variable naming ----
 *
 * The five groups of per-node quantities, in the order of output_map entries
 * 1 to 5.  Names are chosen by the global flag; a two-dimensional run writes
 * only some components and calls its one Euler parameter "phi".  The
 * vertical coordinate (the record's y fields) is called "z", the second
 * horizontal one (the z fields) "y".
 */
enum Group { POSITIONS, VELOCITIES, FORCES, MOMENTS, EULER, NUM_GROUPS };

static const int group_size[NUM_GROUPS] = {3, 3, 3, 3, 4};

static const char *const local_names[NUM_GROUPS][4] = {
    {"z", "x", "y", nullptr},
    {"u", "v", "w", nullptr},
    {"T", "Sn", "Sb", nullptr},
    {"Mt", "Mn", "Mb", nullptr},
    {"B0", "B1", "B2", "B3"},
};

static const char *const global_names[NUM_GROUPS][4] = {
    {"z", "x", "y", nullptr},
    {"W", "U", "V", nullptr},
    {"Fz", "Fx", "Fy", nullptr},
    {"Mz", "Mx", "My", nullptr},
    {"B0", "B1", "B2", "B3"},
};

// Components a two-dimensional run writes.
static const bool written_2d[NUM_GROUPS][4] = {
    {true, true, false, false},
    {true, true, false, false},
    {true, true, false, false},
    {false, false, true, false},
    {true, false, false, false},
};

static bool GroupStored(const Result *res, int g) { return res->output_map[MAP_POSITIONS + g] != 0; }

// Base name of component c of group g, or null when it is not written.
static const char *ComponentName(int g, int c, int global, int twoD)
{
    if (twoD) {
        if (!written_2d[g][c])
            return nullptr;
        if (g == EULER)
            return "phi";
    }
    return global ? global_names[g][c] : local_names[g][c];
}

static const double *StaticSource(const Result *res, int g, int c)
{
    switch (g) {
    case POSITIONS: return c == 0 ? res->y_st : c == 1 ? res->x_st : res->z_st;
    case FORCES: return res->force_st[c];
    case MOMENTS: return res->moment_st[c];
    case EULER: return res->beta_st[c];
    default: return nullptr; // the static solution has no velocities
    }
}

static double *const *SeriesSource(const Result *res, int g, int c)
{
    switch (g) {
    case POSITIONS: return c == 0 ? res->y_t : c == 1 ? res->x_t : res->z_t;
    case VELOCITIES: return res->velocity_t[c];
    case FORCES: return res->force_t[c];
    case MOMENTS: return res->moment_t[c];
    default: return res->beta_t[c];
    }
}

// The current-snapshot array that ReadResultSnapshot refills in place.
static const double *SnapshotSource(const Result *res, int g, int c)
{
    switch (g) {
    case POSITIONS: return c == 0 ? res->y : c == 1 ? res->x : res->z;
    case VELOCITIES: return res->velocity[c];
    case FORCES: return res->force[c];
    case MOMENTS: return res->moment[c];
    default: return res->beta[c];
    }
}

/* ---- The MAT-file being written ----
 *
 * Every record goes through Put*, which stops writing after the first
 * failure and reports it once, so the stages need not test each call and a
 * full disk is still noticed.  The output is closed with FinishOutput; an
 * output that is abandoned (by a failure, or by leaving the conversion
 * early) is cleaned up by the destructor:
 *   - a file this run created is removed, so no incomplete MAT-file is left
 *     to be taken for a good one;
 *   - a regular file that existed before is emptied, not removed: its old
 *     content was already given up when it was opened for writing, but its
 *     name, links and permissions are not ours to take away;
 *   - anything else (a device such as /dev/full, a pipe) is left alone.
 */
struct MatOutput {
    FILE *fp = nullptr;
    const char *name = nullptr;
    int keep_fd = -1;     // second descriptor of a regular file, for clean-up after fclose
    bool created = false; // the file did not exist before this run
    bool failed = false;  // a write failed (already reported)

    MatOutput() = default;
    MatOutput(const MatOutput &) = delete;
    MatOutput &operator=(const MatOutput &) = delete;
    ~MatOutput();
};

static void ReportWriteError(MatOutput &out, int err)
{
    if (!out.failed)
        error("could not write output file %s: %s", out.name, std::strerror(err ? err : EIO));
    out.failed = true;
}

MatOutput::~MatOutput()
{
    if (fp != nullptr) {
        // Closing is all that is left to do with a file being abandoned;
        // its result changes nothing.
        (void)std::fclose(fp);
        fp = nullptr;
    }
    if (keep_fd < 0)
        return;
    if (created) {
        // Remove the name only while it still denotes the file we made.
        struct stat mine, named;
        if (fstat(keep_fd, &mine) == 0 && stat(name, &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
            if (unlink(name) == 0)
                error("incomplete output file %s removed", name);
            else
                error("could not remove incomplete output file %s: %s", name, std::strerror(errno));
        }
    } else if (ftruncate(keep_fd, 0) == 0) {
        error("incomplete output file %s emptied", name);
    } else {
        error("could not empty incomplete output file %s: %s", name, std::strerror(errno));
    }
    (void)close(keep_fd); // a read-only use; nothing was written through it
}

static bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Opens matname for writing, creating it or emptying an existing regular
 * file, but never when it is the input file itself (input).  Returns false
 * after reporting why. */
static bool CreateOutput(MatOutput &out, const char *matname, const struct stat &input)
{
    out.name = matname;
    int fd = open(matname, O_WRONLY | O_CREAT | O_EXCL, 0666);
    out.created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(matname, O_WRONLY); // not truncated before it is known not to be the input
    if (fd < 0) {
        error("arrayor: could not open output file for writing");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        (void)close(fd); // nothing written
        error("arrayor: could not open output file for writing");
        return false;
    }
    if (!out.created && SameFile(st, input)) {
        (void)close(fd); // nothing written
        error("input and output are the same file: %s", matname);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        out.keep_fd = dup(fd);
        if (out.keep_fd < 0 && out.created && unlink(matname) != 0)
            error("could not remove output file %s: %s", matname, std::strerror(errno));
        if (out.keep_fd < 0 || (!out.created && ftruncate(fd, 0) != 0)) {
            (void)close(fd); // nothing written through it
            error("arrayor: could not open output file for writing");
            return false;
        }
    }
    out.fp = fdopen(fd, "wb");
    if (out.fp == nullptr) {
        (void)close(fd);
        error("arrayor: could not open output file for writing");
        return false;
    }
    return true;
}

// Closes a completely written output; false (after reporting) when any write
// or the close failed, in which case the destructor cleans up.
static bool FinishOutput(MatOutput &out)
{
    if (out.failed)
        return false;
    FILE *fp = out.fp;
    out.fp = nullptr;
    if (std::fclose(fp) != 0) {
        ReportWriteError(out, errno);
        return false;
    }
    if (out.keep_fd >= 0)
        (void)close(out.keep_fd); // only ever read through
    out.keep_fd = -1;
    return true;
}

static void PutVector(MatOutput &out, const double *a, int n, const char *name)
{
    if (!out.failed && !MatlabVector(a, n, name, out.fp))
        ReportWriteError(out, errno);
}

static void PutScalar(MatOutput &out, double value, const char *name) { PutVector(out, &value, 1, name); }

static void PutMatrix(MatOutput &out, double *const *a, int nr, int nc, int tpose, const char *name)
{
    if (!out.failed && !MatlabMatrix(a, nr, nc, tpose, name, out.fp))
        ReportWriteError(out, errno);
}

// A matrix from array(), released when it goes out of scope.
struct Matrix {
    double **rows = nullptr;
    int nr = 0, nc = 0;

    Matrix() = default;
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;
    ~Matrix() { free_array(rows, nr, nc); }

    bool make(int r, int c)
    {
        rows = array(r, c);
        nr = r;
        nc = c;
        return rows != nullptr;
    }
};

/* ---- Conversion stages ----
 *
 * Each returns 0 when it is done and 1 when the conversion cannot go on; a
 * write failure is recorded in the output instead.
 */

/* "br": one row per part of the line, the main line first and then each
 * branch, holding its first and last node number (counted from 1). */
static int ProcessBranchInfo(const Result *res, MatOutput &out, const char *resname)
{
    const int nb = res->num_branch;
    if (nb <= 0)
        return 0;
    Matrix br;
    if (!br.make(nb + 1, 2)) {
        error("not enough memory to convert %s", resname);
        return 1;
    }
    br.rows[0][0] = 1;
    for (int r = 1; r <= nb; r++) {
        br.rows[r - 1][1] = res->branch_starts[r - 1] - 1;
        br.rows[r][0] = res->branch_starts[r - 1];
    }
    br.rows[nb][1] = res->npoints;
    PutMatrix(out, br.rows, nb + 1, 2, 0, "br");
    return 0;
}

// The static solution: "s", then one npoints x 1 vector per written component.
static int ProcessStatic(const Result *res, MatOutput &out, int global, int twoD)
{
    PutVector(out, res->s, res->npoints, "s");
    for (int g = 0; g < NUM_GROUPS; g++) {
        if (g == VELOCITIES || !GroupStored(res, g))
            continue;
        for (int c = 0; c < group_size[g]; c++) {
            const char *name = ComponentName(g, c, global, twoD);
            if (name != nullptr)
                PutVector(out, StaticSource(res, g, c), res->npoints, name);
        }
    }
    return 0;
}

// "nodes", "t" and "dt" for the time series.
static int WriteSampling(const Result *res, MatOutput &out, const char *resname)
{
    const int nn = res->num_output_nodes, ns = res->nsamples;
    std::unique_ptr<double[]> nodes(new (std::nothrow) double[nn]);
    std::unique_ptr<double[]> t(new (std::nothrow) double[ns]);
    if (!nodes || !t) {
        error("not enough memory to convert %s", resname);
        return 1;
    }
    for (int m = 0; m < nn; m++)
        nodes[m] = res->output_nodes[m];
    for (int k = 0; k < ns; k++)
        t[k] = k * res->sample_dt;
    PutVector(out, nodes.get(), nn, "nodes");
    PutVector(out, t.get(), ns, "t");
    PutScalar(out, res->sample_dt, "dt");
    return 0;
}

/* ---- Dynamic records laid out before the reading ----
 *
 * Every record's size is known once the dynamic header has been read, so on
 * an output that can seek the whole layout is fixed then, before the first
 * dynamic record: the records whose content is already known are written,
 * the others get their header and a reserved data area.  The reader then
 * hands over the snapshot frames as it passes them.  A snapshot matrix is
 * npoints x nsteps, column k being snapshot k, and the format stores it
 * column by column, so the frames of one component are consecutive
 * stretches of its record: a batch of frames goes into each "_s" record in
 * one large write.  The time series and the buoy channels fill their areas
 * once the reading is done.  The file is thus read once, memory stays one
 * batch of frames whatever the number of snapshots, and the bytes are those
 * of a file written in one sequential pass.  An output that cannot seek (a
 * pipe) gets the snapshots held in memory and every dynamic record written
 * in order after the reading.
 */
struct PendingSnapshots {
    int g, c;
    off_t data;                 // file offset of the record's first element
    std::vector<double> batch;  // frames not yet written, one after another
};

// A time-series or buoy record whose elements are written after the
// reading: nc columns of nr values, as MatlabMatrix takes them with tpose.
struct PendingRecord {
    double *const *columns;
    int nr, nc;
    off_t data;
};

// Memory for a batch of frames, all snapshot records together.
constexpr size_t BATCH_BYTES = size_t{32} << 20;

// One conversion, shared with the reader's callbacks.
struct Conversion {
    const char *resname, *matname;
    struct stat input;
    int global, lbs, ft, totals;
    MatOutput out;
    bool series = false;    // the run has time series
    bool snapshots = false; // the run has snapshots
    bool stream = false;    // laid out on a seekable output; frames written in place
    Matrix store[NUM_GROUPS][4];           // held frames, nsteps rows of npoints
    std::vector<PendingSnapshots> pending; // "_s" records being filled
    std::vector<PendingRecord> later;      // records filled after the reading
    int batch = 1;                         // frames gathered before a write
    int first = 0;                         // first frame of the batch being gathered
};

static bool Seekable(FILE *fp) { return ftello(fp) >= 0 && fseeko(fp, 0, SEEK_CUR) == 0; }

// Lays out an nr x nc record: header and name, then room for its elements.
// Returns the offset of its first element, or -1 once the output has failed.
static off_t Reserve(MatOutput &out, int nr, int nc, const char *name)
{
    if (out.failed)
        return -1;
    if (!MatlabHeader(nr, nc, name, out.fp)) {
        ReportWriteError(out, errno);
        return -1;
    }
    const off_t data = ftello(out.fp);
    const off_t bytes = static_cast<off_t>(nr) * nc * static_cast<off_t>(sizeof(double));
    if (data < 0 || fseeko(out.fp, bytes, SEEK_CUR) != 0) {
        ReportWriteError(out, errno);
        return -1;
    }
    return data;
}

/* The dynamic records in file order: sampling vectors, then per group its
 * time series (nsamples x output nodes) and its snapshots (npoints x
 * nsteps), then the buoy motion.  With cv.stream, this is the layout made
 * before the reading; otherwise every record is written, the snapshots from
 * the held frames.  Returns 1 when memory runs out, else 0 (a write failure
 * is recorded in the output). */
static int WriteDynamic(Conversion &cv, const Result *res)
{
    MatOutput &out = cv.out;
    if (cv.series && WriteSampling(res, out, cv.resname) != 0)
        return 1;
    if (cv.snapshots)
        PutScalar(out, res->snap_dt, "snap_dt");
    for (int g = 0; g < NUM_GROUPS; g++) {
        if (!GroupStored(res, g))
            continue;
        for (bool snap : {false, true}) {
            if (!(snap ? cv.snapshots : cv.series))
                continue;
            const int nr = snap ? res->npoints : res->nsamples, nc = snap ? res->nsteps : res->num_output_nodes;
            for (int c = 0; c < group_size[g]; c++) {
                const char *name = ComponentName(g, c, cv.global, res->twoD);
                if (name == nullptr)
                    continue;
                const std::string record = std::string(name) + (snap ? "_s" : "_t");
                if (!cv.stream) {
                    PutMatrix(out, snap ? cv.store[g][c].rows : SeriesSource(res, g, c), nr, nc, 1, record.c_str());
                    continue;
                }
                const off_t data = Reserve(out, nr, nc, record.c_str());
                if (data >= 0 && snap)
                    cv.pending.push_back({g, c, data, {}});
                else if (data >= 0)
                    cv.later.push_back({SeriesSource(res, g, c), nr, nc, data});
            }
        }
    }
    if (res->buoy_dt > 0) {
        static const char *const channels[6] = {"surge", "sway", "heave", "roll", "pitch", "yaw"};
        PutScalar(out, res->buoy_dt, "buoy_dt");
        for (int c = 0; c < 6; c++) {
            const int n = res->buoy[c] != nullptr ? res->nbuoy : 0;
            if (!cv.stream) {
                PutVector(out, res->buoy[c], n, channels[c]);
            } else {
                const off_t data = Reserve(out, n, 1, channels[c]);
                if (data >= 0)
                    cv.later.push_back({&res->buoy[c], n, 1, data});
            }
        }
    }
    return 0;
}

// The output, with the records that need no dynamic data: the depth, the
// branch table and the static solution.  Returns 1 when it cannot be made.
static int BeginOutput(Conversion &cv, const Result *res)
{
    // Checked before the output exists, so that no partial file is left.
    if (cv.global && res->output_map[MAP_EULER] == 0)
        Fatal("arrayor: cannot rotate into global coordinates without Euler information");
    if (!CreateOutput(cv.out, cv.matname, cv.input))
        return 1;
    if (res->depth_ref)
        PutScalar(cv.out, res->depth, "depth");
    if (ProcessBranchInfo(res, cv.out, cv.resname) != 0 || ProcessStatic(res, cv.out, cv.global, res->twoD) != 0)
        return 1;
    return 0;
}

/* Called by the reader once the dynamic header is read: opens the output,
 * then lays out the dynamic records on an output that can seek, or makes
 * room to hold the frames on one that cannot. */
static int BeginDynamic(Result *res, void *arg)
{
    Conversion &cv = *static_cast<Conversion *>(arg);
    if (BeginOutput(cv, res) != 0)
        return 1;
    cv.series = res->nsamples != 0 && res->num_output_nodes != 0;
    cv.snapshots = res->snap_dt != 0 && res->nsteps != 0;
    if (cv.out.failed)
        return 1; // no point in reading on
    cv.stream = Seekable(cv.out.fp);
    if (!cv.stream) {
        for (int g = 0; g < NUM_GROUPS && cv.snapshots; g++) {
            if (!GroupStored(res, g))
                continue;
            for (int c = 0; c < group_size[g]; c++) {
                if (!cv.store[g][c].make(res->nsteps, res->npoints)) {
                    error("not enough memory for the snapshots of %s", cv.resname);
                    return 1;
                }
            }
        }
        return 0;
    }
    if (WriteDynamic(cv, res) != 0 || cv.out.failed)
        return 1;
    if (cv.pending.empty())
        return 0;
    const size_t frame = static_cast<size_t>(res->npoints);
    const size_t per_frame = frame * cv.pending.size() * sizeof(double);
    cv.batch = static_cast<int>(std::clamp<size_t>(per_frame ? BATCH_BYTES / per_frame : res->nsteps, 1,
                                                   static_cast<size_t>(res->nsteps)));
    for (PendingSnapshots &p : cv.pending) {
        try {
            p.batch.resize(frame * static_cast<size_t>(cv.batch));
        } catch (const std::bad_alloc &) {
            error("not enough memory for the snapshots of %s", cv.resname);
            return 1;
        }
    }
    return 0;
}

// Writes frames first .. first + count - 1 of every pending record.
static void WriteBatch(MatOutput &out, const Result *res, std::vector<PendingSnapshots> &pending, int first,
                       int count)
{
    const size_t frame = static_cast<size_t>(res->npoints);
    for (PendingSnapshots &p : pending) {
        if (out.failed)
            return;
        const size_t n = frame * static_cast<size_t>(count);
        if (fseeko(out.fp, p.data + static_cast<off_t>(frame * static_cast<size_t>(first) * sizeof(double)),
                   SEEK_SET) != 0 ||
            (n != 0 && std::fwrite(p.batch.data(), sizeof(double), n, out.fp) != n))
            ReportWriteError(out, errno);
    }
}

// Called by the reader with snapshot k in the current arrays.
static int TakeFrame(Result *res, int k, void *arg)
{
    Conversion &cv = *static_cast<Conversion *>(arg);
    const size_t frame = static_cast<size_t>(res->npoints), bytes = frame * sizeof(double);
    if (!cv.snapshots || bytes == 0)
        return 0;
    if (!cv.stream) {
        for (int g = 0; g < NUM_GROUPS; g++) {
            if (!GroupStored(res, g))
                continue;
            for (int c = 0; c < group_size[g]; c++)
                std::memcpy(cv.store[g][c].rows[k], SnapshotSource(res, g, c), bytes);
        }
        return 0;
    }
    for (PendingSnapshots &p : cv.pending)
        std::memcpy(p.batch.data() + frame * static_cast<size_t>(k - cv.first), SnapshotSource(res, p.g, p.c),
                    bytes);
    if (k - cv.first + 1 == cv.batch || k == res->nsteps - 1) {
        WriteBatch(cv.out, res, cv.pending, cv.first, k - cv.first + 1);
        cv.first = k + 1;
    }
    return cv.out.failed ? 1 : 0;
}

/* After the reading: fails on a snapshot the file lacks, then writes the
 * time series and buoy channels into their areas, or, on an output that
 * cannot seek, every dynamic record in order. */
static int FinishDynamic(Conversion &cv, Result *res)
{
    if (cv.snapshots && res->frames_found < res->nsteps) {
        // The reader says which snapshot is missing.
        const int k = res->frames_found;
        if (ReadResultSnapshot(res, k, cv.totals, cv.lbs, cv.ft) == 0)
            error("snapshot %d was not handed over by the reader", k);
        error("could not read snapshot %d of %s", k, cv.resname);
        return 1;
    }
    if (!cv.stream)
        return WriteDynamic(cv, res);
    for (const PendingRecord &r : cv.later) {
        if (cv.out.failed)
            break;
        if (fseeko(cv.out.fp, r.data, SEEK_SET) != 0 || !MatlabElements(r.columns, r.nr, r.nc, 1, cv.out.fp))
            ReportWriteError(cv.out, errno);
    }
    return 0;
}

struct GzCloser {
    // The stream is only read; closing it cannot lose anything.
    void operator()(gzFile_s *in) const { (void)gzclose(in); }
};

struct ResultFreer {
    void operator()(Result *res) const { FreeResult(res); }
};

/* Converts the results file resname into the MAT-file matname.  Returns 0
 * when the MAT-file was written completely, 1 otherwise (after reporting
 * why; no incomplete MAT-file is left behind).  The file is read once: the
 * output is opened when the reader reaches the dynamic records (or the end
 * of a static run), and the snapshots are written as they are read. */
static int SolutionToMatlab(const char *resname, const char *matname, int global, int lbs, int ft, int totals)
{
    Conversion cv;
    cv.resname = resname;
    cv.matname = matname;
    cv.global = global;
    cv.lbs = lbs;
    cv.ft = ft;
    cv.totals = totals;

    int fd = open(resname, O_RDONLY);
    if (fd >= 0 && (fstat(fd, &cv.input) != 0 || S_ISDIR(cv.input.st_mode))) {
        (void)close(fd); // only opened to look at it
        fd = -1;
    }
    gzFile gz = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
    if (gz == nullptr) {
        if (fd >= 0)
            (void)close(fd);
        error("arrayor: could not open input file for reading\n");
        return 1;
    }
    std::unique_ptr<gzFile_s, GzCloser> in(gz);

    // Refuse before reading anything when the output would replace the input.
    struct stat existing;
    if (std::strcmp(resname, matname) == 0 || (stat(matname, &existing) == 0 && SameFile(existing, cv.input))) {
        error("input and output are the same file: %s", resname);
        return 1;
    }

    // Totals on: the static solution is subtracted below if changes are
    // wanted.  The frames come in the form asked for.
    const FrameHook hook = {totals, BeginDynamic, TakeFrame, &cv};
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFileHooked(in.get(), global, 1, lbs, ft, &hook));
    if (!res)
        return 1; // the reader, or a callback, has said why
    // A dynamic run's output was opened by BeginDynamic, a static run's is opened here.
    if (!res->dynamic && BeginOutput(cv, res.get()) != 0)
        return 1;

    // The record was read with totals on, so it is never already in change form.
    if (!totals && RemoveStatic(res.get()) != 0) {
        error("%s: dynamic values are already changes from the static solution", resname);
        return 1;
    }
    if (res->dynamic && !cv.out.failed && FinishDynamic(cv, res.get()) != 0)
        return 1;
    return FinishOutput(cv.out) ? 0 : 1;
}

/* Works out the output name for one input and converts it.  Returns 0 on
 * success, 1 when the input was refused or could not be converted. */
static int ConvertOne(const char *input, const char *outname, int global, int lbs, int ft, int totals)
{
    char resname[NAME_LIMIT + 1];
    char matname[NAME_LIMIT + 1];

    if (std::strlen(input) > NAME_LIMIT) {
        error("input file name longer than %zu characters: %s", NAME_LIMIT, input);
        return 1;
    }
    std::memcpy(resname, input, std::strlen(input) + 1);

    if (outname != nullptr) {
        if (std::strlen(outname) > NAME_LIMIT) {
            error("output file name longer than %zu characters: %s", NAME_LIMIT, outname);
            return 1;
        }
        std::memcpy(matname, outname, std::strlen(outname) + 1);
    } else {
        char stem[NAME_LIMIT + 1];
        std::memcpy(stem, resname, sizeof stem);
        Basename(stem);
        int n = std::snprintf(matname, sizeof matname, "%s.mat", stem);
        if (n < 0 || static_cast<size_t>(n) > NAME_LIMIT) {
            error("output file name longer than %zu characters: %s.mat", NAME_LIMIT, stem);
            return 1;
        }
        std::fprintf(stderr, "in:  %s\n", resname);
        std::fprintf(stderr, "out: %s\n", matname);
    }
    return SolutionToMatlab(resname, matname, global, lbs, ft, totals);
}

int main(int argc, char **argv)
{
    SetProgramName("arrayor");

    char **inputs = nullptr;
    int ninputs = GetStringOption(argc, argv, "in", &inputs);
    if (ninputs <= 0)
        usage("must specify an input file (-in)");

    char *outname = nullptr;
    int have_out = GetSoloStringOption(argc, argv, "out", &outname);
    if (have_out < 0)
        usage("error in output file parameter (-out)");
    if (have_out > 0) {
        if (ninputs > 1)
            usage("cannot specify an output name with multiple input files");
        if (std::strcmp(inputs[0], outname) == 0)
            usage("input and output file names must be different");
    }

    // "-twoD" is read and checked, but the results file says whether a run
    // is two- or three-dimensional.
    int global = 0, twoD = 1, lbs = 0, ft = 0, totals = 0;
    const struct {
        const char *name;
        int *flag;
        const char *message;
    } booleans[] = {
        {"global", &global, "error in global boolean option"},
        {"twoD", &twoD, "error in twoD boolean option"},
        {"lbs", &lbs, "error in lbs boolean option"},
        {"ft", &ft, "error in ft boolean option"},
        {"totals", &totals, "error in totals boolean option"},
    };
    for (const auto &b : booleans)
        if (GetBooleanOption(argc, argv, b.name, b.flag) < 0)
            usage(b.message);

    int status = 0;
    for (int i = 0; i < ninputs; i++)
        if (ConvertOne(inputs[i], have_out > 0 ? outname : nullptr, global, lbs, ft, totals) != 0)
            status = 1;

    FreeStringList(inputs, ninputs);
    delete[] outname;
    return status;
}
