/*
 * runlayout: what a run becomes (see runlayout.h).
 */
#include "layout/runlayout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

// The elements of column c for the counts n, as a view: from the separate columns when there are
// any, else cut out of the values, which lie column by column.
std::span<const double> Variable::Column(int c, const Counts &n) const
{
    const size_t rows = static_cast<size_t>(std::max(Rows(n), 0));
    if (!columns.empty()) {
        const std::span<const double> column = columns[static_cast<size_t>(c)];
        // A column shorter than the rows asked for is returned as it is, so the caller may get
        // fewer elements than Rows(n).
        return column.first(std::min(rows, column.size()));
    }
    // With 3 rows, column 1 is elements 3 to 5.
    const size_t from = static_cast<size_t>(c) * rows;
    if (from + rows > values.size())
        return {};
    return std::span<const double>(values).subspan(from, rows);
}

// All the elements, column by column. The result may be a view of room, so room must outlive it
// and stay unchanged while it is used.
std::span<const double> Variable::Elements(const Counts &n, std::vector<double> &room) const
{
    if (source == TIMES) {
        room = Times(Rows(n), step);
        return room;
    }
    if (columns.empty())
        return values;
    // A single column is already one stretch of memory and needs no copy; several lie apart and
    // are joined in room below.
    if (columns.size() == 1)
        return Column(0, n);
    room.clear();
    for (int c = 0; c < Cols(n); c++) {
        const std::span<const double> column = Column(c, n);
        room.insert(room.end(), column.begin(), column.end());
    }
    return room;
}

std::vector<double> Times(int n, double step)
{
    std::vector<double> times(static_cast<size_t>(std::max(n, 0)));
    // Each time is a product of its own and not a running sum, so rounding errors do not add up
    // along the run.
    for (size_t k = 0; k < times.size(); k++)
        times[k] = static_cast<double>(k) * step;
    return times;
}

