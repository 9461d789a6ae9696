/*
 * netcdf4: the NetCDF-4 layout of a run's variables (see netcdf4.h).
 *
 * Everything HDF5 is the core's (core.h); here are NetCDF-4's conventions
 * and CF's.  The scales of the dimensions stay open while the file is
 * written, as variables are attached to them as they are made: the scales
 * of the fixed dimensions (nodes, branches, output nodes) at the start,
 * those of the times at the end, when their lengths are known.  A snapshot variable is made with the dynamic header,
 * attached to its time scale at the end; every other variable is made,
 * attached, written and closed at once.
 */
#include "sinks/hdf5/netcdf4.h"

#include "sinks/hdf5/core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using hdf5::Dataset;
using hdf5::Shape;

// What a dimension without a variable is called, its length after it.
constexpr char DIMENSION_ONLY[] = "This is a netCDF dimension but not a netCDF variable.";

// A dimension of the file: its axis, its number, and its scale while open.
struct Dimension {
    const Axis *axis = nullptr;
    int id = -1;
    Dataset scale;
};

class NetCdfSink final : public Sink {
  public:
    explicit NetCdfSink(bool compress) : file_({0, compress, std::nullopt}) {}
    ~NetCdfSink() override { Abort(); }

    bool Open(const OutputTarget &target, const RunLayout &layout) override;
    bool BeginDynamic(const RunLayout &layout, FrameTaking *taking) override;
    bool Frames(const FrameBatch &batch) override;
    bool FinishDynamic(const RunLayout &layout, const FrameBatch *held) override;
    bool Commit(const std::string &ending) override;
    void Abort() override;

  private:
    Dimension *DimensionOf(const char *axis);
    bool MakeDimension(const Axis &axis, const Counts &n);
    std::vector<Dimension *> DimensionsOf(const Variable &v);
    bool Define(Dataset &d, const Variable &v, const Counts &n, bool attach_all);
    bool Attach(Dataset &d, const std::string &name, const std::vector<Dimension *> &dims, bool growing_too);
    bool WriteWhole(const Variable &v, const Counts &n);

    hdf5::File file_;
    const RunLayout *layout_ = nullptr;
    std::vector<Dimension> dims_;               // in the layout's order of axes: their numbers
    std::vector<Dataset> snapshots_;            // per slot: its growing dataset
};

Dimension *NetCdfSink::DimensionOf(const char *axis)
{
    for (Dimension &d : dims_)
        if (axis != nullptr && std::strcmp(d.axis->name, axis) == 0)
            return &d;
    return nullptr;
}

/* Makes the scale of a dimension, with the counts n: its coordinate
 * variable (numbers, or times written whole: k times the interval's
 * decimal, DecimalTimes), or a dataset that is a dimension only. */
bool NetCdfSink::MakeDimension(const Axis &axis, const Counts &n)
{
    Dimension *dim = DimensionOf(axis.name);
    const std::string part = std::string("variable ") + axis.name;
    const hsize_t length = static_cast<hsize_t>(std::max(axis.length.At(n), 0));
    Shape shape;
    shape.rank = 1;
    shape.dims[0] = shape.most[0] = length;
    hid_t type = H5T_STD_I32LE;
    if (!axis.coordinate)
        type = H5T_IEEE_F32BE; // what the NetCDF library makes of a dimension without variable
    else if (axis.length.grows()) {
        type = H5T_IEEE_F64LE;
        shape.most[0] = H5S_UNLIMITED;
        shape.chunk = std::vector<hsize_t>{hdf5::SampleBlock(axis.length.At(n))};
        shape.compress = false; // -compress is for the data
    }
    Dataset &d = dim->scale;
    if (!d.Create(file_, axis.name, type, shape))
        return false;
    char name[sizeof DIMENSION_ONLY + 16];
    std::snprintf(name, sizeof name, "%s%10d", DIMENSION_ONLY, static_cast<int>(length));
    errno = 0;
    if (!hdf5::MakeScale(d.id(), axis.coordinate ? axis.name : name) || !hdf5::PutInt(d.id(), "_Netcdf4Dimid", dim->id))
        return file_.Fail(part);
    if (!axis.coordinate)
        return true;
    const int ids[1] = {dim->id};
    errno = 0;
    if (!hdf5::PutInts(d.id(), "_Netcdf4Coordinates", ids))
        return file_.Fail(part);
    for (const Attribute &a : AxisAttributes(axis))
        if (!hdf5::PutText(d.id(), a.name.c_str(), a.text, hdf5::EmptyText::null_space))
            return file_.Fail(part);
    if (axis.length.grows()) {
        // Times as a decimal reader counts them, so that a time read as text selects its record.
        const std::vector<double> times = DecimalTimes(static_cast<int>(length), axis.step);
        const std::span<const double> row(times);
        return d.WriteRows(0, std::span<const std::span<const double>>(&row, 1));
    }
    return d.WriteAll(H5T_NATIVE_INT, axis.numbers.data());
}

