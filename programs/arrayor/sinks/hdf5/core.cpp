/*
 * core: the HDF5 that both HDF5-based formats share (see core.h).
 *
 * Every HDF5 call is checked; errno is cleared before each call that may
 * fail through the system, so that a failure is reported with the system's
 * reason when the descriptor driver (descriptor.h) left one, and with "the
 * HDF5 library failed" otherwise.
 *
 * Chunks.  A growing dataset has chunks of one row (or of a block of its
 * one row), and every row is written whole, once: a batch of snapshot
 * frames, a column of a time series.  So each chunk is written whole, once,
 * as it is stored: its values as they are (a full chunk straight from the
 * caller's memory; one that a row ends inside, filled up with the fill
 * value first), or shuffled and deflated here, with ISA-L, on two threads
 * where there are two cores (chunkdeflate.h), for a compressed file.  HDF5
 * then only indexes the chunks; its filters, which every reader decodes
 * the chunks through, do none of the work.  Where that cannot be (a build
 * without ISA-L compresses through HDF5's filters; a big-endian host, whose
 * doubles are not the file's), the rows go through H5Dwrite.  No chunk
 * cache is kept: nothing is written twice or read back.
 */
#include "sinks/hdf5/core.h"

#include "errtxt.h"
#include "sinks/hdf5/descriptor.h"
#include "sinks/sink.h"

#include <hdf5_hl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace hdf5 {

namespace {

// Deflate level of the filter a compressed dataset says it went through.
constexpr unsigned DEFLATE_LEVEL = 4;

// Most bytes of values deflated at a time (a batch of frames is 4 MiB).
constexpr size_t DEFLATE_GROUP = size_t{4} << 20;

// Whether a chunk's bytes are the host's doubles as they are.
constexpr bool HOST_IS_FILE_ORDER = std::endian::native == std::endian::little;

// Once, before any other HDF5 call: no printing of error stacks, and no
// clean-up at exit (see core.h).
void SetUpLibrary()
{
    static const bool done = [] {
        (void)H5dont_atexit();
        (void)H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)done;
}

} // namespace

bool File::Create(const OutputTarget &target)
{
    SetUpLibrary();
    if (!OpenAside(output_, target))
        return false;
    // HDF5's default creation properties give superblock version 0; a
    // user block keeps it.
    PlistId create(H5Pcreate(H5P_FILE_CREATE));
    errno = 0;
    if (!create.ok() || (options_.userblock > 0 && H5Pset_userblock(create.get(), options_.userblock) < 0))
        return Fail("the file");
    // The descriptor driver; closing the file while an object is still
    // open is an error.
    PlistId access(H5Pcreate(H5P_FILE_ACCESS));
    if (!access.ok() || !SetDescriptorDriver(access.get(), fileno(output_.fp())) ||
        H5Pset_fclose_degree(access.get(), H5F_CLOSE_SEMI) < 0)
        return Fail("the file");
    errno = 0;
    id_ = FileId(H5Fcreate(output_.fd_path().c_str(), H5F_ACC_TRUNC, create.get(), access.get()));
    if (!id_.ok())
        return Fail("the file");
    return true;
}

bool File::Fail(const std::string &part)
{
    if (!failed_) {
        const int err = errno;
        error("could not write output file %s: %s (%s)", output_.name().c_str(),
              err != 0 ? std::strerror(err) : "the HDF5 library failed", part.c_str());
    }
    failed_ = true;
    return false;
}

bool File::Close()
{
    if (failed_)
        return false;
    errno = 0;
    if (H5Fflush(id_.get(), H5F_SCOPE_LOCAL) < 0)
        return Fail("the file");
    errno = 0;
    if (!id_.close())
        return Fail("the file");
    return true;
}

bool File::WriteAt(const void *bytes, size_t n, off_t at, const std::string &part)
{
    if (failed_)
        return false;
    errno = 0;
    return WriteAllAt(fileno(output_.fp()), static_cast<const unsigned char *>(bytes), n, at) || Fail(part);
}

bool File::Commit()
{
    if (failed_)
        return false;
    return CommitAside(output_);
}

void File::Abort()
{
    id_ = FileId();
    output_.Abort();
}

