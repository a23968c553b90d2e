#include "place.h"

#include "pairs_study.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "cores.h"
#include "format.h"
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

// The map by position: each pair's figure, and the same in every repeat.
struct grid_t {
    std::vector<int> cores;
    std::vector<std::vector<double>> fig;
    std::vector<std::vector<std::vector<double>>> repeats;
};

grid_t grid_of(const place_map_t& m)
{
    grid_t g{m.figure.cores, m.figure.ns, {}};
    for (const latency_matrix_t& r : m.repeats) {
        std::vector<std::vector<double>> rep = g.fig;
        for (size_t i = 0; i < g.cores.size(); ++i)
            for (size_t j = 0; j < g.cores.size(); ++j)
                rep[i][j] = i == j ? nan_ns : pair_ns(r, g.cores[i], g.cores[j]);
        g.repeats.push_back(std::move(rep));
    }
    return g;
}

// A placement's order, lower is better: close patterns compare their largest then median pair;
// apart compares its nearest pair then median, larger being better.
using key_t = std::array<double, 2>;

struct scored_t {
    std::vector<int> at;  // positions, ascending
    key_t key{};
};

// The figures of every pair of the positions `at`; empty when one of them was not measured.
std::vector<double> pair_values(const std::vector<std::vector<double>>& fig, const std::vector<int>& at)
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

// The key of the positions `at`; NaN when a pair of them was not measured.
key_t key_of(const std::vector<std::vector<double>>& fig, const std::vector<int>& at, bool apart)
{
    const std::vector<double> v = pair_values(fig, at);
    if (v.empty())
        return {nan_ns, nan_ns};
    const double mid = median(v);
    if (apart)
        return {-*std::min_element(v.begin(), v.end()), -mid};
    return {*std::max_element(v.begin(), v.end()), mid};
}

bool near_key(const key_t& a, const key_t& best)
{
    for (int i = 0; i < 2; ++i)
        if (std::fabs(a[i] - best[i]) > near_tie * std::fabs(best[i]))
            return false;
    return true;
}

double median_pair(const std::vector<std::vector<double>>& fig, const std::vector<int>& at)
{
    const std::vector<double> v = pair_values(fig, at);
    return v.empty() ? nan_ns : median(v);
}

