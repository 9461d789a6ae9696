/*
 * chunkdeflate: chunks shuffled and deflated for writing as stored (see
 * chunkdeflate.h).
 */
#include "sinks/hdf5/chunkdeflate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include <isa-l/igzip_lib.h>

namespace {

/* Shuffles a chunk of width doubles, whose first n are `values` and the
 * rest `fill`, into out: the first bytes of every value, then the second
 * bytes, and so on, as the shuffle filter stores them.  Eight values at a
 * time are an 8 x 8 matrix of bytes, transposed in three rounds of
 * exchanges in 64-bit words (bytes, then pairs, then fours). */
void Shuffle(const double *values, size_t n, size_t width, double fill, unsigned char *out)
{
    auto value = [&](size_t i) { return i < n ? values[i] : fill; };
    size_t i = 0;
    for (; i + 8 <= width; i += 8) {
        uint64_t x[8];
        if (i + 8 <= n) {
            std::memcpy(x, values + i, sizeof x);
        } else {
            for (size_t r = 0; r < 8; r++) {
                const double v = value(i + r);
                std::memcpy(&x[r], &v, 8);
            }
        }
        for (unsigned s : {1u, 2u, 4u}) {
            const uint64_t low = s == 1 ? 0x00FF00FF00FF00FFull : s == 2 ? 0x0000FFFF0000FFFFull : 0x00000000FFFFFFFFull;
            for (unsigned r = 0; r < 8; r++) {
                if ((r & s) != 0)
                    continue;
                const uint64_t t = ((x[r] >> (8 * s)) ^ x[r + s]) & low;
                x[r + s] ^= t;
                x[r] ^= t << (8 * s);
            }
        }
        for (size_t b = 0; b < 8; b++)
            std::memcpy(out + b * width + i, &x[b], 8);
    }
    for (; i < width; i++) {
        const double v = value(i);
        unsigned char raw[8];
        std::memcpy(raw, &v, 8);
        for (size_t b = 0; b < sizeof(double); b++)
            out[b * width + i] = raw[b];
    }
}

} // namespace

bool ChunkBytes::Reserve(size_t n)
{
    size_ = 0;
    if (n <= room_)
        return true;
    data_.reset(new (std::nothrow) unsigned char[n]);
    room_ = data_ != nullptr ? n : 0;
    return data_ != nullptr;
}

bool ChunkDeflater::Deflate(const double *values, size_t n, size_t width, double fill, ChunkBytes *out)
{
    const size_t bytes = width * sizeof(double);
    if (bytes > UINT32_MAX / 2)
        return false;
    if (room_ == nullptr) {
        room_.reset(new (std::nothrow) unsigned char[ISAL_DEF_LVL1_DEFAULT]);
        if (room_ == nullptr)
            return false;
    }
    // Room for a chunk that does not compress: stored blocks and the zlib frame.
    try {
        shuffled_.resize(bytes);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!out->Reserve(bytes + bytes / 2 + 1024))
        return false;
    Shuffle(values, std::min(n, width), width, fill, shuffled_.data());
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
    z.next_out = out->data();
    z.avail_out = static_cast<uint32_t>(out->room());
    if (isal_deflate_stateless(&z) != COMP_OK)
        return false;
    out->Resize(z.total_out);
    return true;
}

ChunkDeflaters::~ChunkDeflaters()
{
    worker_.Stop([this] {
        {
            std::lock_guard<std::mutex> held(lock_);
            stop_ = true;
        }
        go_.notify_one();
    });
}

// Deflates sources from .. to - 1 into their chunks with deflater.
bool ChunkDeflaters::Run(ChunkDeflater &deflater, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++) {
        const ChunkSource &source = sources_[i];
        if (!deflater.Deflate(source.values, source.n, width_, fill_, &chunks_[i]))
            return false;
    }
    return true;
}

// The worker: deflates its share of each call until it is stopped.
void ChunkDeflaters::Work()
{
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        go_.wait(held, [this] { return pending_ || stop_; });
        if (stop_)
            return;
        held.unlock();
        const bool ok = Run(theirs_, from_, to_);
        held.lock();
        their_ok_ = ok;
        pending_ = false;
        done_.notify_one();
    }
}

bool ChunkDeflaters::Deflate(std::span<const ChunkSource> sources, size_t width, double fill)
{
    sources_ = sources;
    width_ = width;
    fill_ = fill;
    try {
        if (chunks_.size() < sources.size())
            chunks_.resize(sources.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    // A worker, once, where a second thread may be had.
    if (!tried_ && sources.size() >= 2) {
        tried_ = true;
        (void)worker_.Start([this] { Work(); }); // none: this thread does it all
    }
    if (sources.size() < 2 || !worker_.running())
        return Run(mine_, 0, sources.size());
    // The worker takes the second half, this thread the first.
    const size_t half = sources.size() / 2;
    {
        std::lock_guard<std::mutex> held(lock_);
        from_ = half;
        to_ = sources.size();
        pending_ = true;
    }
    go_.notify_one();
    const bool ok = Run(mine_, 0, half);
    std::unique_lock<std::mutex> held(lock_);
    done_.wait(held, [this] { return !pending_; });
    return ok && their_ok_;
}
