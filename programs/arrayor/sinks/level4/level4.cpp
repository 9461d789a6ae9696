/*
 * level4: the Level 4 layout of a run's variables (see level4.h).
 *
 * Every record goes through Put*, which stops writing after the first
 * failure and reports it once, so the stages need not test each call and a
 * full disk is still noticed.
 */
#include "sinks/level4/level4.h"

#include "errtxt.h"
#include "sinks/level4/matfile.h"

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

// A variable laid out at the dynamic header and filled after the reading:
// its place among the dynamic variables, and where its elements go.
struct PendingArea {
    size_t index;
    off_t data;
};

void ReportWriteError(Level4File &out, int err)
{
    if (!out.failed)
        error("could not write output file %s: %s", out.file.name().c_str(), std::strerror(err ? err : EIO));
    out.failed = true;
}

// The columns of a variable with the counts n, as the record writer takes them.
std::vector<double *> Columns(const Variable &v, const Counts &n)
{
    std::vector<double *> columns;
    for (int c = 0; c < v.Cols(n); c++)
        columns.push_back(const_cast<double *>(v.Column(c, n).data()));
    return columns;
}

// Whether every column of v holds its rows (so the writer reads no further).
bool Whole(const Variable &v, const Counts &n)
{
    for (int c = 0; c < v.Cols(n); c++)
        if (v.Column(c, n).size() < static_cast<size_t>(std::max(v.Rows(n), 0)))
            return false;
    return true;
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

class Level4Sink final : public Sink {
  public:
    ~Level4Sink() override { Abort(); }

    bool Open(const OutputTarget &target, const RunLayout &layout) override;
    bool BeginDynamic(const RunLayout &layout, FrameTaking *taking) override;
    bool Frames(const FrameBatch &batch) override;
    bool FinishDynamic(const RunLayout &layout, const FrameBatch *held) override;
    bool Commit(const std::string &ending) override;
    void Abort() override;

  private:
    std::unique_ptr<Level4File> Create();
    void PutVariable(Level4File &out, const Variable &v, const Counts &n, int from, const FrameBatch *held);
    void WriteInOrder(Level4File &out, const Counts &n, int from, const FrameBatch *held);

    const RunLayout *layout_ = nullptr;
    const OutputTarget *target_ = nullptr;
    std::unique_ptr<Level4File> out_;
    bool stream_ = false;            // laid out at the dynamic header, frames written in place
    Counts laid_;                    // counts of the layout
    std::vector<off_t> areas_;       // per "_s" variable (slot): file offset of its first element
    std::vector<PendingArea> later_; // variables filled after the reading
};

// A new file aside, with the static variables.  Null after reporting why.
std::unique_ptr<Level4File> Level4Sink::Create()
{
    auto out = std::make_unique<Level4File>();
    if (!OpenAside(out->file, *target_))
        return nullptr;
    out->fp = out->file.fp();
    for (const Variable &v : layout_->statics)
        PutVariable(*out, v, {}, -1, nullptr);
    return out;
}

/* Writes a variable whole at the output's position, with the counts n.
 * The elements of a snapshot variable come from the frames held or, with
 * from >= 0, from its area in the file laid out earlier, open as descriptor
 * `from`. */
void Level4Sink::PutVariable(Level4File &out, const Variable &v, const Counts &n, int from, const FrameBatch *held)
{
    if (out.failed)
        return;
    const int nr = v.Rows(n), nc = v.Cols(n);
    errno = 0;
    switch (v.source) {
    case Variable::VALUES:
    case Variable::TIMES: {
        std::vector<double> room;
        const std::span<const double> e = v.Elements(n, room);
        const size_t count = static_cast<size_t>(std::max(nr, 0)) * static_cast<size_t>(std::max(nc, 0));
        if (e.size() < count || !MatlabHeader(nr, nc, v.name.c_str(), out.fp) ||
            (count != 0 && std::fwrite(e.data(), sizeof(double), count, out.fp) != count))
            ReportWriteError(out, errno);
        return;
    }
    case Variable::SERIES:
        if (!Whole(v, n) || !MatlabMatrix(Columns(v, n).data(), nr, nc, 1, v.name.c_str(), out.fp))
            ReportWriteError(out, errno);
        return;
    case Variable::FRAMES:
        break;
    }
    if (!MatlabHeader(nr, nc, v.name.c_str(), out.fp)) {
        ReportWriteError(out, errno);
        return;
    }
    const size_t count = static_cast<size_t>(std::max(nr, 0)) * static_cast<size_t>(std::max(nc, 0));
    if (from >= 0) {
        CopyElements(out, from, areas_[v.slot], count * sizeof(double));
        return;
    }
    const std::span<const double> frames =
        held != nullptr && v.slot < held->frames.size() ? held->frames[v.slot] : std::span<const double>();
    if (count != 0 && (frames.size() < count || std::fwrite(frames.data(), sizeof(double), count, out.fp) != count))
        ReportWriteError(out, errno);
}

// Every dynamic variable in order, with the counts n.
void Level4Sink::WriteInOrder(Level4File &out, const Counts &n, int from, const FrameBatch *held)
{
    for (const Variable &v : layout_->dynamics)
        PutVariable(out, v, n, from, held);
}

bool Level4Sink::Open(const OutputTarget &target, const RunLayout &layout)
{
    layout_ = &layout;
    target_ = &target;
    out_ = Create();
    return out_ != nullptr && !out_->failed;
}

bool Level4Sink::BeginDynamic(const RunLayout &layout, FrameTaking *taking)
{
    Level4File &out = *out_;
    stream_ = layout.bound.has_value() && Seekable(out.fp);
    if (!stream_) {
        // The frames are held, and every dynamic variable written with the counts found.
        *taking = FrameTaking::at_end;
        return true;
    }
    *taking = FrameTaking::batches;
    laid_ = layout.Expected();
    areas_.assign(layout.slots, -1);
    for (size_t i = 0; i < layout.dynamics.size(); i++) {
        const Variable &v = layout.dynamics[i];
        if (v.source == Variable::VALUES || v.source == Variable::TIMES) {
            PutVariable(out, v, laid_, -1, nullptr);
            continue;
        }
        const off_t data = Reserve(out, v.Rows(laid_), v.Cols(laid_), v.name.c_str());
        if (data < 0)
            return false;
        if (v.source == Variable::FRAMES)
            areas_[v.slot] = data;
        else
            later_.push_back({i, data});
    }
    return !out.failed;
}

// Writes a batch of frames into every snapshot area.
bool Level4Sink::Frames(const FrameBatch &batch)
{
    Level4File &out = *out_;
    if (batch.first + batch.count > laid_.frames) {
        // Only a file that grows while it is read holds more than it could.
        error("%s grew while it was read; convert it again once it is complete", layout_->facts.source.c_str());
        return false;
    }
    const size_t frame = static_cast<size_t>(std::max(layout_->npoints, 0));
    for (size_t s = 0; s < areas_.size() && !out.failed; s++) {
        const std::span<const double> values = batch.frames[s];
        errno = 0;
        if (fseeko(out.fp, areas_[s] + static_cast<off_t>(frame * static_cast<size_t>(batch.first) * sizeof(double)),
                   SEEK_SET) != 0 ||
            (!values.empty() && std::fwrite(values.data(), sizeof(double), values.size(), out.fp) != values.size()))
            ReportWriteError(out, errno);
    }
    return !out.failed;
}

bool Level4Sink::FinishDynamic(const RunLayout &layout, const FrameBatch *held)
{
    Level4File &out = *out_;
    if (!stream_) {
        WriteInOrder(out, layout.found, -1, held);
        return !out.failed;
    }
    if (out.failed)
        return false;
    if (layout.found == laid_) {
        for (const PendingArea &r : later_) {
            const Variable &v = layout.dynamics[r.index];
            errno = 0;
            if (!Whole(v, laid_) || fseeko(out.fp, r.data, SEEK_SET) != 0 ||
                !MatlabElements(Columns(v, laid_).data(), v.Rows(laid_), v.Cols(laid_), 1, out.fp)) {
                ReportWriteError(out, errno);
                return false;
            }
        }
        return true;
    }
    errno = 0;
    if (std::fflush(out.fp) != 0) {
        ReportWriteError(out, errno);
        return false;
    }
    std::unique_ptr<Level4File> again = Create();
    if (again == nullptr)
        return false;
    WriteInOrder(*again, layout.found, fileno(out.fp), nullptr);
    out.file.Abort();
    out_ = std::move(again);
    return !out_->failed;
}

// A Level 4 file holds only its variables: how the run ended is not recorded.
bool Level4Sink::Commit(const std::string &)
{
    if (out_ == nullptr || out_->failed)
        return false;
    return CommitAside(out_->file);
}

void Level4Sink::Abort()
{
    if (out_ != nullptr)
        out_->file.Abort();
}

} // namespace

std::unique_ptr<Sink> MakeLevel4Sink() { return std::make_unique<Level4Sink>(); }
