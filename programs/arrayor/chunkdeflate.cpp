/*
 * chunkdeflate: chunks shuffled and deflated for writing as stored (see
 * chunkdeflate.h).
 */
#include "chunkdeflate.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <isa-l/igzip_lib.h>

const std::vector<unsigned char> *ChunkDeflater::Deflate(const double *values, size_t n, size_t width, double fill)
{
    const size_t bytes = width * sizeof(double);
    if (bytes > UINT32_MAX / 2)
        return nullptr;
    if (room_ == nullptr) {
        room_.reset(new (std::nothrow) unsigned char[ISAL_DEF_LVL1_DEFAULT]);
        if (room_ == nullptr)
            return nullptr;
    }
    piece_.resize(width);
    shuffled_.resize(bytes);
    // Room for a chunk that does not compress: stored blocks and the zlib frame.
    deflated_.resize(bytes + bytes / 2 + 1024);
    std::copy(values, values + std::min(n, width), piece_.begin());
    std::fill(piece_.begin() + static_cast<std::ptrdiff_t>(std::min(n, width)), piece_.end(), fill);
    // Shuffled: the first bytes of every value, then the second bytes, and so on.
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(piece_.data());
    for (size_t i = 0; i < width; i++)
        for (size_t b = 0; b < sizeof(double); b++)
            shuffled_[b * width + i] = raw[i * sizeof(double) + b];
    isal_zstream z;
    isal_deflate_stateless_init(&z);
    z.level = 1;
    z.level_buf = room_.get();
    z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    z.gzip_flag = IGZIP_ZLIB;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = shuffled_.data();
    z.avail_in = static_cast<uint32_t>(bytes);
    z.next_out = deflated_.data();
    z.avail_out = static_cast<uint32_t>(deflated_.size());
    if (isal_deflate_stateless(&z) != COMP_OK)
        return nullptr;
    deflated_.resize(z.total_out);
    return &deflated_;
}
