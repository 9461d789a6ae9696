/*
 * stream: where the reader's bytes come from, private to the library.
 *
 * A results file is a gzip stream of one or more members or, when it does
 * not begin with the gzip magic, plain bytes.  A ResultsInput hands out the
 * uncompressed bytes in order, tells the offset of the next one, seeks from
 * the start (forward by reading on, backward by starting again) and says how
 * the data ended: cleanly, cut short, or in damage, with the reason.
 *
 * It reads from a file descriptor (OpenResultsInput).  Plain bytes are
 * copied.  A gzip member is inflated by ISA-L's isal_inflate, with its
 * header and CRC-32 checks, when the build has ISA-L and the file is a
 * regular file, and by zlib's inflate otherwise.
 *
 * The two inflaters give the same bytes and end the same way, with the same
 * message.  Every byte inflated before damage or a cut is handed out, so
 * what a reader gets does not depend on how large the buffers are; a read
 * that meets damage fails as a whole.  ISA-L does the bulk of the work.
 * When a member does not end cleanly under ISA-L (the file is cut short,
 * or ISA-L finds damage), zlib inflates that member again from its start,
 * passes over the bytes already produced, and carries on in ISA-L's place:
 * from there on every byte, the end and its message are zlib's.  (ISA-L
 * holds back the last few bytes of a cut member until more input comes,
 * and its errors are coarser than zlib's messages.)  A cut file thus costs
 * one more pass over its last member with zlib.  A member whose header sets
 * reserved flag bits, which ISA-L takes and zlib refuses, goes to zlib from
 * the start, so both builds refuse it.
 *
 * How the data ended is kept apart: cleanly; cut short (compressed data
 * that stops before its member's check, so nothing read was verified:
 * Cut); or in damage or an I/O error (Damaged), with where in the file it
 * was found (FailedAt).
 *
 * Decoded bytes wait in a buffer of BUFFER bytes; a read of at least half
 * of that inflates straight into the caller's memory.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <zlib.h>

#ifdef RESULTS_HAVE_ISAL
struct inflate_state;
#endif

struct ResultsInput {
    static constexpr size_t BUFFER = size_t{1} << 18;   // decoded bytes held
    static constexpr size_t IN_BUFFER = size_t{1} << 18; // compressed bytes held

    ResultsInput();
    ResultsInput(const ResultsInput &) = delete;
    ResultsInput &operator=(const ResultsInput &) = delete;
    ~ResultsInput();

    // A descriptor to read (owned: closed with the input), its name for
    // messages, and whether it is a regular file.
    bool Open(int descriptor, const std::string &name, bool regular);

    /* Reads up to n bytes.  Returns the number read, or -1 when the read
     * meets damage or an I/O error (ErrorText says which).  The end of the
     * data, also of a stream cut short, gives a short count. */
    long long Read(void *dst, size_t n);
    // The next byte, or -1 at the end of the data or on an error.
    int GetByte()
    {
        if (head < tail)
            return buffer[head++];
        unsigned char b;
        return Read(&b, 1) == 1 ? b : -1;
    }
    // Passes over up to n bytes; the number passed over, or -1 when that
    // meets damage or an I/O error (fewer only at the end of the data).
    long long Skip(long long n);
    // Offset of the next byte in the uncompressed data.
    long long Tell() const;
    // Moves to offset (from the start of the uncompressed data); false with
    // ErrorText set when that cannot be done.
    bool Seek(long long offset);
    // True after damage or an I/O error (not at a clean end or a cut).
    bool Damaged() const;
    // True after an I/O error of the file (not damage in its data).
    bool ReadFailed() const;
    /* True when compressed data ended before its member's end, so the
     * check that closes a member (its CRC-32 and length) was never read:
     * what was read could not be verified. */
    bool Cut() const;
    /* Where in the file damage or an I/O error was found: the offset of the
     * first compressed byte not yet used when inflate gave up (past the
     * trailer, for a failed check).  -1 when not known. */
    long long FailedAt() const;
    /* The most bytes of data the input can hold in all: a plain file's size,
     * or for a gzip file 1032 times its size (deflate's largest ratio).
     * -1 when its size is not known (a pipe). */
    long long MostData() const;
    // What went wrong, as zlib says it ("unexpected end of file" for a
    // stream cut short); the file's name first when the reader's messages
    // do not name the file themselves (named: they do).
    std::string ErrorText(bool named) const;
    // Bytes of the file used so far, and its size (-1 when not known).
    long long FileOffset() const { return InputOffset(); }
    long long FileSize() const { return file_size; }
    // True when the file is read as plain bytes.
    bool Plain() const;

  private:
    enum class Kind { detect, plain, zlib, isal };
    enum class End { none, clean, cut, damaged, io };

    Kind kind = Kind::detect;
    std::string name;
    int fd = -1;
    bool regular = false;

    // Compressed bytes: in[next .. next + avail) not yet used.
    std::unique_ptr<unsigned char[]> in;
    size_t next = 0, avail = 0;
    long long file_offset = 0; // offset in the file just past what in holds
    bool file_end = false;

    // Decoded bytes: buffer[head .. tail) not yet handed out.
    std::unique_ptr<unsigned char[]> buffer;
    size_t head = 0, tail = 0;
    long long produced = 0; // bytes decoded so far (the offset of buffer[tail])

    End end = End::none;
    std::string why;       // for End::damaged and End::io
    long long failed_at = -1; // for End::damaged and End::io: where in the file
    long long file_size = -1; // of a regular file

    // The member being inflated: where it starts in the file, and how many
    // bytes it has given.
    long long member_start = 0;
    long long member_out = 0;
    z_stream z{};
    bool z_ready = false;
#ifdef RESULTS_HAVE_ISAL
    std::unique_ptr<inflate_state> isal;
#endif

    size_t Produce(unsigned char *dst, size_t cap);
    size_t ProduceZlib(unsigned char *dst, size_t cap);
    size_t ProduceIsal(unsigned char *dst, size_t cap);
    size_t ProducePlain(unsigned char *dst, size_t cap);
    bool Fill();
    bool Need(size_t n);
    long long InputOffset() const { return file_offset - static_cast<long long>(avail); }
    void Detect();
    bool StartMember();
    bool NextMember();
    bool StartZlib();
    bool ZlibTakesOver();
    void Fail(End how, std::string reason);
    bool Restart();
};
