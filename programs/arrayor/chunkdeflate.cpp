/*
 * chunkdeflate: chunks shuffled and deflated for writing as stored (see
 * chunkdeflate.h).
 */
#include "chunkdeflate.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <system_error>

#include <isa-l/igzip_lib.h>

namespace {

/* Shuffles width doubles into out: the first bytes of every value, then
 * the second bytes, and so on, as the shuffle filter stores them.  Eight
 * values at a time are an 8 x 8 matrix of bytes, transposed in three
 * rounds of exchanges in 64-bit words (bytes, then pairs, then fours). */
void Shuffle(const double *values, size_t width, unsigned char *out)
{
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(values);
    size_t i = 0;
    for (; i + 8 <= width; i += 8) {
        uint64_t x[8];
        std::memcpy(x, raw + i * 8, sizeof x);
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
    for (; i < width; i++)
        for (size_t b = 0; b < sizeof(double); b++)
            out[b * width + i] = raw[i * sizeof(double) + b];
}

} // namespace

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
    Shuffle(piece_.data(), width, shuffled_.data());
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

ChunkDeflaters::~ChunkDeflaters()
{
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> held(lock_);
        stop_ = true;
    }
    go_.notify_one();
    worker_.join();
}

// Deflates sources from .. to - 1 into their chunks with deflater.
bool ChunkDeflaters::Run(ChunkDeflater &deflater, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++) {
        const ChunkSource &source = (*sources_)[i];
        const std::vector<unsigned char> *chunk = deflater.Deflate(source.values, source.n, width_, fill_);
        if (chunk == nullptr)
            return false;
        chunks_[i].assign(chunk->begin(), chunk->end());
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

/* Starts the worker, once, where the process may use more than one core,
 * with every signal blocked.  False when there is none. */
bool ChunkDeflaters::StartWorker()
{
    if (tried_)
        return worker_.joinable();
    tried_ = true;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        return false;
    sigset_t all, old;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &old) != 0)
        return false;
    try {
        worker_ = std::thread(&ChunkDeflaters::Work, this);
    } catch (const std::system_error &) {
    }
    // Only the mask of this thread changes, and back to what it was.
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return worker_.joinable();
}

bool ChunkDeflaters::Deflate(const std::vector<ChunkSource> &sources, size_t width, double fill)
{
    sources_ = &sources;
    width_ = width;
    fill_ = fill;
    if (chunks_.size() < sources.size())
        chunks_.resize(sources.size());
    if (sources.size() < 2 || !StartWorker())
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
