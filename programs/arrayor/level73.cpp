/*
 * level73: the version 7.3 layout of a run's MAT variables (see level73.h).
 *
 * Every HDF5 call is checked; the first failure is reported once, with the
 * system's reason when there is one, and fails the conversion.  HDF5's own
 * printing of error stacks is turned off.
 *
 * Closing is writing: HDF5 gathers a small contiguous dataset's values in
 * its sieve buffer and the file's metadata in its cache, and puts them in
 * the file only when the dataset or the file is closed (or flushed).  So
 * every close that can write (a dataset, an attribute, the file) is a step
 * of its own on the way to a committed file, with its status checked, and
 * the file is flushed before it is closed.  A handle's destructor only gives
 * the handle up, on paths that have already failed.  The file is opened
 * with the "semi" close degree, so that closing it while an object is still
 * open is an error instead of a close put off until that object goes, whose
 * writes nobody would check.
 *
 * The file being written aside stays unnamed until the commit (outfile.h),
 * so a conversion stopped at any moment leaves nothing behind.  HDF5's own
 * default driver cannot open such a file: it resolves the name it is given
 * to a real path, which an unnamed file does not have.  HDF5 writes it
 * instead through a driver of our own (hdf5fd.h) that is handed the
 * output's descriptor and works on a duplicate of it, with pwrite and
 * pread; the name HDF5 is given, the descriptor's /proc/self/fd path, is
 * opened only by the stdio driver that stands in for it in a build against
 * an HDF5 release it was not made for.  The driver decides how the bytes
 * reach the file, not which bytes: the layout is that of HDF5's default
 * driver.  It gathers small writes, and a write that fails comes back at
 * the next write, read, flush or close of the file, each of which HDF5
 * checks and the steps above report with the system's reason.
 */
#include "level73.h"

#include "errtxt.h"
#include "framebatch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <ctime>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#if RESULTS_HAVE_HDF5

#include "hdf5fd.h"

#include <hdf5.h>
#include <hdf5_hl.h>
#ifdef RESULTS_HAVE_ISAL
#include "chunkdeflate.h"
#endif

