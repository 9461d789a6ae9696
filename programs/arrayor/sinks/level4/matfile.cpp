/*
 * matfile: writer of MATLAB Level 4 MAT-file records (see matfile.h).
 *
 * The elements leave in the order the format stores them, column after
 * column.  A column that is already contiguous in the caller's memory (a
 * vector, or a matrix given as columns) goes out with one fwrite; a matrix
 * given as rows is gathered a chunk at a time into a small local buffer, so
 * no heap memory is needed and the caller's arrays are never copied whole.
 */
#include "sinks/level4/matfile.h"

#include <cstdint>
#include <cstring>

int architecture()
{
    int32_t probe = 1;
    unsigned char lowest;
    std::memcpy(&lowest, &probe, 1);
    return lowest == 1 ? 0 : 1;
}

bool MatlabHeader(int nr, int nc, const char *name, FILE *fp)
{
    size_t namlen = std::strlen(name) + 1;
    if (nr < 0 || nc < 0 || namlen > INT32_MAX)
        return false;
    const int32_t header[5] = {
        1000 * architecture(),           // type: M digit only; double, full, real
        static_cast<int32_t>(nr),        // mrows
        static_cast<int32_t>(nc),        // ncols
        0,                               // imagf
        static_cast<int32_t>(namlen),    // namlen, NUL included
    };
    if (std::fwrite(header, sizeof header, 1, fp) != 1)
        return false;
    return std::fwrite(name, 1, namlen, fp) == namlen;
}

namespace {

bool WriteDoubles(const double *v, size_t n, FILE *fp)
{
    return n == 0 || std::fwrite(v, sizeof(double), n, fp) == n;
}

} // namespace

bool MatlabVector(const double *a, int n, const char *name, FILE *fp)
{
    if (!MatlabHeader(n, 1, name, fp))
        return false;
    return WriteDoubles(a, static_cast<size_t>(n), fp);
}

bool MatlabMatrix(double *const *a, int nr, int nc, int tpose, const char *name, FILE *fp)
{
    return MatlabHeader(nr, nc, name, fp) && MatlabElements(a, nr, nc, tpose, fp);
}

bool MatlabElements(double *const *a, int nr, int nc, int tpose, FILE *fp)
{
    if (nr < 0 || nc < 0)
        return false;
    const size_t rows = static_cast<size_t>(nr), cols = static_cast<size_t>(nc);
    if (rows == 0 || cols == 0)
        return true; // an empty matrix: a holds nothing to look at
    if (tpose) {
        for (size_t i = 0; i < cols; i++)
            if (!WriteDoubles(a[i], rows, fp))
                return false;
        return true;
    }
    double chunk[512];
    for (size_t i = 0; i < cols; i++) {
        for (size_t j = 0; j < rows;) {
            size_t k = 0;
            for (; k < sizeof chunk / sizeof chunk[0] && j < rows; k++, j++)
                chunk[k] = a[j][i];
            if (!WriteDoubles(chunk, k, fp))
                return false;
        }
    }
    return true;
}
