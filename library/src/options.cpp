/*
 * options: readers of named command-line options (see options.h).
 *
 * The option word is composed in a fixed 256-byte buffer; a name that would
 * not fit is refused as malformed rather than cut, so a long name can never
 * match a shorter word by accident.
 *
 * Every reader is one of three shapes: a single value (GetSolo), a list
 * (GetList) or a boolean, each converting its arguments its own way.  All
 * three end in Take, which makes the record of consumed entries follow the
 * vector read, then hands the value over and marks the entries.  The record
 * keeps a copy of the vector's text, so that another command line built
 * at the same address (a test's, a fuzz input's) is known for another.
 *
 * The check of what no read consumed walks the leftover entries once, in
 * argv order.  A repeated option is compared with its first occurrence,
 * which is what the reader took (readers take the first); its values are
 * skipped with it, so each mistake is one finding.  An unknown word is
 * measured against every listed name with an edit distance that counts a
 * swap of neighbours as one edit; a prefix either way is near whatever its
 * distance, so "-v7" finds "-v7.3" and "-total" finds "-totals".
 */
#include "options.h"

#include "errtxt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

/* The record of which entries of one argument vector successful reads have
 * consumed.  It follows the vector it was taken from: a read of another
 * vector (another address, length or text) starts a fresh record, so the
 * leftovers of one command line never hide those of the next; a read of
 * the same vector marks entries that may be marked already, so an entry
 * read twice is consumed once. */
struct Record {
    char **argv = nullptr;            // the vector the record follows; null: none yet
    std::vector<std::string> entries; // its entries as they read when the record began
    std::vector<bool> consumed;       // by index, as many as entries
};

Record record;

// Entries newly consumed over every record, for ArgsUsed.
int args_used = 0;

// An entry's text; a null entry reads as "".
const char *Text(const char *arg) { return arg != nullptr ? arg : ""; }

// Whether the record follows this argument vector.
bool Follows(int argc, char **argv)
{
    if (argv != record.argv || argc < 0 || static_cast<size_t>(argc) != record.entries.size())
        return false;
    for (size_t i = 0; i < record.entries.size(); i++)
        if (record.entries[i] != Text(argv[i]))
            return false;
    return true;
}

// Makes the record follow argv, fresh unless it follows it already.
// Throws std::bad_alloc, with the record as it was, when memory runs out.
void Follow(int argc, char **argv)
{
    if (Follows(argc, argv))
        return;
    Record fresh;
    fresh.argv = argv;
    fresh.entries.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; i++)
        fresh.entries.emplace_back(Text(argv[i]));
    fresh.consumed.assign(static_cast<size_t>(argc), false);
    record = std::move(fresh);
}

// Marks count entries from index first on as consumed; the record follows
// the vector they were read from (Follow).
void Consume(int first, int count)
{
    for (int i = first; i < first + count; i++) {
        if (!record.consumed[static_cast<size_t>(i)]) {
            record.consumed[static_cast<size_t>(i)] = true;
            args_used++;
        }
    }
}

// The entries from 1 on of a vector of argc entries that the record does
// not mark; every one when consumed is empty (a vector no read consumed from).
std::vector<int> Unconsumed(int argc, const std::vector<bool> &consumed)
{
    std::vector<int> unused;
    for (int i = 1; i < argc; i++)
        if (static_cast<size_t>(i) >= consumed.size() || !consumed[static_cast<size_t>(i)])
            unused.push_back(i);
    return unused;
}

} // namespace

int ArgsUsed() { return args_used; }

void ForgetConsumedArgs() { record = Record(); }

std::vector<int> UnusedArgs(int argc) { return Unconsumed(argc, record.consumed); }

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

namespace {

/* Takes the entries a successful read consumes, count of them from index
 * first on, and hands the value over: the record is made to follow argv
 * first, so that a record that cannot be made fails the read before the
 * caller's output is touched. */
template <typename T>
int Take(int argc, char **argv, int first, int count, T *value, T &&read, int result)
{
    try {
        Follow(argc, argv);
    } catch (const std::bad_alloc &) {
        return NoMemory();
    }
    *value = std::move(read);
    Consume(first, count);
    return result;
}

// Reads a single-valued option, converting its value with convert(argument).
template <typename T, typename Convert>
int GetSolo(int argc, char **argv, const char *name, T *value, Convert convert)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    try {
        return Take(argc, argv, at - 1, 2, value, convert(argv[at]), 1);
    } catch (const std::bad_alloc &) {
        return NoMemory();
    }
}

} // namespace

