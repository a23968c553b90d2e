#include "hierarchy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

#include "cores.h"
#include "study_common.h"

namespace survey {
namespace {

constexpr double no_link = std::numeric_limits<double>::infinity();

// A band starts where a join height is this ratio above the one below, and this many times the
// spread of the band below it (the rule of infer_groups, applied to join heights).
constexpr double least_step = 1.2;
constexpr double step_over_spread = 1.5;

// Ids: 0 … n-1 are the cores' indices in the matrix, n + k the group that join k makes.
struct join_t {
    size_t left = 0;
    size_t right = 0;
    double height = 0;  // non-decreasing over the joins
};

bool usable(double ns)
{
    return ns > 0 && std::isfinite(ns);  // false for NaN
}

double median_between(const latency_matrix_t& m, const std::vector<size_t>& a, const std::vector<size_t>& b,
                      std::vector<double>& scratch)
{
    scratch.clear();
    for (size_t i : a)
        for (size_t j : b)
            if (usable(m.ns[i][j]))
                scratch.push_back(m.ns[i][j]);
    if (scratch.empty())
        return no_link;
    const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), mid, scratch.end());
    if (scratch.size() % 2 == 1)
        return *mid;
    return (*std::max_element(scratch.begin(), mid) + *mid) / 2;
}

// Joins the two groups with the smallest median between them until none is left with a measured
// pair between them. Ties go to the pair of groups with the lower cores.
std::vector<join_t> join_all(const latency_matrix_t& m)
{
    const size_t n = m.cores.size();
    std::vector<std::vector<size_t>> members(n);
    std::vector<size_t> id(n);
    std::vector<int> lowest(n);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; ++i) {
        members[i] = {i};
        id[i] = i;
        lowest[i] = m.cores[i];
    }
    std::vector<std::vector<double>> link(n, std::vector<double>(n, no_link));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            link[i][j] = link[j][i] = usable(m.ns[i][j]) ? m.ns[i][j] : no_link;
    std::vector<join_t> joins;
    std::vector<double> scratch;
    double height = 0;
    for (;;) {
        size_t a = n, b = n;
        auto tie_key = [&](size_t x, size_t y) { return std::minmax(lowest[x], lowest[y]); };
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; alive[i] && j < n; ++j) {
                if (!alive[j] || link[i][j] == no_link)
                    continue;
                if (a == n || link[i][j] < link[a][b] || (link[i][j] == link[a][b] && tie_key(i, j) < tie_key(a, b))) {
                    a = i;
                    b = j;
                }
            }
        if (a == n)
            return joins;
        height = std::max(height, link[a][b]);
        joins.push_back({id[a], id[b], height});
        members[a].insert(members[a].end(), members[b].begin(), members[b].end());
        alive[b] = false;
        id[a] = n + joins.size() - 1;
        lowest[a] = std::min(lowest[a], lowest[b]);
        for (size_t c = 0; c < n; ++c)
            if (alive[c] && c != a)
                link[a][c] = link[c][a] = median_between(m, members[a], members[c], scratch);
    }
}

// The joins of one level: [begin, end).
struct span_t {
    size_t begin = 0;
    size_t end = 0;
};

// Bands of join heights, then each band of fewer joins than the level below it that only joins
// groups standing before that level began folded into it: stragglers of that level, not a new one.
std::vector<span_t> level_spans(const std::vector<join_t>& joins, size_t n)
{
    std::vector<span_t> bands;
    size_t start = 0;
    for (size_t i = 0; i + 1 < joins.size(); ++i) {
        const double step = std::log(joins[i + 1].height / joins[i].height);
        if (step >= std::log(least_step) && step >= step_over_spread * std::log(joins[i].height / joins[start].height)) {
            bands.push_back({start, i + 1});
            start = i + 1;
        }
    }
    if (!joins.empty())
        bands.push_back({start, joins.size()});
    std::vector<span_t> spans;
    for (const span_t& band : bands) {
        const bool folds = !spans.empty() && band.end - band.begin < spans.back().end - spans.back().begin &&
                           std::all_of(joins.begin() + static_cast<std::ptrdiff_t>(band.begin),
                                                         joins.begin() + static_cast<std::ptrdiff_t>(band.end),
                                                         [&](const join_t& j) {
                                                             const size_t stood = n + spans.back().begin;
                                                             return j.left < stood && j.right < stood;
                                                         });
        if (folds)
            spans.back().end = band.end;
        else
            spans.push_back(band);
    }
    // The last band ends in one group, or in groups that no measured pair tells apart: no level.
    if (!spans.empty())
        spans.pop_back();
    return spans;
}