bool Dataset::Create(File &file, const std::string &name, hid_t type, const Shape &shape)
{
    file_ = &file;
    name_ = name;
    shape_ = shape;
    now_[0] = shape.dims[0];
    now_[1] = shape.dims[1];
    const std::string part = "variable " + name;
    const bool doubles = H5Tget_class(type) == H5T_FLOAT;
    const bool chunked = shape.chunk.has_value();
    compressed_ = chunked && doubles && shape.compress && file.options().compress;
    SpaceId space(shape.rank == 0 ? H5Screate(H5S_SCALAR)
                                  : H5Screate_simple(shape.rank, shape.dims, chunked ? shape.most : nullptr));
    PlistId create(H5Pcreate(H5P_DATASET_CREATE));
    PlistId access(H5Pcreate(H5P_DATASET_ACCESS));
    errno = 0;
    if (!space.ok() || !create.ok() || !access.ok() || H5Pset_obj_track_times(create.get(), false) < 0)
        return file.Fail(part);
    if (chunked) {
        const double fill = file.options().fill.value_or(0);
        if (H5Pset_chunk(create.get(), shape.rank, shape.chunk->data()) < 0 ||
            (doubles && file.options().fill && H5Pset_fill_value(create.get(), H5T_NATIVE_DOUBLE, &fill) < 0) ||
            (compressed_ && (H5Pset_shuffle(create.get()) < 0 || H5Pset_deflate(create.get(), DEFLATE_LEVEL) < 0)) ||
            H5Pset_chunk_cache(access.get(), 0, 0, 1.0) < 0)
            return file.Fail(part);
    }
    id_ = DatasetId(H5Dcreate2(file.id(), name.c_str(), type, space.get(), H5P_DEFAULT, create.get(), access.get()));
    if (!id_.ok())
        return file.Fail(part);
    return true;
}

bool Dataset::WriteAll(hid_t memtype, const void *values)
{
    const hsize_t elements = shape_.rank == 0 ? 1 : shape_.rank == 1 ? now_[0] : now_[0] * now_[1];
    if (elements == 0)
        return true;
    errno = 0;
    if (H5Dwrite(id_.get(), memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) < 0)
        return file_->Fail("variable " + name_);
    return true;
}

bool Dataset::Grow(const hsize_t *need)
{
    const int rank = shape_.rank;
    if (now_[0] == need[0] && (rank < 2 || now_[1] == need[1]))
        return true;
    errno = 0;
    if (H5Dset_extent(id_.get(), need) < 0)
        return file_->Fail("variable " + name_);
    now_[0] = need[0];
    now_[1] = rank == 2 ? need[1] : 0;
    return true;
}

bool Dataset::SetRows(hsize_t rows)
{
    const hsize_t need[2] = {rows, now_[1]};
    return Grow(need);
}

bool Dataset::Prepare(hsize_t first, std::span<const std::span<const double>> rows, bool *stored)
{
    *stored = false;
    size_t width = 0;
    for (const std::span<const double> &row : rows)
        width = std::max(width, row.size());
    if (width == 0)
        return true;
    if (!shape_.chunk)
        return true; // contiguous, of fixed size
    hsize_t need[2] = {0, 0};
    if (shape_.rank == 2) {
        need[0] = std::max<hsize_t>(now_[0], first + rows.size());
        need[1] = std::max<hsize_t>(now_[1], width);
    } else {
        need[0] = std::max<hsize_t>(now_[0], width);
    }
    if (!Grow(need))
        return false;
#ifdef RESULTS_HAVE_ISAL
    *stored = HOST_IS_FILE_ORDER;
#else
    *stored = HOST_IS_FILE_ORDER && !compressed_;
#endif
    return true;
}

// The chunks of the rows: the blocks of the chunk's width of each row, from its first value.
void Dataset::ChunksOf(hsize_t first, std::span<const std::span<const double>> rows, std::vector<Stored> &chunks)
{
    const bool two = shape_.rank == 2;
    const size_t width = static_cast<size_t>((*shape_.chunk)[two ? 1 : 0]);
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t c0 = 0; c0 < rows[r].size(); c0 += width) {
            Stored c{this, {two ? first + r : c0, two ? c0 : 0}, rows[r].data() + c0, std::min(width, rows[r].size() - c0),
                     width};
            chunks.push_back(c);
        }
}

