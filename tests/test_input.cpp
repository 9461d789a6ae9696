/*
 * The reader's input: gzip files inflated by ISA-L (in a build that has it)
 * and by zlib give the same run, the same end and the same messages, for
 * whole files, files cut short at many points, damaged files and the less
 * common shapes of a gzip file (several members, trailing bytes, optional
 * header fields).  Each case is read once with each inflater, decoding on
 * the reader's thread and on a thread of its own, through OpenResultsInput,
 * and everything the reader gives is compared: what it says, the counts,
 * end_error, MissingRecords, every time-series value and every frame read
 * back through ReadResultSnapshot (which seeks).  Last, an input whose pipe
 * gives a bad start and then nothing closes at once.
 */
#include "errtxt.h"
#include "fixtures.h"
#include "results.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A dynamic run with enough records for several deflate blocks.
RunPlan ManyRecords()
{
    RunPlan r;
    r.nodes = 40;
    r.dynamic = 2;
    r.d = {19.5, 0, 0.1, 0.5, 0.25, {1, 7, 40}};
    r.samples = r.snapshots = r.buoys = DECLARED;
    r.values = ComponentValue;
    r.buoy = ComponentBuoy;
    return r;
}

// data as gzip, written by zlib (header fields when header is given).
std::string Gzip(const std::string &data, gz_header *header = nullptr)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (header != nullptr) {
        EXPECT_EQ(deflateSetHeader(&z, header), Z_OK);
    }
    std::string out(deflateBound(&z, data.size()) + 256, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Everything the reader gives for a file, as text.
std::string Reading(const std::string &path)
{
    struct stat st;
    ResultsInput *in = OpenResultsInput(path.c_str(), &st);
    if (in == nullptr)
        return "cannot open";
    testing::internal::CaptureStderr();
    Result *res = ReadResultsFile(in, 0, 0, 0, 0);
    std::string text;
    if (res != nullptr) {
        text += "counts: " + std::to_string(res->samples_found) + " " + std::to_string(res->frames_found) + " " +
                std::to_string(res->buoy_found) + "\nend: " + res->end_error + "\nmissing: " + MissingRecords(res) +
                "\ndamaged: " + std::to_string(res->damaged) + " " + res->damage +
                "\nunchecked: " + std::to_string(res->unchecked) + "\n";
        for (const std::string &line : SkippedRecords(res))
            text += "skipped: " + line + "\n";
        uint64_t hash = 1469598103934665603ull;
        auto mix = [&hash](double v) { hash = (hash ^ std::bit_cast<uint64_t>(v)) * 1099511628211ull; };
        for (size_t q = 0; q < QUANTITY_COUNT; q++)
            for (int n = 0; res->series[q] && n < res->num_output_nodes; n++)
                for (int j = 0; j < res->samples_found; j++)
                    mix(res->series[q][n][j]);
        for (int c = 0; c < 6 && res->buoy[c]; c++)
            for (int j = 0; j < res->buoy_found; j++)
                mix(res->buoy[c][j]);
        // The frames in order, then the first again (a seek backwards).
        for (int f = 0; f <= res->frames_found; f++) {
            const int k = f < res->frames_found ? f : 0;
            text += "frame " + std::to_string(k) + ": " + std::to_string(ReadResultSnapshot(res, k, 0, 0, 0)) + "\n";
            for (size_t q = 0; q < QUANTITY_COUNT; q++)
                for (int i = 0; res->current[q] && i < res->npoints; i++)
                    mix(res->current[q][i]);
        }
        text += "values: " + std::to_string(hash) + "\n";
    }
    FreeResult(res);
    CloseResultsInput(in);
    // What the reader said, the frames' messages too, first.
    return "said: " + testing::internal::GetCapturedStderr() + text;
}

class Input : public testing::Test {
  protected:
    void SetUp() override
    {
        SetProgramName("tabulor");
        SetResultsName("run.dat");
        fast = SetResultsFastInflate(true);
    }
    void TearDown() override
    {
        SetResultsFastInflate(fast);
        SetResultsName("");
    }

    ScratchDir dir;
    bool fast = false; // the build has ISA-L

    /* The reading of bytes with ISA-L and with zlib, each decoding on the
     * reader's thread and on a thread of its own: the same, returned.  A
     * build without ISA-L reads with zlib only, a build for one thread on
     * the reader's thread only. */
    std::string Both(const std::string &bytes)
    {
        const std::string path = dir / "run.dat";
        WriteFile(path, bytes);
        SetResultsFastInflate(false);
        SetResultsPipeline(false);
        const std::string slow = Reading(path);
        for (bool isal : {false, true})
            for (bool threads : {false, true})
                if ((isal || threads) && (!isal || fast) && SetResultsPipeline(threads)) {
                    SetResultsFastInflate(isal);
                    EXPECT_EQ(Reading(path), slow) << (isal ? "ISA-L" : "zlib") << (threads ? ", two threads" : "");
                }
        SetResultsPipeline(true);
        return slow;
    }
};

TEST_F(Input, BothInflatersAgreeOnEveryCut)
{
    // A small run cut at every other byte, a large one at every 251st and at
    // every byte near its end, where the trailer is.
    RunPlan small = ManyRecords();
    small.nodes = 4;
    small.d = {4.5, 0, 0.1, 0.5, 0.25, {1, 4}};
    for (const RunPlan &run : {small, ManyRecords()}) {
        const std::string gz = Gzip(BuildRun(run).bytes);
        EXPECT_NE(Both(gz).find("missing: \n"), std::string::npos);
        const size_t stride = gz.size() < 10000 ? 2 : 251;
        for (size_t cut = 0; cut < gz.size(); cut += cut + 64 < gz.size() ? stride : 1) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(gz.size()));
            Both(gz.substr(0, cut));
            if (HasFailure())
                return;
        }
    }
}

