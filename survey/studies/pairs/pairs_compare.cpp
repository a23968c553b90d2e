// The levels of sharing of two pairs studies, as compare puts them beside the figures: by core
// number on one machine, by kind and position across two.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cores.h"
#include "format.h"
#include "groups.h"
#include "json_input.h"
#include "pairs_study.h"
#include "partial_json.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// Whether its file records the levels of sharing (an older one does not), even none of them.
bool has_levels(const pairs_result& pairs)
{
    return pairs.groups && pairs.groups->has_levels;
}

// A level over the cores both matrices hold.
struct common_level_t {
    size_t index = 0;  // its place among the document's levels, from 1
    std::string kind;
    std::vector<std::vector<int>> groups;
};

// Its levels of sharing, innermost first; none without groups.
const std::vector<pairs_level_t>& levels_in(const pairs_result& pairs)
{
    static const std::vector<pairs_level_t> none;
    return pairs.groups ? pairs.groups->levels : none;
}

// The study's levels restricted to `cores`; a level that no longer divides them (all alone, all
// in one group, or as the level below) is left out.
std::vector<common_level_t> common_levels(const pairs_result& pairs, const std::vector<int>& cores)
{
    std::vector<common_level_t> out;
    const std::vector<pairs_level_t>& levels = levels_in(pairs);
    for (size_t k = 0; k < levels.size(); ++k) {
        const std::vector<std::vector<int>> groups = restrict_groups(levels[k].groups, cores);
        const bool divides = groups.size() > 1 && groups.size() < cores.size();
        if (!divides || (!out.empty() && out.back().groups == groups))
            continue;
        out.push_back({k + 1, levels[k].kind, groups});
    }
    return out;
}

// The pair figures the study recorded in its matrix, by core numbers; none without one.
const latency_matrix_t& matrix_of(const pairs_result& pairs)
{
    static const latency_matrix_t none;
    return pairs.matrix ? pairs.matrix->figure_ns : none;
}

// The cores of its matrix, also where a file left out each pair's figure.
std::vector<int> cores_of(const pairs_result& pairs)
{
    return pairs.matrix ? pairs.matrix->cores : std::vector<int>{};
}

// The group of `groups` that holds each of `cores`, or -1.
std::vector<int> group_numbers(const std::vector<std::vector<int>>& groups, const std::vector<int>& cores)
{
    std::unordered_map<int, int> group_of_core;
    for (size_t g = 0; g < groups.size(); ++g)
        for (int core : groups[g])
            group_of_core.emplace(core, static_cast<int>(g));
    std::vector<int> out;
    for (int core : cores) {
        const auto it = group_of_core.find(core);
        out.push_back(it == group_of_core.end() ? -1 : it->second);
    }
    return out;
}

// Over the pairs of `cores` inside one group of `level` but not of `below` (near), and between
// groups of `level` (far).
std::pair<range_t, range_t> level_ranges(const latency_matrix_t& m, const std::vector<int>& cores,
                                         const std::vector<std::vector<int>>& level,
                                         const std::vector<std::vector<int>>& below)
{
    // Looked up once per core, not per pair: a matrix of thousands of cores has millions of pairs.
    const std::vector<int> in_level = group_numbers(level, cores), in_below = group_numbers(below, cores);
    std::unordered_map<int, size_t> row_of_core;
    for (size_t i = 0; i < m.cores.size(); ++i)
        row_of_core.emplace(m.cores[i], i);
    std::vector<const std::vector<double>*> row(cores.size(), nullptr);
    std::vector<size_t> column(cores.size(), 0);
    for (size_t i = 0; i < cores.size(); ++i)
        if (const auto it = row_of_core.find(cores[i]); it != row_of_core.end()) {
            row[i] = &m.ns[it->second];
            column[i] = it->second;
        }
    std::vector<double> near, far;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j) {
            const double v = row[i] != nullptr && row[j] != nullptr ? (*row[i])[column[j]] : NAN;
            if (std::isnan(v))
                continue;
            if (in_level[i] < 0 || in_level[i] != in_level[j])
                far.push_back(v);
            else if (in_below[i] < 0 || in_below[i] != in_below[j])
                near.push_back(v);
        }
    auto range_over = [](const std::vector<double>& v) {
        range_t r;
        if (!v.empty())
            r = {*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), static_cast<int>(v.size())};
        return r;
    };
    return {range_over(near), range_over(far)};
}

