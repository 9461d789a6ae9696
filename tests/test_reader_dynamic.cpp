/*
 * The results reader: the dynamic section (counts, the totals rule,
 * markers and stray bytes, records cut short or damaged, hostile dynamic
 * headers, and memory that follows the records within the limit).
 */
#include "reader_test.h"

namespace {

using namespace readertest;

TEST_F(Reader, CountsFollowDurationAndIntervals)
{
    struct Case {
        double duration, sample_dt, snap_dt, buoy_dt;
        int outputs, dynamic;
        int nsamples, nsteps, nbuoy;
        double rec_sample_dt, rec_snap_dt;
    } cases[] = {
        {10, 0.5, 0.5, 0.5, 1, 2, 21, 21, 21, 0.5, 0.5},
        {10, 0.1, 2.5, 3, 1, 2, 101, 5, 4, 0.1, 2.5},
        {10, 0.1, 0, -1, 0, 2, 0, 0, 0, 0, 0}, // no output nodes: no time series
        {10, 0.1, -2, 0, 1, 2, 101, 0, 0, 0.1, 0},
        {10, NAN, NAN, NAN, 1, 2, 0, 0, 0, 0, 0},
        {10, 1, 1, 1, 1, 1, 11, 11, 0, 1, 1}, // dynamic byte 1: no buoy interval field
    };
    for (const Case &c : cases) {
        RunPlan r = Dyn();
        r.dynamic = c.dynamic;
        r.d = {c.duration, 0, c.sample_dt, c.snap_dt, c.buoy_dt, {}};
        for (int o = 0; o < c.outputs; o++)
            r.d.output_nodes.push_back(o + 1);
        auto l = Load(BuildRun(r));
        ASSERT_NE(l->res, nullptr) << l->err;
        EXPECT_EQ(l->res->nsamples, c.nsamples) << c.duration << " " << c.sample_dt;
        EXPECT_EQ(l->res->nsteps, c.nsteps);
        EXPECT_EQ(l->res->nbuoy, c.nbuoy);
        EXPECT_EQ(l->res->sample_dt, c.rec_sample_dt);
        EXPECT_EQ(l->res->snap_dt, c.rec_snap_dt);
        EXPECT_EQ(l->res->numvars, 16);
        EXPECT_EQ(l->res->frames_found, 0);
        if (c.nsamples > 0) {
            EXPECT_EQ(l->res->force_t[2][0][c.nsamples - 1], 0); // zero-filled
        }
    }
}

TEST_F(Reader, TimeSeriesFollowTheTotalsRule)
{
    RunPlan r = Dyn();
    r.d = {1, 0, 0.5, 0, 0, {5, 2}};
    r.samples = 3;
    const ResultsFile f = BuildRun(r);
    for (int totals : {0, 1}) {
        auto l = Load(f, {.totals = totals, .ft = 1});
        ASSERT_NE(l->res, nullptr) << l->err;
        const Result *res = l->res;
        ASSERT_EQ(res->nsamples, 3);
        EXPECT_EQ(res->totals, totals);
        for (int k = 0; k < 3; k++) {
            // Output node 5 takes its static values from node index 4.
            const int i = 4;
            const double whole_y = (100.0 + i + k) / FEET, static_y = (100.0 + i) / FEET;
            EXPECT_DOUBLE_EQ(res->y_t[0][k], totals ? whole_y : whole_y - static_y);
            EXPECT_DOUBLE_EQ(res->z_t[0][k], totals ? (300.0 + i - k) / FEET : (300.0 + i - k) / FEET - (300.0 + i) / FEET);
            EXPECT_DOUBLE_EQ(res->velocity_t[0][0][k], 1.0 * k); // 0.3048 k m/s in feet
            EXPECT_DOUBLE_EQ(res->force_t[0][0][k], 10.0 * k + totals * (1000.0 + i));
            EXPECT_DOUBLE_EQ(res->moment_t[1][0][k], 2.0 * k / FEET + totals * (5000.0 + i) / FEET);
            EXPECT_DOUBLE_EQ(res->beta_t[1][0][k], totals ? 0.25 + k : k);
            EXPECT_DOUBLE_EQ(res->beta_t[0][1][k], totals ? 1.5 : 0);
        }
        // The current arrays still hold the static solution.
        EXPECT_EQ(res->force[0][4], 1004.0);
    }
}

TEST_F(Reader, MarkersStrayBytesAndSurplusRecords)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.d = {1, 0, 1, 1, 1, {1}};
    ResultsFile f = BuildRun(r);
    f.raw("xyz\n"); // stray bytes are skipped one at a time
    f.sample(SampleRecords(r, 0));
    f.snapshot(FrameRecords(r, 0));
    f.buoy({1, 2, 3, 4, 5, 6});
    f.u8(0);
    f.sample(SampleRecords(r, 1));
    f.snapshot(FrameRecords(r, 1));
    f.buoy({7, 8, 9, 10, 11, 12});
    // Beyond the counts (2 of each): consumed, never stored.
    f.sample(SampleRecords(r, 9));
    f.snapshot(FrameRecords(r, 9));
    f.buoy({-1, -1, -1, -1, -1, -1});
    auto l = Load(f, {.totals = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->frames_found, 2);
    EXPECT_EQ(l->res->force_t[0][0][1], 10.0 + 1000.0);
    EXPECT_EQ(l->res->buoy[0][1], 7);
    EXPECT_EQ(l->res->buoy[5][0], 6);
    EXPECT_EQ(l->res->nbuoy, 2);
    // The index entry is the position after the marker: frame 1 reads frame 1.
    ASSERT_EQ(Snapshot(*l, 1, 1), 0);
    EXPECT_EQ(l->res->force[0][1], 10.0 + 1001.0);
}

TEST_F(Reader, RecordsOfKindsWithoutArraysAreSkipped)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.dynamic = 1;                  // no buoy interval
    r.d = {1, 0, 0, -1, 0, {1, 2}}; // no time series, no snapshots
    ResultsFile f = BuildRun(r);
    f.sample(SampleRecords(r, 0));
    f.snapshot(FrameRecords(r, 0));
    f.buoy({1, 2, 3, 4, 5, 6});
    f.sample(SampleRecords(r, 1));
    auto l = Load(f);
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->nsamples, 0);
    EXPECT_EQ(l->res->nsteps, 0);
    EXPECT_EQ(l->res->x_t, nullptr);
    EXPECT_EQ(l->res->buoy[0], nullptr);
}

