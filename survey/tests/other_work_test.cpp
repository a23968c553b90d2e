// Other work on the chosen cores: the reading of /proc/stat, the share between two readings, and
// what a study keeps of a sample before and one after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cores.h"
#include "other_work.h"
#include "survey_error.h"

using namespace survey;

namespace {

using survey::other_work_t;

// Two readings a moment apart, in /proc/stat's layout: user nice system idle iowait irq softirq
// steal guest guest_nice. Every core below passes 100 ticks unless the case says otherwise.
const std::string before_text =
    "cpu  400 0 40 3560 0 0 0 0 0 0\n"
    "cpu0 100 0 10 890 0 0 0 0 0 0\n"
    "cpu1 100 0 10 890 0 0 0 0 0 0\n"
    "cpu2 100 0 10 890 0 0 0 0 0 0\n"
    "cpu3 100 0 10 890 0 0 0 0 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n";

struct share_case_t {
    const char* name;
    std::string after;  // the cpu lines of the second reading
    int core;
    std::optional<double> share;
};

void PrintTo(const share_case_t& c, std::ostream* os)
{
    *os << c.name;
}

class other_work_share : public testing::TestWithParam<share_case_t> {};

TEST_P(other_work_share, counts_what_ran_besides_the_survey)
{
    const share_case_t& c = GetParam();
    const std::vector<other_work_t> w = survey::other_work_between(survey::parse_proc_stat(before_text),
                                                                   survey::parse_proc_stat(c.after), {c.core});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].core, c.core);
    ASSERT_EQ(w[0].share.has_value(), c.share.has_value());
    if (c.share) {
        EXPECT_NEAR(*w[0].share, *c.share, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, other_work_share,
    testing::Values(
        share_case_t{"idle_core_is_not_busy", "cpu0 100 0 10 990 0 0 0 0 0 0\n", 0, 0.0},
        share_case_t{"user_nice_system_irq_softirq_all_count", "cpu1 120 10 20 940 0 5 5 0 0 0\n", 1, 0.5},
        // The host ran something else on this virtual core: nothing but steal moved.
        share_case_t{"steal_alone_makes_a_core_busy", "cpu2 100 0 10 920 0 0 0 70 0 0\n", 2, 0.7},
        share_case_t{"iowait_is_waiting_not_work", "cpu3 100 0 10 940 50 0 0 0 0 0\n", 3, 0.0},
        // Guest time is already inside user and nice; adding it again would pass 100%.
        share_case_t{"guest_time_is_not_counted_twice", "cpu0 180 0 10 910 0 0 0 0 80 0\n", 0, 0.8},
        share_case_t{"core_missing_from_the_file_is_unknown", "cpu0 100 0 10 990 0 0 0 0 0 0\n", 1, std::nullopt},
        share_case_t{"core_missing_from_both_readings_is_unknown", "cpu0 100 0 10 990 0 0 0 0 0 0\n", 9,
                     std::nullopt},
        share_case_t{"no_tick_passed_is_unknown", "cpu0 100 0 10 890 0 0 0 0 0 0\n", 0, std::nullopt},
        // Idle ticks may step back on some kernels: no share above one or below zero from that.
        share_case_t{"idle_stepping_back_gives_no_share_above_one", "cpu1 150 0 10 880 0 0 0 0 0 0\n", 1, 1.0},
        // Kernels before 2.6.11 print four to seven fields.
        share_case_t{"short_line_of_an_old_kernel", "cpu2 150 0 10 940\n", 2, 0.5}),
    [](const testing::TestParamInfo<share_case_t>& p) { return std::string(p.param.name); });

TEST(other_work_parse, takes_the_per_cpu_lines_only)
{
    const std::vector<survey::cpu_ticks_t> t = survey::parse_proc_stat(before_text);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[3].cpu, 3);
    EXPECT_EQ(t[3].busy, 110u);
    EXPECT_EQ(t[3].total, 1000u);
}

TEST(other_work_parse, refuses_a_cpu_line_it_cannot_read_naming_it)
{
    for (const std::string bad : {"cpu4 100 x 10 890\n", "cpu4 100 0 10\n", "cpu4 -5 0 10 890\n"}) {
        try {
            survey::parse_proc_stat(before_text + bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const survey_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.substr(0, bad.size() - 1)), std::string::npos) << e.what();
        }
    }
}

TEST(other_work_larger_of, keeps_the_busier_sample_of_each_core_and_a_known_one_over_an_unknown)
{
    const std::vector<other_work_t> before = {{0, 0.02}, {1, 0.5}, {2, std::nullopt}, {3, std::nullopt}};
    const std::vector<other_work_t> after = {{0, 0.3}, {1, 0.1}, {2, 0.2}, {3, std::nullopt}};
    const std::vector<other_work_t> w = survey::larger_of(before, after);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].share, 0.3);
    EXPECT_EQ(w[1].share, 0.5);
    EXPECT_EQ(w[2].share, 0.2);
    EXPECT_FALSE(w[3].share.has_value());
    EXPECT_EQ(survey::busy_cores(w), (std::vector<int>{0, 1, 2}));
    EXPECT_THROW(survey::larger_of(before, {{0, 0.1}}), survey_error);
    EXPECT_THROW(survey::larger_of({{0, 0.1}}, {{1, 0.1}}), survey_error);
}

TEST(other_work_busy_cores, names_cores_over_the_limit_only)
{
    const std::vector<other_work_t> w = {{4, 0.1}, {5, 0.1001}, {6, std::nullopt}, {7, 1.0}};
    EXPECT_EQ(survey::busy_cores(w), (std::vector<int>{5, 7}));
    EXPECT_EQ(survey::other_work_json(w).dump(),
              R"([{"core":4,"share":0.1},{"core":5,"share":0.1001},{"core":6,"share":null},{"core":7,"share":1.0}])");
}

TEST(other_work_sample, gives_a_known_share_for_every_online_core_of_this_machine)
{
    std::vector<int> cores = allowed_cores();
    cores.resize(std::min<size_t>(cores.size(), 2));
    const std::vector<other_work_t> w = survey::sample_other_work(cores, std::chrono::milliseconds(50));
    ASSERT_EQ(w.size(), cores.size());
    for (const other_work_t& c : w) {
        ASSERT_TRUE(c.share.has_value()) << "core " << c.core;
        EXPECT_GE(*c.share, 0.0);
        EXPECT_LE(*c.share, 1.0);
    }
    EXPECT_THROW(survey::sample_other_work({cores[0]}, std::chrono::milliseconds(0)), survey_error);
}

}  // namespace
