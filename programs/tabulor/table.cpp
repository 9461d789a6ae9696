/*
 * table: the selected variables and the tables of their columns (see
 * table.h).
 *
 * A word is matched in the run's own kind of problem and frame; the other
 * frame and the other kind of problem are looked at just to say, after a
 * word that names nothing, what it is called here.  The cells of a table
 * are gathered in its buffer of a mebibyte, which goes to the file when the
 * next cell would not fit and when the table is finished.
 */
#include "table.h"

#include "errtxt.h"
#include "textcell.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
void SuggestNames(const Result *res, const char *in_file, const char *word)
{
    const bool global = res->global != 0, twoD = res->twoD != 0;
    std::string offered;
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        const char *name = QuantityName(q, global, twoD);
        if (name != nullptr && Offered(res, q))
            offered += (offered.empty() ? "" : ", ") + std::string(name);
    }
    error("%s: this %s run offers, in the %s frame: %s", in_file, twoD ? "2D" : "3D", global ? "global" : "local",
          offered.c_str());
    const size_t other_frame = QuantityNamed(word, !global, twoD);
    // A hint offers only what this run can give.
    if (other_frame < QUANTITY_COUNT && !QuantityStored(res, other_frame))
        return;
    if (other_frame < QUANTITY_COUNT && !Offered(res, other_frame)) {
        error("%s: %s is a local name, and this run, which stores no Euler parameters, cannot give it with -global",
              in_file, word);
        return;
    }
    if (other_frame < QUANTITY_COUNT) {
        error("%s: %s is a %s name: %s %s", in_file, word, global ? "local" : "global", global ? "with -global it is" :
              "without -global it is", QuantityName(other_frame, global, twoD));
        return;
    }
    if (QuantityNamed(word, false, !twoD) < QUANTITY_COUNT || QuantityNamed(word, true, !twoD) < QUANTITY_COUNT)
        error("%s: %s is a name of %s runs, and this run is %s", in_file, word, twoD ? "3D" : "2D", twoD ? "2D" : "3D");
}

} // namespace

size_t Match(const Result *res, const char *in_file, const char *word)
{
    const size_t q = Named(res, word);
    if (q == QUANTITY_COUNT) {
        error("%s: could not match variable name %s", in_file, word);
        SuggestNames(res, in_file, word);
        return QUANTITY_COUNT;
    }
    if (!QuantityStored(res, q)) {
        error("%s: variable %s not stored in output file", in_file, word);
        return QUANTITY_COUNT;
    }
    // Forces, moments and velocities are turned into the fixed frame by the Euler parameters.
    if (!Offered(res, q)) {
        error("%s: cannot rotate into global coordinates without Euler information", in_file);
        return QUANTITY_COUNT;
    }
    return q;
}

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

void Table::flush()
{
    if (used > 0 && err == 0) {
        errno = 0;
        if (std::fwrite(buf.get(), 1, used, file.fp()) != used)
            err = errno != 0 ? errno : EIO;
    }
    used = 0;
}

void Table::put(const char *s, size_t n)
{
    if (used + n > BUFFER)
        flush();
    std::memcpy(buf.get() + used, s, n);
    used += n;
}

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

void Table::newline()
{
    put("\n", 1);
    mid_row = false;
}

void Table::separate()
{
    if (mid_row)
        put(",", 1);
    mid_row = true;
}

void Table::value(double v)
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

void Table::count(int n)
{
    if (used + VALUE_CELL_MAX > BUFFER)
        flush();
    separate();
    took(std::to_chars(buf.get() + used, buf.get() + BUFFER, n));
}

void Table::took(std::to_chars_result r)
{
    if (r.ec == std::errc())
        used = static_cast<size_t>(r.ptr - buf.get());
    else if (err == 0)
        err = EOVERFLOW;
}

void Table::name(const char *n)
{
    if (!csv) {
        printf("    %-3s       ", n);
        return;
    }
    separate();
    put(n, std::strlen(n));
}

void Table::node_name(const char *n, int node)
{
    if (!csv) {
        printf("    %-3s(%3d)  ", n, node);
        return;
    }
    separate();
    printf("%s_%d", n, node);
}

void Table::rules(int columns)
{
    if (csv)
        return;
    for (int c = 0; c < columns; c++)
        put("------------  ", 14);
    newline();
}

bool Table::open(const OutputTarget &target)
{
    std::string why;
    if (!file.Open(target, &why)) {
        error("could not open %s output file %s for writing: %s", kind, target.name.c_str(), why.c_str());
        return false;
    }
    in_use = true;
    return true;
}

bool Table::finish()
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
        t->name(depth_ref && v.q == VERTICAL ? "dep" : v.name);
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