TEST_F(Reader, EmptyRecordsWhenNothingIsStored)
{
    RunPlan r = Dyn();
    r.map = NONE;
    r.nodes = 3;
    r.d = {2, 0, 1, 1, 0, {2}};
    ResultsFile f = BuildRun(r);
    f.raw("tsts");
    auto l = Load(f);
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->numvars, 0);
    EXPECT_EQ(l->res->frames_found, 2);
    EXPECT_EQ(Snapshot(*l, 1, 0), 0);
}

/* Records that end early (cut short, or a damaged compressed stream) end
 * the run quietly after its last complete record: the record is kept as far
 * as it goes, end_error says what stopped it and MissingRecords what the
 * run holds. */
TEST_F(Reader, RecordsCutShortEndTheRunAfterTheLastCompleteOne)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.d = {1, 0, 1, 1, 1, {1}}; // two of each kind promised
    r.buoy = [](int c, int) { return c + 1.0; };
    struct Case {
        std::string tail;
        std::string end_error, missing;
    } cases[] = {
        {"t" + std::string(100, '\0'), "error reading time series data at offset ",
         "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s (error reading time series data"},
        {"s" + std::string(200, '\0'), "error reading snapshot data at offset ",
         "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s (error reading snapshot data"},
        {"b" + std::string(20, '\0'), "error reading buoy motion data, cnt = 2 at offset ",
         "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s (error reading buoy motion data"},
        {"", "", "1 of 2 samples, 1 of 2 snapshots, 1 of 2 buoy samples, up to t = 0 s"},
    };
    for (const Case &c : cases) {
        RunPlan one = r; // a record of each kind
        one.samples = one.snapshots = one.buoys = 1;
        ResultsFile f = BuildRun(one);
        const std::string at = std::to_string(f.bytes.size());
        f.raw(c.tail);
        for (bool gz : {true, false}) {
            SCOPED_TRACE(c.end_error + (gz ? " compressed" : " plain"));
            auto l = Load(f, {.gz = gz});
            ASSERT_NE(l->res, nullptr);
            EXPECT_EQ(l->err, "");
            EXPECT_EQ(l->res->end_error,
                      c.end_error.empty() ? "" : c.end_error + at + (gz ? " of the inflated data" : " of the file"));
            EXPECT_EQ(MissingRecords(l->res).rfind(c.missing, 0), 0u) << MissingRecords(l->res);
            EXPECT_EQ(l->res->samples_found, 1);
            EXPECT_EQ(l->res->frames_found, 1);
            EXPECT_EQ(l->res->buoy_found, 1);
            EXPECT_EQ(l->res->buoy[5][0], 6);
            EXPECT_EQ(Snapshot(*l, 0, 1), 0);
        }
    }
    // Every record there, nothing missing.
    r.samples = r.snapshots = r.buoys = 2;
    auto l = Load(BuildRun(r));
    ASSERT_NE(l->res, nullptr);
    EXPECT_EQ(MissingRecords(l->res), "");
}

