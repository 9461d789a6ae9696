/*
 * threads: the one way the library and its programs start a thread.
 *
 * Work runs beside the program's thread in two places: the decoding of a
 * results file (the reader's input fills a ring of pieces ahead of the
 * reader) and the deflating of chunks for arrayor's compressed HDF5
 * formats.  Both ask here whether a second thread may be had and start it
 * here, so both follow one policy:
 *
 *  - a second thread only where the build allows it (the CMake option
 *    RESULTS_THREADS, on by default; off builds for one thread) and the
 *    process may run on more than one core (its affinity mask, as
 *    `taskset -c 0` sets it; asked once, when first needed, and kept);
 *  - every signal blocked in the new thread, so that signals are taken by
 *    the program's thread, which holds them around a commit of outputs and
 *    runs the handler that removes temporaries (outfile.h);
 *  - a thread that cannot be had is no failure: the caller does the work
 *    on its own thread, with the same results.
 *
 * What the thread does, and how it is told to stop, is its owner's: Stop
 * runs the owner's way of telling it, then waits for it to end.  A thread
 * is stopped before its owner goes; the destructor waits for one still
 * running, which must then be on its way out already.
 *
 * Which calls may come from which thread: all of these from any thread,
 * but a BackgroundThread from the one thread that owns it.
 */
#pragma once

#include <functional>
#include <thread>

// The cores this process may run on, asked once (at least 1).
int ProcessCores();

// Whether this build runs work on threads of its own (RESULTS_THREADS).
bool ThreadsInBuild();

// Whether work may go to a second thread: the build allows it and the
// process may run on more than one core.
bool SecondThreadAllowed();

class BackgroundThread {
  public:
    BackgroundThread() = default;
    BackgroundThread(const BackgroundThread &) = delete;
    BackgroundThread &operator=(const BackgroundThread &) = delete;
    ~BackgroundThread();

    /* Starts `work` on a new thread with every signal blocked, the mask of
     * the calling thread left as it was.  False, with nothing started, when
     * a second thread is not allowed (SecondThreadAllowed) or cannot be
     * had, or one is running already. */
    bool Start(std::function<void()> work);

    // Runs `tell` (which makes the work return), then waits for the thread
    // to end.  Nothing when none is running.
    void Stop(const std::function<void()> &tell);

    bool running() const { return thread_.joinable(); }

  private:
    std::thread thread_;
};
