/*
 * The results reader after the reading: snapshots read on demand, frames
 * handed over while reading (the events), the static/dynamic sums and the
 * magic check.
 */
#include "reader_test.h"

namespace {

using namespace readertest;

// A run of three nodes, one output node and four snapshots, with `frames`
// samples and frames written.
ResultsFile FramesRun(int frames)
{
    RunPlan r = Dyn();
    r.nodes = 3;
    r.d = {3, 0, 1, 1, 0, {3}};
    r.samples = r.snapshots = frames;
    return BuildRun(r);
}

std::unique_ptr<Loaded> FourFrames(Options o = {}) { return Load(FramesRun(4), o); }

TEST_F(Reader, SnapshotsReadOnDemandInAnyOrder)
{
    auto l = FourFrames({.totals = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    ASSERT_EQ(l->res->nsteps, 4);
    ASSERT_EQ(Snapshot(*l, 3, 1), 0);
    EXPECT_EQ(l->res->y[2], 105.0);
    ASSERT_EQ(Snapshot(*l, 1, 1), 0); // backwards
    EXPECT_EQ(l->res->y[2], 103.0);
    EXPECT_EQ(l->res->force[2][1], -1.0 + 3001.0);
    ASSERT_EQ(Snapshot(*l, 1, 1), 0); // the same frame twice
    EXPECT_EQ(l->res->y[2], 103.0);
}

TEST_F(Reader, SnapshotFormsAndUnits)
{
    auto l = FourFrames({.lbs = 1, .ft = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    Result *r = l->res;
    ASSERT_EQ(Snapshot(*l, 0, 0, 1, 1), 0); // frame 0: positions equal the static ones
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r->y[i], 0);
        EXPECT_EQ(r->x[i], 0);
        EXPECT_EQ(r->beta[0][i], 0);
        EXPECT_EQ(r->force[0][i], 0); // stored change 0
    }
    ASSERT_EQ(Snapshot(*l, 2, 0, 1, 1), 0);
    EXPECT_DOUBLE_EQ(r->force[0][1], 20.0 / POUND_FORCE);
    EXPECT_DOUBLE_EQ(r->moment[2][1], 6.0 / POUND_FORCE / FEET);
    EXPECT_DOUBLE_EQ(r->velocity[0][1], 2.0); // 0.6096 m/s in ft/s
    ASSERT_EQ(Snapshot(*l, 0, 1, 1, 1), 0);
    EXPECT_DOUBLE_EQ(r->force[0][1], 1001.0 / POUND_FORCE); // totals: the static force
}

/* Snapshots read in any order are those read in order, from plain and
 * gzip files, whole or cut inside their records (a plain file is read at
 * each frame's offset, a gzip file inflated again from its start). */
TEST_F(Reader, SnapshotsInAnyOrderEqualThoseInOrder)
{
    const ResultsFile whole = FramesRun(4);
    for (bool gz : {false, true}) {
        for (size_t keep : {whole.bytes.size(), whole.bytes.size() - 20, whole.bytes.size() - 100}) {
            SCOPED_TRACE(std::string(gz ? "gzip" : "plain") + ", " + std::to_string(keep) + " bytes");
            ResultsFile cut = whole;
            cut.bytes.resize(keep);
            auto l = Load(cut, {.totals = 1, .gz = gz});
            ASSERT_NE(l->res, nullptr) << l->err;
            const int frames = l->res->frames_found;
            ASSERT_GT(frames, 1);
            auto frame = [&](int k) {
                EXPECT_EQ(Snapshot(*l, k, 1), 0) << k;
                std::vector<double> values;
                for (size_t q = 0; q < QUANTITY_COUNT; q++)
                    for (int i = 0; l->res->current[q] != nullptr && i < l->res->npoints; i++)
                        values.push_back(l->res->current[q][i]);
                return values;
            };
            std::vector<std::vector<double>> forwards;
            for (int k = 0; k < frames; k++)
                forwards.push_back(frame(k));
            for (int k : {frames - 1, 0, frames / 2, frames - 1, 1, 0})
                EXPECT_EQ(frame(k), forwards[static_cast<size_t>(k)]) << "frame " << k;
        }
    }
}

/* A record outlives its input safely: once the input is closed, a
 * snapshot read is refused with a line and touches nothing of it (the
 * sanitizer build would see a use after free); a snapshot asked in other
 * units than the record's is refused rather than mixed; null arguments are
 * refused. */
TEST_F(Reader, ARecordIsSafeToHold)
{
    auto l = FourFrames();
    ASSERT_NE(l->res, nullptr) << l->err;
    ASSERT_EQ(Snapshot(*l, 2, 1), 0);
    const double before = l->res->force[0][1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadResultSnapshot(l->res, 1, 1, 1, 0), 1);
    EXPECT_EQ(ReadResultSnapshot(l->res, 1, 1, 0, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tabulor: snapshot 1 cannot be read in pound-force and metres: the record was read in newtons and "
              "metres\ntabulor: snapshot 1 cannot be read in newtons and feet: the record was read in newtons and "
              "metres\n");
    EXPECT_EQ(l->res->force[0][1], before); // nothing mixed in

    EXPECT_EQ(CloseResultsInput(l->in), 0);
    l->in = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadResultSnapshot(l->res, 1, 1, 0, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tabulor: snapshot 1 cannot be read: the input the record was read from is closed\n");
    EXPECT_EQ(l->res->force[0][1], before);

    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadResultsFile(nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(ReadResultSnapshot(nullptr, 0, 0, 0, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tabulor: no results file to read: the input is null\ntabulor: snapshot 0 cannot be read: the record is "
              "null\n");
    EXPECT_EQ(AddStatic(nullptr), 1);
    EXPECT_EQ(RemoveStatic(nullptr), 1);
    FreeResult(nullptr);
    EXPECT_EQ(CloseResultsInput(nullptr), 0);
}

TEST_F(Reader, MissingOrShortSnapshotsAreReported)
{
    RunPlan r = Dyn();
    r.nodes = 3;
    r.d = {3, 0, 0, 1, 0, {}};
    r.snapshots = 2;
    auto l = Load(BuildRun(r));
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->nsteps, 4);
    EXPECT_EQ(l->res->frames_found, 2);
    std::string err;
    EXPECT_EQ(Snapshot(*l, 1, 0, 0, 0, &err), 0);
    EXPECT_EQ(Snapshot(*l, 2, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: snapshot 2 is missing from the results file (it holds 2 of 4)\n");
    EXPECT_EQ(Snapshot(*l, 4, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: snapshot 4 does not exist: the run has 4 snapshots\n");
    EXPECT_EQ(Snapshot(*l, -1, 0, 0, 0, &err), 1);

    // A frame that cannot be read back in full (the file was cut short
    // since it was read) is named, with where it begins.
    std::vector<Mark> marks;
    const ResultsFile f = BuildRun(r, &marks);
    auto cut = Load(f, {.gz = false});
    ASSERT_NE(cut->res, nullptr) << cut->err;
    ASSERT_EQ(marks.back().kind, 's');
    ASSERT_EQ(truncate((cut->dir / "run.dat").c_str(), static_cast<off_t>(f.bytes.size() - 8)), 0);
    EXPECT_EQ(Snapshot(*cut, 1, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: error reading snapshot data: snapshot 1 at offset " +
                       std::to_string(marks.back().begin + 1) + " of the file is cut short: expected 384 bytes, found "
                       "376\n"); // 3 nodes of 16 values

    // A static run has no snapshot at all.
    auto still = Load(StaticRun(2));
    ASSERT_NE(still->res, nullptr);
    EXPECT_EQ(Snapshot(*still, 0, 0, 0, 0, &err), 1);
    EXPECT_EQ(err, "tabulor: snapshot 0 does not exist: the run is static and has no snapshots\n");
}

// ---- frames handed over while reading ----

// Every current array, node by node.
std::vector<double> CurrentArrays(const Result *r)
{
    std::vector<double> v;
    for (int i = 0; i < r->npoints; i++) {
        for (const double *a : {r->y.get(), r->x.get(), r->z.get()})
            v.push_back(a[i]);
        for (int c = 0; c < 3; c++)
            for (const double *a : {r->velocity[c].get(), r->force[c].get(), r->moment[c].get()})
                v.push_back(a[i]);
        for (int c = 0; c < 4; c++)
            v.push_back(r->beta[c][i]);
    }
    return v;
}

// What a reading with events handed over.
struct Handed {
    int begins = 0, nsteps_at_begin = -1, samples_at_begin = -1;
    std::vector<int> ks;                     // frame numbers, in the order handed
    std::vector<std::vector<double>> frames; // the current arrays at each
    int stop_at = -1;                        // frame() returns 1 for this frame; begin() for -2
};

ReadEvents Hook(Handed *h)
{
    ReadEvents e;
    e.begin = [h](Result &res) {
        h->begins++;
        h->nsteps_at_begin = res.nsteps;
        h->samples_at_begin = res.samples_found;
        return h->stop_at == -2 ? 1 : 0;
    };
    e.frame = [h](Result &res, int k) {
        h->ks.push_back(k);
        h->frames.push_back(CurrentArrays(&res));
        return k == h->stop_at ? 1 : 0;
    };
    return e;
}

TEST_F(Reader, FramesHandedOverWhileReadingEqualThoseReadOnDemand)
{
    ResultsFile f = FramesRun(5); // the fifth frame is beyond the count of 4
    for (Options o : {Options{}, Options{.totals = 1, .lbs = 1, .ft = 1}, Options{.global = 1},
                      Options{.global = 1, .totals = 1, .ft = 1}}) {
        for (int form : {0, 1}) {
            SCOPED_TRACE("global " + std::to_string(o.global) + " totals " + std::to_string(o.totals) +
                         " units " + std::to_string(o.lbs) + ", frames in form " + std::to_string(form));
            Handed h;
            const ReadEvents events = Hook(&h);
            auto hooked = Load(f, o, &events, Reading(o, form));
            ASSERT_NE(hooked->res, nullptr) << hooked->err;
            EXPECT_EQ(hooked->err, "");
            EXPECT_EQ(h.begins, 1);
            EXPECT_EQ(h.nsteps_at_begin, 4);
            EXPECT_EQ(h.samples_at_begin, 0); // before any record
            EXPECT_EQ(h.ks, (std::vector<int>{0, 1, 2, 3}));
            EXPECT_EQ(hooked->res->frames_found, 4);

            auto plain = Load(f, o);
            ASSERT_NE(plain->res, nullptr) << plain->err;
            for (int k = 0; k < 4 && k < static_cast<int>(h.frames.size()); k++) {
                ASSERT_EQ(Snapshot(*plain, k, form, o.lbs, o.ft), 0);
                EXPECT_EQ(h.frames[k], CurrentArrays(plain->res)) << "frame " << k;
            }
            // The time series are those of a reading without the hook.
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(hooked->res->force_t[1][0][k], plain->res->force_t[1][0][k]);
                EXPECT_EQ(hooked->res->y_t[0][k], plain->res->y_t[0][k]);
            }
            // Frames can still be read on demand afterwards.
            ASSERT_EQ(Snapshot(*hooked, 2, form, o.lbs, o.ft), 0);
            ASSERT_EQ(Snapshot(*plain, 2, form, o.lbs, o.ft), 0);
            EXPECT_EQ(CurrentArrays(hooked->res), CurrentArrays(plain->res));
        }
    }
}

/* A reading that wants some rows gets their time series and frame values as
 * a full reading has them, and nothing made for the others; -global takes a
 * turned group whole.  The rows are the options', narrowed by the header
 * event when it does. */
TEST_F(Reader, ReadingSomeRowsGetsThoseAsAFullReadingDoes)
{
    ResultsFile f = FramesRun(4);
    const size_t T = RowNamed("T"), Sn = RowNamed("Sn"), z = RowNamed("z"), B1 = RowNamed("B1");
    for (Options o : {Options{}, Options{.global = 1, .totals = 1, .ft = 1}}) {
        SCOPED_TRACE("global " + std::to_string(o.global));
        Handed h;
        ReadEvents events = Hook(&h);
        ReadOptions options = Reading(o, o.totals);
        options.rows.reset().set(T).set(z).set(Sn);
        int headers = 0;
        events.header = [&headers, Sn](Result &, QuantityRows &rows) {
            headers++;
            rows.reset(Sn);
            return 0;
        };
        auto some = Load(f, o, &events, options);
        ASSERT_NE(some->res, nullptr) << some->err;
        EXPECT_EQ(headers, 1);
        Handed all_h;
        const ReadEvents all_events = Hook(&all_h);
        auto all = Load(f, o, &all_events, Reading(o, o.totals));
        ASSERT_NE(all->res, nullptr) << all->err;
        ASSERT_EQ(h.frames.size(), 4u);
        for (size_t q = 0; q < QUANTITY_COUNT; q++) {
            const bool wanted = q == T || q == z || (o.global && QUANTITIES[q].group == QUANTITIES[T].group);
            EXPECT_EQ(static_cast<bool>(some->res->series[q]), wanted && static_cast<bool>(all->res->series[q]))
                << QUANTITIES[q].local;
            for (int n = 0; wanted && some->res->series[q] && n < some->res->num_output_nodes; n++)
                for (int j = 0; j < some->res->samples_found; j++)
                    EXPECT_EQ(some->res->series[q][n][j], all->res->series[q][n][j]);
        }
        // The frames' values of the rows wanted; the others keep the static
        // solution.
        EXPECT_EQ(some->res->current[T][1], all->res->current[T][1]);
        EXPECT_EQ(some->res->current[z][1], all->res->current[z][1]);
        EXPECT_EQ(some->res->current[Sn][1] == all->res->current[Sn][1], o.global == 1);
        EXPECT_NE(all->res->current[B1][1], all->res->statics[B1][1]);
        EXPECT_EQ(some->res->current[B1][1], some->res->statics[B1][1]);
    }
}

TEST_F(Reader, EventsStopTheReadingAndSeeOnlyFramesPresent)
{
    Handed stop;
    stop.stop_at = 1;
    ReadEvents hook = Hook(&stop);
    auto l = Load(FramesRun(4), {}, &hook);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, ""); // the event is the one to say why
    EXPECT_EQ(stop.ks, (std::vector<int>{0, 1}));

    Handed refuse;
    refuse.stop_at = -2;
    hook = Hook(&refuse);
    l = Load(FramesRun(4), {}, &hook);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(refuse.begins, 1);
    EXPECT_TRUE(refuse.ks.empty());

    // A file holding two of its four frames: two are handed over.
    Handed part;
    hook = Hook(&part);
    l = Load(FramesRun(2), {}, &hook);
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(part.ks, (std::vector<int>{0, 1}));
    EXPECT_EQ(l->res->frames_found, 2);
    EXPECT_EQ(l->res->nsteps, 4);

    /* A static run has no dynamic section: begin comes once the whole run
     * has been read and checked, no frame comes, and a begin that refuses
     * fails the reading. */
    for (int stop_at : {-1, -2}) {
        Handed once;
        once.stop_at = stop_at;
        hook = Hook(&once);
        l = Load(StaticRun(2), {}, &hook);
        EXPECT_EQ(l->res != nullptr, stop_at == -1) << l->err;
        EXPECT_EQ(l->err, "");
        EXPECT_EQ(once.begins, 1);
        EXPECT_EQ(once.nsteps_at_begin, 1);
        EXPECT_TRUE(once.ks.empty());
    }
}

TEST_F(Reader, AddAndRemoveStatic)
{
    auto l = FourFrames({.totals = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    Result *r = l->res;
    // Fresh record in whole-value form: removing the static part zeroes the
    // current arrays (they hold the static solution) but not velocities.
    r->velocity[0][1] = 9;
    EXPECT_EQ(AddStatic(r), 1);
    EXPECT_EQ(RemoveStatic(r), 0);
    EXPECT_EQ(r->totals, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r->y[i], 0);
        EXPECT_EQ(r->force[2][i], 0);
        EXPECT_EQ(r->moment[1][i], 0);
        EXPECT_EQ(r->beta[3][i], 0);
    }
    EXPECT_EQ(r->velocity[0][1], 9);
    EXPECT_EQ(r->force_t[0][0][2], 20.0);
    EXPECT_EQ(r->y_t[0][2], 2.0);
    EXPECT_EQ(RemoveStatic(r), 1);

    ASSERT_EQ(Snapshot(*l, 3, 0), 0);
    const double y = r->y[1], f = r->force[1][1], v = r->velocity[0][1], t = r->beta_t[2][0][3];
    EXPECT_EQ(AddStatic(r), 0);
    EXPECT_EQ(r->velocity[0][1], v);
    EXPECT_EQ(r->beta_t[2][0][3], 0.125);
    EXPECT_EQ(RemoveStatic(r), 0);
    EXPECT_DOUBLE_EQ(r->y[1], y);
    EXPECT_DOUBLE_EQ(r->force[1][1], f);
    EXPECT_DOUBLE_EQ(r->beta_t[2][0][3], t);
}

TEST_F(Reader, CheckMagic)
{
    ScratchDir dir;
    EXPECT_EQ(CheckMagic((dir / "missing").c_str()), -1);
    EXPECT_EQ(CheckMagic(dir.path.c_str()), -1); // a folder cannot be read
    ResultsFile empty;
    ASSERT_TRUE(empty.save_gz(dir / "empty.gz"));
    EXPECT_EQ(CheckMagic((dir / "empty.gz").c_str()), 0);
    WriteFile(dir / "text", "hello world\n");
    EXPECT_EQ(CheckMagic((dir / "text").c_str()), 0);
    ASSERT_TRUE(StaticRun(1).save_gz(dir / "run.dat"));
    EXPECT_EQ(CheckMagic((dir / "run.dat").c_str()), 1);
}

} // namespace
