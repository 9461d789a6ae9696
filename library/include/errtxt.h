/*
 * errtxt: one-line diagnostics, on standard error or to the caller's sink.
 *
 * Every line is "<program>: <message>\n".  The program's name is fixed by the
 * program itself at start-up (SetProgramName), never taken from argv, so a
 * renamed binary still speaks with the name its users know.
 *
 * The library reports through error() and returns; it never ends the
 * process (the failure convention every library header follows is stated
 * in results.h).
 */
#pragma once

#include <string>
#include <string_view>

// The name every diagnostic line begins with, kept as a copy: the caller's
// string may go away after the call.  A null name leaves the name as it
// was.  ProgramName's pointer stays valid until the next SetProgramName.
void SetProgramName(const char *name);
const char *ProgramName();

/* A function called before each diagnostic line is written, to clear what
 * stands on the line of a terminal (a progress line, progress.h); null for
 * none. */
void SetBeforeMessage(void (*before)());

/* Where the diagnostics go.  By default each is a line on standard error,
 * "<program>: <message>", after standard output is flushed (so the two
 * streams interleave as they were written) and the SetBeforeMessage
 * function is called.  A caller that embeds the library sets a sink
 * instead, with one call: each diagnostic is then handed to it as the
 * message alone (no program name, no line break, at most 2047 bytes) with
 * the context given, and the library writes nothing to standard error or
 * output and flushes nothing.  A null sink brings the default back.  Set
 * it before any other thread reports; the sink is called on the thread
 * that reports, so one used by several threads must be safe for that. */
using DiagnosticSink = void (*)(void *context, const char *message);
void SetDiagnosticSink(DiagnosticSink sink, void *context);

// Hands one diagnostic to the sink (by default, writes one line) and returns.
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Bytes from a file as text on one line: those that do not print (a line
// break, say) as octal escapes "\ooo".  With keep_high, bytes from 0x80 on
// (a name in UTF-8, say) are kept as they are; only control characters are
// escaped.
std::string Printable(std::string_view bytes, bool keep_high = false);

// Whether everything written to standard output got there (flushed and
// without error); false after a diagnostic line saying why not.
bool StandardOutputWritten();

