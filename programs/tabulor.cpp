/*
 * tabulor: fixed-width text tables from a tether results file.
 *
 * For a list of variables named on the command line it writes up to three
 * tables: the static solution (one row per node), the snapshots of a dynamic
 * run (one block of node rows per snapshot) and the time series of the
 * output nodes (one row per sample).  Units and the form of dynamic values
 * (changes or totals) are chosen by the reader; this program only selects
 * columns and formats them.
 */
#include "errtxt.h"
#include "options.h"
#include "outfile.h"
#include "results.h"
#include "textcell.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

constexpr int POSITIONS = 17;

// Variable names at each table position; null where the problem has none.
const char *const local2D_names[POSITIONS] = {"s", "z", "x", nullptr, "u", "v", nullptr, "T", "Sn",
                                              nullptr, nullptr, nullptr, "Mb", "phi", nullptr, nullptr, nullptr};
const char *const global2D_names[POSITIONS] = {"s", "z", "x", nullptr, "W", "U", nullptr, "Fz", "Fx",
                                               nullptr, nullptr, nullptr, "My", "phi", nullptr, nullptr, nullptr};
const char *const local3D_names[POSITIONS] = {"s", "z", "x", "y", "u", "v", "w", "T", "Sn",
                                              "Sb", "Mt", "Mn", "Mb", "B0", "B1", "B2", "B3"};
const char *const global3D_names[POSITIONS] = {"s", "z", "x", "y", "W", "U", "V", "Fz", "Fx",
                                               "Fy", "Mz", "Mx", "My", "B0", "B1", "B2", "B3"};

// Output-map group of each position (0: always present).
const int variable_group[POSITIONS] = {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5};

// One selected variable: its name and where its columns come from.
struct Selected {
    int position;
    const char *name;
    const double *static_source;   // npoints values, or null
    const double *snapshot_source; // npoints values, refilled per snapshot, or null
    double *const *series_source;  // [output node][sample], or null
};

// The per-node array of a position (current values) and its time series.
const double *NodeArray(const Result *res, int position)
{
    switch (position) {
    case 0: return res->s;
    case 1: return res->y;
    case 2: return res->x;
    case 3: return res->z;
    case 4: case 5: case 6: return res->velocity[position - 4];
    case 7: case 8: case 9: return res->force[position - 7];
    case 10: case 11: case 12: return res->moment[position - 10];
    default: return res->beta[position - 13];
    }
}

double *const *SeriesArray(const Result *res, int position)
{
    switch (position) {
    case 0: return nullptr;
    case 1: return res->y_t;
    case 2: return res->x_t;
    case 3: return res->z_t;
    case 4: case 5: case 6: return res->velocity_t[position - 4];
    case 7: case 8: case 9: return res->force_t[position - 7];
    case 10: case 11: case 12: return res->moment_t[position - 10];
    default: return res->beta_t[position - 13];
    }
}

// The name table of a kind of problem in a frame.
const char *const *Names(bool global, bool twoD)
{
    return global ? (twoD ? global2D_names : global3D_names) : (twoD ? local2D_names : local3D_names);
}

const char *const *NameTable(const Result *res) { return Names(res->global != 0, res->twoD != 0); }

// The position of a word in a name table; -1 when it is none of its names.
int Position(const char *const *names, const char *word)
{
    for (int p = 0; p < POSITIONS; p++)
        if (names[p] != nullptr && std::strcmp(names[p], word) == 0)
            return p;
    return -1;
}

// Whether the variable at a position can be tabulated for this run.
bool Offered(const Result *res, int position)
{
    const bool turned = position >= 4 && position <= 12;
    return position == 0 || (res->output_map[variable_group[position]] != 0 &&
                             !(res->global && turned && res->output_map[MAP_EULER] == 0));
}

/* After a word that names no variable: the names this run offers, and where
 * the word is a name of the other frame or of the other kind of problem,
 * what it is called here. */
