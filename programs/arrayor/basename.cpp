/*
 * basename: cutting the extension off a file name (see basename.h).
 */
#include "basename.h"

#include <cstring>

void Basename(char *name)
{
    const char *slash = std::strrchr(name, '/');
    char *leaf = slash != nullptr ? name + (slash - name) + 1 : name;
    char *dot = std::strrchr(leaf, '.');
    if (dot != nullptr && dot != leaf)
        *dot = '\0';
}