// Bytes that inflate gives from the first n bytes of a gzip file.
size_t Inflated(const std::string &gz, size_t n)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(n);
    std::vector<unsigned char> out(1 << 16);
    size_t total = 0;
    int ret;
    do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        ret = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
    } while (ret == Z_OK && z.avail_out == 0);
    inflateEnd(&z);
    return total;
}

/* Damage inside the compressed data ends the records where zlib finds it.
 * The records before it are kept: those decoded from the bytes before the
 * damage equal those of the sound file (what lies between the damage and
 * the point where zlib notices may not), and the frames before it still
 * read back. */
TEST_F(Reader, DamagedStreamKeepsTheRecordsBeforeTheDamage)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    // Enough data that zlib delivers some before it meets the damage.
    const int samples = 20000;
    r.d = {samples - 1.0, 0, 1, 1e5, 0, {1}};
    ResultsFile f = BuildRun(r);
    f.snapshot(FrameRecords(r, 7));
    for (int k = 0; k < samples; k++)
        f.sample(SampleRecords(r, k));
    ScratchDir dir;
    ASSERT_TRUE(f.save_gz(dir / "good.dat"));
    std::string bytes = ReadFile(dir / "good.dat");
    const size_t damage = bytes.size() / 2;
    const size_t sound_bytes = Inflated(bytes, damage);
    for (size_t i = damage; i < damage + 16; i++)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    WriteFile(dir / "bad.dat", bytes);
    auto sound = Load(f);
    ASSERT_NE(sound->res, nullptr);
    struct stat st;
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput((dir / "bad.dat").c_str(), &st));
    ASSERT_NE(in, nullptr);
    testing::internal::CaptureStderr();
    Result *res = ReadResultsFile(in.get(), 0, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->damaged);
    EXPECT_FALSE(res->damage.empty());
    EXPECT_EQ(res->end_error, "");
    EXPECT_NE(MissingRecords(res).find("(damaged: " + res->damage + "; any value after the first damaged byte may "
                                       "be wrong, and the damage cannot be located)"),
              std::string::npos)
        << MissingRecords(res);
    // Sample k ends 1 + 16 doubles after the start of the records.
    const size_t records = f.bytes.size() - samples * (1 + 16 * sizeof(double));
    const int sound_samples = static_cast<int>((sound_bytes - records) / (1 + 16 * sizeof(double)));
    EXPECT_GT(sound_samples, 1000);
    EXPECT_GE(res->samples_found, sound_samples - 2048); // damage is found a deflate block after it
    EXPECT_LT(res->samples_found, samples);
    for (int k = 0; k < std::min(res->samples_found, sound_samples); k++)
        ASSERT_EQ(res->force_t[0][0][k], sound->res->force_t[0][0][k]) << k;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadResultSnapshot(res, 0, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(res->force[0][1], 70.0);
    FreeResult(res);
}

