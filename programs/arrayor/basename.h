/*
 * basename: the stem of a file name, from which arrayor derives the name of
 * the MAT-file it writes ("runs/run1.dat" -> "runs/run1", then
 * "runs/run1.mat").
 */
#pragma once

// Cuts name in place at the last '.' of its last path component, unless that
// '.' begins the component (".dat" and "runs/.dat" stay whole).  A component
// without '.' is left alone, whatever points the folders before it hold:
// "out.d/run1" stays "out.d/run1".
void Basename(char *name);
