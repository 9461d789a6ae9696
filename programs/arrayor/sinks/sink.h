/*
 * sink: one output file being written, whatever its format.
 *
 * A conversion reads its results file once and writes as it reads, so a
 * sink is driven by the reader's progress, a step at each stage, and is
 * fed by the run's layout (runlayout.h), never by the reader's record:
 *
 *   Open           the file is created aside (outfile.h) and the static
 *                  variables are written;
 *   BeginDynamic   the dynamic header has been read: every dynamic
 *                  variable is known, with the counts of records promised
 *                  and bounded by what the input can hold; the sink lays
 *                  the variables out and says how it takes the frames;
 *   Frames         a batch of snapshot frames, as spans (framebatch.h),
 *                  the batches in order, each frame once;
 *   FinishDynamic  the reading is done: the layout has the counts found and
 *                  the time series and buoy motion as spans; a sink that
 *                  takes its frames at the end is given them all here;
 *   Commit         the complete file takes its name, told how the run
 *                  ended;
 *   Abort          the file is given up and its name keeps what it held.
 *
 * A static run goes Open, Commit; a dynamic one Open, BeginDynamic, Frames
 * for each batch, FinishDynamic, Commit.  The layout given to Open is the
 * one every later step is given, and outlives the sink's steps.  Every step
 * returns false once the conversion cannot go on, after reporting why in
 * one line; the caller then calls no other step, and the file is given up
 * by Abort or by the sink's destructor, which gives up a file never
 * committed.  The last writes, flushes and closes of a file are made before
 * its commit, so a failure there leaves the name with its old bytes.
 *
 * Each format is one implementation of this class in files of its own
 * (sinks/level4/, sinks/hdf5/), made through the table of formats
 * (formats.h).  A format built as a module of its own (one that needs a
 * large library) gives its sinks through two functions, below; the program
 * refuses a module made for another version of this interface.  What the
 * formats share is here: opening the output aside and committing it, with
 * their messages.
 */
#pragma once

#include "layout/framebatch.h"
#include "layout/runlayout.h"
#include "outfile.h"

#include <string>

/* The version of this interface and of what it hands over (the layout, the
 * batches).  A change to any of them that a module built before it would
 * misread takes the next number. */
inline constexpr int SINK_INTERFACE = 1;

// How a sink takes the snapshot frames.
enum class FrameTaking {
    batches, // as they come, batch by batch
    at_end,  // all of them held until the reading is done, then given to FinishDynamic
};

class Sink {
  public:
    Sink() = default;
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    // Each implementation's destructor gives up a file never committed.
    virtual ~Sink() = default;

    /* Creates the file aside for `target` and writes the static variables
     * of `layout` (layout.facts.source is the name messages give). */
    virtual bool Open(const OutputTarget &target, const RunLayout &layout) = 0;
    // Lays out the dynamic variables, and says how the frames are to come.
    virtual bool BeginDynamic(const RunLayout &layout, FrameTaking *taking) = 0;
    // Takes a batch of frames.
    virtual bool Frames(const FrameBatch &batch) = 0;
    // After the reading: layout.found and the series are set; `held` is
    // every frame when they were taken at the end, else null.
    virtual bool FinishDynamic(const RunLayout &layout, const FrameBatch *held) = 0;
    /* Completes the file and gives it its name.  `ending` is the line that
     * says how a run cut short ended, empty for a whole run. */
    virtual bool Commit(const std::string &ending) = 0;
    // Gives the file up: nothing is left of it, and its name keeps what it
    // held.  Nothing to do after a Commit.
    virtual void Abort() = 0;
};

/* What a format's module defines (formats.h): the version of this
 * interface it was built with, and a new sink of its format `format` (the
 * format's option, "v7.3") for one conversion, owned by the caller; null
 * when memory cannot be had or the module has no such format. */
extern "C" int ArrayorSinkInterface();
extern "C" Sink *ArrayorMakeSink(const char *format, bool compress);

// Creates the output aside for `target`; false after reporting why.
bool OpenAside(OutputFile &file, const OutputTarget &target);

/* Closes the output and gives it its name; false after reporting why.  A
 * failure once the name is given (closing its folder) cannot take the file
 * back: it is reported as such, and fails all the same. */
bool CommitAside(OutputFile &file);
