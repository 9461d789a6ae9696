/*
 * What both programs do to the files a user already has, end to end, and
 * the output files under them:
 *   - mistakes found before any file is touched (names, folders, outputs
 *     that are one file, outputs that are the input, files and folders
 *     that are read-only, for the superuser too), with every file of the
 *     folder byte for byte as before and nothing new in it;
 *   - outputs written aside and committed whole: a replaced file keeps its
 *     permission bits, a symbolic link keeps pointing at the new file, no
 *     temporary stays; what decides is what the output is, not its name: a
 *     regular file anywhere (under /dev/shm, spelled through /dev/..) is
 *     written aside, a pipe or a device directly;
 *   - outputs committed together: every name gets its new file, or, after a
 *     failure before the renames, every name keeps its old bytes and no
 *     temporary or descriptor is left; two runs committing the same names at
 *     once leave the files of one of them, whatever order they name them in;
 *   - the ways the writers reach an output aside: reading it back through
 *     its descriptor, reopening it by path, a second output for the same
 *     target; a commit of an output with nothing open fails; any number of
 *     outputs may be hidden temporaries at once (where a system-call filter
 *     refuses unnamed files), and a signal removes them all;
 *   - a write that fails (a file-size limit, a full device) leaves every
 *     output name as it was;
 *   - a small file that promises millions of records makes no large file;
 *   - a conversion killed or interrupted leaves each output name with its
 *     old bytes or the complete new file, and no temporary: after SIGINT,
 *     SIGTERM or SIGHUP always, after SIGKILL where the folder takes unnamed
 *     files.  The conversions read their input through a named pipe that the
 *     test writes, so each is stopped at points its input leads it to (its
 *     input open, its outputs made, halfway, one byte before the end), each
 *     reached by waiting for the program to take what it was given and wait
 *     for more, never by the clock.
 */
#include "fixtures.h"
#include "outfile.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Whether dir takes unnamed files, which is how outputs are written aside there.
bool TakesUnnamedFiles(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The names in dir (not below it).
std::set<std::string> Names(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// How many descriptors this process holds.
size_t Descriptors() { return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {})); }

// A folder outside the scratch folder, removed with its content at the end.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

// A new folder under /dev/shm, or none when there is no /dev/shm.
std::string FolderInShm()
{
    char name[] = "/dev/shm/resultsXXXXXX";
    return fs::is_directory("/dev/shm") && mkdtemp(name) != nullptr ? name : "";
}

/* Whether this build's arrayor writes version 7.3 MAT-files; a build
 * without HDF5 must say so in its one line. */
bool WritesVersion73()
{
    static const bool writes = [] {
        ScratchDir dir;
        EXPECT_TRUE(SmallRun().save_gz(dir / "run.dat"));
        const RunResult r = RunProgram(ARRAYOR_PATH, {"-in", "run.dat", "-v7.3", "-out", "run.mat"}, dir.path);
        if (r.status != 0) {
            EXPECT_EQ(r.err, "arrayor: this build cannot write version 7.3 MAT-files (it was built without HDF5)\n");
        }
        return r.status == 0;
    }();
    return writes;
}

/* A run that a conversion reads in several steps: 60 nodes storing every
 * group, 3 output nodes, samples, snapshots and buoy records every 0.1 s
 * over 20 s, recorded in time order (1.6 MB, plain). */
const std::string &SteppedRun()
{
    static const std::string bytes = [] {
        RunPlan run;
        run.flags = FLAG_STATIC | FLAG_DEPTH;
        run.dynamic = 2;
        run.nodes = 60;
        run.depth = 80;
        run.d = {20, 0, 0.1, 0.1, 0.1, {2, 30, 60}};
        run.samples = run.snapshots = run.buoys = DECLARED;
        run.order = Order::in_time;
        run.values = FromRules({{"s", 0, 2}, {"z", 80, -1}, {"x", 0, 5}, {"T", 1000, 1}, {"B0", 1}}, MOVING);
        run.buoy = BuoyFromRules({{"surge", 0, 0, 0.1}});
        return BuildRun(run).bytes;
    }();
    return bytes;
}

/* ---- A conversion fed through a pipe ---- */

// Whether the child pid is still running (it is not reaped here).
bool Running(int pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

/* Whether process pid sleeps waiting for input: the state of each of its
 * threads, and their system calls where /proc lets them be read (a
 * conversion sleeps only when it waits for input, so the states alone say
 * it elsewhere). */
bool SleepsInRead(int pid)
{
    /* Once over every thread: each sleeps, those that wait for input in
     * read or poll, the others (a reader waiting for its decoding thread,
     * a sanitizer's own thread) on a futex or in a timed sleep; at least
     * one waits for input. */
    auto once = [pid] {
        const std::string proc = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        bool input = false;
        for (const auto &task : fs::directory_iterator(proc, ec)) {
            const std::string stat = ReadFile(task.path() / "stat");
            const size_t end = stat.rfind(')');
            if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S')
                return false;
            const std::string call = ReadFile(task.path() / "syscall");
            const std::string number = call.substr(0, call.find(' '));
            if (call.empty() || number == std::to_string(SYS_read) || number == std::to_string(SYS_poll) ||
                number == std::to_string(SYS_ppoll))
                input = true;
            else if (number != std::to_string(SYS_futex) && number != std::to_string(SYS_nanosleep) &&
                     number != std::to_string(SYS_clock_nanosleep))
                return false;
        }
        return !ec && input;
    };
    // Twice, so that a thread woken between two looks is not missed.
    return once() && once();
}

// How many of the descriptors of process pid lead into folder: the outputs
// it holds there, aside (an unnamed file "folder/#ino (deleted)" or a
// hidden temporary), or reopened by a library.
size_t OpenIn(int pid, const std::string &folder)
{
    const std::string inside = fs::canonical(folder).string() + "/";
    size_t n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path to = fs::read_symlink(e.path(), ec);
        n += !ec && to.string().starts_with(inside);
    }
    return n;
}

