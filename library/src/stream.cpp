/*
 * stream: where the reader's bytes come from (see stream.h).
 */
#include "stream.h"

#include "results.h"
#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef RESULTS_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

// Whether gzip members of regular files go to ISA-L (when the build has it).
bool fast_inflate = true;

// Whether inputs opened from now on decode on a thread of their own (when
// the build and the machine allow it: threads.h).
bool pipeline = ThreadsInBuild();

// The gzip magic.
bool GzipMagic(const unsigned char *p) { return p[0] == 0x1f && p[1] == 0x8b; }

// Flag bits of a gzip header that no writer may set; zlib refuses them.
constexpr unsigned char GZIP_RESERVED_FLAGS = 0xe0;

// Most bytes a deflate stream gives per byte of it.
constexpr long long DEFLATE_MAX_RATIO = 1032;

} // namespace

// Whether the build has ISA-L.
constexpr bool IsalInBuild()
{
#ifdef RESULTS_HAVE_ISAL
    return true;
#else
    return false;
#endif
}

bool SetResultsFastInflate(bool on)
{
    fast_inflate = on && IsalInBuild();
    return fast_inflate == on;
}

bool SetResultsPipeline(bool on)
{
    pipeline = on && ThreadsInBuild();
    return pipeline == on;
}

ResultsInput *OpenResultsInput(const char *name, struct stat *st)
{
    return OpenResultsInput(name, st, InputOptions{});
}

