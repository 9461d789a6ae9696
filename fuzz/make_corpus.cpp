/*
 * make_corpus: writes the seed inputs of the fuzz targets.
 *
 *     make_corpus DIR
 *
 * makes DIR/results, DIR/options and DIR/code and fills them with inputs in
 * the layouts the targets read (see the comment at the top of each target):
 * results files built with the fixture module (static 2D and 3D runs,
 * dynamic runs with every record kind, branches, depth, input text) behind
 * a byte of reader flags; argument vectors of the converters; formulas as
 * emission steps and as raw cells.  Nothing of it is kept in the sources.
 */
#include "code.h"
#include "fixtures.h"
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace {

int written = 0;
bool failed = false;

bool MakeDir(const std::string &path)
{
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make_corpus: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void Write(const std::string &dir, const std::string &name, const std::string &bytes)
{
    const std::string path = dir + "/" + name;
    FILE *out = std::fopen(path.c_str(), "wb");
    bool ok = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out != nullptr && std::fclose(out) != 0)
        ok = false;
    if (!ok) {
        std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
        failed = true;
        return;
    }
    written++;
}

// The bytes as one gzip stream ("" when zlib fails).
std::string Gzip(const std::string &bytes)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool ok = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    return deflateEnd(&z) == Z_OK && ok ? out : "";
}

// ---- results files ----

using Map = OutputMap;
const Map ALL = EVERY_GROUP;
const Map NO_EULER = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
const Map POSITIONS = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Values of node i at instant k that tell their place.
const ValueFn VALUES = FromRules({{"s", 0, 10},
                                  {"z", -100, 1},
                                  {"x", 0, 5},
                                  {"y", 0, 0.5},
                                  {"T", 1000, 1},
                                  {"Sn", 20},
                                  {"Sb", -3},
                                  {"Mt", 1.5},
                                  {"Mn", -2.5},
                                  {"Mb", 0, 0.25},
                                  {"B0", 0.9},
                                  {"B1", 0, 0.1},
                                  {"B2", 0.3},
                                  {"B3", -0.2}},
                                 {{"z", -100, 1, 0.1},
                                  {"x", 0, 5},
                                  {"y", 0, 0.5, -1},
                                  {"u", 0, 0, 0.5},
                                  {"v", -1},
                                  {"w", 2},
                                  {"T", 0, 0, 10},
                                  {"Sb", 0, 0, -1},
                                  {"Mt", 0, 0, 1},
                                  {"Mn", 2},
                                  {"Mb", 0, 0, 3},
                                  {"B0", 0.9},
                                  {"B1", 0, 0.1, 0.01},
                                  {"B2", 0.3},
                                  {"B3", -0.2}});

const BuoyFn BUOY = BuoyFromRules(
    {{"surge", 0, 0, 0.1}, {"heave", 0, 0, -0.1}, {"roll", 0.01}, {"pitch", 0.02}, {"yaw", 0.03}});

struct Seed {
    const char *name;
    unsigned flags;
    int dynamic; // 0 static, 1 without buoy motion, 2 with
    int nodes;
    Map map;
};

/* The seed's run: a dynamic one runs 2 s with samples of the first and the
 * last node every 0.5 s, snapshots every second and buoy motion every
 * 0.5 s, every record it declares written in time order. */
ResultsFile Build(const Seed &s)
{
    RunPlan r;
    r.flags = s.flags;
    r.dynamic = s.dynamic;
    r.nodes = s.nodes;
    r.map = s.map;
    r.title = std::string("seed ") + s.name;
    r.depth = 120.5;
    r.input = "line 1\nmaterial steel\nnodes " + std::to_string(s.nodes) + "\n";
    if (s.flags & FLAG_BRANCHES)
        r.branch_starts = {s.nodes / 2 + 1, s.nodes - 1};
    r.d = {2, 0, 0.5, 1, 0.5, {1, s.nodes}};
    r.samples = r.snapshots = r.buoys = DECLARED;
    r.order = Order::in_time;
    r.values = VALUES;
    r.buoy = BUOY;
    return BuildRun(r);
}