int GetSoloStringOption(int argc, char **argv, const char *name, std::string *value)
{
    return GetSolo(argc, argv, name, value, [](const char *a) { return std::string(a); });
}

int GetSoloDoubleOption(int argc, char **argv, const char *name, double *value)
{
    return GetSolo(argc, argv, name, value, [](const char *a) { return std::strtod(a, nullptr); });
}

int GetSoloFloatOption(int argc, char **argv, const char *name, float *value)
{
    return GetSolo(argc, argv, name, value, [](const char *a) { return static_cast<float>(std::strtod(a, nullptr)); });
}

int GetSoloIntegerOption(int argc, char **argv, const char *name, int *value)
{
    return GetSolo(argc, argv, name, value,
                   [](const char *a) { return static_cast<int>(std::strtol(a, nullptr, 10)); });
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
    return Take(argc, argv, first - 1, n + 1, values, std::move(list), n);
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
    return Take(argc, argv, at, 1, value, std::move(found), 1);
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

namespace {

// An argument as a message shows it: control characters as octal escapes
// "\ooo", so the message stays on one line; every other byte as given.
std::string Shown(std::string_view arg) { return Printable(arg, true); }

// An occurrence of an option as written: the word and its values, joined
// by blanks ("-out a.mat").
std::string Spelled(int argc, char **argv, int at, int values)
{
    std::string spelled = Shown(argv[at]);
    for (int i = at + 1; i <= at + values && i < argc; i++)
        spelled += ' ' + Shown(argv[i]);
    return spelled;
}

std::string Lower(std::string_view s)
{
    std::string lower(s);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

/* Edits that turn a into b: insertions, deletions, substitutions and swaps
 * of two neighbouring characters, each counted once (no character is
 * edited twice).  b is a listed name, so the table is three rows of a
 * short name's length. */
size_t EditDistance(std::string_view a, std::string_view b)
{
    const size_t m = b.size();
    std::vector<size_t> before(m + 1), previous(m + 1), current(m + 1);
    for (size_t j = 0; j <= m; j++)
        previous[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        current[0] = i;
        for (size_t j = 1; j <= m; j++) {
            const size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[m];
}

/* How near typed (an option name without its sign, in lower case) is to
 * name, as a rank: smaller is nearer.  A name that typed begins ("st" of
 * "static") comes before every other, the shortest first; then the fewest
 * edits.  A prefix the other way ("totalss" of "totals") is near at any
 * distance; otherwise one edit is near, two for names of 6 characters or
 * more.  False when not near. */
bool Near(const std::string &typed, const std::string &name, size_t *rank)
{
    if (typed.empty() || name.empty())
        return false;
    if (name.starts_with(typed)) {
        *rank = name.size() - typed.size();
        return true;
    }
    const size_t begun = OPTION_NAME_MAX + 1; // every rank of a begun name is below this
    const bool prefix = typed.starts_with(name);
    const size_t limit = name.size() >= 6 ? 2 : 1;
    const size_t gap = typed.size() > name.size() ? typed.size() - name.size() : name.size() - typed.size();
    if (!prefix && gap > limit)
        return false; // at least gap edits apart: spare the table
    const size_t distance = EditDistance(typed, name);
    *rank = begun + distance;
    return prefix || distance <= limit;
}

// Whether word is one of words.
bool Listed(const std::vector<const char *> &words, std::string_view word)
{
    return std::any_of(words.begin(), words.end(), [&](const char *w) { return word == w; });
}

/* The listed word nearest the unknown option word arg, or "" when none is
 * near.  A doubled sign ("--global") is read as one.  Of the forms of the
 * nearest name, the one with the sign arg was written with where it is
 * listed. */
std::string Suggestion(const char *arg, const std::vector<const char *> &words)
{
    const char *name = arg + 1;
    if (*name == '-' || *name == '+')
        name++;
    const std::string typed = Lower(name);
    const char *best = nullptr;
    size_t best_rank = 0;
    for (const char *word : words) {
        size_t rank = 0;
        if (word[0] != '\0' && Near(typed, Lower(word + 1), &rank) && (best == nullptr || rank < best_rank)) {
            best = word;
            best_rank = rank;
        }
    }
    if (best == nullptr)
        return "";
    const std::string same_sign = arg[0] + std::string(best + 1);
    return Listed(words, same_sign) ? same_sign : std::string(best);
}

// The name of an option word: the word without its sign.
std::string_view NameOf(const char *word) { return word[0] == '\0' ? std::string_view() : std::string_view(word + 1); }

/* The finding about the unknown option word at index i, which is not
 * listed: the words after it, up to the next option word, are its values
 * (a misspelled list option's), so *next is set past them. */
ArgProblem Unknown(int argc, char **argv, int i, const std::vector<const char *> &words, int *next)
{
    const std::string near = Suggestion(argv[i], words);
    std::string message = "unknown option " + Shown(argv[i]);
    if (!near.empty())
        message += " (did you mean " + Shown(near) + "?)";
    *next = i + 1 + CountArgs(argc, argv, i + 1);
    return {i, true, std::move(message)};
}

// The findings, in argv order; throws std::bad_alloc when memory runs out.
std::vector<ArgProblem> FindArgProblems(int argc, char **argv, const std::vector<const char *> &words)
{
    // The first occurrence of each listed word, found in one pass.
    std::vector<int> first(words.size(), -1);
    for (int i = 1; i < argc; i++)
        for (size_t k = 0; k < words.size(); k++)
            if (first[k] < 0 && std::strcmp(argv[i], words[k]) == 0)
                first[k] = i;

    std::vector<ArgProblem> problems;
    int next = 1; // entries before this one belong to an earlier finding
    // A vector the record does not follow had nothing consumed by any read.
    const std::vector<int> unused = Unconsumed(argc, Follows(argc, argv) ? record.consumed : std::vector<bool>());
    for (int i : unused) {
        if (i < next)
            continue;
        const char *arg = argv[i];
        if (!LooksLikeOption(arg)) {
            problems.push_back({i, true, "argument " + Shown(arg) + " is not taken by any option"});
            continue;
        }
        if (!Listed(words, arg)) {
            problems.push_back(Unknown(argc, argv, i, words, &next));
            continue;
        }
        // The option's first occurrence, in either sign for a boolean
        // (only a boolean has its "+name" form listed).
        const std::string_view name = NameOf(arg);
        const bool boolean = Listed(words, "+" + std::string(name));
        int at = argc;
        for (size_t k = 0; k < words.size(); k++)
            if (first[k] >= 0 && NameOf(words[k]) == name)
                at = std::min(at, first[k]);
        const int values = boolean ? 0 : CountArgs(argc, argv, i + 1);
        next = i + 1 + values;
        if (at == i) {
            problems.push_back({i, true, "option " + Spelled(argc, argv, i, values) + " is not taken"});
            continue;
        }
        const int first_values = boolean ? 0 : CountArgs(argc, argv, at + 1);
        bool same = std::strcmp(argv[at], arg) == 0 && first_values == values;
        for (int v = 1; same && v <= values; v++)
            same = std::strcmp(argv[at + v], argv[i + v]) == 0;
        if (same)
            problems.push_back({i, false, "repeated option " + Shown(arg) + " ignored"});
        else
            problems.push_back({i, true, "repeated option " + Spelled(argc, argv, i, values) + " contradicts " +
                                             Spelled(argc, argv, at, first_values)});
    }
    return problems;
}

} // namespace

std::vector<ArgProblem> CheckUnusedArgs(int argc, char **argv, const std::vector<const char *> &words)
{
    try {
        return FindArgProblems(argc, argv, words);
    } catch (const std::bad_alloc &) {
        return {{0, true, "could not allocate memory for argument options"}};
    }
}

std::vector<ArgProblem> CheckUnknownOptions(int argc, char **argv, const std::vector<const char *> &words)
{
    try {
        std::vector<ArgProblem> problems;
        for (int i = 1, next = 1; i < argc; i = next) {
            next = i + 1;
            if (LooksLikeOption(Text(argv[i])) && !Listed(words, argv[i]))
                problems.push_back(Unknown(argc, argv, i, words, &next));
        }
        return problems;
    } catch (const std::bad_alloc &) {
        return {{0, true, "could not allocate memory for argument options"}};
    }
}

namespace {

// Each finding reported through error() on its own line; false when any
// of them is a usage error.
bool Report(const std::vector<ArgProblem> &problems)
{
    bool taken = true;
    for (const ArgProblem &p : problems) {
        error("%s", p.message.c_str());
        taken = taken && !p.fatal;
    }
    return taken;
}

} // namespace

bool ReportUnknownOptions(int argc, char **argv, const std::vector<const char *> &words)
{
    return Report(CheckUnknownOptions(argc, argv, words));
}

bool ReportUnusedArgs(int argc, char **argv, const std::vector<const char *> &words)
{
    return Report(CheckUnusedArgs(argc, argv, words));
}