ResultsInput *OpenResultsInput(const char *name, struct stat *st, const InputOptions &options)
{
    errno = 0;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (fstat(fd, st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    if (S_ISDIR(st->st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    auto *in = new (std::nothrow) ResultsInput;
    const bool fast = options.fast_inflate.value_or(fast_inflate) && IsalInBuild();
    const bool threads = options.pipeline.value_or(pipeline) && ThreadsInBuild();
    if (in == nullptr || !in->Open(fd, name, S_ISREG(st->st_mode), threads, fast)) {
        delete in;
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    return in;
}

int CloseResultsInput(ResultsInput *in)
{
    if (in == nullptr)
        return 0;
    const int err = in->Close();
    delete in;
    return err;
}

void InputCloser::operator()(ResultsInput *in) const { CloseResultsInput(in); }

long long ResultsInputOffset(const ResultsInput *in) { return in->Tell(); }

long long ResultsInputMostData(const ResultsInput *in) { return in->MostData(); }

long long ResultsInputFileOffset(const ResultsInput *in) { return in->FileOffset(); }

long long ResultsInputFileSize(const ResultsInput *in) { return in->FileSize(); }

Decoder::~Decoder()
{
    if (z_ready)
        inflateEnd(&z);
    if (fd >= 0)
        close(fd); // given up: nothing to check
}

int Decoder::Close()
{
    const int f = fd;
    fd = -1;
    return f < 0 || close(f) == 0 ? 0 : errno;
}

bool Decoder::Open(int descriptor, const std::string &file, bool is_regular, bool isal_wanted)
{
    fast = isal_wanted;
    in.reset(new (std::nothrow) unsigned char[IN_BUFFER]);
    if (in == nullptr)
        return false;
    fd = descriptor;
    name = file;
    regular = is_regular;
    kind = Kind::detect;
    struct stat st;
    if (regular && fstat(fd, &st) == 0)
        file_size = static_cast<long long>(st.st_size);
    return true;
}

void Decoder::Fail(How how, std::string reason)
{
    end.how = how;
    end.why = std::move(reason);
    end.failed_at = fd >= 0 ? InputOffset() : -1;
}

/* read(2) of the file, again when a signal interrupts it.  A descriptor
 * that is not a regular file may make it wait; while WakeOn's descriptor is
 * readable it does not, and fails with ECANCELED. */
ssize_t Decoder::ReadFile(unsigned char *dst, size_t n)
{
    for (;;) {
        if (wake_fd >= 0 && !regular) {
            pollfd watch[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (poll(watch, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if ((watch[1].revents & POLLIN) != 0) {
                errno = ECANCELED;
                return -1;
            }
        }
        ssize_t got = read(fd, dst, n);
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

/* Reads more of the file after what in holds, moving the unused bytes to
 * the front.  False on an I/O error (reported through end); at the end of
 * the file it sets file_end and returns true with nothing added. */
bool Decoder::Fill()
{
    if (next > 0) {
        std::memmove(in.get(), in.get() + next, avail);
        next = 0;
    }
    if (avail < IN_BUFFER) {
        ssize_t got = ReadFile(in.get() + avail, IN_BUFFER - avail);
        if (got < 0) {
            Fail(How::io, std::strerror(errno));
            return false;
        }
        if (got == 0)
            file_end = true;
        avail += static_cast<size_t>(got);
        file_offset += got;
    }
    return true;
}

// At least n compressed bytes at hand, unless the file ends first; false
// only on an I/O error.
bool Decoder::Need(size_t n)
{
    while (avail < n && !file_end)
        if (!Fill())
            return false;
    return true;
}

/* The first bytes decide: a gzip member, or plain bytes (as zlib's gzread
 * decides: two bytes of gzip magic, or anything else).  A gzip member goes
 * to ISA-L when the build has it and the file is a regular file (zlib can
 * then go back to the member's start when it has to take over). */
void Decoder::Detect()
{
    if (!Need(2))
        return;
    if (avail < 2 || !GzipMagic(in.get() + next)) {
        kind = Kind::plain;
        return;
    }
    kind = Kind::zlib;
#ifdef RESULTS_HAVE_ISAL
    if (fast && regular) {
        if (isal == nullptr)
            isal.reset(new (std::nothrow) inflate_state);
        if (isal != nullptr)
            kind = Kind::isal;
    }
#endif
    StartMember();
}

/* Begins inflating the gzip member at the input's position with the
 * current inflater; false (with end set) when zlib cannot take its state. */
bool Decoder::StartMember()
{
    member_start = InputOffset();
    member_out = 0;
#ifdef RESULTS_HAVE_ISAL
    /* ISA-L takes a header with reserved flag bits set; zlib refuses it.
     * Such a member goes to zlib, so both builds say the same. */
    if (kind == Kind::isal && (!Need(4) || (avail >= 4 && (in[next + 3] & GZIP_RESERVED_FLAGS) != 0)))
        kind = Kind::zlib;
    if (kind == Kind::isal) {
        isal_inflate_init(isal.get());
        isal->crc_flag = ISAL_GZIP;
        return true;
    }
#endif
    return StartZlib();
}

// A fresh zlib inflate of a gzip member; false (with end set) when zlib
// cannot take its state.
bool Decoder::StartZlib()
{
    int ret = z_ready ? inflateReset(&z) : inflateInit2(&z, 15 + 16);
    if (ret != Z_OK) {
        Fail(How::io, "out of memory");
        return false;
    }
    z_ready = true;
    return true;
}

/* After the end of a member: another member follows when the next two bytes
 * are the gzip magic; anything else is trailing garbage, ignored as zlib's
 * gzread ignores it, but counted (the rest of a regular file, or what a
 * pipe gives to its end) so that the reader can say so.  False when the
 * data has ended (end is set). */
bool Decoder::NextMember()
{
    if (!Need(2))
        return false;
    if (avail >= 2 && GzipMagic(in.get() + next))
        return StartMember();
    if (avail > 0) {
        end.trailing_at = InputOffset();
        if (regular && file_size >= end.trailing_at) {
            end.trailing = file_size - end.trailing_at;
        } else {
            long long counted = 0;
            do {
                counted += static_cast<long long>(avail);
                next = avail = 0;
            } while (!file_end && Fill());
            if (!file_end)
                return false; // an I/O error: end says so
            end.trailing = counted;
        }
        next += avail;
        avail = 0;
    }
    end.how = How::clean;
    return false;
}

size_t Decoder::ProducePlain(unsigned char *dst, size_t cap)
{
    size_t done = std::min(cap, avail);
    std::memcpy(dst, in.get() + next, done);
    next += done;
    avail -= done;
    // What a pipe has given is handed on at once.
    while (done < cap && (regular || done == 0)) {
        ssize_t got = ReadFile(dst + done, cap - done);
        if (got < 0) {
            Fail(How::io, std::strerror(errno));
            break;
        }
        if (got == 0) {
            end.how = How::clean;
            break;
        }
        done += static_cast<size_t>(got);
        file_offset += got;
    }
    return done;
}

size_t Decoder::ProduceZlib(unsigned char *dst, size_t cap)
{
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(std::min(cap, size_t{1} << 30));
    const uInt asked = z.avail_out;
    while (z.avail_out > 0 && end.how == How::none) {
        // What a pipe has given is handed on before waiting for more.
        if (avail == 0 && !file_end && !regular && z.avail_out < asked)
            break;
        if (avail == 0 && !file_end && !Fill())
            break;
        z.next_in = in.get() + next;
        z.avail_in = static_cast<uInt>(avail);
        const uInt before = z.avail_out;
        int ret = inflate(&z, Z_NO_FLUSH);
        next += avail - z.avail_in;
        avail = z.avail_in;
        member_out += before - z.avail_out;
        /* The file has ended and inflate, which may still have held output
         * back for want of room, has nothing more: the member is cut. */
        if (ret != Z_STREAM_END && avail == 0 && file_end && z.avail_out == before && ret != Z_DATA_ERROR &&
            ret != Z_MEM_ERROR) {
            Fail(How::cut, "unexpected end of file");
            break;
        }
        if (ret == Z_STREAM_END) {
            if (!NextMember())
                break;
        } else if (ret == Z_DATA_ERROR) {
            Fail(How::damaged, z.msg != nullptr ? z.msg : "compressed data error");
        } else if (ret == Z_MEM_ERROR) {
            Fail(How::io, "out of memory");
        } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
            Fail(How::damaged, "compressed data error");
        }
    }
    return asked - z.avail_out;
}

/* zlib inflates the current member again from its start, passes over the
 * member_out bytes already produced and stays in charge.  False when that
 * cannot be done (end is set). */
bool Decoder::ZlibTakesOver()
{
    end = StreamEnd{};
    if (lseek(fd, member_start, SEEK_SET) != member_start) {
        Fail(How::io, std::strerror(errno));
        return false;
    }
    next = avail = 0;
    file_offset = member_start;
    file_end = false;
    if (!StartZlib())
        return false;
    kind = Kind::zlib;
    const long long skip = member_out;
    member_out = 0;
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[IN_BUFFER]);
    if (scratch == nullptr) {
        Fail(How::io, "out of memory");
        return false;
    }
    while (member_out < skip && end.how == How::none) {
        size_t want = static_cast<size_t>(std::min<long long>(skip - member_out, IN_BUFFER));
        ProduceZlib(scratch.get(), want);
    }
    /* zlib cannot end before ISA-L did except on damage that ISA-L passed
     * over; that damage is reported where the reading now stands. */
    if (member_out > skip) {
        Fail(How::damaged, "compressed data error");
        return false;
    }
    return end.how == How::none;
}

size_t Decoder::ProduceIsal(unsigned char *dst, size_t cap)
{
#ifdef RESULTS_HAVE_ISAL
    size_t done = 0;
    while (done < cap && end.how == How::none) {
        if (avail == 0) {
            if (!Fill())
                break;
            if (avail == 0) {
                // Cut short: zlib gives the last bytes and says so.
                if (ZlibTakesOver())
                    done += ProduceZlib(dst + done, cap - done);
                break;
            }
        }
        isal->next_in = in.get() + next;
        isal->avail_in = static_cast<uint32_t>(std::min<size_t>(avail, UINT32_MAX));
        isal->next_out = dst + done;
        isal->avail_out = static_cast<uint32_t>(std::min<size_t>(cap - done, size_t{1} << 30));
        const uint32_t given = isal->avail_in, room = isal->avail_out;
        int ret = isal_inflate(isal.get());
        const bool stuck = ret == ISAL_DECOMP_OK && isal->avail_in == given && isal->avail_out == room &&
                           isal->block_state != ISAL_BLOCK_FINISH;
        if (ret < 0 || stuck) {
            // This call's output is dropped; zlib says what is wrong.
            if (ZlibTakesOver())
                done += ProduceZlib(dst + done, cap - done);
            break;
        }
        next += given - isal->avail_in;
        avail -= given - isal->avail_in;
        done += room - isal->avail_out;
        member_out += room - isal->avail_out;
        // The next member may have gone to zlib (see StartMember).
        if (isal->block_state == ISAL_BLOCK_FINISH && (!NextMember() || kind != Kind::isal))
            break;
    }
    return done;
#else
    (void)dst;
    (void)cap;
    return 0;
#endif
}

// Decodes up to cap bytes into dst (see stream.h).
size_t Decoder::Produce(unsigned char *dst, size_t cap)
{
    if (kind == Kind::detect && end.how == How::none)
        Detect();
    size_t got = 0;
    while (got < cap && end.how == How::none) {
        size_t step = 0;
        const Kind was = kind;
        if (kind == Kind::plain)
            step = ProducePlain(dst + got, cap - got);
        else if (kind == Kind::zlib)
            step = ProduceZlib(dst + got, cap - got);
        else if (kind == Kind::isal)
            step = ProduceIsal(dst + got, cap - got);
        else
            break;
        got += step;
        if (step == 0 && end.how == How::none && kind == was)
            Fail(How::damaged, "compressed data error"); // no progress: never loop on it
        if (!regular && got > 0)
            break; // what a pipe has given is handed on at once
    }
    return got;
}

// Back to the start of the file, as just opened.
bool Decoder::Restart()
{
    if (lseek(fd, 0, SEEK_SET) != 0) {
        const int err = errno;
        Fail(How::io, std::string(std::strerror(err)) +
                          (err == ESPIPE ? " (a pipe cannot be read again: its snapshot frames are handed over only "
                                           "as the reader passes them)"
                                         : ""));
        return false;
    }
    kind = Kind::detect;
    StartAt(0);
    member_start = member_out = 0;
    return true;
}

bool Decoder::JumpTo(long long offset)
{
    if (lseek(fd, offset, SEEK_SET) != offset) {
        Fail(How::io, std::strerror(errno));
        return false;
    }
    StartAt(offset);
    return true;
}

// Nothing held, the file read on from offset, where the descriptor stands.
void Decoder::StartAt(long long offset)
{
    next = avail = 0;
    file_offset = offset;
    file_end = false;
    end = StreamEnd{};
}

void Decoder::Begin()
{
    if (kind == Kind::detect && end.how == How::none)
        Detect();
}

ResultsInput::~ResultsInput()
{
    if (open_ != nullptr)
        *open_ = false; // the records read from it refuse to read more
    StopWorker();
    if (wake >= 0)
        close(wake); // an eventfd: nothing was written that a close could lose
}

int ResultsInput::Close()
{
    StopWorker();
    return decoder.Close();
}

bool ResultsInput::Open(int descriptor, const std::string &file, bool regular, bool pipelined, bool fast)
{
    threaded = pipelined && SecondThreadAllowed();
    // A pipe or a terminal may keep the decoder waiting: it also watches
    // an eventfd, through which stopping it does not wait.
    if (threaded && !regular) {
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            threaded = false;
        else
            decoder.WakeOn(wake);
    }
    if (threaded) {
        buffer.reset(new (std::nothrow) unsigned char[SLOTS * SLOT]);
        threaded = buffer != nullptr;
    }
    if (!threaded)
        buffer.reset(new (std::nothrow) unsigned char[BUFFER]);
    if (buffer == nullptr)
        return false;
    open_.reset(new (std::nothrow) bool(true));
    if (open_ == nullptr)
        return false;
    return decoder.Open(descriptor, file, regular, fast);
}

// data becomes size bytes the decoder made, how the data stood after them
// and where in the file the decoder was.
void ResultsInput::Take(const unsigned char *bytes, size_t size, const StreamEnd &how, long long offset)
{
    data = bytes;
    head = 0;
    tail = size;
    produced += static_cast<long long>(size);
    end = how;
    file_offset = offset;
}

/* The next bytes from the decoder, when everything before them has been
 * handed out and the data has not ended: from the ring, or made here. */
bool ResultsInput::Refill()
{
    if (!begun) {
        decoder.Begin();
        plain = decoder.Plain();
        begun = true;
    }
    if (threaded && (worker.running() || StartWorker())) {
        std::unique_lock<std::mutex> held(lock);
        if (taken > 0) {
            released = taken; // the piece handed out so far is free again
            freed.notify_one();
        }
        made.wait(held, [this] { return filled > taken; });
        const unsigned slot = static_cast<unsigned>(taken % SLOTS);
        taken++;
        const Piece &piece = pieces[slot];
        held.unlock();
        // The piece stays as it is until the next one is taken.
        Take(buffer.get() + slot * SLOT, piece.size, piece.end, piece.file_offset);
        return true;
    }
    const size_t size = decoder.Produce(buffer.get(), BUFFER);
    Take(buffer.get(), size, decoder.Ended(), decoder.InputOffset());
    return true;
}

/* The decoder's thread: fills the ring's pieces in turn, each as soon as
 * it is free, until the data ends or it is told to stop. */
void ResultsInput::Work()
{
    for (;;) {
        unsigned slot;
        {
            std::unique_lock<std::mutex> held(lock);
            freed.wait(held, [this] { return stop || filled - released < SLOTS; });
            if (stop)
                return;
            slot = static_cast<unsigned>(filled % SLOTS);
        }
        Piece piece;
        piece.size = decoder.Produce(buffer.get() + slot * SLOT, SLOT);
        piece.end = decoder.Ended();
        piece.file_offset = decoder.InputOffset();
        const bool last = piece.end.how != How::none;
        {
            std::lock_guard<std::mutex> held(lock);
            pieces[slot] = std::move(piece);
            filled++;
        }
        made.notify_one();
        if (last)
            return;
    }
}

/* Starts the decoder's thread (threads.h: it takes no signals).  False
 * when no thread can be had: the input then decodes on the calling
 * thread. */
bool ResultsInput::StartWorker()
{
    threaded = worker.Start([this] { Work(); });
    return threaded;
}

/* Stops the decoder's thread, wherever it is, and forgets the ring.  The
 * bytes being handed out stay where they are. */
void ResultsInput::StopWorker()
{
    if (!worker.running())
        return;
    worker.Stop([this] {
        {
            std::lock_guard<std::mutex> held(lock);
            stop = true;
        }
        freed.notify_all();
        if (wake >= 0) {
            const uint64_t one = 1;
            // An eventfd's counter takes 1 unless it is near 2^64; it is 0 or 1 here.
            if (write(wake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            }
        }
    });
    if (wake >= 0) {
        uint64_t count;
        // Empty again (nonblocking: nothing to read is not an error here).
        if (read(wake, &count, sizeof count) < 0) {
        }
    }
    stop = false;
    filled = released = taken = 0;
}

long long ResultsInput::Read(void *dst, size_t n)
{
    unsigned char *p = static_cast<unsigned char *>(dst);
    size_t done = 0;
    while (done < n) {
        if (head < tail) {
            size_t piece = std::min(n - done, tail - head);
            std::memcpy(p + done, data + head, piece);
            head += piece;
            done += piece;
            continue;
        }
        if (end.how != How::none)
            break;
        if (!threaded && begun && n - done >= BUFFER / 2) {
            // One thread, a large read: decoded straight into place.
            const size_t size = decoder.Produce(p + done, n - done);
            done += size;
            Take(data, 0, decoder.Ended(), decoder.InputOffset());
            produced += static_cast<long long>(size);
        } else {
            Refill();
        }
    }
    if (done < n && Damaged())
        return -1;
    return static_cast<long long>(done);
}

long long ResultsInput::Tell() const
{
    return produced - static_cast<long long>(tail - head);
}

long long ResultsInput::Skip(long long n)
{
    long long done = 0;
    while (done < n) {
        if (head == tail) {
            if (end.how != How::none)
                break;
            Refill();
            continue;
        }
        const size_t piece = static_cast<size_t>(std::min<long long>(n - done, static_cast<long long>(tail - head)));
        head += piece;
        done += static_cast<long long>(piece);
    }
    if (done < n && Damaged())
        return -1;
    return done;
}

// Nothing held: the next bytes handed out are those from offset on, which
// the decoder (stopped) now stands at.
void ResultsInput::HandOutFrom(long long offset)
{
    data = nullptr;
    head = tail = 0;
    produced = offset;
    end = StreamEnd{};
    file_offset = offset;
}

bool ResultsInput::Seek(long long offset)
{
    /* A plain regular file is read at the offset itself, either way: the
     * decoding goes on from there. */
    if (begun && plain && decoder.Regular() && offset != Tell() &&
        (decoder.FileSize() < 0 || offset <= decoder.FileSize())) {
        StopWorker();
        if (!decoder.JumpTo(offset)) {
            end = decoder.Ended();
            return false;
        }
        HandOutFrom(offset);
        return true;
    }
    if (offset < Tell()) {
        // Backwards: the decoding starts again from the start of the file.
        StopWorker();
        if (!decoder.Restart()) {
            end = decoder.Ended();
            return false;
        }
        HandOutFrom(0);
        begun = false;
    }
    const long long want = offset - Tell();
    if (Skip(want) == want)
        return true;
    if (end.how == How::clean || end.how == How::cut) {
        end.how = How::io;
        end.why = "the data ends before offset " + std::to_string(offset);
        end.failed_at = file_offset;
    }
    return false;
}

bool ResultsInput::Damaged() const { return end.how == How::damaged || end.how == How::io; }

bool ResultsInput::Cut() const { return end.how == How::cut; }

bool ResultsInput::ReadFailed() const { return end.how == How::io; }

long long ResultsInput::FailedAt() const { return Damaged() ? end.failed_at : -1; }

long long ResultsInput::Trailing() const { return end.trailing; }

long long ResultsInput::TrailingAt() const { return end.trailing_at; }

long long ResultsInput::FileOffset() const { return file_offset; }

long long ResultsInput::MostData() const
{
    const long long file_size = decoder.FileSize();
    if (file_size < 0)
        return -1;
    if (Plain())
        return file_size;
    return file_size > LLONG_MAX / DEFLATE_MAX_RATIO ? LLONG_MAX : file_size * DEFLATE_MAX_RATIO;
}

std::string ResultsInput::ErrorText(bool named) const
{
    std::string text = end.how == How::cut ? "unexpected end of file" : end.why;
    return named ? text : decoder.Name() + ": " + text;
}
