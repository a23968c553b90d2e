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

// The levels of a pairs study, with how large their groups are.
struct level_t {
    size_t index = 0;  // from 1
    std::string kind;
    std::vector<std::vector<int>> groups;
    size_t group_size = 0;  // the median size of the groups that form at this level
    range_t near, far;
    bool reported = false;  // the kind is the system's, not a guess from the figures
    std::vector<std::vector<int>> partition;  // the groups, each ascending and in order, to set beside another's
};

std::vector<std::vector<int>> partition_of(std::vector<std::vector<int>> groups)
{
    for (std::vector<int>& g : groups)
        std::sort(g.begin(), g.end());
    std::sort(groups.begin(), groups.end());
    return groups;
}

size_t median_size(const std::vector<std::vector<int>>& groups)
{
    std::vector<size_t> sizes;
    for (const std::vector<int>& g : groups)
        sizes.push_back(g.size());
    if (sizes.empty())
        return 0;
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<long>(sizes.size() / 2), sizes.end());
    return sizes[sizes.size() / 2];
}

std::vector<level_t> levels_of(const pairs_result& pairs)
{
    std::vector<level_t> out;
    const std::vector<pairs_level_t>& levels = levels_in(pairs);
    for (size_t k = 0; k < levels.size(); ++k) {
        const pairs_level_t& level = levels[k];
        out.push_back({k + 1, level.kind, level.groups, median_size(level.new_groups.empty() ? level.groups : level.new_groups),
                       range_of_level(level.near_ns, level.near_pairs), range_of_level(level.far_ns, level.far_pairs),
                       level.agrees.value_or(false), partition_of(level.groups)});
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

// What a level may be, whatever the word its kind uses: siblings; a shared cache (a complex, a
// cluster, a die); a socket or NUMA node. A kind the figures leave open ("cache-or-socket",
// "cache-or-node") may be either of two, and so may siblings guessed from the figures, which
// cannot tell two threads of one core from two cores of one complex.
enum what_t : unsigned { sibling_pair = 1, shared_cache = 2, socket_or_node = 4 };

bool guessed_siblings(const level_t& l)
{
    return l.kind == "siblings" && !l.reported;
}

unsigned what_of(const level_t& l)
{
    const std::string& kind = l.kind;
    if (kind == "siblings")
        return guessed_siblings(l) ? sibling_pair | shared_cache : sibling_pair;
    if (kind == "cache" || kind == "cluster" || kind == "complex")
        return shared_cache;
    if (kind == "socket" || kind == "node")
        return socket_or_node;
    if (kind == "cache-or-socket" || kind == "cache-or-node")
        return shared_cache | socket_or_node;
    return 0;  // no kind, or one of no known word: matched with nothing
}

const char* what_words(unsigned what)
{
    return what == sibling_pair ? "siblings" : what == shared_cache ? "a shared cache" : "a socket or node";
}

// Whether a and b may be one thing only through siblings guessed from figures taken for a cache.
bool siblings_as_cache(const level_t& a, const level_t& b)
{
    return (what_of(a) & what_of(b)) == shared_cache && (guessed_siblings(a) || guessed_siblings(b));
}

// Whether a and b group the same cores alike. Those are one level whatever their kinds say: a
// kind on one side may come from the system's facts ("cache", since the node holds it all) and on
// the other from the figures alone ("socket"), as a map measured here and the same map imported.
bool same_groups(const level_t& a, const level_t& b)
{
    return !a.partition.empty() && a.partition == b.partition;
}

// How a level of A and one of B may stand side by side: "kind" (the same kind), "related kind"
// (kinds that may be the same thing, such as a cache and a cache-or-socket), "groups" (kinds that
// cannot be one thing, over the same groups of the same cores), or "" (not at all). Guessed
// siblings may be two cores of one complex, so they meet a cache of pairs, never one of larger
// groups.
std::string match_of(const level_t& a, const level_t& b)
{
    if (!(what_of(a) & what_of(b)) || (siblings_as_cache(a, b) && (a.group_size != 2 || b.group_size != 2)))
        return same_groups(a, b) ? "groups" : "";
    return a.kind == b.kind ? "kind" : "related kind";
}

// The cost of setting a and b side by side, among matches that may be made: the same groups cost
// nothing, whatever the kinds; else another kind costs more than any difference of size, guessed
// siblings taken for a cache of pairs more still (they are likelier siblings), and of the rest,
// groups of alike size cost least. The same kind with other groups costs a little, so that where
// a level could meet either, it meets the one that groups the cores as it does.
double match_cost(const level_t& a, const level_t& b)
{
    if (same_groups(a, b))
        return 0;
    const double sizes = a.group_size > 0 && b.group_size > 0
                             ? std::abs(std::log(static_cast<double>(a.group_size) / static_cast<double>(b.group_size)))
                             : 0;
    return (a.kind == b.kind ? 1 : siblings_as_cache(a, b) ? 200 : 100) + sizes;
}

// Levels of A and B matched in order, inside out (no two matches cross), as many as their kinds
// (or the same groups) allow and of those the cheapest: for each level of A, the level of B it
// stands beside, or none.
std::vector<size_t> matched_levels(const std::vector<level_t>& la, const std::vector<level_t>& lb)
{
    struct best_t {
        size_t matches = 0;
        double cost = 0;
        int step = 0;  // 0 skip a level of A, 1 skip one of B, 2 match the two
    };
    const auto better = [](const best_t& x, const best_t& y) {
        return x.matches != y.matches ? x.matches > y.matches : x.cost < y.cost;
    };
    // best[i][j]: over the levels of A from i and of B from j.
    std::vector<std::vector<best_t>> best(la.size() + 1, std::vector<best_t>(lb.size() + 1));
    for (size_t i = la.size() + 1; i-- > 0;)
        for (size_t j = lb.size() + 1; j-- > 0;) {
            best_t& here = best[i][j];
            if (i == la.size() && j == lb.size())
                continue;
            if (i < la.size())
                here = {best[i + 1][j].matches, best[i + 1][j].cost, 0};
            if (j < lb.size() && (i == la.size() || better(best[i][j + 1], here)))
                here = {best[i][j + 1].matches, best[i][j + 1].cost, 1};
            if (i < la.size() && j < lb.size() && !match_of(la[i], lb[j]).empty()) {
                const best_t both{best[i + 1][j + 1].matches + 1, best[i + 1][j + 1].cost + match_cost(la[i], lb[j]), 2};
                if (better(both, here))
                    here = both;
            }
        }
    std::vector<size_t> match(la.size(), lb.size());
    for (size_t i = 0, j = 0; i < la.size() && j <= lb.size();) {
        const int step = j == lb.size() ? 0 : best[i][j].step;
        if (step == 2)
            match[i] = j;
        i += step != 1;
        j += step != 0;
    }
    return match;
}

// B's middle over A's (geometric middles of the ranges); null without both.
json middle_ratio(const range_t& a, const range_t& b)
{
    if (a.count == 0 || b.count == 0 || a.lo <= 0 || b.lo <= 0)
        return nullptr;
    return std::sqrt(b.lo * b.hi) / std::sqrt(a.lo * a.hi);
}

bool ranges_apart(const range_t& a, const range_t& b)
{
    return a.count > 0 && b.count > 0 && (a.hi < b.lo || b.hi < a.lo);
}

// One side of a level row: its kind and ranges, under "kind", "near_a", "far_a" for A and "kind_b",
// "near_b", "far_b" for B.
void add_side(json& row, bool is_a, const level_t& l)
{
    row[is_a ? "kind" : "kind_b"] = l.kind;
    row[is_a ? "near_a" : "near_b"] = range_json(l.near);
    row[is_a ? "far_a" : "far_b"] = range_json(l.far);
}

// The levels of two machines' pairs studies side by side, matched by what they are: siblings with
// siblings, a cache (or cluster, complex) with the other's cache, a socket or node with a socket or
// node, and a kind left open with either; each row says how it was matched, and a level without a
// counterpart stands alone, the other side's pairs as a whole beside it. For each match, the ranges
// inside and between groups, B's factor over A, and whether that is beyond both ranges.
json compare_levels_by_kind(const pairs_result& a, const pairs_result& b)
{
    const std::vector<level_t> la = levels_of(a), lb = levels_of(b);
    const std::string pairs_a = "A has no such level (its pairs " + range_text(all_pairs_range(a)) + ")",
                      pairs_b = "B has no such level (its pairs " + range_text(all_pairs_range(b)) + ")";
    json rows = json::array(), text = json::array();
    bool differs = false;
    auto named = [](const char* side, const level_t& l) {
        return std::string(side) + "'s level " + std::to_string(l.index) + " (" + (l.kind.empty() ? "no kind" : printable(l.kind)) +
               "; " + groups_phrase(l.groups) + ")";
    };
    auto alone = [&](const char* side, const level_t& l, const std::string& other) {
        const bool is_a = side == std::string("A");
        json row = {{"a_level", nullptr}, {"b_level", nullptr}, {"matched_by", "none"}};
        row[is_a ? "a_level" : "b_level"] = l.index;
        add_side(row, is_a, l);
        row["how"] = "no counterpart: " + other;
        rows.push_back(std::move(row));
        text.push_back(named(side, l) + ": inside " + range_text(l.near) + ", between " + range_text(l.far) + "; " + other);
    };
    const std::vector<size_t> match = matched_levels(la, lb);
    std::vector<bool> b_matched(lb.size(), false);
    for (size_t i = 0; i < la.size(); ++i)
        if (match[i] < lb.size())
            b_matched[match[i]] = true;
    // In order, inside out, a level of B without a match where it falls among A's.
    size_t next_b = 0;
    const auto b_alone_until = [&](size_t end) {
        for (; next_b < end; ++next_b)
            if (!b_matched[next_b])
                alone("B", lb[next_b], pairs_a);
    };
    for (size_t i = 0; i < la.size(); ++i) {
        const level_t& l = la[i];
        if (match[i] == lb.size()) {
            alone("A", l, pairs_b);
            continue;
        }
        b_alone_until(match[i]);
        const level_t& m = lb[match[i]];
        next_b = match[i] + 1;
        const std::string how = match_of(l, m);
        const unsigned both = what_of(l) & what_of(m);
        json row = {{"a_level", l.index}, {"b_level", m.index}, {"matched_by", how}};
        add_side(row, true, l);
        add_side(row, false, m);
        row["near_difference"] = range_difference(l.near, m.near);
        row["far_difference"] = range_difference(l.far, m.far);
        row["near_ratio"] = middle_ratio(l.near, m.near);
        row["far_ratio"] = middle_ratio(l.far, m.far);
        row["near_beyond"] = ranges_apart(l.near, m.near);
        row["far_beyond"] = ranges_apart(l.far, m.far);
        differs = differs || row["near_beyond"].get<bool>() || row["far_beyond"].get<bool>();
        const std::string alike = same_groups(l, m) ? "; the same groups of the same cores" : "";
        const std::string matched =
            how == "kind"     ? "both " + printable(l.kind) + alike
            : how == "groups" ? printable(l.kind) + " and " + printable(m.kind) +
                                    " over the same groups of the same cores, so one level whatever the kinds say; one "
                                    "side's kind may be checked against the system's facts, the other's guessed from the figures"
                              : printable(l.kind) + " and " + printable(m.kind) + ", both may be " +
                                    (both == (shared_cache | socket_or_node) ? std::string("a shared cache or a socket") : what_words(both)) +
                                    (siblings_as_cache(l, m) ? "; siblings guessed from figures may be two cores of one complex" : "") +
                                    alike;
        row["how"] = matched;
        rows.push_back(std::move(row));
        text.push_back(named("A", l) + " and " + named("B", m) + " (" + matched + "): inside A " + range_text(l.near) +
                       ", B " + range_text(m.near) + ", " + range_difference(l.near, m.near) + "; between A " +
                       range_text(l.far) + ", B " + range_text(m.far) + ", " + range_difference(l.far, m.far));
    }
    b_alone_until(lb.size());
    if (la.empty() && lb.empty())
        text.push_back("neither shows a level of sharing: A's pairs " + range_text(all_pairs_range(a)) + ", B's " +
                       range_text(all_pairs_range(b)));
    return {{"matched_by", "kind"}, {"levels", rows}, {"differs", differs}, {"text", text}};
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
    bool differs = false;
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
        differs = differs || ranges_apart(near_a, near_b) || ranges_apart(far_a, far_b);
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
    return {{"cores", cores}, {"levels", rows}, {"differs", differs}, {"text", text}};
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

namespace {

std::string range_cell(const json& r)
{
    if (!r.is_array() || r.size() != 2 || !r[0].is_number() || !r[1].is_number())
        return "-";
    return range_text(range_t{r[0].get<double>(), r[1].get<double>(), 2});
}

// B/A of one range, "*" where the ranges lie apart.
std::string factor_cell(const json& row, const char* ratio, const char* beyond)
{
    const json& r = json_member(row, ratio);
    if (!r.is_number())
        return "";
    const json& apart = json_member(row, beyond);
    return decimals_text(r.get<double>(), 2) + (apart.is_boolean() && apart.get<bool>() ? " *" : "");
}

std::string level_cell(const json& row, const char* level, const char* kind)
{
    const json& l = json_member(row, level);
    if (!l.is_number_integer())
        return "-";
    const json& k = json_member(row, kind);
    return std::to_string(l.get<int>()) + " " + (k.is_string() ? printable(k.get<std::string>()) : "");
}

// Across machines: the levels side by side, one line each, near and far with B's factor over A.
std::string levels_table(const json& levels, bool color)
{
    std::vector<std::vector<std::string>> rows = {
        {"A level", "B level", "matched by", "inside A", "inside B", "B/A", "between A", "between B", "B/A"}};
    for (const json& r : json_array_at(levels, "levels")) {
        rows.push_back({level_cell(r, "a_level", "kind"), level_cell(r, "b_level", "kind_b"),
                        printable(r.value("matched_by", "")), range_cell(json_member(r, "near_a")),
                        range_cell(json_member(r, "near_b")), factor_cell(r, "near_ratio", "near_beyond"),
                        range_cell(json_member(r, "far_a")), range_cell(json_member(r, "far_b")),
                        factor_cell(r, "far_ratio", "far_beyond")});
    }
    if (rows.size() == 1)
        return "";
    return table_text(rows, "lllrrrrrr", color) +
           "B/A: the ratio of the middles of the ranges; *: the ranges do not overlap, a difference beyond both.\n";
}

}  // namespace

std::string pairs_compare_text(const json& levels, bool color)
{
    const bool by_kind = !levels.contains("cores");
    std::string text = "\n" + paint(!by_kind ? "levels of sharing, over the cores both hold (" +
                                                 format_core_list(ints_in(levels["cores"])) + ")"
                                           : "levels of sharing, side by side, matched by what they are (their kind)",
                                    "1", color) + "\n";
    if (by_kind)
        text += levels_table(levels, color);
    for (const json& line : levels["text"])
        text += "  " + line.get<std::string>() + "\n";
    return text;
}

}  // namespace survey
