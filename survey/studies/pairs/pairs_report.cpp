// The pairs study as text and CSV, from its typed result (read from the study object once).
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cores.h"
#include "csv.h"
#include "format.h"
#include "json_input.h"
#include "pairs_result.h"
#include "pairs_study.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

std::string range_text(const ns_range_t& range)
{
    if (!range)
        return "-";
    const double lo = (*range)[0], hi = (*range)[1];
    return lo == hi ? ns_text(lo) : decimals_text(lo, 1) + "-" + ns_text(hi);
}

std::string core_list(std::vector<int> cores)
{
    std::sort(cores.begin(), cores.end());
    return format_core_list(cores);
}

// Near is green, far red, the middle third yellow: by position between the smallest and the
// largest figure of the matrix.
const char* latency_colour(double v, double lo, double hi)
{
    const double t = hi > lo ? (v - lo) / (hi - lo) : 0;
    return t < 1.0 / 3 ? "32" : t < 2.0 / 3 ? "33" : "31";
}

std::string padded_left(const std::string& text, size_t width)
{
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Positions in the matrix of the cores in the display order the study chose.
std::vector<size_t> row_order(const std::vector<int>& cores, const std::vector<int>& order)
{
    std::vector<size_t> rows;
    for (int core : order)
        for (size_t i = 0; i < cores.size(); ++i)
            if (cores[i] == core)
                rows.push_back(i);
    return rows;
}

// Where groups of each level start in the display order, innermost first (pairs_level_t).
using level_marks_t = std::vector<std::vector<int>>;

// The strongest level that starts a group at `position`: 0 for none, else 1 + its index.
size_t mark_at(const level_marks_t& marks, size_t position)
{
    size_t strongest = 0;
    for (size_t k = 0; k < marks.size(); ++k)
        if (std::find(marks[k].begin(), marks[k].end(), static_cast<int>(position)) != marks[k].end())
            strongest = k + 1;
    return strongest;
}

// A boundary's marks, outer levels stronger: between columns '|' for the outermost level, ':' for
// the next and '.' further in; across the matrix a line of '=', '-' or '.'.
char column_mark(size_t strength, size_t levels)
{
    const size_t from_top = levels - strength;
    return from_top == 0 ? '|' : from_top == 1 ? ':' : '.';
}

char row_mark(size_t strength, size_t levels)
{
    const size_t from_top = levels - strength;
    return from_top == 0 ? '=' : from_top == 1 ? '-' : '.';
}

// What the marks of `levels` levels are, as matrix_text draws them.
std::string marks_legend(size_t levels)
{
    const std::string outer = "'|' and '='";
    if (levels < 2)
        return outer;
    const std::string inner = std::string("'") + column_mark(1, levels) + "' and '" + row_mark(1, levels) + "'";
    return inner + " innermost, " + outer + " the outermost level";
}

// The matrix `rows` over `cores` with cores as row and column headers, colour by latency when
// `color`, and a line before each row and column where a group of a level starts; every cell is
// padded before it is coloured, so that the columns stay aligned with colour too.
std::string matrix_text(const std::vector<int>& cores, const latency_matrix_t& m, const std::vector<int>& order,
                        const level_marks_t& marks, bool color)
{
    const std::vector<size_t> at = row_order(cores, order);
    double lo = 0, hi = 0;
    bool any = false;
    size_t width = std::string("ns").size();
    for (const auto& row : m.ns)
        for (double v : row)
            if (!std::isnan(v)) {
                lo = any ? std::min(lo, v) : v;
                hi = any ? std::max(hi, v) : v;
                any = true;
                width = std::max(width, decimals_text(v, 1).size());
            }
    for (int c : cores)
        width = std::max(width, std::to_string(c).size());

    // The gap before a column holds its boundary mark.
    auto gap = [&](size_t position) {
        const size_t strength = mark_at(marks, position);
        return strength == 0 ? std::string("  ") : std::string(1, column_mark(strength, marks.size())) + " ";
    };
    std::string header = padded_left("ns", width);
    for (size_t p = 0; p < at.size(); ++p)
        header += gap(p) + padded_left(std::to_string(cores[at[p]]), width);
    std::string text = paint(header, "1", color) + "\n";
    for (size_t r = 0; r < at.size(); ++r) {
        const size_t i = at[r];
        if (const size_t strength = mark_at(marks, r); strength != 0)
            text += std::string(header.size(), row_mark(strength, marks.size())) + "\n";
        std::string line = paint(padded_left(std::to_string(cores[i]), width), "1", color);
        for (size_t p = 0; p < at.size(); ++p) {
            const size_t j = at[p];
            const double v = i < m.ns.size() && j < m.ns[i].size() ? m.ns[i][j] : NAN;
            const bool measured = !std::isnan(v);
            const std::string cell = padded_left(measured ? decimals_text(v, 1) : i == j ? "-" : "?", width);
            line += gap(p) + (measured ? paint(cell, latency_colour(v, lo, hi), color) : cell);
        }
        text += line + "\n";
    }
    return text;
}

std::string repeats_phrase(size_t repeats)
{
    return repeats > 1 ? ", the median over the " + std::to_string(repeats) + " repeats" : "";
}

// Beyond this many cores the text gives the levels and their ranges and leaves the matrix to the
// files and the heatmap.
constexpr size_t most_cores_shown = 32;

// Each level's boundaries in the display order, innermost first; none without levels (an older
// file shows its matrix as it always did).
level_marks_t level_marks(const pairs_result& r)
{
    level_marks_t marks;
    if (r.groups)
        for (const pairs_level_t& level : r.groups->levels)
            marks.push_back(level.boundaries);
    return marks;
}

// The matrix of each pair's figure, the one the groups are read from (a document written before
// figure_ns shows its fastest sample over all repeats), then the median samples beside it; an
// imported study has only the file's figure.
std::string matrices_text(const pairs_result& r, bool color)
{
    const pairs_matrix_t& matrix = *r.matrix;
    const std::vector<int> order = pairs_layout_of(r).order;
    const level_marks_t marks = level_marks(r);
    const size_t repeats = r.repeats.size();
    const bool imported = r.imported.has_value();
    if (order.size() > most_cores_shown)
        return "The matrix of " + std::to_string(order.size()) + " cores is left to the JSON, the CSV and the heatmap "
               "(--out); the levels below give its ranges.\n";
    std::string text;
    if (imported)
        text += paint("Each pair's figure, as the file gives it", "1", color) + "\n" +
                matrix_text(matrix.cores, matrix.figure_ns, order, marks, color);
    else if (!matrix.figure_ns.ns.empty())
        text += paint("Each pair's figure, the one the groups are read from: its fastest sample" +
                          repeats_phrase(repeats),
                      "1", color) +
                "\n" + matrix_text(matrix.cores, matrix.figure_ns, order, marks, color);
    else
        text += paint("Each pair's figure: its fastest sample over all repeats", "1", color) + "\n" +
                matrix_text(matrix.cores, matrix.min_ns, order, marks, color);
    if (!imported && !matrix.median_ns.ns.empty())
        text += "\n" + paint("Each pair's median sample" + repeats_phrase(repeats), "1", color) +
                "\n" + matrix_text(matrix.cores, matrix.median_ns, order, marks, false);
    if (!marks.empty() && !marks.front().empty())
        text += "  (cores in nested group order; a line marks where a group starts: " + marks_legend(marks.size()) + ")\n";
    return text;
}

// At most `shown` groups of a level, then how many more.
std::string some_lists(const std::vector<std::vector<int>>& groups, size_t shown = 8)
{
    std::string text;
    for (size_t i = 0; i < groups.size() && i < shown; ++i)
        text += (i ? "; " : "") + core_list(groups[i]);
    if (groups.size() > shown)
        text += "; … (" + std::to_string(groups.size()) + " groups)";
    return text;
}

std::string pairs_count(int n)
{
    return std::to_string(n) + (n == 1 ? " pair" : " pairs");
}

// The hierarchy, innermost first: each level's kind, groups, ranges, coverage and its check.
std::string levels_text(const pairs_groups_t& g, bool color)
{
    if (!g.has_levels)
        return "";
    std::string text = "\n" + paint("Levels of sharing, innermost first", "1", color) + "\n";
    if (g.levels.empty())
        return text + "  none: no step in the figures sets groups of cores apart\n";
    for (size_t k = 0; k < g.levels.size(); ++k) {
        const pairs_level_t& l = g.levels[k];
        text += "  " + std::to_string(k + 1) + ". " + l.kind + ": " + (l.agrees.value_or(false) ? l.kind_guess + ", as the system reports" : "likely " + l.kind_guess) + "; split at " +
                ns_text(l.threshold_ns) + "\n     inside " + range_text(l.near_ns) + " (" + pairs_count(l.near_pairs) +
                "), between " + range_text(l.far_ns) + " (" + pairs_count(l.far_pairs) + "); " + l.coverage + "\n" +
                "     groups: " + some_lists(l.new_groups) + "\n";
        if (const size_t contrary = l.contrary.size(); contrary > 0)
            text += "     " + std::to_string(contrary) + (contrary == 1 ? " pair" : " pairs") +
                    " measured against the grouping (outvoted)\n";
        if (const size_t outliers = l.outliers.size(); outliers > 0)
            text += "     " + std::to_string(outliers) + (outliers == 1 ? " outlying pair" : " outlying pairs") +
                    " left out of the range inside, such as " + std::to_string(l.outliers[0].a) + "," +
                    std::to_string(l.outliers[0].b) + " at " + ns_text(l.outliers[0].ns) + "\n";
        if (l.agrees)
            text += "     " + paint(l.check, *l.agrees ? "32" : "33", color) + "\n";
        else
            text += "     the kind is a guess from the pattern: nothing the system reports to check it against\n";
    }
    return text;
}

std::string groups_section(const pairs_result& r, bool color)
{
    const pairs_groups_t& g = *r.groups;
    const grouping_t grouping = pairs_layout_of(r).grouping;
    const bool imported = r.imported.has_value();
    std::string text = "\n" +
                       paint(imported ? "The largest single step of the figures" : "Groups of cores that share a cache, as measured",
                             "1", color) +
                       "\n";
    if (!g.note.empty())
        text += "  " + paint(g.note, "33", color) + "\n";
    const bool inferred = grouping != grouping_t::incomplete;
    if (g.threshold_ns)
        text += "  split at " + ns_text(*g.threshold_ns) + "\n";
    else if (inferred)
        text += "  no clear near/far split: one group\n";
    // A line per group up to a screenful: a machine of thousands of CPUs has hundreds of groups,
    // which the levels above sum up and the JSON and CSV list whole.
    constexpr size_t shown = 16;
    const size_t listed = std::min(g.groups.size(), shown);
    std::vector<std::string> lists;
    size_t width = 0;
    for (size_t i = 0; i < listed; ++i) {
        lists.push_back(core_list(g.groups[i].cores));
        width = std::max(width, lists.back().size());
    }
    for (size_t i = 0; i < listed; ++i)
        text += "  " + lists[i] + std::string(width - lists[i].size(), ' ') + "  inside " +
                range_text(g.groups[i].inside_ns) +
                (g.groups[i].chained ? ", joined only through chains of near pairs" : "") + "\n";
    if (g.groups.size() > listed)
        text += "  … and " + std::to_string(g.groups.size() - listed) + " more groups (" +
                std::to_string(g.groups.size()) + " in all; the JSON lists every one)\n";
    if (g.groups.size() > 1 && g.between_ns)
        text += "  between groups " + range_text(g.between_ns) + "\n";
    if (grouping == grouping_t::inconsistent && g.near_ns)
        text += "  near pairs " + range_text(g.near_ns) + " (" + std::to_string(g.near_pairs.value_or(0)) +
                "), far pairs " + range_text(g.far_ns) + " (" + std::to_string(g.far_pairs.value_or(0)) + ")\n";

    if (imported)
        return text;
    text += "\n" + paint("Last-level cache sharing the system reports", "1", color) + "\n";
    std::string reported;
    for (const std::vector<int>& cores : g.reported)
        reported += (reported.empty() ? "" : "; ") + core_list(cores);
    text += "  " + (reported.empty() ? std::string("none reported") : reported) + "\n";
    if (!inferred)
        text += "  not compared: no groups were inferred\n";
    else if (g.agrees == true)
        text += "  agrees with the measurement\n";
    for (const std::string& d : g.differences)
        text += "  " + paint("differs: ", "33", color) + d + "\n";
    return text;
}

// Which schedule measured the pairs, and with how many at once.
std::string schedule_line(const pairs_schedule_t& p)
{
    const std::string chosen = p.by_default ? " (the default for this many cores)" : " (as --schedule asked)";
    if (p.schedule == "serial")
        return "serial schedule: one pair at a time" +
               (p.checks.empty() ? chosen : std::string(", since pairs at once disturbed each other (see the findings)"));
    return "concurrent schedule: rounds of up to " + std::to_string(p.round_size) +
           (p.round_size == 1 ? " pair" : " pairs") + " that share no core, " + std::to_string(p.rounds_per_repeat) +
           " rounds a repeat" + chosen;
}

// The settings are kept in the result as the study resolved them.
std::string settings_line(const pairs_result& r)
{
    const pairs_recorded_t& s = r.settings;
    const int repeats = s.repeats.value_or(0);
    std::string text = "  " + s.mode.value_or("?") + " mode; " + std::to_string(s.samples.value_or(0)) +
                       " samples of " + std::to_string(s.round_trips.value_or(0)) + " round trips per pair, " +
                       std::to_string(repeats) + (repeats == 1 ? " repeat" : " repeats") + ", seed " +
                       std::to_string(s.seed.value_or(0)) + "; cores " + core_list(s.cores) + "\n";
    if (r.schedule)
        text += "  " + schedule_line(*r.schedule) + "\n";
    // Pairs at once sum to more seconds of samples than the clock on the wall shows.
    const bool at_once = r.schedule && r.schedule->schedule == "concurrent";
    if (r.timing)
        text += "  " + decimals_text(r.timing->samples_s, 2) + " s in timed samples" +
                (at_once ? " (summed over the pairs of each round)" : "") + " of " +
                decimals_text(r.timing->total_s, 2) + " s in all\n";
    return text;
}

// Where imported figures came from; they were not measured here.
std::string imported_line(const import_source_t& i)
{
    return "  IMPORTED: the figures were read from " + printable(i.source) + " (" + printable(i.format) + ", " +
           printable(i.checksum) + ")" + (i.name.empty() ? "" : " for " + printable(i.name)) +
           ", not measured by this survey; no conditions were measured\n";
}

// The sections every report ends with, its flags showing at most `shown` of each kind, then how
// many more the JSON holds: a machine whose cores move can flag most of its pairs.
study_common_t tail_of(study_common_t c, size_t shown = 10)
{
    std::vector<flag_t> flags;
    std::map<std::string, size_t> count;
    for (const flag_t& f : c.flags)
        if (++count[f.kind] <= shown)
            flags.push_back(f);
    for (const auto& [kind, n] : count)
        if (n > shown)
            flags.push_back({kind, "... and " + std::to_string(n - shown) + " more " + kind + " flags"});
    c.flags = flags;
    return c;
}

// A thousandth of a nanosecond, without trailing zeros or the noise of binary fractions
// (21.728, not 21.727999999999998).
std::string csv_ns(double v)
{
    std::string text = decimals_text(v, 3);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}

std::string report_of(const pairs_result& r, bool color)
{
    std::string text = paint("Pairs: the one-way latency of handing a cache line between two cores", "1", color) + "\n";
    text += (r.imported ? imported_line(*r.imported) : settings_line(r)) + "\n";
    if (r.matrix)
        text += matrices_text(r, color);
    if (r.groups) {
        text += levels_text(*r.groups, color);
        text += groups_section(r, color);
    }
    text += study_tail_text(tail_of(r.common), instrument_part_t{}, color);
    // The same pairs in another ping-pong mode (`all`), reported whole after the study's own.
    for (const pairs_result& other : r.other_modes)
        text += "\n" + paint("The same pairs in " + pairs_mode(other) + " mode", "1", color) + "\n" +
                report_of(other, color);
    return text;
}

}  // namespace

