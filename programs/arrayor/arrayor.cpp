/*
 * arrayor: converts tether results files into MATLAB Level 4 MAT-files.
 *
 * Each results file named after "-in" becomes one MAT-file, named after the
 * input ("runs/run1.dat" -> "runs/run1.mat") unless "-out" names it.  Every
 * quantity becomes one named real matrix of doubles: the depth, the branch
 * table, vectors over the nodes for the static solution, samples by output
 * nodes for the time series, nodes by snapshots for the snapshots, the
 * sampling vectors and the buoy motion.
 *
 * The converter does no physics and no unit conversion of its own: it asks
 * the results reader for the units and the form (whole values or changes
 * from the static solution) that the options select, and writes what it is
 * given.
 *
 * Everything that can be checked before reading is checked before any
 * output is created: the options, every output name (its folder, that no
 * two inputs give one output, that no output is an input).  A mistake there
 * converts nothing.  Each MAT-file is then written aside and renamed onto
 * its name only when complete (outfile.h), so an existing file is never
 * lost to a failure or a kill.  An input that cannot be converted is
 * reported on standard error and the remaining inputs are still converted;
 * a run whose records end early is converted as far as it goes and
 * reported.  The exit status is 1 when any input failed or ended early.
 */
#include "basename.h"
#include "errtxt.h"
#include "matfile.h"
#include "options.h"
#include "outfile.h"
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

