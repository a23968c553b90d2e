// The counters part's judgement of its recorded runs: a point whose threads did not all run for
// most of the window is flagged, from the runs' shares, whatever this machine is doing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "counters.h"

// Flagged where the median over the runs of the share of the window in which every thread ran is
// below 90%.
TEST(counters_rules, a_point_whose_threads_all_ran_for_under_nine_tenths_of_the_window_is_flagged)
{
    const struct {
        std::vector<double> shares;
        bool flagged;
    } cases[] = {
        {{1.0}, false},  {{0.9}, false},          {{0.89}, true},           {{0.7}, true},
        {{0.5}, true},   {{0.6, 0.95, 0.97}, false}, {{0.6, 0.7, 0.95}, true},
    };
    for (const auto& c : cases) {
        const std::optional<survey::flag_t> flag = survey::not_all_running_flag("counters/near/increment/own_line/2", c.shares);
        ASSERT_EQ(flag.has_value(), c.flagged) << testing::PrintToString(c.shares);
        if (flag) {
            EXPECT_EQ(flag->kind, "not_all_running");
            ASSERT_TRUE(flag->share);
            EXPECT_LT(*flag->share, 0.9);
            EXPECT_NE(flag->text.find("counters/near/increment/own_line/2"), std::string::npos) << flag->text;
        }
    }
}
