/*
 * chunkdeflate: a chunk of doubles shuffled and deflated as the shuffle and
 * deflate filters of an HDF5 file store it, so that it can be written as
 * stored (H5Dwrite_chunk) and every reader decodes it through those
 * filters as any other chunk.
 *
 * ISA-L's stateless deflate at its level 1, in the zlib format, takes about
 * a twentieth of the time of zlib's deflate at level 4 on a run's shuffled
 * doubles, for chunks within a few percent of the size.  Built where the
 * build has ISA-L (RESULTS_HAVE_ISAL); the HDF5 core (core.h) goes through
 * the filters otherwise.
 *
 * ChunkDeflaters deflates the chunks of a batch on the calling thread and,
 * where a second thread may be had (threads.h), on a thread of its own
 * too: the decoding of the input leaves part of the other core free, and
 * the deflate is most of the work of a compressed conversion.  The two
 * take the chunks one at a time from a shared count, so that neither
 * waits for the other's share: the thread of its own shares its core with
 * the decoding, and does what that leaves it time for.  Each chunk is
 * shuffled from the caller's values into one buffer and deflated from
 * there straight into the chunk's own, which stays until the next batch.
 * The values are taken in host order, as the file stores little-endian
 * doubles: the core uses this on a little-endian host only.
 */
#pragma once

#include "threads.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// A chunk to deflate: its width (in values), and its first n values (the rest are fill).
struct ChunkSource {
    const double *values;
    size_t n;
    size_t width;
};

// The stored bytes of a chunk, in memory of its own that is kept from one
// chunk to the next.
class ChunkBytes {
  public:
    std::span<const unsigned char> bytes() const { return {data_.get(), size_}; }
    // Room for at least n bytes (what it held is lost); false when it cannot be had.
    bool Reserve(size_t n);
    unsigned char *data() { return data_.get(); }
    size_t room() const { return room_; }
    void Resize(size_t n) { size_ = n; }

  private:
    std::unique_ptr<unsigned char[]> data_;
    size_t size_ = 0, room_ = 0;
};

class ChunkDeflater {
  public:
    /* Shuffles and deflates the chunk of `width` doubles whose first n are
     * `values` and the rest `fill` into *out; false when it cannot (no
     * memory, or ISA-L fails). */
    bool Deflate(const double *values, size_t n, size_t width, double fill, ChunkBytes *out);

  private:
    std::unique_ptr<unsigned char[]> room_; // the deflate's working memory
    std::vector<unsigned char> shuffled_;
};

class ChunkDeflaters {
  public:
    ChunkDeflaters() = default;
    ChunkDeflaters(const ChunkDeflaters &) = delete;
    ChunkDeflaters &operator=(const ChunkDeflaters &) = delete;
    ~ChunkDeflaters();

    /* Deflates each source as a chunk of its width (see ChunkDeflater);
     * false when one fails.  The stored bytes of source i are then
     * Chunk(i), until the next call. */
    bool Deflate(std::span<const ChunkSource> sources, double fill);
    std::span<const unsigned char> Chunk(size_t i) const { return chunks_[i].bytes(); }

  private:
    void Run(ChunkDeflater &deflater);
    void Work();

    // The program's thread's deflater, and the worker's.
    ChunkDeflater mine_, theirs_;
    // The chunks of the call, each the bytes of the thread that took its
    // source from next_, until the call returns.
    std::vector<ChunkBytes> chunks_;

    // The call being deflated, set by the program's thread before it hands
    // the call over (under lock_), read by both until it returns.
    std::span<const ChunkSource> sources_;
    double fill_ = 0;
    std::atomic<size_t> next_{0};     // the next source to take, by either thread
    std::atomic<bool> failed_{false}; // a deflate failed

    BackgroundThread worker_;             // the program's: started once, stopped with its owner
    std::mutex lock_;                     // guards the hand-over below
    std::condition_variable go_, done_;   // a call handed over (the worker waits), its part done (the program waits)
    bool pending_ = false, stop_ = false; // under lock_
    bool tried_ = false;                  // the program's: a worker was asked for (it may not have come)
};
