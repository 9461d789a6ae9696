/*
 * fuzz_options: arbitrary bytes as a command line.
 *
 * Feeds every option reader of options.h (GetSolo*Option, Get*Option,
 * GetBooleanOption, ArgsUsed): they see each program's whole argument
 * vector, compose option words in a fixed buffer and copy values out.
 *
 * Input: the bytes split at NUL bytes are the argument vector, entry 0
 * included (the readers never look at it).  Each reader is asked for a set
 * of names: the converters' own, the empty name, a name taken from the
 * input (the last argument without its first character), and names of
 * OPTION_NAME_MAX - 1, OPTION_NAME_MAX and OPTION_NAME_MAX + 1 characters,
 * some built from the input so they can match an argument.
 *
 * Every answer is compared with a plain model of the rules in options.h:
 * the first "-name" (or "+name" for booleans) counts, its values run to the
 * next argument that looks like an option word, a name too long for the
 * word is malformed, the output is touched only on success, and ArgsUsed
 * grows by the entries a successful read consumed that no earlier read of
 * the same command line had consumed.  Everything handed out is
 * compared with the argument it came from, then released.
 *
 * Then CheckUnusedArgs judges what the reads left, against each
 * converter's option words: every leftover entry is in exactly one finding
 * (its own, or that of the repeated value option or the unknown word it
 * follows), findings come in argv order, each message is one line of
 * printable text whose kind fits the argument, and a suggestion is always
 * one of the words.  CheckUnknownOptions, whatever the reads took, finds
 * exactly the option words that are none of the words, with the same
 * messages CheckUnusedArgs gives them.
 */
#include "options.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_options: broken promise: %s\n", what);
        std::abort();
    }
}

bool LooksLikeOption(const std::string &arg)
{
    if (arg.empty() || (arg[0] != '-' && arg[0] != '+'))
        return false;
    char c = arg.size() > 1 ? arg[1] : '\0';
    return !((c >= '0' && c <= '9') || c == '.');
}

// What options.h says a reader finds: the index of the option word (or -1),
// and the number of values after it.
struct Expected {
    int at = -1;
    int values = 0;
    int sign = 0; // for booleans: 1 for "-name", 0 for "+name"
};

Expected Find(const std::vector<std::string> &args, const std::string &name, bool boolean)
{
    Expected e;
    const std::string minus = "-" + name, plus = "+" + name;
    for (size_t i = 1; i < args.size() && e.at < 0; i++) {
        if (args[i] == minus) {
            e.at = static_cast<int>(i);
            e.sign = 1;
        } else if (boolean && args[i] == plus) {
            e.at = static_cast<int>(i);
            e.sign = 0;
        }
    }
    if (e.at >= 0)
        for (size_t i = static_cast<size_t>(e.at) + 1; i < args.size() && !LooksLikeOption(args[i]); i++)
            e.values++;
    return e;
}

bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Marks count entries from first on as consumed; how many were not before.
int Newly(std::vector<bool> &consumed, int first, int count)
{
    int n = 0;
    for (int i = first; i < first + count; i++) {
        n += consumed[static_cast<size_t>(i)] ? 0 : 1;
        consumed[static_cast<size_t>(i)] = true;
    }
    return n;
}