std::string pairs_text(const pairs_result& r, bool color)
{
    return report_of(r, color);
}

std::string pairs_csv(const pairs_result& r)
{
    // Imported figures have no repeats, modes or samples: a row per pair of the matrix with its one
    // figure, as the matrix names it.
    if (r.imported) {
        std::string text = "core_a,core_b,figure_ns\n";
        static const latency_matrix_t none;
        const latency_matrix_t& m = r.matrix ? r.matrix->figure_ns : none;
        for (size_t i = 0; i < m.cores.size(); ++i)
            for (size_t j = i + 1; j < m.cores.size(); ++j)
                if (!std::isnan(m.ns[i][j])) {
                    // The row csv_row would make of these plain fields, made here: a large
                    // matrix has millions of pairs.
                    text += std::to_string(m.cores[i]) + "," + std::to_string(m.cores[j]) + "," + csv_ns(m.ns[i][j]) + "\n";
                }
        return text;
    }
    std::string text = "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples\n";
    // Every mode measured: `all` keeps the other modes inside the pairs study.
    std::vector<const pairs_result*> modes{&r};
    for (const pairs_result& other : r.other_modes)
        modes.push_back(&other);
    for (const pairs_result* m : modes) {
        const std::string mode = pairs_mode(*m);
        for (const pairs_repeat_t& rep : m->repeats)
            for (const pair_record_t& p : rep.pairs)
                text += csv_row({rep.index, p.a, p.b, mode, csv_ns(p.min_ns), csv_ns(p.median_ns), csv_ns(p.max_ns),
                                 csv_ns(p.mean_ns), p.samples_ns.size()});
    }
    return text;
}

}  // namespace survey
