/*
 * Tests of arrayor's parts, each on its own: the Level 4 record writer
 * (exact bytes of records, both matrix layouts, empty and scalar records,
 * write failures, a file of several records read back by SciPy), Basename,
 * the times of the layout (k times the interval, and as a NetCDF-4 file
 * counts them, k times its shortest decimal), the frame batcher (the
 * batches it hands over, for frames built in code) and the sink of every
 * format in the table of formats (a file never committed leaves nothing
 * behind, for a run read from a fixture file).
 */
#include "basename.h"
#include "fixtures.h"
#include "formats.h"
#include "layout/framebatch.h"
#include "layout/fromresult.h"
#include "sinks/level4/matfile.h"
#include "testutil.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iomanip>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

// The bytes a writer call appends to a fresh stream.
static std::string Record(const std::function<bool(FILE *)> &write, bool *ok = nullptr)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_NE(fp, nullptr);
    bool result = write(fp);
    EXPECT_EQ(std::fclose(fp), 0);
    std::string bytes(buf, len);
    std::free(buf);
    if (ok != nullptr)
        *ok = result;
    else
        EXPECT_TRUE(result);
    return bytes;
}

// The expected record, built field by field in the host's byte order.
static std::string Expected(int rows, int cols, const std::string &name, const std::vector<double> &column_major)
{
    std::string s;
    int32_t type = std::endian::native == std::endian::little ? 0 : 1000;
    int32_t header[5] = {type, rows, cols, 0, static_cast<int32_t>(name.size() + 1)};
    s.append(reinterpret_cast<const char *>(header), sizeof header);
    s.append(name.c_str(), name.size() + 1);
    s.append(reinterpret_cast<const char *>(column_major.data()), column_major.size() * sizeof(double));
    return s;
}

TEST(MatFile, ArchitectureIsHostByteOrder)
{
    EXPECT_EQ(architecture(), std::endian::native == std::endian::little ? 0 : 1);
}

TEST(MatFile, VectorOfTwoIsThe38DocumentedBytes)
{
    if (architecture() != 0)
        GTEST_SKIP() << "byte example is for a little-endian host";
    const double a[2] = {1.0, 2.0};
    std::string bytes = Record([&](FILE *fp) { return MatlabVector(a, 2, "s", fp); });
    const unsigned char want[38] = {
        0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, // header
        0x73, 0,                                                    // "s"
        0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40,    // 1.0, 2.0
    };
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char *>(want), sizeof want));
}

TEST(MatFile, BothLayoutsOfA2x3MatrixWriteTheSameColumnMajorRecord)
{
    double r0[3] = {1, 2, 3}, r1[3] = {4, 5, 6};
    double *rows[2] = {r0, r1};
    double c0[2] = {1, 4}, c1[2] = {2, 5}, c2[2] = {3, 6};
    double *cols[3] = {c0, c1, c2};
    std::string by_rows = Record([&](FILE *fp) { return MatlabMatrix(rows, 2, 3, 0, "m", fp); });
    std::string by_cols = Record([&](FILE *fp) { return MatlabMatrix(cols, 2, 3, 1, "m", fp); });
    EXPECT_EQ(by_rows, Expected(2, 3, "m", {1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(by_cols, by_rows);
}

TEST(MatFile, LongColumnsOfARowLayoutAreWrittenWhole)
{
    // More rows than the writer gathers at once.
    const int nr = 1300, nc = 3;
    std::vector<std::vector<double>> row_store(nr, std::vector<double>(nc));
    std::vector<std::vector<double>> col_store(nc, std::vector<double>(nr));
    std::vector<double *> rows, cols;
    std::vector<double> column_major;
    for (int j = 0; j < nr; j++)
        for (int i = 0; i < nc; i++)
            row_store[j][i] = col_store[i][j] = j * 10.0 + i;
    for (auto &r : row_store)
        rows.push_back(r.data());
    for (auto &c : col_store) {
        cols.push_back(c.data());
        column_major.insert(column_major.end(), c.begin(), c.end());
    }
    std::string want = Expected(nr, nc, "big", column_major);
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabMatrix(rows.data(), nr, nc, 0, "big", fp); }), want);
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabMatrix(cols.data(), nr, nc, 1, "big", fp); }), want);
}