bool Dataset::WriteRows(hsize_t first, std::span<const std::span<const double>> rows)
{
    bool stored = false;
    if (!Prepare(first, rows, &stored))
        return false;
    if (!stored)
        return WriteThroughFilters(first, rows);
    std::vector<Stored> chunks;
    ChunksOf(first, rows, chunks);
    return WriteStored(*file_, chunks);
}

/* Writes chunks as they are stored: see the top.  The chunks of one call
 * are all compressed or none: those of one file's data. */
bool Dataset::WriteStored(File &file, std::span<const Stored> chunks)
{
    if (chunks.empty())
        return true;
    const double fill = file.options().fill.value_or(0);
    auto put = [&file](const Stored &c, const void *bytes, size_t n) {
        errno = 0;
        return H5Dwrite_chunk(c.dataset->id_.get(), H5P_DEFAULT, 0, c.at, n, bytes) >= 0 ||
               file.Fail("variable " + c.dataset->name_);
    };
#ifdef RESULTS_HAVE_ISAL
    if (chunks[0].dataset->compressed_) {
        // Deflated a group at a time, so that the memory of the deflated
        // chunks stays that of a group, whatever the rows hold.
        std::vector<ChunkSource> sources;
        ChunkDeflaters &deflaters = file.deflaters();
        for (size_t from = 0; from < chunks.size();) {
            size_t to = from, bytes = 0;
            sources.clear();
            while (to < chunks.size() && (to == from || bytes + chunks[to].width * sizeof(double) <= DEFLATE_GROUP)) {
                sources.push_back({chunks[to].values, chunks[to].n, chunks[to].width});
                bytes += chunks[to].width * sizeof(double);
                to++;
            }
            if (!deflaters.Deflate(sources, fill)) {
                errno = ENOMEM;
                return file.Fail("variable " + chunks[from].dataset->name_);
            }
            for (size_t i = from; i < to; i++) {
                const std::span<const unsigned char> chunk = deflaters.Chunk(i - from);
                if (!put(chunks[i], chunk.data(), chunk.size()))
                    return false;
            }
            from = to;
        }
        return true;
    }
#endif
    std::vector<double> padded; // a chunk that a row ends inside, filled up
    for (const Stored &c : chunks) {
        const double *values = c.values;
        if (c.n < c.width) {
            padded.assign(values, values + c.n);
            padded.resize(c.width, fill);
            values = padded.data();
        }
        if (!put(c, values, c.width * sizeof(double)))
            return false;
    }
    return true;
}

// Writes the rows through H5Dwrite, one selection each (see the top).
bool Dataset::WriteThroughFilters(hsize_t first, std::span<const std::span<const double>> rows)
{
    const bool two = shape_.rank == 2;
    SpaceId file(H5Dget_space(id_.get()));
    errno = 0;
    if (!file.ok())
        return file_->Fail("variable " + name_);
    for (size_t r = 0; r < rows.size(); r++) {
        const std::span<const double> row = rows[r];
        if (row.empty())
            continue;
        const hsize_t start[2] = {two ? first + r : 0, 0};
        const hsize_t count[2] = {two ? 1 : row.size(), row.size()};
        const hsize_t *from = two ? start : start + 1, *n = two ? count : count + 1;
        SpaceId memory(H5Screate_simple(shape_.rank, n, nullptr));
        errno = 0;
        if (!memory.ok() || H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, from, nullptr, n, nullptr) < 0 ||
            H5Dwrite(id_.get(), H5T_NATIVE_DOUBLE, memory.get(), file.get(), H5P_DEFAULT, row.data()) < 0)
            return file_->Fail("variable " + name_);
    }
    return true;
}

bool Dataset::Close()
{
    errno = 0;
    if (!id_.close())
        return file_ != nullptr ? file_->Fail("variable " + name_) : false;
    return true;
}

