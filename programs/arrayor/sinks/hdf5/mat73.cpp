/*
 * mat73: the version 7.3 layout of a run's variables (see mat73.h).
 *
 * Everything HDF5 is the core's (core.h); here are MATLAB's conventions:
 * the user block and its header, the attribute MATLAB_class, matrices as
 * datasets of their dimensions in reverse order, dimension labels.
 */
#include "sinks/hdf5/mat73.h"

#include "sinks/hdf5/core.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/utsname.h>

namespace {

using hdf5::Dataset;
using hdf5::Shape;

// Bytes of the user block before the HDF5 data, and of its header.
constexpr hsize_t USER_BLOCK = 512;
constexpr size_t HEADER = 128;

class Mat73Sink final : public Sink {
  public:
    explicit Mat73Sink(bool compress) : file_({USER_BLOCK, compress, std::nan("")}) {}
    ~Mat73Sink() override { Abort(); }

    bool Open(const OutputTarget &target, const RunLayout &layout) override;
    bool BeginDynamic(const RunLayout &layout, FrameTaking *taking) override;
    bool Frames(const FrameBatch &batch) override;
    bool FinishDynamic(const RunLayout &layout, const FrameBatch *held) override;
    bool Commit(const std::string &ending) override;
    void Abort() override;

  private:
    bool Describe(hid_t dataset, const Variable &v);
    bool WriteWhole(const Variable &v, const Counts &n);
    bool WriteHeader();

    hdf5::File file_;
    const RunLayout *layout_ = nullptr;
    std::vector<Dataset> snapshots_;                // per slot: its growing dataset
};

/* Describes the dataset of v: the attribute MATLAB_class = "double" that
 * every reader of the format looks for, then what the variable is (units,
 * long_name, standard_name), and the labels of its dimensions (the
 * dataset's are the variable's in reverse: columns, then rows), which
 * readers of MAT variables pass over. */
bool Mat73Sink::Describe(hid_t dataset, const Variable &v)
{
    errno = 0;
    if (!hdf5::PutText(dataset, "MATLAB_class", "double"))
        return file_.Fail("variable " + v.name);
    for (const Attribute &a : VariableAttributes(v, layout_->facts))
        if (!hdf5::PutText(dataset, a.name.c_str(), a.text))
            return file_.Fail("variable " + v.name);
    const char *const labels[2] = {v.axes[1], v.axes[0]};
    for (unsigned i = 0; i < 2; i++) {
        errno = 0;
        if (labels[i] != nullptr && !hdf5::Label(dataset, i, labels[i]))
            return file_.Fail("variable " + v.name);
    }
    return true;
}

/* A variable of known elements (with the counts n), made whole, written
 * and closed: contiguous when its size is fixed, in blocks of samples when
 * it counts records. */
bool Mat73Sink::WriteWhole(const Variable &v, const Counts &n)
{
    const int nr = std::max(v.Rows(n), 0), nc = std::max(v.Cols(n), 0);
    Shape shape;
    shape.dims[0] = static_cast<hsize_t>(nc);
    shape.dims[1] = static_cast<hsize_t>(nr);
    if (v.grows()) {
        shape.most[0] = shape.most[1] = H5S_UNLIMITED;
        shape.chunk = std::vector<hsize_t>{1, hdf5::SampleBlock(nr)};
    }
    Dataset d;
    if (!d.Create(file_, v.name, H5T_IEEE_F64LE, shape) || !Describe(d.id(), v))
        return false;
    if (!hdf5::WriteElements(d, v, n))
        return false;
    return d.Close();
}

// The header of the user block: the text, the version and the byte order mark.
bool Mat73Sink::WriteHeader()
{
    char header[HEADER];
    std::memset(header, ' ', sizeof header);
    struct utsname host {};
    (void)uname(&host);
    char when[64] = "";
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    const std::string text = std::string("MATLAB 7.3 MAT-file, Platform: ") + host.sysname + " " + host.machine +
                             ", Created on: " + when + " HDF5 schema 1.00 .";
    std::memcpy(header, text.data(), std::min(text.size(), size_t{116}));
    const unsigned short version = 0x0200;
    std::memcpy(header + 124, &version, 2);
    header[126] = 'I';
    header[127] = 'M';
    return file_.WriteAt(header, sizeof header, 0, "the header");
}

bool Mat73Sink::Open(const OutputTarget &target, const RunLayout &layout)
{
    layout_ = &layout;
    if (!file_.Create(target))
        return false;
    for (const Variable &v : layout.statics)
        if (!WriteWhole(v, {}))
            return false;
    return true;
}

bool Mat73Sink::BeginDynamic(const RunLayout &layout, FrameTaking *taking)
{
    *taking = FrameTaking::batches;
    snapshots_.resize(layout.slots);
    for (const Variable &v : layout.dynamics) {
        if (v.source == Variable::VALUES && !v.grows()) {
            // The values that do not depend on the counts ("nodes", "dt" ...).
            if (!WriteWhole(v, {}))
                return false;
        } else if (v.source == Variable::FRAMES) {
            // Chunks of one snapshot each, appended as the frames come.
            const hsize_t nodes = static_cast<hsize_t>(std::max(v.rows.n, 0));
            Shape shape;
            shape.dims[1] = nodes;
            shape.most[0] = shape.most[1] = H5S_UNLIMITED;
            shape.chunk = std::vector<hsize_t>{1, std::max<hsize_t>(nodes, 1)};
            Dataset &d = snapshots_[v.slot];
            if (!d.Create(file_, v.name, H5T_IEEE_F64LE, shape) || !Describe(d.id(), v))
                return false;
        }
        // The rest, made with the counts found at the end.
    }
    return true;
}

// Appends a batch of frames to every snapshot dataset: frame k is row k.
bool Mat73Sink::Frames(const FrameBatch &batch)
{
    return hdf5::AppendFrames(snapshots_, batch, static_cast<size_t>(std::max(layout_->npoints, 0)));
}

bool Mat73Sink::FinishDynamic(const RunLayout &layout, const FrameBatch *)
{
    for (Dataset &d : snapshots_)
        if (!d.SetRows(static_cast<hsize_t>(layout.found.frames)))
            return false;
    for (const Variable &v : layout.dynamics)
        if (v.source == Variable::TIMES || v.source == Variable::SERIES)
            if (!WriteWhole(v, layout.found))
                return false;
    return true;
}

bool Mat73Sink::Commit(const std::string &ending)
{
    if (file_.failed())
        return false;
    // What the file is, on its root group.
    for (const Attribute &a : FileAttributes(layout_->facts, ending)) {
        errno = 0;
        if (!hdf5::PutText(file_.id(), a.name.c_str(), a.text))
            return file_.Fail("the file's attribute " + a.name);
    }
    // The growing datasets, then everything the file still holds, then the
    // header: each may be where the bytes are written, so each is checked.
    for (Dataset &d : snapshots_)
        if (!d.Close())
            return false;
    snapshots_.clear();
    return file_.Close() && WriteHeader() && file_.Commit();
}

/* The datasets still open, then the file, are given up without a look at
 * what their closes say, then the output under them. */
void Mat73Sink::Abort()
{
    snapshots_.clear();
    file_.Abort();
}

} // namespace

std::unique_ptr<Sink> MakeMat73Sink(bool compress) { return std::make_unique<Mat73Sink>(compress); }
