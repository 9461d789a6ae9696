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
 */
#pragma once

#include <cstddef>
#include <memory>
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
