/*
 * Every write of every output fails in turn, end to end, and each failure
 * is seen: strace's fault injection makes one system call of a conversion
 * fail, with the user's old outputs in place, for each call in turn that
 * puts an output's bytes in a file, closes one written to, or makes one the
 * output (a rename or a link).  Each time the program must end with status
 * 1, say in a line which output it could not write and why (the injected
 * error's words), leave every output name with its old bytes or, for an
 * output already committed before the failure, its complete new bytes (the
 * one the message names keeps its old bytes), and leave nothing else in the
 * folder.
 *
 * The calls are found by running the conversion once under strace with
 * every descriptor shown by its path (-y).  A call concerns an output when
 * it writes to a descriptor of a file in the test's folder other than the
 * input (a named hidden temporary, or an unnamed file that strace names by
 * its inode, "#INODE", marked deleted), when it closes such a descriptor
 * after a write to it, or, for a rename or a link, when a path it names
 * lies in the folder.  The n-th call of a name by a thread in that run is
 * the n-th by the same thread in the run that fails, as the programs make
 * the same calls in the same order until then (strace counts the calls of
 * each thread apart; the outputs are written by the program's first
 * thread, while others, such as a decoding thread, may make calls of the
 * same names, and at other moments in each run).  Closes of descriptors
 * nothing was written through before the outputs have their names (an old
 * output opened for a hint, a file a library looks at before it opens it
 * again) are left alone: their failure loses nothing.  Those after (of the
 * input, of a folder, of a file an output replaced) are failed too: they
 * cannot take the outputs back, which must then be whole and new, but the
 * program must say in one line what failed (the error's words) and that
 * the output is written, and end with status 1.
 *
 * Conversions: arrayor's Level 4 file, its version 7.3 file and its
 * NetCDF-4 file, each plain and compressed (where the build writes them),
 * and tabulor's three tables, of a small run that holds every kind of
 * record.  The runs go two at a time, each in a folder of its own.  The
 * test is skipped where strace is not installed or may not trace.
 */
#include "fixtures.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string STRACE = "/usr/bin/strace";

// The calls failed in turn: those that write or close a file, and those
// that give a file a name.
const char LISTED[] = "write,pwrite64,writev,pwritev,close,rename,renameat,renameat2,linkat,unlinkat";
const std::set<std::string> NAMING = {"rename", "renameat", "renameat2", "linkat"};

// One call to fail: the nth call of its name in the run (from 1).
struct Call {
    std::string name;
    int nth = 0;
    std::string line; // as strace listed it (without the process id), for the failure messages
    bool late = false; // a close once the outputs have their names (of the input, a folder, a replaced file)
    bool removal = false; // the removal of a file an output replaced, once the outputs have their names
};

bool Inside(const std::string &path, const std::string &folder) { return path.rfind(folder + "/", 0) == 0; }

// The quoted strings of a line of strace's output (paths, here).
std::vector<std::string> Quoted(const std::string &text)
{
    std::vector<std::string> found;
    for (size_t at = text.find('"'); at != std::string::npos;) {
        std::string s;
        size_t i = at + 1;
        for (; i < text.size() && text[i] != '"'; i++) {
            if (text[i] == '\\' && i + 1 < text.size())
                i++;
            s += text[i];
        }
        found.push_back(s);
        at = i + 1 < text.size() ? text.find('"', i + 1) : std::string::npos;
    }
    return found;
}

// The paths strace shows for descriptors, "N</path>".
std::vector<std::string> Annotations(const std::string &text)
{
    std::vector<std::string> found;
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        const size_t end = text.find('>', at);
        if (end == std::string::npos)
            break;
        if (at > 0 && (std::isdigit(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == 'D'))
            found.push_back(text.substr(at + 1, end - at - 1)); // "4</...>" or "AT_FDCWD</...>"
    }
    return found;
}

/* The calls of a listing (strace -f -y -o) that concern an output: see the
 * top.  folder is where the program ran, input its input's path. */
