/*
 * isalfloor: one ISA-L inflate pass over a results file, a second floor.
 *
 * Reads the file with read(2) in 1 MiB pieces, inflates it with isal_inflate
 * into a 1 MiB buffer and discards the bytes; it is the floor for a
 * converter that would inflate with ISA-L instead of zlib.  The gzip header
 * and the CRC-32 and length in the trailer are checked (crc_flag ISAL_GZIP).
 * Several gzip members one after another are inflated in turn; after the
 * last one, bytes that do not start with the gzip magic (1f 8b) are taken as
 * trailing garbage and left alone.  Prints the uncompressed size; a damaged
 * or cut stream gives one line on stderr and status 1.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

const size_t IN_PIECE = 1u << 20;
const size_t OUT_PIECE = 1u << 20;

// The bytes read from the file and not yet inflated: buf[pos, pos + len).
struct Input {
    int fd = -1;
    std::vector<uint8_t> buf = std::vector<uint8_t>(IN_PIECE);
    size_t pos = 0, len = 0;
    bool eof = false;
};

/* Moves the bytes not yet inflated to the front of the buffer and reads the
 * file until at least `need` of them are there or the file ends.  False on
 * a read error (errno says which). */
bool Fill(Input &in, size_t need)
{
    if (in.pos != 0) {
        std::memmove(in.buf.data(), in.buf.data() + in.pos, in.len);
        in.pos = 0;
    }
    while (in.len < need && !in.eof) {
        ssize_t n = read(in.fd, in.buf.data() + in.len, in.buf.size() - in.len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            in.eof = true;
        in.len += static_cast<size_t>(n);
    }
    return true;
}

const char *Describe(int ret)
{
    switch (ret) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid lookback distance";
    case ISAL_INVALID_WRAPPER: return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect checksum";
    case ISAL_NEED_DICT: return "stream needs a dictionary";
    default: return "inflate error";
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: isalfloor file\n");
        return 1;
    }
    Input in;
    in.fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        std::fprintf(stderr, "isalfloor: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP;
    std::vector<uint8_t> out(OUT_PIECE);
    long long total = 0;

    for (;;) {
        if (in.len == 0 && !Fill(in, 1)) {
            std::fprintf(stderr, "isalfloor: cannot read %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        state->next_in = in.buf.data() + in.pos;
        state->avail_in = static_cast<uint32_t>(in.len);
        state->next_out = out.data();
        state->avail_out = static_cast<uint32_t>(out.size());
        int ret = isal_inflate(state.get());
        if (ret != ISAL_DECOMP_OK) {
            std::fprintf(stderr, "isalfloor: %s: %s\n", argv[1], Describe(ret));
            return 1;
        }
        const size_t used = in.len - state->avail_in;
        const size_t made = out.size() - state->avail_out;
        in.pos += used;
        in.len -= used;
        total += static_cast<long long>(made);

        if (state->block_state != ISAL_BLOCK_FINISH) {
            // A call that neither takes input nor gives output needs more
            // input; at the end of the file, the stream is cut short.
            if (used == 0 && made == 0) {
                if (in.eof) {
                    std::fprintf(stderr, "isalfloor: %s: unexpected end of file\n", argv[1]);
                    return 1;
                }
                if (in.len == in.buf.size()) {
                    std::fprintf(stderr, "isalfloor: %s: inflate makes no progress\n", argv[1]);
                    return 1;
                }
                if (!Fill(in, in.len + 1)) {
                    std::fprintf(stderr, "isalfloor: cannot read %s: %s\n", argv[1], std::strerror(errno));
                    return 1;
                }
            }
            continue;
        }
        // A member is complete: another follows if the next two bytes are
        // the gzip magic; anything else ends the stream.
        if (in.len < 2 && !Fill(in, 2)) {
            std::fprintf(stderr, "isalfloor: cannot read %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        if (in.len < 2 || in.buf[in.pos] != 0x1f || in.buf[in.pos + 1] != 0x8b)
            break;
        isal_inflate_reset(state.get());
        state->crc_flag = ISAL_GZIP;
    }
    if (close(in.fd) != 0) {
        std::fprintf(stderr, "isalfloor: cannot close %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::printf("%lld\n", total);
    return 0;
}