TEST_F(Input, BothInflatersAgreeOnDamage)
{
    const std::string gz = Gzip(BuildRun(ManyRecords()).bytes);
    int damaged = 0;
    for (size_t at = 0; at < gz.size(); at += at < 64 ? 1 : 307) {
        SCOPED_TRACE("byte " + std::to_string(at) + " of " + std::to_string(gz.size()) + " changed");
        std::string bad = gz;
        bad[at] = static_cast<char>(bad[at] ^ 0x55);
        const std::string reading = Both(bad);
        damaged += reading.find("error reading results file") != std::string::npos ||
                   reading.find("damaged: 1 ") != std::string::npos ||
                   reading.find("said: tabulor: run.dat is damaged: ") == 0;
        // Damage that makes the header read wrong is called damage, with
        // what it read as: never a bare refusal of the file's format (but
        // for the gzip magic's two bytes: without them the file is plain).
        if (at >= 2 && reading.find("counts: ") == std::string::npos) {
            EXPECT_TRUE(reading.starts_with("said: tabulor: run.dat: error reading results file: ") ||
                        reading.starts_with("said: tabulor: run.dat is damaged: "))
                << reading;
        }
        if (HasFailure())
            break;
    }
    EXPECT_GT(damaged, 200); // most changes are found
}

