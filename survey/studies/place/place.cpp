#include "place.h"

#include "pairs_study.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "cores.h"
#include "format.h"
#include "parallel.h"
#include "partial_json.h"
#include "pingpong.h"
#include "runner.h"
#include "stats.h"
#include "steady.h"
#include "place_study.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

namespace {

constexpr double nan_ns = std::numeric_limits<double>::quiet_NaN();
// Repeats of one pair differ by up to 10% (groups.h): placements closer than that are one choice.
constexpr double near_tie = 0.10;
// The typical placement is the median over every placement, or over a fixed sample of this many
// (fewer for large ones, whose pairs are many): plenty for a median.
constexpr size_t typical_sample = 20000;
constexpr double typical_pair_budget = 2e6;
// Orderings of a chain looked at one by one; beyond, chains are grown from every core.
constexpr double chain_budget = 20000;

using matrix_t = std::vector<std::vector<double>>;

// The map by position: each pair's figure, and the same in every repeat.
struct grid_t {
    std::vector<int> cores;
    const matrix_t& fig;  // the map's own: a big map is not copied
    std::vector<matrix_t> repeats;
};

grid_t grid_of(const place_map_t& m)
{
    const latency_matrix_t& figure = map_figure(m);
    grid_t g{figure.cores, figure.ns, {}};
    for (const latency_matrix_t& r : m.repeats) {
        matrix_t rep = g.fig;
        for (size_t i = 0; i < g.cores.size(); ++i)
            for (size_t j = 0; j < g.cores.size(); ++j)
                rep[i][j] = i == j ? nan_ns : pair_ns(r, g.cores[i], g.cores[j]);
        g.repeats.push_back(std::move(rep));
    }
    return g;
}

// What a placement's figure is, and so how placements are ranked.
enum class shape_t { median_pair, nearest_pair, slowest_hop };

shape_t shape_of(const std::string& pattern)
{
    return pattern == "apart" ? shape_t::nearest_pair : pattern == "pipeline" ? shape_t::slowest_hop : shape_t::median_pair;
}

// A placement's order, lower is better: close patterns compare their largest then median pair;
// apart compares its nearest pair then median, larger being better; a chain its slowest hop then
// the sum of its hops.
using key_t = std::array<double, 2>;

struct scored_t {
    std::vector<int> at;  // positions, ascending (a chain: in stage order)
    key_t key{};
};

// The figures of every pair of the positions `at`; empty when one of them was not measured.
std::vector<double> pair_values(const matrix_t& fig, const std::vector<int>& at)
{
    std::vector<double> v;
    for (size_t i = 0; i < at.size(); ++i)
        for (size_t j = i + 1; j < at.size(); ++j)
            if (const double x = fig[at[i]][at[j]]; std::isnan(x))
                return {};
            else
                v.push_back(x);
    return v;
}

// The key of the positions `at`; NaN when a pair of them was not measured. The pairs go into
// `v`, which a caller ranking millions of placements keeps from one to the next; the median is
// selected rather than sorted for, and left NaN where `wanted` (given) says the first member
// alone decides what the caller does with the key.
template <typename Wanted>
key_t key_of(const matrix_t& fig, const std::vector<int>& at, bool apart, std::vector<double>& v, const Wanted& wanted)
{
    v.clear();
    double lo = 0, hi = 0;
    for (size_t i = 0; i < at.size(); ++i)
        for (size_t j = i + 1; j < at.size(); ++j) {
            const double x = fig[at[i]][at[j]];
            if (std::isnan(x))
                return {nan_ns, nan_ns};
            lo = v.empty() ? x : std::min(lo, x);
            hi = v.empty() ? x : std::max(hi, x);
            v.push_back(x);
        }
    if (v.empty())
        return {nan_ns, nan_ns};
    const double first = apart ? -lo : hi;
    if (!wanted(first))
        return {first, nan_ns};
    const double mid = median_in_place(v);
    return {first, apart ? -mid : mid};
}

key_t key_of(const matrix_t& fig, const std::vector<int>& at, bool apart)
{
    std::vector<double> v;
    return key_of(fig, at, apart, v, [](double) { return true; });
}

// A chain's slowest hop and the sum of its hops; NaN when a hop was not measured.
key_t chain_key(const matrix_t& fig, const std::vector<int>& at)
{
    double worst = 0, sum = 0;
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        const double v = fig[at[i]][at[i + 1]];
        if (std::isnan(v))
            return {nan_ns, nan_ns};
        worst = std::max(worst, v);
        sum += v;
    }
    return {worst, sum};
}

key_t key_for(const matrix_t& fig, const std::vector<int>& at, shape_t shape)
{
    return shape == shape_t::slowest_hop ? chain_key(fig, at) : key_of(fig, at, shape == shape_t::nearest_pair);
}

bool near_key(const key_t& a, const key_t& best)
{
    for (int i = 0; i < 2; ++i)
        if (std::fabs(a[i] - best[i]) > near_tie * std::fabs(best[i]))
            return false;
    return true;
}

// The figure the words name: the median pair, the nearest pair, or the slowest hop.
double figure_of(const matrix_t& fig, const std::vector<int>& at, shape_t shape)
{
    if (shape == shape_t::slowest_hop)
        return chain_key(fig, at)[0];
    const std::vector<double> v = pair_values(fig, at);
    if (v.empty())
        return nan_ns;
    return shape == shape_t::nearest_pair ? *std::min_element(v.begin(), v.end()) : median(v);
}