bool WriteElements(Dataset &d, const Variable &v, const Counts &n)
{
    std::vector<double> room;
    if (d.shape_.chunk) {
        std::vector<std::span<const double>> rows;
        if (v.source == Variable::SERIES)
            for (int c = 0; c < v.Cols(n); c++)
                rows.push_back(v.Column(c, n));
        else
            rows.push_back(v.Elements(n, room));
        return d.WriteRows(0, rows);
    }
    const std::span<const double> e = v.Elements(n, room);
    if (e.size() < static_cast<size_t>(std::max(v.Rows(n), 0)) * static_cast<size_t>(std::max(v.Cols(n), 0))) {
        errno = 0;
        return d.file_->Fail("variable " + v.name);
    }
    return d.WriteAll(H5T_NATIVE_DOUBLE, e.data());
}

bool AppendFrames(std::span<Dataset> datasets, const FrameBatch &batch, size_t nodes)
{
    if (nodes == 0 || datasets.empty())
        return true;
    // The rows of every dataset, then the chunks of them all, written (and
    // deflated) together.
    std::vector<std::vector<std::span<const double>>> rows(datasets.size());
    std::vector<Dataset::Stored> chunks;
    for (size_t s = 0; s < datasets.size(); s++) {
        for (int k = 0; k < batch.count; k++)
            rows[s].push_back(batch.frames[s].subspan(static_cast<size_t>(k) * nodes, nodes));
        bool stored = false;
        if (!datasets[s].Prepare(static_cast<hsize_t>(batch.first), rows[s], &stored))
            return false;
        if (stored)
            datasets[s].ChunksOf(static_cast<hsize_t>(batch.first), rows[s], chunks);
        else if (!datasets[s].WriteThroughFilters(static_cast<hsize_t>(batch.first), rows[s]))
            return false;
    }
    return Dataset::WriteStored(*datasets[0].file_, chunks);
}

std::string MostText(const std::string &text)
{
    if (text.size() <= MOST_TEXT)
        return text;
    const std::string more = " ... (" + std::to_string(text.size()) + " bytes in all)";
    return text.substr(0, MOST_TEXT - more.size()) + more;
}

bool PutText(hid_t loc, const char *name, const std::string &text, EmptyText empty)
{
    const std::string kept = MostText(text);
    const bool none = kept.empty();
    SpaceId space(H5Screate(none && empty == EmptyText::null_space ? H5S_NULL : H5S_SCALAR));
    TypeId type(H5Tcopy(H5T_C_S1));
    const char *bytes = none ? "" : kept.data(); // an empty text is one NUL, or nothing
    errno = 0;
    if (!space.ok() || !type.ok() || H5Tset_size(type.get(), std::max<size_t>(kept.size(), 1)) < 0 ||
        H5Tset_strpad(type.get(), H5T_STR_NULLTERM) < 0 || H5Tset_cset(type.get(), H5T_CSET_ASCII) < 0)
        return false;
    AttributeId a(H5Acreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    if (!a.ok())
        return false;
    if (!(none && empty == EmptyText::null_space) && H5Awrite(a.get(), type.get(), bytes) < 0)
        return false;
    return a.close();
}

bool PutInts(hid_t loc, const char *name, std::span<const int> values)
{
    const hsize_t n = values.size();
    SpaceId space(n == 0 ? H5Screate(H5S_NULL) : H5Screate_simple(1, &n, nullptr));
    errno = 0;
    if (!space.ok())
        return false;
    AttributeId a(H5Acreate2(loc, name, H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    return a.ok() && (n == 0 || H5Awrite(a.get(), H5T_NATIVE_INT, values.data()) >= 0) && a.close();
}

bool PutInt(hid_t loc, const char *name, int value)
{
    SpaceId space(H5Screate(H5S_SCALAR));
    errno = 0;
    if (!space.ok())
        return false;
    AttributeId a(H5Acreate2(loc, name, H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    return a.ok() && H5Awrite(a.get(), H5T_NATIVE_INT, &value) >= 0 && a.close();
}

bool MakeScale(hid_t dataset, const char *name) { return H5DSset_scale(dataset, name) >= 0; }

bool AttachScale(hid_t dataset, hid_t scale, unsigned dim) { return H5DSattach_scale(dataset, scale, dim) >= 0; }

bool Label(hid_t dataset, unsigned dim, const char *label) { return H5DSset_label(dataset, dim, label) >= 0; }

std::string LibraryVersion()
{
    unsigned major = 0, minor = 0, release = 0;
    if (H5get_libversion(&major, &minor, &release) < 0)
        return "unknown";
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

} // namespace hdf5
