/*
 * Option readers: a table of command lines and what each reader makes of
 * them, then the counters, conversions and the long-name guard.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// An argument vector built from a line of words (entry 0 is the program).
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(const std::string &line)
    {
        words.push_back("prog");
        std::istringstream in(line);
        for (std::string w; in >> w;)
            words.push_back(w);
        for (auto &w : words)
            ptrs.push_back(w.data());
    }
    int argc() { return static_cast<int>(ptrs.size()); }
    char **argv() { return ptrs.data(); }
};

struct SoloCase {
    const char *line;
    const char *name;
    int result;
    const char *value; // expected value when result is 1
};

TEST(Options, SoloString)
{
    const SoloCase cases[] = {
        {"-static out.txt -static other.txt", "static", 1, "out.txt"},
        {"-in", "in", -1, nullptr},
        {"-in a b", "in", -1, nullptr},
        {"-in a -static b", "in", 1, "a"},
        {"-static -5", "static", 1, "-5"},      // a negative number is a value
        {"-static +2", "static", 1, "+2"},
        {"-static -.5", "static", 1, "-.5"},
        {"-static -x", "static", -1, nullptr},  // -x looks like an option word
        {"-static - ", "static", -1, nullptr},  // so does a lone minus
        {"--static a", "static", 0, nullptr},   // exact match only
        {"-Static a", "static", 0, nullptr},
        {"-statics a", "static", 0, nullptr},
        {"+static a", "static", 0, nullptr},    // the plus form is for booleans
        {"", "static", 0, nullptr},
    };
    for (const SoloCase &c : cases) {
        Argv a(c.line);
        std::string value = "untouched";
        EXPECT_EQ(GetSoloStringOption(a.argc(), a.argv(), c.name, &value), c.result) << c.line;
        EXPECT_EQ(value, c.result == 1 ? c.value : "untouched") << c.line;
    }
}

TEST(Options, OptionWordInEntryZeroIsNeverFound)
{
    std::string w0 = "-in", w1 = "x";
    char *argv[] = {w0.data(), w1.data()};
    std::string value;
    EXPECT_EQ(GetSoloStringOption(2, argv, "in", &value), 0);
    EXPECT_EQ(GetSoloStringOption(1, argv, "in", &value), 0);
}

struct ListCase {
    const char *line;
    int result;
    std::vector<std::string> values;
};

TEST(Options, StringList)
{
    const ListCase cases[] = {
        {"-variables z x T -static s.txt", 3, {"z", "x", "T"}},
        {"-variables z -5 x", 3, {"z", "-5", "x"}},
        {"-variables", -1, {}},
        {"-variables -static s.txt", -1, {}},
        {"-static s.txt", 0, {}},
        {"-variables a -variables b c", 1, {"a"}},
    };
    for (const ListCase &c : cases) {
        Argv a(c.line);
        std::vector<std::string> values = {"untouched"};
        int n = GetStringOption(a.argc(), a.argv(), "variables", &values);
        EXPECT_EQ(n, c.result) << c.line;
        EXPECT_EQ(values, n > 0 ? c.values : std::vector<std::string>{"untouched"}) << c.line;
    }
}

struct BoolCase {
    const char *line;
    int result;
    int value; // expected when result is 1; the initial value is 7
};

TEST(Options, Boolean)
{
    const BoolCase cases[] = {
        {"-header", 1, 1},
        {"+header", 1, 0},
        {"-header 0", -1, 7},
        {"-header -static x", 1, 1},
        {"+header -header", 1, 0}, // the first occurrence wins
        {"-header +header", 1, 1},
        {"-header -5", -1, 7},     // minus 5 is a value
        {"-headers", 0, 7},
        {"", 0, 7},
    };
    for (const BoolCase &c : cases) {
        Argv a(c.line);
        int value = 7;
        EXPECT_EQ(GetBooleanOption(a.argc(), a.argv(), "header", &value), c.result) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    // The plus form is invisible to the value readers.
    Argv a("+header x");
    std::string s;
    EXPECT_EQ(GetSoloStringOption(a.argc(), a.argv(), "header", &s), 0);
}

TEST(Options, NumericConversions)
{
    Argv a("-d 2.5e1 -f 0.1 -i 42x -bad abc -di 1 -2 3.9 -fl 0.5 -dl 1e3 -.25");
    double d = 0;
    float f = 0;
    int i = 0;
    EXPECT_EQ(GetSoloDoubleOption(a.argc(), a.argv(), "d", &d), 1);
    EXPECT_EQ(d, 25.0);
    EXPECT_EQ(GetSoloFloatOption(a.argc(), a.argv(), "f", &f), 1);
    EXPECT_EQ(f, static_cast<float>(0.1));
    EXPECT_EQ(GetSoloIntegerOption(a.argc(), a.argv(), "i", &i), 1);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(GetSoloIntegerOption(a.argc(), a.argv(), "bad", &i), 1);
    EXPECT_EQ(i, 0); // no numeric prefix converts to 0
    std::vector<int> ints;
    ASSERT_EQ(GetIntegerOption(a.argc(), a.argv(), "di", &ints), 3);
    EXPECT_EQ(ints, (std::vector<int>{1, -2, 3}));
    std::vector<float> floats;
    ASSERT_EQ(GetFloatOption(a.argc(), a.argv(), "fl", &floats), 1);
    EXPECT_EQ(floats, std::vector<float>{0.5f});
    std::vector<double> doubles;
    ASSERT_EQ(GetDoubleOption(a.argc(), a.argv(), "dl", &doubles), 2);
    EXPECT_EQ(doubles, (std::vector<double>{1000.0, -0.25}));
}

TEST(Options, ArgsUsedCountsSuccessfulReadsOnly)
{
    Argv a("-variables z x T -static s.txt -header 0 -global");
    int before = ArgsUsed();
    std::vector<std::string> values;
    std::string s;
    int flag = 0;
    GetStringOption(a.argc(), a.argv(), "variables", &values);
    EXPECT_EQ(ArgsUsed() - before, 4);
    EXPECT_EQ(GetSoloStringOption(a.argc(), a.argv(), "static", &s), 1);
    EXPECT_EQ(ArgsUsed() - before, 6);
    EXPECT_EQ(GetBooleanOption(a.argc(), a.argv(), "header", &flag), -1); // malformed: no change
    EXPECT_EQ(GetBooleanOption(a.argc(), a.argv(), "absent", &flag), 0);
    EXPECT_EQ(ArgsUsed() - before, 6);
    EXPECT_EQ(GetBooleanOption(a.argc(), a.argv(), "global", &flag), 1);
    EXPECT_EQ(ArgsUsed() - before, 7);
}

TEST(Options, NameTooLongForTheOptionWordIsRefused)
{
    std::string longest(OPTION_NAME_MAX, 'a'), too_long(OPTION_NAME_MAX + 1, 'a');
    Argv a("-" + longest + " v -" + too_long + " w +" + too_long);
    std::string s;
    int flag = 0;
    std::vector<std::string> list;
    EXPECT_EQ(GetSoloStringOption(a.argc(), a.argv(), longest.c_str(), &s), 1);
    EXPECT_EQ(s, "v");
    s = "untouched";
    EXPECT_EQ(GetSoloStringOption(a.argc(), a.argv(), too_long.c_str(), &s), -1);
    EXPECT_EQ(s, "untouched");
    EXPECT_EQ(GetStringOption(a.argc(), a.argv(), too_long.c_str(), &list), -1);
    EXPECT_EQ(GetBooleanOption(a.argc(), a.argv(), too_long.c_str(), &flag), -1);
}

} // namespace