// A placement's figure, with the lowest and highest that took in a repeat (the figure itself for
// a map without repeats).
spread_t spread_of(const grid_t& g, const std::vector<int>& at, shape_t shape)
{
    const double mid = figure_of(g.fig, at, shape);
    if (std::isnan(mid))
        return {};
    double lo = mid, hi = mid;
    for (const auto& rep : g.repeats)
        if (const double v = figure_of(rep, at, shape); !std::isnan(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return {mid, lo, hi};
}

// Groupings of which a placement takes at most one position per group: for each position its
// group, -1 for none (apart's groups, the siblings of --whole-cores).
using exclusive_t = std::vector<const std::vector<int>*>;

bool clashes(const exclusive_t& ex, const std::vector<int>& at, int c)
{
    for (const std::vector<int>* group : ex)
        if ((*group)[c] >= 0)
            for (int a : at)
                if ((*group)[a] == (*group)[c])
                    return true;
    return false;
}

// Whether two of `at` share a group of one grouping: every pair looked at in place, since this
// runs for each of millions of sets.
bool clashing(const exclusive_t& ex, const std::vector<int>& at)
{
    for (const std::vector<int>* group : ex)
        for (size_t j = 1; j < at.size(); ++j)
            if (const int id = (*group)[at[j]]; id >= 0)
                for (size_t i = 0; i < j; ++i)
                    if ((*group)[at[i]] == id)
                        return true;
    return false;
}

// What a growing placement holds, for a test in constant time per core: which positions it
// has, and which groups of each exclusive grouping it has used.
struct taken_t {
    std::vector<char> position;
    std::vector<std::vector<char>> group;  // per grouping, per group id

    taken_t(size_t positions, const exclusive_t& ex) : position(positions, 0), group(ex.size())
    {
        for (size_t e = 0; e < ex.size(); ++e) {
            int most = -1;
            for (int id : *ex[e])
                most = std::max(most, id);
            group[e].assign(size_t(most + 1), 0);
        }
    }
    bool blocks(const exclusive_t& ex, int c) const
    {
        if (position[c])
            return true;
        for (size_t e = 0; e < ex.size(); ++e)
            if (const int id = (*ex[e])[c]; id >= 0 && group[e][id])
                return true;
        return false;
    }
    void take(const exclusive_t& ex, int c)
    {
        position[c] = 1;
        for (size_t e = 0; e < ex.size(); ++e)
            if (const int id = (*ex[e])[c]; id >= 0)
                group[e][id] = 1;
    }
};

// Grows a set from `seed` inside `pool`, each time by the core nearest to all of it (close) or
// furthest from its nearest member (far), none that clashes with it. Empty when the pool runs
// out of measured cores first.
std::vector<int> grow(const matrix_t& fig, int seed, const std::vector<int>& pool, const exclusive_t& ex, int k, bool far)
{
    std::vector<int> set{seed};
    taken_t taken(fig.size(), ex);
    taken.take(ex, seed);
    std::vector<double> worst(fig.size()), sum(fig.size(), 0.0);
    for (int c : pool)
        worst[c] = fig[seed][c];
    while (int(set.size()) < k) {
        int pick = -1;
        for (int c : pool) {
            if (std::isnan(worst[c]) || taken.blocks(ex, c))
                continue;
            if (pick < 0)
                pick = c;
            else if (far ? std::make_pair(worst[c], sum[c]) > std::make_pair(worst[pick], sum[pick])
                         : std::make_pair(worst[c], sum[c]) < std::make_pair(worst[pick], sum[pick]))
                pick = c;
        }
        if (pick < 0)
            return {};
        set.push_back(pick);
        taken.take(ex, pick);
        for (int c : pool) {
            const double v = fig[pick][c];
            sum[c] += std::isnan(v) ? 0 : v;
            worst[c] = std::isnan(v) || std::isnan(worst[c]) ? nan_ns : far ? std::min(worst[c], v) : std::max(worst[c], v);
        }
    }
    std::sort(set.begin(), set.end());
    return set;
}

// A chain from `seed` inside `pool`, each stage the core nearest (far: furthest) to the last one.
std::vector<int> grow_chain(const matrix_t& fig, int seed, const std::vector<int>& pool, const exclusive_t& ex, int k,
                            bool far)
{
    std::vector<int> chain{seed};
    taken_t taken(fig.size(), ex);
    taken.take(ex, seed);
    while (int(chain.size()) < k) {
        int pick = -1;
        const std::vector<double>& from = fig[chain.back()];
        for (int c : pool) {
            const double v = from[c];
            if (std::isnan(v) || taken.blocks(ex, c))
                continue;
            if (pick < 0 || (far ? v > from[pick] : v < from[pick]))
                pick = c;
        }
        if (pick < 0)
            return {};
        chain.push_back(pick);
        taken.take(ex, pick);
    }
    return chain;
}

// Every ordering of k of `pool` (in `out`), depth first.
void every_chain(const std::vector<int>& pool, const exclusive_t& ex, int k, std::vector<int>& chain,
                 std::vector<std::vector<int>>& out)
{
    if (int(chain.size()) == k) {
        out.push_back(chain);
        return;
    }
    for (int c : pool)
        if (std::find(chain.begin(), chain.end(), c) == chain.end() && !clashes(ex, chain, c)) {
            chain.push_back(c);
            every_chain(pool, ex, k, chain, out);
            chain.pop_back();
        }
}

// How many placements of k are looked at one by one: fewer for large ones, whose pairs are many.
size_t placement_budget(int k)
{
    return std::clamp<size_t>(size_t(typical_pair_budget / (k * (k - 1) / 2.0)), 200, typical_sample);
}

bool too_many_placements(size_t n, int k)
{
    double count = 1;
    for (int i = 0; i < k; ++i)
        count = count * double(n - i) / double(i + 1);
    return count > double(placement_budget(k));
}

// Every placement of k of the n positions, or a fixed sample of them where they are too many.
std::vector<std::vector<int>> placements_for_typical(size_t n, int k, bool& sampled)
{
    const size_t budget = placement_budget(k);
    std::vector<std::vector<int>> out;
    sampled = too_many_placements(n, k);
    if (!sampled) {
        std::vector<int> at(k);
        for (int i = 0; i < k; ++i)
            at[i] = i;
        for (;;) {
            out.push_back(at);
            int i = k - 1;
            while (i >= 0 && at[i] == int(n) - k + i)
                --i;
            if (i < 0)
                break;
            ++at[i];
            for (int j = i + 1; j < k; ++j)
                at[j] = at[j - 1] + 1;
        }
        return out;
    }
    std::mt19937_64 random(1);
    std::vector<int> all(n);
    for (size_t i = 0; i < n; ++i)
        all[i] = int(i);
    for (size_t s = 0; s < budget; ++s) {
        for (int i = 0; i < k; ++i)
            std::swap(all[i], all[i + random() % (n - i)]);
        std::vector<int> at(all.begin(), all.begin() + k);
        std::sort(at.begin(), at.end());
        out.push_back(std::move(at));
    }
    return out;
}

// Whether a stop may cut the search short: not where the stop came before it (a map measured now
// that the stop ended is still answered from what was measured, which is small).
std::atomic<bool> search_may_stop{true};

bool search_stopped()
{
    return search_may_stop.load(std::memory_order_relaxed) && stop_requested();
}

// What `grow(seed)` gives from every core of `pool`, the empty ones left out; the cores shared out
// over a few threads, since a pool of thousands of cores takes each of them a pass per thread.
// Cut short by a stop.
template <typename Grow>
std::vector<std::vector<int>> grown_from_every_core(const std::vector<int>& pool, const Grow& grow_from)
{
    std::vector<std::vector<int>> grown(pool.size());
    parallel_rows(pool.size(), 64, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end && !search_stopped(); ++i)
            grown[i] = grow_from(pool[i]);
    });
    std::erase_if(grown, [](const std::vector<int>& one) { return one.empty(); });
    return grown;
}

// The chains worth ranking inside one pool: every ordering where they are few enough, else the
// chain grown from every core.
std::vector<std::vector<int>> chain_placements(const matrix_t& fig, const std::vector<int>& pool, const exclusive_t& ex,
                                               int k, bool far)
{
    std::vector<std::vector<int>> out;
    double orderings = 1;
    for (int i = 0; i < k; ++i)
        orderings *= double(pool.size()) - i;
    if (orderings <= chain_budget) {
        std::vector<int> chain;
        every_chain(pool, ex, k, chain, out);
        return out;
    }
    return grown_from_every_core(pool, [&](int seed) { return grow_chain(fig, seed, pool, ex, k, far); });
}

// The sets worth ranking inside one pool: every one where they are few enough (every pair for
// two threads), else the set grown from every core.
std::vector<std::vector<int>> set_placements(const matrix_t& fig, const std::vector<int>& pool, const exclusive_t& ex,
                                             int k, bool far)
{
    std::vector<std::vector<int>> out;
    if (k != 2 && too_many_placements(pool.size(), k)) {
        return grown_from_every_core(pool, [&](int seed) { return grow(fig, seed, pool, ex, k, far); });
    }
    bool sampled = false;
    std::vector<std::vector<int>> every;
    if (k == 2) {
        for (size_t i = 0; i < pool.size(); ++i)
            for (size_t j = i + 1; j < pool.size(); ++j)
                every.push_back({int(i), int(j)});
    } else {
        every = placements_for_typical(pool.size(), k, sampled);
    }
    for (const std::vector<int>& pick : every) {
        std::vector<int> at;
        for (int i : pick)
            at.push_back(pool[i]);
        std::sort(at.begin(), at.end());
        if (!clashing(ex, at))
            out.push_back(std::move(at));
    }
    return out;
}

// Every set of k of `pool` that takes at most one position of each exclusive group, as f(at),
// `at` ascending, in the order set_placements gives them. Cut short by a stop.
template <typename F>
void each_set(const std::vector<int>& pool, const exclusive_t& ex, int k, F&& f)
{
    const int n = int(pool.size());
    if (n < k)
        return;
    std::vector<int> pick(k), at(k);
    for (int i = 0; i < k; ++i)
        pick[i] = i;
    for (size_t count = 1;; ++count) {
        if (count % 4096 == 0 && search_stopped())
            return;
        for (int i = 0; i < k; ++i)
            at[i] = pool[pick[i]];
        std::sort(at.begin(), at.end());
        if (!clashing(ex, at))
            f(at);
        int i = k - 1;
        while (i >= 0 && pick[i] == n - k + i)
            --i;
        if (i < 0)
            return;
        ++pick[i];
        for (int j = i + 1; j < k; ++j)
            pick[j] = pick[j - 1] + 1;
    }
}

// Pairs beyond this many are ranked in two passes, none of them stored but the best few.
constexpr size_t many_pairs = 200000;

// Every pair of the pools that may hold a placement, as f(a, b, key), a < b.
template <typename F>
bool each_pair(const matrix_t& fig, const std::vector<std::vector<int>>& pools, const exclusive_t& ex, bool apart, F&& f)
{
    for (const std::vector<int>& pool : pools)
        for (size_t i = 0; i < pool.size(); ++i) {
            if (search_stopped())
                return false;
            for (size_t j = i + 1; j < pool.size(); ++j) {
                const int a = std::min(pool[i], pool[j]), b = std::max(pool[i], pool[j]);
                const double v = fig[a][b];
                if (std::isnan(v) || std::any_of(ex.begin(), ex.end(), [&](const std::vector<int>* g) {
                        return (*g)[a] >= 0 && (*g)[a] == (*g)[b];
                    }))
                    continue;
                f(a, b, apart ? key_t{-v, -v} : key_t{v, v});
            }
        }
    return true;
}

