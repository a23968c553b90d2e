// Statistics over repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "stats.h"

using namespace survey;

// The figures come unsorted, so the results hold only if the code orders them itself. An even
// count has no middle figure: {4, 1, 3, 2} gives the mean of 2 and 3, 2.5.
TEST(summarize, gives_min_median_max_and_mean_for_odd_even_and_empty_sets)
{
    summary_t odd = summarize({3, 1, 2});
    EXPECT_DOUBLE_EQ(odd.min, 1);
    EXPECT_DOUBLE_EQ(odd.median, 2);
    EXPECT_DOUBLE_EQ(odd.max, 3);
    EXPECT_DOUBLE_EQ(odd.mean, 2);
    EXPECT_EQ(odd.count, 3);
    EXPECT_DOUBLE_EQ(summarize({4, 1, 3, 2}).median, 2.5);
    EXPECT_DOUBLE_EQ(summarize({7}).median, 7);
    // An empty set gives a median of 0, not NaN, so count is what tells it from a set of zeros.
    summary_t none = summarize({});
    EXPECT_EQ(none.count, 0);
    EXPECT_DOUBLE_EQ(none.median, 0);
}

TEST(unstable, flags_repeats_that_spread_by_more_than_the_limit)
{
    // The spread is (max - min) / min and must exceed the limit, so 10 / 100 passes while 10.5 /
    // 100 does not.
    EXPECT_FALSE(unstable(summarize({100, 110})));        // exactly 10%
    EXPECT_TRUE(unstable(summarize({100, 110.5})));
    EXPECT_FALSE(unstable(summarize({100})));              // nothing to compare
    // A minimum of 0 would make the divisor zero; such a set counts as stable.
    EXPECT_FALSE(unstable(summarize({0, 5})));             // no base to compare against
    EXPECT_TRUE(unstable(summarize({100, 104}), 0.03));
    // (4 - 2) / 2 is 1.0; dividing by the median would give 0.67.
    EXPECT_DOUBLE_EQ(spread(summarize({2, 3, 4})), 1.0);
}

TEST(median_in_place, agrees_with_the_sorted_median_for_odd_even_and_repeated_figures)
{
    const std::vector<std::vector<double>> cases = {
        {7}, {3, 1, 2}, {4, 1, 3, 2}, {5, 5, 1, 9, 5, 2}, {9, 8, 7, 6, 5, 4, 3, 2}, {2.5, 2.5}};
    for (const std::vector<double>& values : cases) {
        // The call gets a modifiable copy, which leaves the case itself untouched for summarize.
        std::vector<double> v = values;
        EXPECT_DOUBLE_EQ(median_in_place(v), summarize(values).median) << "over " << values.size() << " figures";
    }
}

// The large counts take another path (a matrix's rows): every size around its threshold, with
// few distinct figures (repeats on a coarse step), many, zeros and negatives, against the sort.
TEST(median_in_place, agrees_with_the_sorted_median_for_large_counts_of_every_kind)
{
    // The fixed seed repeats the same figures on every run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    for (size_t n : {63, 64, 65, 127, 128, 1000, 4097}) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<double> values(n);
            for (double& v : values) {
                const double u = std::uniform_real_distribution<double>(0, 1)(random);
                // Kind 0 has only 13 possible values, 0 to 60 in fives; in kind 2 about half are
                // exactly 0 and the rest at least 0.5.
                v = kind == 0 ? std::round(u * 12) * 5 : kind == 1 ? 20 + 300 * u : kind == 2 ? (u < 0.5 ? 0 : u) : u - 0.5;
            }
            std::vector<double> sorted = values, v = values;
            std::sort(sorted.begin(), sorted.end());
            // For 64 figures this averages indexes 31 and 32; for 65 it takes index 32.
            const double expected = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
            EXPECT_DOUBLE_EQ(median_in_place(v), expected) << n << " figures of kind " << kind;
        }
    }
}

TEST(distinct_values, keeps_each_value_once_in_the_order_met_and_says_when_it_is_full)
{
    distinct_values_t table(4);
    std::vector<bool> taken;
    for (double v : {5.0, 10.5, 5.0, 15.0, 10.5, 20.0})
        taken.push_back(table.insert(v));
    EXPECT_EQ(taken, (std::vector<bool>{true, true, false, true, false, true}));
    EXPECT_EQ(table.values, (std::vector<double>{5.0, 10.5, 15.0, 20.0}));
    // Four values fill the table, yet full stays false until a new value is turned away.
    EXPECT_FALSE(table.full);
    EXPECT_FALSE(table.insert(15.0)) << "a value it holds is no news when full or not";
    table.insert(25.0);
    EXPECT_TRUE(table.full) << "a fifth value beyond the four it may keep";
    EXPECT_EQ(table.values.size(), 4u);

    // Many values that differ in their last bits only, as a fine step gives them.
    distinct_values_t many(100000);
    // Counts the inserts that return true; the second round must add none.
    size_t fresh = 0;
    for (int round = 0; round < 2; ++round)
        for (int i = 1; i <= 50000; ++i)
            fresh += many.insert(1.0 + i * 1e-12);
    EXPECT_EQ(fresh, 50000u);
    EXPECT_FALSE(many.full);
}