json range_json(const range_t& r)
{
    return r.count == 0 ? json(nullptr) : json::array({r.lo, r.hi});
}

// How B's range stands to A's: no difference where they overlap, else the ratio of their middles.
std::string range_difference(const range_t& a, const range_t& b)
{
    if (a.count == 0 || b.count == 0)
        return "not measured on both";
    if (a.hi >= b.lo && b.hi >= a.lo)
        return "no difference measured (the ranges overlap)";
    const double ratio = std::sqrt(b.lo * b.hi) / std::sqrt(a.lo * a.hi);
    return ratio > 1 ? "B " + decimals_text(ratio, 2) + " times slower" : "B " + decimals_text(1 / ratio, 2) + " times faster";
}

// The groups in full where that is short; else how many and how large ("128 groups of 2 CPUs").
std::string groups_phrase(const std::vector<std::vector<int>>& groups)
{
    const std::string full = lists_text(groups);
    if (full.size() <= 100)
        return full;
    size_t smallest = SIZE_MAX, largest = 0;
    for (const std::vector<int>& g : groups) {
        smallest = std::min(smallest, g.size());
        largest = std::max(largest, g.size());
    }
    return std::to_string(groups.size()) + " groups of " + std::to_string(smallest) +
           (largest == smallest ? "" : "-" + std::to_string(largest)) + " CPUs";
}

std::string level_name(const char* side, const common_level_t& l)
{
    return std::string(side) + "'s level " + std::to_string(l.index) + (l.kind.empty() ? "" : " (" + l.kind + ")");
}

range_t range_of_level(const ns_range_t& range, int pairs)
{
    return range ? range_t{(*range)[0], (*range)[1], pairs} : range_t{};
}

// The levels of a pairs study with each one's place among the levels of its kind.
struct level_t {
    size_t index = 0;  // from 1
    std::string kind;
    size_t of_kind = 0;  // the how-manieth level of this kind, from 0
    std::vector<std::vector<int>> groups;
    range_t near, far;
};

std::vector<level_t> levels_of(const pairs_result& pairs)
{
    std::vector<level_t> out;
    std::unordered_map<std::string, size_t> seen;
    const std::vector<pairs_level_t>& levels = levels_in(pairs);
    for (size_t k = 0; k < levels.size(); ++k) {
        const pairs_level_t& level = levels[k];
        out.push_back({k + 1, level.kind, seen[level.kind]++, level.groups, range_of_level(level.near_ns, level.near_pairs),
                       range_of_level(level.far_ns, level.far_pairs)});
    }
    return out;
}

// Over every measured pair of the study's matrix.
range_t all_pairs_range(const pairs_result& pairs)
{
    range_t r;
    if (!pairs.matrix)
        return r;
    for (const std::vector<double>& row : pairs.matrix->figure_ns.ns)
        for (double v : row)
            if (!std::isnan(v))
                r = r.count == 0 ? range_t{v, v, 1} : range_t{std::min(r.lo, v), std::max(r.hi, v), r.count + 1};
    return r;
}