// The pairs in two passes: the best and the worst first, then the near-ties of the best, of which
// only the first max_alternatives + 1 are kept (`near_total` counts them all, the best included).
// Those best first, then the worst last.
std::vector<scored_t> pairs_in_two_passes(const matrix_t& fig, const std::vector<std::vector<int>>& pools,
                                          const exclusive_t& ex, bool apart, size_t& near_total)
{
    using ranked_t = std::tuple<key_t, int, int>;
    std::optional<ranked_t> best, worst;
    if (!each_pair(fig, pools, ex, apart, [&](int a, int b, const key_t& key) {
            const ranked_t r{key, a, b};
            if (!best || r < *best)
                best = r;
            if (!worst || r > *worst)
                worst = r;
        }) || !best)
        return {};
    const key_t top = std::get<0>(*best);
    std::vector<ranked_t> kept;  // a max-heap of the first ones
    near_total = 0;
    each_pair(fig, pools, ex, apart, [&](int a, int b, const key_t& key) {
        if (!near_key(key, top))
            return;
        ++near_total;
        kept.push_back({key, a, b});
        std::push_heap(kept.begin(), kept.end());
        if (kept.size() > max_alternatives + 1) {
            std::pop_heap(kept.begin(), kept.end());
            kept.pop_back();
        }
    });
    std::sort(kept.begin(), kept.end());
    if (kept.empty() || kept.back() != *worst)
        kept.push_back(*worst);
    std::vector<scored_t> out;
    for (const auto& [key, a, b] : kept)
        out.push_back({{a, b}, key});
    return out;
}

