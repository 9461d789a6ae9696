/*
 * core: everything HDF5 that arrayor's two HDF5-based formats share.
 *
 * A version 7.3 MAT-file is this core plus MATLAB's conventions (a user
 * block, MATLAB_class, dimension labels: mat73.h); a NetCDF-4 file is this
 * core plus NetCDF's and CF's (dimension scales, their hidden attributes,
 * coordinates: netcdf4.h).  Here:
 *
 *  - identifiers that close themselves (Id), with the closes that can write
 *    (a dataset, the file) made by hand and checked on every path that
 *    goes on;
 *  - the file (File): written aside (outfile.h), into an unnamed file
 *    where the file system allows it, through a driver of our own that is
 *    handed the output's descriptor (descriptor.h), in HDF5's earliest
 *    file format (below); the first failure of any call reported once, in
 *    one line naming the file, the system's reason and the part being
 *    written;
 *  - datasets of doubles or integers (Dataset): fixed and contiguous,
 *    written whole, or chunked and growing, written a batch of rows at a
 *    time, each row whole, each chunk once: written as stored
 *    (H5Dwrite_chunk), shuffled and deflated here by ISA-L when
 *    compressed (chunkdeflate.h), or through HDF5's filters in a build
 *    without ISA-L;
 *  - text and integer attributes, dimension scales and dimension labels.
 *
 * The earliest file format is the one every reader of HDF5 reads, those
 * that walk the format themselves (web and pure-Python tools) too: a
 * superblock of version 0 (HDF5's default creation properties: no B-tree
 * K of our own, which would need version 1), object headers of version 1,
 * groups as symbol tables, no tracking of the order of creation (which
 * would need version 2 headers), and so every attribute compact in its
 * object's header: dense attribute storage needs version 2 headers too.
 * A text attribute holds at most MOST_TEXT bytes, well within what a
 * version 1 header takes.  No times are recorded in objects, so a file is
 * the same bytes for the same input but for what it says of its making.
 *
 * Closing is writing: HDF5 gathers small data in its sieve buffer and the
 * file's metadata in its cache, and puts them in the file only when a
 * dataset or the file is closed (or flushed).  So every close that can
 * write is a step of its own before the commit, checked; the file is
 * flushed before it is closed, and opened with the "semi" close degree, so
 * that closing it while an object is still open is an error instead of a
 * close put off until that object goes, whose writes nobody would check.
 * HDF5's own printing of error stacks is off, and so is its clean-up at
 * exit: a file whose writes failed (a full disk) cannot be closed, and
 * that clean-up would try again and crash.
 *
 * The HDF5 library is called from the program's thread only; the
 * deflaters' thread sees only memory.
 */
#pragma once

#include "layout/framebatch.h"
#include "layout/runlayout.h"
#include "outfile.h"

#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifdef RESULTS_HAVE_ISAL
#include "sinks/hdf5/chunkdeflate.h"
#endif

