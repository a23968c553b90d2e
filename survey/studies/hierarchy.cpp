#include "hierarchy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <iterator>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

#include <sys/mman.h>

#include "cores.h"
#include "format.h"
#include "parallel.h"
#include "stats.h"

namespace survey {
namespace {

constexpr double no_link = std::numeric_limits<double>::infinity();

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

// The usable figures between the cores of `a` and of `b` into `scratch`, row by row; on several
// workers for large groups (two sockets of 2,048 cores are 4.2 million pairs). Each row's figures
// go where the row's place in `a` puts them, and the gaps that unusable ones leave are closed after.
void gather_between(const latency_matrix_t& m, const std::vector<size_t>& a, const std::vector<size_t>& b,
                    std::vector<double>& scratch)
{
    constexpr size_t least_each = size_t{1} << 16;  // figures a worker should have at least
    const size_t width = b.size();
    scratch.resize(a.size() * width);
    std::vector<size_t> kept(a.size());
    const auto rows = [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const double* row = m.ns[a[r]].data();
            double* out = scratch.data() + r * width;
            size_t k = 0;
            for (size_t j : b)
                if (usable(row[j]))
                    out[k++] = row[j];
            kept[r] = k;
        }
    };
    if (a.size() * width < 2 * least_each)
        rows(0, a.size());
    else
        parallel_rows(a.size(), std::max<size_t>(least_each / width, 1), rows);
    size_t size = 0;
    for (size_t r = 0; r < a.size(); ++r) {
        if (size != r * width)
            std::copy_n(scratch.begin() + static_cast<std::ptrdiff_t>(r * width), kept[r],
                        scratch.begin() + static_cast<std::ptrdiff_t>(size));
        size += kept[r];
    }
    scratch.resize(size);
}

double median_between(const latency_matrix_t& m, const std::vector<size_t>& a, const std::vector<size_t>& b,
                      std::vector<double>& scratch)
{
    gather_between(m, a, b, scratch);
    return scratch.empty() ? no_link : median_in_place(scratch);
}

// Memory for the n x n blocks of a join, in pages of 2 MiB where the system gives them: a join
// updates a column of its block, a row (and with pages of 4 KiB a page) after another.
template <class T>
struct large_pages {
    using value_type = T;
    static constexpr size_t page = size_t{2} << 20;

    large_pages() = default;
    template <class U>
    large_pages(const large_pages<U>&)
    {
    }
    T* allocate(size_t count)
    {
        const size_t bytes = count * sizeof(T);
        if (bytes < page)
            return std::allocator<T>().allocate(count);
        const size_t whole = (bytes + page - 1) / page * page;
        void* p = std::aligned_alloc(page, whole);
        if (p == nullptr)
            throw std::bad_alloc();
        madvise(p, whole, MADV_HUGEPAGE);  // only a hint: without it the pages stay small
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t count)
    {
        if (count * sizeof(T) < page)
            std::allocator<T>().deallocate(p, count);
        else
            std::free(p);
    }
    // Cells are left as they come, for the workers that fill them to touch the pages first.
    template <class U>
    void construct(U* p)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const large_pages<U>&) const
    {
        return true;
    }
};

// The groups being joined, by slot: the index in the matrix of a core that the group holds.
struct joining_t {
    const latency_matrix_t& m;
    size_t n;
    std::vector<std::vector<size_t>> members;
    std::vector<size_t> id;
    std::vector<int> lowest;  // the lowest core number, for ties
    std::vector<size_t> alive;  // the slots still standing, ascending
    // Slot by slot, n x n in one block: the median between two groups, or a bound at or below it
    // where `exact` is 0. One block, since a join updates a column of it.
    std::vector<double, large_pages<double>> link;
    std::vector<uint8_t, large_pages<uint8_t>> exact;
    std::vector<size_t> nearest;  // per slot, the one it would join first; n for none
    // link of i and nearest[i], kept beside: the search for the next join reads it for every slot,
    // which in the rows of the matrix would cost a cache miss each.
    std::vector<double> nearest_link;
    // A tree of winners over the slots (leaves from `leaves` on): each node the slot of its two
    // whose join comes first, n for none. A slot's change replays its way to the root only, where
    // a pass over the slots for every join, and every median counted, costs n each.
    size_t leaves = 1;
    std::vector<size_t> first;