// Adds to `out` (keyed, without NaN) the sets of k of each of `pools` that are near-ties of the
// best key of all of them and of `out`, and the worst set of the pools: two passes, the pools
// shared out over a few threads, none of the other sets stored.
void add_best_and_worst_sets(const matrix_t& fig, const std::vector<const std::vector<int>*>& pools,
                             const exclusive_t& ex, int k, bool apart, std::vector<scored_t>& out)
{
    std::vector<std::optional<key_t>> tops(pools.size());
    std::vector<std::optional<scored_t>> worsts(pools.size());
    parallel_rows(pools.size(), 1, [&](size_t begin, size_t end) {
        std::vector<double> buffer;
        for (size_t p = begin; p < end; ++p) {
            std::optional<key_t>& top = tops[p];
            std::optional<scored_t>& worst = worsts[p];
            each_set(*pools[p], ex, k, [&](const std::vector<int>& at) {
                // Only a first member no worse than the best's or no better than the worst's can
                // make a new best or worst: the median is wanted for those alone.
                const key_t key = key_of(fig, at, apart, buffer, [&](double first) {
                    return !top || !worst || first <= (*top)[0] || first >= worst->key[0];
                });
                if (std::isnan(key[0]) || std::isnan(key[1]))
                    return;
                if (!top || key < *top)
                    top = key;
                if (!worst || std::tie(key, at) > std::tie(worst->key, worst->at))
                    worst = scored_t{at, key};
            });
        }
    });
    std::optional<key_t> top;
    for (const scored_t& s : out)
        if (!top || s.key < *top)
            top = s.key;
    for (const std::optional<key_t>& one : tops)
        if (one && (!top || *one < *top))
            top = one;
    if (!top)
        return;
    std::vector<std::vector<scored_t>> near(pools.size());
    parallel_rows(pools.size(), 1, [&](size_t begin, size_t end) {
        std::vector<double> buffer;
        const auto near_first = [&](double first) { return std::fabs(first - (*top)[0]) <= near_tie * std::fabs((*top)[0]); };
        for (size_t p = begin; p < end; ++p)
            each_set(*pools[p], ex, k, [&](const std::vector<int>& at) {
                const key_t key = key_of(fig, at, apart, buffer, near_first);
                if (!std::isnan(key[0]) && !std::isnan(key[1]) && near_key(key, *top))
                    near[p].push_back({at, key});
            });
    });
    for (std::vector<scored_t>& one : near)
        out.insert(out.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    std::optional<scored_t> worst;
    for (std::optional<scored_t>& one : worsts)
        if (one && (!worst || std::tie(one->key, one->at) > std::tie(worst->key, worst->at)))
            worst = std::move(one);
    if (worst)
        out.push_back(std::move(*worst));
}

// The placements worth ranking inside each pool, best first, by the order of `shape`; `far` grows
// large ones apart rather than close (for the worst of a close pattern, the best of apart).
// Where the pairs are many, only the best few and the worst are given, and `near_total` (when
// given) gets how many are near-ties of the best.
std::vector<scored_t> candidates(const matrix_t& fig, const std::vector<std::vector<int>>& pools, const exclusive_t& ex,
                                 int k, bool far, shape_t shape, std::optional<size_t>* near_total = nullptr)
{
    size_t pairs = 0;
    for (const std::vector<int>& pool : pools)
        pairs += pool.size() * (pool.size() - 1) / 2;
    if (k == 2 && shape != shape_t::slowest_hop && pairs > many_pairs)
    {
        size_t near = 0;
        std::vector<scored_t> out = pairs_in_two_passes(fig, pools, ex, shape == shape_t::nearest_pair, near);
        if (near_total != nullptr)
            *near_total = near;
        return out;
    }
    // Sets of more than two from pools small enough to take every one are many (every 8 of each
    // 16-CPU group of a 4,096-CPU map: 3.3 million), and the callers read only the best, its
    // near-ties and the worst: those are kept, found in two passes, none of the others stored.
    const bool streamed = k > 2 && shape != shape_t::slowest_hop;
    std::vector<scored_t> out;
    std::vector<const std::vector<int>*> every_set_of;
    for (const std::vector<int>& pool : pools)
        if (streamed && !too_many_placements(pool.size(), k))
            every_set_of.push_back(&pool);
        else
            for (std::vector<int>& at : shape == shape_t::slowest_hop ? chain_placements(fig, pool, ex, k, far)
                                                                       : set_placements(fig, pool, ex, k, far))
                out.push_back({std::move(at), {}});
    for (scored_t& s : out)
        s.key = key_for(fig, s.at, shape);
    std::erase_if(out, [](const scored_t& s) { return std::isnan(s.key[0]); });
    if (!every_set_of.empty())
        add_best_and_worst_sets(fig, every_set_of, ex, k, shape == shape_t::nearest_pair, out);
    std::sort(out.begin(), out.end(), [](const scored_t& a, const scored_t& b) {
        return std::tie(a.key, a.at) < std::tie(b.key, b.at);
    });
    out.erase(std::unique(out.begin(), out.end(), [](const scored_t& a, const scored_t& b) { return a.at == b.at; }),
              out.end());
    return out;
}

// The CPUs at the positions `at`: ascending for a set, in stage order for a chain.
std::vector<int> cores_at(const grid_t& g, const std::vector<int>& at, bool ordered = false)
{
    std::vector<int> cores;
    for (int i : at)
        cores.push_back(g.cores[i]);
    if (!ordered)
        std::sort(cores.begin(), cores.end());
    return cores;
}

spread_t typical_of(const grid_t& g, const std::vector<int>& measured, int k, shape_t shape, int& count, bool& sampled)
{
    std::vector<double> mids, los, his;
    for (const std::vector<int>& pick : placements_for_typical(measured.size(), k, sampled)) {
        std::vector<int> at;
        for (int i : pick)
            at.push_back(measured[i]);
        const spread_t s = spread_of(g, at, shape);
        if (!s.median)
            continue;
        mids.push_back(*s.median);
        los.push_back(*s.min);
        his.push_back(*s.max);
    }
    count = int(mids.size());
    if (mids.empty())
        return {};
    return {median(mids), median(los), median(his)};
}

// The innermost level at which all of `cores` lie in one group.
std::optional<place_level_t> shared_level(const std::vector<pairs_level_t>& levels, const std::vector<int>& cores)
{
    for (size_t l = 0; l < levels.size(); ++l)
        for (const std::vector<int>& group : levels[l].groups)
            if (std::all_of(cores.begin(), cores.end(),
                            [&](int c) { return std::find(group.begin(), group.end(), c) != group.end(); }))
                return place_level_t{int(l), levels[l].kind, levels[l].threshold_ns, group};
    return std::nullopt;
}

std::vector<int> positions_of(const grid_t& g, const std::vector<int>& cores)
{
    std::vector<int> at;
    for (int c : cores)
        if (auto it = std::find(g.cores.begin(), g.cores.end(), c); it != g.cores.end())
            at.push_back(int(it - g.cores.begin()));
    return at;
}

// The positions with at least one measured pair.
std::vector<int> measured_positions(const grid_t& g)
{
    std::vector<int> out;
    for (size_t i = 0; i < g.cores.size(); ++i)
        if (std::any_of(g.fig[i].begin(), g.fig[i].end(), [](double v) { return !std::isnan(v); }))
            out.push_back(int(i));
    return out;
}

// For each position its group of `groups`, -1 for none.
std::vector<int> group_ids(const grid_t& g, const std::vector<std::vector<int>>& groups)
{
    std::vector<int> id(g.cores.size(), -1);
    for (size_t i = 0; i < groups.size(); ++i)
        for (int at : positions_of(g, groups[i]))
            id[at] = int(i);
    return id;
}

// How many of `at` can hold a thread each without clashing: all, or with `sibling` ids one per
// physical core.
int room_in(const std::vector<int>& at, const std::vector<int>* sibling)
{
    if (sibling == nullptr)
        return int(at.size());
    std::vector<int> seen;
    int room = 0;
    for (int p : at)
        if ((*sibling)[p] < 0)
            ++room;
        else if (std::find(seen.begin(), seen.end(), (*sibling)[p]) == seen.end()) {
            seen.push_back((*sibling)[p]);
            ++room;
        }
    return room;
}

// The same for CPU numbers and the groups of siblings.
int room_in_cores(const std::vector<int>& cores, const std::vector<std::vector<int>>& siblings)
{
    int room = 0;
    std::vector<size_t> seen;
    for (int c : cores) {
        size_t at = 0;
        while (at < siblings.size() && std::find(siblings[at].begin(), siblings[at].end(), c) == siblings[at].end())
            ++at;
        if (at == siblings.size())
            ++room;
        else if (std::find(seen.begin(), seen.end(), at) == seen.end()) {
            seen.push_back(at);
            ++room;
        }
    }
    return room;
}

// Where the search for a close pattern looks: each group with room for k of the innermost level
// that has one (room counted in physical cores for --whole-cores, whose `sibling` ids are given);
// every measured core where none has.
std::vector<std::vector<int>> close_pools(const grid_t& g, const std::vector<pairs_level_t>& levels, int k,
                                          const std::vector<int>& measured, const std::vector<int>* sibling = nullptr)
{
    for (const pairs_level_t& level : levels) {
        std::vector<std::vector<int>> pools;
        for (const std::vector<int>& group : level.groups)
            if (int(group.size()) >= k)
                if (std::vector<int> at = positions_of(g, group); room_in(at, sibling) >= k)
                    pools.push_back(std::move(at));
        if (!pools.empty())
            return pools;
    }
    return {measured};
}

// Apart's group of each position at `level` (-1: the outermost); every core a group of its own
// without levels. Throws survey_error for a level the map lacks or fewer groups than threads.
std::vector<int> apart_groups(const grid_t& g, const std::vector<pairs_level_t>& levels, int level,
                              const std::vector<int>& measured, int threads, std::optional<int>& used)
{
    std::vector<int> group(g.cores.size(), -1);
    if (level >= int(levels.size()))
        throw survey_error("place apart --level " + std::to_string(level) + ": the map has " +
                           (levels.empty() ? "no levels" : "levels 0 to " + std::to_string(levels.size() - 1)));
    const int l = level >= 0 ? level : int(levels.size()) - 1;
    if (l < 0)
        return group;
    used = l;
    const auto& groups = levels[l].groups;
    group = group_ids(g, groups);
    std::vector<bool> seen(groups.size(), false);
    int measured_groups = 0;
    for (int at : measured)
        if (group[at] >= 0 && !seen[group[at]]) {
            seen[group[at]] = true;
            ++measured_groups;
        }
    if (measured_groups < threads)
        throw survey_error("place apart --threads " + std::to_string(threads) + ": level " + std::to_string(l) + " has " +
                           std::to_string(measured_groups) + " groups, one per thread is needed");
    return group;
}

// A search cut short by a stop has no answer: said as the reason, in the result.
void end_if_stopped()
{
    if (search_stopped())
        throw survey_error("a stop ended the search for a placement before it had looked at every one");
}

// How a placement is sought: its shape, how many, the groupings it takes one of, where it may lie.
struct search_t {
    shape_t shape = shape_t::median_pair;
    int k = 2;
    exclusive_t ex;
    std::vector<int> allowed;  // positions any placement may use
};

// How many repeats kept `advised` among the best placements of the whole map in that repeat.
int repeats_stayed(const grid_t& g, const search_t& s, const std::vector<int>& advised)
{
    int stayed = 0;
    for (const matrix_t& rep : g.repeats) {
        if (search_stopped())
            break;
        const std::vector<scored_t> ranked = candidates(rep, {s.allowed}, s.ex, s.k, s.shape == shape_t::nearest_pair, s.shape);
        const key_t mine = key_for(rep, advised, s.shape);
        if (!ranked.empty() && !std::isnan(mine[0]) && near_key(mine, ranked.front().key))
            ++stayed;
    }
    return stayed;
}

// What the advised figure saves against `other`: none where either figure is missing or not above zero.
std::optional<place_saving_t> saving(const spread_t& advised, const spread_t& other, bool apart)
{
    if (!advised.median || !other.median || *advised.median <= 0 || *other.median <= 0)
        return std::nullopt;
    const double ns = apart ? *advised.median - *other.median : *other.median - *advised.median;
    const double factor = apart ? *advised.median / *other.median : *other.median / *advised.median;
    return place_saving_t{ns, factor, ranges_apart(advised, other)};
}

// The advised CPUs that are siblings of each other, each group of them once.
std::vector<std::vector<int>> siblings_among(const std::vector<int>& cores, const std::vector<std::vector<int>>& siblings)
{
    std::vector<std::vector<int>> out;
    for (const std::vector<int>& core : siblings) {
        std::vector<int> here;
        for (int c : cores)
            if (std::find(core.begin(), core.end(), c) != core.end())
                here.push_back(c);
        std::sort(here.begin(), here.end());
        if (here.size() > 1)
            out.push_back(here);
    }
    return out;
}

std::string figure_name(shape_t shape)
{
    return shape == shape_t::nearest_pair ? "nearest pair" : shape == shape_t::slowest_hop ? "slowest hop" : "median pair";
}

// One placement of a close, apart or pipeline pattern, with whole cores or not.
struct found_t {
    std::vector<scored_t> ranked;
    exclusive_t ex;
    std::optional<size_t> near_total;  // where ranked holds only the first near-ties: all of them
};

found_t find_placements(const grid_t& g, const place_map_t& m, const place_query_t& q, const std::vector<int>& measured,
                        const std::vector<int>& apart_group, const std::vector<int>& sibling, bool whole)
{
    const shape_t shape = shape_of(q.pattern);
    found_t f;
    if (q.pattern == "apart")
        f.ex.push_back(&apart_group);
    if (whole)
        f.ex.push_back(&sibling);
    const std::vector<std::vector<int>> pools =
        q.pattern == "apart" ? std::vector<std::vector<int>>{measured} : close_pools(g, m.levels, q.threads, measured, whole ? &sibling : nullptr);
    f.ranked = candidates(g.fig, pools, f.ex, q.threads, q.pattern == "apart", shape, &f.near_total);
    return f;
}

// Services' figure on one matrix: the slowest service's median pair; NaN where one is missing.
double services_figure(const matrix_t& fig, const std::vector<std::vector<int>>& placed)
{
    double slowest = 0;
    for (const std::vector<int>& one : placed)
        if (one.size() > 1) {
            const double v = figure_of(fig, one, shape_t::median_pair);
            if (std::isnan(v))
                return nan_ns;
            slowest = std::max(slowest, v);
        }
    return slowest;
}

spread_t services_spread(const grid_t& g, const std::vector<std::vector<int>>& placed)
{
    const double mid = services_figure(g.fig, placed);
    if (std::isnan(mid))
        return {};
    double lo = mid, hi = mid;
    for (const matrix_t& rep : g.repeats)
        if (const double v = services_figure(rep, placed); !std::isnan(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return {mid, lo, hi};
}

constexpr size_t services_sample = 2000;

// The typical services placement: the median over a fixed sample of the measured cores dealt out
// to the services at random; the worst: the worst of that sample.
void services_typical_and_worst(const grid_t& g, const std::vector<int>& sizes, const std::vector<int>& measured,
                                place_answer_t& a)
{
    std::mt19937_64 random(1);
    std::vector<int> all = measured;
    std::vector<double> mids, los, his;
    std::optional<double> worst;
    for (size_t s = 0; s < services_sample; ++s) {
        std::shuffle(all.begin(), all.end(), random);
        std::vector<std::vector<int>> placed;
        size_t at = 0;
        for (int k : sizes) {
            placed.emplace_back(all.begin() + long(at), all.begin() + long(at) + k);
            at += size_t(k);
        }
        const spread_t sp = services_spread(g, placed);
        if (!sp.median)
            continue;
        mids.push_back(*sp.median);
        los.push_back(*sp.min);
        his.push_back(*sp.max);
        if (!worst || *sp.median > *worst) {
            worst = *sp.median;
            a.worst_ns = sp;
            a.worst_services.clear();
            a.worst_cores.clear();
            for (const std::vector<int>& one : placed) {
                a.worst_services.push_back(cores_at(g, one));
                a.worst_cores.insert(a.worst_cores.end(), a.worst_services.back().begin(), a.worst_services.back().end());
            }
            std::sort(a.worst_cores.begin(), a.worst_cores.end());
        }
    }
    a.typical_placements = int(mids.size());
    a.typical_sampled = true;
    if (!mids.empty())
        a.typical_ns = {median(mids), median(los), median(his)};
    a.saves = {saving(a.predicted_ns, a.worst_ns, false), saving(a.predicted_ns, a.typical_ns, false)};
}

// The services: the largest first, each inside a group of the innermost level with room for it,
// one not taken by another service where there is one, the best placement of its free cores there.
void advise_services(const grid_t& g, const place_map_t& m, const place_query_t& q, const std::vector<int>& measured,
                     const exclusive_t& ex, const std::vector<int>* sibling, place_answer_t& a)
{
    const size_t n = q.services.size();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return q.services[x] > q.services[y]; });
    std::vector<bool> used(g.cores.size(), false);
    std::vector<std::vector<int>> placed(n);
    std::vector<std::string> shares;
    // For each level and group, the services placed in it.
    std::map<std::pair<size_t, size_t>, std::vector<size_t>> owners;
    for (size_t i : order) {
        const int k = q.services[i];
        std::vector<int> free_measured;
        for (int p : measured)
            if (!used[p])
                free_measured.push_back(p);
        std::vector<int> pool = free_measured;
        std::optional<std::pair<size_t, size_t>> where;
        for (size_t l = 0; l < m.levels.size() && !where; ++l) {
            std::optional<std::pair<size_t, size_t>> shared_pick;
            for (size_t gi = 0; gi < m.levels[l].groups.size(); ++gi) {
                std::vector<int> free;
                for (int p : positions_of(g, m.levels[l].groups[gi]))
                    if (!used[p] && std::find(measured.begin(), measured.end(), p) != measured.end())
                        free.push_back(p);
                if (room_in(free, sibling) < k)
                    continue;
                if (owners[{l, gi}].empty()) {
                    where = {l, gi};
                    pool = free;
                    break;
                }
                if (!shared_pick) {
                    shared_pick = {l, gi};
                    pool = free;
                }
            }
            if (!where && shared_pick)
                where = shared_pick;
        }
        const std::vector<scored_t> ranked = candidates(g.fig, {pool}, ex, k, false, shape_t::median_pair);
        if (ranked.empty())
            throw survey_error("place services: no room for a service of " + std::to_string(k) + " threads beside the others");
        placed[i] = ranked.front().at;
        for (int p : placed[i])
            used[p] = true;
        if (!where && !m.levels.empty())
            shares.push_back("service " + std::to_string(i + 1) + " of " + std::to_string(k) +
                             " threads lies in no one group: none has room for it beside the others");
        if (where) {
            std::vector<size_t>& owner = owners[*where];
            for (size_t j : owner)
                shares.push_back("services " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                                 " share group " + format_core_list(m.levels[where->first].groups[where->second]) +
                                 " of level " + std::to_string(where->first) + ": it has no other group with room");
            owner.push_back(i);
        }
    }
    a.shared = joined(shares, "; ");
    for (size_t i = 0; i < n; ++i) {
        a.services.push_back(cores_at(g, placed[i]));
        a.cores.insert(a.cores.end(), a.services.back().begin(), a.services.back().end());
    }
    std::sort(a.cores.begin(), a.cores.end());
    // The figure: the slowest service's median pair, in the map and in each repeat, as the
    // typical and the worst placements have it.
    a.predicted_ns = services_spread(g, placed);
    a.figure = "slowest service's median pair";
    services_typical_and_worst(g, q.services, measured, a);
    // Stable: in every repeat each service's cores among the best of the cores the others left.
    a.repeats = int(g.repeats.size());
    for (const matrix_t& rep : g.repeats) {
        bool all = true;
        for (size_t i = 0; i < n && all; ++i) {
            if (placed[i].size() < 2)
                continue;
            std::vector<int> pool;
            for (int p : measured)
                if (std::none_of(placed.begin(), placed.end(), [&](const std::vector<int>& other) {
                        return &other != &placed[i] && std::find(other.begin(), other.end(), p) != other.end();
                    }))
                    pool.push_back(p);
            const std::vector<scored_t> ranked = candidates(rep, {pool}, ex, int(placed[i].size()), false, shape_t::median_pair);
            const key_t mine = key_of(rep, placed[i], false);
            all = !ranked.empty() && !std::isnan(mine[0]) && near_key(mine, ranked.front().key);
        }
        a.stayed += all;
    }
}

}  // namespace

