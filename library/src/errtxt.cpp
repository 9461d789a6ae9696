/*
 * errtxt: the two diagnostic routines shared by both programs.
 *
 * The program's name is held in a string of this module's own, so that a
 * name built at run time (and gone when its builder returns) still heads
 * every later line.
 */
#include "errtxt.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Made on first use, so a diagnostic from another module's start-up finds it.
std::string &Name()
{
    static std::string name = "results";
    return name;
}

} // namespace

void SetProgramName(const char *name)
{
    if (name == nullptr)
        return;
    try {
        Name() = name;
    } catch (const std::bad_alloc &) {
        // The old name stays: a line headed by it beats no line at all.
    }
}

const char *ProgramName() { return Name().c_str(); }

namespace {

void (*before_message)() = nullptr;

// The caller's sink and its context; null for standard error.
DiagnosticSink sink = nullptr;
void *sink_context = nullptr;

void vdiagnostic(const char *format, va_list ap)
{
    if (sink != nullptr) {
        // The caller's alone: nothing written, nothing of the caller's flushed.
        char text[2048];
        std::vsnprintf(text, sizeof text, format, ap);
        sink(sink_context, text);
        return;
    }
    if (before_message != nullptr)
        before_message();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", Name().c_str());
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

void SetBeforeMessage(void (*before)()) { before_message = before; }

void SetDiagnosticSink(DiagnosticSink to, void *context)
{
    sink = to;
    sink_context = context;
}

void error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vdiagnostic(format, ap);
    va_end(ap);
}

std::string Printable(std::string_view bytes, bool keep_high)
{
    std::string shown;
    for (const char byte : bytes) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && (c < 0x7f || (keep_high && c > 0x7f))) {
            shown += byte;
        } else {
            shown += '\\';
            for (int shift : {6, 3, 0})
                shown += static_cast<char>('0' + ((c >> shift) & 7));
        }
    }
    return shown;
}

bool StandardOutputWritten()
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    error("could not write to standard output: %s", std::strerror(errno != 0 ? errno : EIO));
    return false;
}
