// A hook's cost per call from pairs of runs with and without it.
#include <gtest/gtest.h>

#include <vector>

#include "hook_cost.h"
#include "survey_error.h"

using namespace survey;

namespace {

TEST(hook_cost, is_the_difference_per_sweep_over_the_calls_of_a_sweep)
{
    // 64-byte sweeps, two calls each: 0.5 ns/byte more is 16 ns per call.
    const survey::hook_cost_t c = survey::hook_cost({1.5, 1.5, 1.5}, {1.0, 1.0, 1.0}, 64);
    EXPECT_EQ(c.pairs, 3);
    EXPECT_DOUBLE_EQ(c.median, 16);
    EXPECT_DOUBLE_EQ(c.low, 16);
    EXPECT_DOUBLE_EQ(c.high, 16);
    EXPECT_TRUE(c.resolved);
    // A 1-byte sweep with one call: the difference itself.
    EXPECT_DOUBLE_EQ(survey::hook_cost({7.0}, {2.0}, 1, 1).median, 5);
}

TEST(hook_cost, pairs_are_differenced_as_taken_not_sorted_apart)
{
    // Runs drift from pair to pair (2, 4, 6 ns/byte) and each pair's run with the hook takes 1 more:
    // every pair gives the same cost, however far apart the pairs are.
    const survey::hook_cost_t c = survey::hook_cost({3.0, 5.0, 7.0}, {2.0, 4.0, 6.0}, 2);
    EXPECT_DOUBLE_EQ(c.min, 1);
    EXPECT_DOUBLE_EQ(c.max, 1);
}

TEST(hook_cost, one_stray_pair_widens_min_and_max_but_not_the_quartiles)
{
    std::vector<double> with(9, 2.0), without(9, 1.0);
    with[4] = 0.5;  // the run with the hook lost nothing, the one without was descheduled
    without[4] = 3.0;
    const survey::hook_cost_t c = survey::hook_cost(with, without, 2);
    EXPECT_DOUBLE_EQ(c.min, -2.5);
    EXPECT_DOUBLE_EQ(c.low, 1);
    EXPECT_DOUBLE_EQ(c.median, 1);
    EXPECT_TRUE(c.resolved);
}

TEST(hook_cost, is_not_resolved_when_the_lower_quartile_is_not_above_zero)
{
    const survey::hook_cost_t c = survey::hook_cost({1.0, 1.2, 0.9, 1.1}, {1.1, 1.0, 1.0, 1.0}, 2);
    EXPECT_LE(c.low, 0);
    EXPECT_FALSE(c.resolved);
    // A lower quartile of exactly 0: a quarter of the pairs show no cost at all.
    const survey::hook_cost_t zero = survey::hook_cost({1.0, 1.0, 2.0, 2.0, 2.0}, {1.0, 1.0, 1.0, 1.0, 1.0}, 2);
    EXPECT_EQ(zero.low, 0);
    EXPECT_FALSE(zero.resolved);
}

// Distinct differences, so that each quantile lands on a value of its own or between two.
TEST(hook_cost, the_quartiles_and_the_median_lie_a_quarter_half_and_three_quarters_in)
{
    struct quartile_case_t {
        std::vector<double> differences;  // ns per call, in no order
        double low, median, high;
    };
    const quartile_case_t cases[] = {
        {{9, 1, 8, 2, 7, 3, 6, 4, 5}, 3, 5, 7},
        {{4, 1, 3, 2}, 1.75, 2.5, 3.25},
        {{10, 20, 30, 40, 50}, 20, 30, 40},
    };
    for (const quartile_case_t& c : cases) {
        // One call per one-byte sweep: the cost of a call is the difference itself.
        const std::vector<double> without(c.differences.size(), 100.0);
        std::vector<double> with;
        for (double d : c.differences)
            with.push_back(100.0 + d);
        const survey::hook_cost_t cost = survey::hook_cost(with, without, 1, 1);
        SCOPED_TRACE(testing::PrintToString(c.differences));
        EXPECT_DOUBLE_EQ(cost.low, c.low);
        EXPECT_DOUBLE_EQ(cost.median, c.median);
        EXPECT_DOUBLE_EQ(cost.high, c.high);
    }
}

TEST(hook_cost, refuses_what_gives_no_cost)
{
    EXPECT_THROW(survey::hook_cost({1.0, 2.0}, {1.0}, 64), survey_error);
    EXPECT_THROW(survey::hook_cost({}, {}, 64), survey_error);
    EXPECT_THROW(survey::hook_cost({1.0}, {1.0}, 0), survey_error);
    EXPECT_THROW(survey::hook_cost({1.0}, {1.0}, 64, 0), survey_error);
}

}  // namespace