std::vector<std::vector<int>> map_siblings(const place_map_t& m)
{
    std::vector<std::vector<int>> out;
    for (const pairs_level_t& level : m.levels)
        if (level.kind == "siblings") {
            for (const std::vector<int>& group : level.groups)
                if (group.size() > 1)
                    out.push_back(group);
            break;
        }
    return out;
}

place_map_t restrict_map(const place_map_t& m, const std::vector<int>& cores)
{
    const std::vector<int>& all = map_figure(m).cores;
    for (int c : cores)
        if (std::find(all.begin(), all.end(), c) == all.end())
            throw survey_error("--cores: CPU " + std::to_string(c) + " is not in the map (its CPUs are " +
                               format_core_list(all) + ")");
    std::vector<int> kept;
    for (int c : all)
        if (std::find(cores.begin(), cores.end(), c) != cores.end())
            kept.push_back(c);
    const auto cut = [&](const latency_matrix_t& from) {
        latency_matrix_t to = empty_matrix(kept);
        for (size_t i = 0; i < kept.size(); ++i)
            for (size_t j = i + 1; j < kept.size(); ++j)
                if (const double v = pair_ns(from, kept[i], kept[j]); !std::isnan(v))
                    set_pair(to, kept[i], kept[j], v);
        return to;
    };
    place_map_t r;
    r.figure = cut(map_figure(m));
    for (const latency_matrix_t& rep : m.repeats)
        r.repeats.push_back(cut(rep));
    r.levels = m.levels;
    for (pairs_level_t& level : r.levels)
        level.groups = restrict_groups(level.groups, kept);
    return r;
}

const latency_matrix_t& map_figure(const place_map_t& m)
{
    return m.figure_of_study != nullptr ? *m.figure_of_study : m.figure;
}

place_map_t place_map_of(pairs_result&& r)
{
    place_map_t m = place_map_of(r);
    if (m.figure_of_study != nullptr) {
        m.figure = std::move(r.matrix->figure_ns);
        m.figure_of_study = nullptr;
    }
    return m;
}

place_map_t place_map_of(const pairs_result& r)
{
    if (!r.matrix || r.matrix->cores.size() < 2)
        throw survey_error("the pairs study holds no matrix to place threads by");
    place_map_t m;
    const std::vector<int>& cores = r.matrix->cores;
    if (r.matrix->figure_ns.ns.empty())
        m.figure = empty_matrix(cores);
    else
        m.figure_of_study = &r.matrix->figure_ns;
    for (const pairs_repeat_t& rep : r.repeats) {
        latency_matrix_t one = empty_matrix(cores);
        for (const pair_record_t& p : rep.pairs)
            if (std::find(cores.begin(), cores.end(), p.a) != cores.end() &&
                std::find(cores.begin(), cores.end(), p.b) != cores.end() && p.a != p.b)
                set_pair(one, p.a, p.b, p.min_ns);
        m.repeats.push_back(std::move(one));
    }
    if (r.groups)
        m.levels = r.groups->levels;
    return m;
}


place_answer_t advise_placement(const place_map_t& m, const std::string& pattern, int threads, int level)
{
    place_query_t q;
    q.pattern = pattern;
    q.threads = threads;
    q.level = level;
    return advise_placement(m, q);
}

