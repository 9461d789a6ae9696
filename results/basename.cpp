/*
 * basename: cutting the extension off a file name (see basename.h).
 */
#include "basename.h"

#include <cstring>

void Basename(char *name)
{
    char *dot = std::strrchr(name, '.');
    if (dot != nullptr && dot != name)
        *dot = '\0';
}
