/*
 * netcdf4: the NetCDF-4 layout of a run's variables (see netcdf4.h).
 *
 * Every call of the NetCDF library is checked; the first failure is
 * reported once, with the system's reason when there is one (else the
 * library's), and fails the conversion.  The library gathers what it
 * writes and puts it in the file when the file is synced or closed, so the
 * commit syncs the file, then closes it, each a step with its status
 * checked.
 *
 * The NetCDF library (4.9) crashes when the HDF5 file beneath it fails to
 * close: it then lists the file's open objects, which HDF5 has already
 * freed.  A close fails when what it still has to write fails.  So the
 * commit syncs first, which leaves the close only the rewrite of the
 * file's first 48 bytes and the closing of its descriptor; and a file whose
 * writes have failed is not closed at all when it is given up: its
 * descriptor and memory stay until the program ends, its name goes at once.
 * A file given up for another reason is closed without a look at what that
 * says.  HDF5's clean-up at exit, which would close such a file again, is
 * turned off, as for version 7.3 files.
 */
#include "netcdf4.h"

#include "errtxt.h"
#include "framebatch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if RESULTS_HAVE_NETCDF

#include <netcdf.h>
#if RESULTS_HAVE_HDF5
#include <hdf5.h>
#endif
#if RESULTS_HAVE_HDF5 && defined(RESULTS_HAVE_ISAL)
#include "chunkdeflate.h"
#define RESULTS_DIRECT_CHUNKS 1
#endif

