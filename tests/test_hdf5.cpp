/*
 * End-to-end tests of what arrayor's two HDF5 formats (version 7.3
 * MAT-files and NetCDF-4 files) share, their HDF5 core:
 *
 *  - every file is in HDF5's earliest format (superblock version 0, object
 *    headers of version 1, groups as symbol tables, no order of creation,
 *    every attribute compact in its object's header: tests/h5check.py
 *    --format, through the HDF5 library, and h5dump -B), and a reader that
 *    walks the format itself (jsfive, tests/jsfive/hdf5walk.js) finds every
 *    attribute and every value that h5py finds;
 *  - the chunks of -compress are shuffled and deflated by the core and
 *    written as stored (in a build with ISA-L, every chunk of every
 *    compressed dataset carries the zlib header of ISA-L's level 1, not
 *    that of HDF5's filter at level 4);
 *  - sizes follow the data: a run whose header promises far more than it
 *    holds, or one cut short, makes files of about the size of the Level 4
 *    file of the same run, whatever the header promised;
 *  - a command line longer than an attribute of the earliest format can
 *    hold is cut in the history, and every conversion goes through.
 *
 * Every file of a test is converted first and then read by one process of
 * each reader.  A build without HDF5 skips them all.
 */
#include "fixtures.h"
#include "formats_test.h"
#include "testutil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace formatstest;

const std::string H5CHECK = SOURCE_DIR "/tests/h5check.py";
const std::string HDF5WALK = SOURCE_DIR "/tests/jsfive/hdf5walk.js";

RunResult Arrayor(const std::vector<std::string> &args, const std::string &dir)
{
    return RunProgram(ARRAYOR_PATH, args, dir);
}

// One mode of h5check.py over several files, by file.
std::map<std::string, std::string> H5Check(const std::string &mode, const std::vector<std::string> &paths)
{
    std::vector<std::string> args = {H5CHECK, mode};
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult r = RunProgram("/usr/bin/python3", args);
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    return PerFile(r.out);
}

// Whether node and jsfive (tools/install-deps.sh installs it) are there, asked once.
bool HaveWalker()
{
    static const bool have = access("/usr/bin/node", X_OK) == 0 &&
                             FileExists(SOURCE_DIR "/tests/jsfive/node_modules/jsfive/package.json");
    return have;
}

class Hdf5Files : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!ARRAYOR_WRITES_HDF5)
            GTEST_SKIP() << "this build cannot write HDF5 files (no HDF5)";
        if (RunProgram("/usr/bin/python3", {"-c", "import h5py"}).status != 0)
            GTEST_SKIP() << "h5py (python3-h5py) is not installed: HDF5 files are not read back";
    }
};

// The options of each HDF5 format, plain and compressed, and the suffix of its files.
struct Format {
    const char *name;
    std::vector<std::string> options;
    const char *suffix;
};
const Format FORMATS[] = {
    {"v73", {"-v7.3"}, ".mat"},
    {"v73z", {"-v7.3", "-compress"}, ".mat"},
    {"nc", {"-netcdf"}, ".nc"},
    {"ncz", {"-netcdf", "-compress"}, ".nc"},
};

/* Converts the run `bytes` (saved as NAME.dat in dir) into every HDF5
 * format, each file named NAME-FORMAT.SUFFIX; their paths.  The conversions
 * must end with `status`. */
std::vector<std::string> ConvertToEach(const ScratchDir &dir, const std::string &name, const std::string &bytes,
                                       int status = 0)
{
    WriteFile(dir / (name + ".dat"), bytes);
    std::vector<std::string> paths;
    for (const Format &f : FORMATS) {
        const std::string out = name + "-" + f.name + f.suffix;
        std::vector<std::string> args = {"-in", name + ".dat", "-out", out};
        args.insert(args.end(), f.options.begin(), f.options.end());
        const RunResult r = Arrayor(args, dir.path);
        EXPECT_EQ(r.status, status) << out << ": " << r.err;
        paths.push_back(dir / out);
    }
    return paths;
}

/* Every object of every file in the earliest format, the superblock as
 * h5dump shows it too; and what h5py finds in each file (every attribute,
 * every value), jsfive finds the same. */
