/*
 * options: readers of named command-line options (see options.h).
 *
 * The option word is composed in a fixed 256-byte buffer; a name that would
 * not fit is refused as malformed rather than cut, so a long name can never
 * match a shorter word by accident.
 */
#include "options.h"

#include "errtxt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

int args_used = 0;

// Which entries of the argument vector successful reads have consumed.
std::vector<bool> consumed;

} // namespace

int ArgsUsed() { return args_used; }

namespace {

// Counts a successful read of count entries from index first on.
void Consume(int first, int count)
{
    args_used += count;
    const size_t end = static_cast<size_t>(first) + static_cast<size_t>(count);
    if (consumed.size() < end)
        consumed.resize(end, false);
    for (size_t i = static_cast<size_t>(first); i < end; i++)
        consumed[i] = true;
}

} // namespace

std::vector<int> UnusedArgs(int argc)
{
    std::vector<int> unused;
    for (int i = 1; i < argc; i++)
        if (static_cast<size_t>(i) >= consumed.size() || !consumed[static_cast<size_t>(i)])
            unused.push_back(i);
    return unused;
}

namespace {

// Builds "<sign><name>" into word; false when the name is too long.
bool ComposeWord(char (&word)[256], char sign, const char *name)
{
    size_t len = std::strlen(name);
    if (len > static_cast<size_t>(OPTION_NAME_MAX))
        return false;
    word[0] = sign;
    std::memcpy(word + 1, name, len + 1);
    return true;
}

bool LooksLikeOption(const char *arg)
{
    if (arg[0] != '-' && arg[0] != '+')
        return false;
    char c = arg[1];
    return !((c >= '0' && c <= '9') || c == '.');
}

// Index of the first argument equal to "-name"; -1 when none.
int GetArgNumber(int argc, char **argv, const char *word)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], word) == 0)
            return i;
    return -1;
}

// Index of the first "-name" or "+name"; sets value to 1 or 0 accordingly.
int GetBooleanArgNumber(int argc, char **argv, const char *minus, const char *plus, int *value)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], minus) == 0) {
            *value = 1;
            return i;
        }
        if (std::strcmp(argv[i], plus) == 0) {
            *value = 0;
            return i;
        }
    }
    return -1;
}

// Number of value arguments from index start on.
int CountArgs(int argc, char **argv, int start)
{
    int n = 0;
    for (int i = start; i < argc && !LooksLikeOption(argv[i]); i++)
        n++;
    return n;
}

/* The readers copy values into the caller's strings and vectors.  A copy
 * that cannot be made is reported ("could not allocate memory for argument
 * options") and fails the read with -1, leaving the caller's output as it
 * was. */
int NoMemory()
{
    error("could not allocate memory for argument options");
    return -1;
}

/* Finds the single value of option name: its index in argv, 0 when absent,
 * -1 when malformed. */
int FindSoloValue(int argc, char **argv, const char *name)
{
    char word[256];
    if (!ComposeWord(word, '-', name))
        return -1;
    int at = GetArgNumber(argc, argv, word);
    if (at < 0)
        return 0;
    if (CountArgs(argc, argv, at + 1) != 1)
        return -1;
    return at + 1;
}

/* Finds the values of list option name: sets *first to the index of the first
 * value and returns their number, 0 when absent, -1 when malformed. */
int FindListValues(int argc, char **argv, const char *name, int *first)
{
    char word[256];
    if (!ComposeWord(word, '-', name))
        return -1;
    int at = GetArgNumber(argc, argv, word);
    if (at < 0)
        return 0;
    int n = CountArgs(argc, argv, at + 1);
    if (n == 0)
        return -1;
    *first = at + 1;
    return n;
}

} // namespace

int GetSoloStringOption(int argc, char **argv, const char *name, std::string *value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    try {
        value->assign(argv[at]);
    } catch (const std::bad_alloc &) {
        return NoMemory();
    }
    Consume(at - 1, 2);
    return 1;
}

