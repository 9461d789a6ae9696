/*
 * End-to-end tests of arrayor -v7.3: for a table of runs and options, the
 * version 7.3 MAT-file read back by three readers that share no code with
 * this project, h5py (tests/mat73check.py, which also checks the layout:
 * user block, classes, chunks), libmatio (tests/matio_dump.c) and GNU
 * Octave's load, must hold every variable of the Level 4 file of the same
 * options, with the same shape and the same values bit for bit.  A reader
 * that is not installed is skipped with a message; a build without HDF5
 * must refuse -v7.3 in one line.
 */
#include "fixtures.h"
#include "formats_test.h"
#include "testutil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace formatstest;

RunResult Arrayor(const std::vector<std::string> &args, const std::string &dir)
{
    return RunProgram(ARRAYOR_PATH, args, dir);
}

bool Installed(const std::string &program, const std::vector<std::string> &args)
{
    return RunProgram(program, args).status == 0;
}

// Whether each reader is installed, asked once.
bool HaveH5py()
{
    static const bool have = Installed("/usr/bin/python3", {"-c", "import h5py"});
    return have;
}

bool HaveOctave()
{
    static const bool have = Installed("/usr/bin/octave", {"--no-gui", "--norc", "-q", "--eval", "1;"});
    return have;
}

// Octave's load of a MAT-file, printed as "name rows cols v0 v1 ...".
std::string OctaveDump(const std::string &path)
{
    const std::string script = "r = load('" + path + "'); n = fieldnames(r);"
                               "for i = 1:numel(n), x = r.(n{i});"
                               " if ~strcmp(class(x), 'double') || ~isreal(x) || ndims(x) ~= 2,"
                               "  error('%s is not a real double matrix', n{i}); end;"
                               " printf('%s %d %d', n{i}, rows(x), columns(x)); printf(' %.17g', x(:)); printf('\\n');"
                               "end";
    RunResult r = RunProgram("/usr/bin/octave", {"--no-gui", "--norc", "-q", "--eval", script});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The Level 4 file and the version 7.3 file of one run and options, compared.
void Compare(const RunPlan &run, const std::vector<std::string> &options, bool plain, size_t cut = 0)
{
    ScratchDir dir;
    std::string bytes = BuildRun(run).bytes;
    ResultsFile file;
    file.bytes = cut != 0 ? bytes.substr(0, cut) : bytes;
    ASSERT_TRUE(plain ? file.save_plain(dir / "run.dat") : file.save_gz(dir / "run.dat"));
    std::vector<std::string> args4 = {"-in", "run.dat", "-out", "run4.mat"};
    std::vector<std::string> args73 = {"-in", "run.dat", "-out", "run73.mat", "-v7.3"};
    for (const std::string &o : options) {
        if (o != "-compress")
            args4.push_back(o);
        args73.push_back(o);
    }
    const RunResult r4 = Arrayor(args4, dir.path), r73 = Arrayor(args73, dir.path);
    // The same messages and status (a run cut short is reported the same way).
    EXPECT_EQ(r73.status, r4.status);
    EXPECT_EQ(r73.err, r4.err);
    const std::vector<MatVar> level4 = LoadMat(dir / "run4.mat");
    ASSERT_FALSE(level4.empty());

    RunResult h = RunProgram("/usr/bin/python3", {SOURCE_DIR "/tests/mat73check.py", dir / "run73.mat"});
    ASSERT_EQ(h.status, 0) << h.err;
    ExpectSame(level4, ByName(h.out), "h5py");
    // What the file says it holds: the units the options give, and whether
    // the run was whole.
    RunResult a = RunProgram("/usr/bin/python3", {SOURCE_DIR "/tests/mat73check.py", "--attributes", dir / "run73.mat"});
    ASSERT_EQ(a.status, 0) << a.err;
    const bool lbs = std::find(options.begin(), options.end(), "-lbs") != options.end();
    const bool ft = std::find(options.begin(), options.end(), "-ft") != options.end();
    const std::string force = lbs ? "lbf" : "N", length = ft ? "ft" : "m";
    EXPECT_NE(a.out.find("\n/ complete " + std::string(r4.status == 0 ? "yes" : "no") + "\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("\n/ force_unit " + force + "\n/ global "), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("\ns " + length + " - node\n"), std::string::npos) << a.out;
    const auto has = [&a](const std::string &line) { return a.out.find("\n" + line + "\n") != std::string::npos; };
    EXPECT_TRUE(run.dynamic == 0 || cut != 0 || has("z_s " + length + " snapshot_time node")) << a.out;
    EXPECT_TRUE(run.dynamic != 2 || cut != 0 || has("surge m - buoy_time")) << a.out;

    const std::string matio = MATIO_DUMP_PATH;
    if (!matio.empty()) {
        RunResult m = RunProgram(matio, {dir / "run73.mat"});
        EXPECT_EQ(m.status, 0) << m.err;
        ExpectSame(level4, ByName(m.out), "libmatio");
    }
    if (HaveOctave())
        ExpectSame(level4, ByName(OctaveDump(dir / "run73.mat")), "Octave");
}

class Mat73 : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!ARRAYOR_WRITES_V73)
            GTEST_SKIP() << "this build cannot write version 7.3 MAT-files (no HDF5)";
        if (!HaveH5py())
            GTEST_SKIP() << "h5py (python3-h5py) is not installed: version 7.3 files are not read back";
        if (!HaveOctave())
            std::printf("GNU Octave is not installed: version 7.3 files are read back with h5py and libmatio only\n");
    }
};

