/*
 * End-to-end tests of arrayor -v7.3: for a table of runs and options, the
 * version 7.3 MAT-file read back by three readers that share no code with
 * this project, h5py (tests/mat73check.py, which also checks the layout:
 * user block, classes, chunks), libmatio (tests/matio_dump.c) and GNU
 * Octave's load, must hold every variable of the Level 4 file of the same
 * options, with the same shape and the same values bit for bit, and say
 * what they are (units, and the vertical coordinate's direction).  A reader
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
#include <memory>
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

/* Octave's load of MAT-files, printed as "name rows cols v0 v1 ...", one
 * Octave for all the files: each file's lines are led by "== FILE". */
std::map<std::string, std::string> OctaveDump(const std::vector<std::string> &paths)
{
    std::string files;
    for (const std::string &path : paths)
        files += (files.empty() ? "'" : ", '") + path + "'";
    const std::string script = "files = {" + files + "};"
                               "for j = 1:numel(files), printf('== %s\\n', files{j}); r = load(files{j}); n = fieldnames(r);"
                               "for i = 1:numel(n), x = r.(n{i});"
                               " if ~strcmp(class(x), 'double') || ~isreal(x) || ndims(x) ~= 2,"
                               "  error('%s is not a real double matrix', n{i}); end;"
                               " printf('%s %d %d', n{i}, rows(x), columns(x)); printf(' %.17g', x(:)); printf('\\n');"
                               "end; end";
    RunResult r = RunProgram("/usr/bin/octave", {"--no-gui", "--norc", "-q", "--eval", script});
    EXPECT_EQ(r.status, 0) << r.err;
    return PerFile(r.out);
}

// One conversion: a run, its options, whether it is saved plain (not gzip), and where it is cut (0: whole).
struct Case {
    const char *what;
    RunPlan run;
    std::vector<std::string> options = {};
    bool plain = false;
    size_t cut = 0;
};

/* The Level 4 file and the version 7.3 file of every case, converted first,
 * then read back by each reader, one process of each for all the files,
 * and compared case by case. */
