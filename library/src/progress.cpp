/*
 * progress: the progress line of a long reading (see progress.h).
 *
 * The line is drawn with a carriage return and cleared to the end with the
 * terminal's "erase in line" sequence, which every terminal in use today
 * understands.  Only one line is shown at a time in a process: the line
 * shown registers itself with errtxt, which clears it before it writes a
 * diagnostic line.
 */
#include "progress.h"

#include "errtxt.h"

#include <cstdio>
#include <unistd.h>

namespace {

// Seconds before the line first shows, and between redraws.
constexpr double FIRST_SHOWN = 1.0;
constexpr double REDRAWN = 0.25;

// The line shown, for errtxt to clear before a diagnostic line.
ProgressLine *shown = nullptr;

void ClearShown()
{
    if (shown != nullptr)
        shown->Clear();
}

// Bytes as text: "812 kB", "1.2 GB".
std::string Bytes(double n)
{
    const char *const units[] = {"B", "kB", "MB", "GB", "TB"};
    int u = 0;
    while (n >= 1000 && u < 4) {
        n /= 1000;
        u++;
    }
    char text[32];
    std::snprintf(text, sizeof text, n < 10 && u > 0 ? "%.1f %s" : "%.0f %s", n, units[u]);
    return text;
}

} // namespace

ProgressLine::ProgressLine(const ResultsInput *in, const char *name)
    : in_(in), name_(name != nullptr ? name : ""), active_(in != nullptr && isatty(STDERR_FILENO) == 1)
{
    start_ = last_ = std::chrono::steady_clock::now();
}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Show(long long records)
{
    const auto now = std::chrono::steady_clock::now();
    const double since_start = std::chrono::duration<double>(now - start_).count();
    if (since_start < FIRST_SHOWN || std::chrono::duration<double>(now - last_).count() < REDRAWN)
        return;
    last_ = now;
    const long long read = ResultsInputFileOffset(in_), size = ResultsInputFileSize(in_);
    std::string line = std::string(ProgramName()) + ": " + name_ + ": ";
    if (size > 0) {
        char share[16];
        std::snprintf(share, sizeof share, "%.0f%%", 100.0 * static_cast<double>(read) / static_cast<double>(size));
        line += std::string(share) + " of " + Bytes(static_cast<double>(size)) + " read";
    } else {
        line += Bytes(static_cast<double>(read)) + " read";
    }
    line += ", " + std::to_string(records) + " records, " + Bytes(static_cast<double>(read) / since_start) + "/s";
    // Writes to a terminal; what they say is not worth a check.
    (void)std::fprintf(stderr, "\r%s\033[K", line.c_str());
    (void)std::fflush(stderr);
    shown_ = true;
    shown = this;
    SetBeforeMessage(ClearShown);
}

void ProgressLine::Clear()
{
    if (!shown_)
        return;
    (void)std::fputs("\r\033[K", stderr);
    (void)std::fflush(stderr);
    shown_ = false;
    if (shown == this) {
        shown = nullptr;
        SetBeforeMessage(nullptr);
    }
}