// Ignores SIGPIPE while it lives: a program stopped while the test writes
// to its input makes the write fail with EPIPE instead.
struct PipeSignalIgnored {
    void (*was)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~PipeSignalIgnored() { std::signal(SIGPIPE, was); }
};

/* A program whose input is a named pipe the test writes: it reads what it
 * is given, then waits in read(2) for more, so each point of its work that
 * some part of the input leads to can be reached, and held, at will; not
 * even the end of its input comes before the test gives it.  Every wait
 * is for an event (the program opened the pipe, took the bytes, sleeps in
 * read); the deadline only ends a program that hangs.  The input's bytes
 * must outlive the run. */
class PipedRun {
  public:
    PipedRun(const char *program, const std::vector<std::string> &args, const std::string &dir,
             const std::string &pipe, const std::string &input)
        : input_(input), pid_(StartProgram(program, args, dir))
    {
        // A writer can open the pipe without waiting once the program has it open.
        while ((fd_ = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO && Waiting())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(fd_, 0) << "the program never opened its input";
    }
    ~PipedRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitProgram(pid_);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    PipedRun(const PipedRun &) = delete;
    PipedRun &operator=(const PipedRun &) = delete;

    size_t size() const { return input_.size(); }
    size_t given() const { return given_; }

    // Writes the input up to byte upto; false when the program stopped reading.
    bool Give(size_t upto)
    {
        while (fd_ >= 0 && given_ < upto) {
            const ssize_t n = write(fd_, input_.data() + given_, upto - given_);
            if (n > 0) {
                given_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            pollfd room = {fd_, POLLOUT, 0};
            if (!Waiting())
                break;
            (void)poll(&room, 1, 10);
        }
        return given_ == upto;
    }
    // Waits until the program has taken every byte given and waits in read
    // for more: it has done all the work they lead to.  False when it ended
    // instead, or hangs.
    bool Settle()
    {
        for (;;) {
            int unread = 0;
            if (ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0 && SleepsInRead(pid_))
                return true;
            if (!Waiting())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Outputs the program holds open in folder (see OpenIn).
    size_t OpenIn(const std::string &folder) const { return ::OpenIn(pid_, folder); }
    // Sends sig and gives the program's status.
    int Stop(int sig)
    {
        kill(pid_, sig);
        return Reap();
    }
    // Gives the rest of the input and its end; the program's status.
    int Finish()
    {
        EXPECT_TRUE(Give(input_.size()));
        close(fd_);
        fd_ = -1;
        return Reap();
    }

  private:
    // Whether the program still runs and the deadline is not past.
    bool Waiting() const
    {
        return Running(pid_) && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(60);
    }
    int Reap()
    {
        const int status = WaitProgram(pid_);
        pid_ = -1;
        return status;
    }

    PipeSignalIgnored ignored_;
    const std::string &input_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    size_t given_ = 0;
    int pid_ = -1;
    int fd_ = -1;
};

/* Points of a conversion that its input leads to, in order. */
enum class Point {
    reading,     // it has opened its input, which has given nothing yet
    outputs,     // given enough for it to make its outputs aside (its header, static section and dynamic header)
    halfway,     // given half its input: every output written in part
    before_end,  // given all but the last byte: written but for what that byte ends
};

const Point POINTS[] = {Point::reading, Point::outputs, Point::halfway, Point::before_end};

const char *Named(Point p)
{
    switch (p) {
    case Point::reading:
        return "with its input open";
    case Point::outputs:
        return "with its outputs made";
    case Point::halfway:
        return "halfway through its input";
    case Point::before_end:
        return "one byte before the end of its input";
    }
    return "";
}

/* Brings a piped run to a point, given outputs outputs in folder: false
 * (after saying why) when it does not get there.  It gets to "outputs" by
 * steps of input, each taken whole before the next. */
bool Reach(PipedRun &run, Point point, const std::string &folder, size_t outputs)
{
    const size_t size = run.size(), step = 64 << 10;
    bool taken = true;
    if (point != Point::reading) {
        while (taken && run.Settle() && run.OpenIn(folder) < outputs && run.given() < size - 1)
            taken = run.Give(std::min(run.given() + step, size - 1));
    }
    if (point == Point::halfway)
        taken = taken && run.Give(std::max(run.given(), size / 2));
    if (point == Point::before_end)
        taken = taken && run.Give(size - 1);
    if (!taken) {
        ADD_FAILURE() << "the program stopped reading its input after " << run.given() << " bytes";
        return false;
    }
    if (!run.Settle()) {
        ADD_FAILURE() << "the program did not wait for more input " << Named(point);
        return false;
    }
    const size_t open = run.OpenIn(folder);
    EXPECT_TRUE(point == Point::reading ? open == 0 : open >= outputs)
        << open << " descriptors in " << folder << " " << Named(point);
    return true;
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
         "tabulor: run.dat: could not match variable name zz\n"
         "tabulor: run.dat: this 3D run offers, in the local frame: s, z, x, y, u, v, w, T, Sn, Sb, Mt, Mn, Mb, B0, B1, B2, "
         "B3\n"},
        {"a variable the run does not store", TABULOR_PATH,
         {"-in", "noeuler.dat", "-variables", "s", "B0", "-static", "st.txt", "-time", "ts.txt"},
         "tabulor: noeuler.dat: variable B0 not stored in output file\n"},
        {"a turned variable without Euler parameters", TABULOR_PATH,
         {"-in", "noeuler.dat", "-global", "-variables", "s", "Fz", "-static", "st.txt", "-snap", "sn.txt"},
         "tabulor: noeuler.dat: cannot rotate into global coordinates without Euler information\n"},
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

/* Read-only is what the permission bits say, for the superuser too: a file
 * that no one may write, or a folder no one may write into, is refused
 * before anything is touched, though the system would let the superuser
 * write it; one bit of write permission, for anyone, is enough.  For
 * everyone else the system refuses (FoldersAndFilesThatCannotBeWritten). */
TEST(Checks, ReadOnlyHoldsForTheSuperuser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not the superuser: the system itself refuses what is read-only";
    ScratchDir dir;
    const struct {
        mode_t file, folder;
        const char *why; // "" when the output is taken
    } cases[] = {
        {0444, 0755, "Permission denied"}, {0400, 0755, "Permission denied"}, {0000, 0755, "Permission denied"},
        {0644, 0555, "Permission denied"}, {0644, 0500, "Permission denied"}, {0644, 0755, ""},
        {0200, 0755, ""},                  {0020, 0333, ""},                  {0002, 0311, ""},
    };
    for (const auto &c : cases) {
        char modes[64];
        std::snprintf(modes, sizeof modes, "file %04o in a folder %04o", static_cast<unsigned>(c.file),
                      static_cast<unsigned>(c.folder));
        SCOPED_TRACE(modes);
        const std::string folder = dir / "f";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteFile(folder + "/old.txt", OLD);
        ASSERT_EQ(chmod((folder + "/old.txt").c_str(), c.file), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        OutputTarget target;
        std::string why;
        EXPECT_EQ(ResolveOutput(folder + "/old.txt", &target, &why), *c.why == '\0') << why;
        EXPECT_EQ(why, c.why);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        fs::remove_all(folder);
    }

    UserFolder(dir);
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0555), 0);
    ASSERT_EQ(chmod((dir / "st.txt").c_str(), 0444), 0);
    const auto before = Snapshot(dir.path);
    RunResult r = RunProgram(
        TABULOR_PATH, {"-in", "run.dat", "-variables", "s", "-static", "o1.txt", "-snap", "st.txt"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabulor: could not open snap output file st.txt for writing: Permission denied\n");
    r = RunProgram(ARRAYOR_PATH, {"-in", "run.dat", "-out", "locked/run.mat"}, dir.path);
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

/* What is not a regular file takes the bytes directly: a pipe, /dev/null.
 * /dev/stdout is what standard output is: here the file the tests capture
 * it in, which is written aside and replaced like any regular file. */
TEST(Commit, WhatIsNotARegularFileIsWrittenDirectly)
{
    ScratchDir dir;
    ASSERT_TRUE(SmallRun().save_gz(dir / "run.dat"));
    RunResult fresh = RunProgram(TABULOR_PATH, TabulorArgs("run.dat", "a.txt", "b.txt", "c.txt"), dir.path);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    ASSERT_EQ(RunProgram(ARRAYOR_PATH, {"-in", "run.dat", "-out", "fresh.mat"}, dir.path).status, 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const struct {
        const char *program;
        std::vector<std::string> args;
        std::string to_stdout, to_pipe;
    } cases[] = {
        {TABULOR_PATH, TabulorArgs("run.dat", "/dev/null", "/dev/stdout", "pipe"), ReadFile(dir / "b.txt"),
         ReadFile(dir / "c.txt")},
        {ARRAYOR_PATH, {"-in", "run.dat", "-out", "/dev/stdout"}, ReadFile(dir / "fresh.mat"), ""},
        {ARRAYOR_PATH, {"-in", "run.dat", "-out", "pipe"}, "", ReadFile(dir / "fresh.mat")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string piped;
        std::thread reader([&] { piped = ReadFile(dir / "pipe"); });
        RunResult r = RunProgram(c.program, c.args, dir.path);
        // A reader still waiting for a writer is let go.
        const int writer = open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
        reader.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.to_stdout);
        EXPECT_EQ(piped, c.to_pipe);
        EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
    }
    EXPECT_TRUE(Temporaries(dir.path).empty());
}

/* A regular file is written aside wherever it lives and however it is
 * spelled: under /dev/shm, or through /dev/.. .  A complete run gives the
 * name a new file (a second link to the old file keeps the old bytes); a run
 * stopped by SIGTERM halfway through its input, while it writes the file
 * aside in that folder, leaves the old bytes; neither leaves anything else. */
TEST(Commit, RegularFilesAnywhereAreWrittenAside)
{
    ScratchDir dir, input;
    ASSERT_EQ(dir.path[0], '/');
    const RemovedAtEnd shm{FolderInShm()};
    ASSERT_EQ(mkdir((dir / "aside").c_str(), 0777), 0);
    std::vector<std::string> folders = {"/dev/.." + dir / "aside"};
    if (!shm.path.empty())
        folders.push_back(shm.path);
    const std::string in = input / "run.dat", pipe = input / "run.pipe";
    WriteFile(in, SteppedRun());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string &folder : folders) {
        for (const bool mat : {false, true}) {
            SCOPED_TRACE(folder + (mat ? ": arrayor" : ": tabulor"));
            const std::string out = folder + "/out", keep = folder + "/keep";
            auto args = [&](const std::string &from, const std::string &name) {
                return mat ? std::vector<std::string>{"-in", from, "-out", name}
                           : std::vector<std::string>{"-in", from, "-variables", "s", "z", "T", "-snap", name};
            };
            const char *program = mat ? ARRAYOR_PATH : TABULOR_PATH;
            ASSERT_EQ(RunProgram(program, args(in, dir / "fresh"), dir.path).status, 0);
            const std::string complete = ReadFile(dir / "fresh");

            WriteFile(out, OLD);
            ASSERT_EQ(link(out.c_str(), keep.c_str()), 0);
            RunResult r = RunProgram(program, args(in, out), dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string now = ReadFile(out);
            EXPECT_TRUE(now == complete) << out << " holds " << now.size() << " bytes";
            EXPECT_EQ(ReadFile(keep), OLD);
            EXPECT_EQ(Names(folder), (std::set<std::string>{"out", "keep"}));

            WriteFile(out, OLD);
            {
                PipedRun run(program, args(pipe, out), dir.path, pipe, SteppedRun());
                if (Reach(run, Point::halfway, folder, 1)) {
                    EXPECT_EQ(run.Stop(SIGTERM), 128 + SIGTERM);
                }
            }
            EXPECT_EQ(ReadFile(out), OLD);
            EXPECT_EQ(Names(folder), (std::set<std::string>{"out", "keep"}));
            fs::remove(out);
            fs::remove(keep);
        }
    }
    if (shm.path.empty())
        GTEST_SKIP() << "no /dev/shm here: only the folder spelled through /dev/.. was tried";
}

/* A name that leads through links to a regular file (/dev/fd/N or
 * /proc/self/fd/N of a file open here, as /dev/stdout does when standard
 * output goes to a file) is written aside beside that file, which gets the
 * new bytes; the descriptor keeps the old file. */
TEST(Commit, ANameLeadingToARegularFileIsWrittenBesideIt)
{
    ScratchDir dir;
    for (const char *links : {"/dev/fd/", "/proc/self/fd/"}) {
        SCOPED_TRACE(links);
        WriteFile(dir / "out.txt", OLD);
        const int fd = open((dir / "out.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        OutputTarget target;
        OutputFile file;
        std::string why;
        ASSERT_TRUE(ResolveOutput(links + std::to_string(fd), &target, &why)) << why;
        EXPECT_FALSE(target.direct);
        EXPECT_EQ(target.path, dir / "out.txt");
        ASSERT_TRUE(file.Open(target, &why)) << why;
        EXPECT_EQ(std::fputs("new\n", file.fp()), 1);
        EXPECT_TRUE(file.Commit(&why)) << why;
        EXPECT_EQ(ReadFile(dir / "out.txt"), "new\n");
        char old[64] = {};
        EXPECT_EQ(pread(fd, old, sizeof old, 0), static_cast<ssize_t>(OLD.size()));
        EXPECT_EQ(old, OLD);
        close(fd);
        EXPECT_EQ(Names(dir.path), std::set<std::string>{"out.txt"});
    }
}

/* ---- The writers' ways to the file aside ---- */

/* The Level 4 writer reads its output back through the stream's
 * descriptor, and may open a second output for the same target before it
 * gives the first up.  The version 7.3 writer has a library open the file by
 * a path while the stream stays open (fd_path, which keeps an unnamed file
 * unnamed), then writes a header through the descriptor and commits.  Only
 * the committed name is left. */
TEST(OutputFile, WritersReachTheFileAside)
{
    ScratchDir dir;
    WriteFile(dir / "out.mat", OLD);
    OutputTarget target;
    std::string why;
    ASSERT_TRUE(ResolveOutput(dir / "out.mat", &target, &why)) << why;

    OutputFile first, second;
    ASSERT_TRUE(first.Open(target, &why)) << why;
    ASSERT_EQ(std::fputs("first", first.fp()), 1);
    ASSERT_EQ(std::fflush(first.fp()), 0);
    ASSERT_TRUE(second.Open(target, &why)) << why;
    ASSERT_EQ(std::fputs("second", second.fp()), 1);
    ASSERT_EQ(std::fflush(second.fp()), 0);
    char back[8] = {};
    EXPECT_EQ(pread(fileno(first.fp()), back, 5, 0), 5);
    EXPECT_STREQ(back, "first");
    first.Abort();
    ASSERT_TRUE(second.Commit(&why)) << why;
    EXPECT_EQ(ReadFile(dir / "out.mat"), "second");
    EXPECT_EQ(Names(dir.path), std::set<std::string>{"out.mat"});

    const bool unnamed = TakesUnnamedFiles(dir.path);
    {
        OutputFile file;
        ASSERT_TRUE(file.Open(target, &why)) << why;
        const std::string path = file.fd_path();
        if (unnamed) {
            EXPECT_EQ(Names(dir.path), std::set<std::string>{"out.mat"});
        }
        const int by_path = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(by_path, 0) << path;
        EXPECT_EQ(pwrite(by_path, "body", 4, 8), 4);
        EXPECT_EQ(close(by_path), 0);
        EXPECT_EQ(pwrite(fileno(file.fp()), "head", 4, 0), 4);
        ASSERT_TRUE(file.Commit(&why)) << why;
        EXPECT_EQ(ReadFile(dir / "out.mat"), std::string("head\0\0\0\0body", 12));
        EXPECT_EQ(Names(dir.path), std::set<std::string>{"out.mat"});
    }
}

/* Only an output that is open, or closed and waiting, has something to
 * commit.  One never opened, given up or committed already fails, saying
 * which, and leaves its name as it was; committed with others, it gives
 * them up too, and no name changes. */
TEST(OutputFile, ACommitNeedsAnOpenOutput)
{
    ScratchDir dir;
    const std::string name = dir / "out.txt";
    OutputTarget target, device;
    std::string why;
    WriteFile(name, OLD);
    ASSERT_TRUE(ResolveOutput(name, &target, &why)) << why;
    ASSERT_TRUE(ResolveOutput("/dev/null", &device, &why)) << why;
    auto opened = [](OutputFile &f, const OutputTarget &t) {
        std::string why;
        ASSERT_TRUE(f.Open(t, &why)) << why;
        ASSERT_EQ(std::fputs("new\n", f.fp()), 1);
    };
    const struct {
        const char *what;
        std::function<void(OutputFile &)> before;
        std::string why, left; // what the name holds after the failed commit
    } cases[] = {
        {"never opened", [](OutputFile &) {}, "it was never opened", OLD},
        {"whose open failed",
         [](OutputFile &f) {
             OutputTarget gone;
             std::string why;
             gone.path = "/nonexistent/out.txt";
             gone.leaf = "out.txt";
             ASSERT_FALSE(f.Open(gone, &why));
         },
         "it was never opened", OLD},
        {"given up",
         [&](OutputFile &f) {
             opened(f, target);
             f.Abort();
         },
         "it was given up", OLD},
        {"given up after a failed close",
         [&](OutputFile &f) {
             opened(f, target);
             close(fileno(f.fp())); // the flush of the close fails
             std::string why;
             ASSERT_FALSE(f.Close(&why));
         },
         "it was given up", OLD},
        {"committed already",
         [&](OutputFile &f) {
             opened(f, target);
             std::string why;
             ASSERT_TRUE(f.Commit(&why)) << why;
         },
         "it was committed already", "new\n"},
        {"written directly and committed already",
         [&](OutputFile &f) {
             opened(f, device);
             std::string why;
             ASSERT_TRUE(f.Commit(&why)) << why;
         },
         "it was committed already", OLD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(name, OLD);
        OutputFile file;
        c.before(file);
        why.clear();
        EXPECT_FALSE(file.Commit(&why));
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(ReadFile(name), c.left);

        WriteFile(name, OLD);
        OutputFile other;
        opened(other, target);
        OutputFile *const both[] = {&other, &file};
        size_t failed = 99;
        why.clear();
        EXPECT_FALSE(CommitOutputs(both, &why, &failed));
        EXPECT_EQ(failed, 1u);
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(other.is_open());
        EXPECT_EQ(ReadFile(name), OLD);
        EXPECT_EQ(Names(dir.path), std::set<std::string>{"out.txt"});
    }
}

/* Makes open(2) refuse unnamed files (O_TMPFILE) in this process and the
 * processes it starts, as a file system without them does, so that outputs
 * are hidden temporaries.  False where no such filter can be set. */
bool RefuseUnnamedFiles()
{
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    constexpr uint32_t arch = 0;
    return false;
#endif
    constexpr uint32_t tmpfile = O_TMPFILE & ~O_DIRECTORY;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])), // the flags (their low half)
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

/* Where a folder takes no unnamed files, every output open at once is a
 * hidden temporary listed for the signal handler, and there may be any
 * number of them (here 40, more than twice what a fixed table of 16 held).
 * Committed together they all get their names; a SIGTERM while they are
 * open removes every one, and the names keep their old bytes.  Each runs in
 * a child of its own, where unnamed files are refused. */
TEST(OutputFile, AnyNumberOfHiddenTemporariesAtOnce)
{
    constexpr int COUNT = 40;
    ScratchDir dir;
    std::vector<std::string> names, contents;
    for (int i = 0; i < COUNT; i++) {
        names.push_back(dir / ("out" + std::to_string(i) + ".txt"));
        contents.push_back("new " + std::to_string(i) + "\n");
        if (i % 2 == 0)
            WriteFile(names.back(), OLD);
    }
    std::set<std::string> had = Names(dir.path);
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped by SIGTERM" : "committed");
        // The child's exit statuses: what went wrong where.
        enum { NO_FILTER = 70, NOT_OPENED, NOT_HIDDEN, NOT_COMMITTED };
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!RefuseUnnamedFiles())
                _exit(NO_FILTER);
            CatchSignalsForOutputs();
            std::vector<std::unique_ptr<OutputFile>> files;
            std::vector<OutputFile *> list;
            for (int i = 0; i < COUNT; i++) {
                OutputTarget target;
                std::string why;
                files.push_back(std::make_unique<OutputFile>());
                if (!ResolveOutput(names[static_cast<size_t>(i)], &target, &why) || !files.back()->Open(target, &why) ||
                    std::fputs(contents[static_cast<size_t>(i)].c_str(), files.back()->fp()) < 0) {
                    std::fprintf(stderr, "output %d: %s\n", i + 1, why.c_str());
                    _exit(NOT_OPENED);
                }
                list.push_back(files.back().get());
            }
            if (Temporaries(dir.path).size() != COUNT)
                _exit(NOT_HIDDEN);
            if (stopped)
                raise(SIGTERM);
            std::string why;
            size_t failed = 0;
            _exit(CommitOutputs(list, &why, &failed) ? 0 : NOT_COMMITTED);
        }
        const int status = WaitProgram(pid);
        if (status == NO_FILTER)
            GTEST_SKIP() << "no system-call filter can be set here to refuse unnamed files";
        ASSERT_EQ(status, stopped ? 128 + SIGTERM : 0);
        if (stopped) {
            EXPECT_EQ(Names(dir.path), had);
            for (int i = 0; i < COUNT; i += 2)
                EXPECT_EQ(ReadFile(names[static_cast<size_t>(i)]), OLD);
        } else {
            EXPECT_TRUE(Temporaries(dir.path).empty());
            for (int i = 0; i < COUNT; i++)
                EXPECT_EQ(ReadFile(names[static_cast<size_t>(i)]), contents[static_cast<size_t>(i)]);
        }
    }
}

/* ---- Outputs committed together ---- */

// Outputs opened for a unit test: each written with `content` aside.
struct Opened {
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<OutputFile *> list;
};

Opened OpenAll(const std::vector<std::string> &names, const std::vector<std::string> &contents,
               std::vector<char> *buffers = nullptr)
{
    Opened o;
    for (size_t i = 0; i < names.size(); i++) {
        OutputTarget target;
        std::string why;
        EXPECT_TRUE(ResolveOutput(names[i], &target, &why)) << names[i] << ": " << why;
        o.files.push_back(std::make_unique<OutputFile>());
        EXPECT_TRUE(o.files.back()->Open(target, &why)) << names[i] << ": " << why;
        // Each stream holds all its bytes until the commit flushes them.
        if (buffers != nullptr) {
            EXPECT_EQ(setvbuf(o.files.back()->fp(), buffers[i].data(), _IOFBF, buffers[i].size()), 0);
        }
        EXPECT_EQ(std::fwrite(contents[i].data(), 1, contents[i].size(), o.files.back()->fp()), contents[i].size());
        o.list.push_back(o.files.back().get());
    }
    return o;
}

/* Every output gets its name: files replaced (keeping their permission
 * bits) and new, in two folders, one of them reached under a second
 * spelling too, and a device.  Nothing else is left, no descriptor either. */
TEST(Together, EveryOutputGetsItsName)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "top").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink("top", (dir / "also").c_str()), 0);
    WriteFile(dir / "top/a.txt", OLD);
    ASSERT_EQ(chmod((dir / "top/a.txt").c_str(), 0640), 0);
    WriteFile(dir / "sub/c.txt", OLD);
    const size_t held = Descriptors();
    {
        Opened o = OpenAll({dir / "top/a.txt", dir / "also/b.txt", "/dev/null", dir / "sub/c.txt"},
                           {"new a\n", "new b\n", "nothing\n", "new c\n"});
        std::string why;
        size_t failed = 99;
        ASSERT_TRUE(CommitOutputs(o.list, &why, &failed)) << why;
        EXPECT_EQ(failed, 99u);
        for (OutputFile *f : o.list)
            EXPECT_FALSE(f->is_open());
    }
    EXPECT_EQ(ReadFile(dir / "top/a.txt"), "new a\n");
    EXPECT_EQ(Mode(dir / "top/a.txt"), 0640u);
    EXPECT_EQ(ReadFile(dir / "top/b.txt"), "new b\n");
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(Mode(dir / "top/b.txt"), 0666u & ~mask);
    EXPECT_EQ(ReadFile(dir / "sub/c.txt"), "new c\n");
    EXPECT_EQ(Names(dir / "top"), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(Names(dir / "sub"), std::set<std::string>{"c.txt"});
    EXPECT_EQ(Descriptors(), held);
}

/* A step that fails before the renames (a flush, opening a folder, the link
 * that names an unnamed file) fails the commit of all: every name keeps
 * what it held, no temporary is left in any folder and every descriptor is
 * given back.  The outputs are a.txt and b.txt in one folder and c.txt,
 * named between them, in another, whose step fails; the tests run as the
 * superuser, for whom permission bits refuse nothing, so the failures come
 * from a file-size limit and from the folder being replaced. */
TEST(Together, AFailureBeforeTheRenamesLeavesEveryName)
{
    const bool unnamed = [] {
        ScratchDir probe;
        return TakesUnnamedFiles(probe.path);
    }();
    const RemovedAtEnd shm{FolderInShm()};
    struct stat scratch {}, other {};
    const bool other_fs = !shm.path.empty() && stat(fs::temp_directory_path().c_str(), &scratch) == 0 &&
                          stat(shm.path.c_str(), &other) == 0 && scratch.st_dev != other.st_dev;
    const struct {
        const char *what;
        bool runs;
        rlim_t file_size; // a limit while committing, or 0
        std::function<void(const ScratchDir &)> change;
        std::string why;
    } cases[] = {
        {"a file-size limit stops the flush of c.txt", true, 64 << 10, [](const ScratchDir &) {}, "File too large"},
        {"c.txt's folder has been replaced by a file", true, 0,
         [](const ScratchDir &dir) {
             fs::remove_all(dir / "sub");
             WriteFile(dir / "sub", "a file now\n");
         },
         "Not a directory"},
        {"c.txt's folder now leads to another file system", unnamed && other_fs, 0,
         [&](const ScratchDir &dir) {
             fs::remove_all(dir / "sub");
             ASSERT_EQ(symlink(shm.path.c_str(), (dir / "sub").c_str()), 0);
         },
         "Invalid cross-device link"},
    };
    int tried = 0;
    for (const auto &c : cases) {
        if (!c.runs)
            continue;
        tried++;
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_EQ(mkdir((dir / "top").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
        WriteFile(dir / "top/a.txt", OLD);
        WriteFile(dir / "sub/c.txt", OLD);
        const size_t held = Descriptors();
        {
            std::vector<char> buffers[3] = {std::vector<char>(1 << 20), std::vector<char>(1 << 20),
                                            std::vector<char>(1 << 20)};
            Opened o = OpenAll({dir / "top/a.txt", dir / "sub/c.txt", dir / "top/b.txt"},
                               {"new a\n", std::string(256 << 10, 'c'), "new b\n"}, buffers);
            c.change(dir);
            struct rlimit was {};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
            void (*sigxfsz)(int) = std::signal(SIGXFSZ, SIG_IGN);
            if (c.file_size != 0) {
                const struct rlimit limit = {c.file_size, was.rlim_max};
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            }
            std::string why;
            size_t failed = 99;
            const bool committed = CommitOutputs(o.list, &why, &failed);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
            std::signal(SIGXFSZ, sigxfsz);
            EXPECT_FALSE(committed);
            EXPECT_EQ(failed, 1u);
            EXPECT_EQ(why, c.why);
            for (OutputFile *f : o.list)
                EXPECT_FALSE(f->is_open());
        }
        EXPECT_EQ(Descriptors(), held);
        EXPECT_EQ(Names(dir / "top"), std::set<std::string>{"a.txt"});
        EXPECT_EQ(ReadFile(dir / "top/a.txt"), OLD);
        if (c.file_size != 0) {
            EXPECT_EQ(Names(dir / "sub"), std::set<std::string>{"c.txt"});
            EXPECT_EQ(ReadFile(dir / "sub/c.txt"), OLD);
        }
        if (!shm.path.empty()) {
            EXPECT_EQ(Names(shm.path), std::set<std::string>{});
        }
    }
    if (tried < 3)
        GTEST_SKIP() << "here unnamed files cannot be made, or /dev/shm is missing or on the scratch folder's file "
                        "system: the failure of a link was not tried";
}

/* Two runs that commit the same three names at once, in two folders and
 * naming them in opposite orders, leave the three files of one of them,
 * and neither waits on the other for ever. */
TEST(Together, RunsCommittingTheSameNamesNeverMix)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "top").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
    // Reversed, the list names the other folder first.
    std::vector<std::string> names = {dir / "top/a.txt", dir / "top/c.txt", dir / "sub/b.txt"};
    for (int round = 0; round < 40; round++) {
        int barrier[2];
        ASSERT_EQ(pipe(barrier), 0);
        pid_t runs[2];
        for (int k = 0; k < 2; k++) {
            runs[k] = fork();
            ASSERT_GE(runs[k], 0);
            if (runs[k] == 0) {
                alarm(30); // a run that waits for ever ends by SIGALRM
                close(barrier[1]);
                std::vector<std::string> mine = names;
                if (k == 1)
                    std::reverse(mine.begin(), mine.end());
                const std::string tag = "round " + std::to_string(round) + ", run " + std::to_string(k) + "\n";
                Opened o = OpenAll(mine, {tag, tag, tag});
                char go;
                if (read(barrier[0], &go, 1) != 0)
                    _exit(2);
                std::string why;
                size_t failed = 0;
                _exit(CommitOutputs(o.list, &why, &failed) ? 0 : 1);
            }
        }
        close(barrier[0]);
        close(barrier[1]); // both runs go
        for (pid_t pid : runs)
            EXPECT_EQ(WaitProgram(pid), 0);
        const std::string a = ReadFile(names[0]);
        EXPECT_EQ(ReadFile(names[1]), a) << "round " << round;
        EXPECT_EQ(ReadFile(names[2]), a) << "round " << round;
    }
    EXPECT_EQ(Names(dir / "top"), (std::set<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(Names(dir / "sub"), std::set<std::string>{"b.txt"});
}

/* A run commits into a folder only once another run's commit there is
 * over, and takes its folders in the same order whatever order it names
 * them in, so two runs never each hold a folder the other waits for.  The
 * test holds the folder that comes last, as a run in the middle of its
 * commit would; a run naming that folder first takes the other one and
 * waits, its names untouched, until the first lets go. */
TEST(Together, ARunWaitsForTheFoldersAnotherIsCommittingInto)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "one").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "two").c_str(), 0777), 0);
    struct stat one {}, two {};
    ASSERT_EQ(stat((dir / "one").c_str(), &one), 0);
    ASSERT_EQ(stat((dir / "two").c_str(), &two), 0);
    const bool one_first = one.st_dev != two.st_dev ? one.st_dev < two.st_dev : one.st_ino < two.st_ino;
    const std::string first = dir / (one_first ? "one" : "two"), last = dir / (one_first ? "two" : "one");
    WriteFile(first + "/x.txt", OLD);
    WriteFile(last + "/y.txt", OLD);