TEST(MatFile, ShapesAndNameLengths)
{
    const double v[3] = {7.5, -1, 0.25};
    double *none[1] = {nullptr};
    double row[3] = {7.5, -1, 0.25};
    double *one_row[1] = {row};
    struct Case {
        const char *what;
        std::function<bool(FILE *)> write;
        std::string want;
    } cases[] = {
        {"scalar", [&](FILE *fp) { return MatlabVector(v, 1, "dt", fp); }, Expected(1, 1, "dt", {7.5})},
        {"empty vector", [&](FILE *fp) { return MatlabVector(v, 0, "t", fp); }, Expected(0, 1, "t", {})},
        {"no rows", [&](FILE *fp) { return MatlabMatrix(none, 0, 3, 0, "x_s", fp); }, Expected(0, 3, "x_s", {})},
        {"no columns", [&](FILE *fp) { return MatlabMatrix(none, 2, 0, 1, "x_t", fp); }, Expected(2, 0, "x_t", {})},
        {"one row", [&](FILE *fp) { return MatlabMatrix(one_row, 1, 3, 0, "r", fp); },
         Expected(1, 3, "r", {7.5, -1, 0.25})},
        {"long name", [&](FILE *fp) { return MatlabVector(v, 3, "a_rather_long_variable_name", fp); },
         Expected(3, 1, "a_rather_long_variable_name", {7.5, -1, 0.25})},
    };
    for (const auto &c : cases) {
        std::string got = Record(c.write);
        EXPECT_EQ(got, c.want) << c.what;
        int32_t namlen;
        std::memcpy(&namlen, got.data() + 16, 4);
        EXPECT_EQ(static_cast<size_t>(namlen), std::strlen(got.data() + 20) + 1) << c.what;
    }
}

TEST(MatFile, FailuresAreReported)
{
    const double v[2] = {1, 2};
    bool ok = true;
    // A negative count writes nothing at all.
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabVector(v, -1, "s", fp); }, &ok), "");
    EXPECT_FALSE(ok);
    double *rows[1] = {nullptr};
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabMatrix(rows, 2, -3, 0, "m", fp); }, &ok), "");
    EXPECT_FALSE(ok);

    // A stream that cannot be written to.
    FILE *ro = std::fopen("/dev/null", "rb");
    ASSERT_NE(ro, nullptr);
    EXPECT_FALSE(MatlabVector(v, 2, "s", ro));
    EXPECT_FALSE(MatlabMatrix(rows, 0, 0, 1, "m", ro));
    EXPECT_EQ(std::fclose(ro), 0);

    // A full device: a record larger than the stream's buffer fails at once.
    FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::vector<double> big(100000, 1.0);
    EXPECT_FALSE(MatlabVector(big.data(), static_cast<int>(big.size()), "big", full));
    EXPECT_TRUE(std::ferror(full));
    (void)std::fclose(full); // the failure is already known
}

TEST(MatFile, SciPyReadsRecordsInOrder)
{
    ScratchDir dir;
    std::string path = dir / "several.mat";
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    const double s[3] = {0, 1.5, -2e300};
    double r0[2] = {1, 2}, r1[2] = {3, 4}, r2[2] = {5, 6};
    double *rows[3] = {r0, r1, r2};
    double *cols[2] = {r0, r1};
    EXPECT_TRUE(MatlabVector(s, 3, "s", fp));
    EXPECT_TRUE(MatlabMatrix(rows, 3, 2, 0, "br", fp));
    EXPECT_TRUE(MatlabMatrix(cols, 2, 2, 1, "x_t", fp));
    EXPECT_TRUE(MatlabVector(s + 1, 1, "dt", fp));
    EXPECT_TRUE(MatlabMatrix(rows, 0, 4, 1, "empty", fp));
    ASSERT_EQ(std::fclose(fp), 0);

    RunResult r = RunProgram("/usr/bin/python3", {SOURCE_DIR "/tests/matcheck.py", path});
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "s 3 1 0.0 1.5 -2e+300\n"
                     "br 3 2 1.0 3.0 5.0 2.0 4.0 6.0\n"
                     "x_t 2 2 1.0 2.0 3.0 4.0\n"
                     "dt 1 1 1.5\n"
                     "empty 0 4\n");
}

/* The time of record k an interval apart, both ways: k times the shortest
 * decimal of the interval rounded once (DecimalTimes), and the product of
 * doubles k * step (Times, the MAT variable "t").  The expected values are
 * the doubles nearest the exact decimal products (Python's
 * float(Fraction(repr(step)) * k)); products of up to 23 digits, beyond 64
 * bits, among them. */