namespace {

// Most samples in a chunk of a time series or buoy channel (64 KiB), as in a version 7.3 file.
constexpr size_t SAMPLE_BLOCK = 8192;

// Deflate level with -compress.
constexpr int DEFLATE_LEVEL = 4;

// A variable of the file and its NetCDF id; -1 for a MAT variable that is a
// coordinate here ("t", "nodes").
struct NcVariable {
    Variable var; // name, kind, shape and what it is (the elements are not kept)
    int id = -1;
    long long dataset = -1; // with -compress, the HDF5 dataset beneath a snapshot variable, when found
};

// The axes of the file: each its dimension and its coordinate variable (-1 when the run has not the axis).
struct Axis {
    const char *name;
    int dim = -1, coord = -1;
};

// The file being written.
struct NetCdfState {
    RunFacts facts;
    OutputFile file;
    int ncid = -1; // the NetCDF file while it is open
    bool compress = false;
    bool failed = false;
    DynamicPlan plan;
    double snap_dt = 0, sample_dt = 0, buoy_dt = 0;
    int npoints = 0;
    bool arc_length = false; // "s" is in the file, the nodes' auxiliary coordinate
    std::vector<Axis> axes = {{NODE_AXIS},     {OUTPUT_NODE_AXIS}, {SAMPLE_AXIS}, {SNAPSHOT_AXIS},
                              {BUOY_AXIS},     {BRANCH_AXIS},      {END_AXIS}};
    std::vector<NcVariable> dynamic; // in the Level 4 file's order
    FrameBatcher frames;             // the batch being gathered
    std::vector<size_t> snaps;       // the entries of `dynamic` that are snapshots
#if RESULTS_DIRECT_CHUNKS
    ChunkDeflaters deflaters;          // snapshot chunks of -compress, shuffled and deflated here
    std::vector<ChunkSource> sources; // the frames of a batch
#endif
};

/* Checks the status of a call: reports the first failure of the file, with
 * the system's reason when there is one and the part being written
 * ("variable T_s", "the file"), and returns false. */
bool Ok(NetCdfState &st, int status, const char *what, const std::string &name = "")
{
    if (status == NC_NOERR)
        return true;
    if (!st.failed) {
        const int err = errno;
        const std::string part = name.empty() ? what : std::string(what) + " " + name;
        error("could not write output file %s: %s (%s)", st.file.name().c_str(),
              err != 0 ? std::strerror(err) : nc_strerror(status), part.c_str());
    }
    st.failed = true;
    return false;
}

Axis *AxisNamed(NetCdfState &st, const char *name)
{
    for (Axis &a : st.axes)
        if (name != nullptr && std::strcmp(a.name, name) == 0)
            return &a;
    return nullptr;
}

// Writes a text attribute of a variable (or of the file, with NC_GLOBAL).
bool PutText(NetCdfState &st, int varid, const char *name, const std::string &text, const std::string &of)
{
    errno = 0;
    return Ok(st, nc_put_att_text(st.ncid, varid, name, text.size(), text.data()), "attribute of", of);
}

/* Makes an axis: its dimension (of `length`, or unlimited with chunks of
 * `block` values), and its coordinate variable of the given type and
 * attributes, whose values are written afterwards. */
bool MakeAxis(NetCdfState &st, const char *name, size_t length, nc_type type, const std::vector<Attribute> &attributes,
              size_t block = 1)
{
    Axis *axis = AxisNamed(st, name);
    errno = 0;
    if (!Ok(st, nc_def_dim(st.ncid, name, length, &axis->dim), "dimension", name))
        return false;
    if (type == NC_NAT)
        return true; // a dimension without coordinate
    errno = 0;
    if (!Ok(st, nc_def_var(st.ncid, name, type, 1, &axis->dim, &axis->coord), "variable", name))
        return false;
    errno = 0;
    if (length == NC_UNLIMITED && !Ok(st, nc_def_var_chunking(st.ncid, axis->coord, NC_CHUNKED, &block), "variable", name))
        return false;
    for (const Attribute &a : attributes)
        if (!PutText(st, axis->coord, a.name.c_str(), a.text, name))
            return false;
    return true;
}

// Attributes of a time axis.
std::vector<Attribute> TimeAxis(const char *about)
{
    return {{"units", "s"}, {"long_name", about}, {"standard_name", "time"}, {"axis", "T"}};
}

/* Defines the variable of v over its axes (the MAT variable's in reverse
 * order), with its attributes.  A variable that grows with the records is
 * chunked as the header says, the rest are contiguous; with -compress the
 * chunked ones are shuffled and deflated.  Returns its id, or -1 after
 * reporting a failure. */
int Define(NetCdfState &st, const Variable &v, bool grows, size_t block)
{
    int dims[2];
    int ndims = 0;
    for (const char *axis : {v.axes[1], v.axes[0]})
        if (axis != nullptr)
            dims[ndims++] = AxisNamed(st, axis)->dim;
    int id = -1;
    errno = 0;
    if (!Ok(st, nc_def_var(st.ncid, v.name.c_str(), NC_DOUBLE, ndims, dims, &id), "variable", v.name))
        return -1;
    if (ndims > 0) {
        size_t chunk[2] = {1, 1};
        if (grows && v.kind == Variable::SNAPSHOTS)
            chunk[1] = static_cast<size_t>(std::max(st.npoints, 1));
        else if (grows)
            chunk[ndims - 1] = block;
        errno = 0;
        if (!Ok(st, nc_def_var_chunking(st.ncid, id, grows ? NC_CHUNKED : NC_CONTIGUOUS, chunk), "variable", v.name))
            return -1;
        errno = 0;
        if (grows && st.compress &&
            !Ok(st, nc_def_var_deflate(st.ncid, id, 1, 1, DEFLATE_LEVEL), "variable", v.name))
            return -1;
    }
    errno = 0;
    if (!Ok(st, nc_def_var_fill(st.ncid, id, NC_NOFILL, nullptr), "variable", v.name))
        return -1;
    for (const Attribute &a : VariableAttributes(v, st.facts))
        if (!PutText(st, id, a.name.c_str(), a.text, v.name))
            return -1;
    const bool over_nodes = v.axes[0] != nullptr && std::strcmp(v.axes[0], NODE_AXIS) == 0;
    if (over_nodes && st.arc_length && v.name != "s" && !PutText(st, id, "coordinates", "s", v.name))
        return -1;
    return id;
}

// Writes the elements of a variable of the record whole: a matrix's
// columns are its rows here.
bool PutWhole(NetCdfState &st, int id, const Variable &v)
{
    if (v.nr == 0 || v.nc == 0)
        return true;
    errno = 0;
    if (v.kind == Variable::VALUES)
        return Ok(st, nc_put_var_double(st.ncid, id, v.values.data()), "variable", v.name);
    const bool matrix = v.axes[1] != nullptr;
    for (int c = 0; c < v.nc; c++) {
        const size_t start[2] = {static_cast<size_t>(c), 0};
        const size_t count[2] = {1, static_cast<size_t>(v.nr)};
        errno = 0;
        const int status = matrix ? nc_put_vara_double(st.ncid, id, start, count, v.columns[static_cast<size_t>(c)])
                                  : nc_put_vara_double(st.ncid, id, start + 1, count + 1, v.columns[0]);
        if (!Ok(st, status, "variable", v.name))
            return false;
    }
    return true;
}

// Writes the values of a coordinate: n times step, or the numbers given.
bool PutTimes(NetCdfState &st, const char *axis, size_t from, size_t n, double step)
{
    Axis *a = AxisNamed(st, axis);
    if (a->coord < 0 || n == 0)
        return true;
    std::vector<double> times(n);
    for (size_t i = 0; i < n; i++)
        times[i] = static_cast<double>(from + i) * step;
    errno = 0;
    return Ok(st, nc_put_vara_double(st.ncid, a->coord, &from, &n, times.data()), "variable", axis);
}

bool PutNumbers(NetCdfState &st, const char *axis, const std::vector<int> &numbers)
{
    Axis *a = AxisNamed(st, axis);
    if (a->coord < 0 || numbers.empty())
        return true;
    errno = 0;
    return Ok(st, nc_put_var_int(st.ncid, a->coord, numbers.data()), "variable", axis);
}

#if RESULTS_DIRECT_CHUNKS
/* With -compress, the frames of a snapshot variable are chunks of their
 * own, shuffled and deflated here (chunkdeflate.h) and written as stored
 * into the HDF5 dataset beneath the variable, in place of the library's
 * filters, which deflate with zlib at a twentieth of the speed.  The
 * library keeps each variable's dataset open while the file is open; the
 * datasets are found among those open in the process by their names, and
 * taken only when the file is the only one open and the dataset is what
 * Define made of it: doubles, in chunks of one frame, shuffled then
 * deflated.  Any other variable is written through the library, as is
 * every variable without -compress or in a build without ISA-L. */
void FindDatasets(NetCdfState &st)
{
    if (!st.compress || H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE) != 1)
        return;
    const ssize_t open = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET);
    if (open <= 0)
        return;
    std::vector<hid_t> ids(static_cast<size_t>(open));
    const ssize_t listed = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_DATASET, ids.size(), ids.data());
    for (ssize_t i = 0; i < listed; i++) {
        char name[512];
        const ssize_t length = H5Iget_name(ids[static_cast<size_t>(i)], name, sizeof name);
        if (length <= 1 || static_cast<size_t>(length) >= sizeof name || name[0] != '/')
            continue;
        for (size_t s : st.snaps) {
            NcVariable &v = st.dynamic[s];
            if (v.var.name != name + 1 || v.var.nr <= 0)
                continue;
            const hid_t d = ids[static_cast<size_t>(i)];
            const hid_t type = H5Dget_type(d), plist = H5Dget_create_plist(d);
            hsize_t chunk[2] = {0, 0};
            auto filter = [plist](unsigned k) {
                unsigned flags = 0;
                size_t nvalues = 0; // none asked for
                return H5Pget_filter2(plist, k, &flags, &nvalues, nullptr, 0, nullptr, nullptr);
            };
            const bool fits = type >= 0 && plist >= 0 && H5Tequal(type, H5T_IEEE_F64LE) > 0 &&
                              H5Pget_layout(plist) == H5D_CHUNKED && H5Pget_chunk(plist, 2, chunk) == 2 &&
                              chunk[0] == 1 && chunk[1] == static_cast<hsize_t>(v.var.nr) &&
                              H5Pget_nfilters(plist) == 2 && filter(0) == H5Z_FILTER_SHUFFLE &&
                              filter(1) == H5Z_FILTER_DEFLATE;
            if (type >= 0)
                H5Tclose(type);
            if (plist >= 0)
                H5Pclose(plist);
            if (fits)
                v.dataset = d;
        }
    }
}

