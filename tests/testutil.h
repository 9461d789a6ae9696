/*
 * Helpers for end-to-end tests: a scratch directory per test, running a
 * built program with captured standard error and exit status, reading files,
 * reading MAT-files back, and holding a usage text against its manual page.
 * Compiled once, into the library `testutil` that every test program links
 * (tests/CMakeLists.txt), which builds in the paths these helpers use: the
 * source tree and the libmatio reader.
 */
#pragma once

#include <set>
#include <map>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs program with args (argv[0] is the program path) in directory dir,
// with the given standard input closed.  Never goes through a shell.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &dir = ".");

// Bounds on a child process; 0 leaves a bound unset.
struct RunLimits {
    unsigned seconds = 0;                 // killed by SIGALRM (status 128 + 14) after this long
    unsigned long long address_space = 0; // bytes of virtual memory (RLIMIT_AS)
    unsigned long long file_size = 0;     // bytes a file may grow to (RLIMIT_FSIZE)
    unsigned user = 0;                    // run as this user and group id (the superuser only)
};

// RunProgram with the child held to limits.
RunResult RunProgramLimited(const std::string &program, const std::vector<std::string> &args,
                            const std::string &dir, const RunLimits &limits);

// Starts program with args in directory dir, its output thrown away, and
// returns at once with its process id; WaitProgram gives its status.
int StartProgram(const std::string &program, const std::vector<std::string> &args, const std::string &dir);
int WaitProgram(int pid); // exit status, or 128 + signal number

// A fresh empty directory under the system's temporary directory, removed
// with its content when the object goes away.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string &path);   // whole file; "" when missing
bool FileExists(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);

// One variable of a MAT-file: its name, shape and elements column by column.
struct MatVar {
    std::string name;
    int rows = 0, cols = 0;
    std::vector<double> v;
};

// The lines "name rows cols v0 v1 ..." that the MAT-file readers of the
// tests print (values column by column), as variables.
std::vector<MatVar> ParseMatLines(const std::string &text);

// Whether two doubles are the same bits (any NaN matching any NaN).
bool SameBits(double a, double b);

// The same lines by variable name.
std::map<std::string, MatVar> ByName(const std::string &text);

// Fails the test unless `read` (what `reader` found) holds every variable
// of the Level 4 file `level4`, with the same shape and bits, and no other.
void ExpectSame(const std::vector<MatVar> &level4, const std::map<std::string, MatVar> &read,
                const std::string &reader);

// The names in a folder, sorted.
std::vector<std::string> ListDir(const std::string &path);

// Reads a MAT-file with tests/matcheck.py (SciPy and an independent walk of
// the records, which must agree) and, where libmatio is installed, with
// tests/matio_dump.c, which must agree too; the variables in file order.
std::vector<MatVar> LoadMat(const std::string &path);

// The same for several MAT-files, with one process of each reader for all.
std::vector<std::vector<MatVar>> LoadMats(const std::vector<std::string> &paths);

// The output of a reader run over several files, which leads the lines of
// each file with a line "== FILE": the lines of each file, by its name.
std::map<std::string, std::string> PerFile(const std::string &out);

// What a program's manual page (man/PROGRAM.1 of the sources) says of its
// command line.
struct PageUsage {
    std::string first_line;           // the first line of the usage text it quotes
    std::set<std::string> synopsis;   // the option words of its SYNOPSIS
    std::set<std::string> documented; // those of the options its OPTIONS section describes
};
PageUsage ReadPageUsage(const std::string &program);

// The option words of a text: the words that begin with - or + and a letter.
std::set<std::string> OptionWords(const std::string &text);

/* A usage text against the program's manual page: the first line the page
 * quotes, every option word of it in the page's SYNOPSIS and among the
 * options it describes, and every option word of those in it, but for the
 * page_only ones (which the usage text must leave out). */
void ExpectUsageAgreesWithPage(const std::string &program, const std::string &usage,
                               const std::set<std::string> &page_only);
