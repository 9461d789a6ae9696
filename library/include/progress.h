/*
 * progress: one line on standard error that shows how far a long reading
 * has come.
 *
 * A conversion of a large run reads for tens of seconds.  When standard
 * error is a terminal, a ProgressLine shows, once the reading has taken
 * about a second, how much of the input has been read (a share of the
 * file when its size is known), how many records were found and the rate,
 * redrawn in place a few times a second, and removes it when the reading
 * ends or another diagnostic line is written (errtxt.h clears it first), so
 * what stays on the screen is as without it.  When standard error is not a
 * terminal it shows nothing, and logs and batches stay as they are.
 *
 * Tick is meant to be called for every record (ReadEvents::progress does):
 * it looks at the clock only every few hundred calls.
 */
#pragma once

#include "results.h"

#include <chrono>
#include <string>

class ProgressLine {
  public:
    // For the input `in`, named `name` in the line; shows nothing unless
    // standard error is a terminal.
    ProgressLine(const ResultsInput *in, const char *name);
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;
    ~ProgressLine(); // clears the line

    // Whether the line may be shown at all (standard error is a terminal).
    bool active() const { return active_; }
    // Another record found, `records` in all.
    void Tick(long long records)
    {
        if (active_ && ++calls_ % 256 == 0)
            Show(records);
    }
    // Removes the line, if one is shown.
    void Clear();

  private:
    void Show(long long records);

    const ResultsInput *in_;
    std::string name_;
    bool active_ = false;
    bool shown_ = false;
    unsigned calls_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};