/* Writes frames first .. first + count - 1 of a snapshot variable with a
 * dataset, which grows to hold them: each frame a chunk, written as
 * stored.  (The library learns of the frames from the snapshot axis,
 * written through it, and finds each variable's length in its dataset.) */
bool WriteChunks(NetCdfState &st, const NcVariable &v, int first, int count, const double *values)
{
    const size_t nr = static_cast<size_t>(v.var.nr);
    const hid_t d = static_cast<hid_t>(v.dataset);
    const hsize_t need[2] = {static_cast<hsize_t>(first + count), nr};
    errno = 0;
    if (H5Dset_extent(d, need) < 0)
        return Ok(st, NC_EHDFERR, "variable", v.var.name);
    st.sources.clear();
    for (int f = 0; f < count; f++)
        st.sources.push_back({values + static_cast<size_t>(f) * nr, nr});
    errno = 0;
    if (!st.deflaters.Deflate(st.sources, nr, 0.0))
        return Ok(st, NC_ENOMEM, "variable", v.var.name);
    for (int f = 0; f < count; f++) {
        const std::vector<unsigned char> &chunk = st.deflaters.Chunk(static_cast<size_t>(f));
        const hsize_t offset[2] = {static_cast<hsize_t>(first + f), 0};
        errno = 0;
        if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, chunk.size(), chunk.data()) < 0)
            return Ok(st, NC_EHDFERR, "variable", v.var.name);
    }
    return true;
}
#endif