namespace {

// Most samples in a chunk of a time series or buoy channel (64 KiB).
constexpr hsize_t SAMPLE_BLOCK = 8192;

/* Half the entries of a node of a chunked dataset's index.  Every chunked
 * dataset has at least one node, of its full size whatever it holds:
 * HDF5's default (32) makes each 2.6 KB, most of a small run's file; 4
 * makes each 376 bytes, and a large run's indexes a few levels deeper,
 * which the metadata cache keeps from costing time. */
constexpr unsigned CHUNK_INDEX_K = 4;

// Bytes of the user block before the HDF5 data, and of its header.
constexpr hsize_t USER_BLOCK = 512;
constexpr size_t HEADER = 128;

/* An HDF5 identifier and its own close function.  close() gives it back and
 * says whether that worked; the destructor gives back one still held
 * without looking at the status.  A dataspace, a property list or a type
 * writes nothing when closed and is left to the destructor; a dataset, an
 * attribute or the file is closed with close() on every path that goes on,
 * and by the destructor only on a path that has already failed. */
template <herr_t (*Close)(hid_t)> struct Id {
    hid_t id = -1;
    Id() = default;
    explicit Id(hid_t i) : id(i) {}
    Id(const Id &) = delete;
    Id &operator=(const Id &) = delete;
    Id(Id &&o) noexcept : id(o.id) { o.id = -1; }
    Id &operator=(Id &&o) noexcept
    {
        if (this != &o) {
            GiveUp();
            id = o.id;
            o.id = -1;
        }
        return *this;
    }
    ~Id() { GiveUp(); }
    // Closes the identifier; false when HDF5 could not (what it still had
    // to write failed).  The identifier is gone either way.
    [[nodiscard]] bool close()
    {
        const hid_t i = id;
        id = -1;
        return i < 0 || Close(i) >= 0;
    }
    bool ok() const { return id >= 0; }

  private:
    void GiveUp()
    {
        if (id >= 0)
            (void)Close(id); // the output is being given up: nothing to check
        id = -1;
    }
};
using File = Id<H5Fclose>;
using DatasetId = Id<H5Dclose>;
using Space = Id<H5Sclose>;
using Plist = Id<H5Pclose>;
using Type = Id<H5Tclose>;
using AttributeId = Id<H5Aclose>;

// A dynamic variable and its dataset.
struct Dataset {
    Variable var;         // name, kind and shape (the elements are not kept)
    DatasetId id;         // a variable that grows with the records; null for one written whole
    hsize_t chunk[2] = {0, 0}; // its chunks' dimensions
};

/* The file being written.  Members are destroyed in the reverse of their
 * order here: the datasets before the HDF5 file, which goes before the
 * output beneath it. */
struct Level73State {
    RunFacts facts;
    const char *resname = "";
    OutputFile file;
    File fid;
    bool compress = false;
    bool failed = false;
    DynamicPlan plan;
#ifdef RESULTS_HAVE_ISAL
    ChunkDeflaters deflaters;          // chunks of -compress, shuffled and deflated here
    std::vector<ChunkSource> sources; // the chunks of a block
#endif
    std::vector<Dataset> dynamic; // in the Level 4 file's order
    std::vector<size_t> snaps;    // the entries of `dynamic` that are snapshots
    FrameBatcher frames;          // the batch being gathered
};

/* Reports the first failure of the file, with the system's reason when
 * there is one and the part being written ("variable T_s", "the file");
 * returns false. */
bool Fail(Level73State &st, const char *what, const std::string &name)
{
    if (!st.failed) {
        const int err = errno;
        const std::string part = name.empty() ? what : std::string(what) + " " + name;
        error("could not write output file %s: %s (%s)", st.file.name().c_str(),
              err != 0 ? std::strerror(err) : "the HDF5 library failed", part.c_str());
    }
    st.failed = true;
    return false;
}

/* Writes the text attribute `name` of the object `loc` (a dataset or the
 * root group): a fixed-length string of the text's bytes, as MATLAB_class
 * is.  False when HDF5 could not. */
bool PutText(hid_t loc, const char *name, const std::string &text)
{
    Space scalar(H5Screate(H5S_SCALAR));
    Type type(H5Tcopy(H5T_C_S1));
    const char *bytes = text.empty() ? "" : text.data(); // an empty text is one NUL
    errno = 0;
    if (!scalar.ok() || !type.ok() || H5Tset_size(type.id, std::max<size_t>(text.size(), 1)) < 0)
        return false;
    AttributeId a(H5Acreate2(loc, name, type.id, scalar.id, H5P_DEFAULT, H5P_DEFAULT));
    return a.ok() && H5Awrite(a.id, type.id, bytes) >= 0 && a.close();
}

/* Describes the dataset of v: the attribute MATLAB_class = "double" that
 * every reader of the format looks for, then what the variable is (units,
 * long_name, standard_name), and the labels of its dimensions (the dataset's
 * are the variable's in reverse: columns, then rows), which readers of MAT
 * variables pass over. */
bool Describe(Level73State &st, hid_t dataset, const Variable &v)
{
    if (!PutText(dataset, "MATLAB_class", "double"))
        return Fail(st, "variable", v.name);
    for (const Attribute &a : VariableAttributes(v, st.facts))
        if (!PutText(dataset, a.name.c_str(), a.text))
            return Fail(st, "variable", v.name);
    const char *const labels[2] = {v.axes[1], v.axes[0]};
    for (unsigned i = 0; i < 2; i++) {
        errno = 0;
        if (labels[i] != nullptr && H5DSset_label(dataset, i, labels[i]) < 0)
            return Fail(st, "variable", v.name);
    }
    return true;
}

/* Makes the dataset of an nr x nc matrix: nc rows of nr values.  A fixed
 * one (no chunk) is contiguous, of its whole size; a growing one is chunked
 * by `chunk`, starts empty and takes its size as the records come. */
DatasetId Make(Level73State &st, const Variable &v, hsize_t rows, hsize_t cols, const hsize_t *chunk)
{
    const std::string &name = v.name;
    const hsize_t dims[2] = {chunk != nullptr ? hsize_t{0} : rows, chunk != nullptr ? hsize_t{0} : cols};
    const hsize_t most[2] = {H5S_UNLIMITED, H5S_UNLIMITED};
    Space space(H5Screate_simple(2, dims, chunk != nullptr ? most : nullptr));
    Plist create(H5Pcreate(H5P_DATASET_CREATE));
    if (!space.ok() || !create.ok()) {
        Fail(st, "variable", name);
        return DatasetId();
    }
    if (chunk != nullptr) {
        const double nan = std::nan("");
        if (H5Pset_chunk(create.id, 2, chunk) < 0 || H5Pset_fill_value(create.id, H5T_NATIVE_DOUBLE, &nan) < 0 ||
            (st.compress && (H5Pset_shuffle(create.id) < 0 || H5Pset_deflate(create.id, 4) < 0))) {
            Fail(st, "variable", name);
            return DatasetId();
        }
    }
    // Chunks are written whole, in order: no chunk cache is kept for them.
    Plist access(H5Pcreate(H5P_DATASET_ACCESS));
    if (!access.ok() || (chunk != nullptr && H5Pset_chunk_cache(access.id, 0, 0, 1.0) < 0)) {
        Fail(st, "variable", name);
        return DatasetId();
    }
    DatasetId d(H5Dcreate2(st.fid.id, name.c_str(), H5T_IEEE_F64LE, space.id, H5P_DEFAULT, create.id, access.id));
    if (!d.ok() || !Describe(st, d.id, v)) {
        Fail(st, "variable", name);
        return DatasetId();
    }
    return d;
}

#ifdef RESULTS_HAVE_ISAL
/* Writes rows row .. row + rows - 1 of a compressed dataset, `cols` values
 * each from column 0 on, a chunk at a time, each chunk shuffled and
 * deflated here and written as it is stored (H5Dwrite_chunk): ISA-L's
 * deflate, in the zlib format the deflate filter reads, takes a twentieth
 * of the time of zlib's at level 4 for files within a percent of the size.
 * A chunk past the end of a row is filled up with the fill value (NaN), as
 * HDF5 fills one it writes itself. */
bool WriteChunks(Level73State &st, const Dataset &d, hsize_t row, hsize_t rows, hsize_t cols, const double *values)
{
    const size_t width = static_cast<size_t>(d.chunk[1]);
    std::vector<ChunkSource> &sources = st.sources;
    sources.clear();
    for (hsize_t r = 0; r < rows; r++)
        for (hsize_t c0 = 0; c0 < cols; c0 += width)
            sources.push_back({values + r * cols + c0, static_cast<size_t>(std::min<hsize_t>(width, cols - c0))});
    if (!st.deflaters.Deflate(sources, width, std::nan(""))) {
        errno = 0;
        return Fail(st, "variable", d.var.name);
    }
    size_t i = 0;
    for (hsize_t r = 0; r < rows; r++) {
        for (hsize_t c0 = 0; c0 < cols; c0 += width, i++) {
            const std::vector<unsigned char> &chunk = st.deflaters.Chunk(i);
            const hsize_t offset[2] = {row + r, c0};
            errno = 0;
            if (H5Dwrite_chunk(d.id.id, H5P_DEFAULT, 0, offset, chunk.size(), chunk.data()) < 0)
                return Fail(st, "variable", d.var.name);
        }
    }
    return true;
}
#endif

// Writes `count` rows of `values` from row `row` on (or `count` columns of
// one row from column `col` on), growing the dataset to hold them.
bool WriteBlock(Level73State &st, const Dataset &d, hsize_t row, hsize_t col, hsize_t rows, hsize_t cols,
                const double *values)
{
    if (rows == 0 || cols == 0)
        return true;
    Space now(H5Dget_space(d.id.id));
    hsize_t dims[2];
    if (!now.ok() || H5Sget_simple_extent_dims(now.id, dims, nullptr) < 0)
        return Fail(st, "variable", d.var.name);
    const hsize_t need[2] = {std::max(dims[0], row + rows), std::max(dims[1], col + cols)};
    if ((need[0] != dims[0] || need[1] != dims[1]) && H5Dset_extent(d.id.id, need) < 0)
        return Fail(st, "variable", d.var.name);
#ifdef RESULTS_HAVE_ISAL
    if (st.compress && d.chunk[0] == 1 && col == 0)
        return WriteChunks(st, d, row, rows, cols, values);
#endif
    Space file(H5Dget_space(d.id.id));
    const hsize_t start[2] = {row, col}, count[2] = {rows, cols};
    Space memory(H5Screate_simple(2, count, nullptr));
    errno = 0;
    if (!file.ok() || !memory.ok() ||
        H5Sselect_hyperslab(file.id, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dwrite(d.id.id, H5T_NATIVE_DOUBLE, memory.id, file.id, H5P_DEFAULT, values) < 0)
        return Fail(st, "variable", d.var.name);
    return true;
}

/* A fixed variable, made, written whole and closed: its values are in the
 * file only once the close has put them there. */
bool WriteWhole(Level73State &st, const Variable &v)
{
    Dataset d{v, Make(st, v, static_cast<hsize_t>(v.nc), static_cast<hsize_t>(v.nr), nullptr)};
    if (!d.id.ok())
        return false;
    if (v.kind == Variable::VALUES) {
        if (!WriteBlock(st, d, 0, 0, static_cast<hsize_t>(v.nc), static_cast<hsize_t>(v.nr), v.values.data()))
            return false;
    } else {
        for (int c = 0; c < v.nc; c++)
            if (!WriteBlock(st, d, static_cast<hsize_t>(c), 0, 1, static_cast<hsize_t>(v.nr),
                            v.columns[static_cast<size_t>(c)]))
                return false;
    }
    errno = 0;
    if (!d.id.close())
        return Fail(st, "variable", v.name);
    return true;
}

// The header of the user block: the text, the version and the byte order mark.
bool WriteHeader(Level73State &st)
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
    errno = 0;
    if (pwrite(fileno(st.file.fp()), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return Fail(st, "the header", "");
    return true;
}

// Appends the batch of frames first .. first + count - 1 to every snapshot dataset.
bool WriteFrames(Level73State &st, int first, int count)
{
    for (size_t s = 0; s < st.snaps.size(); s++) {
        const Dataset &d = st.dynamic[st.snaps[s]];
        if (d.id.ok() && !WriteBlock(st, d, static_cast<hsize_t>(first), 0, static_cast<hsize_t>(count),
                                     static_cast<hsize_t>(d.var.nr), st.frames.Frames(s).data()))
            return false;
    }
    return true;
}

class Level73Writer final : public MatWriter {
  public:
    explicit Level73Writer(bool compress) { st_.compress = compress; }
    ~Level73Writer() override { Abort(); }

    bool Open(const OutputTarget &target, const RunFacts &facts, std::vector<Variable> statics) override;
    bool BeginDynamic(const Result *res, const DynamicPlan &plan) override;
    bool Frame(const Result *res, int k) override;
    bool FinishDynamic(const Result *res, const Counts &found) override;
    bool Commit(const std::string &ending) override;
    void Abort() override;

  private:
    Level73State st_;
};

bool Level73Writer::Open(const OutputTarget &target, const RunFacts &facts, std::vector<Variable> statics)
{
    Level73State &st = st_;
    st.facts = facts;
    st.resname = st.facts.source.c_str();
    /* Before any other HDF5 call: no clean-up of HDF5 at exit.  A file whose
     * writes failed (a full disk) cannot be closed, and HDF5's clean-up at
     * exit would try again and crash; the files that were written whole are
     * closed by then. */
    static const bool setup = [] {
        (void)H5dont_atexit();
        (void)H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)setup;
    if (!OpenAside(st.file, target))
        return false;
    Plist create(H5Pcreate(H5P_FILE_CREATE));
    errno = 0;
    if (!create.ok() || H5Pset_userblock(create.id, USER_BLOCK) < 0 ||
        H5Pset_istore_k(create.id, CHUNK_INDEX_K) < 0)
        return Fail(st, "the file", "");
    // The descriptor driver (see the top); closing the file while an object
    // is still open is an error.
    Plist access(H5Pcreate(H5P_FILE_ACCESS));
    if (!access.ok() || !SetDescriptorDriver(access.id, fileno(st.file.fp())) ||
        H5Pset_fclose_degree(access.id, H5F_CLOSE_SEMI) < 0)
        return Fail(st, "the file", "");
    errno = 0;
    st.fid = File(H5Fcreate(st.file.fd_path().c_str(), H5F_ACC_TRUNC, create.id, access.id));
    if (!st.fid.ok())
        return Fail(st, "the file", "");
    for (const Variable &v : statics)
        if (!WriteWhole(st, v))
            return false;
    return true;
}

bool Level73Writer::BeginDynamic(const Result *res, const DynamicPlan &plan)
{
    Level73State &st = st_;
    st.plan = plan;
    // The shapes that do not depend on the counts: any count gives the same variables.
    const Counts some = {1, 1, 1};
    const hsize_t samples = static_cast<hsize_t>(std::clamp(std::max(res->nsamples, res->nbuoy), 1, static_cast<int>(SAMPLE_BLOCK)));
    const std::vector<Variable> vars = DynamicVariables(res, plan.global, plan.series, plan.snapshots, some);
    for (const Variable &v : vars) {
        Dataset d{v, {}};
        d.var.values.clear();
        d.var.columns.clear();
        if (d.var.kind == Variable::SNAPSHOTS) {
            st.snaps.push_back(st.dynamic.size());
            const hsize_t chunk[2] = {1, static_cast<hsize_t>(std::max(d.var.nr, 1))};
            d.id = Make(st, d.var, 0, 0, chunk);
            std::copy(chunk, chunk + 2, d.chunk);
        } else if (d.var.per_record) {
            // Time series, buoy channels and "t": a block of samples per chunk.
            const hsize_t chunk[2] = {1, samples};
            d.id = Make(st, d.var, 0, 0, chunk);
            std::copy(chunk, chunk + 2, d.chunk);
        } else if (!WriteWhole(st, v)) {
            // The values that do not depend on the counts ("nodes", "dt" ...).
            return false;
        }
        if (st.failed)
            return false;
        st.dynamic.push_back(std::move(d));
    }
    return st.frames.Batch(
        vars, res->npoints, plan.promised.frames, [&st](int first, int count) { return WriteFrames(st, first, count); },
        st.resname);
}

bool Level73Writer::Frame(const Result *res, int k)
{
    (void)k; // frames come in order, each once
    return st_.frames.Take(res);
}

bool Level73Writer::FinishDynamic(const Result *res, const Counts &found)
{
    Level73State &st = st_;
    if (!st.frames.Flush())
        return false;
    // The variables with the counts found, in the same order as the datasets.
    const std::vector<Variable> vars =
        DynamicVariables(res, st.plan.global, st.plan.series, st.plan.snapshots, found);
    for (size_t i = 0; i < vars.size() && i < st.dynamic.size(); i++) {
        Dataset &d = st.dynamic[i];
        const Variable &v = vars[i];
        if (!d.id.ok())
            continue;
        // Its shape with the counts found, the extent the writes below fill.
        const hsize_t shape[2] = {static_cast<hsize_t>(v.nc), static_cast<hsize_t>(v.nr)};
        if (H5Dset_extent(d.id.id, shape) < 0)
            return Fail(st, "variable", v.name);
        if (v.nr == 0 || v.nc == 0)
            continue;
        if (v.kind == Variable::SNAPSHOTS)
            continue; // written as the frames came
        if (v.kind == Variable::VALUES) {
            if (!WriteBlock(st, d, 0, 0, 1, static_cast<hsize_t>(v.nr), v.values.data()))
                return false;
            continue;
        }
        for (int c = 0; c < v.nc; c++)
            if (!WriteBlock(st, d, static_cast<hsize_t>(c), 0, 1, static_cast<hsize_t>(v.nr),
                            v.columns[static_cast<size_t>(c)]))
                return false;
    }
    return true;
}

bool Level73Writer::Commit(const std::string &ending)
{
    Level73State &st = st_;
    if (st.failed)
        return false;
    // What the file is, on its root group.
    for (const Attribute &a : FileAttributes(st.facts, ending))
        if (!PutText(st.fid.id, a.name.c_str(), a.text))
            return Fail(st, "the file's attribute", a.name);
    // The growing datasets, then everything the file still holds, then the
    // file itself: each may be where the bytes are written, so each is checked.
    for (Dataset &d : st.dynamic) {
        errno = 0;
        if (!d.id.close())
            return Fail(st, "variable", d.var.name);
    }
    st.dynamic.clear();
    errno = 0;
    if (H5Fflush(st.fid.id, H5F_SCOPE_LOCAL) < 0)
        return Fail(st, "the file", "");
    errno = 0;
    if (!st.fid.close())
        return Fail(st, "the file", "");
    return WriteHeader(st) && CommitAside(st.file);
}

/* The datasets still open, then the file, are given up without a look at
 * what their closes say, then the output under them. */
void Level73Writer::Abort()
{
    st_.dynamic.clear();
    st_.fid = File();
    st_.file.Abort();
}

} // namespace

MatWriter *ArrayorMakeWriter(bool compress) { return new (std::nothrow) Level73Writer(compress); }

#endif
