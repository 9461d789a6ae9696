/*
 * input: the reader's byte-level input, private to the library.
 *
 * Every field of a results file is read through these functions: exact
 * reads that report a file cut short with the offset and the expected and
 * found sizes, quiet reads for the dynamic records (whose end is not an
 * error), buffers that grow only as the data arrives, and the memory limit
 * that bounds what the reader takes.  Messages go through Report, which
 * names the file being read (SetResultsName).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "stream.h"

namespace detail {

// Largest piece read at once while a buffer grows with the data.
constexpr size_t CHUNK = size_t{1} << 20;

/* The reading under way on the thread that makes it (ReadResultsFile,
 * ReadResultSnapshot), for as long as it lives: the name its messages
 * carry, where the last of them is kept as the reason of a failure (null:
 * nowhere), and its memory limit.  Scopes nest; without one, messages
 * carry the default name (SetResultsName) and the default limit holds. */
struct ReadingScope {
    ReadingScope(const std::string &name, std::string *reason, unsigned long long memory_limit);
    ReadingScope(const ReadingScope &) = delete;
    ReadingScope &operator=(const ReadingScope &) = delete;
    ~ReadingScope();
    const std::string &name;
    std::string *reason;
    unsigned long long memory_limit; // the reading's own; 0 for the default
    const ReadingScope *outer;
};

// The name SetResultsName set ("" for none).
std::string DefaultResultsName();

// error(), with the name of the file being read before the message, kept
// as the reading's reason too.
void Report(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* A refusal of what the file holds (a format error, a count that cannot be
 * right), reported as Report does; but when compressed data, inflated on
 * to its check, turns out damaged, as "<name> is damaged: <what failed>;
 * the damaged data read as: <the refusal>". */
void Refuse(ResultsInput *in, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Little-endian fields as host values; DecodeDoubles works in place.
double DecodeDouble(const unsigned char *p);
int32_t DecodeInt(const unsigned char *p);
void DecodeDoubles(double *values, size_t n);

/* Reads up to n bytes.  Returns the number read, or -1 on a read error of
 * the stream (a damaged compressed stream, an I/O error), which
 * StreamError describes.  The end of the data is not an error: it gives a
 * short count. */
long long ReadQuietly(ResultsInput *in, void *buf, size_t n);

// What went wrong with the stream ("incorrect data check (found at byte N
// of the compressed file)"), and the message for it as a read error.
std::string StreamProblem(ResultsInput *in);
std::string StreamError(ResultsInput *in);

// " (found at byte N of the compressed file)" for damage or a read error of
// the input, "" when where is not known.
std::string FoundAt(ResultsInput *in);

// "offset N of the inflated data", or "of the file" for a plain file: what
// an offset counts, for messages.
std::string OffsetText(ResultsInput *in, long long at);

// ReadQuietly, reporting a read error.
long long ReadUpTo(ResultsInput *in, void *buf, size_t n);

// Offset of the stream in the uncompressed data, for messages.
long long Where(ResultsInput *in);

// Exactly n bytes (or one field) of the named part of the file; false after
// reporting a file cut short or a read error.
bool ReadExact(ResultsInput *in, void *buf, size_t n, const char *what);
bool ReadInt(ResultsInput *in, int *value, const char *what);
bool ReadDouble(ResultsInput *in, double *value, const char *what);
bool ReadByte(ResultsInput *in, int *value, const char *what);

// The most bytes the reader may take, and the end of a message saying that
// something needs more.
unsigned long long MemoryLimit();
std::string Beyond();

/* n bytes, or n int32 values, into a buffer that grows as the data arrives,
 * held to the memory limit together with the `held` bytes the record holds
 * already. */
bool ReadGrowing(ResultsInput *in, std::string *out, size_t n, const char *what, unsigned long long held = 0);
bool ReadInts(ResultsInput *in, std::vector<int> *out, int n, const char *what, unsigned long long held = 0);

// Reads and throws away n bytes; the number found, or -1 on a read error
// (not reported).
long long Skip(ResultsInput *in, size_t n);

// Reads and throws away the rest of the data, to its end and, for
// compressed data, its check; false on a read error (not reported).
bool SkipToEnd(ResultsInput *in);

} // namespace detail
