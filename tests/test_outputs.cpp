/*
 * What both programs do to the files a user already has, end to end:
 *   - mistakes found before any file is touched (names, folders, outputs
 *     that are one file, outputs that are the input), with every file of
 *     the folder byte for byte as before and nothing new in it;
 *   - outputs written aside and committed whole: a replaced file keeps its
 *     permission bits, a symbolic link keeps pointing at the new file, a
 *     device is written directly, no temporary stays;
 *   - a write that fails (a file-size limit, a full device) leaves every
 *     output name as it was;
 *   - a small file that promises millions of records makes no large file;
 *   - a conversion killed or interrupted at any moment leaves each output
 *     name with its old bytes or the complete new file, and after SIGINT,
 *     SIGTERM or SIGHUP no temporary.
 */
#include "fixtures.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string OLD = "a file the user had\n";

// Dynamic records of node i at instant k: positions, velocity, tension and
// moment changes, Euler parameters.
const std::vector<Rule> MOVING = {{"z", 80, -10, 0.1}, {"x", 0, 5},     {"y", 0, 1}, {"u", 0, 0, 0.1},
                                  {"T", 0, 0, 10},     {"Mt", 0, 0, 1}, {"B0", 1},   {"B1", 0, 0, 0.01}};

/* A 3D run of four nodes over 1 s: output nodes 2 and 4 sampled every
 * 0.25 s, snapshots every 0.5 s, buoy motion every 0.25 s, recorded in time
 * order; `euler` false leaves the Euler parameters out. */
ResultsFile SmallRun(bool euler = true)
{
    RunPlan run;
    run.flags = FLAG_STATIC | FLAG_DEPTH;
    run.dynamic = 2;
    run.nodes = 4;
    run.depth = 80;
    run.map[4] = euler ? 1 : 0;
    run.d = {1, 0, 0.25, 0.5, 0.25, {2, 4}};
    run.samples = 5;
    run.snapshots = 3;
    run.buoys = 5;
    run.order = Order::in_time;
    run.values = FromRules({{"s", 0, 2},
                            {"z", 80, -10},
                            {"x", 0, 5},
                            {"y", 0, 1},
                            {"T", 1000, 1},
                            {"Sn", 10},
                            {"Mt", 1},
                            {"Mn", 2},
                            {"Mb", 3},
                            {"B0", 1}},
                           MOVING);
    run.buoy = BuoyFromRules({{"surge", 0, 0, 0.1}});
    return BuildRun(run);
}

// Every file under dir (folders followed, links not) with its bytes, or
// the link's target for a symbolic link.
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_symlink())
            files[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            files[name] = ReadFile(e.path().string());
        else
            files[name] = "(folder)";
    }
    return files;
}

// Hidden temporaries left in dir.
std::vector<std::string> Temporaries(const std::string &dir)
{
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.')
            left.push_back(e.path().filename().string());
    return left;
}

