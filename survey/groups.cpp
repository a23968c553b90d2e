/*
 * Infers which cores belong together from the time each pair takes, and checks that partition
 * against the caches the system reports. A matrix starts with every pair unmeasured (NaN) and is
 * filled pair by pair; infer_groups then looks for a clear gap among the figures and joins the
 * cores linked by pairs below it. The resulting groups and threshold feed the other checks: ranges
 * inside and between groups, differences from the reported caches, groups held together only by
 * chains, and triangles that contradict themselves. Instability is judged apart, from several
 * matrices of the same cores. No state is kept between calls.
 */
#include "groups.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "cores.h"

namespace {

// NaN fails every ordered comparison, so an unmeasured pair can't pass as near; code that collects
// or counts figures has to test for it explicitly.
constexpr double unmeasured = std::numeric_limits<double>::quiet_NaN();

// A split must be at least this ratio, and this many times the spread below it.
constexpr double least_gap = 1.2;
constexpr double gap_over_spread = 1.5;

// States least_gap and gap_over_spread in words, so it has to change along with them.
const char* split_method =
    "largest gap between sorted pair figures in log space, of the gaps that are at least 20% and 1.5 times "
    "the spread of the figures between them and the gap below; groups are cores joined by pairs below it";

// Gives m.cores.size() for a core that is not in the matrix, which is past the end of `ns`;
// callers must pass cores of the matrix.
size_t index_of(const latency_matrix_t& m, int core)
{
    return static_cast<size_t>(std::find(m.cores.begin(), m.cores.end(), core) - m.cores.begin());
}

// The largest gap that counts as a split; NaN when none does. Each gap that counts starts a new
// level (cores on one host core, one cache, one socket ...), and the next gap is judged against
// the spread of its own level only, so that a level below does not hide the one above it.
double split_threshold(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double best = 0;
    double threshold = std::numeric_limits<double>::quiet_NaN();  // no split
    // After sorting, v[0] is the smallest, so this one test keeps zero and negative figures out of
    // the logarithms.
    if (v.empty() || v[0] <= 0)
        return threshold;
    size_t level = 0;  // the first figure of the current level
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        const double gap = std::log(v[i + 1] / v[i]);
        // For the first figure of a level the spread is log(1) = 0, so only least_gap decides
        // there.
        if (gap < std::log(least_gap) || gap < gap_over_spread * std::log(v[i] / v[level]))
            continue;
        // Moves on even when this gap is not the largest so far. With 10, 11, 40, 42, 100 the gaps
        // 11 to 40 (3.6 times) and 42 to 100 (2.4 times) both start a level, but the threshold
        // stays at the first, sqrt(11 * 40), about 21.
        level = i + 1;
        if (gap > best) {
            best = gap;
            // The geometric mean lies midway between the two figures in log space, above the one
            // and below the other.
            threshold = std::sqrt(v[i] * v[i + 1]);
        }
    }
    return threshold;
}