TEST_F(Mat73, EveryReaderFindsTheLevel4Variables)
{
    struct Case {
        const char *what;
        RunPlan run;
        std::vector<std::string> options;
    };
    RunPlan branches = Sample(2, FLAG_STATIC | FLAG_BRANCHES);
    branches.branch_starts = {3};
    RunPlan plane = Sample(2, FLAG_STATIC | FLAG_TWOD);
    RunPlan no_buoy = Sample(1);
    const Case cases[] = {
        {"static", Sample(0), {}},
        {"static, global and in feet", Sample(0), {"-global", "-ft"}},
        {"3D with buoy", Sample(2), {}},
        {"3D with buoy, totals, global, lbs, ft", Sample(2), {"-totals", "-global", "-lbs", "-ft"}},
        {"3D with branches, compressed", branches, {"-compress"}},
        {"2D", plane, {}},
        {"2D global, compressed", plane, {"-global", "-compress"}},
        {"without buoy", no_buoy, {"-totals"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Compare(c.run, c.options, false);
    }
}

// A run cut short: the shapes of what it holds, down to no snapshot at all.
TEST_F(Mat73, RunsCutShortHaveTheShapesOfWhatTheyHold)
{
    const RunPlan run = Sample(2);
    std::vector<Mark> marks;
    const std::string whole = BuildRun(run, &marks).bytes;
    size_t first_snapshot = 0, last = marks.back().begin;
    for (const Mark &m : marks)
        if (m.kind == 's' && first_snapshot == 0)
            first_snapshot = m.begin;
    ASSERT_NE(first_snapshot, 0u);
    for (size_t cut : {first_snapshot + 3, (first_snapshot + last) / 2, last + 5}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        Compare(run, {}, true, cut);
    }
}

/* Frames that fill two and a half batches (framebatch.h), appended a batch
 * at a time: the version 7.3 file, plain and compressed, holds the Level 4
 * file's variables bit for bit, for the whole run and for the run cut short
 * in its second batch.  SciPy reads the Level 4 file and h5py the others,
 * and NumPy compares them whole (the three readers' text of every value
 * would be slow at this size). */
TEST_F(Mat73, FramesOfSeveralBatchesAreTheLevel4Frames)
{
    static const char compare[] = R"(
import sys
import h5py
import numpy as np
import scipy.io
level4 = {k: v for k, v in scipy.io.loadmat(sys.argv[1]).items() if not k.startswith("__")}
for path in sys.argv[2:]:
    with h5py.File(path, "r") as f:
        if sorted(f.keys()) != sorted(level4):
            print(path, "holds", sorted(f.keys()))
        for name, a in level4.items():
            b = f[name][()].T if name in f else np.empty((0, 0))
            if a.shape != b.shape or a.astype("<f8").tobytes() != b.astype("<f8").tobytes():
                print(path, name, a.shape, b.shape)
)";
    const SeveralBatches batches = SeveralBatchesOfFrames();
    const std::string &whole = batches.whole;
    const size_t cut_at = batches.cut_at;
    for (const std::string &bytes : {whole, whole.substr(0, cut_at)}) {
        SCOPED_TRACE(bytes.size() == whole.size() ? "whole" : "cut short");
        ScratchDir dir;
        WriteFile(dir / "run.dat", bytes);
        const RunResult r4 = Arrayor({"-in", "run.dat", "-out", "run4.mat"}, dir.path);
        const RunResult r73 = Arrayor({"-in", "run.dat", "-out", "run73.mat", "-v7.3"}, dir.path);
        const RunResult z73 = Arrayor({"-in", "run.dat", "-out", "z73.mat", "-v7.3", "-compress"}, dir.path);
        EXPECT_EQ(r4.status, bytes.size() == whole.size() ? 0 : 1) << r4.err;
        EXPECT_EQ(r73.status, r4.status);
        EXPECT_EQ(z73.status, r4.status);
        EXPECT_EQ(r73.err, r4.err);
        EXPECT_EQ(z73.err, r4.err);
        const size_t batches = bytes.size() == whole.size() ? 2 : 1; // full ones, at least
        EXPECT_GT(ReadFile(dir / "run4.mat").size(), FrameBatcher::BATCH_BYTES * batches);
        const RunResult same = RunProgram("/usr/bin/python3", {"-c", compare, dir / "run4.mat", dir / "run73.mat",
                                                                dir / "z73.mat"});
        EXPECT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.out, "");
    }
}