// The group index of each core index after the first `count` joins.
std::vector<size_t> components_after(const std::vector<join_t>& joins, size_t count, size_t n)
{
    std::vector<size_t> root(n);
    std::iota(root.begin(), root.end(), 0);
    auto find = [&](size_t i) {
        while (root[i] != i)
            i = root[i] = root[root[i]];
        return i;
    };
    std::vector<size_t> core_of(n + joins.size());  // a core index inside each id
    std::iota(core_of.begin(), core_of.begin() + static_cast<std::ptrdiff_t>(n), 0);
    for (size_t k = 0; k < count; ++k) {
        core_of[n + k] = core_of[joins[k].left];
        root[find(core_of[joins[k].left])] = find(core_of[joins[k].right]);
    }
    for (size_t i = 0; i < n; ++i)
        root[i] = find(i);
    return root;
}

std::vector<std::vector<int>> partition_of(const latency_matrix_t& m, const std::vector<size_t>& component)
{
    std::vector<std::vector<int>> by_root(m.cores.size());
    for (size_t i = 0; i < m.cores.size(); ++i)
        by_root[component[i]].push_back(m.cores[i]);
    std::vector<std::vector<int>> groups;
    for (auto& g : by_root)
        if (!g.empty()) {
            std::sort(g.begin(), g.end());
            groups.push_back(g);
        }
    std::sort(groups.begin(), groups.end());
    return groups;
}

void widen(range_t& r, double v)
{
    r.lo = r.count == 0 ? v : std::min(r.lo, v);
    r.hi = r.count == 0 ? v : std::max(r.hi, v);
    ++r.count;
}