namespace hdf5 {

// Most bytes of a text attribute: a longer text is cut there (MostText).
inline constexpr size_t MOST_TEXT = 60000;

/* Most samples in a chunk of a time series, a buoy channel or a time axis
 * (64 KiB).  A chunk holds no more than the samples found either, so a
 * short run, or one cut short, has chunks of what it holds (SampleBlock). */
inline constexpr hsize_t SAMPLE_BLOCK = 8192;
inline hsize_t SampleBlock(int found)
{
    return found < 1 ? 1 : std::min<hsize_t>(static_cast<hsize_t>(found), SAMPLE_BLOCK);
}

/* An HDF5 identifier and its own close function.  close() gives it back and
 * says whether that worked; the destructor gives back one still held
 * without looking at the status.  A dataspace, a property list or a type
 * writes nothing when closed and is left to the destructor; a dataset, an
 * attribute or the file is closed with close() on every path that goes on,
 * and by the destructor only on a path that has already failed. */
template <herr_t (*Close)(hid_t)> class Id {
  public:
    Id() = default;
    explicit Id(hid_t i) : id_(i) {}
    Id(const Id &) = delete;
    Id &operator=(const Id &) = delete;
    Id(Id &&o) noexcept : id_(o.id_) { o.id_ = -1; }
    Id &operator=(Id &&o) noexcept
    {
        if (this != &o) {
            GiveUp();
            id_ = o.id_;
            o.id_ = -1;
        }
        return *this;
    }
    ~Id() { GiveUp(); }

    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Closes the identifier; false when HDF5 could not (what it still had
    // to write failed).  The identifier is gone either way.
    [[nodiscard]] bool close()
    {
        const hid_t i = id_;
        id_ = -1;
        return i < 0 || Close(i) >= 0;
    }

  private:
    void GiveUp()
    {
        if (id_ >= 0)
            (void)Close(id_); // given up: nothing to check
        id_ = -1;
    }
    hid_t id_ = -1;
};
using FileId = Id<H5Fclose>;
using DatasetId = Id<H5Dclose>;
using SpaceId = Id<H5Sclose>;
using PlistId = Id<H5Pclose>;
using TypeId = Id<H5Tclose>;
using AttributeId = Id<H5Aclose>;

// How an HDF5 file is written.
struct FileOptions {
    hsize_t userblock = 0;       // bytes before the HDF5 data (a MAT-file's header)
    bool compress = false;       // chunked datasets of doubles go through the shuffle and deflate filters
    std::optional<double> fill;  // the fill value of chunked datasets of doubles; none: HDF5's default
};

// One HDF5 file being written aside.
class File {
  public:
    explicit File(FileOptions options) : options_(options) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File() { Abort(); }

    // Creates the file aside for `target`; false after reporting why.
    bool Create(const OutputTarget &target);
    hid_t id() const { return id_.get(); }
    const FileOptions &options() const { return options_; }

    /* Reports the first failure of the file, with the system's reason when
     * errno holds one and the part being written ("variable T_s", "the
     * file"); returns false.  Later failures are not reported again. */
    bool Fail(const std::string &part);
    bool failed() const { return failed_; }

    // Flushes and closes the file, each step checked: every dataset must
    // be closed already.  False after reporting why.
    bool Close();
    // Writes n bytes at offset `at` of the output (in the user block,
    // once the file is closed); false after reporting why.
    bool WriteAt(const void *bytes, size_t n, off_t at, const std::string &part);
    // Gives the closed file its name; false after reporting why.
    bool Commit();
    // Gives the file up: HDF5's file without a look at what its close
    // says, then the output under it.  Its datasets must be gone first.
    void Abort();

#ifdef RESULTS_HAVE_ISAL
    ChunkDeflaters &deflaters() { return deflaters_; }
#endif

  private:
    FileOptions options_;
    OutputFile output_;
    FileId id_;
    bool failed_ = false;
#ifdef RESULTS_HAVE_ISAL
    ChunkDeflaters deflaters_; // chunks of -compress, shuffled and deflated here
#endif
};

/* The shape of a dataset: its rank (0, 1 or 2), its dimensions now, the
 * most it may grow to, and its chunks (none: contiguous, of fixed size);
 * whether chunks of doubles are compressed when the file is. */
struct Shape {
    int rank = 2;
    hsize_t dims[2] = {0, 0};
    hsize_t most[2] = {0, 0};
    std::optional<std::vector<hsize_t>> chunk;
    bool compress = true;
};

// A dataset of the file.
class Dataset {
  public:
    /* Makes the dataset `name` of the file type `type` (chunks of doubles
     * compressed when the file and the shape say so); false after
     * reporting a failure. */
    bool Create(File &file, const std::string &name, hid_t type, const Shape &shape);
    hid_t id() const { return id_.get(); }
    const std::string &name() const { return name_; }
    bool ok() const { return id_.ok(); }

    // Writes every element from memory of type memtype.
    bool WriteAll(hid_t memtype, const void *values);

    /* Writes rows first, first + 1, ... of a dataset of doubles, one span
     * each, growing the dataset to hold them.  A row of a dataset of rank 2
     * is its elements of that first index, all of them from the second
     * index 0 on; a dataset of rank 1 is one row (first is 0).  Each row is
     * written whole, once. */
    bool WriteRows(hsize_t first, std::span<const std::span<const double>> rows);

    // Sets the first dimension (the number of rows) of a growing dataset.
    bool SetRows(hsize_t rows);

    // Closes the dataset, checked (what HDF5 still held of it is written).
    bool Close();

  private:
    friend bool AppendFrames(std::span<Dataset> datasets, const FrameBatch &batch, size_t nodes);
    friend bool WriteElements(Dataset &d, const Variable &v, const Counts &n);

    // A chunk to be written as stored: its dataset, where it goes, its
    // first n values (the rest of its width is fill).
    struct Stored {
        Dataset *dataset;
        hsize_t at[2];
        const double *values;
        size_t n, width;
    };

    bool Grow(const hsize_t *need);
    // Grows the dataset for the rows; *stored: their chunks are to be
    // written as stored (else through H5Dwrite).
    bool Prepare(hsize_t first, std::span<const std::span<const double>> rows, bool *stored);
    void ChunksOf(hsize_t first, std::span<const std::span<const double>> rows, std::vector<Stored> &chunks);
    static bool WriteStored(File &file, std::span<const Stored> chunks);
    bool WriteThroughFilters(hsize_t first, std::span<const std::span<const double>> rows);

    File *file_ = nullptr;
    DatasetId id_;
    std::string name_;
    Shape shape_;
    hsize_t now_[2] = {0, 0}; // its dimensions now
    bool compressed_ = false; // chunks through the shuffle and deflate filters
};

/* Writes every element of a variable whose elements are known with the
 * counts n (VALUES, TIMES, SERIES: runlayout.h) into its dataset, made for
 * them: a growing one a row per column (a vector, one row), a fixed one
 * whole.  False after reporting a failure. */
bool WriteElements(Dataset &d, const Variable &v, const Counts &n);

/* Appends a batch of snapshot frames (framebatch.h) to the growing
 * datasets of the snapshot variables, one per slot of the batch: frame k is
 * row k, of `nodes` values.  The chunks of every dataset are deflated
 * together. */
bool AppendFrames(std::span<Dataset> datasets, const FrameBatch &batch, size_t nodes);

// How an empty text is stored: one NUL (MATLAB's way), or a null dataspace
// (NetCDF's way of an attribute of no characters).
enum class EmptyText { nul, null_space };

/* Writes the text attribute `name` of the object `loc`: a fixed-length
 * string of the text's bytes, NUL-terminated padding, ASCII.  A text of
 * more than MOST_TEXT bytes is cut (MostText).  False when HDF5 could not. */
bool PutText(hid_t loc, const char *name, const std::string &text, EmptyText empty = EmptyText::nul);

// A text of at most MOST_TEXT bytes: a longer one cut, and saying so.
std::string MostText(const std::string &text);

// Integer attributes (32-bit, little-endian): a scalar, or a vector.
bool PutInt(hid_t loc, const char *name, int value);
bool PutInts(hid_t loc, const char *name, std::span<const int> values);

// Dimension scales (HDF5's own conventions): makes a dataset a scale named
// `name`, attaches a scale to dimension `dim` of a dataset, labels it.
bool MakeScale(hid_t dataset, const char *name);
bool AttachScale(hid_t dataset, hid_t scale, unsigned dim);
bool Label(hid_t dataset, unsigned dim, const char *label);

// The HDF5 library's version, "1.10.8".
std::string LibraryVersion();

} // namespace hdf5
