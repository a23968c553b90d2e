#include "pair_schedule.h"

#include <algorithm>
#include <map>

#include "groups.h"

namespace survey {

round_list_t round_robin(const std::vector<int>& cores)
{
    // The circle method: one seat stays, the others turn one seat a round; seat i meets seat
    // n - 1 - i. An odd count gets an empty seat, whose partner sits the round out.
    const int none = -1;
    std::vector<int> seats = cores;
    if (seats.size() % 2 == 1)
        seats.push_back(none);
    const size_t n = seats.size();
    round_list_t rounds;
    for (size_t r = 0; n >= 2 && r + 1 < n; ++r) {
        std::vector<core_pair_t> round;
        for (size_t i = 0; i < n / 2; ++i) {
            const int a = seats[i], b = seats[n - 1 - i];
            if (a != none && b != none)
                round.emplace_back(std::min(a, b), std::max(a, b));
        }
        if (!round.empty())
            rounds.push_back(round);
        std::rotate(seats.begin() + 1, seats.end() - 1, seats.end());
    }
    return rounds;
}

namespace {

// A core that no group holds is a group of its own: ungrouped cores kept apart, not dealt out as
// if they shared one.
int schedule_group_of(const std::vector<std::vector<int>>& groups, int core)
{
    const int g = group_of(groups, core);
    return g >= 0 ? g : static_cast<int>(groups.size()) + core;
}

}  // namespace

round_list_t smaller_rounds(const round_list_t& rounds, int size, const std::vector<std::vector<int>>& groups)
{
    round_list_t out;
    for (const std::vector<core_pair_t>& round : rounds) {
        const size_t parts = (round.size() + static_cast<size_t>(size) - 1) / static_cast<size_t>(size);
        if (parts <= 1) {
            out.push_back(round);
            continue;
        }
        // Pairs of the same groups side by side, then dealt out in turn.
        std::vector<std::pair<std::pair<int, int>, core_pair_t>> keyed;
        for (const core_pair_t& p : round) {
            const int ga = schedule_group_of(groups, p.first), gb = schedule_group_of(groups, p.second);
            keyed.push_back({{std::min(ga, gb), std::max(ga, gb)}, p});
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<std::vector<core_pair_t>> dealt(parts);
        for (size_t i = 0; i < keyed.size(); ++i)
            dealt[i % parts].push_back(keyed[i].second);
        out.insert(out.end(), dealt.begin(), dealt.end());
    }
    return out;
}

std::vector<int> round_sizes(int cores)
{
    std::vector<int> sizes;
    for (int size = cores / 2; size >= 2; size /= 2)
        sizes.push_back(size);
    return sizes;
}

double check_ratio(const check_pair_t& p)
{
    const double alone = median(p.alone_ns);
    return alone > 0 ? median(p.in_round_ns) / alone : 0;
}

bool raised(const check_pair_t& p)
{
    if (p.alone_ns.empty() || p.in_round_ns.empty())
        return false;
    return *std::min_element(p.in_round_ns.begin(), p.in_round_ns.end()) >
           *std::max_element(p.alone_ns.begin(), p.alone_ns.end());
}

check_verdict_t judge_check(const std::vector<check_pair_t>& pairs)
{
    check_verdict_t v;
    std::vector<double> ratios;
    for (const check_pair_t& p : pairs) {
        v.raised_pairs += raised(p) ? 1 : 0;
        if (!p.alone_ns.empty() && !p.in_round_ns.empty())
            ratios.push_back(check_ratio(p));
    }
    v.ratio = summarize(ratios);
    v.holds = !ratios.empty() && 4 * v.raised_pairs <= static_cast<int>(pairs.size());
    return v;
}

bool concurrent_by_default(int cores)
{
    return cores > 32;
}

long pair_count(long cores)
{
    return cores * (cores - 1) / 2;
}

long round_count(long cores, long round_size)
{
    const long full = cores % 2 == 0 ? cores - 1 : cores;  // rounds of the circle method
    const long per_round = cores / 2;
    if (per_round < 1)
        return 0;
    const long parts = (per_round + round_size - 1) / round_size;
    return full * parts;
}

std::vector<size_t> check_rounds(size_t rounds, size_t pairs)
{
    const size_t n = std::min(pairs, rounds);
    std::vector<size_t> at;
    for (size_t k = 0; k < n; ++k)
        at.push_back(k * rounds / n);
    return at;
}

}  // namespace survey
