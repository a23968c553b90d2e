// The concurrent schedule of the pairs study: every pair once a repeat, no core twice in a round,
// whatever the cores are numbered; smaller rounds keep that and spread the pairs of a group; the
// check of pairs at once holds or fails as its figures say; the counts the time model uses match
// the rounds measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>

#include "pair_schedule.h"
#include "pairs_result.h"
#include "pairs_study.h"

using namespace survey;

namespace {

// Cores numbered sparsely and out of order, as on a machine whose numbering interleaves sockets.
std::vector<int> some_cores(int n)
{
    std::vector<int> cores(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        cores[static_cast<size_t>(i)] = 3 * i + (i % 2 ? 1000 : 1);
    std::shuffle(cores.begin(), cores.end(), std::mt19937(static_cast<unsigned>(n)));
    return cores;
}

// Every pair of `cores` exactly once over `rounds`, no core twice in one round, at most `size` a
// round, lower core first; the fault as text, empty when there is none.
std::string coverage_fault(const std::vector<int>& cores, const round_list_t& rounds, size_t size)
{
    std::map<core_pair_t, int> seen;
    for (size_t r = 0; r < rounds.size(); ++r) {
        if (rounds[r].empty() || rounds[r].size() > size)
            return "round " + std::to_string(r) + " has " + std::to_string(rounds[r].size()) + " pairs";
        std::set<int> busy;
        for (const auto& [a, b] : rounds[r]) {
            if (a >= b)
                return "pair " + std::to_string(a) + "," + std::to_string(b) + " is not lower core first";
            if (!busy.insert(a).second || !busy.insert(b).second)
                return "a core twice in round " + std::to_string(r);
            ++seen[{a, b}];
        }
    }
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j) {
            const core_pair_t p{std::min(cores[i], cores[j]), std::max(cores[i], cores[j])};
            if (seen[p] != 1)
                return "pair " + std::to_string(p.first) + "," + std::to_string(p.second) + " measured " +
                       std::to_string(seen[p]) + " times";
        }
    if (seen.size() != cores.size() * (cores.size() - 1) / 2)
        return "pairs of other cores";
    return "";
}

TEST(pair_schedule, round_robin_covers_every_pair_once_with_no_core_twice_in_a_round)
{
    for (int n = 2; n <= 64; ++n) {
        const std::vector<int> cores = some_cores(n);
        const round_list_t rounds = round_robin(cores);
        EXPECT_EQ(coverage_fault(cores, rounds, static_cast<size_t>(n / 2)), "") << n << " cores";
        // The fewest rounds there can be: n - 1 of n/2 pairs, or n of (n - 1)/2 when one sits out.
        EXPECT_EQ(static_cast<long>(rounds.size()), n % 2 ? n : n - 1) << n << " cores";
        for (const auto& round : rounds)
            EXPECT_EQ(round.size(), static_cast<size_t>(n / 2)) << n << " cores";
        EXPECT_EQ(static_cast<long>(rounds.size()), round_count(n, n / 2)) << n << " cores";
    }
    EXPECT_TRUE(round_robin({}).empty());
    EXPECT_TRUE(round_robin({7}).empty());
}

TEST(pair_schedule, smaller_rounds_keep_the_coverage_and_the_count_the_model_uses)
{
    for (int n : {4, 5, 8, 15, 16, 33, 64})
        for (int size : round_sizes(n)) {
            const std::vector<int> cores = some_cores(n);
            // Two groups, as two sockets: the cores alternate between them.
            std::vector<std::vector<int>> groups(2);
            for (size_t i = 0; i < cores.size(); ++i)
                groups[i % 2].push_back(cores[i]);
            const round_list_t rounds = smaller_rounds(round_robin(cores), size, groups);
            EXPECT_EQ(coverage_fault(cores, rounds, static_cast<size_t>(size)), "") << n << " cores, " << size;
            EXPECT_EQ(static_cast<long>(rounds.size()), round_count(n, size)) << n << " cores, " << size;
            EXPECT_EQ(pair_count(n), static_cast<long>(n) * (n - 1) / 2);
        }
    EXPECT_EQ(round_sizes(3), std::vector<int>{});
    EXPECT_EQ(round_sizes(15), (std::vector<int>{7, 3}));
    EXPECT_EQ(round_sizes(16), (std::vector<int>{8, 4, 2}));
    EXPECT_EQ(round_count(1024, 512), 1023);
    EXPECT_EQ(round_count(256, 32), 255 * 4);
}

TEST(pair_schedule, a_halved_round_sends_the_pairs_of_one_group_to_different_rounds)
{
    // Cores 0-3 and 4-7 are two groups; the round holds two pairs inside each.
    const round_list_t round = {{{0, 1}, {2, 3}, {4, 5}, {6, 7}}};
    const round_list_t halves = smaller_rounds(round, 2, {{0, 1, 2, 3}, {4, 5, 6, 7}});
    ASSERT_EQ(halves.size(), 2u);
    for (const auto& half : halves) {
        ASSERT_EQ(half.size(), 2u);
        EXPECT_NE(half[0].first / 4, half[1].first / 4) << "both pairs of one group in one round";
    }
}

TEST(pair_schedule, the_check_fails_only_where_pairs_at_once_are_slower_beyond_the_spread)
{
    const check_pair_t steady{0, 1, {20, 21, 22}, {21, 20.5, 23}};
    const check_pair_t raised_pair{2, 3, {20, 21, 22}, {30, 31, 29}};
    const check_pair_t faster{4, 5, {30, 31, 29}, {20, 21, 22}};
    EXPECT_FALSE(raised(steady));
    EXPECT_TRUE(raised(raised_pair));
    EXPECT_FALSE(raised(faster));
    EXPECT_DOUBLE_EQ(check_ratio(raised_pair), 30.0 / 21.0);

    struct {
        std::vector<check_pair_t> pairs;
        bool holds;
        int raised;
    } cases[] = {
        {{steady, steady, steady, faster}, true, 0},
        {{steady, steady, steady, raised_pair}, true, 1},  // one in four: chance
        {{steady, steady, raised_pair, raised_pair}, false, 2},
        {{raised_pair}, false, 1},
        {{}, false, 0},  // nothing measured proves nothing
    };
    for (const auto& c : cases) {
        const check_verdict_t v = judge_check(c.pairs);
        EXPECT_EQ(v.holds, c.holds) << c.pairs.size() << " pairs, " << c.raised << " raised";
        EXPECT_EQ(v.raised_pairs, c.raised);
        EXPECT_EQ(v.ratio.count, static_cast<int>(c.pairs.size()));
    }
    EXPECT_TRUE(concurrent_by_default(33));
    EXPECT_FALSE(concurrent_by_default(32));
}

}  // namespace

