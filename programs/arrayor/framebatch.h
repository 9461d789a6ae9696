/*
 * framebatch: snapshot frames gathered into batches for a format to write.
 *
 * The reader hands the snapshot frames over one at a time, each with one
 * value per node of every quantity in the record's current arrays.  A
 * format stores a snapshot variable (nodes x snapshots, column by column)
 * as the frames of one quantity one after another, so writing each frame of
 * each variable by itself would cost a write, or an extension of a dataset,
 * per frame and variable.  Instead the frames are gathered: each snapshot
 * variable gets a buffer of its own in which the frames follow one another,
 * which is then exactly the stretch of that variable's elements from the
 * batch's first frame on, and the format writes a whole batch of every
 * variable at once.
 *
 * A batch is handed over to the format (the sink) when it holds BATCH_BYTES
 * of frames, all the variables together, or when it reaches the last frame
 * the format expects, whichever comes first; Flush hands over the frames
 * gathered after the last batch (a run whose frames stop before the last
 * one expected).  Memory is thus one batch whatever the number of
 * snapshots, and it is taken once, before the first frame, so that a run
 * whose batch cannot be had fails at the start with one line.
 *
 * One batch size, 4 MiB, serves every format.  On a large run (2000
 * nodes, 2341 snapshots of 16 quantities, 630 MB of data) it is as fast as
 * any for both formats.  Larger batches gain nothing, as the writes are
 * large already and a version 7.3 file's extensions few, and cost their
 * memory and the time of touching it: 32 MiB took a sixth more processor
 * time for a Level 4 file and a twenty-fifth more for a version 7.3 file,
 * and 28 MiB more memory.  Smaller ones make a Level 4 file's writes, each
 * after a seek, short enough to cost a few percent.
 *
 * A format that cannot write any frame before the reading is done (a Level
 * 4 file going to a pipe, or read from an input of unknown size) asks
 * for every frame to be held instead: the buffers grow with the frames,
 * nothing is handed over, and the format reads them at the end.
 *
 * The frames come in order, each once (frame k after frames 0 .. k-1), as
 * the reader hands them over.  Every function returns false once the
 * conversion cannot go on: memory that cannot be had is reported here, a
 * failed write by the sink.
 */
#pragma once

#include "results.h"
#include "variables.h"

#include <cstddef>
#include <functional>
#include <vector>

class FrameBatcher {
  public:
    // Memory for a batch of frames, all the snapshot variables together.
    static constexpr size_t BATCH_BYTES = size_t{4} << 20;

    /* Writes frames first .. first + count - 1 of every snapshot variable
     * from Frames(s); false once the conversion cannot go on (after
     * reporting why). */
    using Sink = std::function<bool(int first, int count)>;

    /* Gets ready to gather the frames of the snapshot variables among vars
     * (their order is that of Variable::snapshot), npoints values each, for
     * `sink`; at most `most` frames are expected.  False when memory for a
     * batch cannot be had, after reporting it for the run `resname`. */
    bool Batch(const std::vector<Variable> &vars, int npoints, int most, Sink sink, const char *resname);

    // Gets ready to hold every frame of the snapshot variables among vars
    // until the end instead.
    void Hold(const std::vector<Variable> &vars, int npoints, const char *resname);

    // Takes the next frame from the record's current arrays.
    bool Take(const Result *res);

    // Hands over the frames gathered and not handed over yet, if any.
    bool Flush();

    // The snapshot variables, and the frames gathered of variable s: a
    // batch's, or every frame when they are held.
    size_t Variables() const { return quantities_.size(); }
    const std::vector<double> &Frames(size_t s) const { return frames_[s]; }
    // The first frame not handed over yet.
    int First() const { return first_; }

  private:
    void Select(const std::vector<Variable> &vars, int npoints, const char *resname);

    std::vector<size_t> quantities_;         // each snapshot variable's quantity row
    std::vector<std::vector<double>> frames_; // its frames gathered
    size_t frame_ = 0;                        // values of a frame (the nodes)
    int batch_ = 0;                           // frames in a full batch; 0 when they are held
    int most_ = 0;                            // frames expected
    int first_ = 0, count_ = 0;               // first frame gathered, and how many
    Sink sink_;
    const char *resname_ = "";
};