// One snapshot is read by itself: one chunk, the Level 4 file's column.
TEST_F(Mat73, OneSnapshotColumnIsOneChunk)
{
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(2)).save_gz(dir / "run.dat"));
    ASSERT_EQ(Arrayor({"-in", "run.dat", "-out", "run4.mat"}, dir.path).status, 0);
    ASSERT_EQ(Arrayor({"-in", "run.dat", "-out", "run73.mat", "-v7.3", "-compress"}, dir.path).status, 0);
    const std::vector<MatVar> level4 = LoadMat(dir / "run4.mat");
    const MatVar *T_s = nullptr;
    for (const MatVar &m : level4)
        if (m.name == "T_s")
            T_s = &m;
    ASSERT_NE(T_s, nullptr);
    ASSERT_GE(T_s->cols, 2);
    RunResult r = RunProgram("/usr/bin/python3", {SOURCE_DIR "/tests/mat73check.py", "--column", "T_s", "1",
                                                  dir / "run73.mat"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream fields(r.out);
    std::string name;
    int k = 0, chunks = 0;
    fields >> name >> k >> chunks;
    EXPECT_EQ(chunks, 1);
    for (int i = 0; i < T_s->rows; i++) {
        std::string v;
        ASSERT_TRUE(fields >> v);
        EXPECT_TRUE(SameBits(std::strtod(v.c_str(), nullptr), T_s->v[static_cast<size_t>(T_s->rows + i)])) << i;
    }
}

/* A write that fails (here a file-size limit) is reported in one line with
 * the system's reason, the status is 1, the user's file keeps its bytes and
 * no temporary is left behind. */
TEST_F(Mat73, AFailedWriteLeavesTheOldFile)
{
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(2)).save_gz(dir / "run.dat"));
    WriteFile(dir / "run.mat", "old bytes");
    // HDF5 keeps the state of the file it could not close until the process
    // ends, which a sanitizer build would report as a leak.
    setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" SOURCE_DIR "/tests/lsan.supp", 1);
    RunLimits limits;
    limits.file_size = 4096;
    const RunResult r =
        RunProgramLimited(ARRAYOR_PATH, {"-in", "run.dat", "-out", "run.mat", "-v7.3"}, dir.path, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("arrayor: could not write output file run.mat: File too large (", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(ReadFile(dir / "run.mat"), "old bytes");
    EXPECT_EQ(ListDir(dir.path), (std::vector<std::string>{"run.dat", "run.mat"}));
}

// A build without HDF5 refuses -v7.3 in one line, before any file is made.
TEST(Mat73WithoutHdf5, IsRefusedInOneLine)
{
    if (ARRAYOR_WRITES_V73)
        GTEST_SKIP() << "this build writes version 7.3 MAT-files";
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(2)).save_gz(dir / "run.dat"));
    const RunResult r = Arrayor({"-in", "run.dat", "-out", "run.mat", "-v7.3"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: this build cannot write version 7.3 MAT-files (it was built without HDF5)\n");
    struct stat st;
    EXPECT_NE(stat((dir / "run.mat").c_str(), &st), 0);
}

// Mistakes with -v7.3 are refused before any file is made.
TEST_F(Mat73, RefusalsComeBeforeAnyFile)
{
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(2)).save_gz(dir / "run.dat"));
    RunResult r = Arrayor({"-in", "run.dat", "-out", "run.mat", "-compress"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "arrayor: -compress needs -v7.3 or -netcdf (a Level 4 MAT-file is not compressed)");
    r = Arrayor({"-in", "run.dat", "-out", "/dev/null", "-v7.3"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: cannot write a version 7.3 MAT-file to /dev/null: it is not a regular file\n");
    struct stat st;
    EXPECT_NE(stat((dir / "run.mat").c_str(), &st), 0);
}

} // namespace
