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
 * grows by what a successful read consumed.  Everything handed out is
 * compared with the argument it came from, then released.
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

// One name through every reader, each checked against the model.
void AskAll(const std::vector<std::string> &args, char **argv, const std::string &name)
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
    Check(ArgsUsed() == used + (solo == 1 ? 2 : 0), "ArgsUsed after GetSoloStringOption");

    used = ArgsUsed();
    double d = -12345.0;
    Check(GetSoloDoubleOption(argc, argv, n, &d) == solo, "GetSoloDoubleOption status");
    Check(SameDouble(d, solo == 1 ? std::strtod(first, nullptr) : -12345.0), "GetSoloDoubleOption value");
    Check(ArgsUsed() == used + (solo == 1 ? 2 : 0), "ArgsUsed after GetSoloDoubleOption");

    used = ArgsUsed();
    float f = -12345.0f;
    Check(GetSoloFloatOption(argc, argv, n, &f) == solo, "GetSoloFloatOption status");
    Check(SameDouble(f, solo == 1 ? static_cast<float>(std::strtod(first, nullptr)) : -12345.0f),
          "GetSoloFloatOption value");
    Check(ArgsUsed() == used + (solo == 1 ? 2 : 0), "ArgsUsed after GetSoloFloatOption");

    used = ArgsUsed();
    int i = -12345;
    Check(GetSoloIntegerOption(argc, argv, n, &i) == solo, "GetSoloIntegerOption status");
    Check(i == (solo == 1 ? static_cast<int>(std::strtol(first, nullptr, 10)) : -12345), "GetSoloIntegerOption value");
    Check(ArgsUsed() == used + (solo == 1 ? 2 : 0), "ArgsUsed after GetSoloIntegerOption");

    const int list_used = list > 0 ? list + 1 : 0;
    used = ArgsUsed();
    std::vector<std::string> strings;
    Check(GetStringOption(argc, argv, n, &strings) == list, "GetStringOption status");
    Check(strings.size() == static_cast<size_t>(list > 0 ? list : 0), "GetStringOption list");
    for (int k = 0; k < list; k++)
        Check(strings[static_cast<size_t>(k)] == argv[e.at + 1 + k], "GetStringOption value");
    Check(ArgsUsed() == used + list_used, "ArgsUsed after GetStringOption");

    used = ArgsUsed();
    std::vector<float> floats;
    Check(GetFloatOption(argc, argv, n, &floats) == list, "GetFloatOption status");
    Check(floats.size() == static_cast<size_t>(list > 0 ? list : 0), "GetFloatOption list");
    for (int k = 0; k < list; k++)
        Check(SameDouble(floats[static_cast<size_t>(k)], static_cast<float>(std::strtod(argv[e.at + 1 + k], nullptr))),
              "GetFloatOption value");
    Check(ArgsUsed() == used + list_used, "ArgsUsed after GetFloatOption");

    used = ArgsUsed();
    std::vector<double> doubles;
    Check(GetDoubleOption(argc, argv, n, &doubles) == list, "GetDoubleOption status");
    Check(doubles.size() == static_cast<size_t>(list > 0 ? list : 0), "GetDoubleOption list");
    for (int k = 0; k < list; k++)
        Check(SameDouble(doubles[static_cast<size_t>(k)], std::strtod(argv[e.at + 1 + k], nullptr)), "GetDoubleOption value");
    Check(ArgsUsed() == used + list_used, "ArgsUsed after GetDoubleOption");

    used = ArgsUsed();
    std::vector<int> ints;
    Check(GetIntegerOption(argc, argv, n, &ints) == list, "GetIntegerOption status");
    Check(ints.size() == static_cast<size_t>(list > 0 ? list : 0), "GetIntegerOption list");
    for (int k = 0; k < list; k++)
        Check(ints[static_cast<size_t>(k)] == static_cast<int>(std::strtol(argv[e.at + 1 + k], nullptr, 10)), "GetIntegerOption value");
    Check(ArgsUsed() == used + list_used, "ArgsUsed after GetIntegerOption");

    const Expected b = Find(args, name, true);
    const int boolean = too_long ? -1 : b.at < 0 ? 0 : b.values == 0 ? 1 : -1;
    used = ArgsUsed();
    int flag = -7;
    Check(GetBooleanOption(argc, argv, n, &flag) == boolean, "GetBooleanOption status");
    Check(flag == (boolean == 1 ? b.sign : -7), "GetBooleanOption value");
    Check(ArgsUsed() == used + (boolean == 1 ? 1 : 0), "ArgsUsed after GetBooleanOption");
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
    for (const std::string &name : names)
        AskAll(args, argv.data(), name);
    return 0;
}