// The dimensions of a variable: its MAT matrix's axes in reverse order.
std::vector<Dimension *> NetCdfSink::DimensionsOf(const Variable &v)
{
    std::vector<Dimension *> dims;
    for (const char *axis : {v.axes[1], v.axes[0]})
        if (axis != nullptr)
            dims.push_back(DimensionOf(axis));
    return dims;
}

/* Attaches the scales of a variable's dimensions, but those of the axes
 * that grow with the records unless `growing_too` (a snapshot variable's
 * time is attached at the end). */
bool NetCdfSink::Attach(Dataset &d, const std::string &name, const std::vector<Dimension *> &dims, bool growing_too)
{
    for (unsigned i = 0; i < dims.size(); i++) {
        if (!growing_too && dims[i]->axis->length.grows())
            continue;
        errno = 0;
        if (!hdf5::AttachScale(d.id(), dims[i]->scale.id(), i))
            return file_.Fail("variable " + name);
    }
    return true;
}

/* Makes the dataset of v with the counts n, with its attributes and its
 * scales attached (those of the times too, with attach_all): fixed and
 * contiguous, or growing in chunks of a snapshot or of a block of
 * samples. */
bool NetCdfSink::Define(Dataset &d, const Variable &v, const Counts &n, bool attach_all)
{
    const std::vector<Dimension *> dims = DimensionsOf(v);
    Shape shape;
    shape.rank = static_cast<int>(dims.size());
    for (size_t i = 0; i < dims.size(); i++) {
        const Extent &length = dims[i]->axis->length;
        shape.dims[i] = static_cast<hsize_t>(std::max(length.At(n), 0));
        // A chunk of a fixed dimension spans it whole, which a length of 0 cannot hold.
        shape.most[i] = length.grows() || shape.dims[i] == 0 ? H5S_UNLIMITED : shape.dims[i];
    }
    if (v.grows()) {
        if (v.source == Variable::FRAMES)
            shape.chunk = std::vector<hsize_t>{1, std::max<hsize_t>(shape.dims[1], 1)};
        else if (shape.rank == 2)
            shape.chunk = std::vector<hsize_t>{1, hdf5::SampleBlock(static_cast<int>(shape.dims[1]))};
        else
            shape.chunk = std::vector<hsize_t>{hdf5::SampleBlock(static_cast<int>(shape.dims[0]))};
    }
    if (!d.Create(file_, v.name, H5T_IEEE_F64LE, shape))
        return false;
    const std::string part = "variable " + v.name;
    std::vector<int> ids;
    for (const Dimension *dim : dims)
        ids.push_back(dim->id);
    errno = 0;
    if (!ids.empty() && !hdf5::PutInts(d.id(), "_Netcdf4Coordinates", ids))
        return file_.Fail(part);
    std::vector<Attribute> attributes = VariableAttributes(v, layout_->facts);
    const bool over_nodes = v.axes[0] != nullptr && std::strcmp(v.axes[0], NODE_AXIS) == 0;
    if (over_nodes && v.name != "s")
        attributes.push_back({"coordinates", "s"});
    for (const Attribute &a : attributes)
        if (!hdf5::PutText(d.id(), a.name.c_str(), a.text, hdf5::EmptyText::null_space))
            return file_.Fail(part);
    return Attach(d, v.name, dims, attach_all);
}