void SuggestNames(const Result *res, const char *word)
{
    const bool global = res->global != 0, twoD = res->twoD != 0;
    const char *const *names = Names(global, twoD);
    std::string offered;
    for (int p = 0; p < POSITIONS; p++)
        if (names[p] != nullptr && Offered(res, p))
            offered += (offered.empty() ? "" : ", ") + std::string(names[p]);
    error("this %s run offers, in the %s frame: %s", twoD ? "2D" : "3D", global ? "global" : "local",
          offered.c_str());
    const int other_frame = Position(Names(!global, twoD), word);
    if (other_frame >= 0 && names[other_frame] != nullptr) {
        error("%s is a %s name: %s %s", word, global ? "local" : "global", global ? "with -global it is" :
              "without -global it is", names[other_frame]);
        return;
    }
    if (Position(Names(false, !twoD), word) >= 0 || Position(Names(true, !twoD), word) >= 0)
        error("%s is a name of %s runs, and this run is %s", word, twoD ? "3D" : "2D", twoD ? "2D" : "3D");
}

/* The table position of a word, checked against the run's header: the
 * name exists in this kind of problem, its group is stored, and it can be
 * turned into the fixed frame when asked.  -1 after reporting why not. */
int Match(const Result *res, const char *word)
{
    const char *const *names = NameTable(res);
    const int position = Position(names, word);
    if (position < 0) {
        error("could not match variable name %s", word);
        SuggestNames(res, word);
        return -1;
    }
    if (position != 0 && res->output_map[variable_group[position]] == 0) {
        error("variable %s not stored in output file", names[position]);
        return -1;
    }
    // Forces, moments and velocities are turned into the fixed frame by the Euler parameters.
    if (!Offered(res, position)) {
        error("cannot rotate into global coordinates without Euler information");
        return -1;
    }
    return position;
}

// The sources of a selected variable, once the record's arrays exist.
Selected Bind(const Result *res, const char *const *names, int position)
{
    Selected v{position, names[position], nullptr, nullptr, nullptr};
    const bool velocity = position >= 4 && position <= 6;
    if (!velocity)
        v.static_source = NodeArray(res, position);
    if (position != 0) {
        v.snapshot_source = NodeArray(res, position);
        v.series_source = SeriesArray(res, position);
    }
    return v;
}

/* Output of one table: cells are formatted into a large buffer and written
 * in big pieces to a file written aside (see outfile.h).  The first write
 * error is remembered and reported when the table is finished. */
