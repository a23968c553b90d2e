// The concurrent schedule's decisions through their numbers: which rounds the check takes its
// pairs from, when a round size's check holds, and which size is fallen back on where
// no check held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pair_schedule.h"
#include "pairs_study.h"

// The check pairs come from rounds spread over the whole schedule, not its first rounds: evenly
// spaced, the last in the schedule's final stretch; every round where there are fewer.
TEST(pairs_rules, the_check_takes_its_pairs_from_rounds_spread_over_the_schedule)
{
    const struct {
        size_t rounds, pairs;
    } cases[] = {{20, 6}, {63, 6}, {7, 6}, {6, 6}, {3, 6}, {1, 6}};
    for (const auto& c : cases) {
        const std::vector<size_t> at = survey::check_rounds(c.rounds, c.pairs);
        const size_t n = std::min(c.rounds, c.pairs);
        ASSERT_EQ(at.size(), n) << c.rounds << " rounds";
        EXPECT_EQ(at.front(), 0u) << c.rounds << " rounds";
        EXPECT_GE(at.back(), c.rounds - (c.rounds + n - 1) / n) << c.rounds << " rounds: the last check round is early";
        for (size_t k = 1; k < n; ++k) {
            const size_t gap = at[k] - at[k - 1];
            EXPECT_TRUE(gap == c.rounds / n || gap == c.rounds / n + 1) << c.rounds << " rounds, gap " << gap;
        }
    }
}

// A round size's check holds where its pairs are undisturbed and a round of p pairs ran at least
// p/2 times as fast as its pairs one at a time (and never where it saved no time): a fixture of six
// check pairs, each measured once alone and once in its round, 1 ms a pair alone.
TEST(pairs_rules, a_check_holds_when_undisturbed_rounds_save_half_of_what_their_pairs_at_once_could)
{
    const struct {
        double speedup, pairs_a_round;
        int raised;  // check pairs slower in their rounds
        bool holds;
    } cases[] = {
        {1.5, 4, 0, false}, {2.0, 4, 0, true},   {7.9, 16, 0, false}, {8.0, 16, 0, true},
        {1.0, 1, 0, true},  {0.95, 1, 0, false}, {8.0, 4, 2, false},  {8.0, 4, 1, true},
    };
    for (const auto& c : cases) {
        survey::check_run_t run;
        for (int k = 0; k < 6; ++k)
            run.pairs.push_back({2 * k, 2 * k + 1, {10, 10.2, 10.1}, k < c.raised ? std::vector<double>{14, 14.5, 15} : std::vector<double>{10.1, 10, 10.2}});
        run.times = 6;
        run.alone_s = 6 * 0.001;
        run.round_pairs = 6 * c.pairs_a_round;
        run.rounds_s = 0.001 * run.round_pairs / c.speedup;
        const survey::schedule_check_t check = survey::check_record(4, run);
        EXPECT_DOUBLE_EQ(check.speedup, c.speedup);
        EXPECT_EQ(check.undisturbed, c.raised < 2) << c.raised << " raised";
        EXPECT_EQ(check.holds, c.holds) << c.speedup << " times as fast, " << c.pairs_a_round << " pairs a round, "
                                        << c.raised << " raised";
    }
}

// Where no size's check held: the undisturbed size that saved the most, never a disturbed one
// however fast, and one pair at a time (0) where none saved time.
TEST(pairs_rules, the_fallback_is_the_fastest_undisturbed_size_or_one_pair_at_a_time)
{
    const auto check = [](int size, bool undisturbed, double speedup) {
        survey::schedule_check_t c;
        c.round_size = size;
        c.undisturbed = undisturbed;
        c.speedup = speedup;
        return c;
    };
    const struct {
        std::vector<survey::schedule_check_t> checks;
        int size;
    } cases[] = {
        {{check(16, false, 6), check(8, true, 1.5), check(4, true, 1.2)}, 8},
        {{check(16, true, 1.1), check(8, true, 1.6), check(4, false, 3)}, 8},
        {{check(16, false, 6), check(8, false, 3)}, 0},
        {{check(16, true, 1.0), check(8, true, 0.8)}, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(survey::fallback_round_size(cases[i].checks), cases[i].size) << "case " << i;
}
