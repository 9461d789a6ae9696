/*
 * tabulor: fixed-width text tables, or CSV tables, from a tether results
 * file.
 *
 * For a list of variables named on the command line it writes up to three
 * tables: the static solution (one row per node), the snapshots of a dynamic
 * run (one block of node rows per snapshot) and the time series of the
 * output nodes (one row per sample).  Units and the form of dynamic values
 * (changes or totals) are chosen by the reader; this program only selects
 * columns and formats them.  The file is read once, from start to end: each
 * table is written as the reader passes its data, so the input need not be
 * one that can seek (a pipe will do).
 *
 * With -csv the same columns are written as comma-separated values under
 * one row of names (table.h); which columns a table has is the same in
 * both layouts.
 *
 * This file is the command line and the flow of one run: the options, the
 * checks of every output before any file is touched, and the reader's
 * events, which check the words against the file's header, open the tables
 * the run has data for, write each snapshot's block as its frame passes and
 * leave the time series for the end, when the tables are committed
 * together.  Which variable a word names, its columns and the layout of the
 * cells are table.h's; what -info prints is info.h's.
 */
#include "errtxt.h"
#include "info.h"
#include "options.h"
#include "outfile.h"
#include "progress.h"
#include "results.h"
#include "table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char usage_msg[] =
    "usage: tabulor [-in in_file] [-variables v1 v2 ...] [output files] [options]\n"
    "\n"
    "  output files (at least one must be specified):\n"
    "\n"
    "  -static filename   output filename for static results\n"
    "  -time filename     output filename for nodal time series results\n"
    "  -snap filename     output filename for time history snapshot results\n"
    "\n"
    "  boolean options:\n"
    "\n"
    "  -global            rotate results into global (XYZ) coordinates (default=off)\n"
    "  -totals            present dynamic results as static+dynamic (default=off)\n"
    "  -lbs               convert force units from N to lbf (default=off)\n"
    "  -ft                convert length units from m to ft (default=off)\n"
    "  -header            print a header on all tables (default=on)\n"
    "  -csv               write the tables as CSV, one header row of names (default=off)\n"
    "  -salvage           write the tables of a damaged file all the same (default=off)\n"
    "\n"
    "  valid variable names are: \n"
    "\n";

/* The usage text: the options, then the variable names of each kind of
 * problem in each frame, as the quantity table has them. */
std::string UsageText()
{
    std::string text = usage_msg;
    for (bool twoD : {true, false}) {
        for (bool global : {false, true}) {
            text += std::string("    ") + (twoD ? "2D" : "3D") + " prob in " + (global ? "global coord: " : "local coord:  ");
            const char *separator = "";
            for (size_t q = 0; q < QUANTITY_COUNT; q++) {
                if (const char *name = QuantityName(q, global, twoD); name != nullptr) {
                    text += separator;
                    text += name;
                    separator = ", ";
                }
            }
            text += "\n";
        }
    }
    return text;
}

// Writes a command-line message and the usage text; the caller ends with 1.
int usage(const char *msg)
{
    std::fprintf(stderr, "tabulor: %s\n\n", msg);
    std::fputs(UsageText().c_str(), stderr);
    return 1;
}

// The command line's settings.
struct Settings {
    std::string in_file;
    std::optional<std::string> static_file, time_file, snap_file; // none when not asked for
    std::vector<std::string> words;
    int global = 0, totals = 0, lbs = 0, header = 1, ft = 0;
    int csv = 0;     // the tables as CSV
    int info = 0;    // print what the results file holds instead of tables
    int salvage = 0; // write the tables of a damaged file all the same
};

// Every word the command line takes, in each form.
const std::vector<const char *> OPTION_WORDS = {
    "-in",     "-info", "+info", "-static", "-time",    "-snap",    "-variables", "-global", "+global", "-totals", "+totals",
    "-lbs",    "+lbs",  "-header", "+header", "-ft",    "+ft",      "-salvage",   "+salvage", "-csv",   "+csv"};

