/*
 * stream: where the reader's bytes come from, private to the library.
 *
 * A results file is a gzip stream of one or more members or, when it does
 * not begin with the gzip magic, plain bytes.  A ResultsInput hands out the
 * uncompressed bytes in order, tells the offset of the next one, seeks from
 * the start (a plain regular file at the offset itself; a gzip file forward
 * by reading on, backward by starting again) and says how the data ended:
 * cleanly, cut short, or in damage, with the reason.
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
 * Two stages.  A Decoder does all of the above: it reads the file and
 * inflates it, piece by piece, into memory it is given.  A ResultsInput
 * hands the decoded bytes to the reader.  Where the machine has more than
 * one core (and the build and SetResultsPipeline allow it), the Decoder
 * runs on a thread of its own, filling a ring of SLOTS pieces of SLOT
 * bytes while the reader, the stores and the writers work through the
 * pieces before them on the calling thread: a conversion then costs about
 * one inflate pass.  Each piece carries the state of the Decoder when it
 * was made (how the data ended, where in the file it stood), so the reader
 * learns of an end, damage or an I/O error exactly where it would with
 * one thread, after the bytes before it.  The thread is started by the
 * first read, stopped by a seek backwards (which starts the decoding
 * again) and by the input's end; it takes no signals (they go to the
 * program's thread, which may hold them), and a pipe it waits on is
 * watched together with an eventfd, so that stopping never waits for
 * a writer.  Memory stays flat: SLOTS * SLOT bytes, whatever the file.
 *
 * With one thread, decoded bytes wait in a buffer of BUFFER bytes, and a
 * read of at least half of that inflates straight into the caller's memory.
 */
#pragma once

#include "threads.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <zlib.h>

#ifdef RESULTS_HAVE_ISAL
struct inflate_state;
#endif

// How the data ended, once it has.
struct StreamEnd {
    enum class How { none, clean, cut, damaged, io };
    How how = How::none;
    std::string why;          // for damaged and io
    long long failed_at = -1; // for damaged and io: where in the file
    // Bytes after the last gzip member, which are ignored, and where in the
    // file they begin (-1: none).
    long long trailing = 0;
    long long trailing_at = -1;
};

/* The first stage: reads a descriptor and decodes it.  Used by one thread
 * at a time. */
class Decoder {
  public:
    static constexpr size_t IN_BUFFER = size_t{1} << 18; // compressed bytes held

    Decoder() = default;
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder();

    // fast: gzip members of a regular file go to ISA-L (when the build has it).
    bool Open(int descriptor, const std::string &name, bool regular, bool fast);
    // Closes the descriptor; 0, or the system's error number.
    int Close();
    // Decides between gzip and plain bytes, when that is not done yet.
    void Begin();
    /* Decodes up to cap bytes into dst; fewer only when the data has ended
     * (Ended() says how) or, from a descriptor that is not a regular file,
     * when all it has given so far is decoded (so a pipe's bytes are read
     * as they come). */
    size_t Produce(unsigned char *dst, size_t cap);
    // Back to the start of the file; false (with Ended() set) when that
    // cannot be done.
    bool Restart();
    // A plain file only: on from offset; false (with Ended() set) when the
    // file cannot be moved in.
    bool JumpTo(long long offset);
    const StreamEnd &Ended() const { return end; }
    // Bytes of the file used so far.
    long long InputOffset() const { return file_offset - static_cast<long long>(avail); }
    bool Plain() const { return kind == Kind::plain; }
    bool Regular() const { return regular; }
    const std::string &Name() const { return name; }
    long long FileSize() const { return file_size; }
    /* While wake is readable, a read of a descriptor that is not a regular
     * file does not wait: the data ends in an I/O error.  -1: none. */
    void WakeOn(int wake) { wake_fd = wake; }

  private:
    enum class Kind { detect, plain, zlib, isal };
    using How = StreamEnd::How;

    Kind kind = Kind::detect;
    std::string name;
    int fd = -1;
    bool regular = false;
    bool fast = false; // gzip members of a regular file go to ISA-L
    int wake_fd = -1;

    // Compressed bytes: in[next .. next + avail) not yet used.
    std::unique_ptr<unsigned char[]> in;
    size_t next = 0, avail = 0;
    long long file_offset = 0; // offset in the file just past what in holds
    bool file_end = false;

    StreamEnd end;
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

    size_t ProduceZlib(unsigned char *dst, size_t cap);
    size_t ProduceIsal(unsigned char *dst, size_t cap);
    size_t ProducePlain(unsigned char *dst, size_t cap);
    ssize_t ReadFile(unsigned char *dst, size_t n);
    bool Fill();
    bool Need(size_t n);
    void Detect();
    bool StartMember();
    bool NextMember();
    void StartAt(long long offset);
    bool StartZlib();
    bool ZlibTakesOver();
    void Fail(How how, std::string reason);
};

