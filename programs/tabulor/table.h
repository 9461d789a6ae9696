/*
 * table: the tables tabulor writes, and the variables whose columns they
 * hold.
 *
 * A word of the command line names a variable as the quantity table does
 * (quantity.h), in this run's kind of problem (2D or 3D) and frame (local,
 * or global with -global).  Match checks the word against the file's header
 * before any data is read, and after a word that names nothing says what
 * the run offers and what the word is called here; Bind then finds the
 * variable's columns once the record's arrays exist: its static values, its
 * snapshot values and its time series, each where the run has them.  A
 * table has a column for every selected variable that has a source for it.
 *
 * With -csv the same columns are written as comma-separated values under
 * one row of names, each value the shortest text that reads back to the
 * same double; the snapshot table is then in long form, each node row led
 * by its snapshot number, time and node number.  Which columns a table has,
 * and everything else, is the same in both layouts: the Table that writes
 * the cells is the only part that knows the layout.
 */
#pragma once

#include "outfile.h"
#include "results.h"

#include <charconv>
#include <cstddef>
#include <memory>
#include <vector>

// One selected variable: its name and where its columns come from.
struct Selected {
    size_t q; // its row in the quantity table
    const char *name;
    const double *static_source;   // npoints values, or null
    const double *snapshot_source; // npoints values, refilled per snapshot, or null
    bool series;                   // has a time series (res->series[q], whose rows move as it grows)
};

/* The quantity row of a word, checked against the run's header: the name
 * exists in this kind of problem, its group is stored, and it can be
 * turned into the fixed frame when asked.  QUANTITY_COUNT after reporting
 * why not. */
size_t Match(const Result *res, const char *in_file, const char *word);

/* The sources of a selected variable, once the record's arrays exist.  The
 * static table shows the current values, which hold the static solution
 * until a snapshot is read, of every quantity the static section has. */
Selected Bind(const Result *res, size_t q);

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

    void flush();
    void put(const char *s, size_t n);
    void printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void newline();
    // The comma before a CSV cell that is not the first of its line.
    void separate();
    void value(double v);
    // A count (a snapshot or node number) of a CSV row.
    void count(int n);
    /* Takes in the number std::to_chars has just written at the end of the
     * buffer.  Its room, VALUE_CELL_MAX bytes, is always enough (a shortest
     * double is at most 24 characters), but a failure would not go unseen:
     * it fails the table. */
    void took(std::to_chars_result r);
    void name(const char *n);
    // The heading of an output node's column of the time-series table.
    void node_name(const char *n, int node);
    // The line of rules under the names of a fixed-width header; none in CSV.
    void rules(int columns);

    // Begins the table in a temporary beside its target; false after reporting why.
    bool open(const OutputTarget &target);
    // Writes out and closes the table, every step checked; the temporary
    // waits for Commit.  False after reporting why (the temporary is gone).
    bool finish();
};

/* Name line and rule line over the columns that have a source.  A CSV
 * snapshot table, in long form, first names the columns that place each
 * row: the snapshot number, its time and the node number. */
void WriteHeader(Table *t, const std::vector<Selected> &vars, bool snapshot, int depth_ref);

// The static table: its header when asked for, then one row per node.
void WriteStatic(Table *t, const Result *res, const std::vector<Selected> &vars, bool header);

/* The block of snapshot k, in the current arrays, and the empty line after
 * it; in CSV each row begins with k, the snapshot's time and the node
 * number (from 1), and no empty line follows. */
void WriteSnapshot(Table *t, const Result *res, const std::vector<Selected> &vars, int k);

// One row per sample the file holds.
void WriteSeries(Table *t, const Result *res, const std::vector<Selected> &vars, bool header);