// Appends the batch of frames first .. first + count - 1 to every snapshot variable.
bool WriteFrames(NetCdfState &st, int first, int count)
{
    for (size_t s = 0; s < st.snaps.size(); s++) {
        const NcVariable &v = st.dynamic[st.snaps[s]];
        if (v.var.nr <= 0)
            continue;
#if RESULTS_DIRECT_CHUNKS
        if (v.dataset >= 0) {
            if (!WriteChunks(st, v, first, count, st.frames.Frames(s).data()))
                return false;
            continue;
        }
#endif
        const size_t start[2] = {static_cast<size_t>(first), 0};
        const size_t n[2] = {static_cast<size_t>(count), static_cast<size_t>(v.var.nr)};
        errno = 0;
        if (!Ok(st, nc_put_vara_double(st.ncid, v.id, start, n, st.frames.Frames(s).data()), "variable", v.var.name))
            return false;
    }
    return PutTimes(st, SNAPSHOT_AXIS, static_cast<size_t>(first), static_cast<size_t>(count), st.snap_dt);
}

// Into define mode, or out of it.
bool Redefine(NetCdfState &st)
{
    errno = 0;
    return Ok(st, nc_redef(st.ncid), "the file");
}

bool EndDefine(NetCdfState &st)
{
    errno = 0;
    return Ok(st, nc_enddef(st.ncid), "the file");
}

class NetCdfWriter final : public MatWriter {
  public:
    explicit NetCdfWriter(bool compress) { st_.compress = compress; }
    ~NetCdfWriter() override { Abort(); }

    bool Open(const OutputTarget &target, const RunFacts &facts, std::vector<Variable> statics) override;
    bool BeginDynamic(const Result *res, const DynamicPlan &plan) override;
    bool Frame(const Result *res, int k) override;
    bool FinishDynamic(const Result *res, const Counts &found) override;
    bool Commit(const std::string &ending) override;
    void Abort() override;

