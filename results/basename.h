/*
 * basename: the stem of a file name, from which arrayor derives the name of
 * the MAT-file it writes ("run1.dat" -> "run1", then "run1.mat").
 */
#pragma once

// Cuts name in place at its last '.', unless that '.' is the first character
// (".dat" stays whole).  A name without '.' is left alone.  Directory
// separators are not looked at: in "out.d/run1" the cut falls inside the
// directory part and leaves "out".
void Basename(char *name);
