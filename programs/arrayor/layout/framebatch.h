/*
 * framebatch: snapshot frames gathered into batches for a format to write.
 *
 * The reader hands the snapshot frames over one at a time, each with one
 * value per node of every snapshot variable.  A format stores a snapshot
 * variable (nodes x snapshots, column by column) as the frames of one
 * quantity one after another, so writing each frame of each variable by
 * itself would cost a write, or an extension of a dataset, per frame and
 * variable.  Instead the frames are gathered: each snapshot variable (each
 * slot of the layout, runlayout.h) gets a buffer of its own in which the
 * frames follow one another, which is then exactly the stretch of that
 * variable's elements from the batch's first frame on, and the format
 * writes a whole batch of every variable at once.  A batch is handed over
 * as spans (FrameBatch), one per slot.
 *
 * A batch is handed over to the format when it holds BATCH_BYTES of
 * frames, all the variables together, or when it reaches the last frame
 * the layout expects, whichever comes first; Flush hands over the frames
 * gathered after the last batch (a run whose frames stop before the last
 * one expected).  Memory is thus one batch whatever the number of
 * snapshots, and it is taken once, before the first frame, so that a run
 * whose batch cannot be had fails at the start with one line.
 *
 * One batch size, 4 MiB, serves every format.  On a large run (2000
 * nodes, 2341 snapshots of 16 quantities, 630 MB of data) it is as fast as
 * any.  Larger batches gain nothing, as the writes are large already and
 * an HDF5 file's extensions few, and cost their memory and the time of
 * touching it: 32 MiB took a sixth more processor time for a Level 4 file
 * and a twenty-fifth more for a version 7.3 file, and 28 MiB more memory.
 * Smaller ones make a Level 4 file's writes, each after a seek, short
 * enough to cost a few percent.
 *
 * A format that cannot write any frame before the reading is done (a Level
 * 4 file going to a pipe, or read from an input of unknown size) asks for
 * every frame to be held instead: the buffers grow with the frames,
 * nothing is handed over, and the format takes them all at the end
 * (Held).
 *
 * The frames come in order, each once (frame k after frames 0 .. k-1), as
 * the reader hands them over.  Every function returns false once the
 * conversion cannot go on: memory that cannot be had is reported here, a
 * failed write by the format.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

// Frames first .. first + count - 1 of every snapshot variable.
struct FrameBatch {
    int first = 0, count = 0;
    // Per slot: `count` frames of npoints values, one after another.
    std::vector<std::span<const double>> frames;
};

class FrameBatcher {
  public:
    // Memory for a batch of frames, all the snapshot variables together.
    static constexpr size_t BATCH_BYTES = size_t{4} << 20;

    // Writes a batch; false once the conversion cannot go on (after reporting why).
    using Sink = std::function<bool(const FrameBatch &batch)>;

    /* Gets ready to gather frames of `slots` snapshot variables, npoints
     * values each, for `sink`; at most `most` frames are expected.  False
     * when memory for a batch cannot be had, after reporting it for the run
     * `resname`. */
    bool Batch(size_t slots, int npoints, int most, Sink sink, const char *resname);

    // Gets ready to hold every frame of `slots` snapshot variables until the end instead.
    void Hold(size_t slots, int npoints, const char *resname);

    // Takes the next frame: one pointer per slot, to npoints values.
    bool Take(std::span<const double *const> frame);

    // Hands over the frames gathered and not handed over yet, if any.
    bool Flush();

    // Every frame held (Hold), from frame 0.
    FrameBatch Held() const;

  private:
    void Select(size_t slots, int npoints, const char *resname);
    FrameBatch Gathered() const;

    std::vector<std::vector<double>> frames_; // per slot: its frames gathered
    size_t frame_ = 0;                        // values of a frame (the nodes)
    int batch_ = 0;                           // frames in a full batch; 0 when they are held
    int most_ = 0;                            // frames expected
    int first_ = 0, count_ = 0;               // first frame gathered, and how many
    Sink sink_;
    const char *resname_ = "";
};