    double& link_of(size_t i, size_t j) { return link[i * n + j]; }
    uint8_t& exact_of(size_t i, size_t j) { return exact[i * n + j]; }
};

// The order of joins: the median (or bound) between the groups in slots i and j, then, for ties,
// their lowest cores. Whether that join comes before the one of k and l at `other`.
bool joins_before(const joining_t& s, double link, size_t i, size_t j, double other, size_t k, size_t l)
{
    if (link != other)
        return link < other;
    return std::minmax(s.lowest[i], s.lowest[j]) < std::minmax(s.lowest[k], s.lowest[l]);
}

// Whether slot i's nearest join comes before slot k's.
bool nearer(const joining_t& s, size_t i, size_t k)
{
    return joins_before(s, s.nearest_link[i], i, s.nearest[i], s.nearest_link[k], k, s.nearest[k]);
}

// Of two slots (or n, none), the one whose join comes first; the lower of two alike, as a pass
// over the slots in order would find.
size_t first_of(const joining_t& s, size_t i, size_t k)
{
    if (i == s.n || k == s.n)
        return std::min(i, k);
    if (nearer(s, k, i))
        return k;
    return nearer(s, i, k) ? i : std::min(i, k);
}

void replay(joining_t& s, size_t i)
{
    size_t at = s.leaves + i;
    s.first[at] = s.nearest[i] == s.n ? s.n : i;
    for (at /= 2; at > 0; at /= 2)
        s.first[at] = first_of(s, s.first[2 * at], s.first[2 * at + 1]);
}

void set_nearest(joining_t& s, size_t i, size_t j)
{
    s.nearest[i] = j;
    s.nearest_link[i] = j == s.n ? no_link : s.link_of(i, j);
    replay(s, i);
}

// The slot that slot i would join first; n for none.
size_t nearest_of(const joining_t& s, size_t i)
{
    size_t best = s.n;
    double best_link = no_link;
    const double* row = &s.link[i * s.n];
    for (size_t j : s.alive)
        if (j != i && row[j] != no_link && (best == s.n || joins_before(s, row[j], i, j, best_link, i, best))) {
            best = j;
            best_link = row[j];
        }
    return best;
}

void find_nearest(joining_t& s, size_t i)
{
    set_nearest(s, i, nearest_of(s, i));
}

