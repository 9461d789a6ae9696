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

/* For an output that cannot seek: reads every snapshot once, in ascending
 * order, into store[g][c] (nsteps rows of npoints values, row k holding
 * snapshot k) for every component of every stored group. */
static int CollectSnapshots(Result *res, Matrix (&store)[NUM_GROUPS][4], int totals, int lbs, int ft,
                            const char *resname)
{
    const int nsteps = res->nsteps, npoints = res->npoints;
    for (int g = 0; g < NUM_GROUPS; g++) {
        if (!GroupStored(res, g))
            continue;
        for (int c = 0; c < group_size[g]; c++) {
            if (!store[g][c].make(nsteps, npoints)) {
                error("not enough memory for the snapshots of %s", resname);
                return 1;
            }
        }
    }
    const size_t bytes = static_cast<size_t>(npoints > 0 ? npoints : 0) * sizeof(double);
    for (int k = 0; k < nsteps; k++) {
        if (ReadResultSnapshot(res, k, totals, lbs, ft) != 0) {
            error("could not read snapshot %d of %s", k, resname);
            return 1;
        }
        for (int g = 0; g < NUM_GROUPS; g++) {
            if (!GroupStored(res, g))
                continue;
            for (int c = 0; c < group_size[g]; c++)
                if (bytes != 0)
                    std::memcpy(store[g][c].rows[k], SnapshotSource(res, g, c), bytes);
        }
    }
    return 0;
}

/* ---- Snapshot matrices written frame by frame ----
 *
 * A snapshot matrix is npoints x nsteps, column k being snapshot k, and the
 * format stores it column by column: the frames of one component are
 * consecutive stretches of its record.  Every record's size is known before
 * the first byte is written, so on an output that can seek each "_s" record
 * is laid out with its header and a reserved data area, the records after
 * it are written in their places, and the snapshots are then read once, in
 * ascending order, with a batch of frames going into each record's area in
 * one large write.  Memory stays one batch of frames, whatever the number of
 * snapshots; the bytes are those of a file written in one sequential pass.
 * An output that cannot seek (a pipe) gets the snapshots held in memory.
 */
struct PendingSnapshots {
    int g, c;
    off_t data;                 // file offset of the record's first element
    std::vector<double> batch;  // frames not yet written, one after another
};

// Memory for a batch of frames, all snapshot records together.
constexpr size_t BATCH_BYTES = size_t{32} << 20;

static bool Seekable(FILE *fp) { return ftello(fp) >= 0 && fseeko(fp, 0, SEEK_CUR) == 0; }

