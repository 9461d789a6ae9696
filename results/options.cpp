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
#include <type_traits>

static int args_used = 0;

int ArgsUsed() { return args_used; }

// Builds "<sign><name>" into word; false when the name is too long.
static bool ComposeWord(char (&word)[256], char sign, const char *name)
{
    size_t len = std::strlen(name);
    if (len > static_cast<size_t>(OPTION_NAME_MAX))
        return false;
    word[0] = sign;
    std::memcpy(word + 1, name, len + 1);
    return true;
}

static bool LooksLikeOption(const char *arg)
{
    if (arg[0] != '-' && arg[0] != '+')
        return false;
    char c = arg[1];
    return !((c >= '0' && c <= '9') || c == '.');
}

// Index of the first argument equal to "-name"; -1 when none.
static int GetArgNumber(int argc, char **argv, const char *word)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], word) == 0)
            return i;
    return -1;
}

// Index of the first "-name" or "+name"; sets value to 1 or 0 accordingly.
static int GetBooleanArgNumber(int argc, char **argv, const char *minus, const char *plus, int *value)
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
static int CountArgs(int argc, char **argv, int start)
{
    int n = 0;
    for (int i = start; i < argc && !LooksLikeOption(argv[i]); i++)
        n++;
    return n;
}

/* A copy of s, or null when the memory cannot be had.  The readers report
 * that ("could not allocate memory for argument options") and fail with -1,
 * leaving the caller's output untouched. */
static char *CopyString(const char *s)
{
    size_t len = std::strlen(s);
    char *copy = new (std::nothrow) char[len + 1];
    if (copy != nullptr)
        std::memcpy(copy, s, len + 1);
    return copy;
}

static int NoMemory()
{
    error("could not allocate memory for argument options");
    return -1;
}

/* Finds the single value of option name: its index in argv, 0 when absent,
 * -1 when malformed. */
static int FindSoloValue(int argc, char **argv, const char *name)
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
static int FindListValues(int argc, char **argv, const char *name, int *first)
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

int GetSoloStringOption(int argc, char **argv, const char *name, char **value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    char *copy = CopyString(argv[at]);
    if (copy == nullptr)
        return NoMemory();
    *value = copy;
    args_used += 2;
    return 1;
}

int GetSoloDoubleOption(int argc, char **argv, const char *name, double *value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    *value = std::strtod(argv[at], nullptr);
    args_used += 2;
    return 1;
}

int GetSoloFloatOption(int argc, char **argv, const char *name, float *value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    *value = static_cast<float>(std::strtod(argv[at], nullptr));
    args_used += 2;
    return 1;
}

int GetSoloIntegerOption(int argc, char **argv, const char *name, int *value)
{
    int at = FindSoloValue(argc, argv, name);
    if (at <= 0)
        return at;
    *value = static_cast<int>(std::strtol(argv[at], nullptr, 10));
    args_used += 2;
    return 1;
}

// Reads a list option, converting each value with convert(argument, &element),
// which is false when the element cannot be made.
template <typename T, typename Convert>
static int GetList(int argc, char **argv, const char *name, T **values, Convert convert)
{
    int first = 0;
    int n = FindListValues(argc, argv, name, &first);
    if (n <= 0)
        return n;
    T *list = new (std::nothrow) T[static_cast<size_t>(n)]();
    if (list == nullptr)
        return NoMemory();
    for (int i = 0; i < n; i++) {
        if (!convert(argv[first + i], &list[i])) {
            for (int j = 0; j < i; j++)
                if constexpr (std::is_pointer_v<T>)
                    delete[] list[j];
            delete[] list;
            return NoMemory();
        }
    }
    *values = list;
    args_used += n + 1;
    return n;
}

int GetStringOption(int argc, char **argv, const char *name, char ***values)
{
    return GetList(argc, argv, name, values, [](const char *a, char **v) { return (*v = CopyString(a)) != nullptr; });
}

int GetFloatOption(int argc, char **argv, const char *name, float **values)
{
    return GetList(argc, argv, name, values, [](const char *a, float *v) {
        *v = static_cast<float>(std::strtod(a, nullptr));
        return true;
    });
}

int GetDoubleOption(int argc, char **argv, const char *name, double **values)
{
    return GetList(argc, argv, name, values, [](const char *a, double *v) {
        *v = std::strtod(a, nullptr);
        return true;
    });
}

int GetIntegerOption(int argc, char **argv, const char *name, int **values)
{
    return GetList(argc, argv, name, values, [](const char *a, int *v) {
        *v = static_cast<int>(std::strtol(a, nullptr, 10));
        return true;
    });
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
    args_used += 1;
    return 1;
}

void FreeStringList(char **values, int n)
{
    if (values == nullptr)
        return;
    for (int i = 0; i < n; i++)
        delete[] values[i];
    delete[] values;
}