void CompareAll(const std::vector<Case> &cases)
{
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::string> mats4, mats73;
    std::vector<RunResult> level4_runs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dirs.push_back(std::make_unique<ScratchDir>());
        const ScratchDir &dir = *dirs.back();
        std::string bytes = BuildRun(c.run).bytes;
        ResultsFile file;
        file.bytes = c.cut != 0 ? bytes.substr(0, c.cut) : bytes;
        ASSERT_TRUE(c.plain ? file.save_plain(dir / "run.dat") : file.save_gz(dir / "run.dat"));
        std::vector<std::string> args4 = {"-in", "run.dat", "-out", "run4.mat"};
        std::vector<std::string> args73 = {"-in", "run.dat", "-out", "run73.mat", "-v7.3"};
        for (const std::string &o : c.options) {
            if (o != "-compress")
                args4.push_back(o);
            args73.push_back(o);
        }
        const RunResult r4 = Arrayor(args4, dir.path), r73 = Arrayor(args73, dir.path);
        // The same messages and status (a run cut short is reported the same way).
        EXPECT_EQ(r73.status, r4.status);
        EXPECT_EQ(r73.err, r4.err);
        level4_runs.push_back(r4);
        mats4.push_back(dir / "run4.mat");
        mats73.push_back(dir / "run73.mat");
    }
    const std::vector<std::vector<MatVar>> level4s = LoadMats(mats4);
    std::vector<std::string> args = {SOURCE_DIR "/tests/mat73check.py"};
    args.insert(args.end(), mats73.begin(), mats73.end());
    const RunResult h = RunProgram("/usr/bin/python3", args);
    ASSERT_EQ(h.status, 0) << h.err;
    const std::map<std::string, std::string> h5py = PerFile(h.out);
    std::map<std::string, std::string> matio;
    if (const std::string program = MATIO_DUMP_PATH; !program.empty()) {
        const RunResult m = RunProgram(program, mats73);
        EXPECT_EQ(m.status, 0) << m.err;
        matio = mats73.size() == 1 ? std::map<std::string, std::string>{{mats73[0], m.out}} : PerFile(m.out);
    }
    const std::map<std::string, std::string> octave = HaveOctave() ? OctaveDump(mats73) : std::map<std::string, std::string>();

    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string &path = mats73[i];
        const std::vector<MatVar> &level4 = level4s[i];
        ASSERT_FALSE(level4.empty());
        ASSERT_EQ(h5py.count(path), 1u) << "h5py did not read " << path;
        const std::string &found = h5py.at(path);
        const size_t split = found.find("-- attributes\n");
        ASSERT_NE(split, std::string::npos) << found;
        ExpectSame(level4, ByName(found.substr(0, split)), "h5py");
        if (!matio.empty()) {
            ASSERT_EQ(matio.count(path), 1u) << "libmatio did not read " << path;
            ExpectSame(level4, ByName(matio.at(path)), "libmatio");
        }
        if (HaveOctave()) {
            ASSERT_EQ(octave.count(path), 1u) << "Octave did not read " << path;
            ExpectSame(level4, ByName(octave.at(path)), "Octave");
        }

        // What the file says it holds: the units the options give, and
        // whether the run was whole.
        const std::string a = "\n" + found.substr(split + 14);
        const bool lbs = std::find(c.options.begin(), c.options.end(), "-lbs") != c.options.end();
        const bool ft = std::find(c.options.begin(), c.options.end(), "-ft") != c.options.end();
        const std::string force = lbs ? "lbf" : "N", length = ft ? "ft" : "m";
        EXPECT_NE(a.find("\n/ complete " + std::string(level4_runs[i].status == 0 ? "yes" : "no") + "\n"),
                  std::string::npos)
            << a;
        EXPECT_NE(a.find("\n/ force_unit " + force + "\n/ global "), std::string::npos) << a;
        EXPECT_NE(a.find("\ns " + length + " - node\n"), std::string::npos) << a;
        const auto has = [&a](const std::string &line) { return a.find("\n" + line + "\n") != std::string::npos; };
        EXPECT_TRUE(c.run.dynamic == 0 || c.cut != 0 || has("z_s " + length + " snapshot_time node")) << a;
        EXPECT_TRUE(c.run.dynamic != 2 || c.cut != 0 || has("surge m - buoy_time")) << a;

        // The vertical coordinate says which way it counts: down as a depth where the run measures one.
        const bool depth = (c.run.flags & FLAG_DEPTH) != 0;
        const bool totals = std::find(c.options.begin(), c.options.end(), "-totals") != c.options.end();
        const std::string vertical = depth ? "depth" : "vertical position (up from the run's reference)";
        const std::string change = totals ? "" : ", change from the static solution";
        std::vector<std::string> lines = {"~ z positive " + std::string(depth ? "down" : "up"),
                                          "~ z long_name " + vertical + ", static solution"};
        if (c.run.dynamic != 0)
            lines.insert(lines.end(), {"~ z_t positive " + std::string(depth ? "down" : "up"),
                                       "~ z_t long_name " + vertical + " at the output nodes" + change,
                                       "~ z_s positive " + std::string(depth ? "down" : "up"),
                                       "~ z_s long_name " + vertical + " in the snapshots" + change});
        for (const std::string &line : lines)
            EXPECT_TRUE(has(line)) << "no line \"" << line << "\" in" << a;
    }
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
    RunPlan branches = Sample(2, FLAG_STATIC | FLAG_BRANCHES);
    branches.branch_starts = {3};
    RunPlan plane = Sample(2, FLAG_STATIC | FLAG_TWOD);
    RunPlan no_buoy = Sample(1);
    // Cuts of the 3D run: before its first snapshot is whole, halfway, and in its last record.
    const RunPlan run = Sample(2);
    std::vector<Mark> marks;
    const std::string whole = BuildRun(run, &marks).bytes;
    size_t first_snapshot = 0, last = marks.back().begin;
    for (const Mark &m : marks)
        if (m.kind == 's' && first_snapshot == 0)
            first_snapshot = m.begin;
    ASSERT_NE(first_snapshot, 0u);
    std::vector<Case> cases = {
        {"static", Sample(0)},
        {"static, global and in feet", Sample(0), {"-global", "-ft"}},
        {"3D with buoy", Sample(2)},
        {"3D with buoy, totals, global, lbs, ft", Sample(2), {"-totals", "-global", "-lbs", "-ft"}},
        {"3D with branches, compressed", branches, {"-compress"}},
        {"2D", plane},
        {"2D global, compressed", plane, {"-global", "-compress"}},
        {"without buoy", no_buoy, {"-totals"}},
        {"up from the reference", Upward(run)},
        {"2D up from the reference, global, totals", Upward(plane), {"-global", "-totals"}},
        {"static up from the reference, in feet", Upward(Sample(0)), {"-ft"}},
    };
    // A run cut short: the shapes of what it holds, down to no snapshot at all.
    for (size_t cut : {first_snapshot + 3, (first_snapshot + last) / 2, last + 5})
        cases.push_back({"cut short", run, {}, true, cut});
    CompareAll(cases);
}

