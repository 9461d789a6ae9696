/*
 * gzfloor: one zlib pass over a results file, the floor of any converter.
 *
 * Reads the file with gzread into a 1 MB buffer and discards the bytes; a
 * converter can go no faster than this.  Prints the uncompressed size.
 */
#include <cstdio>
#include <vector>
#include <zlib.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gzfloor file\n");
        return 1;
    }
    gzFile in = gzopen(argv[1], "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "gzfloor: cannot open %s\n", argv[1]);
        return 1;
    }
    gzbuffer(in, 1u << 18);
    std::vector<char> buf(1u << 20);
    long long total = 0;
    int n;
    while ((n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
        total += n;
    int err = Z_OK;
    const char *msg = gzerror(in, &err);
    if (n < 0 || (err != Z_OK && err != Z_BUF_ERROR)) {
        std::fprintf(stderr, "gzfloor: %s\n", msg);
        return 1;
    }
    gzclose(in);
    std::printf("%lld\n", total);
    return 0;
}