// The estimates of a full map rest on what the run measured and say so: serial from a pair (the
// serial run's step, or a check pair alone in a concurrent run), concurrent from the run's round at
// the size it kept, counted in rounds of that size; no concurrent estimate where no round was
// measured or the check refused rounds.
TEST(schedule_model, estimates_come_from_the_steps_the_run_measured)
{
    survey::schedule_check_t refused{};
    refused.round_size = 4;
    refused.pair_s = 0.002;
    refused.round_s = 0.009;
    survey::schedule_check_t kept = refused;
    kept.round_size = 2;
    kept.holds = true;
    struct case_t {
        const char* name;
        std::string schedule;
        int round_size;
        std::vector<survey::schedule_check_t> checks;
        std::optional<double> pair_s;   // what the serial estimate rests on
        bool concurrent;                // whether there is a concurrent estimate
        const char* basis;
    };
    const case_t cases[] = {
        {"serial by default", "serial", 1, {}, 0.001, false, "no round of pairs at once"},
        {"concurrent at the size kept", "concurrent", 2, {refused, kept}, 0.002, true, "round of up to 2 pairs"},
        {"serial once every size was refused", "serial", 1, {refused}, 0.001, false, "check refused rounds"},
        {"rounds of one pair", "concurrent", 1, {}, 0.001, false, "no round of pairs at once"},
    };
    for (const case_t& c : cases) {
        survey::pairs_schedule_t p;
        p.schedule = c.schedule;
        p.round_size = c.round_size;
        p.checks = c.checks;
        p.step_s = 0.001;  // a pair, or a round where rounds were measured
        survey::model_times(p, 3);
        ASSERT_EQ(p.model.size(), 2u) << c.name;
        for (const survey::schedule_model_t& m : p.model) {
            ASSERT_TRUE(m.serial_s) << c.name;
            EXPECT_DOUBLE_EQ(*m.serial_s, 3.0 * static_cast<double>(m.pairs) * *c.pair_s) << c.name << ", " << m.cpus;
            EXPECT_EQ(m.concurrent_s.has_value(), c.concurrent) << c.name;
            if (c.concurrent) {
                EXPECT_EQ(m.rounds, survey::round_count(m.cpus, c.round_size)) << c.name;
                EXPECT_DOUBLE_EQ(*m.concurrent_s, 3.0 * static_cast<double>(m.rounds) * p.step_s) << c.name;
            }
        }
        EXPECT_NE(p.model_basis.find(c.basis), std::string::npos) << c.name << ": " << p.model_basis;
        const std::string finding = survey::schedule_finding(p, 3);
        EXPECT_NE(finding.find("(estimates: serial from the "), std::string::npos) << c.name << ": " << finding;
        EXPECT_EQ(finding.find(" concurrent (") != std::string::npos, c.concurrent) << c.name << ": " << finding;
    }
}