// Reads the command line into set; a non-zero result is the exit status
// after a message.
int ReadCommandLine(int argc, char **argv, Settings &set)
{
    // A misspelled option is named before anything is missed for want of it.
    if (!ReportUnknownOptions(argc, argv, OPTION_WORDS))
        return 1;
    if (GetSoloStringOption(argc, argv, "in", &set.in_file) < 1) {
        std::vector<std::string> inputs;
        const int n = GetStringOption(argc, argv, "in", &inputs);
        if (n > 1) {
            const std::string msg =
                "must specify an input file (-in): tabulor reads one file, " + std::to_string(n) + " were given";
            return usage(msg.c_str());
        }
        return usage("must specify an input file (-in)");
    }
    if (GetBooleanOption(argc, argv, "info", &set.info) < 0)
        return usage("error in info boolean option");
    const struct {
        const char *name;
        std::optional<std::string> *path;
        const char *message;
    } outputs[] = {
        {"static", &set.static_file, "error in static output file option"},
        {"time", &set.time_file, "error in time output file option"},
        {"snap", &set.snap_file, "error in snap output file option"},
    };
    for (const auto &o : outputs) {
        std::string name;
        const int given = GetSoloStringOption(argc, argv, o.name, &name);
        if (given < 0)
            return usage(o.message);
        if (given > 0)
            *o.path = name;
        if (given > 0 && name == set.in_file)
            return usage("input and output file names must be different");
    }
    const int nwords = GetStringOption(argc, argv, "variables", &set.words);
    if (nwords < 0 || (nwords == 0 && !set.info))
        return usage("must specify a list of variables to tabulate");
    const struct {
        const char *name;
        int *flag;
        const char *message;
    } booleans[] = {
        {"global", &set.global, "error in global boolean option"},
        {"totals", &set.totals, "error in totals boolean option"},
        {"lbs", &set.lbs, "error in lbs boolean option"},
        {"header", &set.header, "error in header boolean option"},
        {"ft", &set.ft, "error in ft boolean option"},
        {"salvage", &set.salvage, "error in salvage boolean option"},
        {"csv", &set.csv, "error in csv boolean option"},
    };
    for (const auto &b : booleans)
        if (GetBooleanOption(argc, argv, b.name, b.flag) < 0)
            return usage(b.message);
    // What no option took is a mistake, reported before any file is touched.
    if (!ReportUnusedArgs(argc, argv, OPTION_WORDS))
        return 1;
    if (set.info)
        return 0;
    if (!set.static_file && !set.time_file && !set.snap_file) {
        std::fputs("tabulor: must specify at least one kind of output file\n", stderr);
        return 1;
    }
    return 0;
}

// One output named on the command line.
struct Output {
    const char *kind;
    const char *name; // null when not asked for
    OutputTarget target;
};

/* Checks, before any file is touched, that every output can be written
 * where it is named, that no two outputs are one file, and that no output
 * is the input under another name.  False after reporting the first
 * mistake. */
bool CheckOutputs(const char *in_file, Output (&outputs)[3])
{
    for (Output &o : outputs) {
        std::string why;
        if (o.name != nullptr && !ResolveOutput(o.name, &o.target, &why)) {
            error("could not open %s output file %s for writing: %s", o.kind, o.name, why.c_str());
            return false;
        }
    }
    struct stat input;
    const bool input_known = stat(in_file, &input) == 0;
    for (size_t a = 0; a < 3; a++) {
        if (outputs[a].name == nullptr)
            continue;
        // An output that is the input under another name (a link, "./name")
        // would replace it.
        if (input_known && TargetIsFile(outputs[a].target, input)) {
            error("input and output are the same file: %s", outputs[a].name);
            return false;
        }
        for (size_t b = 0; b < a; b++) {
            if (outputs[b].name != nullptr && SameTarget(outputs[a].target, outputs[b].target)) {
                error("%s and %s outputs are the same file: %s", outputs[b].kind, outputs[a].kind, outputs[a].name);
                return false;
            }
        }
    }
    return true;
}

/* One conversion, carried through the reader's events: the words to check
 * against the header, then the tables.  The static table and the head of
 * the snapshot table are written when the reader begins the records, or has
 * read the whole of a static run (StartTables), each snapshot's block as the
 * reader passes its frame, and the time-series table once the file has
 * been read. */
struct Conversion {
    const char *in_file;
    const std::vector<std::string> &words;
    const Output (&outputs)[3];
    bool header;              // a header on every table
    bool csv;                 // every table as CSV
    std::vector<size_t> rows; // the quantity row of each word
    std::vector<Selected> vars;
    Table tables[3];      // static, time series, snapshots
    Table &static_table() { return tables[0]; }
    Table &time_table() { return tables[1]; }
    Table &snap_table() { return tables[2]; }
};