TEST_F(Hdf5Files, ReadersThatWalkTheFormatThemselvesReadEverything)
{
    ScratchDir dir;
    RunPlan branches = Sample(2, FLAG_STATIC | FLAG_BRANCHES);
    branches.branch_starts = {3};
    std::vector<Mark> marks;
    const std::string whole = BuildRun(branches, &marks).bytes;
    std::vector<std::string> files;
    for (const std::string &f : ConvertToEach(dir, "branches", whole))
        files.push_back(f);
    for (const std::string &f : ConvertToEach(dir, "plane", BuildRun(Sample(2, FLAG_STATIC | FLAG_TWOD)).bytes))
        files.push_back(f);
    for (const std::string &f : ConvertToEach(dir, "static", BuildRun(Sample(0)).bytes))
        files.push_back(f);
    for (const std::string &f : ConvertToEach(dir, "cut", whole.substr(0, (marks[3].begin + marks.back().begin) / 2), 1))
        files.push_back(f);

    const std::map<std::string, std::string> format = H5Check("--format", files);
    EXPECT_EQ(format.size(), files.size());
    for (const auto &[file, objects] : format)
        EXPECT_NE(objects.find("/ ohdr 1 attrs "), std::string::npos) << file << ":\n" << objects;
    if (access("/usr/bin/h5dump", X_OK) == 0) {
        for (const std::string &file : {files.front(), files.back()}) {
            const RunResult h = RunProgram("/usr/bin/h5dump", {"-B", "-H", file});
            EXPECT_EQ(h.status, 0) << h.err;
            EXPECT_NE(h.out.find("SUPERBLOCK_VERSION 0\n"), std::string::npos) << h.out.substr(0, 400);
        }
    } else {
        std::printf("h5dump (hdf5-tools) is not installed: the superblock is checked with h5py only\n");
    }

    if (!HaveWalker())
        GTEST_SKIP() << "node or jsfive is not installed (tools/install-deps.sh installs them): "
                        "the files are not walked as a reader of the format does";
    const std::map<std::string, std::string> h5py = H5Check("--walk", files);
    std::vector<std::string> args = {HDF5WALK};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult js = RunProgram("/usr/bin/node", args);
    ASSERT_EQ(js.status, 0) << js.err;
    const std::map<std::string, std::string> walked = PerFile(js.out);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        ASSERT_EQ(h5py.count(file), 1u);
        ASSERT_EQ(walked.count(file), 1u) << js.out.substr(0, 400);
        const std::string &a = h5py.at(file), &b = walked.at(file);
        EXPECT_NE(("\n" + a).find("\n/ Conventions CF-1.8\n"), std::string::npos) << a.substr(0, 400);
        if (file.find("static") == std::string::npos) {
            EXPECT_NE(a.find("\n@ T_s units N\n"), std::string::npos) << a.substr(0, 400);
        }
        // Line by line: the attributes as text, the values as the same doubles.
        std::istringstream x(a), y(b);
        std::string p, q;
        int line = 0;
        while (std::getline(x, p)) {
            line++;
            ASSERT_TRUE(std::getline(y, q)) << "jsfive ends at line " << line << "; h5py goes on with " << p.substr(0, 200);
            if (p == q)
                continue;
            std::istringstream pf(p), qf(q);
            std::string u, v;
            bool same = true;
            while (pf >> u) {
                if (!(qf >> v) || (u != v && !SameBits(std::strtod(u.c_str(), nullptr), std::strtod(v.c_str(), nullptr))))
                    same = false;
            }
            same = same && !(qf >> v);
            EXPECT_TRUE(same) << "line " << line << ": h5py " << p.substr(0, 300) << "\njsfive " << q.substr(0, 300);
        }
        EXPECT_FALSE(std::getline(y, q)) << "jsfive goes on with " << q.substr(0, 200);
    }
}

/* The chunks of a compressed file are shuffled and deflated by the core and
 * written as stored: in a build with ISA-L every chunk of every compressed
 * dataset begins with the zlib header of a deflate at level 1 (78 01), as
 * ISA-L writes it, where HDF5's filter at the file's level 4 writes 78 5e;
 * in one without, with the filter's.  Uncompressed files have no filters.
 * Frames of several batches, and a run cut short. */
TEST_F(Hdf5Files, CompressedChunksAreDeflatedByTheCore)
{
    ScratchDir dir;
    const SeveralBatches batches = SeveralBatchesOfFrames();
    std::vector<std::string> files = ConvertToEach(dir, "batches", batches.whole);
    for (const std::string &f : ConvertToEach(dir, "cut", batches.whole.substr(0, batches.cut_at), 1))
        files.push_back(f);
    const std::string head = ARRAYOR_DEFLATES_WITH_ISAL ? "7801" : "785e";
    const std::map<std::string, std::string> chunks = H5Check("--chunks", files);
    ASSERT_EQ(chunks.size(), files.size());
    for (const auto &[file, lines] : chunks) {
        SCOPED_TRACE(file);
        const bool compressed = file.find("z.") != std::string::npos;
        std::istringstream in(lines);
        int datasets = 0, snapshots = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string name, filters, rest;
            long count = 0;
            fields >> name >> count >> filters;
            std::getline(fields, rest);
            datasets++;
            const bool coordinate = name == "time" || name == "snapshot_time" || name == "buoy_time";
            if (!compressed || coordinate) {
                EXPECT_EQ(filters, "none") << line;
                continue;
            }
            EXPECT_EQ(filters, "shuffle+deflate") << line;
            EXPECT_EQ(rest, count > 0 ? " " + head : "") << line;
            if (name == "T_s") {
                snapshots++;
                EXPECT_GT(count, 0) << line;
            }
        }
        EXPECT_GT(datasets, 20) << lines;
        EXPECT_EQ(snapshots, compressed ? 1 : 0) << lines;
    }

    // Chunks of widths that are no multiple of the sixteen values shuffled
    // at a time (the example: 50 nodes, 41 samples, 21 buoy samples) read
    // back as the Level 4 file's values, bit for bit.
    ASSERT_TRUE(std::filesystem::copy_file(SOURCE_DIR "/examples/mooring.dat", dir / "example.dat"));
    ASSERT_EQ(Arrayor({"-in", "example.dat", "-out", "example.mat"}, dir.path).status, 0);
    ASSERT_EQ(Arrayor({"-in", "example.dat", "-out", "example-z.mat", "-v7.3", "-compress"}, dir.path).status, 0);
    ASSERT_EQ(Arrayor({"-in", "example.dat", "-out", "example-z.nc", "-netcdf", "-compress"}, dir.path).status, 0);
    const std::vector<MatVar> level4 = LoadMat(dir / "example.mat");
    const RunResult h = RunProgram("/usr/bin/python3", {SOURCE_DIR "/tests/mat73check.py", dir / "example-z.mat"});
    ASSERT_EQ(h.status, 0) << h.err;
    const std::string values = PerFile(h.out)[dir / "example-z.mat"];
    ExpectSame(level4, ByName(values.substr(0, values.find("-- attributes"))), "h5py, -v7.3 -compress");
    const RunResult n = RunProgram("/usr/bin/python3", {SOURCE_DIR "/tests/nccheck.py", "--compare", dir / "example.mat",
                                                        dir / "example-z.nc"});
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(n.out, "== " + dir / "example-z.nc" + "\n") << "-netcdf -compress";
}