// Near, far and contrary pairs of a level, given the components of it and of the level below.
void add_ranges(const latency_matrix_t& m, const std::vector<size_t>& here, const std::vector<size_t>& below,
                sharing_level& level)
{
    for (size_t i = 0; i < m.cores.size(); ++i)
        for (size_t j = i + 1; j < m.cores.size(); ++j) {
            const double v = m.ns[i][j];
            if (!usable(v) || below[i] == below[j])
                continue;
            const bool inside = here[i] == here[j];
            if (inside == (v <= level.threshold_ns)) {
                widen(inside ? level.near : level.far, v);
            } else {
                const auto [a, b] = std::minmax(m.cores[i], m.cores[j]);
                level.contrary.push_back({a, b, v});
            }
        }
    std::sort(level.contrary.begin(), level.contrary.end(),
              [](const pair_figure& x, const pair_figure& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
}

void add_new_groups(const std::vector<std::vector<int>>& below, sharing_level& level)
{
    const std::set<std::vector<int>> old(below.begin(), below.end());
    for (const auto& g : level.groups)
        if (!old.count(g)) {
            level.new_groups.push_back(g);
            level.covered.insert(level.covered.end(), g.begin(), g.end());
        }
    std::sort(level.covered.begin(), level.covered.end());
}

// Pairs innermost are hardware-thread siblings; the first level of larger groups shares a cache
// (and may be the whole socket when nothing lies above it); the outermost above that, sockets;
// what lies between, a larger cache, a die or a node.
void guess_kinds(std::vector<sharing_level>& levels)
{
    bool cache_seen = false;
    for (size_t k = 0; k < levels.size(); ++k) {
        sharing_level& level = levels[k];
        const bool pairs = std::all_of(level.new_groups.begin(), level.new_groups.end(),
                                       [](const std::vector<int>& g) { return g.size() == 2; });
        if (k == 0 && pairs) {
            level.kind = "siblings";
            level.kind_guess = "hardware-thread siblings (two threads of one core)";
        } else if (!cache_seen) {
            cache_seen = true;
            const bool outermost = k + 1 == levels.size();
            level.kind = outermost ? "cache-or-socket" : "cache";
            level.kind_guess = outermost ? "a shared last-level cache (a core complex, a die or a whole socket)"
                                         : "a shared cache (a core complex, a die or a cluster)";
        } else if (k + 1 == levels.size()) {
            level.kind = "socket";
            level.kind_guess = "a socket or NUMA node";
        } else {
            level.kind = "cache-or-node";
            level.kind_guess = "a larger shared cache, a die or a NUMA node";
        }
    }
}

std::vector<int> all_cores_of(const sharing_level& level)
{
    std::vector<int> all;
    for (const auto& g : level.groups)
        all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    return all;
}

// "0,16; 1,17; 2,18; … (16 groups)" for many groups, all of them for a few.
std::string some_groups_text(const std::vector<std::vector<int>>& groups)
{
    constexpr size_t shown = 4;
    if (groups.size() <= shown + 1)
        return lists_text(groups);
    const std::vector<std::vector<int>> first(groups.begin(), groups.begin() + shown);
    return lists_text(first) + "; … (" + std::to_string(groups.size()) + " groups)";
}

std::string short_name(const sharing_level& level)
{
    if (level.kind == "siblings")
        return "siblings";
    if (level.kind == "socket")
        return "inside a socket or node";
    if (level.kind == "cache-or-node")
        return "inside a larger cache, die or node";
    return "inside a complex, die or cluster";
}

std::string differing_text(const std::vector<std::vector<int>>& mine, const std::vector<std::vector<int>>& theirs,
                           const char* mine_word, const char* theirs_word)
{
    std::string text;
    for (const auto& g : mine) {
        if (std::find(theirs.begin(), theirs.end(), g) != theirs.end())
            continue;
        std::vector<std::vector<int>> parts;
        for (const auto& t : theirs)
            if (std::any_of(t.begin(), t.end(), [&](int c) { return std::binary_search(g.begin(), g.end(), c); }))
                parts.push_back(t);
        if (parts.size() < 2)
            continue;  // said from the other side
        text += std::string(text.empty() ? "" : "; ") + mine_word + " " + format_core_list(g) + " as one group, " +
                theirs_word + " as " + lists_text(parts);
    }
    return text;
}

}  // namespace

std::vector<sharing_level> infer_levels(const latency_matrix_t& m)
{
    const size_t n = m.cores.size();
    const std::vector<join_t> joins = join_all(m);
    std::vector<sharing_level> levels;
    std::vector<size_t> below(n);
    std::iota(below.begin(), below.end(), 0);
    std::vector<std::vector<int>> below_groups = partition_of(m, below);
    for (const span_t& span : level_spans(joins, n)) {
        sharing_level level;
        level.threshold_ns = std::sqrt(joins[span.end - 1].height * joins[span.end].height);
        const std::vector<size_t> here = components_after(joins, span.end, n);
        level.groups = partition_of(m, here);
        add_new_groups(below_groups, level);
        add_ranges(m, here, below, level);
        below = here;
        below_groups = level.groups;
        levels.push_back(level);
    }
    guess_kinds(levels);
    return levels;
}

std::vector<int> unmeasured_cores(const latency_matrix_t& m)
{
    std::vector<int> alone;
    for (size_t i = 0; i < m.cores.size(); ++i)
        if (std::none_of(m.ns[i].begin(), m.ns[i].end(), usable))
            alone.push_back(m.cores[i]);
    std::sort(alone.begin(), alone.end());
    return alone;
}

std::string coverage_text(const sharing_level& level)
{
    const std::vector<int> all = all_cores_of(level);
    if (level.covered.size() == all.size())
        return "all cores";
    std::vector<int> others;
    std::set_difference(all.begin(), all.end(), level.covered.begin(), level.covered.end(), std::back_inserter(others));
    const bool alone = level.groups.size() == level.new_groups.size() + others.size();
    return "cores " + format_core_list(level.covered) + " only; " + format_core_list(others) +
           (alone ? " stay alone" : " keep their groups of the level below");
}

std::string level_finding(const sharing_level& level)
{
    std::string text = "Likely " + level.kind_guess + ": " + some_groups_text(level.new_groups);
    if (level.covered.size() != all_cores_of(level).size())
        text += ", for " + coverage_text(level);
    text += ". A hand-off takes " + range_text(level.near) + " inside these groups and " + range_text(level.far) +
            " between groups (split at " + fixed(level.threshold_ns, 1) + " ns)";
    if (!level.contrary.empty()) {
        const pair_figure& p = level.contrary.front();
        text += "; " + counted(static_cast<long long>(level.contrary.size()), "pair") + " measured against the grouping, " +
                "such as " + std::to_string(p.a) + "," + std::to_string(p.b) + " at " + fixed(p.ns, 1) + " ns";
    }
    return text + ".";
}

std::string hierarchy_finding(const std::vector<sharing_level>& levels)
{
    if (levels.empty())
        return "The figures show no level of sharing: no step in them sets groups of cores apart.";
    std::string text;
    for (size_t k = 0; k < levels.size(); ++k) {
        const sharing_level& level = levels[k];
        text += (k == 0 ? "" : "; ") + short_name(level) + " " + range_text(level.near);
        if (level.covered.size() != all_cores_of(level).size())
            text += " (cores " + format_core_list(level.covered) + ")";
    }
    return text + "; across them " + range_text(levels.back().far) + ".";
}

level_check check_level(const sharing_level& level, const reported_grouping& reported)
{
    level_check check;
    check.reported = reported.name;
    const std::vector<std::vector<int>> theirs = restrict_groups(reported.groups, level.covered);
    std::vector<int> unreported = level.covered;
    for (const auto& g : theirs)
        for (int c : g)
            unreported.erase(std::remove(unreported.begin(), unreported.end(), c), unreported.end());
    check.agrees = theirs == level.new_groups;
    if (check.agrees) {
        check.text = "agrees with the " + reported.name + " groups the system reports";
        return check;
    }
    std::string why = differing_text(level.new_groups, theirs, "measured", "reported");
    const std::string other = differing_text(theirs, level.new_groups, "reported", "measured");
    why += (why.empty() || other.empty() ? "" : "; ") + other;
    if (!unreported.empty())
        why += std::string(why.empty() ? "" : "; ") + "no " + reported.name + " reported for cores " +
               format_core_list(unreported);
    check.text = "differs from the " + reported.name + " groups the system reports: " + why;
    return check;
}

level_check best_check(const sharing_level& level, const std::vector<reported_grouping>& reported)
{
    level_check best;
    size_t fewest = std::numeric_limits<size_t>::max();
    for (const reported_grouping& r : reported) {
        const level_check c = check_level(level, r);
        if (c.agrees)
            return c;
        const std::vector<std::vector<int>> theirs = restrict_groups(r.groups, level.covered);
        size_t differing = 0;
        for (const auto& g : level.new_groups)
            differing += std::find(theirs.begin(), theirs.end(), g) == theirs.end();
        for (const auto& g : theirs)
            differing += std::find(level.new_groups.begin(), level.new_groups.end(), g) == level.new_groups.end();
        if (differing < fewest) {
            fewest = differing;
            best = c;
        }
    }
    return best;
}

}  // namespace survey
