/*
 * records: per-node values in and out of a Result, by the quantity table;
 * private to the library.
 *
 * A static record is the arc length and then every stored quantity the
 * static section has; a dynamic record is every stored quantity the
 * dynamic records have, in table order (quantity.h).  Values are converted
 * to the caller's units as they are stored, and dynamic values are put in
 * the form the caller asked for: whole values (totals 1) or changes from the
 * static solution (totals 0).
 */
#pragma once

#include "results.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>

/* What a record keeps of its reading: the input it was read from (the
 * caller's, who closes it, and whether it is still open), the units its
 * values were read in, and the scratch space of one frame. */
struct ReadingState {
    ResultsInput *source = nullptr;
    std::shared_ptr<const bool> source_open; // false once the caller has closed source
    bool lbs = false, ft = false;
    std::string name;   // what the messages about the file carry
    std::string reason; // why the last snapshot read failed; "" when it did not
    unsigned long long memory_limit = 0; // the reading's own; 0 for the default
    Doubles frame_buffer;
};

namespace detail {

struct Factors {
    double length; // metres per output length unit
    double force;  // newtons per output force unit
    // SI units: values are kept as they are (dividing by one changes no bit).
    bool si() const { return length == 1 && force == 1; }
};

Factors UnitFactors(int lbs, int ft);

// Whether a group is in this run's records (for a row, QuantityStored).
bool Stored(const Result *res, int group);

// Whether row q keeps a static array (the arc length is only current).
bool KeepsStatic(size_t q);

// A value of the static section in the caller's units.
double FromStatic(double v, Unit unit, const Factors &f);

/* Turns a local vector into the fixed frame with Euler parameters b.  In two
 * dimensions the plane's components 0 and 1 turn by the angle b[0]; the
 * out-of-plane component 2 is unchanged by an in-plane rotation. */
void ToFixed(const double b[4], int twoD, double v[3]);

// Values per node in a static record, the arc length not counted, and in a
// dynamic record.
int StaticValues(const Result *res);
int DynamicValues(const Result *res);

// The rows a dynamic record holds, in the record's order.
struct RecordRows {
    std::array<size_t, QUANTITY_COUNT> q{};
    size_t count = 0;
    size_t euler = 0; // place of the first Euler parameter, when the record has them
};

RecordRows DynamicRows(const Result *res);

/* Where the values of one dynamic record go: the value of row q lands at
 * at[q][i], for the i given to StoreRecord. */
struct Destinations {
    std::array<double *, QUANTITY_COUNT> at{};
};

// Sample j of output node n: one place in each time series (i 0).
Destinations SampleDestinations(const Result *res, int n, int j);

/* Stores the values v of one dynamic record (node `node`, as read from the
 * file) at the destinations, in the form asked for by totals. */
void StoreRecord(const Result *res, const RecordRows &rows, const double *v, size_t i, size_t node, int totals,
                 const Factors &f, const Destinations &d);

/* The scratch space of one frame, taken on first use; null after reporting
 * that the memory cannot be had. */
double *FrameBuffer(Result *res);

/* Stores the first `nodes` node records of the frame buffer (as read from the
 * file) into the current arrays, in the form asked for by totals. */
void StoreFrame(Result *res, size_t nodes, int totals, const Factors &f,
                const std::bitset<QUANTITY_COUNT> &wanted = std::bitset<QUANTITY_COUNT>().set());

} // namespace detail