    const int held = open(last.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        alarm(30); // a run that waits for ever ends by SIGALRM
        close(held); // the test's lock, not the run's
        Opened o = OpenAll({last + "/y.txt", first + "/x.txt"}, {"new y\n", "new x\n"});
        std::string why;
        size_t failed = 0;
        _exit(CommitOutputs(o.list, &why, &failed) ? 0 : 1);
    }
    // The run takes the folder that comes first, then waits.
    bool taken = false;
    for (int i = 0; i < 500 && !taken; i++) {
        const int probe = open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        taken = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(probe);
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken) << "the run did not lock " << first;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadFile(first + "/x.txt"), OLD);
    EXPECT_EQ(ReadFile(last + "/y.txt"), OLD);
    close(held);
    EXPECT_EQ(WaitProgram(run), 0);
    EXPECT_EQ(ReadFile(first + "/x.txt"), "new x\n");
    EXPECT_EQ(ReadFile(last + "/y.txt"), "new y\n");
    EXPECT_EQ(Names(first), std::set<std::string>{"x.txt"});
    EXPECT_EQ(Names(last), std::set<std::string>{"y.txt"});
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

// One program's conversion of the stepped run, and the outputs it writes.
struct Conversion {
    const char *program;
    std::vector<std::string> (*args)(const std::string &in);
    std::vector<std::string> outputs;
    bool dated = false; // the outputs record when they were written
};

