/*
 * level4: the Level 4 layout of a run's MAT variables (see level4.h).
 *
 * Every record goes through Put*, which stops writing after the first
 * failure and reports it once, so the stages need not test each call and a
 * full disk is still noticed.
 */
#include "level4.h"

#include "errtxt.h"
#include "matfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/types.h>
#include <unistd.h>

// The file being written.
struct Level4File {
    OutputFile file;
    FILE *fp = nullptr;  // file.fp() while the file is open
    bool failed = false; // a write failed (already reported)
};

// The frames of one "_s" variable.
struct SnapshotArea {
    size_t q;                   // the quantity
    off_t data = -1;            // when laid out: file offset of its first element
    std::vector<double> frames; // the frames held, or the batch being gathered
};

/* A variable laid out at the dynamic header and filled after the reading:
 * its place among the dynamic variables (whose columns are looked up again
 * then, as the reader's arrays may have moved while growing). */
struct PendingArea {
    size_t index;
    int nr, nc;
    off_t data;
};

struct Level4State {
    const char *resname = "";
    const OutputTarget *target = nullptr;
    std::unique_ptr<Level4File> out;
    std::vector<Variable> statics; // written first, and again when the file is rewritten
    int global = 0;
    bool series = false, snapshots = false;
    bool stream = false;             // laid out at the dynamic header, frames written in place
    Counts laid;                     // counts of the layout
    std::vector<SnapshotArea> snaps; // the "_s" variables, in file order
    std::vector<PendingArea> later;  // variables filled after the reading
    int batch = 1;                   // frames gathered before a write
    int first = 0;                   // first frame of the batch being gathered
};

Level4::Level4() : state(std::make_unique<Level4State>()) {}
Level4::~Level4() = default;