std::vector<Call> OutputCalls(const std::string &listing, const std::string &folder, const std::string &input)
{
    // The calls: name, count of that name by that thread, arguments, line.
    struct Listed {
        std::string name, args, line;
        int nth;
    };
    std::vector<Listed> listed;
    std::map<std::string, int> seen;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // "PID name(arguments) = result"; a call's second half ("<... name
        // resumed>") was counted with its first.
        const size_t name_at = line.find_first_not_of("0123456789 ");
        const size_t open = line.find('(', name_at);
        if (name_at == std::string::npos || open == std::string::npos || line.find(" resumed>") != std::string::npos)
            continue;
        const std::string name = line.substr(name_at, open - name_at);
        auto in_name = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
        if (name.empty() || !std::all_of(name.begin(), name.end(), in_name))
            continue;
        // Counted for its thread (the line's first number) alone.
        const int nth = ++seen[line.substr(0, name_at) + name];
        listed.push_back({name, line.substr(open + 1), line.substr(name_at), nth});
    }
    // Whether a naming call gives a file of the folder a name; the first
    // and the last of them.
    auto naming = [&](const Listed &c) {
        if (NAMING.count(c.name) == 0)
            return false;
        std::vector<std::string> paths = Annotations(c.args);
        for (const std::string &q : Quoted(c.args))
            paths.push_back(q.empty() || q[0] == '/' ? q : folder + "/" + q);
        for (const std::string &p : paths)
            if (Inside(p, folder) && p != input)
                return true;
        return false;
    };
    size_t first_naming = listed.size(), last_naming = listed.size();
    for (size_t i = 0; i < listed.size(); i++)
        if (naming(listed[i])) {
            last_naming = i;
            first_naming = std::min(first_naming, i);
        }

    std::vector<Call> calls;
    std::set<int> written; // descriptors of the folder's files written to since they were opened
    for (size_t i = 0; i < listed.size(); i++) {
        const Listed &c = listed[i];
        bool output = false, late = false, removal = false;
        if (NAMING.count(c.name) != 0) {
            output = naming(c);
        } else if (c.name == "unlinkat") {
            // The old file an output replaced, under a hidden name of the folder.
            const std::vector<std::string> folders = Annotations(c.args);
            const std::vector<std::string> names = Quoted(c.args);
            removal = i > last_naming && last_naming < listed.size() && !folders.empty() && folders[0] == folder &&
                      !names.empty() && names[0].starts_with(".");
        } else {
            // The descriptor, first argument: "N</path>".
            const int fd = std::atoi(c.args.c_str());
            const std::vector<std::string> paths = Annotations(c.args.substr(0, c.args.find('>') + 1));
            const bool ours = !paths.empty() && Inside(paths[0], folder) && paths[0] != input;
            if (c.name != "close") {
                output = ours;
                if (ours)
                    written.insert(fd);
            } else if (written.erase(fd) != 0) {
                output = true;
            } else if (i > first_naming && i < last_naming) {
                // Between the first name given and the last: a file aside
                // closed for the last time (its writes went through another
                // descriptor).
                output = ours;
            } else if (last_naming < listed.size() && i > last_naming) {
                // Once the outputs have their names: the input, a folder, a replaced file.
                late = !paths.empty() && (paths[0] == input || paths[0] == folder || Inside(paths[0], folder));
            }
        }
        if (output || late || removal)
            calls.push_back({c.name, c.nth, c.line, late || removal, removal});
    }
    return calls;
}

/* A run with every kind of record: four nodes with a branch from node 3,
 * depth 55.5 m; 1 s with samples of nodes 2 and 4 and snapshots every 0.5 s
 * and buoy motion every 0.25 s.  Positions and forces only: every other
 * group makes more variables of the same kinds, and more runs. */