// One name through every reader, each checked against the model; consumed
// holds the entries earlier reads of this command line consumed.
void AskAll(const std::vector<std::string> &args, char **argv, const std::string &name, std::vector<bool> &consumed)
{
    const int argc = static_cast<int>(args.size());
    const bool too_long = name.size() > static_cast<size_t>(OPTION_NAME_MAX);
    const Expected e = Find(args, name, false);
    const int solo = too_long ? -1 : e.at < 0 ? 0 : e.values == 1 ? 1 : -1;
    const int list = too_long ? -1 : e.at < 0 ? 0 : e.values > 0 ? e.values : -1;
    const char *n = name.c_str();
    const char *first = solo == 1 || list > 0 ? argv[e.at + 1] : nullptr;

    int used = ArgsUsed();
    std::string s = "untouched";
    Check(GetSoloStringOption(argc, argv, n, &s) == solo, "GetSoloStringOption status");
    Check(s == (solo == 1 ? first : "untouched"), "GetSoloStringOption value");
    Check(ArgsUsed() == used + (solo == 1 ? Newly(consumed, e.at, 2) : 0), "ArgsUsed after GetSoloStringOption");

    used = ArgsUsed();
    double d = -12345.0;
    Check(GetSoloDoubleOption(argc, argv, n, &d) == solo, "GetSoloDoubleOption status");
    Check(SameDouble(d, solo == 1 ? std::strtod(first, nullptr) : -12345.0), "GetSoloDoubleOption value");
    Check(ArgsUsed() == used + (solo == 1 ? Newly(consumed, e.at, 2) : 0), "ArgsUsed after GetSoloDoubleOption");

    used = ArgsUsed();
    float f = -12345.0f;
    Check(GetSoloFloatOption(argc, argv, n, &f) == solo, "GetSoloFloatOption status");
    Check(SameDouble(f, solo == 1 ? static_cast<float>(std::strtod(first, nullptr)) : -12345.0f),
          "GetSoloFloatOption value");
    Check(ArgsUsed() == used + (solo == 1 ? Newly(consumed, e.at, 2) : 0), "ArgsUsed after GetSoloFloatOption");

    used = ArgsUsed();
    int i = -12345;
    Check(GetSoloIntegerOption(argc, argv, n, &i) == solo, "GetSoloIntegerOption status");
    Check(i == (solo == 1 ? static_cast<int>(std::strtol(first, nullptr, 10)) : -12345), "GetSoloIntegerOption value");
    Check(ArgsUsed() == used + (solo == 1 ? Newly(consumed, e.at, 2) : 0), "ArgsUsed after GetSoloIntegerOption");

    auto list_used = [&] { return list > 0 ? Newly(consumed, e.at, list + 1) : 0; };
    used = ArgsUsed();
    std::vector<std::string> strings;
    Check(GetStringOption(argc, argv, n, &strings) == list, "GetStringOption status");
    Check(strings.size() == static_cast<size_t>(list > 0 ? list : 0), "GetStringOption list");
    for (int k = 0; k < list; k++)
        Check(strings[static_cast<size_t>(k)] == argv[e.at + 1 + k], "GetStringOption value");
    Check(ArgsUsed() == used + list_used(), "ArgsUsed after GetStringOption");

    used = ArgsUsed();
    std::vector<float> floats;
    Check(GetFloatOption(argc, argv, n, &floats) == list, "GetFloatOption status");
    Check(floats.size() == static_cast<size_t>(list > 0 ? list : 0), "GetFloatOption list");
    for (int k = 0; k < list; k++)
        Check(SameDouble(floats[static_cast<size_t>(k)], static_cast<float>(std::strtod(argv[e.at + 1 + k], nullptr))),
              "GetFloatOption value");
    Check(ArgsUsed() == used + list_used(), "ArgsUsed after GetFloatOption");

    used = ArgsUsed();
    std::vector<double> doubles;
    Check(GetDoubleOption(argc, argv, n, &doubles) == list, "GetDoubleOption status");
    Check(doubles.size() == static_cast<size_t>(list > 0 ? list : 0), "GetDoubleOption list");
    for (int k = 0; k < list; k++)
        Check(SameDouble(doubles[static_cast<size_t>(k)], std::strtod(argv[e.at + 1 + k], nullptr)), "GetDoubleOption value");
    Check(ArgsUsed() == used + list_used(), "ArgsUsed after GetDoubleOption");

    used = ArgsUsed();
    std::vector<int> ints;
    Check(GetIntegerOption(argc, argv, n, &ints) == list, "GetIntegerOption status");
    Check(ints.size() == static_cast<size_t>(list > 0 ? list : 0), "GetIntegerOption list");
    for (int k = 0; k < list; k++)
        Check(ints[static_cast<size_t>(k)] == static_cast<int>(std::strtol(argv[e.at + 1 + k], nullptr, 10)), "GetIntegerOption value");
    Check(ArgsUsed() == used + list_used(), "ArgsUsed after GetIntegerOption");

    const Expected b = Find(args, name, true);
    const int boolean = too_long ? -1 : b.at < 0 ? 0 : b.values == 0 ? 1 : -1;
    used = ArgsUsed();
    int flag = -7;
    Check(GetBooleanOption(argc, argv, n, &flag) == boolean, "GetBooleanOption status");
    Check(flag == (boolean == 1 ? b.sign : -7), "GetBooleanOption value");
    Check(ArgsUsed() == used + (boolean == 1 ? Newly(consumed, b.at, 1) : 0), "ArgsUsed after GetBooleanOption");
}

bool Listed(const std::vector<const char *> &words, const std::string &arg)
{
    for (const char *w : words)
        if (arg == w)
            return true;
    return false;
}

bool StartsWith(const std::string &s, const std::string &head) { return s.compare(0, head.size(), head) == 0; }

// An argument as a message shows it: control characters as "\ooo".
std::string Shown(const std::string &arg)
{
    std::string shown;
    char escape[8];
    for (const char c : arg) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            shown += c;
        } else {
            std::snprintf(escape, sizeof escape, "\\%03o", u);
            shown += escape;
        }
    }
    return shown;
}