TEST(RunLayoutTimes, DecimalTimesAreTheNearestDoublesToKTimesTheDecimal)
{
    const double huge = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double step;
        int k;
        double decimal, binary;
    } cases[] = {
        {0.05, 0, 0.0, 0.0},
        {0.05, 1, 0.05, 0.05},
        {0.05, 3, 0.15, 0.15000000000000002},
        {0.05, 7, 0.35, 0.35000000000000003},
        {0.05, 999999, 49999.95, 49999.950000000004},
        {0.1, 3, 0.3, 0.30000000000000004},
        {0.1, 999983, 99998.3, 99998.3},
        {0.1 + 0.2, 1, 0.30000000000000004, 0.30000000000000004},
        {0.1 + 0.2, 10, 3.0000000000000004, 3.0000000000000004},
        {0.1 + 0.2, 999999, 299999.7, 299999.70000000007},
        {1.0 / 3, 3, 0.9999999999999999, 1.0},
        {1.0 / 3, 999999, 333332.99999999994, 333333.0},
        {0.01, 999999, 9999.99, 9999.99},
        {0.5, 999999, 499999.5, 499999.5},
        {2.5e-5, 7, 0.000175, 0.000175},
        {1e-7, 3, 3e-7, 3e-7},
        {123.456, 1000, 123456.0, 123456.0},
        {1e22, 3, 3e22, 3e22},
        {-0.05, 3, -0.15, -0.15000000000000002},
        {-0.0, 2, -0.0, -0.0},
        // Where the decimal's product leaves the doubles, or there is no decimal: k * step.
        {tiny, 3, 3 * tiny, 3 * tiny},
        {huge, 1, huge, huge},
        {huge, 2, inf, inf},
        {inf, 2, inf, inf},
        {nan, 2, nan, nan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << std::setprecision(17) << c.step << ", k " << c.k);
        const std::vector<double> decimal = DecimalTimes(c.k + 1, c.step), binary = Times(c.k + 1, c.step);
        ASSERT_EQ(decimal.size(), static_cast<size_t>(c.k + 1));
        ASSERT_EQ(binary.size(), decimal.size());
        EXPECT_TRUE(SameBits(decimal.back(), c.decimal)) << std::setprecision(17) << decimal.back();
        EXPECT_TRUE(SameBits(binary.back(), c.binary)) << std::setprecision(17) << binary.back();
    }
    // Every record of a long run is the text "k * 5" hundredths, as strtod reads it.
    const std::vector<double> times = DecimalTimes(200000, 0.05);
    for (size_t k = 0; k < times.size(); k++)
        if (!SameBits(times[k], std::strtod((std::to_string(5 * k) + "e-2").c_str(), nullptr))) {
            ADD_FAILURE() << "record " << k << ": " << std::setprecision(17) << times[k];
            break;
        }
    EXPECT_TRUE(DecimalTimes(0, 0.05).empty());
    EXPECT_TRUE(DecimalTimes(-1, 0.05).empty());
}

