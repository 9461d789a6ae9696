/*
 * chunkdeflate: a chunk of doubles shuffled and deflated as the shuffle and
 * deflate filters of an HDF5-based file store it, so that it can be written
 * as stored (H5Dwrite_chunk) and every reader decodes it through those
 * filters as any other chunk.
 *
 * ISA-L's stateless deflate at its level 1, in the zlib format, takes about
 * a twentieth of the time of zlib's deflate at level 4 on a run's shuffled
 * doubles, for chunks within a few percent of the size.  Built where the
 * build has ISA-L (RESULTS_HAVE_ISAL); the writers go through the filters
 * otherwise.
 *
 * ChunkDeflaters deflates the chunks of a batch on the calling thread and,
 * where the process may use more than one core, on a thread of its own
 * too: the decoding of the input leaves part of the other core free, and
 * the deflate is most of the work of a compressed conversion.  The thread
 * takes no signals (they go to the program's thread, which may hold them)
 * and is stopped with its owner.
 */
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ChunkDeflater {
  public:
    /* The chunk of `width` doubles whose first n are values and the rest
     * fill, shuffled and deflated: its stored bytes, or nullptr when the
     * deflate fails.  Valid until the next call. */
    const std::vector<unsigned char> *Deflate(const double *values, size_t n, size_t width, double fill);

  private:
    std::unique_ptr<unsigned char[]> room_; // the deflate's working memory
    std::vector<double> piece_;             // the chunk, filled up
    std::vector<unsigned char> shuffled_, deflated_;
};

// A chunk to deflate: its first n values (the rest are fill).
struct ChunkSource {
    const double *values;
    size_t n;
};

class ChunkDeflaters {
  public:
    ChunkDeflaters() = default;
    ChunkDeflaters(const ChunkDeflaters &) = delete;
    ChunkDeflaters &operator=(const ChunkDeflaters &) = delete;
    ~ChunkDeflaters();

    /* Deflates each source as a chunk of `width` doubles (see
     * ChunkDeflater); false when one fails.  The stored bytes of source i
     * are then Chunk(i), until the next call. */
    bool Deflate(const std::vector<ChunkSource> &sources, size_t width, double fill);
    const std::vector<unsigned char> &Chunk(size_t i) const { return chunks_[i]; }

  private:
    bool Run(ChunkDeflater &deflater, size_t from, size_t to);
    bool StartWorker();
    void Work();

    ChunkDeflater mine_, theirs_;
    std::vector<std::vector<unsigned char>> chunks_;

    // The sources being deflated, and the share of the worker.
    const std::vector<ChunkSource> *sources_ = nullptr;
    size_t width_ = 0, from_ = 0, to_ = 0;
    double fill_ = 0;
    bool their_ok_ = true;

    std::thread worker_;
    std::mutex lock_;
    std::condition_variable go_, done_;
    bool pending_ = false, stop_ = false;
    bool tried_ = false; // a worker was asked for (it may not have come)
};