place_answer_t advise_placement(const place_map_t& whole_map, const place_query_t& q)
{
    const std::string& pattern = q.pattern;
    const int threads = q.threads;
    if (pattern != "pair" && pattern != "group" && pattern != "apart" && pattern != "pipeline" && pattern != "services")
        throw survey_error("unknown pattern \"" + pattern + "\" (pair, group, apart, pipeline, services)");
    if (pattern == "pair" && threads != 2)
        throw survey_error("place pair: a pair is two threads (--threads " + std::to_string(threads) + ")");
    if (pattern == "services" && q.services.size() < 2)
        throw survey_error("place services: --threads names the threads of each service, two services or more (e.g. 3,3)");
    if (threads < 2)
        throw survey_error("place " + pattern + ": --threads must be at least 2");
    search_may_stop = !stop_requested();
    std::optional<place_map_t> cut;
    if (!q.cores.empty())
        cut = restrict_map(whole_map, q.cores);
    const place_map_t& m = cut ? *cut : whole_map;
    const grid_t g = grid_of(m);
    const std::vector<int> measured = measured_positions(g);
    if (int(measured.size()) < threads)
        throw survey_error("place " + pattern + " --threads " + std::to_string(threads) + ": the map has " +
                           std::to_string(measured.size()) + " measured cores" + (cut ? " among --cores" : ""));
    const std::vector<int> sibling = group_ids(g, q.siblings);
    if (q.whole_cores && room_in(measured, &sibling) < threads)
        throw survey_error("place " + pattern + " --whole-cores: the map has " + std::to_string(room_in(measured, &sibling)) +
                           " physical cores for " + std::to_string(threads) + " threads");
    const shape_t shape = shape_of(pattern);
    const bool apart = pattern == "apart";
    place_answer_t a;
    a.figure = figure_name(shape);
    a.level = std::nullopt;
    std::vector<int> apart_group(g.cores.size(), -1);
    if (apart)
        apart_group = apart_groups(g, m.levels, q.level, measured, threads, a.apart_level);
    if (pattern == "services") {
        exclusive_t ex;
        if (q.whole_cores)
            ex.push_back(&sibling);
        advise_services(g, m, q, measured, ex, q.whole_cores ? &sibling : nullptr, a);
        end_if_stopped();
    } else {
        const found_t found = find_placements(g, m, q, measured, apart_group, sibling, q.whole_cores);
        end_if_stopped();
        const std::vector<scored_t>& ranked = found.ranked;
        if (ranked.empty())
            throw survey_error("place " + pattern + ": no placement of " + std::to_string(threads) +
                               " cores has every pair measured");
        const scored_t& best = ranked.front();
        a.cores = cores_at(g, best.at, shape == shape_t::slowest_hop);
        a.predicted_ns = spread_of(g, best.at, shape);
        for (size_t i = 1; i < ranked.size(); ++i) {
            const bool close_repeats =
                threads == 2 && !g.repeats.empty() && !ranges_apart(spread_of(g, ranked[i].at, shape), a.predicted_ns);
            if (!near_key(ranked[i].key, best.key) && !close_repeats)
                continue;
            if (a.alternatives.size() < max_alternatives)
                a.alternatives.push_back(cores_at(g, ranked[i].at, shape == shape_t::slowest_hop));
            ++a.alternatives_total;
        }
        if (found.near_total)
            a.alternatives_total = int(*found.near_total) - 1;
        // Stable: among the best of every placement of the map, repeat by repeat.
        a.repeats = int(g.repeats.size());
        a.stayed = repeats_stayed(g, {shape, threads, found.ex, measured}, best.at);
        // The worst: the opposite search over every core, ranked by the same order.
        const std::vector<scored_t> opposite = candidates(g.fig, {measured}, {}, threads, !apart, shape);
        end_if_stopped();
        if (opposite.empty())
            throw survey_error("place " + pattern + ": no placement of " + std::to_string(threads) +
                               " cores over the whole map has every pair measured");
        a.worst_cores = cores_at(g, opposite.back().at, shape == shape_t::slowest_hop);
        a.worst_ns = spread_of(g, opposite.back().at, shape);
        a.typical_ns = typical_of(g, measured, threads, shape, a.typical_placements, a.typical_sampled);
        a.saves = {saving(a.predicted_ns, a.worst_ns, apart), saving(a.predicted_ns, a.typical_ns, apart)};
    }
    if (pattern != "apart")
        a.level = shared_level(m.levels, a.cores);
    if (!q.siblings.empty() || q.whole_cores) {
        place_whole_cores_t w;
        w.asked = q.whole_cores;
        w.siblings = siblings_among(a.cores, q.siblings);
        if (!w.siblings.empty() && !q.whole_cores && pattern != "services" && room_in(measured, &sibling) >= threads) {
            const found_t whole = find_placements(g, m, q, measured, apart_group, sibling, true);
            if (!whole.ranked.empty()) {
                w.alternative = cores_at(g, whole.ranked.front().at, shape == shape_t::slowest_hop);
                w.alternative_ns = spread_of(g, whole.ranked.front().at, shape);
            }
        }
        a.whole_cores = std::move(w);
    }
    end_if_stopped();
    if (a.repeats >= 2 && a.stayed < a.repeats) {
        a.holds = false;
        a.reason = "the best placement changed between the map's repeats: the advised cores were among the best of all "
                   "placements in " +
                   std::to_string(a.stayed) + " of " + std::to_string(a.repeats) +
                   " repeats, so this machine's cores move too much for a placement to hold";
    }
    return a;
}


namespace {

// The cores the scheduler gives `k` unpinned threads that spin among `pool`: where each is after
// a short spin, all at once. Empty when two of them shared a core.
std::vector<int> scheduler_choice(const std::vector<int>& pool, int k)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : pool)
        CPU_SET(c, &set);
    std::atomic<int> running{0};
    std::vector<int> where(k, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i)
        threads.emplace_back([&, i] {
            pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
            running.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (std::chrono::steady_clock::now() < until || running.load() < k)
                ;
            where[i] = sched_getcpu();
        });
    for (std::thread& t : threads)
        t.join();
    std::vector<int> cores = where;
    std::sort(cores.begin(), cores.end());
    if (std::adjacent_find(cores.begin(), cores.end()) != cores.end() ||
        std::any_of(cores.begin(), cores.end(), [&](int c) { return std::find(pool.begin(), pool.end(), c) == pool.end(); }))
        return {};
    return where;
}

// A group's kernel: a lock's compare-and-swap for a cas map, a shared counter's locked add else.
steady_op_t group_op(pingpong_mode_t mode)
{
    return mode == pingpong_mode_t::cas ? steady_op_t::cas_line : steady_op_t::atomic_add_line;
}

// One round of the pattern: its figure (NaN when nothing was measured) and, for a group, the
// slowest thread's rate over the fastest one's.
struct round_t {
    double ns = nan_ns;
    double fairness = nan_ns;
};

// One hop of a chain: a queue of one item, its producer's and its consumer's counts on lines of
// their own, so that each hop moves only the lines its two stages share.
struct alignas(64) chain_count_t {
    std::atomic<uint64_t> n{0};
};
struct chain_hop_t {
    chain_count_t put;    // items the producer has put (written by stage i)
    chain_count_t taken;  // items the consumer has taken (written by stage i + 1)
};

constexpr uint64_t chain_items = 20000;

// Runs a chain of stages on `cores` in stage order: stage 0 puts `chain_items` items, each stage
// takes one from the hop before it and puts it into the hop after it once that is empty. The
// figure is ns per item through the chain, which its slowest hop sets. NaN when a thread could not
// be pinned to its core.
double run_chain(const std::vector<int>& cores)
{
    const size_t k = cores.size();
    std::vector<chain_hop_t> hops(k - 1);
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::chrono::steady_clock::time_point start, end;
    std::vector<std::thread> threads;
    for (size_t stage = 0; stage < k; ++stage)
        threads.emplace_back([&, stage] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cores[stage], &set);
            if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
                failed.store(true);
            ready.fetch_add(1);
            while (ready.load() < int(k))
                ;
            if (failed.load())
                return;
            if (stage == 0)
                start = std::chrono::steady_clock::now();
            for (uint64_t item = 1; item <= chain_items; ++item) {
                if (stage > 0) {
                    chain_hop_t& in = hops[stage - 1];
                    while (in.put.n.load(std::memory_order_acquire) < item)
                        ;
                    in.taken.n.store(item, std::memory_order_release);
                }
                if (stage + 1 < k) {
                    chain_hop_t& out = hops[stage];
                    while (out.taken.n.load(std::memory_order_acquire) + 1 < item)
                        ;
                    out.put.n.store(item, std::memory_order_release);
                }
            }
            if (stage + 1 == k)
                end = std::chrono::steady_clock::now();
        });
    for (std::thread& t : threads)
        t.join();
    if (failed.load())
        return nan_ns;
    return std::chrono::duration<double, std::nano>(end - start).count() / double(chain_items);
}

constexpr auto services_window = std::chrono::milliseconds(50);

