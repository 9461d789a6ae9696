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
 * one row of names, each value the shortest text that reads back to the
 * same double; the snapshot table is then in long form, each node row led
 * by its snapshot number, time and node number.  Which columns a table has,
 * and everything else, is the same in both layouts: the Table that writes
 * the cells is the only part that knows the layout.
 */
#include "errtxt.h"
#include "options.h"
#include "outfile.h"
#include "progress.h"
#include "results.h"
#include "textcell.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
    "\n"
    "    2D prob in local coord:  s, z, x, T, Sn, Mb, phi\n"
    "    2D prob in global coord: s, z, x, Fz, Fx, My, phi\n"
    "    3D prob in local coord:  s, z, x, y, T, Sn, Sb, Mt, Mn, Mb, B0, B1, B2, B3\n"
    "    3D prob in global coord: s, z, x, y, Fz, Fx, Fy, Mz, Mx, My, B0, B1, B2, B3\n";

// Writes a command-line message and the usage text; the caller ends with 1.
int usage(const char *msg)
{
    std::fprintf(stderr, "tabulor: %s\n\n", msg);
    std::fputs(usage_msg, stderr);
    return 1;
}

// One selected variable: its name and where its columns come from.
struct Selected {
    size_t q; // its row in the quantity table
    const char *name;
    const double *static_source;   // npoints values, or null
    const double *snapshot_source; // npoints values, refilled per snapshot, or null
    bool series;                   // has a time series (res->series[q], whose rows move as it grows)
};

// The row a word names in this run's kind of problem and frame; QUANTITY_COUNT for none.
size_t Named(const Result *res, const char *word) { return QuantityNamed(word, res->global != 0, res->twoD != 0); }

// Whether the variable of row q can be tabulated for this run.
bool Offered(const Result *res, size_t q)
{
    return QuantityStored(res, q) && !(res->global && QUANTITIES[q].turned && res->output_map[MAP_EULER] == 0);
}

/* After a word that names no variable: the names this run offers, and where
 * the word is a name of the other frame or of the other kind of problem,
 * what it is called here. */
void SuggestNames(const Result *res, const char *word)
{
    const bool global = res->global != 0, twoD = res->twoD != 0;
    std::string offered;
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        const char *name = QuantityName(q, global, twoD);
        if (name != nullptr && Offered(res, q))
            offered += (offered.empty() ? "" : ", ") + std::string(name);
    }
    error("this %s run offers, in the %s frame: %s", twoD ? "2D" : "3D", global ? "global" : "local",
          offered.c_str());
    const size_t other_frame = QuantityNamed(word, !global, twoD);
    // A hint offers only what this run can give.
    if (other_frame < QUANTITY_COUNT && !QuantityStored(res, other_frame))
        return;
    if (other_frame < QUANTITY_COUNT && !Offered(res, other_frame)) {
        error("%s is a local name, and this run, which stores no Euler parameters, cannot give it with -global", word);
        return;
    }
    if (other_frame < QUANTITY_COUNT) {
        error("%s is a %s name: %s %s", word, global ? "local" : "global", global ? "with -global it is" :
              "without -global it is", QuantityName(other_frame, global, twoD));
        return;
    }
    if (QuantityNamed(word, false, !twoD) < QUANTITY_COUNT || QuantityNamed(word, true, !twoD) < QUANTITY_COUNT)
        error("%s is a name of %s runs, and this run is %s", word, twoD ? "3D" : "2D", twoD ? "2D" : "3D");
}

/* The quantity row of a word, checked against the run's header: the name
 * exists in this kind of problem, its group is stored, and it can be
 * turned into the fixed frame when asked.  QUANTITY_COUNT after reporting
 * why not. */