// Lays out a snapshot record: header and name, then room for its elements.
static void ReserveSnapshots(MatOutput &out, const Result *res, int g, int c, const char *name,
                             std::vector<PendingSnapshots> &pending)
{
    if (out.failed)
        return;
    if (!MatlabHeader(res->npoints, res->nsteps, name, out.fp)) {
        ReportWriteError(out, errno);
        return;
    }
    const off_t data = ftello(out.fp);
    const off_t bytes = static_cast<off_t>(res->npoints) * res->nsteps * static_cast<off_t>(sizeof(double));
    if (data < 0 || fseeko(out.fp, bytes, SEEK_CUR) != 0) {
        ReportWriteError(out, errno);
        return;
    }
    pending.push_back({g, c, data, {}});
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

/* Reads every snapshot once, in ascending order, and writes its columns into
 * the reserved records. */
static int StreamSnapshots(Result *res, MatOutput &out, std::vector<PendingSnapshots> &pending, int totals,
                           int lbs, int ft, const char *resname)
{
    if (pending.empty() || out.failed)
        return 0;
    const size_t frame = static_cast<size_t>(res->npoints);
    const size_t per_frame = frame * pending.size() * sizeof(double);
    const int batch = static_cast<int>(std::clamp<size_t>(per_frame ? BATCH_BYTES / per_frame : res->nsteps, 1,
                                                          static_cast<size_t>(res->nsteps)));
    for (PendingSnapshots &p : pending) {
        try {
            p.batch.resize(frame * static_cast<size_t>(batch));
        } catch (const std::bad_alloc &) {
            error("not enough memory for the snapshots of %s", resname);
            return 1;
        }
    }
    int first = 0; // first frame of the batch being gathered
    for (int k = 0; k < res->nsteps && !out.failed; k++) {
        if (ReadResultSnapshot(res, k, totals, lbs, ft) != 0) {
            error("could not read snapshot %d of %s", k, resname);
            return 1;
        }
        for (PendingSnapshots &p : pending)
            if (frame != 0)
                std::memcpy(p.batch.data() + frame * static_cast<size_t>(k - first), SnapshotSource(res, p.g, p.c),
                            frame * sizeof(double));
        if (k - first + 1 == batch || k == res->nsteps - 1) {
            WriteBatch(out, res, pending, first, k - first + 1);
            first = k + 1;
        }
    }
    return 0;
}

/* The dynamic results: sampling vectors, then per group its time series
 * (nsamples x output nodes) and its snapshots (npoints x nsteps), then the
 * buoy motion. */
static int ProcessDynamic(Result *res, MatOutput &out, int global, int lbs, int ft, int totals, int twoD,
                          const char *resname)
{
    const bool series = res->nsamples != 0 && res->num_output_nodes != 0;
    const bool snapshots = res->snap_dt != 0 && res->nsteps != 0;

    if (series && WriteSampling(res, out, resname) != 0)
        return 1;

    Matrix store[NUM_GROUPS][4];
    bool stream = false;
    if (snapshots) {
        PutScalar(out, res->snap_dt, "snap_dt");
        if (out.failed)
            return 0; // no point in reading the snapshots
        stream = Seekable(out.fp);
        if (!stream && CollectSnapshots(res, store, totals, lbs, ft, resname) != 0)
            return 1;
    }

    std::vector<PendingSnapshots> pending;
    for (int g = 0; g < NUM_GROUPS; g++) {
        if (!GroupStored(res, g))
            continue;
        for (int c = 0; series && c < group_size[g]; c++) {
            const char *name = ComponentName(g, c, global, twoD);
            if (name != nullptr)
                PutMatrix(out, SeriesSource(res, g, c), res->nsamples, res->num_output_nodes, 1,
                          (std::string(name) + "_t").c_str());
        }
        for (int c = 0; snapshots && c < group_size[g]; c++) {
            const char *name = ComponentName(g, c, global, twoD);
            if (name == nullptr)
                continue;
            const std::string record = std::string(name) + "_s";
            if (stream)
                ReserveSnapshots(out, res, g, c, record.c_str(), pending);
            else
                PutMatrix(out, store[g][c].rows, res->npoints, res->nsteps, 1, record.c_str());
        }
    }

    if (res->buoy_dt > 0) {
        static const char *const channels[6] = {"surge", "sway", "heave", "roll", "pitch", "yaw"};
        PutScalar(out, res->buoy_dt, "buoy_dt");
        for (int c = 0; c < 6; c++)
            PutVector(out, res->buoy[c], res->buoy[c] != nullptr ? res->nbuoy : 0, channels[c]);
    }
    return StreamSnapshots(res, out, pending, totals, lbs, ft, resname);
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
 * why; no incomplete MAT-file is left behind). */
static int SolutionToMatlab(const char *resname, const char *matname, int global, int lbs, int ft, int totals)
{
    struct stat input;
    int fd = open(resname, O_RDONLY);
    if (fd >= 0 && (fstat(fd, &input) != 0 || S_ISDIR(input.st_mode))) {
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
    if (std::strcmp(resname, matname) == 0 || (stat(matname, &existing) == 0 && SameFile(existing, input))) {
        error("input and output are the same file: %s", resname);
        return 1;
    }

    // Totals on: the static solution is subtracted below if changes are wanted.
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFile(in.get(), global, 1, lbs, ft));
    if (!res)
        return 1; // the reader has said why

    // Checked before the output exists, so that no partial file is left.
    if (global && res->output_map[MAP_EULER] == 0)
        Fatal("arrayor: cannot rotate into global coordinates without Euler information");

    MatOutput out;
    if (!CreateOutput(out, matname, input))
        return 1;

    const int twoD = res->twoD;
    if (res->depth_ref)
        PutScalar(out, res->depth, "depth");
    if (ProcessBranchInfo(res.get(), out, resname) != 0 || ProcessStatic(res.get(), out, global, twoD) != 0)
        return 1;
    // The record was read with totals on, so it is never already in change form.
    if (!totals && RemoveStatic(res.get()) != 0) {
        error("%s: dynamic values are already changes from the static solution", resname);
        return 1;
    }
    if (res->dynamic && !out.failed && ProcessDynamic(res.get(), out, global, lbs, ft, totals, twoD, resname) != 0)
        return 1;
    return FinishOutput(out) ? 0 : 1;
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
