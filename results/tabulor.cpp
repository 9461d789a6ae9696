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
#include "results.h"
#include "textcell.h"

#include <algorithm>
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

[[noreturn]] void usage(const char *msg)
{
    std::fprintf(stderr, "tabulor: %s\n\n", msg);
    std::fputs(usage_msg, stderr);
    std::exit(1);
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

Selected Select(const Result *res, const char *const *names, const char *word)
{
    int position = -1;
    for (int p = 0; p < POSITIONS && position < 0; p++)
        if (names[p] != nullptr && std::strcmp(names[p], word) == 0)
            position = p;
    if (position < 0)
        Fatal("could not match variable name %s", word);
    if (position != 0 && res->output_map[variable_group[position]] == 0)
        Fatal("variable %s not stored in output file", names[position]);
    // Forces, moments and velocities are turned into the fixed frame by the Euler parameters.
    if (res->global && position >= 4 && position <= 12 && res->output_map[MAP_EULER] == 0)
        Fatal("cannot rotate into global coordinates without Euler information");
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
 * in big pieces.  Write errors are remembered and reported on close. */
struct Table {
    static constexpr size_t BUFFER = size_t{1} << 20;
    FILE *fp = nullptr;
    const char *kind = "";
    std::unique_ptr<char[]> buf{new char[BUFFER]};
    size_t used = 0;
    bool failed = false;

    void flush()
    {
        if (used > 0 && std::fwrite(buf.get(), 1, used, fp) != used)
            failed = true;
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
    // Closes the file; false (after a message) when anything failed.
    bool close()
    {
        flush();
        bool ok = !failed && !std::ferror(fp);
        if (std::fclose(fp) != 0)
            ok = false;
        fp = nullptr;
        if (!ok)
            error("error writing %s output file", kind);
        return ok;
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

void OpenTable(Table *t, const char *path, const char *kind)
{
    t->kind = kind;
    t->fp = std::fopen(path, "w");
    if (t->fp == nullptr)
        Fatal("could not open %s output file %s for writing", kind, path);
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

/* One block per snapshot.  Returns false after the first snapshot that could
 * not be read (the reader has said why); the blocks before it stay. */
bool WriteSnapshots(Table *t, Result *res, const std::vector<Selected> &vars, bool header, int totals, int lbs,
                    int ft)
{
    if (header)
        WriteHeader(t, vars, true, res->depth_ref);
    for (int k = 0; k < res->nsteps; k++) {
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
    for (int n = 0; n < res->nsamples; n++) {
        t->value(static_cast<double>(n) * res->sample_dt);
        for (int m = 0; m < res->num_output_nodes; m++)
            for (const Selected &v : vars)
                if (v.series_source != nullptr)
                    t->value(v.series_source[m][n]);
        t->newline();
    }
}

} // namespace

// The command line's settings; the option readers' copies are released with it.
struct Settings {
    char *in_file = nullptr, *static_file = nullptr, *time_file = nullptr, *snap_file = nullptr;
    char **words = nullptr;
    int nwords = 0;
    int global = 0, totals = 0, lbs = 0, header = 1, ft = 0;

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

int main(int argc, char **argv)
{
    SetProgramName("tabulor");

    Settings set;
    char *&in_file = set.in_file, *&static_file = set.static_file, *&time_file = set.time_file,
         *&snap_file = set.snap_file;
    int &global = set.global, &totals = set.totals, &lbs = set.lbs, &header = set.header, &ft = set.ft;

    if (GetSoloStringOption(argc, argv, "in", &in_file) < 1)
        usage("must specify an input file (-in)");
    struct {
        const char *name;
        char **path;
        const char *message;
    } outputs[] = {
        {"static", &static_file, "error in static output file option"},
        {"time", &time_file, "error in time output file option"},
        {"snap", &snap_file, "error in snap output file option"},
    };
    for (auto &o : outputs) {
        if (GetSoloStringOption(argc, argv, o.name, o.path) < 0)
            usage(o.message);
        if (*o.path != nullptr && std::strcmp(*o.path, in_file) == 0)
            usage("input and output file names must be different");
    }
    const int nwords = set.nwords = GetStringOption(argc, argv, "variables", &set.words);
    if (nwords < 1)
        usage("must specify a list of variables to tabulate");
    struct {
        const char *name;
        int *flag;
        const char *message;
    } booleans[] = {
        {"global", &global, "error in global boolean option"},
        {"totals", &totals, "error in totals boolean option"},
        {"lbs", &lbs, "error in lbs boolean option"},
        {"header", &header, "error in header boolean option"},
        {"ft", &ft, "error in ft boolean option"},
    };
    for (auto &b : booleans)
        if (GetBooleanOption(argc, argv, b.name, b.flag) < 0)
            usage(b.message);

    if (static_file == nullptr && time_file == nullptr && snap_file == nullptr) {
        std::fputs("tabulor: must specify at least one kind of output file\n", stderr);
        return 1;
    }

    gzFile in = gzopen(in_file, "rb");
    if (in == nullptr) {
        std::fputs("tabulor: could not open input file for reading\n", stderr);
        return 1;
    }
    // An output that is the input under another name (a link, "./name")
    // would empty it before its snapshots are read.
    struct stat input;
    if (stat(in_file, &input) == 0) {
        for (const char *path : {static_file, time_file, snap_file}) {
            struct stat st;
            if (path != nullptr && stat(path, &st) == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino) {
                error("input and output are the same file: %s", path);
                (void)gzclose(in); // only read from
                return 1;
            }
        }
    }
    Result *res = ReadResultsFile(in, global, totals, lbs, ft);
    if (res == nullptr) {
        gzclose(in);
        return 1;
    }

    Table static_table, time_table, snap_table;
    if (static_file != nullptr)
        OpenTable(&static_table, static_file, "static");
    if (time_file != nullptr && res->sample_dt != 0)
        OpenTable(&time_table, time_file, "time");
    if (snap_file != nullptr && res->snap_dt != 0)
        OpenTable(&snap_table, snap_file, "snap");

    const char *const *names = global ? (res->twoD ? global2D_names : global3D_names)
                                      : (res->twoD ? local2D_names : local3D_names);
    std::vector<Selected> vars;
    for (int w = 0; w < nwords; w++)
        vars.push_back(Select(res, names, set.words[w]));

    int status = 0;
    if (static_table.fp != nullptr) {
        WriteStatic(&static_table, res, vars, header != 0);
        if (!static_table.close())
            status = 1;
    }
    if (res->dynamic == 0) {
        if (snap_table.fp != nullptr || time_table.fp != nullptr)
            Fatal("tabulor: no dynamic results available for conversion");
    } else if (snap_table.fp != nullptr) {
        if (!WriteSnapshots(&snap_table, res, vars, header != 0, totals, lbs, ft))
            status = 1;
        if (!snap_table.close())
            status = 1;
    }
    if (time_table.fp != nullptr) {
        WriteSeries(&time_table, res, vars, header != 0);
        if (!time_table.close())
            status = 1;
    }

    gzclose(in);
    FreeResult(res);
    return status;
}