namespace {

// A decimal number: (-1 if negative) digits x 10^exponent.
struct Decimal {
    bool negative = false;
    unsigned long long digits = 0;
    // The step 0.025 is held as digits 25 and exponent -3.
    int exponent = 0;
};

/* The shortest decimal that reads back as x (at most 17 digits, as
 * std::to_chars finds it), or none for an infinite or NaN x. */
std::optional<Decimal> ShortestDecimal(double x)
{
    if (!std::isfinite(x))
        return std::nullopt;
    char text[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific);
    if (written.ec != std::errc())
        return std::nullopt;
    // "-d.ddde-XX": the sign, the digits around the point, the exponent.
    Decimal d;
    const char *at = text, *const end = written.ptr;
    if (at < end && *at == '-') {
        d.negative = true;
        at++;
    }
    int after_point = 0;
    bool point = false;
    for (; at < end && *at != 'e'; at++) {
        if (*at == '.') {
            point = true;
            continue;
        }
        d.digits = d.digits * 10 + static_cast<unsigned>(*at - '0');
        after_point += point ? 1 : 0;
    }
    int exponent = 0;
    // from_chars takes a minus sign but no plus sign, so a plus is stepped over.
    if (at < end && at[1] == '+')
        at++;
    if (at < end && std::from_chars(at + 1, end, exponent).ec != std::errc())
        return std::nullopt;
    // Dropping the point makes the digits larger by a power of ten, which is taken off here:
    // 2.5e-02 has one digit after the point, so 25 goes with -2 - 1 = -3.
    d.exponent = exponent - after_point;
    return d;
}

// Writes the digits of `value` at `at`, at least `width` of them (zeros before).
char *PutDigits(char *at, unsigned long long value, int width)
{
    char digits[24];
    int n = 0;
    // The digits come out last one first and are turned round below. The loop runs at least once,
    // so 0 is written as "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < width);
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

constexpr unsigned long long BILLION = 1000000000;

/* The double nearest to (high * 10^9 + low) * 10^exponent, low below 10^9,
 * or none when that is out of the doubles' range. */
std::optional<double> Nearest(unsigned long long high, unsigned long long low, int exponent)
{
    // Below 2^53 with a power of ten of up to 10^22, both are doubles as
    // they are, and one division or product rounds to the nearest.
    static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // The bound on high keeps high x 10^9 + low below 2^53, where every integer is exactly a
    // double.
    if (high < (1ULL << 53) / BILLION && exponent >= -22 && exponent <= 22) {
        const double digits = static_cast<double>(high * BILLION + low);
        // A negative exponent divides, since 10^3 is exact as a double and 10^-3 is not: 75 with
        // exponent -3 is 75 / 1000.
        return exponent < 0 ? digits / POWERS[-exponent] : digits * POWERS[exponent];
    }
    // Else the decimal as text, which from_chars rounds to the nearest.
    char text[64];
    // The low part is padded to nine digits to keep its place value: high 12 and low 34 give
    // 12000000034.
    char *at = high != 0 ? PutDigits(PutDigits(text, high, 1), low, 9) : PutDigits(text, low, 1);
    *at++ = 'e';
    at = std::to_chars(at, text + sizeof text, exponent).ptr;
    double t = 0;
    // A zero from digits that are not zero means the value was too small for a double, and counts
    // as out of range.
    if (std::from_chars(text, at, t).ec != std::errc() || !std::isfinite(t) || (t == 0 && high + low != 0))
        return std::nullopt;
    return t;
}

} // namespace

// The multiples of the step as a decimal number, each rounded once. For a step of 0.1 element 3 is
// 3 / 10 = 0.3, where the product 3 * 0.1 in doubles gives 0.30000000000000004.
std::vector<double> DecimalTimes(int n, double step)
{
    // The plain products are the fallback: they stay for a step without a decimal form and for an
    // element that Nearest cannot give.
    std::vector<double> times = Times(n, step);
    const std::optional<Decimal> d = ShortestDecimal(step);
    if (!d)
        return times;
    /* k * digits, exactly, as digits = high * 10^9 + low: with k below 2^31
     * and digits below 10^17, every product is below 2^62. */
    const unsigned long long high = d->digits / BILLION, low = d->digits % BILLION;
    for (size_t k = 0; k < times.size(); k++) {
        // What the low product holds above nine digits is carried into the high one. For digits
        // 1234567891 and k = 5, lows is 1172839455, so highs is 5 + 1 = 6 and the rest is
        // 172839455: together 6172839455.
        const unsigned long long lows = k * low, highs = k * high + lows / BILLION;
        if (const std::optional<double> t = Nearest(highs, lows % BILLION, d->exponent))
            times[k] = d->negative ? -*t : *t;
    }
    return times;
}

Counts RunLayout::Expected() const
{
    if (!bound)
        return promised;
    // The smaller count is taken for each kind by itself, so a header that promises more than the
    // input can hold does not set the size.
    return {std::min(promised.samples, bound->samples), std::min(promised.frames, bound->frames),
            std::min(promised.buoy, bound->buoy)};
}

const Axis *RunLayout::AxisNamed(const char *name) const
{
    // A null name matches no axis, so a dimension without an axis gives a null result.
    for (const Axis &a : axes)
        if (name != nullptr && std::strcmp(a.name, name) == 0)
            return &a;
    return nullptr;
}

const char *UnitOf(Measure measure, bool lbs, bool ft)
{
    switch (measure) {
    case Measure::number:
    case Measure::one:
        return "1";
    case Measure::length:
        return ft ? "ft" : "m";
    case Measure::velocity:
        return ft ? "ft s-1" : "m s-1";
    case Measure::force:
        return lbs ? "lbf" : "N";
    case Measure::moment:
        return lbs ? (ft ? "lbf ft" : "lbf m") : (ft ? "N ft" : "N m");
    case Measure::time:
        return "s";
    case Measure::angle:
        return "rad";
    // Unlike a length, this stays in metres whatever ft says.
    case Measure::metre:
        return "m";
    }
    return "1";
}

namespace {

const char *YesNo(bool b) { return b ? "yes" : "no"; }

} // namespace

// The optional attributes come after the units and the long name, and only for a variable that has
// them.
std::vector<Attribute> VariableAttributes(const Variable &v, const RunFacts &facts)
{
    std::vector<Attribute> attributes = {
        {"units", UnitOf(v.measure, facts.lbs, facts.ft)},
        {"long_name", v.about + (v.change_unless_totals && !facts.totals ? ", change from the static solution" : "")},
    };
    if (v.standard_name != nullptr)
        attributes.push_back({"standard_name", v.standard_name});
    // With depth_ref the vertical coordinate is a depth and grows downwards.
    if (v.vertical)
        attributes.push_back({"positive", facts.depth_ref ? "down" : "up"});
    return attributes;
}

std::vector<Attribute> AxisAttributes(const Axis &axis)
{
    // An axis of fixed length holds plain numbers; one that grows with the records is a time axis.
    if (!axis.length.grows())
        return {{"units", "1"}, {"long_name", axis.about}};
    return {{"units", "s"}, {"long_name", axis.about}, {"standard_name", "time"}, {"axis", "T"}};
}

// An empty ending means that the run is complete; any other text marks the file as incomplete and
// is stored as the reason.
std::vector<Attribute> FileAttributes(const RunFacts &facts, const std::string &ending)
{
    std::vector<Attribute> attributes = {
        {"Conventions", "CF-1.8"},
        {"title", facts.title},
        {"source", facts.source},
        {"history", facts.history},
        {"program", facts.program},
        {"program_version", facts.version},
        {"global", YesNo(facts.global)},
        {"totals", YesNo(facts.totals)},
        {"length_unit", UnitOf(Measure::length, facts.lbs, facts.ft)},
        {"force_unit", UnitOf(Measure::force, facts.lbs, facts.ft)},
        {"complete", YesNo(ending.empty())},
    };
    if (!ending.empty())
        attributes.push_back({"ending", ending});
    return attributes;
}
