/*
 * framebatch: snapshot frames gathered into batches (see framebatch.h).
 *
 * A batched run takes each buffer's room for a full batch before the first
 * frame and keeps it, emptied, from one batch to the next, so a frame is one
 * copy per variable into memory already there; held frames grow their
 * buffers as they come.
 */
#include "layout/framebatch.h"

#include "errtxt.h"

#include <algorithm>
#include <new>

void FrameBatcher::Select(size_t slots, int npoints, const char *resname)
{
    frames_.assign(slots, {});
    frame_ = npoints > 0 ? static_cast<size_t>(npoints) : 0;
    first_ = count_ = 0;
    resname_ = resname;
}

bool FrameBatcher::Batch(size_t slots, int npoints, int most, Sink sink, const char *resname)
{
    Select(slots, npoints, resname);
    most_ = std::max(most, 1);
    sink_ = std::move(sink);
    const size_t per_frame = frame_ * slots * sizeof(double);
    if (per_frame == 0) { // nothing to gather: no snapshot variable, or no node
        batch_ = 1;
        return true;
    }
    batch_ = static_cast<int>(std::clamp<size_t>(BATCH_BYTES / per_frame, 1, static_cast<size_t>(most_)));
    try {
        for (std::vector<double> &f : frames_)
            f.reserve(frame_ * static_cast<size_t>(batch_));
    } catch (const std::bad_alloc &) {
        error("not enough memory for the snapshots of %s", resname_);
        return false;
    }
    return true;
}

void FrameBatcher::Hold(size_t slots, int npoints, const char *resname)
{
    Select(slots, npoints, resname);
    batch_ = 0;
    sink_ = nullptr;
}

bool FrameBatcher::Take(std::span<const double *const> frame)
{
    if (frames_.empty() || frame_ == 0)
        return true;
    try {
        for (size_t s = 0; s < frames_.size(); s++)
            frames_[s].insert(frames_[s].end(), frame[s], frame[s] + frame_);
    } catch (const std::bad_alloc &) {
        error("not enough memory for the snapshots of %s", resname_);
        return false;
    }
    count_++;
    if (batch_ == 0 || (count_ < batch_ && first_ + count_ < most_))
        return true;
    return Flush();
}

FrameBatch FrameBatcher::Gathered() const
{
    FrameBatch batch;
    batch.first = first_;
    batch.count = count_;
    for (const std::vector<double> &f : frames_)
        batch.frames.emplace_back(f);
    return batch;
}

bool FrameBatcher::Flush()
{
    if (batch_ == 0 || count_ == 0)
        return true;
    const FrameBatch batch = Gathered();
    first_ += count_;
    count_ = 0;
    const bool written = sink_(batch);
    for (std::vector<double> &f : frames_)
        f.clear();
    return written;
}

FrameBatch FrameBatcher::Held() const { return Gathered(); }