// The levels of two machines' pairs studies side by side: each level of A with the level of B of
// the same kind at the same place among those of that kind, their ranges inside and between
// groups and how far apart they are.
json compare_levels_by_kind(const pairs_result& a, const pairs_result& b)
{
    const std::vector<level_t> la = levels_of(a), lb = levels_of(b);
    // Where one side has no such level, its pairs as a whole stand beside the other's level.
    const std::string pairs_a = "A has no such level (its pairs " + range_text(all_pairs_range(a)) + ")",
                      pairs_b = "B has no such level (its pairs " + range_text(all_pairs_range(b)) + ")";
    json rows = json::array(), text = json::array();
    std::vector<bool> b_matched(lb.size(), false);
    auto named = [](const char* side, const level_t& l) {
        return std::string(side) + "'s level " + std::to_string(l.index) + " (" + (l.kind.empty() ? "no kind" : printable(l.kind)) +
               "; " + groups_phrase(l.groups) + ")";
    };
    // Matched by kind first; a level left over meets the other side's left-over level at its
    // position, since one side's kind may be the system's word and the other's a guess from figures.
    std::vector<size_t> match_of(la.size(), lb.size());
    for (size_t i = 0; i < la.size(); ++i)
        for (size_t j = 0; j < lb.size(); ++j)
            if (!b_matched[j] && lb[j].kind == la[i].kind && lb[j].of_kind == la[i].of_kind) {
                match_of[i] = j;
                b_matched[j] = true;
                break;
            }
    for (size_t i = 0; i < la.size(); ++i)
        for (size_t j = 0; j < lb.size() && match_of[i] == lb.size(); ++j)
            if (!b_matched[j] && lb[j].index == la[i].index) {
                match_of[i] = j;
                b_matched[j] = true;
            }
    for (size_t i = 0; i < la.size(); ++i) {
        const level_t& l = la[i];
        const auto match = lb.begin() + static_cast<long>(match_of[i]);
        if (match == lb.end()) {
            rows.push_back({{"a_level", l.index}, {"b_level", nullptr}, {"kind", l.kind}, {"near_a", range_json(l.near)},
                            {"far_a", range_json(l.far)}});
            text.push_back(named("A", l) + ": inside " + range_text(l.near) + ", between " + range_text(l.far) + "; " +
                           pairs_b);
            continue;
        }
        rows.push_back({{"a_level", l.index}, {"b_level", match->index}, {"kind", l.kind}, {"kind_b", match->kind},
                        {"near_a", range_json(l.near)}, {"near_b", range_json(match->near)},
                        {"far_a", range_json(l.far)}, {"far_b", range_json(match->far)},
                        {"near_difference", range_difference(l.near, match->near)},
                        {"far_difference", range_difference(l.far, match->far)}});
        text.push_back(named("A", l) + " and " + named("B", *match) + ": inside A " + range_text(l.near) + ", B " +
                       range_text(match->near) + ", " + range_difference(l.near, match->near) + "; between A " +
                       range_text(l.far) + ", B " + range_text(match->far) + ", " + range_difference(l.far, match->far));
    }
    for (size_t j = 0; j < lb.size(); ++j)
        if (!b_matched[j]) {
            rows.push_back({{"a_level", nullptr}, {"b_level", lb[j].index}, {"kind", lb[j].kind},
                            {"near_b", range_json(lb[j].near)}, {"far_b", range_json(lb[j].far)}});
            text.push_back(named("B", lb[j]) + ": inside " + range_text(lb[j].near) + ", between " +
                           range_text(lb[j].far) + "; " + pairs_a);
        }
    if (la.empty() && lb.empty())
        text.push_back("neither shows a level of sharing: A's pairs " + range_text(all_pairs_range(a)) + ", B's " +
                       range_text(all_pairs_range(b)));
    return {{"matched_by", "kind"}, {"levels", rows}, {"text", text}};
}