// A placement's figure, its median pair, with the lowest and highest that took in a repeat (the
// figure itself for a map without repeats).
spread_t spread_of(const grid_t& g, const std::vector<int>& at)
{
    const double mid = median_pair(g.fig, at);
    if (std::isnan(mid))
        return {};
    double lo = mid, hi = mid;
    for (const auto& rep : g.repeats)
        if (const double v = median_pair(rep, at); !std::isnan(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return {mid, lo, hi};
}

// Grows a set from `seed` inside `pool`, each time by the core nearest to all of it (close) or
// furthest from its nearest member (far); `group` of each position, -1 for none: far takes at
// most one core per group. Empty when the pool runs out of measured cores first.
std::vector<int> grow(const grid_t& g, int seed, const std::vector<int>& pool, const std::vector<int>& group,
                      int k, bool far)
{
    std::vector<int> set{seed};
    std::vector<double> worst(g.cores.size()), sum(g.cores.size(), 0.0);
    for (int c : pool)
        worst[c] = g.fig[seed][c];
    std::vector<bool> used_group;
    auto group_used = [&](int c) { return group[c] >= 0 && size_t(group[c]) < used_group.size() && used_group[group[c]]; };
    auto use_group = [&](int c) {
        if (group[c] < 0)
            return;
        if (used_group.size() <= size_t(group[c]))
            used_group.resize(group[c] + 1, false);
        used_group[group[c]] = true;
    };
    use_group(seed);
    while (int(set.size()) < k) {
        int pick = -1;
        for (int c : pool) {
            if (std::find(set.begin(), set.end(), c) != set.end() || std::isnan(worst[c]) || (far && group_used(c)))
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
        use_group(pick);
        for (int c : pool) {
            const double v = g.fig[pick][c];
            sum[c] += std::isnan(v) ? 0 : v;
            worst[c] = std::isnan(v) || std::isnan(worst[c]) ? nan_ns : far ? std::min(worst[c], v) : std::max(worst[c], v);
        }
    }
    std::sort(set.begin(), set.end());
    return set;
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

// The placements worth ranking inside each pool: every one where they are few enough (every pair
// for two threads), else the set grown from every core. `far`: no two cores of one group.
std::vector<scored_t> candidates(const grid_t& g, const std::vector<std::vector<int>>& pools,
                                 const std::vector<int>& group, int k, bool far, bool apart)
{
    const auto shares_group = [&](const std::vector<int>& at) {
        for (size_t i = 0; i < at.size(); ++i)
            for (size_t j = i + 1; j < at.size(); ++j)
                if (group[at[i]] >= 0 && group[at[i]] == group[at[j]])
                    return true;
        return false;
    };
    std::vector<scored_t> out;
    for (const std::vector<int>& pool : pools) {
        bool sampled = false;
        std::vector<std::vector<int>> every;
        if (k == 2) {
            for (size_t i = 0; i < pool.size(); ++i)
                for (size_t j = i + 1; j < pool.size(); ++j)
                    every.push_back({int(i), int(j)});
        } else if (!too_many_placements(pool.size(), k)) {
            every = placements_for_typical(pool.size(), k, sampled);
        } else {
            sampled = true;
        }
        if (sampled) {
            for (int seed : pool)
                if (std::vector<int> set = grow(g, seed, pool, group, k, far); !set.empty())
                    out.push_back({std::move(set), {}});
            continue;
        }
        for (const std::vector<int>& pick : every) {
            std::vector<int> at;
            for (int i : pick)
                at.push_back(pool[i]);
            std::sort(at.begin(), at.end());
            if (!(far && shares_group(at)))
                out.push_back({std::move(at), {}});
        }
    }
    for (scored_t& s : out)
        s.key = key_of(g.fig, s.at, apart);
    std::erase_if(out, [](const scored_t& s) { return std::isnan(s.key[0]); });
    std::sort(out.begin(), out.end(), [](const scored_t& a, const scored_t& b) {
        return std::tie(a.key, a.at) < std::tie(b.key, b.at);
    });
    out.erase(std::unique(out.begin(), out.end(), [](const scored_t& a, const scored_t& b) { return a.at == b.at; }),
              out.end());
    return out;
}

std::vector<int> cores_at(const grid_t& g, const std::vector<int>& at)
{
    std::vector<int> cores;
    for (int i : at)
        cores.push_back(g.cores[i]);
    std::sort(cores.begin(), cores.end());
    return cores;
}

spread_t typical_of(const grid_t& g, const std::vector<int>& measured, int k, int& count, bool& sampled)
{
    std::vector<double> mids, los, his;
    for (const std::vector<int>& pick : placements_for_typical(measured.size(), k, sampled)) {
        std::vector<int> at;
        for (int i : pick)
            at.push_back(measured[i]);
        const spread_t s = spread_of(g, at);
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

// Where the search for a close pattern looks: each group big enough of the innermost level that
// has one; every measured core where none has.
std::vector<std::vector<int>> close_pools(const grid_t& g, const std::vector<pairs_level_t>& levels, int k)
{
    for (const pairs_level_t& level : levels) {
        std::vector<std::vector<int>> pools;
        for (const std::vector<int>& group : level.groups)
            if (int(group.size()) >= k)
                pools.push_back(positions_of(g, group));
        if (!pools.empty())
            return pools;
    }
    return {measured_positions(g)};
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
    for (size_t i = 0; i < groups.size(); ++i)
        for (int at : positions_of(g, groups[i]))
            group[at] = int(i);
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

// How many repeats kept the advised cores among the best of the same candidates.
int repeats_stayed(const grid_t& g, const std::vector<scored_t>& ranked, const std::vector<int>& advised, bool apart)
{
    int stayed = 0;
    for (const auto& rep : g.repeats) {
        std::optional<key_t> best;
        for (const scored_t& s : ranked)
            if (const key_t k = key_of(rep, s.at, apart); !std::isnan(k[0]) && (!best || k < *best))
                best = k;
        const key_t mine = key_of(rep, advised, apart);
        if (best && !std::isnan(mine[0]) && near_key(mine, *best))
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

}  // namespace

place_map_t place_map_of(const pairs_result& r)
{
    if (!r.matrix || r.matrix->cores.size() < 2)
        throw survey_error("the pairs study holds no matrix to place threads by");
    place_map_t m;
    const std::vector<int>& cores = r.matrix->cores;
    m.figure = r.matrix->figure_ns.ns.empty() ? empty_matrix(cores) : r.matrix->figure_ns;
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
    if (pattern != "pair" && pattern != "group" && pattern != "apart")
        throw survey_error("unknown pattern \"" + pattern + "\" (pair, group, apart)");
    if (pattern == "pair" && threads != 2)
        throw survey_error("place pair: a pair is two threads (--threads " + std::to_string(threads) + ")");
    if (threads < 2)
        throw survey_error("place " + pattern + ": --threads must be at least 2");
    const grid_t g = grid_of(m);
    const std::vector<int> measured = measured_positions(g);
    if (int(measured.size()) < threads)
        throw survey_error("place " + pattern + " --threads " + std::to_string(threads) + ": the map has " +
                           std::to_string(measured.size()) + " measured cores");
    const bool apart = pattern == "apart";
    place_answer_t a;
    std::vector<int> no_group(g.cores.size(), -1), group = no_group;
    std::vector<std::vector<int>> pools;
    if (apart) {
        group = apart_groups(g, m.levels, level, measured, threads, a.apart_level);
        pools = {measured};
    } else {
        pools = close_pools(g, m.levels, threads);
    }
    const std::vector<scored_t> ranked = candidates(g, pools, group, threads, apart, apart);
    if (ranked.empty())
        throw survey_error("place " + pattern + ": no placement of " + std::to_string(threads) +
                           " cores has every pair measured");
    const scored_t& best = ranked.front();
    a.cores = cores_at(g, best.at);
    a.predicted_ns = spread_of(g, best.at);
    for (size_t i = 1; i < ranked.size(); ++i) {
        const bool close_repeats = threads == 2 && !ranges_apart(spread_of(g, ranked[i].at), a.predicted_ns) && !g.repeats.empty();
        if (!near_key(ranked[i].key, best.key) && !close_repeats)
            continue;
        if (a.alternatives.size() < max_alternatives)
            a.alternatives.push_back(cores_at(g, ranked[i].at));
        ++a.alternatives_total;
    }
    // The worst: the opposite search over every core, ranked by the same order.
    const std::vector<scored_t> opposite = candidates(g, {measured}, no_group, threads, !apart, apart);
    const scored_t& worst = opposite.back();
    a.worst_cores = cores_at(g, worst.at);
    a.worst_ns = spread_of(g, worst.at);
    a.typical_ns = typical_of(g, measured, threads, a.typical_placements, a.typical_sampled);
    a.saves = {saving(a.predicted_ns, a.worst_ns, apart), saving(a.predicted_ns, a.typical_ns, apart)};
    a.level = shared_level(m.levels, a.cores);
    a.repeats = int(g.repeats.size());
    a.stayed = repeats_stayed(g, ranked, best.at, apart);
    if (a.repeats >= 2 && a.stayed < a.repeats) {
        a.holds = false;
        a.reason = "the best placement changed between the map's repeats: the advised cores were among the best in " +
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

round_t run_pattern(const std::string& pattern, pingpong_mode_t mode, const std::vector<int>& cores,
                    const pairs_settings_t& pairs)
{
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
    if (pattern == "apart")
        return {};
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
            std::vector<int> cores = p.placement == "advised" ? a.cores : p.placement == "worst" ? a.worst_cores
                                                                                                : scheduler_choice(pool, k);
            if (cores.empty()) {
                ++collided;
                continue;
            }
            const round_t r = run_pattern(pattern, mode, cores, pairs);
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
        return "the pattern run on the advised cores took " + spread_phrase(advised->ns) + " ns against the map's " +
               spread_phrase(a.predicted_ns) + " ns, apart beyond both ranges";
    if (worst != nullptr && advised->ns.median && worst->ns.median && *advised->ns.median > *worst->ns.median &&
        ranges_apart(advised->ns, worst->ns))
        return "the pattern ran slower on the advised cores (" + spread_phrase(advised->ns) + " ns) than on the worst ones (" +
               spread_phrase(worst->ns) + " ns), beyond both ranges";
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
    return pattern == "group" ? "cas" : "load-store";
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

place_run_t prepare_place(const place_settings_t& s, const conditions_t& machine)
{
    place_run_t run{s, s.mode, s.from.empty() ? "measured" : "", std::nullopt};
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
        if (run.mode.empty())
            run.mode = default_place_mode(s.pattern);
        return run;
    }
    std::string used;
    run.map = place_map_from(s.from_document, s.from, s.mode, s.pattern, used, run.source);
    run.mode = used;
    // Refused now, before anything runs, when the map cannot answer.
    const place_answer_t a = advise_placement(place_map_of(*run.map), s.pattern, s.threads, s.level);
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

place_result run_place_study(const place_run_t& run, const conditions_t& machine, bool quiet)
{
    const place_settings_t& s = run.settings;
    pairs_result map;
    if (run.map) {
        map = *run.map;
    } else {
        pairs_settings_t p = s.pairs;
        p.mode = run.mode == "cas" ? pingpong_mode_t::cas : pingpong_mode_t::load_store;
        map = run_pairs_study(p, machine, quiet);
    }
    // A map measured now is kept even where it cannot answer (too few groups for apart).
    place_answer_t a;
    try {
        a = advise_placement(place_map_of(map), s.pattern, s.threads, s.level);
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
