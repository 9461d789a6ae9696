/*
 * Helpers for end-to-end tests (see testutil.h).
 */
#include "testutil.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

// Runs programs under test in forked children and checks what they print, write and document.
// Spawn does the forking for both ways of running: RunProgramLimited sends output to files in a
// ScratchDir, waits, then reads them back, while StartProgram returns a process id that the caller
// hands to WaitProgram. Reader output becomes MatVar lists through PerFile and ParseMatLines, and
// LoadMats uses these to compare two readers of the same files. The manual page checks reduce a
// usage text and a page to sets of option words and compare them in both directions. Mismatches
// are reported as GoogleTest failures, not exceptions.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &dir)
{
    return RunProgramLimited(program, args, dir, RunLimits{});
}

namespace {

/* Forks a child that runs program in dir with the given standard output and
 * error, the signals a program may catch at their default actions (a test
 * runner may have left some ignored) and the limits set. */
pid_t Spawn(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
            const std::string &out_path, const std::string &err_path, const RunLimits &limits)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // Only the child runs the code below. It leaves through execv or _exit, so it never returns
    // into the test runner or runs the parent's exit handlers.
    if (pid != 0)
        return pid;
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The output files are opened before chdir and before the user changes, so a child that drops
    // to another user can still write to files that user could not open.
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Ignored signals stay ignored across execv, so without this a program could miss, say, the
    // SIGXFSZ that the file size limit raises.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
        signal(sig, SIG_DFL);
    // The signal mask survives execv too, so a signal blocked in the runner would otherwise stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const struct {
        int resource;
        unsigned long long bytes;
    } bounds[] = {{RLIMIT_AS, limits.address_space}, {RLIMIT_FSIZE, limits.file_size}};
    for (const auto &b : bounds) {
        // The soft and hard limits are set alike, so an unprivileged program cannot raise its own
        // bound again.
        const struct rlimit rl = {static_cast<rlim_t>(b.bytes), static_cast<rlim_t>(b.bytes)};
        if (b.bytes != 0 && setrlimit(b.resource, &rl) != 0)
            _exit(127);
    }
    // The order matters: once setuid has given up the superuser's rights, setgroups and setgid
    // would be refused. The same number serves as group and user id.
    if (limits.user != 0 && (setgroups(0, nullptr) != 0 || setgid(limits.user) != 0 || setuid(limits.user) != 0))
        _exit(127);
    if (limits.seconds != 0)
        (void)alarm(limits.seconds); // a new child has no alarm pending; this one survives execv
    // The pointers refer to the caller's strings, which stay alive until execv replaces the
    // process. execv takes non-const pointers but does not change the text, hence the casts.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // This runs after chdir, so a relative program path is resolved against dir; execv does not
    // search PATH. It returns only on failure, and the child then ends with 127, as after a failed
    // setup step.
    execv(program.c_str(), argv.data());
    _exit(127);
}

} // namespace

