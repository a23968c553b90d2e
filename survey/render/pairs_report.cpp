// The pairs study as text and CSV, from its JSON alone.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cores.h"
#include "csv.h"
#include "format.h"
#include "pairs_result.h"
#include "partial_json.h"
#include "report.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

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

// The matrix `key` of `matrix` with cores as row and column headers, colour by latency when
// `color`; every cell is padded before it is coloured, so that the columns stay aligned with colour
// too.
std::string matrix_text(const json& matrix, const char* key, const std::vector<int>& order, bool color)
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

    std::string header = padded_left("ns", width);
    for (size_t j : at)
        header += "  " + padded_left(std::to_string(cores[j].get<int>()), width);
    std::string text = paint(header, "1", color) + "\n";
    for (size_t i : at) {
        std::string line = paint(padded_left(std::to_string(cores[i].get<int>()), width), "1", color);
        for (size_t j : at) {
            const json& v = i < rows.size() && j < rows[i].size() ? rows[i][j] : json(nullptr);
            const std::string cell = padded_left(v.is_number() ? decimals_text(v, 1) : i == j ? "-" : "?", width);
            line += "  " + (v.is_number() ? paint(cell, latency_colour(v, lo, hi), color) : cell);
        }
        text += line + "\n";
    }
    return text;
}

std::string repeats_phrase(size_t repeats)
{
    return repeats > 1 ? ", the median over the " + std::to_string(repeats) + " repeats" : "";
}

// The matrix of each pair's figure, the one the groups are read from (a document written before
// figure_ns shows its fastest sample over all repeats), then the median samples beside it.
std::string matrices_text(const json& study, bool color)
{
    const json& matrix = study["matrix"];
    const std::vector<int> order = pairs_layout_of(study).order;
    const size_t repeats = study.value("repeats", json::array()).size();
    std::string text;
    if (matrix.contains("figure_ns"))
        text += paint("Each pair's figure, the one the groups are read from: its fastest sample" +
                          repeats_phrase(repeats),
                      "1", color) +
                "\n" + matrix_text(matrix, "figure_ns", order, color);
    else
        text += paint("Each pair's figure: its fastest sample over all repeats", "1", color) + "\n" +
                matrix_text(matrix, "min_ns", order, color);
    if (matrix.contains("median_ns"))
        text += "\n" + paint("Each pair's median sample" + repeats_phrase(repeats), "1", color) +
                "\n" + matrix_text(matrix, "median_ns", order, false);
    return text;
}

std::string groups_text(const json& study, bool color)
{
    const json& g = json_member(study, "groups");
    const grouping_t grouping = pairs_layout_of(study).grouping;
    std::string text = "\n" + paint("Groups of cores that share a cache, as measured", "1", color) + "\n";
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

    text += "\n" + paint("Last-level cache sharing the system reports", "1", color) + "\n";
    std::string reported;
    for (const json& r : g.value("reported", json::array()))
        reported += (reported.empty() ? "" : "; ") + core_list(r);
    text += "  " + (reported.empty() ? std::string("none reported") : reported) + "\n";
    if (!inferred)
        text += "  not compared: no groups were inferred\n";
    else if (g.value("agrees", false))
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
    text += settings_line(study) + "\n";
    if (study.contains("matrix"))
        text += matrices_text(study, color);
    if (study.contains("groups"))
        text += groups_text(study, color);
    return text + study_tail_text(with_few_flags(study), color);
}

std::string pairs_csv(const json& study)
{
    std::string text = "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples\n";
    const json mode = study.value("settings", json::object()).value("mode", json(""));
    for (const json& r : study.value("repeats", json::array()))
        for (const json& p : r.value("pairs", json::array()))
            text += csv_row({r["index"], p["a"], p["b"], mode, csv_ns(p["min_ns"]), csv_ns(p["median_ns"]),
                             csv_ns(p["max_ns"]), csv_ns(p["mean_ns"]), p.value("samples_ns", json::array()).size()});
    return text;
}

}  // namespace survey