// Runs every service at once, each its threads on one line of its own (a locked add, or a
// compare-and-swap loop for a cas map), for a fixed window. The figure: the slowest service's ns
// per operation of all its threads together. NaN when a thread could not be pinned.
double run_services(const std::vector<std::vector<int>>& services, pingpong_mode_t mode)
{
    std::vector<chain_count_t> lines(services.size());
    std::vector<chain_count_t> ops(services.size());
    size_t total = 0;
    for (const std::vector<int>& one : services)
        total += one.size();
    std::atomic<size_t> ready{0};
    std::atomic<bool> failed{false}, done{false};
    std::vector<std::thread> threads;
    for (size_t s = 0; s < services.size(); ++s)
        for (int core : services[s])
            threads.emplace_back([&, s, core] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(core, &set);
                if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
                    failed.store(true);
                ready.fetch_add(1);
                while (ready.load() < total)
                    ;
                uint64_t mine = 0;
                std::atomic<uint64_t>& line = lines[s].n;
                while (!done.load(std::memory_order_relaxed) && !failed.load(std::memory_order_relaxed)) {
                    if (mode == pingpong_mode_t::cas) {
                        uint64_t seen = line.load(std::memory_order_relaxed);
                        while (!line.compare_exchange_weak(seen, seen + 1))
                            ;
                    } else {
                        line.fetch_add(1);
                    }
                    ++mine;
                }
                ops[s].n.fetch_add(mine);
            });
    while (ready.load() < total)
        ;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(services_window);
    done.store(true);
    const auto end = std::chrono::steady_clock::now();
    for (std::thread& t : threads)
        t.join();
    if (failed.load())
        return nan_ns;
    const double window = std::chrono::duration<double, std::nano>(end - start).count();
    double slowest = 0;
    for (const chain_count_t& one : ops)
        slowest = std::max(slowest, one.n.load() == 0 ? nan_ns : window / double(one.n.load()));
    return slowest;
}

// The cores of a placement dealt out to services of `sizes`, in order.
std::vector<std::vector<int>> split_services(const std::vector<int>& cores, const std::vector<size_t>& sizes)
{
    std::vector<std::vector<int>> out;
    size_t at = 0;
    for (size_t k : sizes) {
        out.emplace_back(cores.begin() + long(at), cores.begin() + long(std::min(cores.size(), at + k)));
        at += k;
    }
    return out;
}

round_t run_pattern(const std::string& pattern, pingpong_mode_t mode, const std::vector<int>& cores,
                    const pairs_settings_t& pairs)
{
    if (pattern == "pipeline")
        return {run_chain(cores)};
    if (pattern == "pair") {
        const pingpong_result_t r = measure_pair(cores[0], cores[1], mode, pairs.samples, pairs.round_trips);
        if (r.one_way_ns.empty())
            return {};
        return {*std::min_element(r.one_way_ns.begin(), r.one_way_ns.end())};
    }
    steady_settings_t s;
    s.cores = cores;
    s.op = group_op(mode);
    s.size = 1;
    s.target = std::chrono::milliseconds(50);
    const steady_run_t r = run_steady(s);
    if (r.window_ops == 0)
        return {};
    return {r.window_ns / double(r.window_ops), r.fairness};
}

}  // namespace

std::vector<verified_t> verify_placement(const std::string& pattern, pingpong_mode_t mode, const place_answer_t& a,
                                         const std::vector<int>& pool, int rounds, const pairs_settings_t& pairs)
{
    // Only patterns with a run of their own are checked: a chain or services checked by a pair's
    // or a group's run would be another pattern's figure.
    if (pattern == "apart")
        return {};
    // Services: each placement's cores, service by service, one after the other.
    std::vector<size_t> sizes;
    for (const std::vector<int>& one : a.services)
        sizes.push_back(one.size());
    const auto flat = [](const std::vector<std::vector<int>>& services) {
        std::vector<int> all;
        for (const std::vector<int>& one : services)
            all.insert(all.end(), one.begin(), one.end());
        return all;
    };
    std::vector<verified_t> v(3);
    v[0].placement = "advised";
    v[1].placement = "worst";
    v[2].placement = "unpinned";
    const int k = int(a.cores.size());
    std::vector<std::vector<double>> fairness(3);
    int collided = 0;
    for (int round = 0; round < rounds && !stop_requested(); ++round) {
        // Each round starts with another placement, so that none always runs first.
        for (int step = 0; step < 3; ++step) {
            const int at = (round + step) % 3;
            verified_t& p = v[at];
            std::vector<int> cores = p.placement == "advised" ? (sizes.empty() ? a.cores : flat(a.services))
                                     : p.placement == "worst" ? (sizes.empty() ? a.worst_cores : flat(a.worst_services))
                                                              : scheduler_choice(pool, k);
            if (cores.empty()) {
                ++collided;
                continue;
            }
            const round_t r = pattern == "services" ? round_t{run_services(split_services(cores, sizes), mode)}
                                                    : run_pattern(pattern, mode, cores, pairs);
            if (std::isnan(r.ns))
                continue;
            p.cores.push_back(cores);
            p.rounds_ns.push_back(r.ns);
            if (!std::isnan(r.fairness))
                fairness[at].push_back(r.fairness);
        }
    }
    for (int i = 0; i < 3; ++i) {
        v[i].ns = spread_over(v[i].rounds_ns);
        if (!fairness[i].empty())
            v[i].fairness = spread_over(fairness[i]);
    }
    for (verified_t& p : v)
        p.unit = pattern == "pair" ? "ns one way" : pattern == "pipeline" ? "ns per item" : "ns per operation";
    if (pattern == "services")
        for (verified_t& p : v)
            p.note = std::string("every service at once, each its threads on one line of its own (") +
                     (mode == pingpong_mode_t::cas ? "a compare-and-swap loop" : "a locked add") +
                     "); the slowest service's ns per operation of all its threads together";
    if (pattern == "pipeline")
        for (verified_t& p : v)
            p.note = "ns per item through the chain of one-item queues (plain loads and stores), the stages in the "
                     "order of the cores; its slowest hop sets it";
    if (pattern == "group")
        for (verified_t& p : v)
            p.note = std::string("ns per operation of all threads together on the one line (") + steady_op_name(group_op(mode)) +
                     "); a thread that keeps the line for several operations in a row makes it cheaper, which a "
                     "low fairness shows";
    v[2].note += std::string(v[2].note.empty() ? "" : "; ") +
                 "the cores where the scheduler had put unpinned spinning threads after 20 ms, the pattern then run pinned there";
    if (collided > 0)
        v[2].note += "; in " + std::to_string(collided) +
                     " rounds the scheduler put two of the threads on one core; those rounds were not run";
    return v;
}

namespace {

std::string unit_of(const verified_t& v)
{
    return v.unit.empty() ? "ns" : v.unit;
}

}  // namespace

std::string verification_doubt(const std::string& pattern, const place_answer_t& a, const std::vector<verified_t>& v)
{
    const auto find = [&](const char* name) -> const verified_t* {
        for (const verified_t& p : v)
            if (p.placement == name)
                return &p;
        return nullptr;
    };
    const verified_t* advised = find("advised");
    const verified_t* worst = find("worst");
    if (advised == nullptr)
        return "";
    // A pair run is the map's own measurement again; a group's run is another operation, so only
    // its order against the worst cores can contradict the map.
    if (pattern == "pair" && ranges_apart(advised->ns, a.predicted_ns))
        return "the pattern run on the advised cores took " + spread_phrase(advised->ns) + " " + unit_of(*advised) + " against the map's " +
               spread_phrase(a.predicted_ns) + " ns, apart beyond both ranges";
    if (worst != nullptr && advised->ns.median && worst->ns.median && *advised->ns.median > *worst->ns.median &&
        ranges_apart(advised->ns, worst->ns))
        return "the pattern ran slower on the advised cores (" + spread_phrase(advised->ns) + " " + unit_of(*advised) +
               ") than on the worst ones (" + spread_phrase(worst->ns) + " " + unit_of(*worst) + "), beyond both ranges";
    // Round by round, side by side in time: a round in which the advised cores were no faster
    // than the worst ones shows the cores moving under the run.
    if (worst == nullptr || a.cores == a.worst_cores)
        return "";
    const size_t rounds = std::min(advised->rounds_ns.size(), worst->rounds_ns.size());
    size_t slow = 0;
    for (size_t i = 0; i < rounds; ++i)
        slow += advised->rounds_ns[i] >= worst->rounds_ns[i];
    if (slow > 0)
        return "in " + std::to_string(slow) + " of " + std::to_string(rounds) +
               " interleaved rounds the pattern ran no faster on the advised cores than on the worst ones, so this "
               "machine's cores move too much for a placement to hold";
    return "";
}