// What CheckUnusedArgs says of the entries the reads left, held against the
// promises of options.h.
void CheckLeftovers(const std::vector<std::string> &args, char **argv, const std::vector<const char *> &words)
{
    const int argc = static_cast<int>(args.size());
    const std::vector<int> unused = UnusedArgs(argc);
    const std::vector<ArgProblem> problems = CheckUnusedArgs(argc, argv, words);
    size_t next = 0; // the next entry of unused not yet accounted for
    int last = 0;
    for (const ArgProblem &p : problems) {
        Check(p.index > last, "findings in argv order");
        last = p.index;
        // Every leftover entry before this one is in an earlier finding.
        Check(next < unused.size() && unused[next] == p.index, "a finding per leftover entry, on a leftover entry");
        next++;
        Check(!p.message.empty(), "a finding says something");
        for (const char c : p.message)
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a finding is one printable line");
        const std::string &arg = args[static_cast<size_t>(p.index)];
        if (!LooksLikeOption(arg)) {
            Check(p.fatal && p.message == "argument " + Shown(arg) + " is not taken by any option",
                  "a stray value is an error that names it");
            continue;
        }
        if (!Listed(words, arg)) {
            const std::string head = "unknown option " + Shown(arg), open = " (did you mean ", close = "?)";
            Check(p.fatal && StartsWith(p.message, head), "an unknown word is an error that names it");
            const std::string rest = p.message.substr(head.size());
            if (!rest.empty()) {
                Check(rest.size() > open.size() + close.size() && StartsWith(rest, open) &&
                          rest.compare(rest.size() - close.size(), close.size(), close) == 0 &&
                          Listed(words, rest.substr(open.size(), rest.size() - open.size() - close.size())),
                      "a suggestion is one of the words");
            }
            // The values after an unknown word are part of its finding.
            for (size_t i = static_cast<size_t>(p.index) + 1; i < args.size() && !LooksLikeOption(args[i]); i++)
                if (next < unused.size() && unused[next] == static_cast<int>(i))
                    next++;
            continue;
        }
        Check(p.fatal ? StartsWith(p.message, "repeated option ") || StartsWith(p.message, "option ")
                      : p.message == "repeated option " + arg + " ignored",
              "a listed word is a repeated or an unread option");
        // The values after a listed value option are part of its finding
        // (a reader of a name like "1" may have taken some of them).
        if (!Listed(words, "+" + arg.substr(1)))
            for (size_t i = static_cast<size_t>(p.index) + 1; i < args.size() && !LooksLikeOption(args[i]); i++)
                if (next < unused.size() && unused[next] == static_cast<int>(i))
                    next++;
    }
    Check(next == unused.size(), "every leftover entry is in a finding");

    // The unknown words alone: each option word that is none of the words,
    // with the message CheckUnusedArgs gives it where it is a leftover.
    const std::vector<ArgProblem> unknown = CheckUnknownOptions(argc, argv, words);
    size_t u = 0;
    for (int i = 1; i < argc; i++) {
        if (!LooksLikeOption(args[static_cast<size_t>(i)]) || Listed(words, args[static_cast<size_t>(i)]))
            continue;
        Check(u < unknown.size() && unknown[u].index == i && unknown[u].fatal, "every unknown word is found, in order");
        for (const ArgProblem &p : problems)
            if (p.index == i)
                Check(p.message == unknown[u].message, "an unknown word is said the same by both checks");
        u++;
    }
    Check(u == unknown.size(), "nothing but unknown words is found");
}

// s cut or padded (with 'a') to exactly n characters.
std::string Sized(std::string s, size_t n)
{
    s.resize(n, 'a');
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ForgetConsumedArgs(); // each input is a command line of its own
    std::vector<std::string> args(1);
    for (size_t k = 0; k < size; k++) {
        if (data[k] == '\0')
            args.emplace_back();
        else
            args.back().push_back(static_cast<char>(data[k]));
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string from_input = args.back().empty() ? std::string() : args.back().substr(1);
    std::vector<std::string> names = {"in", "variables", "static", "time", "snap", "global", "totals", "lbs",
                                      "ft", "header", "", "-", "1", from_input};
    for (size_t n : {OPTION_NAME_MAX - 1, OPTION_NAME_MAX, OPTION_NAME_MAX + 1}) {
        names.push_back(std::string(n, 'a'));
        names.push_back(Sized(from_input, n));
    }
    std::vector<bool> consumed(args.size(), false);
    for (const std::string &name : names)
        AskAll(args, argv.data(), name, consumed);

    CheckLeftovers(args, argv.data(), {"-in", "-info", "+info", "-static", "-time", "-snap", "-variables", "-global",
                                       "+global", "-totals", "+totals", "-lbs", "+lbs", "-header", "+header", "-ft",
                                       "+ft"});
    CheckLeftovers(args, argv.data(), {"-in", "-out", "-global", "+global", "-twoD", "+twoD", "-lbs", "+lbs", "-ft",
                                       "+ft", "-totals", "+totals", "-v7.3", "+v7.3", "-compress", "+compress"});
    return 0;
}