size_t Match(const Result *res, const char *word)
{
    const size_t q = Named(res, word);
    if (q == QUANTITY_COUNT) {
        error("could not match variable name %s", word);
        SuggestNames(res, word);
        return QUANTITY_COUNT;
    }
    if (!QuantityStored(res, q)) {
        error("variable %s not stored in output file", word);
        return QUANTITY_COUNT;
    }
    // Forces, moments and velocities are turned into the fixed frame by the Euler parameters.
    if (!Offered(res, q)) {
        error("cannot rotate into global coordinates without Euler information");
        return QUANTITY_COUNT;
    }
    return q;
}

/* The sources of a selected variable, once the record's arrays exist.  The
 * static table shows the current values, which hold the static solution
 * until a snapshot is read, of every quantity the static section has. */
Selected Bind(const Result *res, size_t q)
{
    const Quantity &row = QUANTITIES[q];
    Selected v{q, QuantityName(q, res->global != 0, res->twoD != 0), nullptr, nullptr, false};
    if (row.has_static)
        v.static_source = res->current[q].get();
    if (row.dynamic) {
        v.snapshot_source = res->current[q].get();
        v.series = static_cast<bool>(res->series[q]);
    }
    return v;
}

/* Output of one table: cells are formatted into a large buffer and written
 * in big pieces to a file written aside (see outfile.h).  The first write
 * error is remembered and reported when the table is finished.
 *
 * The layout is the table's own.  Fixed width: every cell 14 characters
 * (see textcell.h), a line of names and a line of rules as the header.
 * CSV: cells joined by commas, one line of names as the header, values as
 * std::to_chars gives them without a format (the shortest text that reads
 * back to the same double; nan, inf, -inf). */
struct Table {
    static constexpr size_t BUFFER = size_t{1} << 20;
    const char *kind = "";
    bool in_use = false; // the run writes this table
    bool csv = false;    // comma-separated cells, one header line of names
    OutputFile file;
    std::unique_ptr<char[]> buf{new char[BUFFER]};
    size_t used = 0;
    bool mid_row = false; // a CSV cell is on the current line: the next one takes a comma
    int err = 0;          // errno of the first failed write

    void flush()
    {
        if (used > 0 && err == 0) {
            errno = 0;
            if (std::fwrite(buf.get(), 1, used, file.fp()) != used)
                err = errno != 0 ? errno : EIO;
        }
        used = 0;
    }
    void put(const char *s, size_t n)
    {
        if (used + n > BUFFER)
            flush();
        std::memcpy(buf.get() + used, s, n);
        used += n;
    }
    void printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void newline()
    {
        put("\n", 1);
        mid_row = false;
    }
    // The comma before a CSV cell that is not the first of its line.
    void separate()
    {
        if (mid_row)
            put(",", 1);
        mid_row = true;
    }
    void value(double v)
    {
        if (used + VALUE_CELL_MAX > BUFFER)
            flush();
        if (!csv) {
            used += FormatValueCell(buf.get() + used, v);
            return;
        }
        separate();
        took(std::to_chars(buf.get() + used, buf.get() + BUFFER, v));
    }
    // A count (a snapshot or node number) of a CSV row.
    void count(int n)
    {
        if (used + VALUE_CELL_MAX > BUFFER)
            flush();
        separate();
        took(std::to_chars(buf.get() + used, buf.get() + BUFFER, n));
    }
    /* Takes in the number std::to_chars has just written at the end of the
     * buffer.  Its room, VALUE_CELL_MAX bytes, is always enough (a shortest
     * double is at most 24 characters), but a failure would not go unseen:
     * it fails the table. */
    void took(std::to_chars_result r)
    {
        if (r.ec == std::errc())
            used = static_cast<size_t>(r.ptr - buf.get());
        else if (err == 0)
            err = EOVERFLOW;
    }
    void name(const char *n)
    {
        if (!csv) {
            printf("    %-3s       ", n);
            return;
        }
        separate();
        put(n, std::strlen(n));
    }
    // The heading of an output node's column of the time-series table.
    void node_name(const char *n, int node)
    {
        if (!csv) {
            printf("    %-3s(%3d)  ", n, node);
            return;
        }
        separate();
        printf("%s_%d", n, node);
    }
    // The line of rules under the names of a fixed-width header; none in CSV.
    void rules(int columns)
    {
        if (csv)
            return;
        for (int c = 0; c < columns; c++)
            put("------------  ", 14);
        newline();
    }