namespace {

// Memory for a batch of frames, all snapshot variables together.
constexpr size_t BATCH_BYTES = size_t{4} << 20;

void ReportWriteError(Level4File &out, int err)
{
    if (!out.failed)
        error("could not write output file %s: %s", out.file.name().c_str(), std::strerror(err ? err : EIO));
    out.failed = true;
}

void PutVector(Level4File &out, const double *a, int n, const char *name)
{
    errno = 0;
    if (!out.failed && !MatlabVector(a, n, name, out.fp))
        ReportWriteError(out, errno);
}

void PutMatrix(Level4File &out, double *const *a, int nr, int nc, int tpose, const char *name)
{
    errno = 0;
    if (!out.failed && !MatlabMatrix(a, nr, nc, tpose, name, out.fp))
        ReportWriteError(out, errno);
}

// The columns of a variable, as the record writer takes them.
double *const *Columns(const std::vector<const double *> &columns)
{
    return const_cast<double *const *>(columns.data());
}

// Copies n bytes at offset `at` of the file open as fd to the output's position.
void CopyElements(Level4File &out, int fd, off_t at, size_t n)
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

/* Writes a variable whole at the output's position.  The elements of a
 * snapshot variable come from its held frames or, with from >= 0, from its
 * area in the file laid out earlier, open as descriptor `from`. */
void PutVariable(Level4State &st, Level4File &out, const Variable &v, int from)
{
    switch (v.kind) {
    case Variable::VALUES:
        if (v.nc == 1)
            PutVector(out, v.values.data(), v.nr, v.name.c_str());
        else {
            errno = 0;
            const size_t n = v.values.size();
            if (!out.failed && (!MatlabHeader(v.nr, v.nc, v.name.c_str(), out.fp) ||
                                (n != 0 && std::fwrite(v.values.data(), sizeof(double), n, out.fp) != n)))
                ReportWriteError(out, errno);
        }
        return;
    case Variable::COLUMNS:
        if (v.nc == 1)
            PutVector(out, v.columns.empty() ? nullptr : v.columns[0], v.nr, v.name.c_str());
        else
            PutMatrix(out, Columns(v.columns), v.nr, v.nc, 1, v.name.c_str());
        return;
    case Variable::SNAPSHOTS:
        break;
    }
    errno = 0;
    if (out.failed || !MatlabHeader(v.nr, v.nc, v.name.c_str(), out.fp)) {
        ReportWriteError(out, errno);
        return;
    }
    const SnapshotArea &s = st.snaps[v.snapshot];
    const size_t n = static_cast<size_t>(v.nr) * static_cast<size_t>(v.nc);
    if (from >= 0)
        CopyElements(out, from, s.data, n * sizeof(double));
    else if (n != 0 && std::fwrite(s.frames.data(), sizeof(double), n, out.fp) != n)
        ReportWriteError(out, errno);
}

// Every dynamic variable in order, with the counts n.
void WriteInOrder(Level4State &st, Level4File &out, const Result *res, const Counts &n, int from)
{
    for (const Variable &v : DynamicVariables(res, st.global, st.series, st.snapshots, n))
        PutVariable(st, out, v, from);
}

bool Seekable(FILE *fp) { return ftello(fp) >= 0 && fseeko(fp, 0, SEEK_CUR) == 0; }

// Lays out an nr x nc record: header and name, then room for its elements.
// Returns the offset of its first element, or -1 once the output has failed.
off_t Reserve(Level4File &out, int nr, int nc, const char *name)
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

// A new file aside, with the static variables.  Null after reporting why.
std::unique_ptr<Level4File> Create(Level4State &st)
{
    auto out = std::make_unique<Level4File>();
    std::string why;
    if (!out->file.Open(*st.target, &why)) {
        error("could not open output file for writing: %s: %s", st.target->name.c_str(), why.c_str());
        return nullptr;
    }
    out->fp = out->file.fp();
    for (const Variable &v : st.statics)
        PutVariable(st, *out, v, -1);
    return out;
}

// Writes frames first .. first + count - 1 of every snapshot variable.
void WriteBatch(Level4File &out, const Result *res, std::vector<SnapshotArea> &snaps, int first, int count)
{
    const size_t frame = static_cast<size_t>(res->npoints);
    for (SnapshotArea &s : snaps) {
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

} // namespace

bool Level4Open(Level4 &f, const OutputTarget &target, const char *resname, std::vector<Variable> statics)
{
    Level4State &st = *f.state;
    st.resname = resname;
    st.target = &target;
    st.statics = std::move(statics);
    st.out = Create(st);
    return st.out != nullptr && !st.out->failed;
}

bool Level4BeginDynamic(Level4 &f, const Result *res, int global, bool series, bool snapshots,
                        const Counts &promised, const std::optional<Counts> &bound)
{
    Level4State &st = *f.state;
    Level4File &out = *st.out;
    st.global = global;
    st.series = series;
    st.snapshots = snapshots;
    st.stream = bound.has_value() && Seekable(out.fp);
    // Held frames are written with the counts found; the layout, when there
    // is one, takes no more than the input can hold.
    st.laid = st.stream ? Counts{std::min(promised.samples, bound->samples), std::min(promised.frames, bound->frames),
                                 std::min(promised.buoy, bound->buoy)}
                        : Counts{};
    const std::vector<Variable> vars = DynamicVariables(res, global, series, snapshots, st.laid);
    for (const Variable &v : vars)
        if (v.kind == Variable::SNAPSHOTS)
            st.snaps.push_back({v.q, -1, {}});
    if (!st.stream)
        return true;

    for (size_t i = 0; i < vars.size(); i++) {
        const Variable &v = vars[i];
        if (v.kind == Variable::VALUES) {
            PutVariable(st, out, v, -1);
            continue;
        }
        const off_t data = Reserve(out, v.nr, v.nc, v.name.c_str());
        if (data < 0)
            return false;
        if (v.kind == Variable::SNAPSHOTS)
            st.snaps[v.snapshot].data = data;
        else
            st.later.push_back({i, v.nr, v.nc, data});
    }
    if (out.failed)
        return false;
    if (st.snaps.empty() || st.laid.frames == 0)
        return true;
    const size_t frame = static_cast<size_t>(res->npoints);
    const size_t per_frame = frame * st.snaps.size() * sizeof(double);
    st.batch = static_cast<int>(std::clamp<size_t>(per_frame ? BATCH_BYTES / per_frame : st.laid.frames, 1,
                                                   static_cast<size_t>(st.laid.frames)));
    for (SnapshotArea &s : st.snaps) {
        try {
            s.frames.resize(frame * static_cast<size_t>(st.batch));
        } catch (const std::bad_alloc &) {
            error("not enough memory for the snapshots of %s", st.resname);
            return false;
        }
    }
    return true;
}

bool Level4Frame(Level4 &f, const Result *res, int k)
{
    Level4State &st = *f.state;
    const size_t frame = static_cast<size_t>(res->npoints);
    if (st.snaps.empty() || frame == 0)
        return true;
    if (!st.stream) {
        try {
            for (SnapshotArea &s : st.snaps) {
                const double *values = res->current[s.q].get();
                s.frames.insert(s.frames.end(), values, values + frame);
            }
        } catch (const std::bad_alloc &) {
            error("not enough memory for the snapshots of %s", st.resname);
            return false;
        }
        return true;
    }
    if (k >= st.laid.frames) {
        // Only a file that grows while it is read holds more than it could.
        error("%s grew while it was read; convert it again once it is complete", st.resname);
        return false;
    }
    for (SnapshotArea &s : st.snaps)
        std::memcpy(s.frames.data() + frame * static_cast<size_t>(k - st.first), res->current[s.q].get(),
                    frame * sizeof(double));
    if (k - st.first + 1 == st.batch || k == st.laid.frames - 1) {
        WriteBatch(*st.out, res, st.snaps, st.first, k - st.first + 1);
        st.first = k + 1;
    }
    return !st.out->failed;
}

bool Level4FinishDynamic(Level4 &f, const Result *res, const Counts &found)
{
    Level4State &st = *f.state;
    Level4File &out = *st.out;
    if (!st.stream) {
        WriteInOrder(st, out, res, found, -1);
        return !out.failed;
    }
    if (!st.snaps.empty() && found.frames > st.first)
        WriteBatch(out, res, st.snaps, st.first, found.frames - st.first); // the last batch, not full
    if (out.failed)
        return false;
    if (found == st.laid) {
        const std::vector<Variable> vars = DynamicVariables(res, st.global, st.series, st.snapshots, st.laid);
        for (const PendingArea &r : st.later) {
            errno = 0;
            if (fseeko(out.fp, r.data, SEEK_SET) != 0 ||
                !MatlabElements(Columns(vars[r.index].columns), r.nr, r.nc, 1, out.fp)) {
                ReportWriteError(out, errno);
                return false;
            }
        }
        return true;
    }
    if (std::fflush(out.fp) != 0) {
        ReportWriteError(out, errno);
        return false;
    }
    std::unique_ptr<Level4File> again = Create(st);
    if (again == nullptr)
        return false;
    WriteInOrder(st, *again, res, found, fileno(out.fp));
    out.file.Abort();
    st.out = std::move(again);
    return !st.out->failed;
}

bool Level4Commit(Level4 &f)
{
    Level4File &out = *f.state->out;
    if (out.failed)
        return false;
    std::string why;
    if (!out.file.Commit(&why)) {
        error("could not write output file %s: %s", out.file.name().c_str(), why.c_str());
        return false;
    }
    return true;
}