int GetSoloDoubleOption(int argc, char **argv, const char *name, double *value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    *value = std::strtod(argv[at], nullptr);
    Consume(at - 1, 2);
    return 1;
}

int GetSoloFloatOption(int argc, char **argv, const char *name, float *value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    *value = static_cast<float>(std::strtod(argv[at], nullptr));
    Consume(at - 1, 2);
    return 1;
}

int GetSoloIntegerOption(int argc, char **argv, const char *name, int *value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    *value = static_cast<int>(std::strtol(argv[at], nullptr, 10));
    Consume(at - 1, 2);
    return 1;
}

namespace {

// Reads a list option, converting each value with convert(argument).
template <typename T, typename Convert>
int GetList(int argc, char **argv, const char *name, std::vector<T> *values, Convert convert)
{
    int first = 0;
    int n = FindListValues(argc, argv, name, &first);
    if (n <= 0)
        return n;
    std::vector<T> list;
    try {
        list.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            list.push_back(convert(argv[first + i]));
    } catch (const std::bad_alloc &) {
        return NoMemory();
    }
    *values = std::move(list);
    Consume(first - 1, n + 1);
    return n;
}

} // namespace

int GetStringOption(int argc, char **argv, const char *name, std::vector<std::string> *values)
{
    return GetList(argc, argv, name, values, [](const char *a) { return std::string(a); });
}

int GetFloatOption(int argc, char **argv, const char *name, std::vector<float> *values)
{
    return GetList(argc, argv, name, values, [](const char *a) { return static_cast<float>(std::strtod(a, nullptr)); });
}

int GetDoubleOption(int argc, char **argv, const char *name, std::vector<double> *values)
{
    return GetList(argc, argv, name, values, [](const char *a) { return std::strtod(a, nullptr); });
}

int GetIntegerOption(int argc, char **argv, const char *name, std::vector<int> *values)
{
    return GetList(argc, argv, name, values, [](const char *a) { return static_cast<int>(std::strtol(a, nullptr, 10)); });
}

int GetBooleanOption(int argc, char **argv, const char *name, int *value)
{
    char minus[256], plus[256];
    if (!ComposeWord(minus, '-', name) || !ComposeWord(plus, '+', name))
        return -1;
    int found = 0;
    int at = GetBooleanArgNumber(argc, argv, minus, plus, &found);
    if (at < 0)
        return 0;
    if (CountArgs(argc, argv, at + 1) > 0)
        return -1;
    *value = found;
    Consume(at, 1);
    return 1;
}

// What a command line asks for besides a run: the first of the help and
// version words.
enum class Request { RUN, HELP, VERSION };

namespace {

Request HelpOrVersion(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        for (const char *help : {"-h", "-help", "--help"})
            if (std::strcmp(argv[i], help) == 0)
                return Request::HELP;
        for (const char *version : {"-version", "--version"})
            if (std::strcmp(argv[i], version) == 0)
                return Request::VERSION;
    }
    return Request::RUN;
}

} // namespace

bool AnswerHelpOrVersion(int argc, char **argv, const char *usage, const char *version, bool *written)
{
    switch (HelpOrVersion(argc, argv)) {
    case Request::RUN:
        return false;
    case Request::HELP:
        std::fputs(usage, stdout);
        break;
    case Request::VERSION:
        std::printf("%s %s\n", ProgramName(), version);
        break;
    }
    *written = StandardOutputWritten();
    return true;
}

void WarnUnusedArgs(int argc, char **argv, const std::vector<const char *> &words)
{
    for (int i : UnusedArgs(argc)) {
        const char *arg = argv[i];
        if (!LooksLikeOption(arg)) {
            error("argument %s ignored", arg);
            continue;
        }
        bool known = false;
        for (const char *word : words)
            known = known || std::strcmp(arg, word) == 0;
        error("%s option %s ignored", known ? "repeated" : "unknown", arg);
    }
}