// Waits for a child of this process and reaps it, so call it once for each pid.
int WaitProgram(int pid)
{
    int wstatus = 0;
    // A signal arriving in the runner can interrupt waitpid, so the call is repeated until it
    // delivers a status.
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    // With no option flags waitpid reports only children that have ended, so one that did not exit
    // was killed by a signal. Signal 14, for example, gives 128 + 14 = 142.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

int StartProgram(const std::string &program, const std::vector<std::string> &args, const std::string &dir)
{
    return Spawn(program, args, dir, "/dev/null", "/dev/null", RunLimits{});
}

RunResult RunProgramLimited(const std::string &program, const std::vector<std::string> &args,
                            const std::string &dir, const RunLimits &limits)
{
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
    // parent waits. The directory must outlive both ReadFile calls. A file_size limit also bounds
    // these captured files.
    ScratchDir capture;
    std::string out_path = capture / "stdout", err_path = capture / "stderr";
    const pid_t pid = Spawn(program, args, dir, out_path, err_path, limits);
    RunResult r;
    r.status = WaitProgram(pid);
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    return r;
}

ScratchDir::ScratchDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "resultsXXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

ScratchDir::~ScratchDir()
{
    // The error_code overload reports a failed removal without a filesystem exception, which would
    // end the program if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // For a missing or empty file this inserts nothing and only sets a stream's fail state, so the
    // result is "".
    s << f.rdbuf();
    return s.str();
}

bool FileExists(const std::string &path)
{
    // stat follows symbolic links, so a dangling link counts as absent, while a directory counts
    // as existing.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string &path, const std::string &content)
{
    // Opening truncates, so earlier content is replaced; the destructor flushes and closes the
    // file on return.
    std::ofstream f(path, std::ios::binary);
    f << content;
}

std::vector<MatVar> ParseMatLines(const std::string &text)
{
    std::vector<MatVar> vars;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        MatVar m;
        fields >> m.name >> m.rows >> m.cols;
        std::string v;
        // Values are read as words and converted by strtod because stream extraction into a double
        // does not accept "nan" or "inf". The line "x 1 2 3 nan" gives a 1x2 variable holding 3
        // and NaN. The number of values is not checked against the shape here.
        while (fields >> v)
            m.v.push_back(std::strtod(v.c_str(), nullptr));
        vars.push_back(m);
    }
    return vars;
}

std::map<std::string, MatVar> ByName(const std::string &text)
{
    std::map<std::string, MatVar> vars;
    // If a name occurs twice, the later line replaces the earlier one.
    for (MatVar &m : ParseMatLines(text))
        vars[m.name] = std::move(m);
    return vars;
}

bool SameBits(double a, double b)
{
    // Comparing bytes tells 0.0 from -0.0, which == would not.
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

void ExpectSame(const std::vector<MatVar> &level4, const std::map<std::string, MatVar> &read, const std::string &reader)
{
    EXPECT_EQ(read.size(), level4.size()) << reader << " finds another number of variables";
    for (const MatVar &a : level4) {
        auto it = read.find(a.name);
        if (it == read.end()) {
            ADD_FAILURE() << reader << " does not find " << a.name;
            continue;
        }
        const MatVar &b = it->second;
        // A failed ASSERT returns from this function at once, so later variables go unchecked; it
        // also keeps the element loop within both vectors.
        ASSERT_TRUE(a.rows == b.rows && a.cols == b.cols && a.v.size() == b.v.size())
            << reader << ": " << a.name << " is " << b.rows << "x" << b.cols << ", Level 4 " << a.rows << "x" << a.cols;
        for (size_t k = 0; k < a.v.size(); k++)
            if (!SameBits(a.v[k], b.v[k])) {
                ADD_FAILURE() << reader << ": " << a.name << "[" << k << "] is " << b.v[k] << ", Level 4 " << a.v[k];
                break;
            }
    }
}

std::vector<std::string> ListDir(const std::string &path)
{
    std::vector<std::string> names;
    // Directory iteration has no specified order, hence the sort below. A path that cannot be
    // opened throws.
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Looser than SameBits: 0.0 and -0.0 count as equal here.
bool SameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

} // namespace

std::map<std::string, std::string> PerFile(const std::string &out)
{
    std::map<std::string, std::string> files;
    // Points at the text of the current file. Map elements do not move when others are inserted,
    // so it stays valid; lines before the first header are dropped.
    std::string *now = nullptr;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("== ", 0) == 0) {
            now = &files[line.substr(3)];
            continue;
        }
        if (now != nullptr)
            *now += line + "\n";
    }
    return files;
}