  private:
    NetCdfState st_;
};

bool NetCdfWriter::Open(const OutputTarget &target, const RunFacts &facts, std::vector<Variable> statics)
{
    NetCdfState &st = st_;
    st.facts = facts;
#if RESULTS_HAVE_HDF5
    // Before any HDF5 call: no clean-up of HDF5 at exit (see the top).
    static const bool setup = [] { return H5dont_atexit() >= 0; }();
    (void)setup;
#endif
    if (!OpenAside(st.file, target, OutputFile::Aside::named))
        return false;
    /* Chunks are written whole, in order: no chunk cache is kept for the
     * variables made from now on (the library's default keeps megabytes for
     * each, 350 MB for a large run). */
    errno = 0;
    if (!Ok(st, nc_set_chunk_cache(0, 0, 1.0f), "the file"))
        return false;
    errno = 0;
    if (!Ok(st, nc_create(st.file.fd_path().c_str(), NC_NETCDF4 | NC_CLOBBER, &st.ncid), "the file")) {
        st.ncid = -1;
        return false;
    }
    // The nodes (from "s"), and the parts of the line (from "br").
    std::vector<int> nodes, parts;
    for (const Variable &v : statics) {
        if (v.name == "s") {
            st.npoints = v.nr;
            st.arc_length = true;
        }
        if (v.name == "br")
            parts.resize(static_cast<size_t>(v.nr));
    }
    for (int i = 0; i < st.npoints; i++)
        nodes.push_back(i + 1);
    for (size_t b = 0; b < parts.size(); b++)
        parts[b] = static_cast<int>(b);
    if (!MakeAxis(st, NODE_AXIS, static_cast<size_t>(st.npoints), NC_INT, {{"units", "1"}, {"long_name", "node number"}}))
        return false;
    if (!parts.empty() &&
        (!MakeAxis(st, BRANCH_AXIS, parts.size(), NC_INT,
                   {{"units", "1"}, {"long_name", "part of the line: 0 the main line, then each branch"}}) ||
         !MakeAxis(st, END_AXIS, 2, NC_NAT, {})))
        return false;
    std::vector<int> ids;
    for (const Variable &v : statics) {
        ids.push_back(Define(st, v, false, 0));
        if (ids.back() < 0)
            return false;
    }
    if (!EndDefine(st) || !PutNumbers(st, NODE_AXIS, nodes) || !PutNumbers(st, BRANCH_AXIS, parts))
        return false;
    for (size_t i = 0; i < statics.size(); i++)
        if (!PutWhole(st, ids[i], statics[i]))
            return false;
    return true;
}

