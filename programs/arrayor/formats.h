/*
 * formats: the file formats arrayor writes, one entry each.
 *
 * The driver knows the formats through this table only.  An entry says how
 * the command line asks for its format (a boolean option, with its line in
 * the usage text; the default format has none), whether this build can
 * write it, what it refuses, and makes its writer (matwriter.h), one per
 * conversion.  The driver refuses, before any file is touched and in words
 * taken from the entries, -compress with a format that does not compress, a
 * format this build cannot write, and an output that is not a regular file
 * for a format that needs one.
 *
 * A new format is its implementation of MatWriter, in files of its own, and
 * one entry here.
 *
 * A format that needs a large library (HDF5, NetCDF) is built as a module
 * of its own, loaded only when its format is asked for: a conversion to
 * Level 4 does not pay for loading libraries it does not use (tens of
 * shared libraries, most of the time a small run takes).  A module is
 * looked for beside the program (the build tree), one folder up (the
 * tests' programs in the build tree) and in the installed folder of
 * modules, by the program's own place, never by the working folder or the
 * environment.  It gives its writers through ArrayorMakeWriter
 * (matwriter.h).
 */
#pragma once

#include "matwriter.h"

#include <memory>
#include <span>
#include <string>

// One format; a member left out is null or false.
struct MatFormat {
    const char *option = nullptr; // the boolean option that asks for it ("v7.3"); none for the default
    const char *help = nullptr;   // what the option does, for the usage text
    const char *noun = nullptr;   // one file of the format, in messages ("version 7.3 MAT-file")
    const char *suffix = nullptr; // what a name derived from an input's ends with (".mat")
    // What a build must have to write the format ("HDF5"), and whether this
    // one has it; none when every build can.
    const char *needs = nullptr;
    // The module that writes it ("arrayor-v73", the file arrayor-v73.so);
    // none for a format built into the program.
    const char *module = nullptr;
    bool compresses = false;        // it takes -compress
    bool regular_file_only = false; // its output must be a regular file (not a pipe or a device)
    // A writer for one conversion, of a format built in.
    std::unique_ptr<MatWriter> (*make)(bool compress) = nullptr;
};

// Every format, the default first.
std::span<const MatFormat> MatFormats();

/* Whether this build can write `format`: it is built in, or its module is
 * found and loads.  When not, *why (if given) says why a module that is
 * there does not load, and is empty when there is none (a build without
 * its library). */
bool Available(const MatFormat &format, std::string *why = nullptr);

// A writer of `format` for one conversion; null when it is not available.
std::unique_ptr<MatWriter> MakeWriter(const MatFormat &format, bool compress);
