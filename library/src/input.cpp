/*
 * input: the reader's byte-level input (see input.h).
 */
#include "input.h"

#include "errtxt.h"
#include "results.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <unistd.h>

namespace {

// Set by SetResultsName: the name of the file being read, or "".
std::string results_name;

// Set by SetResultsMemoryLimit; 0 means the machine's physical memory.
unsigned long long memory_limit = 0;

} // namespace

void SetResultsMemoryLimit(unsigned long long bytes) { memory_limit = bytes; }

void SetResultsName(const char *name) { results_name = name != nullptr ? name : ""; }

namespace detail {

namespace {

// The reading under way on this thread, innermost first.
thread_local const ReadingScope *current = nullptr;

// The name the messages of this thread's reading carry.
const std::string &Name() { return current != nullptr ? current->name : results_name; }

// Hands a message to error() and keeps it where the reading keeps its reason.
void Say(const std::string &line)
{
    if (current != nullptr && current->reason != nullptr) {
        try {
            *current->reason = line;
        } catch (const std::bad_alloc &) {
            current->reason->clear(); // the line itself still goes out
        }
    }
    error("%s", line.c_str());
}

} // namespace

std::string DefaultResultsName() { return results_name; }

ReadingScope::ReadingScope(const std::string &name_, std::string *reason_, unsigned long long memory_limit_)
    : name(name_), reason(reason_), memory_limit(memory_limit_), outer(current)
{
    current = this;
}

ReadingScope::~ReadingScope() { current = outer; }

// error(), with the name of the file being read before the message.
void Report(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    Say(Name().empty() ? std::string(text) : Name() + ": " + text);
}

/* error() for damage: "<name> is damaged: <text>" ("results file is
 * damaged: ..." without a name), the words of a damaged run found later. */
void ReportDamage(const std::string &text)
{
    Say((Name().empty() ? std::string("results file") : Name()) + " is damaged: " + text);
}

/* A refusal of what the file holds.  Compressed data is inflated on to its
 * check first, since damage anywhere in a member shows only there: when the
 * check fails or the data does not inflate, the refusal was damage, and the
 * line says so before the refusal's own words. */
void Refuse(ResultsInput *in, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (!in->Plain())
        (void)SkipToEnd(in); // damage found there is said below
    if (in->Damaged() && !in->ReadFailed())
        ReportDamage(StreamProblem(in) + "; the damaged data read as: " + text);
    else
        Report("%s", text);
}

double DecodeDouble(const unsigned char *p)
{
    uint64_t u = 0;
    for (int i = 7; i >= 0; i--)
        u = (u << 8) | p[i];
    return std::bit_cast<double>(u);
}

int32_t DecodeInt(const unsigned char *p)
{
    uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(u);
}

// Turns n little-endian doubles in place into host doubles.
void DecodeDoubles(double *values, size_t n)
{
    if constexpr (std::endian::native != std::endian::little) {
        unsigned char *p = reinterpret_cast<unsigned char *>(values);
        for (size_t i = 0; i < n; i++)
            values[i] = DecodeDouble(p + 8 * i);
    } else {
        (void)values;
        (void)n;
    }
}

/* Reads up to n bytes.  Returns the number read, or -1 on a read error of
 * the stream (a damaged compressed stream, an I/O error), which
 * StreamError describes.  The end of the data is not an error: it gives a
 * short count. */
long long ReadQuietly(ResultsInput *in, void *buf, size_t n) { return in->Read(buf, n); }

/* What went wrong with the stream, and where it was found.  A stream opened
 * by the caller with gzopen has zlib put the stream's name first ("run.dat:
 * ", or "<fd:3>: " for a stream it did not open); with the file's name set,
 * that name is given once, before the whole message. */
std::string StreamProblem(ResultsInput *in)
{
    const std::string &name = Name();
    std::string text = in->ErrorText(!name.empty());
    if (!name.empty()) {
        const std::string named = name + ": ";
        if (text.compare(0, named.size(), named) == 0)
            text.erase(0, named.size());
        else if (text.compare(0, 4, "<fd:") == 0 && text.find(">: ") != std::string::npos)
            text.erase(0, text.find(">: ") + 3);
    }
    return text + FoundAt(in);
}

// The message for the stream's read error.
std::string StreamError(ResultsInput *in) { return "error reading results file: " + StreamProblem(in); }

/* Where damage or a read error was found, for the end of a message: " (found
 * at byte N of the compressed file)"; "" when not known. */
std::string FoundAt(ResultsInput *in)
{
    const long long at = in->FailedAt();
    if (at < 0)
        return "";
    return " (found at byte " + std::to_string(at) + (in->Plain() ? " of the file)" : " of the compressed file)");
}

// "offset N of the inflated data", or of the file when it is read as it is.
std::string OffsetText(ResultsInput *in, long long at)
{
    return "offset " + std::to_string(at) + (in->Plain() ? " of the file" : " of the inflated data");
}

// ReadQuietly, reporting a read error through error().
long long ReadUpTo(ResultsInput *in, void *buf, size_t n)
{
    const long long got = ReadQuietly(in, buf, n);
    if (got < 0)
        Report("%s", StreamError(in).c_str());
    return got;
}

// Offset of the stream in the uncompressed data, for messages.
long long Where(ResultsInput *in) { return in->Tell(); }

/* Reads exactly n bytes of the named part of the file; reports a file cut
 * short with the offset and the expected and found sizes. */
bool ReadExact(ResultsInput *in, void *buf, size_t n, const char *what)
{
    long long at = Where(in);
    long long got = ReadUpTo(in, buf, n);
    if (got < 0)
        return false;
    if (static_cast<size_t>(got) != n) {
        Report("results file cut short in the %s at %s: expected %zu bytes, found %lld", what,
               OffsetText(in, at).c_str(), n, got);
        return false;
    }
    return true;
}

bool ReadInt(ResultsInput *in, int *value, const char *what)
{
    unsigned char b[4];
    if (!ReadExact(in, b, 4, what))
        return false;
    *value = DecodeInt(b);
    return true;
}

bool ReadDouble(ResultsInput *in, double *value, const char *what)
{
    unsigned char b[8];
    if (!ReadExact(in, b, 8, what))
        return false;
    *value = DecodeDouble(b);
    return true;
}

bool ReadByte(ResultsInput *in, int *value, const char *what)
{
    signed char b;
    if (!ReadExact(in, &b, 1, what))
        return false;
    *value = b;
    return true;
}

// The machine's physical memory in bytes (a bound on what may be taken).
unsigned long long PhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0)
        return ULLONG_MAX;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(size);
}