TEST_F(Reader, HostileDynamicHeadersFailCleanly)
{
    struct Case {
        DynamicHeader d;
        int nodes;
        std::string message;
    } cases[] = {
        {{NAN, 0, 1, 0, 0, {1}}, 2, "tabulor: invalid run duration nan s in the dynamic header\n"},
        {{INFINITY, 0, 0, 1, 0, {}}, 2, "tabulor: invalid run duration inf s in the dynamic header\n"},
        {{-5, 0, 1, 0, 0, {1}}, 2, "tabulor: invalid run duration -5 s in the dynamic header\n"},
        {{1e6, 0, 1e-300, 0, 0, {1}}, 2, "tabulor: time-series interval 1e-300 s is too small for a run of 1e+06 s\n"},
        {{1e6, 0, 0, 0, 1e-6, {}}, 2, "tabulor: buoy motion interval 1e-06 s is too small for a run of 1e+06 s\n"},
        {{1, 0, 1, 0, 0, {0}}, 2, "tabulor: output node 0 is outside the nodes 1 to 2\n"},
        {{1, 0, 1, 0, 0, {3}}, 2, "tabulor: output node 3 is outside the nodes 1 to 2\n"},
    };
    for (const Case &c : cases) {
        RunPlan r = Dyn();
        r.nodes = c.nodes;
        r.d = c.d;
        auto l = Load(BuildRun(r));
        EXPECT_EQ(l->res, nullptr);
        EXPECT_EQ(l->err, c.message);
    }
    const RunPlan one = PlaceRun(1, ALL, FLAG_STATIC, 1);
    ResultsFile f;
    f.header(HeaderOf(one));
    f.static_record(StaticRecord(one, 0));
    f.f64(1);
    f.f64(0);
    f.f64(1);
    f.f64(1);
    f.i32(-4);
    auto l = Load(f);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, "tabulor: invalid number of output nodes -4 in the dynamic header\n");
}

/* A file that promises a run far longer than it holds costs memory for what
 * it holds: the record's arrays start at what the rest of the input can
 * hold and grow as records come, up to the promised counts.  An input of
 * unknown size (a pipe) starts small and grows past its first capacity,
 * keeping every value; its frames cannot be read again, and a snapshot read
 * says why. */
TEST_F(Reader, ArraysFollowTheRecordsNotThePromisedDuration)
{
    RunPlan r = Dyn();
    r.nodes = 2;
    r.values = ComponentValue;
    r.buoy = ComponentBuoy;
    // 2e9 s every second: 16 series of 2e9 samples at each of two nodes is 512 GB.
    r.d = {2e9, 0, 1, 1, 1, {1, 2}};
    SetResultsMemoryLimit(size_t{256} << 20);
    for (int held : {3, 3000}) {
        r.samples = r.snapshots = r.buoys = held;
        const ResultsFile f = BuildRun(r);
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::to_string(held) + (pipe ? " records through a pipe" : " records"));
            std::unique_ptr<Loaded> l = pipe ? LoadFromPipe(f) : Load(f);
            ASSERT_NE(l->res, nullptr) << l->err;
            EXPECT_EQ(l->err, "");
            EXPECT_EQ(l->res->nsamples, 2000000001);
            EXPECT_EQ(l->res->samples_found, held);
            EXPECT_EQ(l->res->frames_found, held);
            EXPECT_EQ(l->res->buoy_found, held);
            const size_t T = RowNamed("T");
            for (int k = 0; k < held; k++) {
                ASSERT_EQ(l->res->series[T][1][k], ComponentValue(T, 1, k)) << k; // a change, as stored
                ASSERT_EQ(l->res->buoy[2][k], ComponentBuoy(2, k)) << k;
            }
            std::string err;
            if (pipe) {
                EXPECT_EQ(Snapshot(*l, held - 1, 0, 0, 0, &err), 1);
                EXPECT_EQ(err, "tabulor: could not seek to snapshot " + std::to_string(held - 1) + " at offset " +
                                   std::to_string(l->res->snapTell[held - 1]) +
                                   " of the inflated data: Illegal seek (a pipe cannot be read again: its snapshot "
                                   "frames are handed over only as the reader passes them)\n");
            } else {
                EXPECT_EQ(Snapshot(*l, held - 1, 0), 0);
                EXPECT_EQ(l->res->current[T][1], ComponentValue(T, 1, held - 1));
            }
            EXPECT_EQ(MissingRecords(l->res).rfind(std::to_string(held) + " of 2000000001 samples", 0), 0u);
        }
    }
    SetResultsMemoryLimit(0);
}

