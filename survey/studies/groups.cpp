/*
 * Turns a matrix of pair latencies into groups of near cores and into sentences about them.
 * infer_groups sorts the figures, finds a threshold in their gaps and joins cores through pairs at
 * or below it; the functions after it take that threshold or those groups, along with the same
 * matrix, to check them, compare them with the reported caches and word the outcome. A pair not
 * measured is NaN, which each step has to skip or let fail a comparison. Callers name cores by
 * number while rows go by position in m.cores, and index_of translates. Passes built on over_pairs
 * give each worker its own part and join the parts afterwards.
 */
#include "groups.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "cores.h"
#include "format.h"
#include "parallel.h"

namespace survey {

namespace {

// NaN is unequal even to itself, so an entry has to be tested with std::isnan and not with ==.
constexpr double unmeasured = std::numeric_limits<double>::quiet_NaN();

const char* const nothing_reported =
    "the system reports no shared last-level cache for these cores, so there is nothing to compare";

const char* split_method =
    "largest gap between sorted pair figures in log space, of the gaps that are at least 20% and 1.5 times "
    "the spread of the figures between them and the gap below; groups are cores joined by pairs below it";

// body(part, i, j) for every pair i < j of an n x n matrix: the pairs shared among workers (8.4
// million at 4,096 cores), each worker with a part of its own; the parts in the order of their rows,
// so that joining them in turn gives what one pass in order would.
template <class Part, class Body>
std::vector<Part> over_pairs(size_t n, Body body)
{
    // Each part starts value-initialised, so that state must mean "nothing seen yet" when joined:
    // a count of 0, an empty list, an empty range. The bodies run at the same time and may write
    // only to the part they are given.
    std::vector<Part> parts(worker_count(n, matrix_rows_each));
    parallel_triangle(n, parts.size(), [&](size_t w, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            for (size_t j = i + 1; j < n; ++j)
                body(parts[w], i, j);
    });
    return parts;
}

// Consecutive cores in order (as most matrices hold them) are found at once, any others by a pass.
size_t index_of(const latency_matrix_t& m, int core)
{
    // With cores 4 to 7, core 6 has offset 2 and c[2] is 6, so it is found at once. With cores 0,
    // 2, 4, core 2 has offset 2 but c[2] is 4, so the search runs and gives 1. A core not in the
    // matrix gives c.size(), which is no valid row; the caller must check for it or pass only
    // cores it knows to be there.
    const std::vector<int>& c = m.cores;
    if (c.empty())
        return 0;
    const long offset = static_cast<long>(core) - c.front();
    if (offset >= 0 && offset < static_cast<long>(c.size()) && c[static_cast<size_t>(offset)] == core)
        return static_cast<size_t>(offset);
    return static_cast<size_t>(std::find(c.begin(), c.end(), core) - c.begin());
}

// The largest gap that counts as a split over figures sorted ascending; NaN when none does. Each
// gap that counts starts a new level (cores on one host core, one cache, one socket ...), and the
// next gap is judged against the spread of its own level only, so that a level below does not hide
// the one above it. Repeats of a figure are gaps of nothing, so the split is the same over the
// distinct figures alone.
double split_threshold(const std::vector<double>& v)
{
    // With the ratio 1.2 and factor 1.5 that split_method names, take 20, 22, 60, 63, 200. 20 to
    // 22 is too small a step; 22 to 60 counts and sets the threshold to sqrt(22 * 60), about 36.3.
    // 60 to 63 is too small again; 63 to 200 is a larger gap still, so the threshold ends at
    // sqrt(63 * 200), about 112.2.
    double best = 0;
    double threshold = std::numeric_limits<double>::quiet_NaN();  // no split
    // The logarithms below need positive figures. As the list ascends, checking the first one
    // covers them all.
    if (v.empty() || v[0] <= 0)
        return threshold;
    size_t level = 0;  // the first figure of the current level
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        const double gap = std::log(v[i + 1] / v[i]);
        // At the first figure of a level the spread is log(1), which is 0, so only the ratio
        // decides there.
        if (gap < std::log(least_split_ratio) || gap < split_over_spread * std::log(v[i] / v[level]))
            continue;
        // The level moves up for each gap that counts, not only for the largest so far; otherwise
        // the spread for the next gap would include the jump just passed.
        level = i + 1;
        if (gap > best) {
            best = gap;
            // The geometric mean is the middle of the gap in log space. It lies strictly between
            // the two figures, so the lower one is near and the upper one far under the <= test
            // used elsewhere.
            threshold = std::sqrt(v[i] * v[i + 1]);
        }
    }
    return threshold;
}

// The measured figures of `m` ascending, each once; all of them, repeats and all, where they hold
// more distinct figures than the tables take, or a figure of 0 or less. Each worker keeps the
// distinct figures of its rows: millions of figures, a few thousand values.
std::vector<double> sorted_figures(const latency_matrix_t& m)
{
    // 262,144 distinct figures, a limit for each worker's table and for the joined one alike.
    constexpr size_t most_distinct = size_t{1} << 18;
    const size_t n = m.cores.size();
    const size_t workers = worker_count(n, matrix_rows_each);
    std::vector<distinct_values_t> seen(workers, distinct_values_t(most_distinct));
    // Bytes rather than vector<bool>, whose packed bits would have workers writing to the same
    // byte.
    std::vector<uint8_t> plain(workers, 1);  // no figure of 0 or less
    parallel_triangle(n, workers, [&](size_t w, size_t begin, size_t end) {
        // Once a table is full its worker can stop, since the result is then taken from
        // measured_values and the tables are dropped.
        for (size_t i = begin; i < end && !seen[w].full; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                const double v = m.ns[i][j];
                // NaN fails this test and is passed over by the next. A figure of 0 or less only
                // raises the flag, which brings in the full list; there it sorts to the front and
                // makes split_threshold report no split.
                if (v > 0)
                    seen[w].insert(v);
                else if (!std::isnan(v))
                    plain[w] = 0;
            }
    });
    distinct_values_t all(most_distinct);
    // all.full means "use the full list" from here on. It is set by a full worker table or a
    // flagged figure, and also when the union of tables that each had room does not fit.
    for (size_t w = 0; w < workers && !all.full; ++w) {
        all.full = seen[w].full || !plain[w];
        for (double v : seen[w].values)
            all.insert(v);
    }
    std::vector<double> sorted = all.full ? measured_values(m) : std::move(all.values);
    parallel_sort(sorted);
    return sorted;
}

// The root of i's tree in a forest of parents, the way there shortened.
size_t root_of(std::vector<size_t>& root, size_t i)
{
    // Each step points i at its grandparent and moves there. In the chain 3 to 2 to 1 to 0, a
    // search from 3 makes 1 the parent of 3, goes on to 1 and ends at 0. Even a lookup therefore
    // writes to the forest, so workers must not share one.
    while (root[i] != i)
        i = root[i] = root[root[i]];
    return i;
}

// Connected components of the near pairs, by index into m.cores: each worker joins the near pairs
// of its rows in a forest of its own, and the forests are joined after.
std::vector<std::vector<int>> near_components(const latency_matrix_t& m, double threshold)
{
    const size_t n = m.cores.size();
    // Each core starts as the root of its own tree, so a core without a near pair ends as a group
    // of one.
    std::vector<size_t> none(n);
    std::iota(none.begin(), none.end(), 0);
    struct forest_t {
        std::vector<size_t> root;
    };
    std::vector<forest_t> forests = over_pairs<forest_t>(n, [&](forest_t& f, size_t i, size_t j) {
        if (m.ns[i][j] <= threshold) {  // false for NaN
            // The forest is filled in at the first near pair; one that stays empty marks a worker
            // that found none and is skipped when joining.
            if (f.root.empty())
                f.root = none;
            f.root[root_of(f.root, i)] = root_of(f.root, j);
        }
    });
    std::vector<size_t> root = none;
    // Joining each core with its root in the worker's forest carries over all the links of that
    // forest. If one worker joined 0 with 1 and another 1 with 2, the common forest holds 0, 1 and
    // 2 in one tree.
    for (forest_t& f : forests)
        for (size_t i = 0; i < n && !f.root.empty(); ++i)
            root[root_of(root, i)] = root_of(root, root_of(f.root, i));
    const auto find = [&](size_t i) { return root_of(root, i); };
    std::map<size_t, std::vector<int>> by_root;
    for (size_t i = 0; i < n; ++i)
        by_root[find(i)].push_back(m.cores[i]);
    std::vector<std::vector<int>> groups;
    for (auto& [r, g] : by_root) {
        // Which core becomes a root depends on the order of the joins, and so on how the rows were
        // shared out. Sorting the cores and then the groups removes that; it also puts the
        // smallest core first, which inconsistent_triangles uses as the group's label.
        std::sort(g.begin(), g.end());
        groups.push_back(g);
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

}  // namespace

void widen(range_t& r, double v)
{
    // Ignoring NaN here lets callers pass entries of the matrix without testing them first.
    if (std::isnan(v))
        return;
    // lo and hi mean nothing while count is 0, so the first figure sets both. Comparing it with
    // their starting values could leave a bound that no pair has.
    r.lo = r.count == 0 ? v : std::min(r.lo, v);
    r.hi = r.count == 0 ? v : std::max(r.hi, v);
    ++r.count;
}

// `r` over the figures of `other` as well.
void widen(range_t& r, const range_t& other)
{
    if (other.count == 0)
        return;
    r.lo = r.count == 0 ? other.lo : std::min(r.lo, other.lo);
    r.hi = r.count == 0 ? other.hi : std::max(r.hi, other.hi);
    r.count += other.count;
}

int group_of(const std::vector<std::vector<int>>& groups, int core)
{
    // If several groups list the core, the first one wins.
    for (size_t g = 0; g < groups.size(); ++g)
        if (std::find(groups[g].begin(), groups[g].end(), core) != groups[g].end())
            return static_cast<int>(g);
    return -1;
}

namespace {

// The parts of `group` as the other partition divides it, each a core list.
std::vector<std::string> parts_in(const std::vector<int>& group, const std::vector<std::vector<int>>& partition)
{
    // Keyed by group number, with -1 collecting the cores the partition does not hold, which are
    // then dropped. Cores 0 to 3 against {0, 1} and {2} give two lists, and core 3 appears in
    // neither.
    std::map<int, std::vector<int>> parts;
    for (int core : group)
        parts[group_of(partition, core)].push_back(core);
    std::vector<std::string> lists;
    for (const auto& [g, cores] : parts)
        if (g >= 0)
            lists.push_back(format_core_list(cores));
    return lists;
}

// The sentence on the cores of `cores` that no reported group holds, if any.
void add_unreported(std::vector<std::string>& out, const std::vector<int>& cores,
                    const std::vector<std::vector<int>>& reported)
{
    std::vector<int> unreported;
    for (int core : cores)
        if (group_of(reported, core) < 0)
            unreported.push_back(core);
    std::sort(unreported.begin(), unreported.end());
    if (!unreported.empty())
        out.push_back("the system reports no last-level cache for cores " + format_core_list(unreported));
}

// The groups of more than one core, and the cores near no other.
std::pair<std::vector<std::vector<int>>, std::vector<int>> shared_and_alone(const core_groups_t& g)
{
    // Each group must hold at least one core, since a group not larger than one is read at [0].
    // The empty group that infer_groups gives for a matrix without cores does not get here: its
    // threshold is NaN, and the callers return on that first.
    std::vector<std::vector<int>> shared;
    std::vector<int> alone;
    for (const auto& group : g.groups)
        if (group.size() > 1)
            shared.push_back(group);
        else
            alone.push_back(group[0]);
    std::sort(alone.begin(), alone.end());
    return {shared, alone};
}

// Over the pairs inside groups.
range_t inside_groups(const latency_matrix_t& m, const core_groups_t& g)
{
    range_t all;
    for (const auto& group : g.groups)
        for (size_t i = 0; i < group.size(); ++i)
            for (size_t j = i + 1; j < group.size(); ++j)
                widen(all, pair_ns(m, group[i], group[j]));
    return all;
}

std::string alone_text(const std::vector<int>& alone)
{
    return std::string(alone.size() == 1 ? "core " : "cores ") + format_core_list(alone) +
           (alone.size() == 1 ? " is" : " are") + " near no other chosen core";
}

std::string groups_that_share(size_t n)
{
    return std::to_string(n) + (n == 1 ? " group that shares" : " groups that share") + " a cache";
}

// "53 pairs, 21.3-27.4 ns".
std::string pairs_range_text(const range_t& r)
{
    return counted(r.count, "pair") + ", " + range_text(r);
}

std::string split_text(const core_groups_t& g)
{
    return " (split at " + decimals_text(g.threshold_ns, 1) + " ns)";
}

// The groups without a far pair inside, of more than one core.
std::vector<std::vector<int>> tight_groups(const latency_matrix_t& m, const core_groups_t& g)
{
    // Groups are matched by comparing their whole core lists, which works because loose_groups
    // copies them unchanged from the same g.
    const std::vector<std::vector<int>> loose = loose_groups(m, g);
    std::vector<std::vector<int>> tight;
    for (const auto& group : shared_and_alone(g).first)
        if (std::find(loose.begin(), loose.end(), group) == loose.end())
            tight.push_back(group);
    return tight;
}

}  // namespace

latency_matrix_t empty_matrix(const std::vector<int>& cores)
{
    // The diagonal is NaN like the rest, so a core paired with itself never counts as near.
    return {cores, std::vector<std::vector<double>>(cores.size(), std::vector<double>(cores.size(), unmeasured))};
}

void set_pair(latency_matrix_t& m, int a, int b, double ns)
{
    // Both cores must be in m.cores, as the index is not checked. Both halves are written because
    // passes over pairs read the one above the diagonal, while pair_ns may be asked in either
    // order.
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
    // The figures come out in row order whatever the number of workers, since the parts are joined
    // in the order of their rows.
    const std::vector<std::vector<double>> parts =
        over_pairs<std::vector<double>>(m.cores.size(), [&](std::vector<double>& part, size_t i, size_t j) {
            if (!std::isnan(m.ns[i][j]))
                part.push_back(m.ns[i][j]);
        });
    if (parts.size() == 1)
        return parts[0];
    size_t count = 0;
    for (const auto& part : parts)
        count += part.size();
    std::vector<double> values;
    values.reserve(count);
    for (const auto& part : parts)
        values.insert(values.end(), part.begin(), part.end());
    return values;
}

size_t measured_count(const latency_matrix_t& m)
{
    size_t count = 0;
    for (size_t part : over_pairs<size_t>(m.cores.size(), [&](size_t& c, size_t i, size_t j) {
             c += std::isnan(m.ns[i][j]) ? 0 : 1;
         }))
        count += part;
    return count;
}

core_groups_t infer_groups(const latency_matrix_t& m)
{
    core_groups_t g;
    g.method = split_method;
    const size_t n = m.cores.size();
    // Four cores need 6 pairs. For no core or one core the product is 0, so nothing is missing and
    // the code goes on to the case without a split.
    if (measured_count(m) < n * (n - 1) / 2) {
        // A NaN threshold occurs in two cases, here and when a complete matrix has no split. Only
        // `inferred` tells them apart, so readers have to test it first; the groups are left empty
        // here.
        g.threshold_ns = unmeasured;
        g.inferred = false;
        return g;
    }
    g.threshold_ns = split_threshold(sorted_figures(m));
    if (std::isnan(g.threshold_ns)) {
        // Without a split all cores form one group, given in ascending order like the groups
        // near_components returns.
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
    // The check on g matters when neither core is in a group: both lookups give -1, and comparing
    // them alone would call the two cores grouped.
    return g >= 0 && g == group_of(groups, b);
}

range_t range_inside(const latency_matrix_t& m, const std::vector<int>& group)
{
    // The rows are looked up once per core instead of once per pair. The cores of `group` must all
    // be in the matrix, as the lookup is used unchecked.
    std::vector<size_t> at(group.size());
    for (size_t k = 0; k < group.size(); ++k)
        at[k] = index_of(m, group[k]);
    range_t r;
    for (const range_t& part : over_pairs<range_t>(group.size(), [&](range_t& p, size_t k, size_t l) {
             widen(p, m.ns[at[k]][at[l]]);
         }))
        widen(r, part);
    return r;
}

range_t range_between(const latency_matrix_t& m, const std::vector<std::vector<int>>& groups)
{
    // Each core's group by its index in the matrix (-1: in none), so that the pairs are read in
    // the matrix's order rather than looked up one by one.
    const size_t n = m.cores.size();
    std::vector<long> group(n, -1);
    for (size_t g = 0; g < groups.size(); ++g)
        for (int core : groups[g])
            if (const size_t i = index_of(m, core); i < n)
                group[i] = static_cast<long>(g);
    range_t r;
    for (const range_t& part : over_pairs<range_t>(n, [&](range_t& p, size_t i, size_t j) {
             if (group[i] >= 0 && group[j] >= 0 && group[i] != group[j])
                 widen(p, m.ns[i][j]);
         }))
        widen(r, part);
    return r;
}

std::vector<std::vector<int>> restrict_groups(const std::vector<std::vector<int>>& reported, const std::vector<int>& cores)
{
    // With reported groups {0, 1, 8, 9} and {2, 3} and cores 1, 0, 2 the result is {0, 1} and {2}.
    // The set orders the groups and merges those that became equal, which needs each list sorted
    // and free of repeats before it goes in.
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
    // One sentence stands for the whole comparison here; going on would list each measured core as
    // unreported as well.
    if (reported.empty())
        return {nothing_reported};
    // The two loops look for opposite disagreements: a reported cache that measures as several
    // groups, then a measured group that spans several caches. Measured {0, 1, 2, 3} against
    // reported {0, 1} and {2, 3} yields nothing in the first and one sentence in the second. An
    // empty result means no difference was found.
    for (const auto& r : reported) {
        const std::vector<std::string> parts = parts_in(r, measured);
        if (parts.size() > 1)
            out.push_back("the system reports cores " + format_core_list(r) +
                          " as sharing one last-level cache, but they measure as " + std::to_string(parts.size()) +
                          " groups: " + joined(parts, "; "));
    }
    std::vector<int> cores;
    for (const auto& g : measured) {
        const std::vector<std::string> parts = parts_in(g, reported);
        if (parts.size() > 1)
            out.push_back("cores " + format_core_list(g) + " measure as one group, but the system reports them in " +
                          std::to_string(parts.size()) + " last-level caches: " + joined(parts, "; "));
        cores.insert(cores.end(), g.begin(), g.end());
    }
    add_unreported(out, cores, reported);
    return out;
}

std::vector<std::vector<int>> loose_groups(const latency_matrix_t& m, const core_groups_t& g)
{
    std::vector<std::vector<int>> loose;
    for (const auto& group : g.groups)
        if (const range_t r = range_inside(m, group); r.count > 0 && r.hi > g.threshold_ns)
            loose.push_back(group);
    return loose;
}

near_far_t near_and_far(const latency_matrix_t& m, double threshold_ns)
{
    near_far_t r;
    for (const near_far_t& part : over_pairs<near_far_t>(m.cores.size(), [&](near_far_t& p, size_t i, size_t j) {
             if (const double v = m.ns[i][j]; !std::isnan(v))
                 widen(v <= threshold_ns ? p.near : p.far, v);
         })) {
        widen(r.near, part.near);
        widen(r.far, part.far);
    }
    return r;
}

std::vector<std::string> pair_differences(const latency_matrix_t& m, double threshold_ns,
                                          const std::vector<std::vector<int>>& reported)
{
    if (reported.empty())
        return {nothing_reported};
    std::vector<std::string> out;
    for (const auto& r : reported) {
        range_t far, all;
        for (size_t i = 0; i < r.size(); ++i)
            for (size_t j = i + 1; j < r.size(); ++j) {
                // pair_ns does not check its cores, so `reported` may name only cores of this
                // matrix; restrict_groups cuts the system's groups down to such lists.
                const double v = pair_ns(m, r[i], r[j]);
                widen(all, v);
                if (v > threshold_ns)
                    widen(far, v);
            }
        // Reads on into "far": with 3 of 6 pairs above the threshold the sentence says "3 of the 6
        // pairs among them are far". With a single measured pair a count would read oddly, so it
        // says "they are far".
        const std::string how_many = all.count == 1 ? "they are" : std::to_string(far.count) + " of the " +
                                                                   std::to_string(all.count) + " pairs among them are";
        if (far.count > 0)
            out.push_back("the system reports cores " + format_core_list(r) + " as sharing one last-level cache, but " +
                          how_many + " far (" + range_text(far) + ")");
    }
    range_t across;
    for (size_t i = 0; i < m.cores.size(); ++i)
        for (size_t j = i + 1; j < m.cores.size(); ++j) {
            const int g = group_of(reported, m.cores[i]), h = group_of(reported, m.cores[j]);
            // Cores without a reported group are left out, since nothing is claimed about them. A
            // pair not measured fails the last comparison.
            if (g >= 0 && h >= 0 && g != h && m.ns[i][j] <= threshold_ns)
                widen(across, m.ns[i][j]);
        }
    if (across.count > 0)
        out.push_back(std::to_string(across.count) + (across.count == 1 ? " pair" : " pairs") +
                      " of cores that the system reports in different last-level caches " +
                      (across.count == 1 ? "is" : "are") + " near (" + range_text(across) + ")");
    add_unreported(out, m.cores, reported);
    return out;
}

std::string range_text(const range_t& r)
{
    if (r.count == 0)
        return "-";
    return r.lo == r.hi ? decimals_text(r.lo, 1) + " ns" : decimals_text(r.lo, 1) + "-" + decimals_text(r.hi, 1) + " ns";
}

std::string lists_text(const std::vector<std::vector<int>>& groups)
{
    std::vector<std::string> lists;
    for (const auto& g : groups)
        lists.push_back(format_core_list(g));
    // Core lists hold commas themselves, so lists of them are set apart by semicolons.
    return joined(lists, "; ");
}

std::string groups_finding(const latency_matrix_t& m, const core_groups_t& g)
{
    const size_t measured = measured_count(m), n = m.cores.size();
    // The order of the cases matters. An incomplete matrix also has a NaN threshold and must not
    // be worded as having no split, and the later cases need a real threshold. groups_clause goes
    // through the same cases in the same order, so the two have to change together.
    if (!g.inferred)
        return "The groups could not be inferred from an incomplete matrix: " + std::to_string(measured) + " of the " +
               std::to_string(n * (n - 1) / 2) +
               " pairs were measured, and a pair not measured could join two groups or split one; so the "
               "measurement is not compared with the cache sharing the system reports.";
    if (std::isnan(g.threshold_ns))
        return "There is no clear near/far split: the " + std::to_string(measured) +
               (measured == 1 ? " pair takes " : " pairs take ") + range_text(range_inside(m, m.cores)) +
               ", so the cores behave as one group.";
    const auto [shared, alone] = shared_and_alone(g);
    const std::string lonely = alone.empty() ? "" : "; " + alone_text(alone);
    if (const std::vector<std::vector<int>> loose = loose_groups(m, g); !loose.empty()) {
        const near_far_t nf = near_and_far(m, g.threshold_ns);
        const std::vector<std::vector<int>> tight = tight_groups(m, g);
        return "The measurement shows no consistent grouping: the near pairs (" + pairs_range_text(nf.near) +
               ") do not form groups in which every pair is near, and far pairs (" + pairs_range_text(nf.far) +
               ") lie among them: cores " + lists_text(loose) + " are joined only through chains of near pairs" +
               (tight.empty() ? "" : "; cores " + lists_text(tight) + (tight.size() == 1 ? " form a group" : " form groups") +
                                         " in which every pair is near") +
               lonely + split_text(g) + ".";
    }
    std::string text = "The cores form " + groups_that_share(shared.size()) + ": " + lists_text(shared) + lonely +
                       ". A hand-off takes " + range_text(inside_groups(m, g)) + " inside a group";
    // Counts the cores that stand alone too: groups {0, 1} and {2} are one group that shares a
    // cache, yet there are pairs between groups to report.
    if (g.groups.size() > 1)
        text += " and " + range_text(range_between(m, g.groups)) + " between groups";
    return text + split_text(g) + ".";
}

std::string groups_clause(const latency_matrix_t& m, const core_groups_t& g)
{
    if (!g.inferred)
        return "The matrix is incomplete, so the groups could not be inferred from it.";
    if (std::isnan(g.threshold_ns))
        return "There is no clear near/far split, so they behave as one group.";
    if (!loose_groups(m, g).empty()) {
        // Unlike groups_finding, this case names neither the loose groups nor the cores alone, and
        // gives the two ranges without their pair counts.
        const near_far_t nf = near_and_far(m, g.threshold_ns);
        return "The measurement shows no consistent grouping: the near pairs (" + range_text(nf.near) +
               ") do not form groups in which every pair is near; the far pairs take " + range_text(nf.far) + ".";
    }
    const auto [shared, alone] = shared_and_alone(g);
    std::string text = "They form " + groups_that_share(shared.size()) + " (" + lists_text(shared) +
                       (alone.empty() ? "" : ", with " + format_core_list(alone) + " alone") + "): " +
                       range_text(inside_groups(m, g)) + " inside a group";
    if (g.groups.size() > 1)
        text += ", " + range_text(range_between(m, g.groups)) + " between groups";
    return text + ".";
}

std::vector<triangle_t> inconsistent_triangles(const latency_matrix_t& m, double threshold_ns)
{
    std::vector<triangle_t> found;
    if (std::isnan(threshold_ns))
        return found;
    // By the cores in ascending order; each core's near pairs as a row of bits, so that a far pair
    // finds a core near both in a few words instead of a pass over every third core.
    const size_t n = m.cores.size();
    // by_core maps a place in ascending core order to a row of the matrix. Below, i, j and k are
    // such places, and have to go through by_core before they index m.ns or m.cores.
    std::vector<size_t> by_core(n);
    std::iota(by_core.begin(), by_core.end(), 0);
    std::sort(by_core.begin(), by_core.end(), [&](size_t x, size_t y) { return m.cores[x] < m.cores[y]; });
    // Rounded up to whole words: 64 cores take 1, 65 take 2.
    const size_t words = (n + 63) / 64;
    std::vector<uint64_t> near(n * words, 0);
    // Each worker sets bits only in its own rows, which start on a word of their own, so no word
    // is written by two workers.
    parallel_rows(n, matrix_rows_each, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            for (size_t j = 0; j < n; ++j)
                if (m.ns[by_core[i]][by_core[j]] <= threshold_ns)  // false for NaN
                    near[i * words + j / 64] |= uint64_t{1} << (j % 64);
    });
    // Only a far pair inside one group of near pairs can have a core near both.
    std::vector<size_t> group(n);
    for (const auto& g : near_components(m, threshold_ns))
        for (int core : g)
            group[static_cast<size_t>(std::lower_bound(by_core.begin(), by_core.end(), core,
                                                       [&](size_t x, int c) { return m.cores[x] < c; }) -
                                      by_core.begin())] = static_cast<size_t>(g.front());
    const auto parts = over_pairs<std::vector<triangle_t>>(n, [&](std::vector<triangle_t>& part, size_t i, size_t j) {
        const double v = m.ns[by_core[i]][by_core[j]];
        // The group test is a single comparison and spares most of the work where far pairs lie
        // between groups; the scan over words runs only for those inside one.
        if (std::isnan(v) || v <= threshold_ns || group[i] != group[j])
            return;
        for (size_t w = 0; w < words; ++w)
            if (const uint64_t both = near[i * words + w] & near[j * words + w]) {
                // The lowest common bit is the smallest core near both: bit 3 of word 1 gives
                // place 67. It cannot be i or j themselves, as the pair is far and so neither row
                // has the other's bit.
                const size_t k = w * 64 + static_cast<size_t>(std::countr_zero(both));
                const int a = m.cores[by_core[i]], b = m.cores[by_core[j]], c = m.cores[by_core[k]];
                std::vector<int> cores = {a, b, c};
                std::sort(cores.begin(), cores.end());
                part.push_back({cores, {a, b}, v});
                // Leaves the body for this pair only, so a far pair yields at most one triangle
                // however many cores are near both.
                return;
            }
    });
    for (const auto& part : parts)
        found.insert(found.end(), part.begin(), part.end());
    // The pairs come in order of the far pair, not of the three cores: 0 and 5 through 2 is found
    // before 0 and 7 through 1, but {0, 1, 7} sorts before {0, 2, 5}.
    std::sort(found.begin(), found.end(), [](const triangle_t& x, const triangle_t& y) {
        return std::tie(x.cores, x.far_pair) < std::tie(y.cores, y.far_pair);
    });
    return found;
}

std::vector<unstable_pair_t> unstable_pairs(const std::vector<latency_matrix_t>& repeats, double limit)
{
    std::vector<unstable_pair_t> found;
    if (repeats.empty())
        return found;
    // The first repeat's core list serves for all of them, and entries are read by position, so
    // each repeat must hold the same cores in the same order.
    const std::vector<int>& cores = repeats.front().cores;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j) {
            std::vector<double> values;
            // A pair is judged on the repeats that measured it, so the number of values can differ
            // from pair to pair.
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
    // Multiplying avoids the rounding of an integer division by 4. Of 40 measured pairs, 10
    // unstable ones are exactly a quarter and do not count, 11 do. Four triangles are enough on
    // their own.
    return 4 * unstable > measured_pairs || triangles > 3;
}

}  // namespace survey
