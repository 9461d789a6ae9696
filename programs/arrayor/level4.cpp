/*
 * level4: the Level 4 layout of a run's MAT variables (see level4.h).
 *
 * Every record goes through Put*, which stops writing after the first
 * failure and reports it once, so the stages need not test each call and a
 * full disk is still noticed.
 */
#include "level4.h"

#include "errtxt.h"
#include "framebatch.h"
#include "matfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The file being written.
struct Level4File {
    OutputFile file;
    FILE *fp = nullptr;  // file.fp() while the file is open
    bool failed = false; // a write failed (already reported)
};

/* A variable laid out at the dynamic header and filled after the reading:
 * its place among the dynamic variables (whose columns are looked up again
 * then, as the reader's arrays may have moved while growing). */
struct PendingArea {
    size_t index;
    int nr, nc;
    off_t data;
};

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

class Level4Writer final : public MatWriter {
  public:
    ~Level4Writer() override { Abort(); }

    bool Open(const OutputTarget &target, const RunFacts &facts, std::vector<Variable> statics) override;
    bool BeginDynamic(const Result *res, const DynamicPlan &plan) override;
    bool Frame(const Result *res, int k) override;
    bool FinishDynamic(const Result *res, const Counts &found) override;
    bool Commit(const std::string &ending) override;
    void Abort() override;

  private:
    std::unique_ptr<Level4File> Create();
    void PutVariable(Level4File &out, const Variable &v, int from);
    void WriteInOrder(Level4File &out, const Result *res, const Counts &n, int from);
    bool WriteBatch(int first, int count);

    std::string resname_;
    const OutputTarget *target_ = nullptr;
    std::unique_ptr<Level4File> out_;
    std::vector<Variable> statics_; // written first, and again when the file is rewritten
    DynamicPlan plan_;
    bool stream_ = false;            // laid out at the dynamic header, frames written in place
    Counts laid_;                    // counts of the layout
    size_t frame_ = 0;               // values of a frame (the nodes)
    std::vector<off_t> areas_;       // per "_s" variable: when laid out, file offset of its first element
    std::vector<PendingArea> later_; // variables filled after the reading
    FrameBatcher frames_;            // the frames of the "_s" variables: a batch, or all of them held
};

// A new file aside, with the static variables.  Null after reporting why.
std::unique_ptr<Level4File> Level4Writer::Create()
{
    auto out = std::make_unique<Level4File>();
    if (!OpenAside(out->file, *target_))
        return nullptr;
    out->fp = out->file.fp();
    for (const Variable &v : statics_)
        PutVariable(*out, v, -1);
    return out;
}

/* Writes a variable whole at the output's position.  The elements of a
 * snapshot variable come from its held frames or, with from >= 0, from its
 * area in the file laid out earlier, open as descriptor `from`. */
void Level4Writer::PutVariable(Level4File &out, const Variable &v, int from)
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
    const size_t n = static_cast<size_t>(v.nr) * static_cast<size_t>(v.nc);
    if (from >= 0)
        CopyElements(out, from, areas_[v.snapshot], n * sizeof(double));
    else if (n != 0 && std::fwrite(frames_.Frames(v.snapshot).data(), sizeof(double), n, out.fp) != n)
        ReportWriteError(out, errno);
}

// Every dynamic variable in order, with the counts n.
void Level4Writer::WriteInOrder(Level4File &out, const Result *res, const Counts &n, int from)
{
    for (const Variable &v : DynamicVariables(res, plan_.global, plan_.series, plan_.snapshots, n))
        PutVariable(out, v, from);
}

// Writes the batch of frames first .. first + count - 1 into every snapshot area.
bool Level4Writer::WriteBatch(int first, int count)
{
    Level4File &out = *out_;
    const size_t n = frame_ * static_cast<size_t>(count);
    for (size_t s = 0; s < areas_.size() && !out.failed; s++) {
        errno = 0;
        if (fseeko(out.fp, areas_[s] + static_cast<off_t>(frame_ * static_cast<size_t>(first) * sizeof(double)),
                   SEEK_SET) != 0 ||
            (n != 0 && std::fwrite(frames_.Frames(s).data(), sizeof(double), n, out.fp) != n))
            ReportWriteError(out, errno);
    }
    return !out.failed;
}