// The levels of two pairs studies over the cores both matrices hold (matched by core number): per
// level of either, whether the other has a level that groups those cores alike, and for those
// that match, the ranges inside and between their groups on both sides and how far apart they are
// (no difference where the ranges overlap); "text" holds it in sentences.
json compare_levels(const pairs_result& a, const pairs_result& b)
{
    const latency_matrix_t &ma = matrix_of(a), &mb = matrix_of(b);
    std::vector<int> in_a = cores_of(a), in_b = cores_of(b), cores;
    std::sort(in_a.begin(), in_a.end());
    std::sort(in_b.begin(), in_b.end());
    std::set_intersection(in_a.begin(), in_a.end(), in_b.begin(), in_b.end(), std::back_inserter(cores));
    const std::vector<common_level_t> la = common_levels(a, cores), lb = common_levels(b, cores);
    json rows = json::array(), text = json::array();
    std::vector<bool> b_matched(lb.size(), false);
    std::vector<std::vector<int>> below_a(cores.size()), below_b(cores.size());
    for (size_t i = 0; i < cores.size(); ++i)
        below_a[i] = below_b[i] = {cores[i]};
    for (const common_level_t& l : la) {
        const auto match = std::find_if(lb.begin(), lb.end(), [&](const common_level_t& o) { return o.groups == l.groups; });
        const auto [near_a, far_a] = level_ranges(ma, cores, l.groups, below_a);
        below_a = l.groups;
        if (match == lb.end()) {
            rows.push_back({{"a_level", l.index}, {"b_level", nullptr}, {"groups_a", l.groups}, {"same", false}});
            text.push_back(level_name("A", l) + " (" + groups_phrase(l.groups) + "; inside " + range_text(near_a) +
                           ") is no level of B over these cores");
            continue;
        }
        const size_t j = static_cast<size_t>(match - lb.begin());
        b_matched[j] = true;
        const auto [near_b, far_b] = level_ranges(mb, cores, match->groups, below_b);
        below_b = match->groups;
        rows.push_back({{"a_level", l.index}, {"b_level", match->index}, {"groups_a", l.groups}, {"groups_b", match->groups},
                        {"same", true}, {"near_a", range_json(near_a)}, {"near_b", range_json(near_b)},
                        {"far_a", range_json(far_a)}, {"far_b", range_json(far_b)},
                        {"near_difference", range_difference(near_a, near_b)},
                        {"far_difference", range_difference(far_a, far_b)}});
        text.push_back(level_name("A", l) + " and " + level_name("B", *match) + " group the cores alike (" +
                       groups_phrase(l.groups) + "): inside A " + range_text(near_a) + ", B " + range_text(near_b) + ", " +
                       range_difference(near_a, near_b) + "; between A " + range_text(far_a) + ", B " +
                       range_text(far_b) + ", " + range_difference(far_a, far_b));
    }
    for (size_t j = 0; j < lb.size(); ++j)
        if (!b_matched[j]) {
            rows.push_back({{"a_level", nullptr}, {"b_level", lb[j].index}, {"groups_b", lb[j].groups}, {"same", false}});
            text.push_back(level_name("B", lb[j]) + " (" + groups_phrase(lb[j].groups) + ") is no level of A over these cores");
        }
    if (la.empty() && lb.empty())
        text.push_back("neither shows a level of sharing over these cores");
    return {{"cores", cores}, {"levels", rows}, {"text", text}};
}

}  // namespace

json pairs_compare_extra(const typed_study_t& a, const typed_study_t& b, bool one_machine)
{
    const pairs_result* pa = result_as<pairs_result>(a);
    const pairs_result* pb = result_as<pairs_result>(b);
    if (pa == nullptr || pb == nullptr)
        return nullptr;
    const bool levels_a = has_levels(*pa), levels_b = has_levels(*pb);
    if (one_machine && levels_a && levels_b)
        return compare_levels(*pa, *pb);
    if (!one_machine && (levels_a || levels_b))
        return compare_levels_by_kind(*pa, *pb);
    return nullptr;
}

std::string pairs_compare_text(const json& levels, bool color)
{
    std::string text = "\n" + paint(levels.contains("cores") ? "levels of sharing, over the cores both hold (" +
                                                                 format_core_list(ints_in(levels["cores"])) + ")"
                                                           : "levels of sharing, matched by kind and position",
                                    "1", color) + "\n";
    for (const json& line : levels["text"])
        text += "  " + line.get<std::string>() + "\n";
    return text;
}

}  // namespace survey