void ResultsSeeds(const std::string &dir)
{
    const Seed runs[] = {
        {"static3d", FLAG_STATIC, 0, 4, ALL},
        {"static2d", FLAG_STATIC | FLAG_TWOD, 0, 3, ALL},
        {"static-depth-horizontal", FLAG_STATIC | FLAG_DEPTH | FLAG_HORIZONTAL, 0, 3, NO_EULER},
        {"static-towing-input", FLAG_STATIC | FLAG_TOWING | FLAG_INPUT, 0, 2, POSITIONS},
        {"static-branches", FLAG_STATIC | FLAG_BRANCHES, 0, 6, ALL},
        {"dynamic3d-buoy", FLAG_STATIC, 2, 3, ALL},
        {"dynamic3d", FLAG_STATIC | FLAG_DEPTH, 1, 3, ALL},
        {"dynamic2d", FLAG_STATIC | FLAG_TWOD, 2, 3, ALL},
        {"dynamic-branches-input", FLAG_STATIC | FLAG_BRANCHES | FLAG_INPUT | FLAG_DEPTH, 2, 5, ALL},
        {"dynamic-positions", FLAG_STATIC, 1, 2, POSITIONS},
        {"dynamic-no-euler", FLAG_STATIC, 2, 2, NO_EULER},
    };
    // Byte 0 of fuzz_results: bit 0 gzip, 1 global, 2 totals, 3 lbs, 4 ft,
    // 5 two gzip members, 6 stream cut short, 7 snapshots last to first.
    const unsigned ways[] = {0x00, 0x01, 0x07, 0x1a, 0x21, 0x41, 0x81};
    for (const Seed &r : runs) {
        const std::string bytes = Build(r).bytes;
        for (unsigned how : ways) {
            char name[80];
            std::snprintf(name, sizeof name, "%s-%02x", r.name, how);
            Write(dir, name, std::string(1, static_cast<char>(how)) + bytes);
        }
        // A plain file that is itself a gzip stream.
        Write(dir, std::string(r.name) + "-inner-gzip", std::string(1, '\x02') + Gzip(bytes));
    }
    // A dynamic run whose frames stop short and whose header asks for more.
    ResultsFile f = Build(runs[5]);
    f.bytes.resize(f.bytes.size() - 20);
    Write(dir, "dynamic-cut", std::string(1, '\x04') + f.bytes);
}

// ---- argument vectors ----

void OptionSeeds(const std::string &dir)
{
    const std::vector<std::vector<std::string>> lines = {
        {"tabulor", "-in", "run.dat", "-variables", "s", "z", "x", "T", "-static", "static.txt", "-time",
         "time.txt", "-snap", "snap.txt"},
        {"tabulor", "-in", "run.dat", "-global", "-totals", "-lbs", "-ft", "+header"},
        {"arrayor", "-in", "a.dat", "b.dat", "-static"},
        {"prog", "-time", "-1", "-.5", "+2", "1e300", "-x", "nan", "-static", "0x10"},
        {"prog", "-snap", "2147483648", "-9999999999", "12abc", "-header", "-header"},
        {"prog", "-", "+", "--", "-in", "-", "+in"},
        {"prog", "-" + std::string(OPTION_NAME_MAX, 'a'), "v", "-" + std::string(OPTION_NAME_MAX - 1, 'a'),
         "-" + std::string(OPTION_NAME_MAX + 1, 'a'), "w", "+" + std::string(OPTION_NAME_MAX, 'a')},
        {"prog", "", "-variables", "", "y", "-" },
    };
    int n = 0;
    for (const auto &line : lines) {
        std::string bytes;
        for (size_t k = 0; k < line.size(); k++)
            bytes += (k ? std::string(1, '\0') : std::string()) + line[k];
        Write(dir, "argv-" + std::to_string(n++), bytes);
    }
}

// ---- formulas ----