mode_t Mode(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

const char *const TABLES[] = {"-variables", "s", "z", "x", "T", "B1"};

std::vector<std::string> TabulorArgs(const std::string &in, const std::string &st, const std::string &ts,
                                     const std::string &sn)
{
    std::vector<std::string> args = {"-in", in, "-static", st, "-time", ts, "-snap", sn};
    args.insert(args.end(), std::begin(TABLES), std::end(TABLES));
    return args;
}

/* ---- Checks before anything is touched ---- */

/* A folder of the files a user has: a run, copies of it under other names,
 * tables and MAT-files from before, a link to the input, a link to a
 * table, a folder whose name has a point. */
void UserFolder(const ScratchDir &dir)
{
    ASSERT_TRUE(SmallRun().save_gz(dir / "run.dat"));
    ASSERT_TRUE(SmallRun(false).save_gz(dir / "noeuler.dat"));
    ASSERT_EQ(mkdir((dir / "out.d").c_str(), 0777), 0);
    for (const char *copy : {"case.1", "case.2", "a.dat", "a.mat", "out.d/run1"})
        fs::copy_file(dir / "run.dat", dir / copy);
    for (const char *old : {"st.txt", "ts.txt", "sn.txt", "o1.txt", "case.mat", "out.mat"})
        WriteFile(dir / old, OLD);
    ASSERT_EQ(link((dir / "run.dat").c_str(), (dir / "hard.txt").c_str()), 0);
    ASSERT_EQ(symlink("o1.txt", (dir / "lnk.txt").c_str()), 0);
}

TEST(Checks, MistakesChangeNoFile)
{
    const struct {
        const char *what;
        const char *program;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a misspelled variable", TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "zz", "-static", "st.txt", "-time", "ts.txt", "-snap", "sn.txt"},
         "tabulor: could not match variable name zz\n"
         "tabulor: this 3D run offers, in the local frame: s, z, x, y, u, v, w, T, Sn, Sb, Mt, Mn, Mb, B0, B1, B2, "
         "B3\n"},
        {"a variable the run does not store", TABULOR_PATH,
         {"-in", "noeuler.dat", "-variables", "s", "B0", "-static", "st.txt", "-time", "ts.txt"},
         "tabulor: variable B0 not stored in output file\n"},
        {"a turned variable without Euler parameters", TABULOR_PATH,
         {"-in", "noeuler.dat", "-global", "-variables", "s", "Fz", "-static", "st.txt", "-snap", "sn.txt"},
         "tabulor: cannot rotate into global coordinates without Euler information\n"},
        {"a folder that does not exist", TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "z", "-static", "st.txt", "-time", "nodir/t.txt"},
         "tabulor: could not open time output file nodir/t.txt for writing: No such file or directory\n"},
        {"an output that is a folder", TABULOR_PATH, {"-in", "run.dat", "-variables", "s", "-static", "out.d"},
         "tabulor: could not open static output file out.d for writing: Is a directory\n"},
        {"one output named twice", TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "z", "-static", "o1.txt", "-time", "o1.txt"},
         "tabulor: static and time outputs are the same file: o1.txt\n"},
        {"one output spelled two ways", TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "-static", "o1.txt", "-snap", "./o1.txt"},
         "tabulor: static and snap outputs are the same file: ./o1.txt\n"},
        {"an output and a link to it", TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "-time", "lnk.txt", "-snap", "o1.txt"},
         "tabulor: time and snap outputs are the same file: o1.txt\n"},
        {"a new output spelled two ways", TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "-static", "new.txt", "-snap", "out.d/../new.txt"},
         "tabulor: static and snap outputs are the same file: out.d/../new.txt\n"},
        {"an output that is the input", TABULOR_PATH,
         {"-in", "run.dat", "-variables", "s", "-static", "st.txt", "-snap", "hard.txt"},
         "tabulor: input and output are the same file: hard.txt\n"},
        {"two inputs that give one MAT-file", ARRAYOR_PATH, {"-in", "out.d/run1", "case.1", "case.2"},
         "arrayor: case.1 and case.2 would both be written to case.mat\n"},
        {"a MAT-file that is another input", ARRAYOR_PATH, {"-in", "a.dat", "a.mat"},
         "arrayor: input and output are the same file: a.mat\n"},
        {"a MAT-file in a folder that does not exist", ARRAYOR_PATH, {"-in", "run.dat", "-out", "nodir/x.mat"},
         "arrayor: could not open output file for writing: nodir/x.mat: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        UserFolder(dir);
        const auto before = Snapshot(dir.path);
        RunResult r = RunProgram(c.program, c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Snapshot(dir.path), before);
    }
}

/* The derived name of an input in a folder whose name has a point is made
 * beside the input; a file that merely shares the first part of the path
 * is left alone. */