// Returns the SciPy reading, one entry per path in the same order. A disagreement with libmatio
// fails the test but does not change the result.
std::vector<std::vector<MatVar>> LoadMats(const std::vector<std::string> &paths)
{
    // The lines of each path, from one reader's run over them all.
    auto read = [&paths](const std::string &program, std::vector<std::string> args) {
        args.insert(args.end(), paths.begin(), paths.end());
        const RunResult r = RunProgram(program, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<MatVar>> found;
        const std::map<std::string, std::string> files = PerFile(r.out);
        // For a single path the whole output is parsed, without looking for a header. A path
        // absent from the output gets an empty list, which keeps the indexes aligned with paths.
        for (const std::string &path : paths)
            found.push_back(ParseMatLines(paths.size() == 1 ? r.out : files.count(path) != 0 ? files.at(path) : ""));
        return found;
    };
    const std::vector<std::vector<MatVar>> all = read("/usr/bin/python3", {SOURCE_DIR "/tests/matcheck.py"});

    // libmatio's reading, where it is installed, must be the same.
    const std::string matio = MATIO_DUMP_PATH;
    if (matio.empty()) {
        static bool said = false;
        if (!said)
            std::printf("libmatio is not installed: MAT-files are read back with SciPy only\n");
        said = true;
        return all;
    }
    const std::vector<std::vector<MatVar>> again_all = read(matio, {});
    for (size_t f = 0; f < paths.size(); f++) {
        const std::vector<MatVar> &vars = all[f], &again = again_all[f];
        const std::string &path = paths[f];
        EXPECT_EQ(again.size(), vars.size()) << "libmatio and SciPy find different numbers of variables in " << path;
        // The EXPECT checks do not stop the function, so this loop and the one over elements are
        // bounded by the shorter side.
        for (size_t i = 0; i < vars.size() && i < again.size(); i++) {
            const MatVar &a = vars[i], &b = again[i];
            EXPECT_TRUE(a.name == b.name && a.rows == b.rows && a.cols == b.cols && a.v.size() == b.v.size())
                << "variable " << i << " of " << path << ": SciPy " << a.name << " " << a.rows << "x" << a.cols
                << ", libmatio " << b.name << " " << b.rows << "x" << b.cols;
            for (size_t k = 0; k < a.v.size() && k < b.v.size(); k++)
                if (!SameValue(a.v[k], b.v[k])) {
                    ADD_FAILURE() << a.name << "[" << k << "] of " << path << ": SciPy " << a.v[k] << ", libmatio "
                                  << b.v[k];
                    break;
                }
        }
    }
    return all;
}

std::vector<MatVar> LoadMat(const std::string &path) { return LoadMats({path})[0]; }

namespace {

// A line of a manual page's source with the escapes the pages use in option
// words and quoted text resolved: \- is a minus sign, \| and \& print nothing.
std::string Unescape(const std::string &line)
{
    std::string text;
    for (size_t i = 0; i < line.size(); i++) {
        // At the end of the line next is '\0', so a trailing backslash is kept. Other escapes also
        // pass through: ".B \-n" becomes ".B -n", but in "\fB\-n" the minus still follows a B and
        // starts no word for OptionWords.
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (line[i] == '\\' && (next == '-' || next == '|' || next == '&')) {
            if (next == '-')
                text += '-';
            i++;
            continue;
        }
        text += line[i];
    }
    return text;
}

} // namespace

std::set<std::string> OptionWords(const std::string &text)
{
    // strchr also matches the terminating null of set, so a null character in the text is ruled
    // out first.
    auto is = [&](size_t i, const char *set) { return text[i] != '\0' && std::strchr(set, text[i]) != nullptr; };
    auto letter = [&](size_t i) { return std::isalpha(static_cast<unsigned char>(text[i])) != 0; };
    auto digit = [&](size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
    // A point belongs to a word between digits ("-v7.3"), not at its end.
    auto name = [&](size_t i) {
        return std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '_' ||
               (text[i] == '.' && i > 0 && digit(i - 1) && digit(i + 1));
    };
    std::set<std::string> words;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        // A word starts the text or follows a blank, a bracket or a quote.
        const bool starts = i == 0 || is(i - 1, " \t\n[(\"");
        if (!starts || !is(i, "-+") || !letter(i + 1))
            continue;
        size_t end = i + 1;
        // In "-v7.3" the point has digits on both sides, so the whole word is taken; "-v7." yields
        // "-v7".
        while (end < text.size() && name(end))
            end++;
        words.insert(text.substr(i, end - i));
        // The loop's own increment then continues at end, the first character after the word.
        i = end - 1;
    }
    return words;
}

PageUsage ReadPageUsage(const std::string &program)
{
    PageUsage page;
    std::istringstream lines(ReadFile(SOURCE_DIR "/man/" + program + ".1"));
    std::string raw, section;
    bool quoted = false, tag = false; // in a block of quoted lines; on the line after .TP
    while (std::getline(lines, raw)) {
        const std::string line = Unescape(raw);
        if (line.rfind(".SH ", 0) == 0)
            section = line.substr(4);
        else if (line == ".nf" || line == ".fi")
            quoted = line == ".nf";
        else if (section == "SYNOPSIS" && quoted && page.first_line.empty() && line.rfind("usage: ", 0) == 0)
            page.first_line = line;
        else if (section == "SYNOPSIS" && !quoted && line.rfind(".", 0) == 0)
            page.synopsis.merge(OptionWords(line));
        else if (section == "OPTIONS" && tag)
            page.documented.merge(OptionWords(line));
        // Set after the tests above, so they see whether the previous line was .TP.
        tag = line == ".TP";
    }
    return page;
}

void ExpectUsageAgreesWithPage(const std::string &program, const std::string &usage,
                               const std::set<std::string> &page_only)
{
    const std::string page_name = "man/" + program + ".1";
    const PageUsage page = ReadPageUsage(program);
    // A missing page reads as empty text and so stops here too.
    ASSERT_FALSE(page.first_line.empty()) << page_name << " quotes no usage text";
    EXPECT_EQ(usage.substr(0, usage.find('\n')), page.first_line)
        << "the first line of the usage text and of " << page_name;
    const std::set<std::string> words = OptionWords(usage);
    EXPECT_FALSE(words.empty()) << "no option word in the usage text of " << program;
    for (const std::string &w : words) {
        EXPECT_EQ(page.synopsis.count(w), 1u) << w << " of the usage text is not in the SYNOPSIS of " << page_name;
        EXPECT_EQ(page.documented.count(w), 1u) << w << " of the usage text is not among the options " << page_name
                                                << " describes";
    }
    for (const std::set<std::string> *listed : {&page.synopsis, &page.documented})
        for (const std::string &w : *listed)
            if (page_only.count(w) == 0) {
                EXPECT_EQ(words.count(w), 1u) << w << " of " << page_name << " is not in the usage text";
            }
    // Keeps the exception list current: each entry must still be on the page and still be absent
    // from the usage text. A word may be in both page sets, so the sum can be 2.
    for (const std::string &w : page_only) {
        EXPECT_TRUE(page.synopsis.count(w) + page.documented.count(w) > 0) << w << " is not in " << page_name;
        EXPECT_EQ(words.count(w), 0u) << w << " is in the usage text of " << program;
    }
}