// An input of fuzz_code: mode byte, the four variables, then the rest.
struct CodeInput {
    std::string bytes;
    CodeInput(int mode, double v1, double v2, double v3, double v4)
    {
        bytes.push_back(static_cast<char>(mode));
        for (double v : {v1, v2, v3, v4})
            f64(v);
    }
    void u8(int b) { bytes.push_back(static_cast<char>(b & 0xff)); }
    void i32(int32_t v)
    {
        for (int k = 0; k < 4; k++)
            u8(static_cast<int>((static_cast<uint32_t>(v) >> (8 * k)) & 0xff));
    }
    void f64(double v)
    {
        uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        for (int k = 0; k < 8; k++)
            u8(static_cast<int>((u >> (8 * k)) & 0xff));
    }
    // Emission steps, each with the call that suits the opcode.
    void op(int o) { u8(o); }
    void push(double c) { u8(opPush), f64(c); }
    void jump(int o, int target) { u8(o), i32(target); } // target: index of an instruction
    void table(int o, const std::vector<double> &t)
    {
        u8(o);
        u8(static_cast<int>(t.size()));
        for (double v : t)
            f64(v);
    }
};

void CodeSeeds(const std::string &dir)
{
    int n = 0;
    auto save = [&](const CodeInput &c) { Write(dir, "code-" + std::to_string(n++), c.bytes); };
    {
        CodeInput c(0, 1.5, 20, 300, 4000);
        c.u8(0); // emission point 0
        c.op(opVar1), c.op(opVar2), c.op(opSub), c.op(opVar3), c.op(opMul), c.op(opVar4), c.op(opAdd);
        save(c);
    }
    {
        CodeInput c(2, 0.7, 0, 0, 0); // into a heap buffer
        c.u8(0);
        c.push(7), c.push(2), c.op(opDiv), c.op(opSin), c.push(3), c.op(opPow), c.op(opSqrt), c.op(opLn);
        save(c);
    }
    {
        // A loop: push 3, then subtract 1 until 0 (the jnz goes back to instruction 1).
        CodeInput c(0, 4, 0, 0, 0);
        c.u8(0);
        c.push(3), c.push(1), c.op(opSub), c.op(opCopy), c.jump(opJnz, 1), c.op(opVar1), c.op(opAdd);
        save(c);
    }
    {
        CodeInput c(0, 2.5, 0, 0, 0);
        c.u8(0);
        c.table(opTable, {0, 0, 1, 10, 2, 0});
        c.table(opCycle, {0, 5, 1, 10, 2, 20});
        c.op(opAdd), c.push(1), c.jump(opJz, 5), c.push(-16), c.push(2), c.op(opRsht), c.op(opXor);
        save(c);
    }
    {
        // Near the buffer's end, with calls that do not suit their opcodes.
        CodeInput c(0, 1, 2, 3, 4);
        c.u8(130);
        c.push(1), c.u8(0xc0 | opAdd), c.u8(1), c.i32(5), c.u8(0xc0 | opJmp), c.u8(2), c.f64(2.5);
        c.u8(0xc0 | opTable), c.u8(3), c.u8(0xfe), c.table(opTable, {1, 2, 3});
        c.push(2), c.op(opMod), c.op(60);
        save(c);
    }
    {
        CodeInput c(0, 0, 0, 0, 0);
        c.u8(255); // SetIP outside the buffer first
        c.push(1), c.jump(opJmp, 0);
        save(c);
    }
    {
        // Raw cells: opcode cells, a negative number, and a full cell.
        CodeInput c(1, 3, 0, 0, 0);
        c.u8(opPush), c.u8(0xc0), c.f64(2.5), c.u8(opVar1), c.u8(128 + 5), c.u8(opMul);
        c.u8(opTable), c.u8(4), c.u8(0xc0), c.f64(0), c.u8(0xc0), c.f64(0), c.u8(0xc0), c.f64(10), c.u8(0xc0),
            c.f64(100);
        c.u8(opAdd), c.u8(opJz), c.u8(1), c.u8(opHalt);
        save(c);
    }
    {
        CodeInput c(1, 0, 0, 0, 0);
        c.u8(opCycle), c.u8(128 + 3), c.u8(opPush), c.u8(0xc0), c.f64(1), c.u8(opCopy), c.u8(opJnz), c.u8(0);
        save(c);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    if (!MakeDir(dir) || !MakeDir(dir + "/results") || !MakeDir(dir + "/options") || !MakeDir(dir + "/code"))
        return 1;
    ResultsSeeds(dir + "/results");
    OptionSeeds(dir + "/options");
    CodeSeeds(dir + "/code");
    if (failed)
        return 1;
    std::printf("make_corpus: %d seed inputs in %s\n", written, dir.c_str());
    return 0;
}