// Connected components of the near pairs, by index into m.cores.
std::vector<std::vector<int>> near_components(const latency_matrix_t& m, double threshold)
{
    const size_t n = m.cores.size();
    std::vector<size_t> root(n);
    // Union-find: each core starts as its own root, and every near pair merges two trees.
    std::iota(root.begin(), root.end(), 0);
    auto find = [&](size_t i) {
        // Each step also points i at its grandparent, which shortens the path for later searches.
        while (root[i] != i)
            i = root[i] = root[root[i]];
        return i;
    };
    // Reads only the half above the diagonal, which is enough because set_pair writes both halves.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (m.ns[i][j] <= threshold)  // false for NaN
                root[find(i)] = find(j);
    std::map<size_t, std::vector<int>> by_root;
    for (size_t i = 0; i < n; ++i)
        by_root[find(i)].push_back(m.cores[i]);
    std::vector<std::vector<int>> groups;
    for (auto& [r, g] : by_root) {
        // Which index ends up as root depends on the order of merging; sorting here and below
        // makes the result independent of it.
        std::sort(g.begin(), g.end());
        groups.push_back(g);
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

void widen(range_t& r, double v)
{
    if (std::isnan(v))
        return;
    // The first figure sets both ends, so the values `r` started with do not matter.
    r.lo = r.count == 0 ? v : std::min(r.lo, v);
    r.hi = r.count == 0 ? v : std::max(r.hi, v);
    ++r.count;
}

// Index of the group holding `core` in a partition, or -1.
int group_of(const std::vector<std::vector<int>>& groups, int core)
{
    for (size_t g = 0; g < groups.size(); ++g)
        if (std::find(groups[g].begin(), groups[g].end(), core) != groups[g].end())
            return static_cast<int>(g);
    return -1;
}

// The parts of `group` as the other partition divides it, each a core list.
std::vector<std::string> parts_in(const std::vector<int>& group, const std::vector<std::vector<int>>& partition)
{
    // Cores that the partition lacks gather under key -1 and are left out below. Dividing {0, 1,
    // 2, 3} by {{0, 1}, {2}} gives two lists, without core 3.
    std::map<int, std::vector<int>> parts;
    for (int core : group)
        parts[group_of(partition, core)].push_back(core);
    std::vector<std::string> lists;
    for (const auto& [g, cores] : parts)
        if (g >= 0)
            lists.push_back(format_core_list(cores));
    return lists;
}

// Core lists hold commas themselves, so lists of them are set apart by semicolons.
std::string joined(const std::vector<std::string>& lists)
{
    std::string text;
    for (size_t i = 0; i < lists.size(); ++i)
        text += (i == 0 ? "" : "; ") + lists[i];
    return text;
}

}  // namespace

latency_matrix_t empty_matrix(const std::vector<int>& cores)
{
    return {cores, std::vector<std::vector<double>>(cores.size(), std::vector<double>(cores.size(), unmeasured))};
}

void set_pair(latency_matrix_t& m, int a, int b, double ns)
{
    const size_t i = index_of(m, a);
    const size_t j = index_of(m, b);
    m.ns[i][j] = ns;
    m.ns[j][i] = ns;
}

double pair_ns(const latency_matrix_t& m, int a, int b)
{
    return m.ns[index_of(m, a)][index_of(m, b)];
}

std::vector<double> measured_values(const latency_matrix_t& m)
{
    std::vector<double> values;
    for (size_t i = 0; i < m.cores.size(); ++i)
        for (size_t j = i + 1; j < m.cores.size(); ++j)
            if (!std::isnan(m.ns[i][j]))
                values.push_back(m.ns[i][j]);
    return values;
}

core_groups_t infer_groups(const latency_matrix_t& m)
{
    core_groups_t g;
    g.method = split_method;
    g.threshold_ns = split_threshold(measured_values(m));
    // Without a clear split all cores form one group, also when nothing was measured.
    if (std::isnan(g.threshold_ns)) {
        std::vector<int> all = m.cores;
        std::sort(all.begin(), all.end());
        g.groups = {all};
    } else {
        g.groups = near_components(m, g.threshold_ns);
    }
    return g;
}

bool same_group(const std::vector<std::vector<int>>& groups, int a, int b)
{
    const int g = group_of(groups, a);
    // Without the test of g, two cores that are in no group would both give -1 and count as
    // together.
    return g >= 0 && g == group_of(groups, b);
}

// A group of one core, or one without measured pairs, leaves the count at 0; check it before using
// lo and hi.
range_t range_inside(const latency_matrix_t& m, const std::vector<int>& group)
{
    range_t r;
    for (size_t i = 0; i < group.size(); ++i)
        for (size_t j = i + 1; j < group.size(); ++j)
            widen(r, pair_ns(m, group[i], group[j]));
    return r;
}

range_t range_between(const latency_matrix_t& m, const std::vector<std::vector<int>>& groups)
{
    range_t r;
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t h = g + 1; h < groups.size(); ++h)
            for (int a : groups[g])
                for (int b : groups[h])
                    widen(r, pair_ns(m, a, b));
    return r;
}

std::vector<std::vector<int>> restrict_groups(const std::vector<std::vector<int>>& reported, const std::vector<int>& cores)
{
    // The set drops repeated lists and orders the rest. Reported {0, 1, 8} and {0, 1, 9},
    // restricted to cores 0 to 3, leave the single group {0, 1}.
    std::set<std::vector<int>> kept;
    for (const auto& group : reported) {
        std::vector<int> chosen;
        for (int core : group)
            if (std::find(cores.begin(), cores.end(), core) != cores.end())
                chosen.push_back(core);
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        if (!chosen.empty())
            kept.insert(chosen);
    }
    return {kept.begin(), kept.end()};
}