TEST(Checks, DerivedNamesStayInTheInputsFolder)
{
    ScratchDir dir;
    UserFolder(dir);
    RunResult r = RunProgram(ARRAYOR_PATH, {"-in", "out.d/run1"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "in:  out.d/run1\nout: out.d/run1.mat\n");
    EXPECT_EQ(ReadFile(dir / "out.mat"), OLD);
    EXPECT_GT(ReadFile(dir / "out.d/run1.mat").size(), 1000u);
}

/* Folders and files the user may not write to are found before anything
 * is converted.  The superuser may write anywhere, so under it the programs
 * run as the unprivileged user "nobody", from copies in the open scratch
 * folder (the build tree's folders need not let that user in). */
TEST(Checks, FoldersAndFilesThatCannotBeWritten)
{
    ScratchDir dir;
    UserFolder(dir);
    RunLimits as_user;
    std::string tabulor = TABULOR_PATH, arrayor = ARRAYOR_PATH;
    if (geteuid() == 0) {
        as_user.user = 65534;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
        for (std::string *program : {&tabulor, &arrayor}) {
            const std::string copy = dir / ("bin/" + fs::path(*program).filename().string());
            fs::copy_file(*program, copy);
            ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
            *program = copy;
        }
    }
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0555), 0);
    ASSERT_EQ(chmod((dir / "st.txt").c_str(), 0444), 0);
    ASSERT_EQ(chmod((dir / "o1.txt").c_str(), 0666), 0);
    const auto before = Snapshot(dir.path);
    RunResult r = RunProgramLimited(
        tabulor, {"-in", "run.dat", "-variables", "s", "-static", "o1.txt", "-snap", "st.txt"}, dir.path, as_user);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: could not open snap output file st.txt for writing: Permission denied\n");
    r = RunProgramLimited(arrayor, {"-in", "run.dat", "-out", "locked/run.mat"}, dir.path, as_user);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: could not open output file for writing: locked/run.mat: Permission denied\n");
    EXPECT_EQ(Snapshot(dir.path), before);
}

/* ---- Commits ---- */

/* Outputs that replace files keep the files' permission bits; a symbolic
 * link is kept and its target replaced; a new file gets the bits the umask
 * allows; nothing is left beside them.  The bytes are those of a run into
 * fresh names. */