struct Table {
    static constexpr size_t BUFFER = size_t{1} << 20;
    const char *kind = "";
    bool in_use = false; // the run writes this table
    OutputFile file;
    std::unique_ptr<char[]> buf{new char[BUFFER]};
    size_t used = 0;
    int err = 0; // errno of the first failed write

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
    void newline() { put("\n", 1); }
    void value(double v)
    {
        if (used + VALUE_CELL_MAX > BUFFER)
            flush();
        used += FormatValueCell(buf.get() + used, v);
    }
    void name(const char *n) { printf("    %-3s       ", n); }
    void rule() { put("------------  ", 14); }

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

// Name line and rule line over the columns that have a source.
void WriteHeader(Table *t, const std::vector<Selected> &vars, bool snapshot, int depth_ref)
{
    int columns = 0;
    for (const Selected &v : vars) {
        if ((snapshot ? v.snapshot_source : v.static_source) == nullptr)
            continue;
        t->name(depth_ref && std::strcmp(v.name, "z") == 0 ? "dep" : v.name);
        columns++;
    }
    t->newline();
    for (int c = 0; c < columns; c++)
        t->rule();
    t->newline();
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

/* One block per snapshot the file holds.  Returns false after a snapshot
 * that could not be read back (the reader has said why). */
bool WriteSnapshots(Table *t, Result *res, const std::vector<Selected> &vars, bool header, int totals, int lbs,
                    int ft)
{
    if (header)
        WriteHeader(t, vars, true, res->depth_ref);
    for (int k = 0; k < res->frames_found; k++) {
        if (ReadResultSnapshot(res, k, totals, lbs, ft) != 0)
            return false;
        for (int j = 0; j < res->npoints; j++) {
            for (const Selected &v : vars)
                if (v.snapshot_source != nullptr)
                    t->value(v.snapshot_source[j]);
            t->newline();
        }
        t->newline();
    }
    return true;
}

// One row per sample the file holds.
void WriteSeries(Table *t, const Result *res, const std::vector<Selected> &vars, bool header)
{
    if (header) {
        t->name("t");
        int columns = 0;
        for (int m = 0; m < res->num_output_nodes; m++)
            for (const Selected &v : vars)
                if (v.series_source != nullptr) {
                    t->printf("    %-3s(%3d)  ", v.name, res->output_nodes[m]);
                    columns++;
                }
        t->newline();
        for (int c = 0; c <= columns; c++)
            t->rule();
        t->newline();
    }
    for (int n = 0; n < res->samples_found; n++) {
        t->value(static_cast<double>(n) * res->sample_dt);
        for (int m = 0; m < res->num_output_nodes; m++)
            for (const Selected &v : vars)
                if (v.series_source != nullptr)
                    t->value(v.series_source[m][n]);
        t->newline();
    }
}

// The command line's settings; the option readers' copies are released with it.
struct Settings {
    char *in_file = nullptr, *static_file = nullptr, *time_file = nullptr, *snap_file = nullptr;
    char **words = nullptr;
    int nwords = 0;
    int global = 0, totals = 0, lbs = 0, header = 1, ft = 0;
    int info = 0; // print what the results file holds instead of tables

    Settings() = default;
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
    ~Settings()
    {
        FreeStringList(words, nwords);
        for (char *p : {in_file, static_file, time_file, snap_file})
            delete[] p;
    }
};

// Reads the command line into set; a non-zero result is the exit status
// after a message.
int ReadCommandLine(int argc, char **argv, Settings &set)
{
    if (GetSoloStringOption(argc, argv, "in", &set.in_file) < 1) {
        char **inputs = nullptr;
        const int n = GetStringOption(argc, argv, "in", &inputs);
        FreeStringList(inputs, n);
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
        char **path;
        const char *message;
    } outputs[] = {
        {"static", &set.static_file, "error in static output file option"},
        {"time", &set.time_file, "error in time output file option"},
        {"snap", &set.snap_file, "error in snap output file option"},
    };
    for (const auto &o : outputs) {
        if (GetSoloStringOption(argc, argv, o.name, o.path) < 0)
            return usage(o.message);
        if (*o.path != nullptr && std::strcmp(*o.path, set.in_file) == 0)
            return usage("input and output file names must be different");
    }
    set.nwords = GetStringOption(argc, argv, "variables", &set.words);
    if (set.nwords < 0 || (set.nwords == 0 && !set.info))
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
    };
    for (const auto &b : booleans)
        if (GetBooleanOption(argc, argv, b.name, b.flag) < 0)
            return usage(b.message);
    WarnUnusedArgs(argc, argv,
                   {"-in", "-info", "+info", "-static", "-time", "-snap", "-variables", "-global", "+global", "-totals",
                    "+totals", "-lbs", "+lbs", "-header", "+header", "-ft", "+ft"});
    if (set.info)
        return 0;
    if (set.static_file == nullptr && set.time_file == nullptr && set.snap_file == nullptr) {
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

// What the reader's header callback needs to check the variable words.
struct Words {
    char **words;
    int nwords;
    std::vector<int> positions;
};

// Called by the reader once the header is read: every word must name a
// variable this run stores, before the data is read.
int CheckWords(Result *res, void *arg)
{
    Words &w = *static_cast<Words *>(arg);
    for (int i = 0; i < w.nwords; i++) {
        const int position = Match(res, w.words[i]);
        if (position < 0)
            return 1;
        w.positions.push_back(position);
    }
    return 0;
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
    std::printf("title:        %s\n", Printable({res->title, static_cast<size_t>(res->title_length)}).c_str());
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

int main(int argc, char **argv)
{
    SetProgramName("tabulor");
    CatchSignalsForOutputs();

    if (bool written; AnswerHelpOrVersion(argc, argv, usage_msg, RESULTS_VERSION, &written))
        return written ? 0 : 1;
    Settings set;
    if (int status = ReadCommandLine(argc, argv, set); status != 0)
        return status;
    Output outputs[3] = {{"static", set.static_file, {}}, {"time", set.time_file, {}}, {"snap", set.snap_file, {}}};
    if (!set.info && !CheckOutputs(set.in_file, outputs))
        return 1;

    struct stat st;
    std::unique_ptr<gzFile_s, GzCloser> in(OpenResultsFile(set.in_file, &st));
    if (!in) {
        error("could not open input file for reading: %s: %s", set.in_file, std::strerror(errno));
        return 1;
    }
    SetResultsName(set.in_file);
    Words words{set.words, set.nwords, {}};
    FrameHook hook{set.totals, nullptr, nullptr, &words, set.info ? nullptr : CheckWords};
    hook.count_only = set.info != 0;
    std::unique_ptr<Result, ResultFreer> res(
        ReadResultsFileHooked(in.get(), set.global, set.totals, set.lbs, set.ft, &hook));
    if (!res)
        return 1; // the reader, or the check of the words, has said why
    if (set.info) {
        PrintInfo(set.in_file, res.get(), set.ft);
        return StandardOutputWritten() ? 0 : 1;
    }
    std::vector<Selected> vars;
    for (int position : words.positions)
        vars.push_back(Bind(res.get(), NameTable(res.get()), position));

    /* The tables are written aside and committed together at the end, so a
     * failure anywhere leaves every output name as it was.  A dynamic table
     * is made only when the run has its kind of data. */
    Table tables[3];
    const bool wanted[3] = {true, res->sample_dt != 0, res->snap_dt != 0};
    const char *const lacking[3][2] = {{"", ""}, {"time series", "time-series"}, {"snapshots", "snapshot"}};
    for (int i = 0; i < 3; i++) {
        tables[i].kind = outputs[i].kind;
        if (outputs[i].name != nullptr && !wanted[i])
            error("%s holds no %s; no %s table written", set.in_file, lacking[i][0], lacking[i][1]);
        if (outputs[i].name != nullptr && wanted[i] && !tables[i].open(outputs[i].target))
            return 1;
    }
    Table &static_table = tables[0], &time_table = tables[1], &snap_table = tables[2];
    const bool header = set.header != 0;

    if (static_table.in_use) {
        WriteStatic(&static_table, res.get(), vars, header);
        if (!static_table.finish())
            return 1;
    }
    if (res->dynamic == 0 && (snap_table.in_use || time_table.in_use)) {
        error("no dynamic results available for conversion");
        return 1;
    }
    if (snap_table.in_use) {
        if (!WriteSnapshots(&snap_table, res.get(), vars, header, set.totals, set.lbs, set.ft) ||
            !snap_table.finish())
            return 1;
    }
    if (time_table.in_use) {
        WriteSeries(&time_table, res.get(), vars, header);
        if (!time_table.finish())
            return 1;
    }
    for (Table &t : tables) {
        std::string why;
        if (t.in_use && !t.file.Commit(&why)) {
            error("could not write %s output file %s: %s", t.kind, t.file.name().c_str(), why.c_str());
            return 1;
        }
    }

    // A run cut short gives what it holds, and says so.
    const std::string missing = MissingRecords(res.get());
    if (!missing.empty()) {
        error("%s ends early: %s", set.in_file, missing.c_str());
        return 1;
    }
    return 0;
}
