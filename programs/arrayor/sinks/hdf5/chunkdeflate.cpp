/*
 * chunkdeflate: chunks shuffled and deflated for writing as stored (see
 * chunkdeflate.h).
 */
#include "sinks/hdf5/chunkdeflate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <isa-l/igzip_lib.h>

namespace {

#if defined(__SSE2__)
/* Shuffles 16 values (128 bytes) into the 8 planes of out, 16 bytes each,
 * `stride` bytes apart: four rounds of interleaving in 128-bit registers.
 * Register k first holds values 2k and 2k + 1; after the first round it
 * holds, for each byte b, byte b of both; after the second (pairs of
 * registers) byte b of four values, for b < 4 in one and b >= 4 in the
 * other; after the third, byte b of eight; after the fourth, byte b of all
 * sixteen: plane b. */
void Shuffle16(const double *values, unsigned char *out, size_t stride)
{
    __m128i r[8], t[8];
    for (int k = 0; k < 8; k++) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(values + 2 * k));
        r[k] = _mm_unpacklo_epi8(v, _mm_shuffle_epi32(v, 0x4e)); // the two values' bytes, in turn
    }
    for (int m = 0; m < 4; m++) { // values 4m .. 4m + 3: bytes 0-3, bytes 4-7
        t[2 * m] = _mm_unpacklo_epi16(r[2 * m], r[2 * m + 1]);
        t[2 * m + 1] = _mm_unpackhi_epi16(r[2 * m], r[2 * m + 1]);
    }
    // Values 0-7 (from t[0..3]) and 8-15 (t[4..7]): bytes 0-1, 2-3, 4-5, 6-7.
    for (int h = 0; h < 2; h++)
        for (int half = 0; half < 2; half++) {
            const __m128i a = t[4 * h + half], b = t[4 * h + 2 + half];
            r[4 * h + 2 * half] = _mm_unpacklo_epi32(a, b);
            r[4 * h + 2 * half + 1] = _mm_unpackhi_epi32(a, b);
        }
    for (int k = 0; k < 4; k++) { // planes 2k and 2k + 1: values 0-7, then 8-15
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (2 * k) * stride), _mm_unpacklo_epi64(r[k], r[4 + k]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (2 * k + 1) * stride), _mm_unpackhi_epi64(r[k], r[4 + k]));
    }
}
#endif

/* Shuffles a chunk of width doubles, whose first n are `values` and the
 * rest `fill`, into out: the first bytes of every value, then the second
 * bytes, and so on, as the shuffle filter stores them.  Sixteen values at
 * a time in vector registers where the machine has them, the rest one at a
 * time. */
void Shuffle(const double *values, size_t n, size_t width, double fill, unsigned char *out)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16)
        Shuffle16(values + i, out + i, width);
#endif
    for (; i < width; i++) {
        const double v = i < n ? values[i] : fill;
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

// Takes sources from the shared count and deflates each into its chunk,
// until none is left.
void ChunkDeflaters::Run(ChunkDeflater &deflater)
{
    for (size_t i = next_++; i < sources_.size(); i = next_++) {
        const ChunkSource &source = sources_[i];
        if (!deflater.Deflate(source.values, source.n, source.width, fill_, &chunks_[i]))
            failed_ = true;
    }
}

// The worker: takes part in each call until it is stopped.
void ChunkDeflaters::Work()
{
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        go_.wait(held, [this] { return pending_ || stop_; });
        if (stop_)
            return;
        held.unlock();
        Run(theirs_);
        held.lock();
        pending_ = false;
        done_.notify_one();
    }
}

bool ChunkDeflaters::Deflate(std::span<const ChunkSource> sources, double fill)
{
    sources_ = sources;
    fill_ = fill;
    next_ = 0;
    failed_ = false;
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
    const bool shared = sources.size() >= 2 && worker_.running();
    if (shared) {
        {
            std::lock_guard<std::mutex> held(lock_);
            pending_ = true;
        }
        go_.notify_one();
    }
    Run(mine_);
    if (shared) {
        std::unique_lock<std::mutex> held(lock_);
        done_.wait(held, [this] { return !pending_; });
    }
    return !failed_;
}