struct ResultsInput {
    static constexpr size_t BUFFER = size_t{1} << 18; // decoded bytes held, one thread
    static constexpr size_t SLOT = size_t{1} << 20;   // bytes of a piece of the ring
    static constexpr unsigned SLOTS = 4;              // pieces in the ring

    ResultsInput() = default;
    ResultsInput(const ResultsInput &) = delete;
    ResultsInput &operator=(const ResultsInput &) = delete;
    ~ResultsInput();

    // A descriptor to read (owned: closed with the input), its name for
    // messages, whether it is a regular file, whether it is decoded on a
    // thread of its own (where the machine allows) and by ISA-L.
    bool Open(int descriptor, const std::string &name, bool regular, bool pipelined, bool fast);
    // Stops the decoding and closes the descriptor; 0, or the system's
    // error number.  Nothing can be read after it.
    int Close();

    /* Reads up to n bytes.  Returns the number read, or -1 when the read
     * meets damage or an I/O error (ErrorText says which).  The end of the
     * data, also of a stream cut short, gives a short count. */
    long long Read(void *dst, size_t n);
    // The next byte, or -1 at the end of the data or on an error.
    int GetByte()
    {
        if (head < tail)
            return data[head++];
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
    /* Bytes after the last gzip member that begin no member (ignored, as
     * gzip ignores them), once the data has ended cleanly, and the offset
     * in the file of the first; 0 and -1 when there are none. */
    long long Trailing() const;
    long long TrailingAt() const;
    /* The most bytes of data the input can hold in all: a plain file's size,
     * or for a gzip file 1032 times its size (deflate's largest ratio).
     * -1 when its size is not known (a pipe). */
    long long MostData() const;
    // What went wrong, as zlib says it ("unexpected end of file" for a
    // stream cut short); the file's name first when the reader's messages
    // do not name the file themselves (named: they do).
    std::string ErrorText(bool named) const;
    // Bytes of the file used by the bytes handed out so far, and its size
    // (-1 when not known).
    long long FileOffset() const;
    long long FileSize() const { return decoder.FileSize(); }
    // True when the file is read as plain bytes.
    bool Plain() const { return plain; }
    /* True until the input is closed: a record read from it holds this
     * (shared, so it outlives the input) and reads no more once it is
     * false.  Set by Open. */
    std::shared_ptr<const bool> OpenFlag() const { return open_; }

    // Why the last reading of it failed ("" when it did not): the caller's to read.
    std::string reason;

  private:
    using How = StreamEnd::How;

    /* Which thread touches what.  "Program": the thread that reads the
     * input (the program's).  "Decoder": the decoder's thread, while it
     * runs (between StartWorker and StopWorker); when none runs, the
     * program's thread has it all. */
    Decoder decoder;       // decoder's while its thread runs; program's otherwise
    bool plain = false;    // program's: known from the first read on
    bool begun = false;    // program's: the decoder has decided what the file is
    bool threaded = false; // program's: the decoder runs on its own thread (from Open)
    std::shared_ptr<bool> open_; // program's: true from Open until the input is destroyed

    // The bytes being handed out: data[head .. tail).  All the program's.
    const unsigned char *data = nullptr;
    size_t head = 0, tail = 0;
    long long produced = 0;    // program's: bytes taken from the decoder (the offset of data[tail])
    StreamEnd end;             // program's: how the data ended, as far as taken
    long long file_offset = 0; // program's: the decoder's place when data was made

    /* One thread: the decoder fills buffer.  Two: buffer is the ring, SLOTS
     * pieces of SLOT bytes; piece i is the decoder's from the moment it is
     * free (filled - released < SLOTS) until it is counted in `filled`,
     * then the program's until it is counted in `released`. */
    std::unique_ptr<unsigned char[]> buffer;

    struct Piece {
        size_t size = 0;
        StreamEnd end;
        long long file_offset = 0;
    };
    Piece pieces[SLOTS];      // each with its piece of the ring, under `lock` when handed over
    BackgroundThread worker;  // program's: started, stopped and joined there (threads.h)
    std::mutex lock;          // guards the counters and `stop`
    std::condition_variable made, freed; // a piece filled (the program waits), a piece released (the decoder waits)
    unsigned long long filled = 0, released = 0, taken = 0; // pieces, counted from the start: filled by the
                                                            // decoder, released and taken by the program
    bool stop = false; // set by the program, under `lock`, to end the decoder's thread
    int wake = -1;     // an eventfd: readable when the decoder must stop waiting (written by the program)

    bool Refill();
    void HandOutFrom(long long offset);
    void Take(const unsigned char *bytes, size_t size, const StreamEnd &how, long long offset);
    bool StartWorker();
    void StopWorker();
    void Work();
};