// A variable of known elements (with the counts n): made, written and closed.
bool NetCdfSink::WriteWhole(const Variable &v, const Counts &n)
{
    Dataset d;
    if (!Define(d, v, n, true))
        return false;
    return hdf5::WriteElements(d, v, n) && d.Close();
}

bool NetCdfSink::Open(const OutputTarget &target, const RunLayout &layout)
{
    layout_ = &layout;
    if (!file_.Create(target))
        return false;
    // Every dimension has its number from the start; the scales of the
    // fixed ones are made now, those of the times at the end.
    dims_.resize(layout.axes.size());
    for (size_t i = 0; i < dims_.size(); i++) {
        dims_[i].axis = &layout.axes[i];
        dims_[i].id = static_cast<int>(i);
    }
    for (const Axis &axis : layout.axes)
        if (!axis.length.grows() && !MakeDimension(axis, {}))
            return false;
    for (const Variable &v : layout.statics)
        if (!WriteWhole(v, {}))
            return false;
    return true;
}

bool NetCdfSink::BeginDynamic(const RunLayout &layout, FrameTaking *taking)
{
    *taking = FrameTaking::batches;
    snapshots_.resize(layout.slots);
    for (const Variable &v : layout.dynamics) {
        if (v.coordinate_of != nullptr)
            continue; // "nodes" and "t" are the coordinates of their axes
        if (v.source == Variable::VALUES && !v.grows()) {
            // The values that do not depend on the counts ("dt", "snap_dt" ...).
            if (!WriteWhole(v, {}))
                return false;
        } else if (v.source == Variable::FRAMES) {
            if (!Define(snapshots_[v.slot], v, {}, false))
                return false;
        }
        // The rest, made with the counts found at the end.
    }
    return true;
}

// Appends a batch of frames to every snapshot variable: frame k is row k.
bool NetCdfSink::Frames(const FrameBatch &batch)
{
    return hdf5::AppendFrames(snapshots_, batch, static_cast<size_t>(std::max(layout_->npoints, 0)));
}

bool NetCdfSink::FinishDynamic(const RunLayout &layout, const FrameBatch *)
{
    // The time axes, with the counts found.
    for (const Axis &axis : layout.axes)
        if (axis.length.grows() && !MakeDimension(axis, layout.found))
            return false;
    for (const Variable &v : layout.dynamics) {
        if (v.source == Variable::FRAMES) {
            Dataset &d = snapshots_[v.slot];
            const std::vector<Dimension *> dims = DimensionsOf(v);
            if (!d.SetRows(static_cast<hsize_t>(layout.found.frames)))
                return false;
            errno = 0;
            if (!hdf5::AttachScale(d.id(), dims[0]->scale.id(), 0))
                return file_.Fail("variable " + v.name);
        } else if (v.coordinate_of == nullptr && (v.source == Variable::SERIES || v.source == Variable::TIMES)) {
            if (!WriteWhole(v, layout.found))
                return false;
        }
    }
    return true;
}

bool NetCdfSink::Commit(const std::string &ending)
{
    if (file_.failed())
        return false;
    // What the file is, and what made it, on its root group.
    std::vector<Attribute> attributes = FileAttributes(layout_->facts, ending);
    attributes.push_back({"_NCProperties", "version=2," + layout_->facts.program + "=" + layout_->facts.version +
                                               ",hdf5=" + hdf5::LibraryVersion()});
    for (const Attribute &a : attributes) {
        errno = 0;
        if (!hdf5::PutText(file_.id(), a.name.c_str(), a.text, hdf5::EmptyText::null_space))
            return file_.Fail("the file's attribute " + a.name);
    }
    // The datasets still open, then everything the file still holds: each
    // may be where the bytes are written, so each is checked.
    for (Dataset &d : snapshots_)
        if (!d.Close())
            return false;
    snapshots_.clear();
    for (Dimension &dim : dims_)
        if (!dim.scale.Close())
            return false;
    dims_.clear();
    return file_.Close() && file_.Commit();
}

/* The datasets still open, then the file, are given up without a look at
 * what their closes say, then the output under them. */
void NetCdfSink::Abort()
{
    snapshots_.clear();
    dims_.clear();
    file_.Abort();
}

} // namespace

std::unique_ptr<Sink> MakeNetCdfSink(bool compress) { return std::make_unique<NetCdfSink>(compress); }