// Joins the two groups with the smallest median between them until none is left with a measured
// pair between them. Ties go to the pair of groups with the lower cores. Each slot keeps the one
// it would join first, so that a join rescans only the slots it touched. The median over the
// union of two groups' pairs with a third is at least the smaller of their two medians, so a join
// keeps that as a bound and the median is counted only when the pair comes up to be joined: the
// groups far from each other are never counted again.
std::vector<join_t> join_all(const latency_matrix_t& m)
{
    const size_t n = m.cores.size();
    joining_t s{m,
                n,
                std::vector<std::vector<size_t>>(n),
                std::vector<size_t>(n),
                std::vector<int>(n),
                std::vector<size_t>(n),
                std::vector<double, large_pages<double>>(n * n),
                std::vector<uint8_t, large_pages<uint8_t>>(n * n),
                std::vector<size_t>(n, n),
                std::vector<double>(n, no_link),
                1,
                {}};
    while (s.leaves < n)
        s.leaves *= 2;
    s.first.assign(2 * s.leaves, n);
    parallel_rows(n, matrix_rows_each, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            for (size_t j = 0; j < n; ++j) {
                s.link_of(i, j) = usable(m.ns[i][j]) ? m.ns[i][j] : no_link;
                s.exact_of(i, j) = 1;
            }
    });
    for (size_t i = 0; i < n; ++i) {
        s.members[i] = {i};
        s.id[i] = i;
        s.lowest[i] = m.cores[i];
        s.alive[i] = i;
    }
    // The first scan of every row, which the tree of winners then takes in.
    parallel_rows(n, matrix_rows_each, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            s.nearest[i] = nearest_of(s, i);
    });
    for (size_t i = 0; i < n; ++i)
        set_nearest(s, i, s.nearest[i]);
    std::vector<join_t> joins;
    std::vector<double> scratch;
    double height = 0;
    for (;;) {
        const size_t a = s.first[1];
        if (a == n)
            return joins;
        const size_t b = s.nearest[a];
        if (!s.exact_of(a, b)) {
            s.link_of(a, b) = s.link_of(b, a) = median_between(m, s.members[a], s.members[b], scratch);
            s.exact_of(a, b) = s.exact_of(b, a) = 1;
            find_nearest(s, a);
            find_nearest(s, b);
            continue;
        }
        height = std::max(height, s.link_of(a, b));
        joins.push_back({s.id[a], s.id[b], height});
        // Members ascending, so that the pairs of two groups are read along the rows in order.
        const size_t kept = s.members[a].size();
        s.members[a].insert(s.members[a].end(), s.members[b].begin(), s.members[b].end());
        std::inplace_merge(s.members[a].begin(), s.members[a].begin() + static_cast<std::ptrdiff_t>(kept),
                           s.members[a].end());
        s.alive.erase(std::find(s.alive.begin(), s.alive.end(), b));
        set_nearest(s, b, n);
        s.id[a] = n + joins.size() - 1;
        s.lowest[a] = std::min(s.lowest[a], s.lowest[b]);
        for (size_t c : s.alive)
            if (c != a) {
                const double bound = std::min(s.link_of(a, c), s.link_of(b, c));
                s.link_of(a, c) = s.link_of(c, a) = bound;
                s.exact_of(a, c) = s.exact_of(c, a) = bound == no_link;  // no pair on either side
            }
        find_nearest(s, a);
        for (size_t c : s.alive) {
            if (c == a)
                continue;
            if (s.nearest[c] == a || s.nearest[c] == b)
                find_nearest(s, c);
            else if (s.link_of(a, c) != no_link &&
                     (s.nearest[c] == n || joins_before(s, s.link_of(a, c), c, a, s.nearest_link[c], c, s.nearest[c])))
                set_nearest(s, c, a);
        }
    }
}

// The joins of one level: [begin, end), the last `pulled` of them late pairs taken back from the
// level above (pull_back_late_pairs).
struct span_t {
    size_t begin = 0;
    size_t end = 0;
    size_t pulled = 0;
};

// Whether `band` holds fewer joins than `level` below it, and only joins of groups that stood
// before `level` began.
bool stragglers_of(const std::vector<join_t>& joins, span_t band, span_t level, size_t n)
{
    if (band.end - band.begin >= level.end - level.begin)
        return false;
    const size_t stood = n + level.begin;  // the ids of the groups standing then
    for (size_t k = band.begin; k < band.end; ++k)
        if (joins[k].left >= stood || joins[k].right >= stood)
            return false;
    return true;
}