ResultsFile EveryKindOfRecord()
{
    RunPlan run;
    run.nodes = 4;
    run.map = {};
    run.map[MAP_POSITIONS - 1] = run.map[MAP_FORCES - 1] = 1;
    run.flags = FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES;
    run.depth = 55.5;
    run.branch_starts = {3};
    run.dynamic = 2;
    run.d = {1, 0, 0.5, 0.5, 0.25, {2, 4}};
    run.samples = run.snapshots = run.buoys = DECLARED;
    run.values = ComponentValue;
    run.buoy = ComponentBuoy;
    return BuildRun(run);
}

// One conversion: the program, its arguments and the outputs they name.
struct Conversion {
    const char *what;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
};

// What one run left: its status and messages, and the folder.
struct Outcome {
    RunResult result;
    std::vector<std::string> names;
    std::map<std::string, std::string> bytes; // of each output
    std::map<std::string, std::string> others; // of each other file but the input
};

const char INPUT[] = "run.dat";

std::string OldBytes(const std::string &output) { return "the user's old " + output + "\n"; }

// Makes a folder hold the input and the old outputs, and nothing else.
bool Prepare(const std::string &folder, const ResultsFile &input, const Conversion &c)
{
    for (const std::string &name : ListDir(folder))
        if (name != INPUT)
            fs::remove_all(fs::path(folder) / name);
    if (!fs::exists(fs::path(folder) / INPUT) && !input.save_plain(folder + "/" + INPUT))
        return false;
    for (const std::string &o : c.outputs)
        WriteFile(folder + "/" + o, OldBytes(o));
    return true;
}

Outcome Look(const std::string &folder, const Conversion &c, RunResult r)
{
    Outcome out;
    out.result = std::move(r);
    out.names = ListDir(folder);
    for (const std::string &o : c.outputs)
        out.bytes[o] = ReadFile(folder + "/" + o);
    for (const std::string &name : out.names)
        if (name != INPUT && out.bytes.count(name) == 0)
            out.others[name] = ReadFile(folder + "/" + name);
    return out;
}