/* Sizes follow the data: a run whose dynamic header promises a million
 * seconds of a handful of records, and a long run cut short at a twentieth
 * of its bytes (as a solver's crash leaves one), make files no larger than
 * about four times the Level 4 file of the same run, in every format. */
TEST_F(Hdf5Files, SizesFollowTheData)
{
    RunPlan run;
    run.nodes = 50;
    run.flags = FLAG_STATIC | FLAG_DEPTH;
    run.depth = 100;
    run.dynamic = 2;
    run.values = ComponentValue;
    run.buoy = ComponentBuoy;
    run.d = {1e6, 0, 0.1, 0.5, 0.1, {10, 20, 30}};
    run.samples = run.buoys = 1000;
    run.snapshots = 200;
    RunPlan cut = run;
    cut.d.duration = 1000;
    cut.samples = cut.snapshots = cut.buoys = DECLARED;
    const std::string long_run = BuildRun(cut).bytes;
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"promised", BuildRun(run).bytes},
        {"cut", long_run.substr(0, long_run.size() / 20)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ResultsFile gz;
        gz.bytes = c.bytes;
        ASSERT_TRUE(gz.save_gz(dir / "run.dat"));
        const RunResult r4 = Arrayor({"-in", "run.dat", "-out", "run.mat"}, dir.path);
        EXPECT_EQ(r4.status, 1) << r4.err; // it ends early
        const size_t level4 = ReadFile(dir / "run.mat").size();
        ASSERT_GT(level4, 100000u);
        for (const Format &f : FORMATS) {
            std::vector<std::string> args = {"-in", "run.dat", "-out", std::string("out") + f.suffix};
            args.insert(args.end(), f.options.begin(), f.options.end());
            const RunResult r = Arrayor(args, dir.path);
            EXPECT_EQ(r.status, 1) << f.name << ": " << r.err;
            EXPECT_EQ(r.err, r4.err) << f.name;
            const size_t size = ReadFile(dir / (std::string("out") + f.suffix)).size();
            EXPECT_LE(size, 4 * level4) << f.name << ": " << size << " bytes; Level 4 " << level4;
        }
    }
}

/* A command line too long for an attribute of the earliest format (one of
 * several hundred inputs, each of a long name) is cut in the history of
 * each file, which says so; every conversion goes through, in both
 * formats. */
TEST_F(Hdf5Files, ALongCommandLineIsCutInTheHistory)
{
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(0)).save_plain(dir / "one.dat"));
    std::vector<std::string> names;
    for (int i = 0; i < 400; i++) {
        char name[200];
        std::snprintf(name, sizeof name, "a_run_of_a_campaign_whose_runs_have_long_names_%04d_%0100d.dat", i, 0);
        ASSERT_EQ(link((dir / "one.dat").c_str(), (dir / name).c_str()), 0);
        names.push_back(name);
    }
    for (const char *format : {"-v7.3", "-netcdf"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {format, "-in"};
        args.insert(args.end(), names.begin(), names.end());
        const RunResult r = Arrayor(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_EQ(r.err.find("arrayor:"), std::string::npos) << r.err.substr(0, 2000);
        const std::string last = dir / (names.back().substr(0, names.back().size() - 4) +
                                        (std::strcmp(format, "-netcdf") == 0 ? ".nc" : ".mat"));
        const RunResult h = RunProgram(
            "/usr/bin/python3",
            {"-c", "import sys, h5py; h = h5py.File(sys.argv[1], 'r').attrs['history']; "
                   "h = h.decode() if isinstance(h, bytes) else h; print(len(h), h[-40:])",
             last});
        ASSERT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(h.out.rfind("60000 ", 0), 0u) << h.out;
        EXPECT_NE(h.out.find(" bytes in all)\n"), std::string::npos) << h.out;
    }
}

} // namespace
