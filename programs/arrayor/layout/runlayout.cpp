/*
 * runlayout: what a run becomes (see runlayout.h).
 */
#include "layout/runlayout.h"

#include <algorithm>
#include <cstring>

std::span<const double> Variable::Column(int c, const Counts &n) const
{
    const size_t rows = static_cast<size_t>(std::max(Rows(n), 0));
    if (!columns.empty()) {
        const std::span<const double> column = columns[static_cast<size_t>(c)];
        return column.first(std::min(rows, column.size()));
    }
    const size_t from = static_cast<size_t>(c) * rows;
    if (from + rows > values.size())
        return {};
    return std::span<const double>(values).subspan(from, rows);
}

std::span<const double> Variable::Elements(const Counts &n, std::vector<double> &room) const
{
    if (source == TIMES) {
        room = Times(Rows(n), step);
        return room;
    }
    if (columns.empty())
        return values;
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
    for (size_t k = 0; k < times.size(); k++)
        times[k] = static_cast<double>(k) * step;
    return times;
}

Counts RunLayout::Expected() const
{
    if (!bound)
        return promised;
    return {std::min(promised.samples, bound->samples), std::min(promised.frames, bound->frames),
            std::min(promised.buoy, bound->buoy)};
}

const Axis *RunLayout::AxisNamed(const char *name) const
{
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
    case Measure::metre:
        return "m";
    }
    return "1";
}

namespace {

const char *YesNo(bool b) { return b ? "yes" : "no"; }

} // namespace

std::vector<Attribute> VariableAttributes(const Variable &v, const RunFacts &facts)
{
    std::vector<Attribute> attributes = {
        {"units", UnitOf(v.measure, facts.lbs, facts.ft)},
        {"long_name", v.about + (v.change_unless_totals && !facts.totals ? ", change from the static solution" : "")},
    };
    if (v.standard_name != nullptr)
        attributes.push_back({"standard_name", v.standard_name});
    return attributes;
}

std::vector<Attribute> AxisAttributes(const Axis &axis)
{
    if (!axis.length.grows())
        return {{"units", "1"}, {"long_name", axis.about}};
    return {{"units", "s"}, {"long_name", axis.about}, {"standard_name", "time"}, {"axis", "T"}};
}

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
