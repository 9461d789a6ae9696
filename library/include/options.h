/*
 * options: named command-line options.
 *
 * An option "name" is written "-name" (or "+name" for a boolean switched
 * off).  Its values are the arguments that follow it up to the next argument
 * that looks like an option word: a leading '-' or '+' whose second
 * character is not a digit or a point.  Only the first occurrence counts.
 *
 * Every reader returns 0 when the option is absent, -1 when it is malformed
 * (wrong number of values, or a name too long for the option word) or its
 * copy cannot be made (reported through error()), and a positive count on
 * success; the output is touched only on success.  No reader ends the
 * process.  Values are copied into the caller's strings and vectors.
 *
 * The readers mark the entries they consume in a record that follows the
 * argument vector they were read from: a read of another vector (told by
 * its address, its length and its entries' text) starts a fresh record,
 * and an entry read again is consumed once.  Once a program has read all
 * its options, CheckUnusedArgs says what is wrong with the entries left
 * over (an unknown word, a value no option takes, a repeated option) and
 * whether each is a usage error; it prints nothing, so the program decides
 * what to report and whether to go on.
 */
#pragma once

#include <string>
#include <vector>

// Longest option name: the word "-name" is built in a 256-byte buffer.
constexpr int OPTION_NAME_MAX = 254;

int GetSoloStringOption(int argc, char **argv, const char *name, std::string *value);
int GetSoloDoubleOption(int argc, char **argv, const char *name, double *value);
int GetSoloFloatOption(int argc, char **argv, const char *name, float *value);
int GetSoloIntegerOption(int argc, char **argv, const char *name, int *value);

int GetStringOption(int argc, char **argv, const char *name, std::vector<std::string> *values);
int GetFloatOption(int argc, char **argv, const char *name, std::vector<float> *values);
int GetDoubleOption(int argc, char **argv, const char *name, std::vector<double> *values);
int GetIntegerOption(int argc, char **argv, const char *name, std::vector<int> *values);

int GetBooleanOption(int argc, char **argv, const char *name, int *value);

// Number of entries successful reads have consumed so far, each counted
// once per record: reading an option again adds nothing.  It counts on
// across records (a fresh record, ForgetConsumedArgs).
int ArgsUsed();

// Indices (from 1 on) of the entries of an argument vector of argc entries
// that no successful read has consumed: unknown options, stray values, and
// later occurrences of an option with their values.  The vector is the one
// the record follows (the one read last); after ForgetConsumedArgs, or
// before any read, every index.
std::vector<int> UnusedArgs(int argc);

/* Answers a command line that asks for help ("-h", "-help", "--help") with
 * the usage text, one that asks for the version ("-version", "--version")
 * with "<program> <version>", on standard output; the first such word
 * counts.
 * False when it asks for neither; else true, with *written telling whether
 * standard output took it (a diagnostic says why not). */
bool AnswerHelpOrVersion(int argc, char **argv, const char *usage, const char *version, bool *written);

// Forgets which entries earlier reads consumed: the next read starts a
// fresh record, even of the same vector.  A read of another vector does
// that by itself; this is for a vector whose place and text were used
// again for another command line (the fuzz target reads many from one
// buffer).  ArgsUsed counts on.
void ForgetConsumedArgs();

// One finding about an argument that no read consumed.
struct ArgProblem {
    int index;           // its place in argv
    bool fatal;          // a usage error (true) or only a warning (false)
    std::string message; // one line, without the program's name
};

/* The findings about the arguments no read has consumed, in argv order
 * (every argument of a vector the record does not follow).
 * `words` lists the program's option words in every form they take
 * ("-in", "-static", "-global", "+global" ...); an option is a boolean
 * exactly when its "+name" form is listed.  Call it once every option has
 * been read.
 *
 * - A later occurrence of a listed option with the same setting as its
 *   first occurrence (a boolean with the same sign, a value option followed
 *   by the same values) is a warning, "repeated option -static ignored";
 *   with another setting it is an error, "repeated option -out b.mat
 *   contradicts -out a.mat", "repeated option +totals contradicts -totals".
 *   The values after a repeated value option belong to that finding.
 * - A word that is none of `words` is an error, "unknown option -foo",
 *   with the nearest listed word when one is near: "unknown option -totls
 *   (did you mean -totals?)".  Near is equal but for letter case, with the
 *   sign doubled ("--global"), a prefix either way ("-st", "-total",
 *   "-totalss"), or one edit away (two for names of 6 characters or more;
 *   swapping two neighbours is one edit).  A name the word begins wins
 *   ("-st" is -static, not -ft), the shortest first; then the fewest edits,
 *   then the first of `words`; the suggestion keeps the sign written where
 *   that form exists.  The values after an unknown word, up to the next
 *   option word, are its own: they are not findings of their own.
 * - A value that belongs to no option is an error, "argument run.dat is not
 *   taken by any option".
 * - The first occurrence of a listed option that no read took (a program
 *   that lists a word it does not read) is an error, "option -out a.mat is
 *   not taken".
 *
 * Arguments appear in messages as given, but for control characters (a line
 * break, say), which are written as octal escapes "\ooo" to keep the
 * message on one line.  When memory runs out the one finding is a fatal
 * "could not allocate memory for argument options" at index 0. */
std::vector<ArgProblem> CheckUnusedArgs(int argc, char **argv, const std::vector<const char *> &words);

/* The unknown option words of argv alone, found as CheckUnusedArgs finds
 * them (with their suggestions, their values skipped), whatever the reads
 * took.  A program calls it before its own checks of what is missing, so a
 * misspelled option is named rather than reported as absent. */
std::vector<ArgProblem> CheckUnknownOptions(int argc, char **argv, const std::vector<const char *> &words);

/* CheckUnknownOptions, each finding reported through error() on its own
 * line.  False when there is any. */
bool ReportUnknownOptions(int argc, char **argv, const std::vector<const char *> &words);

/* CheckUnusedArgs, each finding reported through error() on its own line.
 * False when any of them is a usage error: the program then stops before
 * it touches a file. */
bool ReportUnusedArgs(int argc, char **argv, const std::vector<const char *> &words);
