/*
 * Option readers: a table of command lines and what each reader makes of
 * them, then the counters, conversions and the long-name guard; then a
 * table of command lines read as each converter reads its own and what the
 * check of the leftover arguments finds in them, and the record of consumed
 * arguments following the vector it was read from.  Last, the names the
 * command line hands over: the program's own, kept as a copy, and a
 * variable name that is null.
 */
#include "errtxt.h"
#include "options.h"
#include "quantity.h"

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
    explicit Argv(const std::vector<std::string> &args)
    {
        words.push_back("prog");
        words.insert(words.end(), args.begin(), args.end());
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

// An option of a program and the reader that takes it.
struct ProgramOption {
    const char *name;
    enum Kind { SOLO, LIST, BOOLEAN } kind;
};

// The options of the two converters, read as they read them.
const std::vector<ProgramOption> TABULOR = {
    {"in", ProgramOption::SOLO},        {"info", ProgramOption::BOOLEAN},   {"static", ProgramOption::SOLO},
    {"time", ProgramOption::SOLO},      {"snap", ProgramOption::SOLO},      {"variables", ProgramOption::LIST},
    {"global", ProgramOption::BOOLEAN}, {"totals", ProgramOption::BOOLEAN}, {"lbs", ProgramOption::BOOLEAN},
    {"header", ProgramOption::BOOLEAN}, {"ft", ProgramOption::BOOLEAN},      {"salvage", ProgramOption::BOOLEAN},
    {"csv", ProgramOption::BOOLEAN},
};
const std::vector<ProgramOption> ARRAYOR = {
    {"in", ProgramOption::LIST},        {"out", ProgramOption::SOLO},        {"global", ProgramOption::BOOLEAN},
    {"twoD", ProgramOption::BOOLEAN},   {"lbs", ProgramOption::BOOLEAN},     {"ft", ProgramOption::BOOLEAN},
    {"totals", ProgramOption::BOOLEAN}, {"v7.3", ProgramOption::BOOLEAN},   {"compress", ProgramOption::BOOLEAN},
    {"salvage", ProgramOption::BOOLEAN},
};

// The option words of a program: "-name", and "+name" after it for a boolean.
std::vector<std::string> WordsOf(const std::vector<ProgramOption> &options)
{
    std::vector<std::string> words;
    for (const ProgramOption &o : options) {
        words.push_back(std::string("-") + o.name);
        if (o.kind == ProgramOption::BOOLEAN)
            words.push_back(std::string("+") + o.name);
    }
    return words;
}

std::vector<const char *> Pointers(const std::vector<std::string> &words)
{
    std::vector<const char *> ptrs;
    for (const std::string &w : words)
        ptrs.push_back(w.c_str());
    return ptrs;
}

// Findings as "<index> error: <message>" or "<index> warning: <message>".
std::vector<std::string> Described(const std::vector<ArgProblem> &problems)
{
    std::vector<std::string> lines;
    for (const ArgProblem &p : problems)
        lines.push_back(std::to_string(p.index) + (p.fatal ? " error: " : " warning: ") + p.message);
    return lines;
}

/* Reads a command line as a program does, every read succeeding as it must
 * before a program looks at what is left, then checks the leftovers against
 * the words given (the program's own, or more). */
std::vector<std::string> Leftovers(const std::vector<ProgramOption> &options, Argv &a,
                                   const std::vector<std::string> &words)
{
    ForgetConsumedArgs();
    for (const ProgramOption &o : options) {
        std::string value;
        std::vector<std::string> values;
        int flag = 0;
        const int read = o.kind == ProgramOption::SOLO   ? GetSoloStringOption(a.argc(), a.argv(), o.name, &value)
                         : o.kind == ProgramOption::LIST ? GetStringOption(a.argc(), a.argv(), o.name, &values)
                                                         : GetBooleanOption(a.argc(), a.argv(), o.name, &flag);
        EXPECT_GE(read, 0) << "-" << o.name;
    }
    return Described(CheckUnusedArgs(a.argc(), a.argv(), Pointers(words)));
}

struct LeftoverCase {
    const std::vector<ProgramOption> *program;
    const char *line;
    std::vector<std::string> findings;
};

TEST(Options, LeftoverArgumentsAreFoundInArgvOrder)
{
    const LeftoverCase cases[] = {
        {&ARRAYOR, "-in run.dat -out run.mat -totals +compress", {}},
        {&TABULOR, "-variables s T -in run.dat -static s.txt +header", {}},

        // Unknown words, and the nearest listed word when one is near.
        {&ARRAYOR, "-in run.dat -v73", {"3 error: unknown option -v73 (did you mean -v7.3?)"}},
        {&ARRAYOR, "-in run.dat -totls", {"3 error: unknown option -totls (did you mean -totals?)"}},
        {&ARRAYOR, "-in run.dat -gloabl", {"3 error: unknown option -gloabl (did you mean -global?)"}},
        {&ARRAYOR, "-in run.dat -Global", {"3 error: unknown option -Global (did you mean -global?)"}},
        {&ARRAYOR, "-in run.dat --global", {"3 error: unknown option --global (did you mean -global?)"}},
        {&ARRAYOR, "-in run.dat --totls", {"3 error: unknown option --totls (did you mean -totals?)"}},
        {&ARRAYOR, "-in run.dat -TWD", {"3 error: unknown option -TWD (did you mean -twoD?)"}},
        {&ARRAYOR, "-in run.dat -tf", {"3 error: unknown option -tf (did you mean -ft?)"}},
        {&ARRAYOR, "-in run.dat -gxxbal", {"3 error: unknown option -gxxbal (did you mean -global?)"}},
        {&TABULOR, "-in run.dat -variables s -static s.txt -total",
         {"7 error: unknown option -total (did you mean -totals?)"}},
        // A prefix either way is near, however many edits apart; a name the
        // word begins comes before the fewest edits, the shortest first.
        {&TABULOR, "-in run.dat -st", {"3 error: unknown option -st (did you mean -static?)"}},
        {&TABULOR, "-in run.dat -sn", {"3 error: unknown option -sn (did you mean -snap?)"}},
        {&TABULOR, "-in run.dat -s", {"3 error: unknown option -s (did you mean -snap?)"}},
        {&TABULOR, "-in run.dat -inf", {"3 error: unknown option -inf (did you mean -info?)"}},
        {&ARRAYOR, "-in run.dat -v7", {"3 error: unknown option -v7 (did you mean -v7.3?)"}},
        {&ARRAYOR, "-in run.dat -v", {"3 error: unknown option -v (did you mean -v7.3?)"}},
        {&ARRAYOR, "-in run.dat -compression", {"3 error: unknown option -compression (did you mean -compress?)"}},
        // Else the fewest edits win; a tie goes to the word listed first.
        {&TABULOR, "-in run.dat -information", {"3 error: unknown option -information (did you mean -info?)"}},
        {&TABULOR, "-in run.dat -inn", {"3 error: unknown option -inn (did you mean -in?)"}},
        // The sign written is kept where that form exists.
        {&TABULOR, "-in run.dat +headr", {"3 error: unknown option +headr (did you mean +header?)"}},
        {&ARRAYOR, "-in run.dat +Globl", {"3 error: unknown option +Globl (did you mean +global?)"}},
        // The words after an unknown option are its values, not strays.
        {&ARRAYOR, "-in run.dat +out x.mat", {"3 error: unknown option +out (did you mean -out?)"}},
        {&TABULOR, "-in run.dat -variabels s z -static s.txt",
         {"3 error: unknown option -variabels (did you mean -variables?)"}},
        // Far from every word: no suggestion.
        {&ARRAYOR, "-in run.dat -foo stray", {"3 error: unknown option -foo"}},
        {&ARRAYOR, "stray -in run.dat -foo", {"1 error: argument stray is not taken by any option",
                                              "4 error: unknown option -foo"}},
        {&ARRAYOR, "-in run.dat -txxd -gxxxal -verbose",
         {"3 error: unknown option -txxd", "4 error: unknown option -gxxxal", "5 error: unknown option -verbose"}},
        {&ARRAYOR, "-in run.dat -header -variables s z",
         {"3 error: unknown option -header", "4 error: unknown option -variables"}},
        {&TABULOR, "-in run.dat -v7.3 -out x", {"3 error: unknown option -v7.3", "4 error: unknown option -out"}},
        {&ARRAYOR, "-in run.dat - --", {"3 error: unknown option -", "4 error: unknown option --"}},

        // Values that no option takes, numbers among them.
        {&ARRAYOR, "stray -5 -.5 +2 -in run.dat",
         {"1 error: argument stray is not taken by any option", "2 error: argument -5 is not taken by any option",
          "3 error: argument -.5 is not taken by any option", "4 error: argument +2 is not taken by any option"}},
        {&ARRAYOR, "-in run.dat -x -5", {"3 error: unknown option -x"}},

        // Repeated options: the same setting is a warning, another an error;
        // the values of a repeated option are part of its finding.
        {&ARRAYOR, "-in a.dat -out a.mat -out a.mat", {"5 warning: repeated option -out ignored"}},
        {&ARRAYOR, "-in a.dat -out a.mat -out b.mat", {"5 error: repeated option -out b.mat contradicts -out a.mat"}},
        {&ARRAYOR, "-in a.dat -out a.mat -out", {"5 error: repeated option -out contradicts -out a.mat"}},
        {&ARRAYOR, "-in a.dat -out a.mat -out a.mat b.mat",
         {"5 error: repeated option -out a.mat b.mat contradicts -out a.mat"}},
        {&ARRAYOR, "-in a.dat b.dat -totals -in a.dat b.dat", {"5 warning: repeated option -in ignored"}},
        {&ARRAYOR, "-in a.dat b.dat -in b.dat a.dat",
         {"4 error: repeated option -in b.dat a.dat contradicts -in a.dat b.dat"}},
        {&TABULOR, "-variables s z -in run.dat -variables s",
         {"6 error: repeated option -variables s contradicts -variables s z"}},
        {&TABULOR, "-in run.dat -static a.txt -static", {"5 error: repeated option -static contradicts -static a.txt"}},
        {&ARRAYOR, "-totals -in a.dat +totals", {"4 error: repeated option +totals contradicts -totals"}},
        // Each later occurrence is held against the first.
        {&ARRAYOR, "+totals -in a.dat +totals -totals",
         {"4 warning: repeated option +totals ignored", "5 error: repeated option -totals contradicts +totals"}},
        {&TABULOR, "-in run.dat -static a.txt -header +header -header -static a.txt",
         {"6 error: repeated option +header contradicts -header", "7 warning: repeated option -header ignored",
          "8 warning: repeated option -static ignored"}},
        // A boolean takes no values: what follows a repeated one is a stray.
        {&ARRAYOR, "-in a.dat -totals -totals x",
         {"4 warning: repeated option -totals ignored", "5 error: argument x is not taken by any option"}},

        // Everything at once, in argv order; a repeated option's values run
        // to the next option word.
        {&ARRAYOR, "stray -in a.dat -out a.mat -totls -out b.mat x -v73",
         {"1 error: argument stray is not taken by any option",
          "6 error: unknown option -totls (did you mean -totals?)",
          "7 error: repeated option -out b.mat x contradicts -out a.mat",
          "10 error: unknown option -v73 (did you mean -v7.3?)"}},
        {&TABULOR, "-in run.dat -total -variables s -static st.txt --global +foo -static again.txt -header +header",
         {"3 error: unknown option -total (did you mean -totals?)",
          "8 error: unknown option --global (did you mean -global?)", "9 error: unknown option +foo",
          "10 error: repeated option -static again.txt contradicts -static st.txt",
          "13 error: repeated option +header contradicts -header"}},
    };
    for (const LeftoverCase &c : cases) {
        Argv a(c.line);
        testing::internal::CaptureStderr();
        const std::vector<std::string> found = Leftovers(*c.program, a, WordsOf(*c.program));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.line; // the program reports, not the check
        EXPECT_EQ(found, c.findings) << c.line;
    }
}

TEST(Options, LeftoverMessagesStayOnOneLine)
{
    Argv a(std::vector<std::string>{"a\nb", "caf\xc3\xa9", "-in", "run.dat", "-x\ty", "-out", "r\x7f.mat", "-out",
                                    "s\r.mat"});
    EXPECT_EQ(Leftovers(ARRAYOR, a, WordsOf(ARRAYOR)),
              (std::vector<std::string>{"1 error: argument a\\012b is not taken by any option",
                                        "2 error: argument caf\xc3\xa9 is not taken by any option",
                                        "5 error: unknown option -x\\011y",
                                        "8 error: repeated option -out s\\015.mat contradicts -out r\\177.mat"}));
}

// A word the program lists but never reads is not taken, with its values;
// a later occurrence is still held against the first.
TEST(Options, ListedWordNoReadTookIsAnError)
{
    std::vector<std::string> words = WordsOf(ARRAYOR);
    words.insert(words.end(), {"-extra", "-flag", "+flag"});
    Argv a("-in run.dat -extra 1 2 +flag -extra 1 2 -flag");
    EXPECT_EQ(Leftovers(ARRAYOR, a, words),
              (std::vector<std::string>{"3 error: option -extra 1 2 is not taken", "6 error: option +flag is not taken",
                                        "7 warning: repeated option -extra ignored",
                                        "10 error: repeated option -flag contradicts +flag"}));
}

/* The record of consumed entries follows the vector read.  An option read
 * again, by any reader, is consumed once.  A vector the record does not
 * follow has everything left over, before any read of it; its first read
 * starts a fresh record, and the vector read before is then all left over.
 * A command line built again in the same place with other text is another
 * vector. */
TEST(Options, TheRecordFollowsTheVectorRead)
{
    const std::vector<std::string> words = WordsOf(ARRAYOR);
    const int before = ArgsUsed();
    Argv a("-in run.dat -out a.mat -lbs");
    std::string out;
    double number = 0;
    std::vector<std::string> list;
    ASSERT_EQ(GetSoloStringOption(a.argc(), a.argv(), "out", &out), 1);
    ASSERT_EQ(GetSoloStringOption(a.argc(), a.argv(), "out", &out), 1);
    ASSERT_EQ(GetSoloDoubleOption(a.argc(), a.argv(), "out", &number), 1);
    ASSERT_EQ(GetStringOption(a.argc(), a.argv(), "out", &list), 1);
    EXPECT_EQ(ArgsUsed() - before, 2);
    EXPECT_EQ(UnusedArgs(a.argc()), (std::vector<int>{1, 2, 5}));

    Argv b("stray -in run.dat -out b.mat");
    const std::vector<std::string> all_of_b = {"1 error: argument stray is not taken by any option",
                                               "2 error: option -in run.dat is not taken",
                                               "4 error: option -out b.mat is not taken"};
    EXPECT_EQ(Described(CheckUnusedArgs(b.argc(), b.argv(), Pointers(words))), all_of_b);
    ASSERT_EQ(GetStringOption(b.argc(), b.argv(), "in", &list), 1);
    ASSERT_EQ(GetSoloStringOption(b.argc(), b.argv(), "out", &out), 1);
    EXPECT_EQ(ArgsUsed() - before, 6);
    EXPECT_EQ(UnusedArgs(b.argc()), std::vector<int>{1});
    EXPECT_EQ(Described(CheckUnusedArgs(b.argc(), b.argv(), Pointers(words))),
              std::vector<std::string>{"1 error: argument stray is not taken by any option"});
    EXPECT_EQ(Described(CheckUnusedArgs(a.argc(), a.argv(), Pointers(words))),
              (std::vector<std::string>{"1 error: option -in run.dat is not taken",
                                        "3 error: option -out a.mat is not taken",
                                        "5 error: option -lbs is not taken"}));

    b.words[1] = "-lbs"; // same place, other text
    EXPECT_EQ(Described(CheckUnusedArgs(b.argc(), b.argv(), Pointers(words))),
              (std::vector<std::string>{"1 error: option -lbs is not taken",
                                        "2 error: option -in run.dat is not taken",
                                        "4 error: option -out b.mat is not taken"}));
    int flag = 0;
    ASSERT_EQ(GetBooleanOption(b.argc(), b.argv(), "lbs", &flag), 1);
    EXPECT_EQ(UnusedArgs(b.argc()), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(ArgsUsed() - before, 7);
}

TEST(Options, LeftoversAreThoseNoReadConsumed)
{
    Argv a("-in run.dat -out run.mat -lbs");
    ForgetConsumedArgs();
    EXPECT_EQ(UnusedArgs(a.argc()), (std::vector<int>{1, 2, 3, 4, 5}));
    std::string out;
    ASSERT_EQ(GetSoloStringOption(a.argc(), a.argv(), "out", &out), 1);
    EXPECT_EQ(UnusedArgs(a.argc()), (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(Described(CheckUnusedArgs(a.argc(), a.argv(), Pointers(WordsOf(ARRAYOR)))),
              (std::vector<std::string>{"1 error: option -in run.dat is not taken",
                                        "5 error: option -lbs is not taken"}));
    ForgetConsumedArgs();
    EXPECT_EQ(UnusedArgs(a.argc()), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Described(CheckUnusedArgs(a.argc(), a.argv(), Pointers(WordsOf(ARRAYOR)))),
              (std::vector<std::string>{"1 error: option -in run.dat is not taken",
                                        "3 error: option -out run.mat is not taken",
                                        "5 error: option -lbs is not taken"}));
}

/* The program's name heads every diagnostic line and the version line; it
 * is copied, so a name built at run time may go away after the call.  A
 * null name changes nothing. */
TEST(ProgramName, IsKeptAsACopy)
{
    const std::string before = ProgramName();
    {
        std::string name = "converter";
        SetProgramName(name.c_str());
        name[0] = 'X'; // what the caller does with its string after the call
    }
    SetProgramName(nullptr);
    EXPECT_STREQ(ProgramName(), "converter");
    testing::internal::CaptureStderr();
    error("%s", "a line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "converter: a line\n");
    Argv a("--version");
    bool written = false;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(AnswerHelpOrVersion(a.argc(), a.argv(), "usage\n", "1.2", &written));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "converter 1.2\n");
    EXPECT_TRUE(written);
    SetProgramName(ProgramName()); // its own name, read back
    EXPECT_STREQ(ProgramName(), "converter");
    SetProgramName(before.c_str());
}

// A variable name from the command line may be missing: a null name
// denotes no quantity, in every kind of problem and frame.
TEST(VariableNames, ANullNameDenotesNone)
{
    for (const bool global : {false, true})
        for (const bool twoD : {false, true})
            EXPECT_EQ(QuantityNamed(nullptr, global, twoD), QUANTITY_COUNT) << global << twoD;
}

} // namespace