// Runs under strace with the nth call of `name` failing with `error`.
RunResult Failing(const Conversion &c, const Call &call, const char *error, const std::string &folder)
{
    // Only the call failed stops the program (seccomp), which is quicker.
    std::vector<std::string> args = {"-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                                     "inject=" + call.name + ":error=" + error + ":when=" + std::to_string(call.nth),
                                     c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunLimits limits;
    limits.seconds = 60; // a program that hangs on a failed call is a failure, not a stuck test
    return RunProgramLimited(STRACE, args, folder, limits);
}

// The injected errors, by turns, and the words strerror gives them.
struct Injected {
    const char *name, *words;
};
const Injected ERRORS[] = {{"EIO", "Input/output error"}, {"ENOSPC", "No space left on device"}};

class WriteFail : public testing::Test {
  protected:
    void SetUp() override
    {
        if (access(STRACE.c_str(), X_OK) != 0)
            GTEST_SKIP() << "strace is not installed: write failures are not injected";
        const RunResult r = RunProgram(STRACE, {"-f", "-qq", "-o", "/dev/null", "/bin/true"});
        if (r.status != 0)
            GTEST_SKIP() << "strace cannot trace here (" << r.err.substr(0, r.err.find('\n'))
                         << "): write failures are not injected";
        // LeakSanitizer, in a sanitizer build, cannot run under a tracer;
        // what a failed conversion leaves unfreed is no finding anyway.
        const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        if (asan.find("detect_leaks=0") == std::string::npos)
            setenv("ASAN_OPTIONS", (asan.empty() ? std::string() : asan + ":").append("detect_leaks=0").c_str(), 1);
    }

    // Every output call of the conversion failed in turn, and checked.
    void FailEachWrite(const Conversion &c)
    {
        const ResultsFile input = EveryKindOfRecord();

        // The run that lists the calls, and the outputs of a conversion that succeeds.
        ScratchDir listing_dir, work;
        const std::string folder = fs::canonical(work.path).string();
        ASSERT_TRUE(Prepare(folder, input, c));
        std::vector<std::string> args = {"-f", "-y", "-o", listing_dir / "trace.txt", "-e",
                                         std::string("trace=") + LISTED, c.program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult clean = RunProgram(STRACE, args, folder);
        ASSERT_EQ(clean.status, 0) << clean.err;
        ASSERT_EQ(clean.err, "");
        std::map<std::string, std::string> fresh;
        for (const std::string &o : c.outputs) {
            fresh[o] = ReadFile(folder + "/" + o);
            ASSERT_NE(fresh[o], OldBytes(o)) << o << " was not written";
        }
        std::vector<Call> calls = OutputCalls(ReadFile(listing_dir / "trace.txt"), folder, folder + "/" + INPUT);
        // Bytes are written, a file is closed and one is made an output, and
        // then the input and the folder are closed.
        std::set<std::string> kinds;
        for (const Call &call : calls)
            kinds.insert(call.removal ? "removal" : call.late ? "late" : NAMING.count(call.name) != 0 ? "naming"
                                                 : call.name == "close"                              ? "close"
                                                                                                     : "write");
        ASSERT_EQ(kinds.size(), 5u) << "calls found: " << calls.size();

        // Two at a time, each in a folder of its own.
        std::vector<Outcome> outcomes(calls.size());
        std::atomic<size_t> next{0};
        auto worker = [&] {
            ScratchDir mine;
            const std::string dir = fs::canonical(mine.path).string();
            for (size_t i = next++; i < calls.size(); i = next++) {
                RunResult r;
                if (Prepare(dir, input, c))
                    r = Failing(c, calls[i], ERRORS[i % 2].name, dir);
                else
                    r.err = "could not make the folder";
                outcomes[i] = Look(dir, c, std::move(r));
            }
        };
        std::thread other(worker);
        worker();
        other.join();

        std::vector<std::string> expected_names = c.outputs;
        expected_names.push_back(INPUT);
        std::sort(expected_names.begin(), expected_names.end());
        for (size_t i = 0; i < calls.size(); i++) {
            const Outcome &o = outcomes[i];
            const Injected &e = ERRORS[i % 2];
            SCOPED_TRACE(std::string(c.what) + ": " + calls[i].name + " call " + std::to_string(calls[i].nth) +
                         " fails with " + e.name + "; it was " + calls[i].line);
            EXPECT_EQ(o.result.status, 1) << o.result.err;
            if (calls[i].late) {
                // Nothing can take the outputs back: they are whole and new,
                // and one line says what failed after them.
                EXPECT_NE(o.result.err.find(e.words), std::string::npos) << o.result.err;
                EXPECT_NE(o.result.err.find(" written"), std::string::npos) << o.result.err;
                EXPECT_EQ(std::count(o.result.err.begin(), o.result.err.end(), '\n'), 1) << "said once:\n" << o.result.err;
                // (An HDF5 file says when it was made: the same size, not the same bytes.)
                for (const std::string &out : c.outputs)
                    EXPECT_TRUE(o.bytes.at(out) != OldBytes(out) && o.bytes.at(out).size() == fresh.at(out).size())
                        << out << " is not the new file";
                if (!calls[i].removal) {
                    EXPECT_EQ(o.names, expected_names);
                    continue;
                }
                // A replaced file that could not be removed is named, with
                // where its old bytes are: the one name more in the folder.
                std::vector<std::string> more;
                std::set_difference(o.names.begin(), o.names.end(), expected_names.begin(), expected_names.end(),
                                    std::back_inserter(more));
                ASSERT_EQ(more.size(), 1u) << o.result.err;
                EXPECT_NE(o.result.err.find("could not be removed: its bytes are in ./" + more[0] + ": "),
                          std::string::npos)
                    << o.result.err;
                EXPECT_EQ(o.others.at(more[0]).rfind("the user's old ", 0), 0u);
                continue;
            }
            // The line that says which output and why.
            std::string named;
            std::istringstream err(o.result.err);
            for (std::string line; std::getline(err, line);)
                for (const std::string &out : c.outputs)
                    if (line.find(" " + out + ":") != std::string::npos && line.find(e.words) != std::string::npos)
                        named = out;
            EXPECT_NE(named, "") << "no line names an output and \"" << e.words << "\":\n" << o.result.err;
            EXPECT_EQ(std::count(o.result.err.begin(), o.result.err.end(), '\n'), 1) << "said once:\n" << o.result.err;
            /* An output given its name before the failure is whole and new,
             * and the line says so ("already replaced: a, b; kept their old
             * bytes: c"); every other keeps its old bytes. */
            const size_t replaced_at = o.result.err.find("; already replaced: ");
            const size_t kept_at = o.result.err.find("; kept their old bytes: ");
            const std::string replaced = replaced_at == std::string::npos
                                             ? ""
                                             : ", " + o.result.err.substr(replaced_at + 20, kept_at - replaced_at - 20) + ",";
            const std::string kept = kept_at == std::string::npos ? "" : ", " + o.result.err.substr(kept_at + 24);
            for (const std::string &out : c.outputs) {
                const std::string &now = o.bytes.at(out);
                if (replaced.find(", " + out + ",") != std::string::npos) {
                    EXPECT_EQ(now, fresh.at(out)) << out << " is said to be replaced";
                } else {
                    EXPECT_EQ(now, OldBytes(out)) << out << " lost its old bytes";
                    if (!replaced.empty()) {
                        EXPECT_NE(kept.find(", " + out), std::string::npos) << out << " kept its old bytes unsaid";
                    }
                }
            }
            EXPECT_EQ(o.names, expected_names);
        }
    }
};

const std::vector<std::string> TABLES = {"-in", INPUT, "-variables", "s", "z", "T", "-static", "static.txt",
                                         "-time", "time.txt", "-snap", "snap.txt"};

TEST_F(WriteFail, Level4)
{
    FailEachWrite({"arrayor, Level 4", ARRAYOR_PATH, {"-in", INPUT, "-out", "run.mat"}, {"run.mat"}});
}

TEST_F(WriteFail, Version73)
{
    if (!ARRAYOR_WRITES_V73)
        GTEST_SKIP() << "this build cannot write version 7.3 MAT-files (no HDF5)";
    FailEachWrite({"arrayor -v7.3", ARRAYOR_PATH, {"-in", INPUT, "-out", "run.mat", "-v7.3"}, {"run.mat"}});
}

TEST_F(WriteFail, Version73Compressed)
{
    if (!ARRAYOR_WRITES_V73)
        GTEST_SKIP() << "this build cannot write version 7.3 MAT-files (no HDF5)";
    FailEachWrite({"arrayor -v7.3 -compress", ARRAYOR_PATH, {"-in", INPUT, "-out", "run.mat", "-v7.3", "-compress"},
                   {"run.mat"}});
}

TEST_F(WriteFail, NetCdf)
{
    if (!ARRAYOR_WRITES_NETCDF)
        GTEST_SKIP() << "this build cannot write NetCDF-4 files (no HDF5)";
    FailEachWrite({"arrayor -netcdf", ARRAYOR_PATH, {"-in", INPUT, "-out", "run.nc", "-netcdf"}, {"run.nc"}});
}

TEST_F(WriteFail, NetCdfCompressed)
{
    if (!ARRAYOR_WRITES_NETCDF)
        GTEST_SKIP() << "this build cannot write NetCDF-4 files (no HDF5)";
    FailEachWrite({"arrayor -netcdf -compress", ARRAYOR_PATH, {"-in", INPUT, "-out", "run.nc", "-netcdf", "-compress"},
                   {"run.nc"}});
}

TEST_F(WriteFail, Tables)
{
    FailEachWrite({"tabulor", TABULOR_PATH, TABLES, {"static.txt", "time.txt", "snap.txt"}});
}

} // namespace
