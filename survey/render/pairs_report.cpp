// The pairs study as text and CSV, from its JSON alone.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cores.h"
#include "csv.h"
#include "format.h"
#include "json_input.h"
#include "pairs_result.h"
#include "partial_json.h"
#include "report.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// Tolerant readers of a saved object: a missing or damaged member reads as nothing.
std::string text_at(const json& j, const char* key)
{
    const json& v = json_member(j, key);
    return v.is_string() ? v.get<std::string>() : "";
}

std::vector<int> ints_of(const json& list)
{
    std::vector<int> out;
    if (list.is_array())
        for (const json& v : list)
            if (v.is_number_integer())
                out.push_back(v.get<int>());
    return out;
}

std::string ns_text(double ns)
{
    return decimals_text(ns, 1) + " ns";
}

std::string range_text(const json& range)
{
    if (!range.is_array() || range.size() != 2)
        return "-";
    const double lo = range[0], hi = range[1];
    return lo == hi ? ns_text(lo) : decimals_text(lo, 1) + "-" + ns_text(hi);
}

std::string core_list(const json& cores)
{
    std::vector<int> list;
    for (const json& c : cores)
        list.push_back(c.get<int>());
    std::sort(list.begin(), list.end());
    return format_core_list(list);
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
std::vector<size_t> row_order(const json& cores, const std::vector<int>& order)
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

// The matrix `key` of `matrix` with cores as row and column headers, colour by latency when
// `color`, and a line before each row and column where a group of a level starts; every cell is
// padded before it is coloured, so that the columns stay aligned with colour too.
std::string matrix_text(const json& matrix, const char* key, const std::vector<int>& order, const level_marks_t& marks,
                        bool color)
{
    const json& cores = matrix.at("cores");
    const json& rows = matrix.at(key);
    const std::vector<size_t> at = row_order(cores, order);
    double lo = 0, hi = 0;
    bool any = false;
    size_t width = std::string("ns").size();
    for (const json& row : rows)
        for (const json& v : row)
            if (v.is_number()) {
                lo = any ? std::min(lo, v.get<double>()) : v.get<double>();
                hi = any ? std::max(hi, v.get<double>()) : v.get<double>();
                any = true;
                width = std::max(width, decimals_text(v, 1).size());
            }
    for (const json& c : cores)
        width = std::max(width, std::to_string(c.get<int>()).size());

    // The gap before a column holds its boundary mark.
    auto gap = [&](size_t position) {
        const size_t strength = mark_at(marks, position);
        return strength == 0 ? std::string("  ") : std::string(1, column_mark(strength, marks.size())) + " ";
    };
    std::string header = padded_left("ns", width);
    for (size_t p = 0; p < at.size(); ++p)
        header += gap(p) + padded_left(std::to_string(cores[at[p]].get<int>()), width);
    std::string text = paint(header, "1", color) + "\n";
    for (size_t r = 0; r < at.size(); ++r) {
        const size_t i = at[r];
        if (const size_t strength = mark_at(marks, r); strength != 0)
            text += std::string(header.size(), row_mark(strength, marks.size())) + "\n";
        std::string line = paint(padded_left(std::to_string(cores[i].get<int>()), width), "1", color);
        for (size_t p = 0; p < at.size(); ++p) {
            const size_t j = at[p];
            const json& v = i < rows.size() && j < rows[i].size() ? rows[i][j] : json(nullptr);
            const std::string cell = padded_left(v.is_number() ? decimals_text(v, 1) : i == j ? "-" : "?", width);
            line += gap(p) + (v.is_number() ? paint(cell, latency_colour(v, lo, hi), color) : cell);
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
level_marks_t level_marks(const json& study)
{
    level_marks_t marks;
    for (const json& level : json_array_at(json_member(study, "groups"), "levels"))
        marks.push_back(ints_of(json_member(level, "boundaries")));
    return marks;
}

// The matrix of each pair's figure, the one the groups are read from (a document written before
// figure_ns shows its fastest sample over all repeats), then the median samples beside it; an
// imported study has only the file's figure.
std::string matrices_text(const json& study, bool color)
{
    const json& matrix = study["matrix"];
    const std::vector<int> order = pairs_layout_of(study).order;
    const level_marks_t marks = level_marks(study);
    const size_t repeats = study.value("repeats", json::array()).size();
    const bool imported = study.contains("imported");
    if (order.size() > most_cores_shown)
        return "The matrix of " + std::to_string(order.size()) + " cores is left to the JSON, the CSV and the heatmap "
               "(--out); the levels below give its ranges.\n";
    std::string text;
    if (imported)
        text += paint("Each pair's figure, as the file gives it", "1", color) + "\n" +
                matrix_text(matrix, "figure_ns", order, marks, color);
    else if (matrix.contains("figure_ns"))
        text += paint("Each pair's figure, the one the groups are read from: its fastest sample" +
                          repeats_phrase(repeats),
                      "1", color) +
                "\n" + matrix_text(matrix, "figure_ns", order, marks, color);
    else
        text += paint("Each pair's figure: its fastest sample over all repeats", "1", color) + "\n" +
                matrix_text(matrix, "min_ns", order, marks, color);
    if (!imported && matrix.contains("median_ns"))
        text += "\n" + paint("Each pair's median sample" + repeats_phrase(repeats), "1", color) +
                "\n" + matrix_text(matrix, "median_ns", order, marks, false);
    if (!marks.empty() && !marks.front().empty())
        text += "  (cores in nested group order; a line marks where a group starts: '.' innermost, '|' and '=' the "
                "outermost level)\n";
    return text;
}

// At most `shown` groups of a level, then how many more.
std::string some_lists(const json& groups, size_t shown = 8)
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
std::string levels_text(const json& g, bool color)
{
    const json& levels = json_array_at(g, "levels");
    if (!g.contains("levels"))
        return "";
    std::string text = "\n" + paint("Levels of sharing, innermost first", "1", color) + "\n";
    if (levels.empty())
        return text + "  none: no step in the figures sets groups of cores apart\n";
    for (size_t k = 0; k < levels.size(); ++k) {
        const json& l = levels[k];
        text += "  " + std::to_string(k + 1) + ". " + l.value("kind", std::string("?")) + ": likely " +
                l.value("kind_guess", std::string("?")) + "; split at " + ns_text(l.value("threshold_ns", 0.0)) +
                "\n     inside " + range_text(json_member(l, "near_ns")) + " (" + pairs_count(l.value("near_pairs", 0)) +
                "), between " + range_text(json_member(l, "far_ns")) + " (" + pairs_count(l.value("far_pairs", 0)) +
                "); " + l.value("coverage", std::string()) + "\n" +
                "     groups: " + some_lists(json_array_at(l, "new_groups")) + "\n";
        if (const size_t contrary = json_array_at(l, "contrary").size(); contrary > 0)
            text += "     " + std::to_string(contrary) + (contrary == 1 ? " pair" : " pairs") +
                    " measured against the grouping (outvoted)\n";
        const json& agrees = json_member(l, "agrees");
        if (agrees.is_boolean())
            text += "     " + paint(l.value("check", std::string()), agrees.get<bool>() ? "32" : "33", color) + "\n";
        else
            text += "     the kind is a guess from the pattern: nothing the system reports to check it against\n";
    }
    return text;
}

std::string groups_text(const json& study, bool color)
{
    const json& g = json_member(study, "groups");
    const grouping_t grouping = pairs_layout_of(study).grouping;
    const bool imported = study.contains("imported");
    std::string text = "\n" +
                       paint(imported ? "The largest single step of the figures" : "Groups of cores that share a cache, as measured",
                             "1", color) +
                       "\n";
    const json& groups = g.value("groups", json::array());
    if (const std::string note = g.value("note", std::string()); !note.empty())
        text += "  " + paint(note, "33", color) + "\n";
    const bool inferred = grouping != grouping_t::incomplete;
    if (g.value("threshold_ns", json()).is_number())
        text += "  split at " + ns_text(g["threshold_ns"]) + "\n";
    else if (inferred)
        text += "  no clear near/far split: one group\n";
    std::vector<std::string> lists;
    size_t width = 0;
    for (const json& group : groups) {
        lists.push_back(core_list(group.value("cores", json::array())));
        width = std::max(width, lists.back().size());
    }
    for (size_t i = 0; i < groups.size(); ++i)
        text += "  " + lists[i] + std::string(width - lists[i].size(), ' ') + "  inside " +
                range_text(groups[i].value("inside_ns", json())) +
                (groups[i].value("chained", false) ? ", joined only through chains of near pairs" : "") + "\n";
    if (groups.size() > 1 && g.value("between_ns", json()).is_array())
        text += "  between groups " + range_text(g["between_ns"]) + "\n";
    if (grouping == grouping_t::inconsistent && g.value("near_ns", json()).is_array())
        text += "  near pairs " + range_text(g["near_ns"]) + " (" + std::to_string(g.value("near_pairs", 0)) +
                "), far pairs " + range_text(g.value("far_ns", json())) + " (" +
                std::to_string(g.value("far_pairs", 0)) + ")\n";

    if (imported)
        return text;
    text += "\n" + paint("Last-level cache sharing the system reports", "1", color) + "\n";
    std::string reported;
    for (const json& r : g.value("reported", json::array()))
        reported += (reported.empty() ? "" : "; ") + core_list(r);
    text += "  " + (reported.empty() ? std::string("none reported") : reported) + "\n";
    if (!inferred)
        text += "  not compared: no groups were inferred\n";
    else if (json_member(g, "agrees") == json(true))
        text += "  agrees with the measurement\n";
    for (const json& d : g.value("differences", json::array()))
        text += "  " + paint("differs: ", "33", color) + d.get<std::string>() + "\n";
    return text;
}

std::string settings_line(const json& study)
{
    const json& s = study.value("settings", json::object());
    const int repeats = s.value("repeats", 0);
    std::string text = "  " + s.value("mode", std::string("?")) + " mode; " + std::to_string(s.value("samples", 0)) +
                       " samples of " + std::to_string(s.value("round_trips", 0)) + " round trips per pair, " +
                       std::to_string(repeats) + (repeats == 1 ? " repeat" : " repeats") + ", seed " +
                       std::to_string(s.value("seed", uint64_t{0})) + "; cores " +
                       core_list(s.value("cores", json::array())) + "\n";
    const json& t = study.value("timing", json::object());
    if (t.contains("samples_s") && t.contains("total_s"))
        text += "  " + decimals_text(t["samples_s"], 2) + " s in timed samples of " + decimals_text(t["total_s"], 2) + " s in all\n";
    return text;
}

// Where imported figures came from; they were not measured here.
std::string imported_line(const json& study)
{
    const json& i = json_member(study, "imported");
    const std::string name = text_at(i, "name");
    return "  IMPORTED: the figures were read from " + printable(text_at(i, "source")) + " (" +
           printable(text_at(i, "format")) + ", " + printable(text_at(i, "checksum")) + ")" +
           (name.empty() ? "" : " for " + printable(name)) +
           ", not measured by this survey; no conditions were measured\n";
}

// A copy whose flags show at most `shown` of each kind, then how many more the JSON holds: a
// machine whose cores move can flag most of its pairs.
json with_few_flags(const json& study, size_t shown = 10)
{
    json out = study;
    json flags = json::array();
    std::map<std::string, size_t> count;
    for (const json& f : study.value("flags", json::array()))
        if (++count[f.value("kind", "")] <= shown)
            flags.push_back(f);
    for (const auto& [kind, n] : count)
        if (n > shown)
            flags.push_back({{"kind", kind}, {"text", "... and " + std::to_string(n - shown) + " more " + kind + " flags"}});
    out["flags"] = flags;
    return out;
}

// A thousandth of a nanosecond, without trailing zeros or the noise of binary fractions
// (21.728, not 21.727999999999998); null stays an empty field.
json csv_ns(const json& v)
{
    if (!v.is_number())
        return v;
    std::string text = decimals_text(v.get<double>(), 3);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}

}  // namespace

std::string pairs_text(const json& study, bool color)
{
    std::string text = paint("Pairs: the one-way latency of handing a cache line between two cores", "1", color) + "\n";
    text += (study.contains("imported") ? imported_line(study) : settings_line(study)) + "\n";
    if (study.contains("matrix"))
        text += matrices_text(study, color);
    if (study.contains("groups")) {
        text += levels_text(study["groups"], color);
        text += groups_text(study, color);
    }
    text += study_tail_text(with_few_flags(study), color);
    // The same pairs in another ping-pong mode (`all`), reported whole after the study's own.
    for (const json& other : json_array_at(study, "other_modes"))
        text += "\n" + paint("The same pairs in " + text_at(json_member(other, "settings"), "mode") + " mode", "1", color) +
                "\n" + pairs_text(other, color);
    return text;
}

std::string pairs_csv(const json& study)
{
    std::string text = "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples\n";
    const json mode = study.value("settings", json::object()).value("mode", json(""));
    // Imported figures have no repeats: a row per pair of the matrix, its one figure throughout.
    if (study.contains("imported")) {
        const json& matrix = json_member(study, "matrix");
        const std::vector<int> cores = ints_of(json_member(matrix, "cores"));
        const json& rows = json_member(matrix, "figure_ns");
        for (size_t i = 0; i < cores.size() && i < rows.size(); ++i)
            for (size_t j = i + 1; j < cores.size() && j < rows[i].size(); ++j)
                if (rows[i][j].is_number()) {
                    const json v = csv_ns(rows[i][j]);
                    text += csv_row({1, cores[i], cores[j], "imported", v, v, v, v, 1});
                }
        return text;
    }
    for (const json& r : study.value("repeats", json::array()))
        for (const json& p : r.value("pairs", json::array()))
            text += csv_row({r["index"], p["a"], p["b"], mode, csv_ns(p["min_ns"]), csv_ns(p["median_ns"]),
                             csv_ns(p["max_ns"]), csv_ns(p["mean_ns"]), p.value("samples_ns", json::array()).size()});
    return text;
}

}  // namespace survey