TEST(Commit, ReplacedFilesKeepTheirModeAndLinks)
{
    ScratchDir dir;
    ASSERT_TRUE(SmallRun().save_gz(dir / "run.dat"));
    RunResult fresh = RunProgram(TABULOR_PATH, TabulorArgs("run.dat", "a.txt", "b.txt", "c.txt"), dir.path);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    ASSERT_EQ(RunProgram(ARRAYOR_PATH, {"-in", "run.dat", "-out", "fresh.mat"}, dir.path).status, 0);

    ASSERT_EQ(mkdir((dir / "real").c_str(), 0777), 0);
    WriteFile(dir / "st.txt", OLD);
    ASSERT_EQ(chmod((dir / "st.txt").c_str(), 0640), 0);
    WriteFile(dir / "real/ts.txt", OLD);
    ASSERT_EQ(chmod((dir / "real/ts.txt").c_str(), 0604), 0);
    ASSERT_EQ(symlink("real/ts.txt", (dir / "ts.txt").c_str()), 0);
    ASSERT_EQ(symlink("real/new.mat", (dir / "run.mat").c_str()), 0); // its target does not exist yet
    RunResult r = RunProgram(TABULOR_PATH, TabulorArgs("run.dat", "st.txt", "ts.txt", "sn.txt"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram(ARRAYOR_PATH, {"-in", "run.dat"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(ReadFile(dir / "st.txt"), ReadFile(dir / "a.txt"));
    EXPECT_EQ(Mode(dir / "st.txt"), 0640u);
    EXPECT_TRUE(fs::is_symlink(dir / "ts.txt"));
    EXPECT_EQ(ReadFile(dir / "real/ts.txt"), ReadFile(dir / "b.txt"));
    EXPECT_EQ(Mode(dir / "real/ts.txt"), 0604u);
    EXPECT_EQ(ReadFile(dir / "sn.txt"), ReadFile(dir / "c.txt"));
    EXPECT_EQ(Mode(dir / "sn.txt"), Mode(dir / "c.txt"));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(Mode(dir / "sn.txt"), 0666u & ~mask);
    EXPECT_TRUE(fs::is_symlink(dir / "run.mat"));
    EXPECT_EQ(ReadFile(dir / "real/new.mat"), ReadFile(dir / "fresh.mat"));
    EXPECT_TRUE(Temporaries(dir.path).empty());
    EXPECT_TRUE(Temporaries(dir / "real").empty());
}

// A device takes the bytes directly: standard output, /dev/null.
TEST(Commit, DevicesAreWrittenDirectly)
{
    ScratchDir dir;
    ASSERT_TRUE(SmallRun().save_gz(dir / "run.dat"));
    RunResult fresh = RunProgram(TABULOR_PATH, TabulorArgs("run.dat", "a.txt", "b.txt", "c.txt"), dir.path);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    RunResult r = RunProgram(TABULOR_PATH, TabulorArgs("run.dat", "/dev/null", "/dev/stdout", "/dev/null"), dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(dir / "b.txt"));
    r = RunProgram(ARRAYOR_PATH, {"-in", "run.dat", "-out", "/dev/stdout"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(RunProgram(ARRAYOR_PATH, {"-in", "run.dat", "-out", "fresh.mat"}, dir.path).status, 0);
    EXPECT_EQ(r.out, ReadFile(dir / "fresh.mat"));
}

/* ---- Failures while writing ---- */

// A run whose MAT-file and snapshot table are some hundreds of kilobytes.
std::string MediumRun(const ScratchDir &dir)
{
    RunResult r = RunProgram(MKSAMPLE_PATH,
                             {"-nodes", "100", "-duration", "20", "-sample_dt", "0.5", "-snap_dt", "0.5", "-buoy_dt",
                              "0.5", "-outputs", "5", "-out", "medium.dat"},
                             dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    return "medium.dat";
}

TEST(Failures, AFileSizeLimitLeavesEveryOutputAsItWas)
{
    ScratchDir dir;
    const std::string in = MediumRun(dir);
    for (const char *old : {"st.txt", "ts.txt", "sn.txt", "run.mat"})
        WriteFile(dir / old, OLD);
    const auto before = Snapshot(dir.path);
    const RunLimits limits = {60, 0, 64 << 10};
    RunResult r = RunProgramLimited(TABULOR_PATH, TabulorArgs(in, "st.txt", "ts.txt", "sn.txt"), dir.path, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: error writing snap output file sn.txt: File too large\n");
    r = RunProgramLimited(ARRAYOR_PATH, {"-in", in, "-out", "run.mat"}, dir.path, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: could not write output file run.mat: File too large\n");
    EXPECT_EQ(Snapshot(dir.path), before);
}

TEST(Failures, AFullDeviceLeavesTheOtherOutputsAsTheyWere)
{
    ScratchDir dir;
    ASSERT_TRUE(SmallRun().save_gz(dir / "run.dat"));
    WriteFile(dir / "st.txt", OLD);
    const auto before = Snapshot(dir.path);
    RunResult r = RunProgram(TABULOR_PATH, TabulorArgs("run.dat", "st.txt", "/dev/full", "sn.txt"), dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: error writing time output file /dev/full: No space left on device\n");
    EXPECT_EQ(Snapshot(dir.path), before);
}

/* A file of a few hundred bytes that promises millions of snapshots makes
 * no file larger than what it holds could fill, under a file-size limit of
 * a megabyte, compressed or not.  The run is converted as far as it goes. */
TEST(Failures, HugeDeclaredCountsMakeNoLargeFile)
{
    RunPlan run;
    run.dynamic = 1;
    run.d = {1e6, 0, 0, 0.015, 0, {}}; // 66,666,668 snapshots
    run.snapshots = 3;
    run.values = FromRules({{"s", 0, 1}, {"z", 10}, {"T", 100}, {"B0", 1}}, MOVING);
    const ResultsFile f = BuildRun(run);
    ScratchDir dir;
    const RunLimits limits = {60, 0, 1 << 20};
    for (bool gz : {true, false}) {
        SCOPED_TRACE(gz ? "compressed" : "plain");
        ASSERT_TRUE(gz ? f.save_gz(dir / "run.dat") : f.save_plain(dir / "run.dat"));
        const std::string early = "ends early: 3 of 66666668 snapshots, up to t = 0.03 s\n";
        RunResult r = RunProgramLimited(ARRAYOR_PATH, {"-in", "run.dat"}, dir.path, limits);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "in:  run.dat\nout: run.mat\narrayor: run.dat " + early);
        // Header and name of each of the 16 snapshot records, and 3 frames of 3 nodes.
        EXPECT_LT(ReadFile(dir / "run.mat").size(), 5000u);
        r = RunProgramLimited(TABULOR_PATH, {"-in", "run.dat", "-variables", "z", "-snap", "sn.txt"}, dir.path,
                              limits);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tabulor: run.dat " + early);
        EXPECT_TRUE(Temporaries(dir.path).empty());
    }
}

/* ---- Kills and interrupts ---- */

// Outputs of one program's run on the large file.
struct Conversion {
    const char *program;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
};

/* A run large enough that converting it takes a good part of a second, is
 * stopped by a signal at several moments spread over a complete run's time.
 * Each output name then holds its old bytes or the complete new file;
 * after a signal that can be caught no temporary is left. */
TEST(Signals, AStoppedConversionLeavesOldOrCompleteFiles)
{
    ScratchDir dir;
    RunResult made = RunProgram(MKSAMPLE_PATH,
                                {"-nodes", "1000", "-duration", "100", "-sample_dt", "0.1", "-snap_dt", "0.1",
                                 "-buoy_dt", "0.1", "-outputs", "10", "-plain", "-out", "big.dat"},
                                dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    const Conversion conversions[] = {
        {TABULOR_PATH, TabulorArgs("big.dat", "st.txt", "ts.txt", "sn.txt"), {"st.txt", "ts.txt", "sn.txt"}},
        {ARRAYOR_PATH, {"-in", "big.dat", "-out", "big.mat"}, {"big.mat"}},
    };
    for (const Conversion &c : conversions) {
        // The complete outputs, and how long they take.
        const auto start = std::chrono::steady_clock::now();
        RunResult whole = RunProgram(c.program, c.args, dir.path);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(whole.status, 0) << whole.err;
        std::map<std::string, std::string> complete;
        for (const std::string &o : c.outputs)
            complete[o] = ReadFile(dir / o);
        int stopped = 0;
        for (int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
            for (double when : {0.05, 0.45, 0.9}) {
                SCOPED_TRACE(std::string(c.program) + " stopped by signal " + std::to_string(sig) + " at " +
                             std::to_string(when) + " of its time");
                for (const std::string &o : c.outputs)
                    WriteFile(dir / o, OLD);
                const int pid = StartProgram(c.program, c.args, dir.path);
                std::this_thread::sleep_for(took * when);
                kill(pid, sig);
                const int status = WaitProgram(pid);
                EXPECT_TRUE(status == 0 || status == 128 + sig) << status;
                stopped += status == 128 + sig;
                for (const std::string &o : c.outputs) {
                    const std::string now = ReadFile(dir / o);
                    EXPECT_TRUE(now == OLD || now == complete[o]) << o << " holds " << now.size() << " bytes";
                }
                if (sig != SIGKILL) {
                    EXPECT_EQ(Temporaries(dir.path), std::vector<std::string>{});
                }
                for (const std::string &t : Temporaries(dir.path))
                    fs::remove(dir / t);
            }
        }
        EXPECT_GE(stopped, 6) << "the signals came too late to test anything";
    }
}

} // namespace