// Sets the reader's memory limit for one scope, then restores the default.
struct MemoryLimit {
    explicit MemoryLimit(unsigned long long bytes) { SetResultsMemoryLimit(bytes); }
    ~MemoryLimit() { SetResultsMemoryLimit(0); }
    MemoryLimit(const MemoryLimit &) = delete;
    MemoryLimit &operator=(const MemoryLimit &) = delete;
};

// Every array sized by a declared count stays within the memory limit; a
// file that needs more fails with a message saying how much and why.
TEST_F(Reader, MemoryLimitRefusesWhatDeclaredCountsWouldTake)
{
    struct Case {
        const char *what;
        ResultsFile file;
        std::string message;
    };
    std::vector<Case> cases;
    auto series = [](double duration) {
        RunPlan r = Dyn(); // 6 nodes: 6 * (46 arrays * 8 + 112 record bytes) = 2880 bytes; 2208 kept
        r.d = {duration, 0, 1, 0, 0, {1}};
        return BuildRun(r);
    };
    // 1001 samples of 16 series at one output node: 128128 bytes.
    cases.push_back({"time series", series(1000),
                     "tabulor: the run's time series and snapshot index need 128128 bytes, more than the "
                     "reader's limit of 100000 bytes\n"});
    /* 771 samples: 98688 bytes, and 2208 + 132 bytes for the nodes and the
     * one output node (its number and the buffer of one sample), 8 for the
     * title "test run". */
    cases.push_back({"time series beside the nodes", series(770),
                     "tabulor: the run's time series and snapshot index need 98688 bytes, which with the 2348 "
                     "bytes for its nodes and the header's texts and lists is more than the reader's limit of "
                     "100000 bytes\n"});
    {
        // No time series, but 800 output nodes: their list and the buffer of
        // one sample take 800 * (4 + 16 * 8) bytes beside the 2208 + 8.
        RunPlan r = Dyn();
        r.d = {1, 0, 0, 0, 0, std::vector<int>(800, 1)};
        cases.push_back({"output nodes", BuildRun(r),
                         "tabulor: the run's time series and snapshot index need 0 bytes, which with the 107816 "
                         "bytes for its nodes and the header's texts and lists is more than the reader's limit of "
                         "100000 bytes\n"});
    }
    cases.push_back({"per-node arrays", StaticRun(300),
                     "tabulor: the run's 300 nodes need 144000 bytes, more than the reader's limit of 100000 "
                     "bytes\n"});
    // Static records alone beyond the limit: refused before they are all held.
    cases.push_back({"static records", StaticRun(1000),
                     "tabulor: the run's 1000 nodes need 480000 bytes, more than the reader's limit of 100000 "
                     "bytes\n"});
    {
        RunPlan r = PlaceRun(1);
        r.title = std::string(100001, 't');
        cases.push_back({"title", BuildRun(r), "tabulor: the title of 100001 bytes is more than the reader's limit of "
                                     "100000 bytes\n"});
        // The texts count together, and with the nodes.
        r.input = std::string(60000, 'i');
        r.flags |= FLAG_INPUT;
        r.title = std::string(50000, 't');
        cases.push_back({"title after the input text", BuildRun(r),
                         "tabulor: the title of 50000 bytes, which with the 60000 bytes the header holds before it, "
                         "is more than the reader's limit of 100000 bytes\n"});
        r.title = std::string(39100, 't');
        r.nodes = 2;
        cases.push_back({"nodes after the texts", BuildRun(r),
                         "tabulor: the run's 2 nodes need 960 bytes, which with the 99100 bytes of the header's "
                         "texts and lists is more than the reader's limit of 100000 bytes\n"});
    }
    {
        MemoryLimit limit(100000);
        for (const Case &c : cases) {
            auto l = Load(c.file);
            EXPECT_EQ(l->res, nullptr) << c.what;
            EXPECT_EQ(l->err, c.message) << c.what;
        }
        auto l = Load(series(700)); // 89728 + 2340 bytes fit
        EXPECT_NE(l->res, nullptr) << l->err;
    }
    // 0 restores the machine's memory as the bound: every file reads.
    for (const Case &c : cases) {
        auto l = Load(c.file);
        EXPECT_NE(l->res, nullptr) << c.what << ": " << l->err;
        EXPECT_EQ(l->err, "") << c.what;
    }
}

} // namespace
