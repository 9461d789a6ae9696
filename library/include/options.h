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

// Number of argument-vector entries consumed by successful reads so far.
int ArgsUsed();

// Indices (from 1 on) of the entries of an argument vector of argc entries
// that no successful read has consumed: unknown options, stray values, and
// later occurrences of an option with their values.
std::vector<int> UnusedArgs(int argc);

/* Answers a command line that asks for help ("-h", "-help", "--help") with
 * the usage text, one that asks for the version ("-version", "--version")
 * with "<program> <version>", on standard output; the first such word
 * counts.
 * False when it asks for neither; else true, with *written telling whether
 * standard output took it (a diagnostic says why not). */
bool AnswerHelpOrVersion(int argc, char **argv, const char *usage, const char *version, bool *written);

/* Writes one warning line through error() for each argument that no read
 * has consumed: "unknown option -total ignored" for an option word that is
 * none of the program's `words` ("-static", "+header" ...), "repeated
 * option -static ignored" for a later occurrence of one of them, "argument
 * x ignored" for a value that belongs to no option. */
void WarnUnusedArgs(int argc, char **argv, const std::vector<const char *> &words);