TEST_F(Input, BothInflatersAgreeOnTheShapesOfAGzipFile)
{
    const std::string data = BuildRun(ManyRecords()).bytes;
    const std::string gz = Gzip(data);
    std::string name = "run.dat", comment = "a comment";
    unsigned char extra[] = {'R', 'S', 2, 0, 'h', 'i'};
    gz_header header{};
    header.name = reinterpret_cast<Bytef *>(name.data());
    header.comment = reinterpret_cast<Bytef *>(comment.data());
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.hcrc = 1;
    // The gzip file with a flag bit of its header set.
    auto flagged = [&gz](unsigned char bit) {
        std::string bad = gz;
        bad[3] = static_cast<char>(bad[3] | bit);
        return bad;
    };
    auto changed = [&gz](size_t from_end) {
        std::string bad = gz;
        bad[bad.size() - from_end] = static_cast<char>(bad[bad.size() - from_end] ^ 1);
        return bad;
    };
    const struct {
        const char *what;
        std::string bytes;
        std::string expected; // in the reading
    } cases[] = {
        {"plain", data, "missing: \n"},
        {"two members", Gzip(data.substr(0, 5000)) + Gzip(data.substr(5000)), "missing: \n"},
        {"an empty member first", Gzip("") + gz, "missing: \n"},
        // Bytes after the last member: ignored, counted and said.
        {"trailing bytes", gz + "not gzip",
         "missing: \ndamaged: 0 \nunchecked: 0\nskipped: 8 bytes after the end of the compressed data ignored, "
         "from byte " + std::to_string(gz.size()) + " of the file\n"},
        {"trailing zeros", gz + std::string(1000, '\0'), "skipped: 1000 bytes after the end of the compressed data"},
        {"one trailing byte of the magic", gz + "\x1f",
         "skipped: 1 byte after the end of the compressed data ignored, from byte " + std::to_string(gz.size())},
        {"optional header fields", Gzip(data, &header), "missing: \n"},
        // Found once the check has been read, at the end of its half of the trailer.
        {"wrong CRC", changed(8), "(damaged: incorrect data check (found at byte " + std::to_string(gz.size() - 4) +
                                      " of the compressed file); any value after the first damaged byte may be wrong"},
        {"wrong length", changed(2), "(damaged: incorrect length check (found at byte " + std::to_string(gz.size()) +
                                         " of the compressed file); any value"},
        {"wrong header CRC", [&] {
             std::string bad = Gzip(data, &header);
             bad[10 + 2 + sizeof extra + name.size() + 1 + comment.size() + 1] ^= 1;
             return bad;
         }(),
         "said: tabulor: run.dat: error reading results file: header crc mismatch (found at byte "},
        // Content refused for its format is inflated on to the check: when
        // that fails, the file is damaged, and the line says so first.
        {"refused, check holds", Gzip("notaqtsoln" + data),
         "said: tabulor: run.dat: incorrect input file format, magic notaqt\n"},
        {"refused, check fails", [&] {
             std::string bad = Gzip("notaqtsoln" + data);
             bad[bad.size() - 8] ^= 1;
             return bad;
         }(),
         "said: tabulor: run.dat is damaged: incorrect data check (found at byte " +
             std::to_string(Gzip("notaqtsoln" + data).size() - 4) +
             " of the compressed file); the damaged data read as: incorrect input file format, magic notaqt\n"},
        {"refused, the rest does not inflate", [&] {
             std::string bad = Gzip("notaqtsoln" + data);
             for (size_t i = bad.size() / 2; i < bad.size() / 2 + 16; i++)
                 bad[i] = '\xff';
             return bad;
         }(),
         "the damaged data read as: incorrect input file format, magic notaqt\n"},
        {"cut in the trailer", gz.substr(0, gz.size() - 3), "(the compressed data ends before its check"},
        {"no trailer", gz.substr(0, gz.size() - 8), "(the compressed data ends before its check"},
        {"cut in the header", gz.substr(0, 5),
         "said: tabulor: run.dat: results file cut short in the header at offset 0 of the inflated data: expected 6 "
         "bytes, found 0\n"},
        {"empty", "", "said: tabulor: run.dat: results file is empty\n"},
        {"empty compressed data", Gzip(""), "said: tabulor: run.dat: results file is empty (its compressed data holds "
                                            "no bytes)\n"},
        {"text flag", flagged(0x01), "missing: \n"},
        {"reserved flag 0x20", flagged(0x20), "said: tabulor: run.dat: error reading results file: unknown header "
                                              "flags set (found at byte "},
        {"reserved flag 0x40", flagged(0x40), "unknown header flags set"},
        {"reserved flag 0x80", flagged(0x80), "unknown header flags set"},
        {"reserved flag in a later member", gz + flagged(0x80), "(damaged: unknown header flags set"},
        {"another method", [&] {
             std::string bad = gz;
             bad[2] = 7;
             return bad;
         }(),
         "said: tabulor: run.dat: error reading results file: unknown compression method"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reading = Both(c.bytes);
        EXPECT_NE(reading.find(c.expected), std::string::npos) << reading;
    }
}

// A second file member that is damaged ends the run where the damage is.
TEST_F(Input, DamageInALaterMemberEndsTheRecordsThere)
{
    const std::string data = BuildRun(ManyRecords()).bytes;
    std::string second = Gzip(data.substr(data.size() / 2));
    second[second.size() / 2] ^= 0x55;
    const std::string reading = Both(Gzip(data.substr(0, data.size() / 2)) + second);
    EXPECT_NE(reading.find("(damaged: "), std::string::npos) << reading;
}

/* With a sink set, the reader's diagnostics go to it alone (nothing on
 * standard error), and each failure also leaves its reason on what failed:
 * the input for a reading, the record for a snapshot read.  Two threads
 * each reading their own file, each reading with its own name, do so
 * safely (the sanitizer build runs this under ThreadSanitizer), and every
 * message carries the name of the file it is about. */
struct Collected {
    std::mutex lock;
    std::vector<std::string> messages;
};

void Collect(void *context, const char *message)
{
    auto *c = static_cast<Collected *>(context);
    const std::lock_guard<std::mutex> held(c->lock);
    c->messages.emplace_back(message);
}

TEST(Sink, TakesEveryMessageAndEachReadingKeepsItsReasonAndName)
{
    ScratchDir dir;
    const std::string bytes = BuildRun(ManyRecords()).bytes;
    // A file cut in its static section (refused) and one cut among its
    // records, whose missing snapshot is then asked for.
    WriteFile(dir / "short.dat", bytes.substr(0, 200));
    WriteFile(dir / "cut.dat", Gzip(bytes.substr(0, bytes.size() * 2 / 3)));
    Collected collected;
    SetDiagnosticSink(Collect, &collected);
    testing::internal::CaptureStderr();
    auto reading = [&dir](const char *file, int times) {
        for (int i = 0; i < times; i++) {
            struct stat st;
            ResultsInput *in = OpenResultsInput((dir / file).c_str(), &st);
            ASSERT_NE(in, nullptr);
            ReadOptions options;
            options.name = file;
            Result *res = ReadResultsFile(in, options);
            if (std::string(file) == "short.dat") {
                EXPECT_EQ(res, nullptr);
                EXPECT_EQ(std::string(ResultsInputError(in)).rfind("short.dat: results file cut short", 0), 0u)
                    << ResultsInputError(in);
            } else {
                ASSERT_NE(res, nullptr);
                EXPECT_STREQ(ResultsInputError(in), "");
                EXPECT_EQ(ReadResultSnapshot(res, res->nsteps - 1, 0, 0, 0), 1);
                EXPECT_EQ(std::string(ResultError(res)).rfind("cut.dat: snapshot ", 0), 0u) << ResultError(res);
                EXPECT_EQ(ReadResultSnapshot(res, 0, 0, 0, 0), 0);
                EXPECT_STREQ(ResultError(res), "");
            }
            FreeResult(res);
            CloseResultsInput(in);
        }
    };
    std::thread other(reading, "short.dat", 20);
    reading("cut.dat", 20);
    other.join();
    SetDiagnosticSink(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int shorts = 0, cuts = 0;
    for (const std::string &m : collected.messages) {
        shorts += m.rfind("short.dat: results file cut short", 0) == 0;
        cuts += m.rfind("cut.dat: snapshot ", 0) == 0;
    }
    EXPECT_EQ(shorts, 20);
    EXPECT_EQ(cuts, 20);
    EXPECT_EQ(collected.messages.size(), 40u);
}

/* The choices of one reading are its own: the inflater and the thread of
 * an input (whatever the defaults), the memory limit of a reading (the
 * default stays as it was for the next). */
TEST(Choices, OfOneInputAndOneReadingAreTheirOwn)
{
    ScratchDir dir;
    WriteFile(dir / "run.dat", Gzip(BuildRun(ManyRecords()).bytes));
    std::vector<double> first;
    for (bool fast : {false, true}) {
        for (bool threads : {false, true}) {
            struct stat st;
            ResultsInput *in = OpenResultsInput((dir / "run.dat").c_str(), &st, {fast, threads});
            ASSERT_NE(in, nullptr);
            Result *res = ReadResultsFile(in, ReadOptions{});
            ASSERT_NE(res, nullptr);
            std::vector<double> values;
            for (int k = res->frames_found - 1; k >= 0; k--) {
                EXPECT_EQ(ReadResultSnapshot(res, k, 0, 0, 0), 0);
                values.insert(values.end(), res->y.get(), res->y.get() + res->npoints);
            }
            if (first.empty())
                first = values;
            EXPECT_EQ(values, first) << (fast ? "ISA-L" : "zlib") << (threads ? ", two threads" : "");
            FreeResult(res);
            CloseResultsInput(in);
        }
    }
    for (unsigned long long limit : {1000ull, 0ull}) {
        struct stat st;
        ResultsInput *in = OpenResultsInput((dir / "run.dat").c_str(), &st);
        ReadOptions options;
        options.memory_limit = limit;
        options.name = "run.dat";
        testing::internal::CaptureStderr();
        Result *res = ReadResultsFile(in, options);
        const std::string said = testing::internal::GetCapturedStderr();
        if (limit != 0) {
            EXPECT_EQ(res, nullptr);
            EXPECT_NE(said.find("run.dat: the run's 40 nodes need "), std::string::npos) << said;
            EXPECT_NE(said.find("more than the reader's limit of 1000 bytes"), std::string::npos) << said;
        } else {
            EXPECT_NE(res, nullptr) << said;
        }
        FreeResult(res);
        CloseResultsInput(in);
    }
}

/* A reader that gives up on a pipe whose writer neither writes nor closes
 * (a bad start, then nothing) closes its input at once, on either thread
 * model: a decoding thread waiting on the pipe is woken. */
TEST(Pipe, AnInputGivenUpWhileItsPipeWaitsClosesAtOnce)
{
    for (bool threads : {false, true}) {
        if (!SetResultsPipeline(threads))
            continue;
        SCOPED_TRACE(threads ? "two threads" : "one thread");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], "qtsolx", 6), 6);
        struct stat st;
        ResultsInput *in = OpenResultsInput(("/proc/self/fd/" + std::to_string(ends[0])).c_str(), &st);
        close(ends[0]);
        ASSERT_NE(in, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadResultsFile(in, 0, 0, 0, 0), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("incorrect input file format"), std::string::npos);
        auto closed = std::async(std::launch::async, [in] { CloseResultsInput(in); });
        EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        close(ends[1]); // lets a close that waits end, so that a failure is said
    }
    SetResultsPipeline(true);
}

} // namespace