// Writes a command-line message and the usage text; the caller ends with 1.
static int usage(const char *msg)
{
    std::fprintf(stderr, "%s: %s\n\n%s", ProgramName(), msg, usage_msg);
    return 1;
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
 * full disk is still noticed.  The file is written aside and committed
 * whole; one that is abandoned is removed with its temporary.
 */
struct MatOutput {
    OutputFile file;
    FILE *fp = nullptr;  // file.fp() while the file is open
    bool failed = false; // a write failed (already reported)
};

static void ReportWriteError(MatOutput &out, int err)
{
    if (!out.failed)
        error("could not write output file %s: %s", out.file.name().c_str(), std::strerror(err ? err : EIO));
    out.failed = true;
}

static bool CreateOutput(MatOutput &out, const OutputTarget &target)
{
    std::string why;
    if (!out.file.Open(target, &why)) {
        error("could not open output file for writing: %s: %s", target.name.c_str(), why.c_str());
        return false;
    }
    out.fp = out.file.fp();
    return true;
}

// Closes and renames a completely written output; false after reporting.
static bool CommitOutput(MatOutput &out)
{
    if (out.failed)
        return false;
    std::string why;
    if (!out.file.Commit(&why)) {
        error("could not write output file %s: %s", out.file.name().c_str(), why.c_str());
        return false;
    }
    return true;
}

static void PutVector(MatOutput &out, const double *a, int n, const char *name)
{
    errno = 0;
    if (!out.failed && !MatlabVector(a, n, name, out.fp))
        ReportWriteError(out, errno);
}

static void PutScalar(MatOutput &out, double value, const char *name) { PutVector(out, &value, 1, name); }

static void PutMatrix(MatOutput &out, double *const *a, int nr, int nc, int tpose, const char *name)
{
    errno = 0;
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

/* ---- Dynamic records ----
 *
 * The dynamic records in file order: the sampling vectors ("nodes", "t",
 * "dt"), "snap_dt", then per group its time series (samples x output
 * nodes) and its snapshots (nodes x snapshots), then the buoy motion.
 * Their shapes follow the counts of the records they hold: those the
 * header promises for a complete run, those found for a run that ends
 * early, so that nothing stands in for a record the file does not hold.
 *
 * Once the dynamic header has been read every record's size is known, so on
 * an output that can seek the whole layout is fixed then, before the first
 * dynamic record: the records whose content is already known are written,
 * the others get their header and a reserved data area.  The reader then
 * hands over the snapshot frames as it passes them.  A snapshot matrix is
 * npoints x frames, column k being snapshot k, and the format stores it
 * column by column, so the frames of one component are consecutive
 * stretches of its record: a batch of frames goes into each "_s" record in
 * one large write.  The time series and the buoy channels fill their areas
 * once the reading is done.  The file is thus read once, memory stays one
 * batch of frames whatever the number of snapshots, and the bytes are those
 * of a file written in one sequential pass.
 *
 * The layout takes no more records than the input can hold: a plain file
 * holds no more bytes than its size, a gzip file no more than 1032 times its
 * size (deflate's largest ratio), so a small file that promises millions of
 * snapshots lays out only what it could hold.  When the records found
 * differ from the layout (a run cut short), the MAT-file is written again
 * in one sequential pass with the counts found, each snapshot record taking
 * the leading stretch of its area in the first one.
 *
 * An output that cannot seek (a pipe), or an input whose size is not known,
 * gets the frames held in memory as they come and every dynamic record
 * written in order after the reading.
 */

// Records of each kind, laid out or found.
struct Counts {
    int samples = 0, frames = 0, buoy = 0;
    bool operator==(const Counts &) const = default;
};

// The frames of one "_s" record.
struct SnapshotRecord {
    int g, c;
    off_t data = -1;            // when laid out: file offset of its first element
    std::vector<double> frames; // the frames held, or the batch being gathered
};

// One dynamic record and where its elements come from.
struct DynamicRecord {
    enum Kind { VALUES, COLUMNS, SNAPSHOTS };
    Kind kind;
    std::string name;
    int nr, nc;
    std::vector<double> values;       // VALUES: the nr x 1 elements
    double *const *columns = nullptr; // COLUMNS: nc columns of nr values
    int g = 0, c = 0;                 // SNAPSHOTS: the component
    size_t snapshot = 0;              // SNAPSHOTS: its entry among the "_s" records
};

// A record laid out and filled after the reading.
struct PendingRecord {
    double *const *columns;
    int nr, nc;
    off_t data;
};

// Memory for a batch of frames, all snapshot records together.
constexpr size_t BATCH_BYTES = size_t{32} << 20;

// Most bytes a deflate stream gives per byte of it.
constexpr unsigned long long DEFLATE_MAX_RATIO = 1032;

// One conversion, shared with the reader's callbacks.
struct Conversion {
    const char *resname;
    const OutputTarget *target;
    struct stat input;
    int global, lbs, ft, totals;
    std::unique_ptr<MatOutput> out = std::make_unique<MatOutput>();
    bool series = false;               // the run has time series
    bool snapshots = false;            // the run has snapshots
    bool stream = false;               // laid out at the dynamic header, frames written in place
    Counts laid;                       // counts of the layout
    std::vector<SnapshotRecord> snaps; // the "_s" records, in file order
    std::vector<PendingRecord> later;  // records filled after the reading
    int batch = 1;                     // frames gathered before a write
    int first = 0;                     // first frame of the batch being gathered
};

static std::vector<DynamicRecord> DynamicRecords(const Conversion &cv, const Result *res, const Counts &n)
{
    std::vector<DynamicRecord> records;
    auto values = [&records](const char *name, std::vector<double> v) {
        const int count = static_cast<int>(v.size());
        records.push_back({DynamicRecord::VALUES, name, count, 1, std::move(v)});
    };
    if (cv.series) {
        std::vector<double> t(static_cast<size_t>(n.samples));
        for (int k = 0; k < n.samples; k++)
            t[static_cast<size_t>(k)] = k * res->sample_dt;
        values("nodes", std::vector<double>(res->output_nodes, res->output_nodes + res->num_output_nodes));
        values("t", std::move(t));
        values("dt", {res->sample_dt});
    }
    if (cv.snapshots)
        values("snap_dt", {res->snap_dt});
    size_t snapshot = 0;
    for (int g = 0; g < NUM_GROUPS; g++) {
        if (!GroupStored(res, g))
            continue;
        for (bool snap : {false, true}) {
            if (!(snap ? cv.snapshots : cv.series))
                continue;
            for (int c = 0; c < group_size[g]; c++) {
                const char *name = ComponentName(g, c, cv.global, res->twoD);
                if (name == nullptr)
                    continue;
                DynamicRecord r{snap ? DynamicRecord::SNAPSHOTS : DynamicRecord::COLUMNS,
                                std::string(name) + (snap ? "_s" : "_t"), 0, 0, {}};
                if (snap) {
                    r.nr = res->npoints;
                    r.nc = n.frames;
                    r.g = g;
                    r.c = c;
                    r.snapshot = snapshot++;
                } else {
                    r.nr = n.samples;
                    r.nc = res->num_output_nodes;
                    r.columns = SeriesSource(res, g, c);
                }
                records.push_back(std::move(r));
            }
        }
    }
    if (res->buoy_dt > 0) {
        static const char *const channels[6] = {"surge", "sway", "heave", "roll", "pitch", "yaw"};
        values("buoy_dt", {res->buoy_dt});
        for (int c = 0; c < 6; c++) {
            DynamicRecord r{DynamicRecord::COLUMNS, channels[c], res->buoy[c] != nullptr ? n.buoy : 0, 1, {}};
            r.columns = &res->buoy[c];
            records.push_back(std::move(r));
        }
    }
    return records;
}

static bool Seekable(FILE *fp) { return ftello(fp) >= 0 && fseeko(fp, 0, SEEK_CUR) == 0; }

// Lays out an nr x nc record: header and name, then room for its elements.
// Returns the offset of its first element, or -1 once the output has failed.
static off_t Reserve(MatOutput &out, int nr, int nc, const char *name)
{
    if (out.failed)
        return -1;
    errno = 0;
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

// Copies n bytes at offset `at` of the file open as fd to the output's position.
static void CopyElements(MatOutput &out, int fd, off_t at, size_t n)
{
    std::vector<char> buffer(std::min<size_t>(n, size_t{1} << 20));
    while (n > 0 && !out.failed) {
        const ssize_t got = pread(fd, buffer.data(), std::min(n, buffer.size()), at);
        if (got <= 0) {
            ReportWriteError(out, got < 0 ? errno : EIO);
            return;
        }
        const size_t piece = static_cast<size_t>(got);
        if (std::fwrite(buffer.data(), 1, piece, out.fp) != piece)
            ReportWriteError(out, errno);
        at += got;
        n -= piece;
    }
}

/* Writes a record whole at the output's position.  The elements of a
 * snapshot record come from its held frames or, with from >= 0, from its
 * area in the file laid out earlier, open as descriptor `from`. */
static void PutRecord(Conversion &cv, MatOutput &out, const DynamicRecord &r, int from)
{
    switch (r.kind) {
    case DynamicRecord::VALUES:
        PutVector(out, r.values.data(), r.nr, r.name.c_str());
        return;
    case DynamicRecord::COLUMNS:
        PutMatrix(out, r.columns, r.nr, r.nc, 1, r.name.c_str());
        return;
    case DynamicRecord::SNAPSHOTS:
        break;
    }
    errno = 0;
    if (out.failed || !MatlabHeader(r.nr, r.nc, r.name.c_str(), out.fp)) {
        ReportWriteError(out, errno);
        return;
    }
    const SnapshotRecord &s = cv.snaps[r.snapshot];
    const size_t n = static_cast<size_t>(r.nr) * static_cast<size_t>(r.nc);
    if (from >= 0)
        CopyElements(out, from, s.data, n * sizeof(double));
    else if (n != 0 && std::fwrite(s.frames.data(), sizeof(double), n, out.fp) != n)
        ReportWriteError(out, errno);
}

// Every dynamic record in order, with the counts n.
static void WriteInOrder(Conversion &cv, MatOutput &out, const Result *res, const Counts &n, int from)
{
    for (const DynamicRecord &r : DynamicRecords(cv, res, n))
        PutRecord(cv, out, r, from);
}

/* Bytes the input can still give: what is left of a plain file, 1032 times
 * what is left of a compressed one.  False when its size is not known (not
 * a regular file). */
static bool InputRoom(const Conversion &cv, const Result *res, unsigned long long *room)
{
    if (!S_ISREG(cv.input.st_mode))
        return false;
    const unsigned long long size = static_cast<unsigned long long>(cv.input.st_size);
    const unsigned long long most = gzdirect(res->in) ? size : size * DEFLATE_MAX_RATIO;
    const z_off_t at = gztell(res->in);
    *room = at >= 0 && static_cast<unsigned long long>(at) < most ? most - static_cast<unsigned long long>(at) : 0;
    return true;
}

// The counts of records a layout takes: as many as promised and no more
// than `room` bytes of input could hold.
static Counts Fit(const Counts &promised, unsigned long long room, const Result *res)
{
    const unsigned long long values = static_cast<unsigned long long>(res->numvars) * sizeof(double);
    auto fit = [room](int count, unsigned long long record_bytes) {
        return static_cast<int>(std::min<unsigned long long>(static_cast<unsigned long long>(count), room / record_bytes));
    };
    return {fit(promised.samples, 1 + static_cast<unsigned long long>(res->num_output_nodes) * values),
            fit(promised.frames, 1 + static_cast<unsigned long long>(res->npoints) * values),
            fit(promised.buoy, 1 + 6 * sizeof(double))};
}

// The output, with the records that need no dynamic data: the depth, the
// branch table and the static solution.  Returns 1 when it cannot be made.
static int BeginOutput(Conversion &cv, const Result *res, MatOutput &out)
{
    if (!CreateOutput(out, *cv.target))
        return 1;
    if (res->depth_ref)
        PutScalar(out, res->depth, "depth");
    if (ProcessBranchInfo(res, out, cv.resname) != 0 || ProcessStatic(res, out, cv.global, res->twoD) != 0)
        return 1;
    return 0;
}

// Called by the reader once the header is read, before any data.
static int CheckHeader(Result *res, void *arg)
{
    const Conversion &cv = *static_cast<Conversion *>(arg);
    if (cv.global && res->output_map[MAP_EULER] == 0) {
        error("cannot rotate into global coordinates without Euler information in %s", cv.resname);
        return 1;
    }
    return 0;
}

/* Called by the reader once the dynamic header is read: opens the output,
 * then lays out the dynamic records when it can, or gets ready to hold the
 * frames. */
static int BeginDynamic(Result *res, void *arg)
{
    Conversion &cv = *static_cast<Conversion *>(arg);
    MatOutput &out = *cv.out;
    if (BeginOutput(cv, res, out) != 0 || out.failed)
        return 1;
    cv.series = res->nsamples != 0 && res->num_output_nodes != 0;
    cv.snapshots = res->snap_dt != 0 && res->nsteps != 0;
    const Counts promised = {cv.series ? res->nsamples : 0, cv.snapshots ? res->nsteps : 0,
                             res->buoy_dt > 0 ? res->nbuoy : 0};
    unsigned long long room = 0;
    cv.stream = InputRoom(cv, res, &room) && Seekable(out.fp);
    // Held frames are written with the counts found; the layout, when there
    // is one, takes no more than the input can hold.
    cv.laid = cv.stream ? Fit(promised, room, res) : Counts{};
    const std::vector<DynamicRecord> records = DynamicRecords(cv, res, cv.laid);
    for (const DynamicRecord &r : records)
        if (r.kind == DynamicRecord::SNAPSHOTS)
            cv.snaps.push_back({r.g, r.c, -1, {}});
    if (!cv.stream)
        return 0;

    for (const DynamicRecord &r : records) {
        if (r.kind == DynamicRecord::VALUES) {
            PutRecord(cv, out, r, -1);
            continue;
        }
        const off_t data = Reserve(out, r.nr, r.nc, r.name.c_str());
        if (data < 0)
            return 1;
        if (r.kind == DynamicRecord::SNAPSHOTS)
            cv.snaps[r.snapshot].data = data;
        else
            cv.later.push_back({r.columns, r.nr, r.nc, data});
    }
    if (out.failed)
        return 1;
    if (cv.snaps.empty() || cv.laid.frames == 0)
        return 0;
    const size_t frame = static_cast<size_t>(res->npoints);
    const size_t per_frame = frame * cv.snaps.size() * sizeof(double);
    cv.batch = static_cast<int>(std::clamp<size_t>(per_frame ? BATCH_BYTES / per_frame : cv.laid.frames, 1,
                                                   static_cast<size_t>(cv.laid.frames)));
    for (SnapshotRecord &s : cv.snaps) {
        try {
            s.frames.resize(frame * static_cast<size_t>(cv.batch));
        } catch (const std::bad_alloc &) {
            error("not enough memory for the snapshots of %s", cv.resname);
            return 1;
        }
    }
    return 0;
}

// Writes frames first .. first + count - 1 of every snapshot record.
static void WriteBatch(MatOutput &out, const Result *res, std::vector<SnapshotRecord> &snaps, int first, int count)
{
    const size_t frame = static_cast<size_t>(res->npoints);
    for (SnapshotRecord &s : snaps) {
        if (out.failed)
            return;
        const size_t n = frame * static_cast<size_t>(count);
        errno = 0;
        if (fseeko(out.fp, s.data + static_cast<off_t>(frame * static_cast<size_t>(first) * sizeof(double)),
                   SEEK_SET) != 0 ||
            (n != 0 && std::fwrite(s.frames.data(), sizeof(double), n, out.fp) != n))
            ReportWriteError(out, errno);
    }
}

// Called by the reader with snapshot k in the current arrays.
static int TakeFrame(Result *res, int k, void *arg)
{
    Conversion &cv = *static_cast<Conversion *>(arg);
    const size_t frame = static_cast<size_t>(res->npoints);
    if (cv.snaps.empty() || frame == 0)
        return 0;
    if (!cv.stream) {
        try {
            for (SnapshotRecord &s : cv.snaps) {
                const double *values = SnapshotSource(res, s.g, s.c);
                s.frames.insert(s.frames.end(), values, values + frame);
            }
        } catch (const std::bad_alloc &) {
            error("not enough memory for the snapshots of %s", cv.resname);
            return 1;
        }
        return 0;
    }
    if (k >= cv.laid.frames) {
        // Only a file that grows while it is read holds more than it could.
        error("%s grew while it was read; convert it again once it is complete", cv.resname);
        return 1;
    }
    for (SnapshotRecord &s : cv.snaps)
        std::memcpy(s.frames.data() + frame * static_cast<size_t>(k - cv.first), SnapshotSource(res, s.g, s.c),
                    frame * sizeof(double));
    if (k - cv.first + 1 == cv.batch || k == cv.laid.frames - 1) {
        WriteBatch(*cv.out, res, cv.snaps, cv.first, k - cv.first + 1);
        cv.first = k + 1;
    }
    return cv.out->failed ? 1 : 0;
}

/* After the reading: the dynamic records with the counts found.  Laid out,
 * they fill their areas, or, when the counts differ from the layout, the
 * MAT-file is written again; otherwise they are written in order.  Returns
 * 1 when the conversion cannot go on, else 0 (a write failure is recorded
 * in the output). */
static int FinishDynamic(Conversion &cv, Result *res)
{
    MatOutput &out = *cv.out;
    const Counts found = {cv.series ? res->samples_found : 0, cv.snapshots ? res->frames_found : 0,
                          res->buoy_dt > 0 ? res->buoy_found : 0};
    if (!cv.stream) {
        WriteInOrder(cv, out, res, found, -1);
        return 0;
    }
    if (!cv.snaps.empty() && found.frames > cv.first)
        WriteBatch(out, res, cv.snaps, cv.first, found.frames - cv.first); // the last batch, not full
    if (out.failed)
        return 0;
    if (found == cv.laid) {
        for (const PendingRecord &r : cv.later) {
            errno = 0;
            if (fseeko(out.fp, r.data, SEEK_SET) != 0 || !MatlabElements(r.columns, r.nr, r.nc, 1, out.fp)) {
                ReportWriteError(out, errno);
                break;
            }
        }
        return 0;
    }
    if (std::fflush(out.fp) != 0) {
        ReportWriteError(out, errno);
        return 0;
    }
    auto again = std::make_unique<MatOutput>();
    if (BeginOutput(cv, res, *again) != 0)
        return 1;
    WriteInOrder(cv, *again, res, found, fileno(out.fp));
    out.file.Abort();
    cv.out = std::move(again);
    return 0;
}

/* Converts the results file resname into the MAT-file of target.  Returns
 * 0 when the MAT-file was written completely from a complete run, 1
 * otherwise (after reporting why).  A run that ends early is converted as
 * far as it goes, committed and reported; any other failure leaves the
 * name as it was.  The file is read once: the output is begun when the
 * reader reaches the dynamic records (or the end of a static run), and the
 * snapshots are written as they are read. */
static int SolutionToMatlab(const char *resname, const OutputTarget &target, int global, int lbs, int ft,
                            int totals)
{
    Conversion cv;
    cv.resname = resname;
    cv.target = &target;
    cv.global = global;
    cv.lbs = lbs;
    cv.ft = ft;
    cv.totals = totals;

    std::unique_ptr<gzFile_s, GzCloser> in(OpenResultsFile(resname, &cv.input));
    if (!in) {
        error("could not open input file for reading: %s: %s", resname, std::strerror(errno));
        return 1;
    }
    SetResultsName(resname);

    // Totals on: the static solution is subtracted below if changes are
    // wanted.  The frames come in the form asked for.
    const FrameHook hook = {totals, BeginDynamic, TakeFrame, &cv, CheckHeader};
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFileHooked(in.get(), global, 1, lbs, ft, &hook));
    if (!res)
        return 1; // the reader, or a callback, has said why
    // A dynamic run's output was begun by BeginDynamic, a static run's is begun here.
    if (!res->dynamic && BeginOutput(cv, res.get(), *cv.out) != 0)
        return 1;

    // The record was read with totals on, so it is never already in change form.
    if (!totals && RemoveStatic(res.get()) != 0) {
        error("%s: dynamic values are already changes from the static solution", resname);
        return 1;
    }
    if (res->dynamic && !cv.out->failed && FinishDynamic(cv, res.get()) != 0)
        return 1;
    if (!CommitOutput(*cv.out))
        return 1;
    // A run cut short gives what it holds, and says so.
    const std::string missing = MissingRecords(res.get());
    if (!missing.empty()) {
        error("%s ends early: %s", resname, missing.c_str());
        return 1;
    }
    return 0;
}

/* ---- The command line ---- */


// One input and the MAT-file it becomes.
struct Job {
    std::string resname, matname;
    bool derived; // matname comes from resname, not from "-out"
    OutputTarget target;
};

/* Works out every output name and checks, before any file is touched, that
 * each can be written, that no two inputs give one output and that no
 * output is an input.  Returns 1 after reporting the first mistake. */
static int PlanJobs(const std::vector<std::string> &inputs, const char *outname, std::vector<Job> &jobs)
{
    for (const std::string &input : inputs) {
        if (input.size() > NAME_LIMIT) {
            error("input file name longer than %zu characters: %s", NAME_LIMIT, input.c_str());
            return 1;
        }
        Job job{input, outname != nullptr ? outname : "", outname == nullptr, {}};
        if (job.derived) {
            std::string stem = input;
            Basename(stem.data());
            job.matname = stem.c_str() + std::string(".mat");
        }
        if (job.matname.size() > NAME_LIMIT) {
            error("output file name longer than %zu characters: %s", NAME_LIMIT, job.matname.c_str());
            return 1;
        }
        jobs.push_back(job);
    }
    for (Job &job : jobs) {
        std::string why;
        if (!ResolveOutput(job.matname, &job.target, &why)) {
            error("could not open output file for writing: %s: %s", job.matname.c_str(), why.c_str());
            return 1;
        }
    }
    // Each input's identity, looked up once: null for one that is not there.
    std::vector<struct stat> stats(inputs.size());
    std::vector<const struct stat *> found(inputs.size(), nullptr);
    for (size_t i = 0; i < inputs.size(); i++)
        if (stat(inputs[i].c_str(), &stats[i]) == 0)
            found[i] = &stats[i];
    for (size_t j = 0; j < jobs.size(); j++) {
        for (size_t i = 0; i < inputs.size(); i++) {
            if (inputs[i] == jobs[j].matname || (found[i] != nullptr && TargetIsFile(jobs[j].target, *found[i]))) {
                error("input and output are the same file: %s", inputs[i].c_str());
                return 1;
            }
        }
        for (size_t k = 0; k < j; k++) {
            if (SameTarget(jobs[k].target, jobs[j].target)) {
                error("%s and %s would both be written to %s", jobs[k].resname.c_str(), jobs[j].resname.c_str(),
                      jobs[j].matname.c_str());
                return 1;
            }
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    SetProgramName("arrayor");
    CatchSignalsForOutputs();

    if (bool written; AnswerHelpOrVersion(argc, argv, usage_msg, RESULTS_VERSION, &written))
        return written ? 0 : 1;

    char **list = nullptr;
    const int ninputs = GetStringOption(argc, argv, "in", &list);
    if (ninputs <= 0)
        return usage("must specify an input file (-in)");
    const std::vector<std::string> inputs(list, list + ninputs);
    FreeStringList(list, ninputs);

    char *out = nullptr;
    const int have_out = GetSoloStringOption(argc, argv, "out", &out);
    if (have_out < 0)
        return usage("error in output file parameter (-out)");
    const std::string outname = have_out > 0 ? out : "";
    delete[] out;
    if (have_out > 0) {
        if (ninputs > 1)
            return usage("cannot specify an output name with multiple input files");
        if (inputs[0] == outname)
            return usage("input and output file names must be different");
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
            return usage(b.message);
    WarnUnusedArgs(argc, argv,
                   {"-in", "-out", "-global", "+global", "-twoD", "+twoD", "-lbs", "+lbs", "-ft", "+ft", "-totals",
                    "+totals"});

    std::vector<Job> jobs;
    if (PlanJobs(inputs, have_out > 0 ? outname.c_str() : nullptr, jobs) != 0)
        return 1;
    int status = 0;
    for (const Job &job : jobs) {
        if (job.derived) {
            std::fprintf(stderr, "in:  %s\n", job.resname.c_str());
            std::fprintf(stderr, "out: %s\n", job.matname.c_str());
        }
        if (SolutionToMatlab(job.resname.c_str(), job.target, global, lbs, ft, totals) != 0)
            status = 1;
    }
    return status;
}
