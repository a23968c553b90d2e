// Statistics over repeats.
#include <gtest/gtest.h>

#include "stats.h"

using namespace survey;

// Pins summarize to small hand-worked sets, passes its results to spread and unstable, then takes
// its median as the reference for median_in_place.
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
    summary_t none = summarize({});
    EXPECT_EQ(none.count, 0);
    EXPECT_DOUBLE_EQ(none.median, 0);
}

TEST(unstable, flags_repeats_that_spread_by_more_than_the_limit)
{
    EXPECT_FALSE(unstable(summarize({100, 110})));        // exactly 10%
    EXPECT_TRUE(unstable(summarize({100, 110.5})));
    EXPECT_FALSE(unstable(summarize({100})));              // nothing to compare
    EXPECT_FALSE(unstable(summarize({0, 5})));             // no base to compare against
    // A spread of 4/100 = 0.04 exceeds this explicit limit but would pass the default of 10%.
    EXPECT_TRUE(unstable(summarize({100, 104}), 0.03));
    // The range is divided by the minimum, not the median or mean: (4 - 2) / 2 = 1.0.
    EXPECT_DOUBLE_EQ(spread(summarize({2, 3, 4})), 1.0);
}

TEST(median_in_place, agrees_with_the_sorted_median_for_odd_even_and_repeated_figures)
{
    const std::vector<std::vector<double>> cases = {
        {7}, {3, 1, 2}, {4, 1, 3, 2}, {5, 5, 1, 9, 5, 2}, {9, 8, 7, 6, 5, 4, 3, 2}, {2.5, 2.5}};
    for (const std::vector<double>& values : cases) {
        // Works on a copy, so summarize still gets the figures in their listed order.
        std::vector<double> v = values;
        EXPECT_DOUBLE_EQ(median_in_place(v), summarize(values).median) << "over " << values.size() << " figures";
    }
}