// The limit set for this thread's reading, else the default; 0 for none.
unsigned long long SetLimit()
{
    return current != nullptr && current->memory_limit != 0 ? current->memory_limit : memory_limit;
}

unsigned long long MemoryLimit()
{
    const unsigned long long limit = SetLimit();
    return limit != 0 ? limit : PhysicalMemory();
}

// The end of a message saying that something needs more bytes than allowed.
std::string Beyond()
{
    const unsigned long long limit = SetLimit();
    if (limit == 0)
        return "more than this machine has";
    return "more than the reader's limit of " + std::to_string(limit) + " bytes";
}

/* Reads n bytes into a buffer that grows as the data arrives, so a declared
 * length larger than the file never becomes an allocation.  Data beyond the
 * memory limit is refused as it arrives. */
bool ReadGrowing(ResultsInput *in, std::string *out, size_t n, const char *what, unsigned long long held)
{
    long long at = Where(in);
    out->clear();
    while (out->size() < n) {
        size_t piece = std::min(n - out->size(), CHUNK);
        size_t old = out->size();
        if (old + piece > MemoryLimit()) {
            Refuse(in, "the %s of %zu bytes is %s", what, n, Beyond().c_str());
            return false;
        }
        if (held > MemoryLimit() - (old + piece)) {
            Refuse(in, "the %s of %zu bytes, which with the %llu bytes the header holds before it, is %s", what, n, held,
                   Beyond().c_str());
            return false;
        }
        out->resize(old + piece);
        long long got = ReadUpTo(in, out->data() + old, piece);
        if (got < 0)
            return false;
        if (static_cast<size_t>(got) != piece) {
            Report("results file cut short in the %s at %s: expected %zu bytes, found %zu", what,
                   OffsetText(in, at).c_str(), n, old + static_cast<size_t>(got));
            return false;
        }
    }
    return true;
}

// n little-endian int32 values, read as they arrive.
bool ReadInts(ResultsInput *in, std::vector<int> *out, int n, const char *what, unsigned long long held)
{
    std::string bytes;
    if (!ReadGrowing(in, &bytes, static_cast<size_t>(n) * 4, what, held))
        return false;
    out->resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        (*out)[static_cast<size_t>(i)] = DecodeInt(reinterpret_cast<const unsigned char *>(bytes.data()) + 4 * i);
    return true;
}

/* Passes over n bytes of a record body; returns the number of bytes found,
 * or -1 on a read error (not reported). */
long long Skip(ResultsInput *in, size_t n) { return in->Skip(static_cast<long long>(n)); }

bool SkipToEnd(ResultsInput *in)
{
    long long got;
    while ((got = Skip(in, CHUNK)) == static_cast<long long>(CHUNK))
        ;
    return got >= 0;
}

} // namespace detail