    // Begins the table in a temporary beside its target; false after reporting why.
    bool open(const OutputTarget &target)
    {
        std::string why;
        if (!file.Open(target, &why)) {
            error("could not open %s output file %s for writing: %s", kind, target.name.c_str(), why.c_str());
            return false;
        }
        in_use = true;
        return true;
    }
    // Writes out and closes the table, every step checked; the temporary
    // waits for Commit.  False after reporting why (the temporary is gone).
    bool finish()
    {
        flush();
        std::string why = err != 0 ? std::strerror(err) : "";
        if (err != 0)
            file.Abort();
        else if (file.Close(&why))
            return true;
        error("error writing %s output file %s: %s", kind, file.name().c_str(), why.c_str());
        return false;
    }
};

void Table::printf(const char *format, ...)
{
    char cell[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(cell, sizeof cell, format, ap);
    va_end(ap);
    if (n > 0)
        put(cell, std::min(static_cast<size_t>(n), sizeof cell - 1));
}

/* Name line and rule line over the columns that have a source.  A CSV
 * snapshot table, in long form, first names the columns that place each
 * row: the snapshot number, its time and the node number. */
void WriteHeader(Table *t, const std::vector<Selected> &vars, bool snapshot, int depth_ref)
{
    if (t->csv && snapshot)
        for (const char *place : {"snapshot", "t", "node"})
            t->name(place);
    int columns = 0;
    for (const Selected &v : vars) {
        if ((snapshot ? v.snapshot_source : v.static_source) == nullptr)
            continue;
        // A vertical coordinate that is a depth is headed "dep".
        t->name(depth_ref && v.q == QuantityOf(MAP_POSITIONS, 0) ? "dep" : v.name);
        columns++;
    }
    t->newline();
    t->rules(columns);
}

void WriteStatic(Table *t, const Result *res, const std::vector<Selected> &vars, bool header)
{
    if (header)
        WriteHeader(t, vars, false, res->depth_ref);
    for (int j = 0; j < res->npoints; j++) {
        for (const Selected &v : vars)
            if (v.static_source != nullptr)
                t->value(v.static_source[j]);
        t->newline();
    }
}

/* The block of snapshot k, in the current arrays, and the empty line after
 * it; in CSV each row begins with k, the snapshot's time and the node
 * number (from 1), and no empty line follows. */
void WriteSnapshot(Table *t, const Result *res, const std::vector<Selected> &vars, int k)
{
    const double time = static_cast<double>(k) * res->snap_dt;
    for (int j = 0; j < res->npoints; j++) {
        if (t->csv) {
            t->count(k);
            t->value(time);
            t->count(j + 1);
        }
        for (const Selected &v : vars)
            if (v.snapshot_source != nullptr)
                t->value(v.snapshot_source[j]);
        t->newline();
    }
    if (!t->csv)
        t->newline();
}

// One row per sample the file holds.
void WriteSeries(Table *t, const Result *res, const std::vector<Selected> &vars, bool header)
{
    if (header) {
        t->name("t");
        int columns = 0;
        for (int m = 0; m < res->num_output_nodes; m++)
            for (const Selected &v : vars)
                if (v.series) {
                    t->node_name(v.name, res->output_nodes[m]);
                    columns++;
                }
        t->newline();
        t->rules(columns + 1);
    }
    // The rows of each column, taken now that the series have all their samples.
    std::vector<double *const *> sources;
    for (const Selected &v : vars)
        if (v.series)
            sources.push_back(res->series[v.q].rows());
    for (int n = 0; n < res->samples_found; n++) {
        t->value(static_cast<double>(n) * res->sample_dt);
        for (int m = 0; m < res->num_output_nodes; m++)
            for (double *const *source : sources)
                t->value(source[m][n]);
        t->newline();
    }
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

// Reads the command line into set; a non-zero result is the exit status
// after a message.
int ReadCommandLine(int argc, char **argv, Settings &set)
{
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
    if (!ReportUnusedArgs(argc, argv,
                          {"-in", "-info", "+info", "-static", "-time", "-snap", "-variables", "-global", "+global",
                           "-totals", "+totals", "-lbs", "+lbs", "-header", "+header", "-ft", "+ft", "-salvage",
                           "+salvage", "-csv", "+csv"}))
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
        const size_t q = Match(res, word.c_str());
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
            error("no %s table written: the variables asked for (%s) have no %s", lacking[i][1], words.c_str(),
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
        error("no dynamic results available for conversion");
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

// What a results file holds, read with its records counted and not kept,
// on standard output.
void PrintInfo(const char *in_file, const Result *res, int ft)
{
    static const char *const groups[5] = {"positions", "velocities", "forces", "moments", "Euler parameters"};
    std::string stored;
    for (int g = 0; g < 5; g++)
        if (res->output_map[MAP_POSITIONS + g] != 0)
            stored += (stored.empty() ? "" : ", ") + std::string(groups[g]);
    std::printf("file:         %s\n", in_file);
    std::printf("title:        %s\n", Printable(res->title).c_str());
    std::printf("problem:      %s\n", res->twoD ? "2D" : "3D");
    std::printf("nodes:        %d", res->npoints);
    if (res->num_branch > 0) {
        std::printf(" (main line %d; %d branch%s, starting at node", res->main_points, res->num_branch,
                    res->num_branch == 1 ? "" : "es");
        for (int b = 0; b < res->num_branch; b++)
            std::printf(" %d", res->branch_starts[b]);
        std::printf(")");
    }
    std::printf("\n");
    if (res->depth_ref)
        std::printf("water depth:  %g %s (the vertical coordinate is a depth)\n", res->depth, ft ? "ft" : "m");
    else
        std::printf("water depth:  not stored\n");
    std::printf("stored:       %s\n", stored.empty() ? "arc length only" : stored.c_str());
    if (res->dynamic == 0) {
        std::printf("run:          static\n");
    } else {
        std::printf("run:          dynamic, %s buoy motion, %g s\n", res->dynamic == 2 ? "with" : "without",
                    res->duration);
        auto kind = [](const char *label, int found, int promised, double dt) {
            if (promised > 0)
                std::printf("%-14s%d of %d recorded, every %g s\n", label, found, promised, dt);
            else
                std::printf("%-14snone\n", label);
        };
        kind("samples:", res->samples_found, res->nsamples, res->sample_dt);
        if (res->num_output_nodes > 0) {
            std::printf("output nodes:");
            for (int n = 0; n < res->num_output_nodes; n++)
                std::printf(" %d", res->output_nodes[n]);
            std::printf("\n");
        }
        kind("snapshots:", res->frames_found, res->nsteps, res->snap_dt);
        kind("buoy motion:", res->buoy_found, res->nbuoy, res->buoy_dt);
    }
    const std::string missing = MissingRecords(res);
    std::printf("complete:     %s%s\n", missing.empty() ? "yes" : "no, ends early: ", missing.c_str());
}


} // namespace

namespace {

int Run(int argc, char **argv)
{
    if (bool written; AnswerHelpOrVersion(argc, argv, usage_msg, RESULTS_VERSION, &written))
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
    for (const std::string &line : SkippedRecords(res.get()))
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
    if (!CommitOutputs(std::span<OutputFile *const>(files, count), &why, &failed)) {
        error("could not write %s output file %s: %s", tables[failed]->kind, tables[failed]->file.name().c_str(),
              why.c_str());
        return 1;
    }
    if (!ending.empty()) {
        error("%s", ending.c_str());
        return 1;
    }
    return 0;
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