std::string default_place_mode(const std::string& pattern)
{
    return pattern == "group" || pattern == "services" ? "cas" : "load-store";
}

// The pairs study of the document, or the map a place result keeps; none.
std::optional<pairs_result> map_in(const survey_document_t& document)
{
    for (const auto& [name, study] : document.studies)
        if (const pairs_result* pairs = result_as<pairs_result>(study))
            return *pairs;
    for (const auto& [name, study] : document.studies)
        if (const place_result* place = result_as<place_result>(study))
            return place->map;
    return std::nullopt;
}

pairs_result place_map_from(const survey_document_t& document, const std::string& path, const std::string& mode,
                            const std::string& pattern, std::string& mode_used, std::string& source)
{
    std::optional<pairs_result> map = map_in(document);
    if (!map)
        throw survey_error(path + " holds no pairs study to place threads by");
    pairs_result r = std::move(*map);
    source = r.imported ? "imported" : "saved";
    if (r.imported) {
        // A matrix of another tool's says nothing of its hand-offs.
        mode_used = "";
        return r;
    }
    const std::string wanted = mode.empty() ? default_place_mode(pattern) : mode;
    std::vector<pairs_result> all{r};
    all.insert(all.end(), r.other_modes.begin(), r.other_modes.end());
    for (pairs_result& one : all)
        if (pairs_mode(one) == wanted) {
            mode_used = wanted;
            return one;
        }
    if (!mode.empty())
        throw survey_error(path + " holds its pairs in " + pairs_mode(r) + " mode, not " + mode);
    mode_used = pairs_mode(r);
    return r;
}

place_query_t place_query(const place_settings_t& s, const place_map_t& m, const std::string& source,
                          const conditions_t& machine)
{
    place_query_t q;
    q.pattern = s.pattern;
    q.threads = s.threads;
    q.level = s.level;
    q.services = s.services;
    q.cores = s.from_cores;
    q.whole_cores = s.whole_cores;
    // Siblings of the system where the map is measured, else of the map's own sibling level.
    q.siblings = source == "measured" ? machine.smt_siblings : map_siblings(m);
    return q;
}

namespace {

// Options that shape a map measured now do nothing on one read from a file: refused, with why.
void refuse_unused_options(const place_settings_t& s, const std::string& source)
{
    for (const std::string& option : s.measuring_options) {
        if (option == "--samples" || option == "--round-trips") {
            if (!s.verify)
                throw survey_error("place " + option + ": it shapes a pattern run here, and a map read --from a file runs "
                                   "nothing without --verify");
            continue;
        }
        throw survey_error("place " + option + ": it shapes the measurement of a map, and this map is read from " + s.from);
    }
    if (source == "imported" && !s.mode.empty() && !s.verify)
        throw survey_error("place --mode " + s.mode + ": an imported matrix has no hand-off mode to choose, and without "
                           "--verify nothing runs here");
}

}  // namespace

namespace {

// The machine a map read --from is of, in words: where the file recorded it, else that it did not.
std::string map_machine_of(const survey_document_t& document, const pairs_result& map)
{
    if (map.imported)
        return "an imported matrix (" + map.imported->source + ", " + map.imported->format + ")" +
               (map.imported->name.empty() ? "; its machine is not recorded" : " of " + map.imported->name);
    for (const auto& [name, study] : document.studies)
        if (const place_result* place = result_as<place_result>(study); place != nullptr && !place->map_machine.empty())
            return place->map_machine;
    const json c = document.json.value("conditions", json::object());
    if (!c.is_object() || c.empty())
        return "a saved map; its machine is not recorded";
    const std::string hypervisor = c.value("hypervisor", "");
    return c.value("cpu_model", "unknown cpu") + ", " + std::to_string(c.value("online", json::array()).size()) +
           " cores online" + (hypervisor.empty() ? ", no hypervisor" : ", under " + hypervisor) + " (saved)";
}

}  // namespace

place_run_t prepare_place(const place_settings_t& s, const conditions_t& machine)
{
    place_run_t run{s, s.mode, s.from.empty() ? "measured" : "", std::nullopt, std::nullopt, ""};
    if (s.pattern == "pair" && s.threads != 2)
        throw survey_error("place pair: a pair is two threads (--threads " + std::to_string(s.threads) + ")");
    if (s.level >= 0 && s.pattern != "apart")
        throw survey_error("place " + s.pattern + ": --level is apart's");
    if (s.verify && s.from.empty())
        throw survey_error("place --verify: a map measured now is verified anyway; --verify is for one read --from a file");
    if (s.verify && s.pattern == "apart")
        throw survey_error("place apart --verify: threads that share nothing have no hand-off to run");
    if (s.from.empty()) {
        if (int(s.pairs.cores.size()) < s.threads)
            throw survey_error("place " + s.pattern + " --threads " + std::to_string(s.threads) + ": only " +
                               std::to_string(s.pairs.cores.size()) + " cores to use");
        if (s.whole_cores && room_in_cores(s.pairs.cores, machine.smt_siblings) < s.threads)
            throw survey_error("place " + s.pattern + " --whole-cores: the cores to use hold " +
                               std::to_string(room_in_cores(s.pairs.cores, machine.smt_siblings)) + " physical cores for " +
                               std::to_string(s.threads) + " threads");
        if (run.mode.empty())
            run.mode = default_place_mode(s.pattern);
        return run;
    }
    std::string used;
    if (!s.from_document)
        throw survey_error(s.from + " was not read");
    run.map = place_map_from(*s.from_document, s.from, s.mode, s.pattern, used, run.source);
    run.map_machine = map_machine_of(*s.from_document, *run.map);
    // The document is read for this once: dropped, so that a big map is held once, not twice.
    s.from_document->studies.clear();
    run.settings.from_document.reset();
    run.mode = used;
    refuse_unused_options(s, run.source);
    // Refused now, before anything runs, when the map cannot answer; the answer is kept, not sought twice.
    const place_map_t m = place_map_of(*run.map);
    try {
        run.answer = advise_placement(m, place_query(s, m, run.source, machine));
    } catch (const survey_error&) {
        // A stop during the search: the study is written with it as the reason.
        if (!stop_requested())
            throw;
        return run;
    }
    const place_answer_t& a = *run.answer;
    if (s.verify) {
        if (run.mode.empty())
            run.mode = default_place_mode(s.pattern);
        std::vector<int> cores = a.cores;
        cores.insert(cores.end(), a.worst_cores.begin(), a.worst_cores.end());
        for (int c : cores)
            if (std::find(machine.allowed.begin(), machine.allowed.end(), c) == machine.allowed.end())
                throw survey_error("place --verify: core " + std::to_string(c) + " of the map is not one this process may run on");
    }
    return run;
}

place_result run_place_study(place_run_t run, const conditions_t& machine, bool quiet)
{
    const place_settings_t& s = run.settings;
    pairs_result map;
    if (run.map) {
        map = std::move(*run.map);
    } else {
        pairs_settings_t p = s.pairs;
        p.mode = run.mode == "cas" ? pingpong_mode_t::cas : pingpong_mode_t::load_store;
        map = run_pairs_study(p, machine, quiet);
    }
    // A map measured now is kept even where it cannot answer (too few groups for apart).
    place_answer_t a;
    try {
        if (run.answer) {
            a = *run.answer;
        } else {
            const place_map_t m = place_map_of(map);
            a = advise_placement(m, place_query(s, m, run.source, machine));
        }
    } catch (const survey_error& e) {
        place_result refused = place_refused_study(run, e.what(), std::move(map));
        refused.common.complete = !stop_requested();
        return refused;
    }
    if (!map.common.complete) {
        a.holds = false;
        a.reason = "the map is incomplete: a stop ended it before every pair was measured" +
                   (a.reason.empty() ? "" : "; and " + a.reason);
    }
    std::vector<verified_t> v;
    if ((run.source == "measured" || s.verify) && !stop_requested()) {
        const pingpong_mode_t mode = run.mode == "cas" ? pingpong_mode_t::cas : pingpong_mode_t::load_store;
        std::vector<int> pool;
        for (int c : map.matrix->cores)
            if (std::find(machine.allowed.begin(), machine.allowed.end(), c) != machine.allowed.end())
                pool.push_back(c);
        v = verify_placement(s.pattern, mode, a, pool, s.verify_repeats, s.pairs);
    }
    place_result study = place_study(run, a, v, std::move(map));
    add_program_run(study, s.program, machine, s.program.log_file, quiet);
    if (stop_requested())
        study.common.complete = false;
    return study;
}

}  // namespace survey