TEST(Basename, CutsAtTheLastDotOfTheLastComponentUnlessItLeads)
{
    const struct {
        const char *name, *stem;
    } cases[] = {
        {"run1.dat", "run1"},         {"run1", "run1"},           {"a.b.dat", "a.b"},
        {".dat", ".dat"},             {"out.d/run1", "out.d/run1"}, {"../run1", "../run1"},
        {"runs/.dat", "runs/.dat"},   {"a.d/b.c/run.dat", "a.d/b.c/run"}, {"/data/run1.dat", "/data/run1"},
        {"run1.", "run1"},            {"dir.x/", "dir.x/"},       {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.name;
        Basename(buf.data());
        EXPECT_STREQ(buf.c_str(), c.stem) << c.name;
    }
}

/* ---- The frame batcher ---- */

// Value of node i of quantity q in frame k.
static double FrameValue(size_t s, int k, int i) { return static_cast<double>(s) * 1e9 + k * 1e4 + i; }

// Frame k of the two snapshot variables.
struct Frame {
    std::vector<double> values[2];
    const double *pointers[2];
};

// Frames first .. first + count - 1 of variable s, one after another.
static std::vector<double> FramesOf(size_t s, int first, int count, int nodes)
{
    std::vector<double> v;
    for (int k = first; k < first + count; k++)
        for (int i = 0; i < nodes; i++)
            v.push_back(FrameValue(s, k, i));
    return v;
}

// Two snapshot variables of NODES nodes.
struct BatcherRun {
    static constexpr int NODES = 1024;
    static Frame At(int k)
    {
        Frame f;
        for (size_t s = 0; s < 2; s++) {
            f.values[s] = FramesOf(s, k, 1, NODES);
            f.pointers[s] = f.values[s].data();
        }
        return f;
    }
};

/* A batch is handed over when it fills the batch memory or reaches the last
 * frame expected; Flush hands over the rest of a run cut short.  The
 * batches follow one another from frame 0 and hold each variable's frames
 * one after another. */
TEST(FrameBatcher, BatchesFollowOneAnotherAndFillTheirMemory)
{
    const size_t frame_bytes = BatcherRun::NODES * 2 * sizeof(double);
    const int full = static_cast<int>(FrameBatcher::BATCH_BYTES / frame_bytes); // frames that fill a batch
    ASSERT_GE(full, 4);
    const struct {
        const char *what;
        int taken, most;
    } cases[] = {
        {"two full batches", 2 * full, 2 * full},
        {"the last batch ends at the last frame expected", 2 * full + full / 2, 2 * full + full / 2},
        {"a run cut short", 2 * full + full / 2, 4 * full},
        {"a run cut short at the end of a batch", full, 3 * full},
        {"fewer frames expected than a batch holds", full / 3, full / 3},
        {"one frame", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct Handed {
            int first, count;
            std::vector<double> values[2];
        };
        std::vector<Handed> handed;
        FrameBatcher batcher;
        ASSERT_TRUE(batcher.Batch(
            2, BatcherRun::NODES, c.most,
            [&](const FrameBatch &b) {
                EXPECT_EQ(b.frames.size(), 2u);
                handed.push_back({b.first,
                                  b.count,
                                  {std::vector<double>(b.frames[0].begin(), b.frames[0].end()),
                                   std::vector<double>(b.frames[1].begin(), b.frames[1].end())}});
                return true;
            },
            "run.dat"));
        for (int k = 0; k < c.taken; k++) {
            const Frame f = BatcherRun::At(k);
            ASSERT_TRUE(batcher.Take(f.pointers));
        }
        // Before the end, every frame of a full batch and up to the last
        // frame expected has been handed over.
        const int before = handed.empty() ? 0 : handed.back().first + handed.back().count;
        EXPECT_EQ(before, c.taken == c.most ? c.taken : c.taken - c.taken % full);
        ASSERT_TRUE(batcher.Flush());
        ASSERT_TRUE(batcher.Flush()); // nothing left
        int next = 0;
        for (const Handed &h : handed) {
            EXPECT_EQ(h.first, next);
            EXPECT_LE(static_cast<size_t>(h.count) * frame_bytes, FrameBatcher::BATCH_BYTES);
            if (h.first + h.count < c.taken) {
                EXPECT_EQ(h.count, full) << "a batch before the last is full";
            }
            for (size_t s = 0; s < 2; s++)
                EXPECT_TRUE(h.values[s] == FramesOf(s, h.first, h.count, BatcherRun::NODES))
                    << "variable " << s << ", frames from " << h.first;
            next = h.first + h.count;
        }
        EXPECT_EQ(next, c.taken);
    }
}

TEST(FrameBatcher, HeldFramesAreAllKeptAndNoneHandedOver)
{
    FrameBatcher batcher;
    batcher.Hold(2, BatcherRun::NODES, "run.dat");
    for (int k = 0; k < 5; k++) {
        const Frame f = BatcherRun::At(k);
        ASSERT_TRUE(batcher.Take(f.pointers));
    }
    ASSERT_TRUE(batcher.Flush());
    const FrameBatch held = batcher.Held();
    EXPECT_EQ(held.first, 0);
    EXPECT_EQ(held.count, 5);
    for (size_t s = 0; s < 2; s++)
        EXPECT_TRUE(std::vector<double>(held.frames[s].begin(), held.frames[s].end()) ==
                    FramesOf(s, 0, 5, BatcherRun::NODES))
            << "variable " << s;
}

/* ---- The sink of every format ---- */

// How far a sink is driven before it is committed or given up.
enum class Stage { opened, begun, framed, finished };

// Drives a sink through the steps of the run read as res, up to `stage`.
static bool DriveTo(Sink &sink, const OutputTarget &target, Result *res, RunLayout &layout, Stage stage)
{
    RunFacts facts;
    facts.source = "run.dat";
    layout = LayoutOf(res, facts, Counts{res->nsamples, res->nsteps, res->nbuoy});
    if (!sink.Open(target, layout))
        return false;
    if (stage == Stage::opened)
        return true;
    FrameTaking taking;
    if (!sink.BeginDynamic(layout, &taking))
        return false;
    if (stage == Stage::begun)
        return true;
    FrameBatcher frames;
    if (taking == FrameTaking::at_end)
        frames.Hold(layout.slots, layout.npoints, "run.dat");
    else if (!frames.Batch(
                 layout.slots, layout.npoints, layout.Expected().frames,
                 [&sink](const FrameBatch &batch) { return sink.Frames(batch); }, "run.dat"))
        return false;
    for (int k = 0; k < res->frames_found; k++)
        if (ReadResultSnapshot(res, k, 1, 0, 0) != 0 || !frames.Take(FrameValues(layout, res)))
            return false;
    if (taking == FrameTaking::batches && !frames.Flush())
        return false;
    if (stage == Stage::framed)
        return true;
    TakeFound(layout, res);
    const FrameBatch held = frames.Held();
    return sink.FinishDynamic(layout, taking == FrameTaking::at_end ? &held : nullptr);
}

/* Every format this build writes: a sink given up at any step, by Abort
 * or by going, leaves the name with its old bytes and nothing else behind;
 * one committed gives the name its file, which stays when the sink goes. */
TEST(Sinks, AFileNeverCommittedLeavesNothingBehind)
{
    RunPlan run;
    run.nodes = 4;
    run.dynamic = 2;
    run.d = {1, 0, 0.5, 0.5, 0.25, {2, 4}};
    run.samples = run.snapshots = run.buoys = DECLARED;
    run.values = ComponentValue;
    for (const MatFormat &format : MatFormats()) {
        if (!Available(format))
            continue;
        for (Stage stage : {Stage::opened, Stage::begun, Stage::framed, Stage::finished}) {
            // A static run is committed once open, a dynamic one once finished.
            const bool may_commit = stage == Stage::opened || stage == Stage::finished;
            for (const std::string end : {"abort", "go", "commit"}) {
                if (end == "commit" && !may_commit)
                    continue;
                SCOPED_TRACE(std::string(format.noun) + ", step " + std::to_string(static_cast<int>(stage)) + ", " +
                             end);
                ScratchDir dir;
                ASSERT_TRUE(BuildRun(run).save_gz(dir / "run.dat"));
                WriteFile(dir / "out.mat", "old bytes");
                OutputTarget target;
                std::string why;
                ASSERT_TRUE(ResolveOutput(dir / "out.mat", &target, &why)) << why;
                struct stat st;
                std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput((dir / "run.dat").c_str(), &st));
                ASSERT_NE(in, nullptr);
                std::unique_ptr<Result, ResultFreer> res(ReadResultsFile(in.get(), 0, 1, 0, 0));
                ASSERT_NE(res, nullptr);
                const size_t descriptors = ListDir("/proc/self/fd").size();
                {
                    RunLayout layout;
                    const std::unique_ptr<Sink> w = MakeSink(format, format.compresses);
                    ASSERT_NE(w, nullptr);
                    ASSERT_TRUE(DriveTo(*w, target, res.get(), layout, stage));
                    if (end == "commit") {
                        ASSERT_TRUE(w->Commit(""));
                    }
                    // Given up, or committed, the file holds no descriptor.
                    if (end != "go") {
                        if (end == "abort")
                            w->Abort();
                        EXPECT_EQ(ListDir("/proc/self/fd").size(), descriptors);
                    }
                }
                EXPECT_EQ(ListDir("/proc/self/fd").size(), descriptors);
                EXPECT_EQ(ListDir(dir.path), (std::vector<std::string>{"out.mat", "run.dat"}));
                if (end == "commit") {
                    EXPECT_GT(ReadFile(dir / "out.mat").size(), 100u);
                } else {
                    EXPECT_EQ(ReadFile(dir / "out.mat"), "old bytes");
                }
            }
        }
    }
}