/* Called by the reader once the header is read: every word must name a
 * variable this run stores, before the data is read; the reader then makes
 * and fills only the rows the tables show. */
int CheckWords(const Result *res, Conversion &c, QuantityRows &wanted)
{
    for (const std::string &word : c.words) {
        const size_t q = Match(res, c.in_file, word.c_str());
        if (q == QUANTITY_COUNT)
            return 1;
        c.rows.push_back(q);
    }
    wanted.reset();
    for (size_t q : c.rows)
        wanted.set(q);
    return 0;
}

/* With the static solution in the current arrays (the dynamic header read,
 * no dynamic record yet, or the whole of a static run): opens the tables
 * the run has data for, writes and finishes the static table and heads the
 * snapshot table.  False after reporting why. */
bool StartTables(Result *res, Conversion &c)
{
    for (size_t q : c.rows)
        c.vars.push_back(Bind(res, q));

    /* The tables are written aside and committed together at the end, so a
     * failure anywhere leaves every output name as it was.  A dynamic table
     * is made only when the run has its kind of data. */
    const bool wanted[3] = {true, res->sample_dt != 0, res->snap_dt != 0};
    const char *const lacking[3][2] = {{"", "static"}, {"time series", "time-series"}, {"snapshots", "snapshot"}};
    /* A table that would have no column (only velocities asked for the
     * static table, only the arc length for the snapshots) would be empty
     * lines: it is not written either, and a line says why.  The time-series
     * table always has its time column. */
    bool columns[3] = {false, true, false};
    std::string words;
    for (const Selected &v : c.vars) {
        columns[0] = columns[0] || v.static_source != nullptr;
        columns[2] = columns[2] || v.snapshot_source != nullptr;
        words += (words.empty() ? "" : " ") + std::string(v.name);
    }
    const char *const values[3] = {"static values", "", "snapshot values"};
    for (int i = 0; i < 3; i++) {
        c.tables[i].kind = c.outputs[i].kind;
        c.tables[i].csv = c.csv;
        if (c.outputs[i].name == nullptr)
            continue;
        if (!wanted[i]) {
            error("%s holds no %s; no %s table written", c.in_file, lacking[i][0], lacking[i][1]);
            continue;
        }
        if (!columns[i]) {
            error("%s: no %s table written: the variables asked for (%s) have no %s", c.in_file, lacking[i][1], words.c_str(),
                  values[i]);
            continue;
        }
        if (!c.tables[i].open(c.outputs[i].target))
            return false;
    }
    if (c.static_table().in_use) {
        WriteStatic(&c.static_table(), res, c.vars, c.header);
        if (!c.static_table().finish())
            return false;
    }
    if (res->dynamic == 0 && (c.snap_table().in_use || c.time_table().in_use)) {
        error("%s: no dynamic results available for conversion", c.in_file);
        return false;
    }
    if (c.snap_table().in_use && c.header)
        WriteHeader(&c.snap_table(), c.vars, true, res->depth_ref);
    return true;
}

/* Called by the reader with snapshot k in the current arrays: its block of
 * the snapshot table.  A write that has failed stops the reading, after
 * the table has said why. */
int TakeSnapshot(Result *res, Conversion &c, int k)
{
    Table &t = c.snap_table();
    if (!t.in_use)
        return 0;
    WriteSnapshot(&t, res, c.vars, k);
    if (t.err == 0)
        return 0;
    (void)t.finish(); // says why and gives the table up
    return 1;
}

