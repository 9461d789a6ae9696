/*
 * formats: the file formats arrayor writes, one entry each.
 *
 * The driver knows the formats through this table only.  An entry says how
 * the command line asks for its format (a boolean option, with its line in
 * the usage text; the default format has none), whether this build can
 * write it, what it refuses, and makes its sink (sinks/sink.h), one per
 * conversion.  The driver refuses, before any file is touched and in words
 * taken from the entries, -compress with a format that does not compress, a
 * format this build cannot write, and an output that is not a regular file
 * for a format that needs one.
 *
 * A new format is its implementation of Sink, in files of its own, and
 * one entry here.
 *
 * The formats that need a large library (HDF5) are built as a module of
 * their own, loaded only when one of its formats is asked for: a conversion
 * to Level 4 does not pay for loading libraries it does not use (tens of
 * shared libraries, most of the time a small run takes).  A module is
 * looked for beside the program (the build tree), one folder up (the
 * tests' programs in the build tree) and in the installed folder of
 * modules, by the program's own place, never by the working folder or the
 * environment.  It gives its sinks through ArrayorMakeSink and says which
 * version of the sink interface it was built for (sink.h); one built for
 * another is refused, in one line.
 */
#pragma once

#include "sinks/sink.h"

#include <memory>
#include <span>
#include <string>

// One format; a member left out is null or false.
struct MatFormat {
    const char *option = nullptr; // the boolean option that asks for it ("v7.3"); none for the default
    const char *help = nullptr;   // what the option does, for the usage text
    const char *noun = nullptr;   // one file of the format, in messages ("version 7.3 MAT-file")
    const char *suffix = nullptr; // what a name derived from an input's ends with (".mat")
    // What a build must have to write the format ("HDF5"); none when every build can.
    const char *needs = nullptr;
    // The module that writes it ("arrayor-hdf5", the file arrayor-hdf5.so);
    // none for a format built into the program.  The module is asked for
    // the format by its option.
    const char *module = nullptr;
    bool compresses = false;        // it takes -compress
    bool regular_file_only = false; // its output must be a regular file (not a pipe or a device)
    // A sink for one conversion, of a format built in.
    std::unique_ptr<Sink> (*make)(bool compress) = nullptr;
};

// Every format, the default first.
std::span<const MatFormat> MatFormats();

/* Whether this build can write `format`: it is built in, or its module is
 * found and loads.  When not, *why (if given) says why a module that is
 * there does not load, and is empty when there is none (a build without
 * its library). */
bool Available(const MatFormat &format, std::string *why = nullptr);

// A sink of `format` for one conversion; null when it is not available.
std::unique_ptr<Sink> MakeSink(const MatFormat &format, bool compress);