/* Whether an output is the complete one.  A version 7.3 MAT-file records
 * when it was written (in its header and in the times of its HDF5 objects),
 * so it is held against the complete one by its size and all but a few
 * hundred of its bytes. */
bool IsComplete(const std::string &now, const std::string &complete, bool dated)
{
    if (!dated || now.size() != complete.size())
        return now == complete;
    size_t differ = 0;
    for (size_t i = 0; i < now.size() && differ <= 500; i++)
        differ += now[i] != complete[i];
    return differ <= 500;
}

/* Converts the stepped run in dir from a file, then, over outputs that
 * hold OLD, through a pipe, stopped by each signal at each point of the
 * conversion (POINTS).  A stopped run never commits, so each output name
 * holds its old bytes, and the folder nothing but the outputs: after
 * SIGINT, SIGTERM or SIGHUP always, after SIGKILL when
 * kill_leaves_nothing.  Last, a run through the pipe given the whole input
 * commits the complete outputs. */
void StopAtEveryPoint(const ScratchDir &dir, const Conversion &c, const std::vector<int> &signals,
                      bool kill_leaves_nothing)
{
    // The file and the pipe go by names of one length, which the outputs
    // that record their input's name hold.
    ScratchDir input;
    const std::string in = input / "f/run.dat", pipe = input / "p/run.dat";
    ASSERT_TRUE(fs::create_directory(input / "f") && fs::create_directory(input / "p"));
    WriteFile(in, SteppedRun());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    RunResult whole = RunProgram(c.program, c.args(in), dir.path);
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::map<std::string, std::string> complete;
    for (const std::string &o : c.outputs)
        complete[o] = ReadFile(dir / o);
    const std::set<std::string> outputs(c.outputs.begin(), c.outputs.end());
    for (int sig : signals) {
        for (Point point : POINTS) {
            SCOPED_TRACE(std::string(c.program) + " stopped by signal " + std::to_string(sig) + " " + Named(point));
            for (const std::string &o : c.outputs)
                WriteFile(dir / o, OLD);
            {
                PipedRun run(c.program, c.args(pipe), dir.path, pipe, SteppedRun());
                if (Reach(run, point, dir.path, c.outputs.size())) {
                    EXPECT_EQ(run.Stop(sig), 128 + sig);
                }
            }
            for (const std::string &o : c.outputs)
                EXPECT_EQ(ReadFile(dir / o), OLD) << o;
            if (sig != SIGKILL || kill_leaves_nothing) {
                EXPECT_EQ(Names(dir.path), outputs);
            }
            for (const std::string &t : Temporaries(dir.path))
                fs::remove(dir / t);
        }
    }
    for (const std::string &o : c.outputs)
        WriteFile(dir / o, OLD);
    PipedRun run(c.program, c.args(pipe), dir.path, pipe, SteppedRun());
    EXPECT_EQ(run.Finish(), 0);
    for (const std::string &o : c.outputs) {
        const std::string now = ReadFile(dir / o);
        EXPECT_TRUE(IsComplete(now, complete[o], c.dated)) << o << " holds " << now.size() << " bytes";
    }
    EXPECT_EQ(Names(dir.path), outputs);
}

