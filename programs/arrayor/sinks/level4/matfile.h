/*
 * matfile: writer of MATLAB Level 4 MAT-file records, the Level 4 format's
 * half that knows the bytes of a record; where each record goes in the
 * file is the other half's, level4.h.
 *
 * A Level 4 MAT-file is a plain sequence of matrix records with no file
 * header: a 20-byte header of five 32-bit integers (type, rows, columns,
 * imaginary flag, name length), the NUL-terminated name, then the real
 * elements as 64-bit doubles, column by column.  Everything is written in
 * the host's byte order, which the type code records, so a file written on
 * one kind of host reads correctly on the other.
 *
 * Only real double matrices are written: a vector is a column (n x 1), a
 * scalar is 1 x 1.  Records are appended to the caller's stream in call
 * order; the caller opens the stream in binary mode and closes it.
 *
 * Every writer returns true when every byte it appends was handed to the
 * stream without error, false otherwise (a short write, a stream already in
 * error, or a negative count, for which nothing is written).
 */
#pragma once

#include <cstdio>

// 0 on a little-endian host, 1 on a big-endian one.
int architecture();

// Appends the header and the name of an nr x nc record `name`; its
// nr * nc elements (column by column) are the caller's to write next.
bool MatlabHeader(int nr, int nc, const char *name, FILE *fp);

// Appends the n x 1 record `name` holding a[0] .. a[n-1].
bool MatlabVector(const double *a, int n, const char *name, FILE *fp);

// Appends the elements of an nr x nc record (a and tpose as for
// MatlabMatrix) without its header, for a record laid out beforehand.
bool MatlabElements(double *const *a, int nr, int nc, int tpose, FILE *fp);

// Appends the nr x nc record `name`.
//   tpose == 0: a holds nr rows of nc doubles; element (j, i) is a[j][i].
//   tpose != 0: a holds nc vectors of nr doubles, each one a column of the
//               record; element (j, i) is a[i][j].
bool MatlabMatrix(double *const *a, int nr, int nc, int tpose, const char *name, FILE *fp);