bool NetCdfWriter::BeginDynamic(const Result *res, const DynamicPlan &plan)
{
    NetCdfState &st = st_;
    st.plan = plan;
    st.snap_dt = res->snap_dt;
    st.sample_dt = res->sample_dt;
    st.buoy_dt = res->buoy_dt;
    const size_t block = static_cast<size_t>(std::clamp(std::max(res->nsamples, res->nbuoy), 1,
                                                        static_cast<int>(SAMPLE_BLOCK)));
    if (!Redefine(st))
        return false;
    if (plan.series &&
        (!MakeAxis(st, OUTPUT_NODE_AXIS, static_cast<size_t>(res->num_output_nodes), NC_INT,
                   {{"units", "1"}, {"long_name", "node number of each output node"}}) ||
         !MakeAxis(st, SAMPLE_AXIS, NC_UNLIMITED, NC_DOUBLE, TimeAxis("time of each sample"), block)))
        return false;
    const size_t snapshots = static_cast<size_t>(std::clamp(plan.promised.frames, 1, static_cast<int>(SAMPLE_BLOCK)));
    if (plan.snapshots &&
        !MakeAxis(st, SNAPSHOT_AXIS, NC_UNLIMITED, NC_DOUBLE, TimeAxis("time of each snapshot"), snapshots))
        return false;
    if (res->buoy_dt > 0 &&
        !MakeAxis(st, BUOY_AXIS, NC_UNLIMITED, NC_DOUBLE, TimeAxis("time of each buoy-motion sample"), block))
        return false;
    // The shapes that do not depend on the counts: any count gives the same variables.
    const std::vector<Variable> vars = DynamicVariables(res, plan.global, plan.series, plan.snapshots, {1, 1, 1});
    for (const Variable &v : vars) {
        NcVariable d{v, -1};
        d.var.values.clear();
        d.var.columns.clear();
        if (v.name != "t" && v.name != "nodes") {
            d.id = Define(st, v, v.per_record, block);
            if (d.id < 0)
                return false;
        }
        if (v.kind == Variable::SNAPSHOTS)
            st.snaps.push_back(st.dynamic.size());
        st.dynamic.push_back(std::move(d));
    }
    if (!EndDefine(st) || !PutNumbers(st, OUTPUT_NODE_AXIS, res->output_nodes))
        return false;
#if RESULTS_DIRECT_CHUNKS
    FindDatasets(st);
#endif
    // The values that do not depend on the counts ("dt", "snap_dt" ...).
    for (size_t i = 0; i < vars.size(); i++)
        if (st.dynamic[i].id >= 0 && !vars[i].per_record && !PutWhole(st, st.dynamic[i].id, vars[i]))
            return false;
    return st.frames.Batch(
        vars, res->npoints, plan.promised.frames, [&st](int first, int count) { return WriteFrames(st, first, count); },
        st.facts.source.c_str());
}

bool NetCdfWriter::Frame(const Result *res, int k)
{
    (void)k; // frames come in order, each once
    return st_.frames.Take(res);
}

bool NetCdfWriter::FinishDynamic(const Result *res, const Counts &found)
{
    NetCdfState &st = st_;
    if (!st.frames.Flush())
        return false;
    // The variables with the counts found, in the same order as those defined.
    const std::vector<Variable> vars =
        DynamicVariables(res, st.plan.global, st.plan.series, st.plan.snapshots, found);
    for (size_t i = 0; i < vars.size() && i < st.dynamic.size(); i++)
        if (st.dynamic[i].id >= 0 && vars[i].per_record && vars[i].kind != Variable::SNAPSHOTS &&
            !PutWhole(st, st.dynamic[i].id, vars[i]))
            return false;
    return PutTimes(st, SAMPLE_AXIS, 0, static_cast<size_t>(found.samples), st.sample_dt) &&
           PutTimes(st, BUOY_AXIS, 0, static_cast<size_t>(found.buoy), st.buoy_dt);
}

bool NetCdfWriter::Commit(const std::string &ending)
{
    NetCdfState &st = st_;
    if (st.failed || st.ncid < 0)
        return false;
    // What the file is, then the close that puts everything in the file.
    if (!Redefine(st))
        return false;
    for (const Attribute &a : FileAttributes(st.facts, ending))
        if (!PutText(st, NC_GLOBAL, a.name.c_str(), a.text, "the file"))
            return false;
    if (!EndDefine(st))
        return false;
    errno = 0;
    if (!Ok(st, nc_sync(st.ncid), "the file"))
        return false;
    const int ncid = st.ncid;
    st.ncid = -1;
    errno = 0;
    if (!Ok(st, nc_close(ncid), "the file"))
        return false;
    return CommitAside(st.file);
}

/* The NetCDF file is given up without a look at what that says (the
 * library removes the file it made), unless its writes have failed (see the
 * top); then the output under it. */
void NetCdfWriter::Abort()
{
    if (st_.ncid >= 0 && !st_.failed)
        (void)nc_abort(st_.ncid);
    st_.ncid = -1;
    st_.file.Abort();
}

} // namespace

MatWriter *ArrayorMakeWriter(bool compress) { return new (std::nothrow) NetCdfWriter(compress); }

#endif