const std::vector<int> STOPS = {SIGKILL, SIGINT, SIGTERM, SIGHUP};

const Conversion TABLES_OF_RUN = {
    TABULOR_PATH, [](const std::string &in) { return TabulorArgs(in, "st.txt", "ts.txt", "sn.txt"); },
    {"st.txt", "ts.txt", "sn.txt"}};
const Conversion MAT_OF_RUN = {
    ARRAYOR_PATH, [](const std::string &in) { return std::vector<std::string>{"-in", in, "-out", "run.mat"}; },
    {"run.mat"}};
const Conversion MAT73_OF_RUN = {
    ARRAYOR_PATH,
    [](const std::string &in) { return std::vector<std::string>{"-in", in, "-v7.3", "-out", "run.mat"}; },
    {"run.mat"},
    true};
const Conversion NETCDF_OF_RUN = {
    ARRAYOR_PATH,
    [](const std::string &in) { return std::vector<std::string>{"-in", in, "-netcdf", "-out", "run.nc"}; },
    {"run.nc"},
    true};

/* tabulor (the three tables) and arrayor, stopped by each signal at each
 * point.  Where the folder takes unnamed files not even SIGKILL leaves a
 * temporary; elsewhere it may. */
TEST(Signals, AStoppedConversionLeavesOldOrCompleteFiles)
{
    bool unnamed = true;
    for (const Conversion *c : {&TABLES_OF_RUN, &MAT_OF_RUN}) {
        ScratchDir dir;
        unnamed = TakesUnnamedFiles(dir.path);
        StopAtEveryPoint(dir, *c, STOPS, unnamed);
    }
    if (!unnamed)
        GTEST_SKIP() << "the scratch folder takes no unnamed files (O_TMPFILE): what a SIGKILL leaves was not checked";
}

/* The same for arrayor -v7.3 and -netcdf, whose files HDF5 writes through
 * the descriptor of the output written aside: where the folder takes
 * unnamed files, not even SIGKILL leaves a temporary. */
TEST(Signals, AStoppedHdf5ConversionLeavesOldOrCompleteFiles)
{
    if (!WritesVersion73())
        GTEST_SKIP() << "this build writes no HDF5 files (version 7.3 MAT-files, NetCDF-4 files)";
    bool unnamed = true;
    for (const Conversion *c : {&MAT73_OF_RUN, &NETCDF_OF_RUN}) {
        ScratchDir dir;
        unnamed = TakesUnnamedFiles(dir.path);
        StopAtEveryPoint(dir, *c, STOPS, unnamed);
    }
    if (!unnamed)
        GTEST_SKIP() << "the scratch folder takes no unnamed files (O_TMPFILE): what a SIGKILL leaves was not checked";
}

} // namespace
