/*
 * matwriter: one MAT-file being written, whatever its format.
 *
 * A conversion reads its results file once and writes as it reads, so a
 * writer is driven by the reader's progress, a step at each stage:
 *
 *   Open           the file is created aside (outfile.h) and the static
 *                  variables are written; a static run has nothing more;
 *   BeginDynamic   the dynamic header has been read: the shape of every
 *                  dynamic variable is known but for the counts of records,
 *                  which the header promises and the input's size bounds,
 *                  and the writer lays the dynamic variables out;
 *   Frame          snapshot k is in the record's current arrays, handed over
 *                  as the reader passes it (in order, each once);
 *   FinishDynamic  the reading is done: the time series and the buoy motion
 *                  are in the record, and the counts of records found known;
 *   Commit         the complete file takes its name, told how the run
 *                  ended;
 *   Abort          the file is given up and its name keeps what it held.
 *
 * A static run goes Open, Commit; a dynamic one Open, BeginDynamic, Frame
 * for each snapshot found, FinishDynamic, Commit.  Every step returns false
 * once the conversion cannot go on, after reporting why in one line; the
 * caller then calls no other step, and the file is given up by Abort or by
 * the writer's destructor, which gives up a file never committed.
 *
 * Which variables a run becomes (names, order, shapes, where the elements
 * are) is variables.h's; a writer decides only how they are laid out in its
 * file.  Each format is one implementation of this class in files of its
 * own (level4.h, level73.h), made through the table of formats (formats.h).
 * What the formats share is here: opening the output aside and committing
 * it, with their messages; and in framebatch.h: the gathering of snapshot
 * frames into batches.
 */
#pragma once

#include "outfile.h"
#include "results.h"
#include "variables.h"

#include <optional>
#include <vector>

// What a writer is told once the dynamic header has been read.
struct DynamicPlan {
    int global = 0;              // the names are those of the fixed frame
    bool series = false;         // the run has time series at output nodes
    bool snapshots = false;      // the run has snapshots
    Counts promised;             // records the header promises (none of a kind the run lacks)
    std::optional<Counts> bound; // the most records the rest of the input can hold; none when its size is not known
};

class MatWriter {
  public:
    MatWriter() = default;
    MatWriter(const MatWriter &) = delete;
    MatWriter &operator=(const MatWriter &) = delete;
    // Each implementation's destructor gives up a file never committed.
    virtual ~MatWriter() = default;

    /* Creates the file aside for `target` and writes the static variables
     * of the run converted as `facts` say (facts.source is the name messages
     * give; a format that describes itself records the rest). */
    virtual bool Open(const OutputTarget &target, const RunFacts &facts, std::vector<Variable> statics) = 0;
    // Lays out the dynamic variables once the dynamic header is read.
    virtual bool BeginDynamic(const Result *res, const DynamicPlan &plan) = 0;
    // Takes snapshot frame k from the record's current arrays.
    virtual bool Frame(const Result *res, int k) = 0;
    // After the reading: the dynamic variables with the counts found.
    virtual bool FinishDynamic(const Result *res, const Counts &found) = 0;
    /* Completes the file and gives it its name.  `ending` is the line that
     * says how a run cut short ended, empty for a whole run. */
    virtual bool Commit(const std::string &ending) = 0;
    // Gives the file up: nothing is left of it, and its name keeps what it
    // held.  Nothing to do after a Commit.
    virtual void Abort() = 0;
};

/* What a format's module (formats.h) defines: a new writer for one
 * conversion, owned by the caller; null when memory cannot be had. */
extern "C" MatWriter *ArrayorMakeWriter(bool compress);

// Creates the output aside for `target`; false after reporting why.
bool OpenAside(OutputFile &file, const OutputTarget &target, OutputFile::Aside aside = OutputFile::Aside::unnamed);

// Closes the output and gives it its name; false after reporting why.
bool CommitAside(OutputFile &file);