// Bands of join heights, then each band of fewer joins than the level below it that only joins
// groups standing before that level began folded into it: stragglers of that level, not a new one.
// On stepped figures a rise of two steps or less is the clock's, not the hardware's, and so are
// ratios of figures below three steps (the rounding alone moves them by a third or more).
std::vector<span_t> level_spans(const std::vector<join_t>& joins, size_t n, double figure_step)
{
    const auto height = [&](size_t i) { return std::max(joins[i].height, 3 * figure_step); };
    std::vector<span_t> bands;
    size_t start = 0;
    for (size_t i = 0; i + 1 < joins.size(); ++i) {
        const double step = std::log(height(i + 1) / height(i));
        const bool beyond_the_clock = joins[i + 1].height - joins[i].height > 2 * figure_step;
        // A band starts where a join height rises as a split of infer_groups does (groups.h).
        if (beyond_the_clock && step >= std::log(least_split_ratio) &&
            step >= split_over_spread * std::log(height(i) / height(start))) {
            bands.push_back({start, i + 1});
            start = i + 1;
        }
    }
    if (!joins.empty())
        bands.push_back({start, joins.size()});
    std::vector<span_t> spans;
    for (const span_t& band : bands) {
        const bool folds = !spans.empty() && stragglers_of(joins, band, spans.back(), n);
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

// A level of pairs (every join of two single cores, at least 100 of them) whose few late pairs (up
// to 1% as many, two single cores still) joined only with the level above: one slow sibling pair
// of 128 at 16 ns with complexes at 18 ns. Those joins are taken back into the level of pairs,
// where their cores belong, with the ids of every join renumbered for the new order: both cores
// stood alone until then, so no join before them in the level above used them. The level's
// threshold stays between its own joins and the level above, so their figures count in no range
// and are named as the level's outliers.
void pull_back_late_pairs(std::vector<join_t>& joins, std::vector<span_t>& spans, size_t n)
{
    const auto of_two_cores = [n](const join_t& j) { return j.left < n && j.right < n; };
    for (size_t k = 0; k < spans.size(); ++k) {
        const span_t level = spans[k];
        const size_t next_end = k + 1 < spans.size() ? spans[k + 1].end : joins.size();
        const size_t size = level.end - level.begin;
        if (size < 100 || !std::all_of(joins.begin() + static_cast<std::ptrdiff_t>(level.begin),
                                       joins.begin() + static_cast<std::ptrdiff_t>(level.end), of_two_cores))
            continue;
        std::vector<size_t> late, rest;
        for (size_t i = level.end; i < next_end; ++i)
            (of_two_cores(joins[i]) ? late : rest).push_back(i);
        if (late.empty() || late.size() > size / 100)
            continue;
        // The new place of each join: the late pairs right after the level, the rest after them.
        std::vector<size_t> place(joins.size());
        std::iota(place.begin(), place.end(), 0);
        size_t at = level.end;
        for (const std::vector<size_t>* part : {&late, &rest})
            for (size_t i : *part)
                place[i] = at++;
        std::vector<join_t> moved(joins.size());
        for (size_t i = 0; i < joins.size(); ++i) {
            join_t j = joins[i];
            for (size_t* id : {&j.left, &j.right})
                if (*id >= n)
                    *id = n + place[*id - n];
            moved[place[i]] = j;
        }
        joins = std::move(moved);
        spans[k].end += late.size();
        spans[k].pulled = late.size();
        if (k + 1 < spans.size())
            spans[k + 1].begin += late.size();
    }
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

// Near, far, uncovered, contrary and outlying pairs of a level, given the components of it and of
// the level below (add_new_groups first, for the cores it covers). Each worker takes its rows into
// a level of its own, and these are joined after: ranges and sorted lists come out the same in any
// order. The near figures are kept to find the outliers among them; a second pass, only where there
// are some, names their pairs and takes the range over the others. The late pairs `pulled` back
// into the level (core indices, ascending) lie above its threshold and are outliers too.
void add_ranges(const latency_matrix_t& m, const std::vector<size_t>& here, const std::vector<size_t>& below,
                const std::vector<std::pair<size_t, size_t>>& pulled, sharing_level& level)
{
    const size_t n = m.cores.size();
    std::vector<bool> covered(n);
    for (size_t i = 0; i < n; ++i)
        covered[i] = std::binary_search(level.covered.begin(), level.covered.end(), m.cores[i]);
    // Whether the pair of core indices i < j is new inside a group of this level and at or below
    // the threshold; for the others, the range or list it goes to.
    const auto near_pair = [&](size_t i, size_t j, double v) { return here[i] == here[j] && v <= level.threshold_ns; };
    const size_t workers = worker_count(n, matrix_rows_each);
    std::vector<sharing_level> parts(workers);
    std::vector<std::vector<double>> near_values(workers);
    parallel_triangle(n, workers, [&](size_t w, size_t begin, size_t end) {
        sharing_level& part = parts[w];
        for (size_t i = begin; i < end; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                const double v = m.ns[i][j];
                if (!usable(v) || below[i] == below[j])
                    continue;
                const bool inside = here[i] == here[j];
                if (near_pair(i, j, v)) {
                    near_values[w].push_back(v);
                } else if (!inside && v > level.threshold_ns) {
                    widen(covered[i] || covered[j] ? part.far : part.uncovered, v);
                } else if (std::find(pulled.begin(), pulled.end(), std::pair{i, j}) != pulled.end()) {
                    part.outliers.push_back({std::min(m.cores[i], m.cores[j]), std::max(m.cores[i], m.cores[j]), v});
                } else {
                    const auto [a, b] = std::minmax(m.cores[i], m.cores[j]);
                    part.contrary.push_back({a, b, v});
                }
            }
    });
    std::vector<double> near;
    for (std::vector<double>& v : near_values) {
        near.insert(near.end(), v.begin(), v.end());
        std::vector<double>().swap(v);
    }
    const auto [lowest, highest] = outlier_bounds(near);
    const auto typical = [lo = lowest, hi = highest](double v) { return v >= lo && v <= hi; };
    for (double v : near)
        if (typical(v))
            widen(level.near, v);
    if (level.near.count < static_cast<int>(near.size()))
        parallel_triangle(n, workers, [&](size_t w, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                for (size_t j = i + 1; j < n; ++j)
                    if (const double v = m.ns[i][j]; usable(v) && below[i] != below[j] && near_pair(i, j, v) && !typical(v)) {
                        const auto [a, b] = std::minmax(m.cores[i], m.cores[j]);
                        parts[w].outliers.push_back({a, b, v});
                    }
        });
    const auto by_cores = [](const pair_figure& x, const pair_figure& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); };
    for (const sharing_level& part : parts) {
        widen(level.far, part.far);
        widen(level.uncovered, part.uncovered);
        level.contrary.insert(level.contrary.end(), part.contrary.begin(), part.contrary.end());
        level.outliers.insert(level.outliers.end(), part.outliers.begin(), part.outliers.end());
    }
    std::sort(level.contrary.begin(), level.contrary.end(), by_cores);
    std::sort(level.outliers.begin(), level.outliers.end(), by_cores);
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

const char* const siblings_words = "hardware-thread siblings (two threads of one core) or two cores of one complex";
const char* const unreported_cache_words = "a shared cache or core complex that the system does not report";

// Siblings share a core's own caches, so a hand-off between them is well below the level above:
// its slowest figure at least this factor under the level's fastest. (Not the split rule: a
// level found by that rule may still lie closer to the next.)
constexpr double siblings_below_next = 1.5;

bool well_below_the_next(const std::vector<sharing_level>& levels, size_t k)
{
    const range_t& above = k + 1 < levels.size() ? levels[k + 1].near : levels[k].far;
    return above.count == 0 || levels[k].near.hi * siblings_below_next <= above.lo;
}

// Pairs innermost, well below the level above, are hardware-thread siblings (or two cores of one
// complex: the figures alone cannot tell); the first level of larger groups shares a cache (and
// may be the whole socket when nothing lies above it); the outermost above that, sockets; what
// lies between, a larger cache, a die or a node.
void guess_kinds(std::vector<sharing_level>& levels)
{
    bool cache_seen = false;
    for (size_t k = 0; k < levels.size(); ++k) {
        sharing_level& level = levels[k];
        const bool pairs = std::all_of(level.new_groups.begin(), level.new_groups.end(),
                                       [](const std::vector<int>& g) { return g.size() == 2; });
        if (k == 0 && pairs && well_below_the_next(levels, k)) {
            level.kind = "siblings";
            level.kind_guess = siblings_words;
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

std::string capitalised(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// "1 outlying pair (0,128 at 13.5 ns)", the first few of many named with their count.
std::string outliers_text(const std::vector<pair_figure>& outliers)
{
    constexpr size_t shown = 3;
    std::string named;
    for (size_t k = 0; k < outliers.size() && k < shown; ++k)
        named += (k == 0 ? "" : "; ") + std::to_string(outliers[k].a) + "," + std::to_string(outliers[k].b) + " at " +
                 decimals_text(outliers[k].ns, 1) + " ns";
    return counted(static_cast<long long>(outliers.size()), "outlying pair") + " (" + named +
           (outliers.size() > shown ? "; …" : "") + ")";
}

// Why the cores a level does not cover form no groups of it, with the figures: "Inside 16-23 the
// cores are 27.7-50.7 ns apart, as far as across the groups: no level there".
std::string uncovered_text(const sharing_level& level)
{
    const std::vector<int> all = all_cores_of(level);
    std::vector<int> others;
    std::set_difference(all.begin(), all.end(), level.covered.begin(), level.covered.end(), std::back_inserter(others));
    const bool alone = level.groups.size() == level.new_groups.size() + others.size();
    const range_t& r = level.uncovered;
    const range_t& far = level.far;
    const char* how = far.count == 0 || (r.lo <= far.hi && r.hi >= far.lo) ? "as far as across the groups"
                      : r.lo > far.hi ? "farther than across the groups"
                                      : "more than inside the groups, with no step to set a level apart";
    return "Inside " + format_core_list(others) + (alone ? " the cores are " : " their groups of the level below are ") +
           range_text(r) + " apart, " + how + ": no level there";
}

}  // namespace

std::vector<sharing_level> infer_levels(const latency_matrix_t& m)
{
    return infer_levels(m, figure_step_ns(m));
}

std::vector<sharing_level> infer_levels(const latency_matrix_t& m, double step)
{
    const size_t n = m.cores.size();
    std::vector<join_t> joins = join_all(m);
    std::vector<span_t> spans = level_spans(joins, n, step);
    pull_back_late_pairs(joins, spans, n);
    std::vector<sharing_level> levels;
    std::vector<size_t> below(n);
    std::iota(below.begin(), below.end(), 0);
    std::vector<std::vector<int>> below_groups = partition_of(m, below);
    for (const span_t& span : spans) {
        sharing_level level;
        level.threshold_ns = std::sqrt(joins[span.end - 1 - span.pulled].height * joins[span.end].height);
        const std::vector<size_t> here = components_after(joins, span.end, n);
        level.groups = partition_of(m, here);
        add_new_groups(below_groups, level);
        std::vector<std::pair<size_t, size_t>> pulled;
        for (size_t k = span.end - span.pulled; k < span.end; ++k)
            pulled.push_back(std::minmax(joins[k].left, joins[k].right));
        add_ranges(m, here, below, pulled, level);
        below = here;
        below_groups = level.groups;
        levels.push_back(level);
    }
    guess_kinds(levels);
    return levels;
}

namespace {

// Tries a step that the smallest figure is a whole number of: refined as the figures go up (the
// mean step over them), failing at the first figure more than a fifth of a step off.
bool fits_step(const std::vector<double>& distinct, double& step)
{
    double weighted = 0, squares = 0;
    for (double v : distinct) {
        const double steps = std::round(v / step);
        if (steps < 1 || std::abs(v / step - steps) > 0.2)
            return false;
        weighted += v * steps;
        squares += steps * steps;
        step = weighted / squares;
    }
    return true;
}

}  // namespace

double figure_step_ns(const latency_matrix_t& m)
{
    // Beyond this many distinct figures there is no coarse step to find.
    constexpr size_t most_distinct = 1024;
    distinct_values_t seen(most_distinct + 1);
    size_t pairs = 0;
    for (size_t i = 0; i < m.cores.size(); ++i)
        for (size_t j = i + 1; j < m.cores.size(); ++j)
            if (usable(m.ns[i][j]) && (++pairs, seen.insert(m.ns[i][j])) && seen.values.size() > most_distinct)
                return 0;
    // A few distinct figures fit some step by chance: it takes figures repeated (each twice on
    // average) or many of them.
    if (seen.values.size() < 6 || (2 * seen.values.size() > pairs && seen.values.size() < 16))
        return 0;
    std::vector<double> distinct = seen.values;
    std::sort(distinct.begin(), distinct.end());
    // The largest step first: the smallest figure one step, two, … up to 20 (a step of 5% of it).
    for (int steps = 1; steps <= 20; ++steps) {
        double step = distinct.front() / steps;
        if (fits_step(distinct, step))
            return step;
    }
    return 0;
}

std::string step_finding(double step_ns)
{
    if (step_ns <= 0)
        return "";
    return "The figures fall on a step of " + decimals_text(step_ns, 1) +
           " ns (a coarse clock, or rounded figures): a rise of two steps or less makes no level.";
}

std::pair<double, double> outlier_bounds(std::vector<double>& values)
{
    const size_t set_aside = values.size() / 100;
    if (set_aside == 0)
        return {0, std::numeric_limits<double>::infinity()};
    const auto at = [&](size_t rank) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
        return values[rank];
    };
    const double lo = at(set_aside), hi = at(values.size() - 1 - set_aside);
    return {lo / least_split_ratio, hi * least_split_ratio};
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
    const bool one = others.size() == 1;
    return "cores " + format_core_list(level.covered) + " only; " + format_core_list(others) +
           (alone ? (one ? " stays alone" : " stay alone")
                  : (one ? " keeps its group of the level below" : " keep their groups of the level below"));
}

std::string level_finding(const sharing_level& level)
{
    std::string text = level.reported ? capitalised(level.kind_guess) + ", as the system reports"
                                       : "Likely " + level.kind_guess;
    text += ": " + some_groups_text(level.new_groups);
    if (level.covered.size() != all_cores_of(level).size())
        text += ", for " + coverage_text(level);
    text += ". A hand-off takes " + range_text(level.near) + " inside these groups and " + range_text(level.far) +
            " between groups (split at " + decimals_text(level.threshold_ns, 1) + " ns)";
    if (level.uncovered.count > 0)
        text += ". " + uncovered_text(level);
    if (!level.contrary.empty()) {
        const pair_figure& p = level.contrary.front();
        text += "; " + counted(static_cast<long long>(level.contrary.size()), "pair") + " measured against the grouping, " +
                "such as " + std::to_string(p.a) + "," + std::to_string(p.b) + " at " + decimals_text(p.ns, 1) + " ns";
    }
    if (!level.outliers.empty())
        text += "; " + outliers_text(level.outliers) + " left out of that range";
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

namespace {

// The reported groups over the matrix's cores that hold a covered core: a level over part of the
// machine agrees only where its groups are whole reported groups, not parts of larger ones.
std::vector<std::vector<int>> reported_over_covered(const sharing_level& level, const reported_grouping& reported)
{
    std::vector<std::vector<int>> out;
    for (auto& g : restrict_groups(reported.groups, all_cores_of(level)))
        if (std::any_of(g.begin(), g.end(),
                        [&](int c) { return std::binary_search(level.covered.begin(), level.covered.end(), c); }))
            out.push_back(g);
    return out;
}

}  // namespace

level_check check_level(const sharing_level& level, const reported_grouping& reported)
{
    level_check check;
    check.reported = reported.name;
    const std::vector<std::vector<int>> theirs = reported_over_covered(level, reported);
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
    // Groups that only lie inside larger ones (a pair inside a reported cache of all cores) split
    // nothing either way: say both partitions as they are.
    if (why.empty())
        why = "measured as " + lists_text(level.new_groups) + ", reported as " + lists_text(theirs);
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
        const std::vector<std::vector<int>> theirs = reported_over_covered(level, r);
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

namespace {

const char* const sibling_grouping = "hardware-thread sibling";
const char* const node_grouping = "NUMA node";

bool is_cache(const reported_grouping& r)
{
    return r.name.size() > 6 && r.name.compare(r.name.size() - 6, 6, " cache") == 0;
}

// The kind a reported grouping gives a level that agrees with it, and its words.
void take_kind_of(sharing_level& level, const reported_grouping& r)
{
    level.reported = true;
    if (r.name == sibling_grouping) {
        level.kind = "siblings";
        level.kind_guess = "hardware-thread siblings (two threads of one core)";
    } else if (r.name == node_grouping) {
        level.kind = "socket";
        level.kind_guess = "a NUMA node";
    } else {
        level.kind = "cache";
        level.kind_guess = "the " + r.name;
    }
}

// How many groups of `reported` hold cores of `group`.
size_t groups_met(const std::vector<int>& group, const std::vector<std::vector<int>>& reported)
{
    size_t met = 0;
    for (const auto& r : reported)
        met += std::any_of(r.begin(), r.end(), [&](int c) { return std::binary_search(group.begin(), group.end(), c); });
    return met;
}

const reported_grouping* find_grouping(const std::vector<reported_grouping>& reported, const std::string& name)
{
    for (const reported_grouping& r : reported)
        if (r.name == name)
            return &r;
    return nullptr;
}

// The system's last-level caches: the reported cache level of the largest groups.
const reported_grouping* last_level_cache(const std::vector<reported_grouping>& reported)
{
    const reported_grouping* last = nullptr;
    for (const reported_grouping& r : reported)
        if (is_cache(r))
            last = &r;
    return last;
}

// Whether each new group of the level lies inside one group of `r`.
bool within(const sharing_level& level, const reported_grouping& r)
{
    return std::all_of(level.new_groups.begin(), level.new_groups.end(), [&](const std::vector<int>& g) {
        return std::any_of(r.groups.begin(), r.groups.end(), [&](const std::vector<int>& rg) {
            return std::includes(rg.begin(), rg.end(), g.begin(), g.end());
        });
    });
}

// What the system's facts rule out for a guessed kind, as a clause, and the kind left; empty when
// nothing contradicts the guess.
std::string overrule(sharing_level& level, const std::vector<reported_grouping>& reported, bool outermost)
{
    const reported_grouping* siblings = find_grouping(reported, sibling_grouping);
    const reported_grouping* node = find_grouping(reported, node_grouping);
    const reported_grouping* llc = last_level_cache(reported);
    if (level.kind == "siblings" && siblings != nullptr && !within(level, *siblings)) {
        const bool none = std::all_of(siblings->groups.begin(), siblings->groups.end(),
                                      [](const std::vector<int>& g) { return g.size() < 2; });
        level.kind = "cache";
        level.kind_guess = unreported_cache_words;
        return none ? "the system reports no hardware-thread siblings, so these are no siblings"
                    : "these are not the hardware-thread siblings the system reports";
    }
    const bool socket = level.kind == "socket" || level.kind == "cache-or-socket" || level.kind == "cache-or-node";
    if (socket && node != nullptr && within(level, *node)) {
        level.kind = "cache";
        level.kind_guess = "a shared cache, die or cluster inside one NUMA node";
        return "each group lies inside one NUMA node the system reports, so it is no socket or node";
    }
    const bool cache = level.kind == "cache" || level.kind == "cache-or-socket";
    if (cache && llc != nullptr && !within(level, *llc) &&
        std::any_of(level.new_groups.begin(), level.new_groups.end(),
                    [&](const std::vector<int>& g) { return groups_met(g, llc->groups) > 1; })) {
        level.kind = outermost ? "socket" : "cache-or-node";
        level.kind_guess = "a die, socket or NUMA node spanning several caches";
        return "its groups span several of the " + llc->name + " groups the system reports, so it is no one cache";
    }
    return "";
}

// The groupings a level of `kind` is checked against: siblings against the siblings, caches
// against the caches, a socket against the NUMA nodes; all of them when the system reports none.
std::vector<reported_grouping> groupings_of_kind(const std::string& kind, const std::vector<reported_grouping>& reported)
{
    std::vector<reported_grouping> out;
    for (const reported_grouping& r : reported) {
        const bool node = r.name == node_grouping;
        if (kind == "siblings" ? r.name == sibling_grouping
            : kind == "socket" ? node
            : kind == "cache-or-node" ? node || is_cache(r)
                                      : is_cache(r))
            out.push_back(r);
    }
    return out.empty() ? reported : out;
}

}  // namespace

std::vector<level_check> kinds_from_system(std::vector<sharing_level>& levels,
                                           const std::vector<reported_grouping>& reported)
{
    std::vector<level_check> checks;
    for (size_t k = 0; k < levels.size(); ++k) {
        sharing_level& level = levels[k];
        for (const reported_grouping& r : reported)
            if (check_level(level, r).agrees) {
                take_kind_of(level, r);
                break;
            }
        const std::string ruled_out = level.reported ? "" : overrule(level, reported, k + 1 == levels.size());
        level_check check = best_check(level, level.reported ? reported : groupings_of_kind(level.kind, reported));
        if (!ruled_out.empty())
            check.text = ruled_out + (check.text.empty() ? "" : "; " + check.text);
        checks.push_back(check);
    }
    return checks;
}

}  // namespace survey