int Run(int argc, char **argv)
{
    if (bool written; AnswerHelpOrVersion(argc, argv, UsageText().c_str(), RESULTS_VERSION, &written))
        return written ? 0 : 1;
    Settings set;
    if (int status = ReadCommandLine(argc, argv, set); status != 0)
        return status;
    auto named = [](const std::optional<std::string> &name) { return name ? name->c_str() : nullptr; };
    Output outputs[3] = {{"static", named(set.static_file), {}},
                         {"time", named(set.time_file), {}},
                         {"snap", named(set.snap_file), {}}};
    const char *in_file = set.in_file.c_str();
    if (!set.info && !CheckOutputs(in_file, outputs))
        return 1;

    struct stat st;
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput(in_file, &st));
    if (!in) {
        error("could not open input file for reading: %s: %s", in_file, std::strerror(errno));
        return 1;
    }
    SetResultsName(in_file);
    Conversion c{in_file, set.words, outputs, set.header != 0, set.csv != 0, {}, {}, {}};
    const ReadOptions options{.global = set.global != 0,
                              .totals = set.totals != 0,
                              .lbs = set.lbs != 0,
                              .ft = set.ft != 0,
                              .count_only = set.info != 0,
                              .frame_totals = set.totals != 0};
    ReadEvents events;
    if (!set.info) {
        events.header = [&c](Result &res, QuantityRows &rows) { return CheckWords(&res, c, rows); };
        events.begin = [&c](Result &res) { return StartTables(&res, c) ? 0 : 1; };
        // Frames are decoded for the snapshot table only; otherwise the reader skips them.
        if (set.snap_file)
            events.frame = [&c](Result &res, int k) { return TakeSnapshot(&res, c, k); };
    }
    // On a terminal, a line that shows how far a long reading has come.
    ProgressLine progress(in.get(), in_file);
    if (progress.active())
        events.progress = [&progress](long long records) { progress.Tick(records); };
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFile(in.get(), options, &events));
    progress.Clear();
    if (!res) {
        // The reader, or a callback, has said why; the tables begun are given up.
        for (Table &t : c.tables)
            t.file.Abort();
        return 1;
    }
    // A run cut short gives what it holds, and says so; a damaged one gives
    // nothing unless it is salvaged, and then what was skipped is not worth a word.
    const std::string ending = RunEndLine(res.get(), in_file, set.salvage != 0);
    for (const std::string &line : SkippedRecords(res.get(), !set.info))
        if (!res->damaged || set.salvage)
            error("%s: %s", in_file, line.c_str());
    if (set.info) {
        PrintInfo(in_file, res.get(), set.ft);
        return StandardOutputWritten() && ending.empty() ? 0 : 1;
    }
    if (res->damaged && !set.salvage) {
        for (Table &t : c.tables)
            t.file.Abort();
        error("%s", ending.c_str());
        return 1;
    }
    Table &time_table = c.time_table(), &snap_table = c.snap_table();
    if (snap_table.in_use && !snap_table.finish())
        return 1;
    if (time_table.in_use) {
        WriteSeries(&time_table, res.get(), c.vars, c.header);
        if (!time_table.finish())
            return 1;
    }
    // The tables get their names together, or none does.
    OutputFile *files[3];
    const Table *tables[3];
    size_t count = 0;
    for (Table &t : c.tables) {
        if (t.in_use) {
            tables[count] = &t;
            files[count++] = &t.file;
        }
    }
    std::string why;
    size_t failed = 0;
    bool committed = false;
    int status = 0;
    if (!CommitOutputs(std::span<OutputFile *const>(files, count), &why, &failed, &committed)) {
        if (!committed) {
            /* A rename that failed part-way leaves the tables before it new:
             * the line says which are new and which kept their old bytes. */
            std::string replaced, kept;
            for (size_t k = 0; k < count; k++) {
                std::string &list = files[k]->committed() ? replaced : kept;
                if (!files[k]->direct())
                    list += (list.empty() ? "" : ", ") + files[k]->name();
            }
            const std::string fates =
                replaced.empty() ? "" : "; already replaced: " + replaced + "; kept their old bytes: " + kept;
            error("could not write %s output file %s: %s%s", tables[failed]->kind, tables[failed]->file.name().c_str(),
                  why.c_str(), fates.c_str());
            return 1;
        }
        // The tables are in place; what failed after cannot take them back.
        error("%s output file %s is written, but %s", tables[failed]->kind, tables[failed]->file.name().c_str(),
              why.c_str());
        status = 1;
    }
    res.reset();
    if (const int err = CloseResultsInput(in.release()); err != 0) {
        error("could not close input file %s: %s (the tables are written)", in_file, std::strerror(err));
        status = 1;
    }
    if (!ending.empty()) {
        error("%s", ending.c_str());
        return 1;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    SetProgramName("tabulor");
    CatchSignalsForOutputs();
    /* Memory that cannot be had anywhere ends the run with one line; the
     * tables begun are given up as the stack unwinds. */
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc &) {
        error("could not allocate memory");
        return 1;
    }
}