bool Level4Writer::Open(const OutputTarget &target, const RunFacts &facts, std::vector<Variable> statics)
{
    resname_ = facts.source;
    target_ = &target;
    statics_ = std::move(statics);
    out_ = Create();
    return out_ != nullptr && !out_->failed;
}

bool Level4Writer::BeginDynamic(const Result *res, const DynamicPlan &plan)
{
    Level4File &out = *out_;
    plan_ = plan;
    frame_ = static_cast<size_t>(std::max(res->npoints, 0));
    stream_ = plan.bound.has_value() && Seekable(out.fp);
    // Held frames are written with the counts found; the layout, when there
    // is one, takes no more than the input can hold.
    const Counts &p = plan.promised;
    laid_ = stream_ ? Counts{std::min(p.samples, plan.bound->samples), std::min(p.frames, plan.bound->frames),
                             std::min(p.buoy, plan.bound->buoy)}
                    : Counts{};
    const std::vector<Variable> vars = DynamicVariables(res, plan.global, plan.series, plan.snapshots, laid_);
    for (const Variable &v : vars)
        if (v.kind == Variable::SNAPSHOTS)
            areas_.push_back(-1);
    if (!stream_) {
        frames_.Hold(vars, res->npoints, resname_.c_str());
        return true;
    }

    for (size_t i = 0; i < vars.size(); i++) {
        const Variable &v = vars[i];
        if (v.kind == Variable::VALUES) {
            PutVariable(out, v, -1);
            continue;
        }
        const off_t data = Reserve(out, v.nr, v.nc, v.name.c_str());
        if (data < 0)
            return false;
        if (v.kind == Variable::SNAPSHOTS)
            areas_[v.snapshot] = data;
        else
            later_.push_back({i, v.nr, v.nc, data});
    }
    if (out.failed)
        return false;
    if (areas_.empty() || laid_.frames == 0)
        return true;
    return frames_.Batch(
        vars, res->npoints, laid_.frames, [this](int first, int count) { return WriteBatch(first, count); },
        resname_.c_str());
}

bool Level4Writer::Frame(const Result *res, int k)
{
    if (areas_.empty() || res->npoints == 0)
        return true;
    if (!stream_)
        return frames_.Take(res);
    if (k >= laid_.frames) {
        // Only a file that grows while it is read holds more than it could.
        error("%s grew while it was read; convert it again once it is complete", resname_.c_str());
        return false;
    }
    return frames_.Take(res) && !out_->failed;
}

bool Level4Writer::FinishDynamic(const Result *res, const Counts &found)
{
    Level4File &out = *out_;
    if (!stream_) {
        WriteInOrder(out, res, found, -1);
        return !out.failed;
    }
    // The last batch, not full.
    if (!frames_.Flush() || out.failed)
        return false;
    if (found == laid_) {
        const std::vector<Variable> vars = DynamicVariables(res, plan_.global, plan_.series, plan_.snapshots, laid_);
        for (const PendingArea &r : later_) {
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
    std::unique_ptr<Level4File> again = Create();
    if (again == nullptr)
        return false;
    WriteInOrder(*again, res, found, fileno(out.fp));
    out.file.Abort();
    out_ = std::move(again);
    return !out_->failed;
}

// A Level 4 file holds only its variables: how the run ended is not recorded.
bool Level4Writer::Commit(const std::string &)
{
    if (out_ == nullptr || out_->failed)
        return false;
    return CommitAside(out_->file);
}

void Level4Writer::Abort()
{
    if (out_ != nullptr)
        out_->file.Abort();
}

} // namespace

std::unique_ptr<MatWriter> MakeLevel4Writer() { return std::make_unique<Level4Writer>(); }