std::vector<std::string> group_differences(const std::vector<std::vector<int>>& measured,
                                           const std::vector<std::vector<int>>& reported)
{
    std::vector<std::string> out;
    // An empty result means agreement, so having nothing to compare must be said in a sentence of
    // its own.
    if (reported.empty())
        return {"the system reports no shared last-level cache for these cores, so there is nothing to compare"};
    for (const auto& r : reported) {
        const std::vector<std::string> parts = parts_in(r, measured);
        if (parts.size() > 1)
            out.push_back("the system reports cores " + format_core_list(r) +
                          " as sharing one last-level cache, but they measure as " + std::to_string(parts.size()) +
                          " groups: " + joined(parts));
    }
    std::vector<int> unreported;
    for (const auto& g : measured) {
        const std::vector<std::string> parts = parts_in(g, reported);
        if (parts.size() > 1)
            out.push_back("cores " + format_core_list(g) + " measure as one group, but the system reports them in " +
                          std::to_string(parts.size()) + " last-level caches: " + joined(parts));
        // parts_in leaves these cores out without a word, so they are gathered here and named
        // once, across all groups.
        for (int core : g)
            if (group_of(reported, core) < 0)
                unreported.push_back(core);
    }
    std::sort(unreported.begin(), unreported.end());
    if (!unreported.empty())
        out.push_back("the system reports no last-level cache for cores " + format_core_list(unreported));
    return out;
}

// With a NaN threshold the comparison is false and nothing is reported. At a threshold of 50,
// pairs 0-1 and 1-2 at 30 join all three cores although 0-2 takes 90; that group is listed.
std::vector<std::string> loose_groups(const latency_matrix_t& m, const core_groups_t& g)
{
    std::vector<std::string> out;
    for (const auto& group : g.groups)
        if (const range_t r = range_inside(m, group); r.count > 0 && r.hi > g.threshold_ns)
            out.push_back("cores " + format_core_list(group) +
                          " measure as one group only through chains of near pairs; some pairs inside it take up to " +
                          std::to_string(static_cast<long>(std::lround(r.hi))) + " ns, so it is no single shared cache");
    return out;
}

std::vector<triangle_t> inconsistent_triangles(const latency_matrix_t& m, double threshold_ns)
{
    std::vector<triangle_t> found;
    if (std::isnan(threshold_ns))
        return found;
    std::vector<int> cores = m.cores;
    // Sorted, so that each triple comes up once, with a < b < c.
    std::sort(cores.begin(), cores.end());
    const size_t n = cores.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            for (size_t k = j + 1; k < n; ++k) {
                const int a = cores[i], b = cores[j], c = cores[k];
                // `far` points into this vector, so it must outlive the use of `far` below.
                const std::vector<std::vector<int>> sides = {{a, b}, {a, c}, {b, c}};
                int near = 0;
                int measured = 0;
                const std::vector<int>* far = nullptr;
                for (const auto& side : sides) {
                    const double v = pair_ns(m, side[0], side[1]);
                    measured += !std::isnan(v);
                    if (v <= threshold_ns)
                        ++near;
                    else if (!std::isnan(v))
                        far = &side;
                }
                // Three measured sides with two near leave exactly one far, so `far` is set here.
                if (measured == 3 && near == 2)
                    found.push_back({{a, b, c}, *far, pair_ns(m, (*far)[0], (*far)[1])});
            }
    return found;
}

std::vector<unstable_pair_t> unstable_pairs(const std::vector<latency_matrix_t>& repeats, double limit)
{
    std::vector<unstable_pair_t> found;
    if (repeats.empty())
        return found;
    // The indices of the first matrix are used for all, so every repeat must hold the same cores
    // in the same order.
    const std::vector<int>& cores = repeats.front().cores;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j) {
            std::vector<double> values;
            for (const auto& m : repeats)
                if (!std::isnan(m.ns[i][j]))
                    values.push_back(m.ns[i][j]);
            const summary_t s = summarize(values);
            if (unstable(s, limit))
                found.push_back({std::min(cores[i], cores[j]), std::max(cores[i], cores[j]), s});
        }
    return found;
}

bool cores_seem_to_move(int unstable, int measured_pairs, int triangles)
{
    // More than a quarter of the pairs, without division: of 40 pairs 10 are not enough, 11 are.
    // Four triangles suffice by themselves.
    return 4 * unstable > measured_pairs || triangles > 3;
}