/* Frames that fill two and a half batches (framebatch.h), appended a batch
 * at a time: the version 7.3 file, plain and compressed, holds the Level 4
 * file's variables bit for bit, for the whole run and for the run cut short
 * in its second batch.  SciPy reads the Level 4 file and h5py the others,
 * and NumPy compares them whole (the three readers' text of every value
 * would be slow at this size). */
TEST_F(Mat73, FramesOfSeveralBatchesAreTheLevel4Frames)
{
    // Each Level 4 file, then the files it is compared with, up to the next "--".
    static const char compare[] = R"(
import sys
import h5py
import numpy as np
import scipy.io
groups = " ".join(sys.argv[1:]).split(" -- ")
for group in groups:
    level4_path, *paths = group.split()
    level4 = {k: v for k, v in scipy.io.loadmat(level4_path).items() if not k.startswith("__")}
    for path in paths:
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
    ScratchDir dir;
    std::vector<std::string> args = {"-c", compare};
    for (const std::string &bytes : {whole, whole.substr(0, cut_at)}) {
        const std::string run = bytes.size() == whole.size() ? "whole" : "cut";
        SCOPED_TRACE(run);
        WriteFile(dir / (run + ".dat"), bytes);
        const RunResult r4 = Arrayor({"-in", run + ".dat", "-out", run + "4.mat"}, dir.path);
        const RunResult r73 = Arrayor({"-in", run + ".dat", "-out", run + "73.mat", "-v7.3"}, dir.path);
        const RunResult z73 = Arrayor({"-in", run + ".dat", "-out", run + "z73.mat", "-v7.3", "-compress"}, dir.path);
        EXPECT_EQ(r4.status, run == "whole" ? 0 : 1) << r4.err;
        EXPECT_EQ(r73.status, r4.status);
        EXPECT_EQ(z73.status, r4.status);
        EXPECT_EQ(r73.err, r4.err);
        EXPECT_EQ(z73.err, r4.err);
        const size_t full = run == "whole" ? 2 : 1; // full batches, at least
        EXPECT_GT(ReadFile(dir / (run + "4.mat")).size(), FrameBatcher::BATCH_BYTES * full);
        if (args.size() > 2)
            args.push_back("--");
        for (const char *suffix : {"4.mat", "73.mat", "z73.mat"})
            args.push_back(dir / (run + suffix));
    }
    const RunResult same = RunProgram("/usr/bin/python3", args);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");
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
