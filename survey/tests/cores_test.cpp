// Core lists: what the parser accepts and refuses, and the runs of cores the instrument can place.
#include <gtest/gtest.h>

#include "cores.h"
#include "survey_error.h"

using namespace survey;

// One accepted spelling of a core list and the cores it must parse to; the cores are given in
// ascending order even where the text is not.
struct list_case_t {
    const char* text;
    std::vector<int> cores;
};

TEST(core_list, parses_single_cores_ranges_and_mixtures_in_ascending_order)
{
    const list_case_t cases[] = {
        {"0", {0}},
        {"3,1", {1, 3}},
        {"0-3", {0, 1, 2, 3}},
        {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}},
        {"5-5", {5}},
    };
    // The text is streamed into the expectation so that a failure names the case that broke, since
    // the cases share one line.
    for (const auto& c : cases)
        EXPECT_EQ(parse_core_list(c.text), c.cores) << c.text;
}

TEST(core_list, refuses_with_a_message_naming_the_bad_piece)
{
    // Each message is a fragment that the error's text must contain, not the whole text. The three
    // large numbers test different limits: 99999 fits an int yet is refused, 99999999999 exceeds
    // 32 bits and 99999999999999999999 exceeds 64 bits, and each must be reported as out of range.
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty"},
        {"a", "\"a\" is not a core number"},
        {"1,,2", "empty entry"},
        {"1,", "empty entry"},
        {"-1", "\"-1\" is not a core number (cores count from 0)"},
        {"99999999999", "out of range"},
        {"3-1", "runs backwards"},
        {"0-2,1", "names core 1 twice"},
        {"1,1", "names core 1 twice"},
        {"99999", "out of range"},
        {"99999999999999999999", "out of range"},
        {"1.5", "\"1.5\" is not a core number"},
        {" 1", "is not a core number"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_core_list(text);
            // Reached only if the parser returned normally. The failure is recorded without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const survey_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
        }
    }
}

TEST(core_list, formats_back_to_the_shortest_form)
{
    // A run of two stays as separate numbers, 10,11, because a dash would save nothing; a run of
    // three or more becomes a range, as in 2-4 below.
    EXPECT_EQ(format_core_list({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10,11");
    EXPECT_EQ(format_core_list({}), "");
    EXPECT_EQ(format_core_list({4}), "4");
    EXPECT_EQ(format_core_list({0, 2, 3, 4}), "0,2-4");
}

TEST(choose_cores, refuses_cores_the_machine_does_not_have_and_too_few_cores)
{
    EXPECT_THROW(choose_cores("1000", 0, 1, {}), survey_error);  // not online
    // The expectations are built from the cores this process may use, so that they hold on
    // machines with different numbering.
    std::vector<int> allowed = allowed_cores();
    ASSERT_FALSE(allowed.empty());
    // The third argument is the fewest cores acceptable: one listed core is refused when two are
    // needed, and the next line accepts the same list when one is enough.
    EXPECT_THROW(choose_cores(std::to_string(allowed[0]), 0, 2, {}), survey_error);
    EXPECT_EQ(choose_cores(std::to_string(allowed[0]), 0, 1, {}), std::vector<int>{allowed[0]});
    // An empty list stands for all the allowed cores, and a sample size of 0 takes no sample.
    EXPECT_EQ(choose_cores("", 0, 1, {}), allowed);
    // A sample one larger than the number of allowed cores must be refused, not cut down to what
    // there is.
    EXPECT_THROW(choose_cores("", static_cast<int>(allowed.size()) + 1, 1, {}), survey_error);
}

TEST(choose_cores, a_sample_takes_cores_from_every_group_in_turn)
{
    std::vector<int> allowed = allowed_cores();
    // The four cores indexed below must exist, so a smaller machine skips the test.
    if (allowed.size() < 4)
        GTEST_SKIP() << "needs 4 allowed cores, this process has " << allowed.size();
    const int a = allowed[0], b = allowed[1], c = allowed[2], d = allowed[3];
    // Two groups: {a, b} and {c, d}; a sample of two takes the first of each.
    EXPECT_EQ(choose_cores(format_core_list({a, b, c, d}), 2, 2, {{a, b}, {c, d}}), (std::vector<int>{a, c}));
    // The first turn takes a and c, the second takes b; the result comes back in ascending order,
    // not in the order of picking.
    EXPECT_EQ(choose_cores(format_core_list({a, b, c, d}), 3, 2, {{a, b}, {c, d}}), (std::vector<int>{a, b, c}));
    // Without groups the sample is spread evenly over the chosen cores.
    EXPECT_EQ(choose_cores(format_core_list({a, b, c, d}), 2, 2, {}), (std::vector<int>{a, c}));
    // A single group acts like no groups: the sample is spread over the four cores, giving a and
    // c, where taking the group's cores in order would give a and b.
    EXPECT_EQ(choose_cores(format_core_list({a, b, c, d}), 2, 2, {{a, b, c, d}}), (std::vector<int>{a, c}));
}

TEST(placement_run, finds_the_largest_run_the_instrument_can_place)
{
    struct run_case_t {
        std::vector<int> cores;
        placement_run_t run;
    };
    // A run is written as first core, stride, count. In {1, 2, 4, 6} the run 2, 4, 6 of stride 2
    // wins over the pair 1, 2. A lone core has stride 1, and an empty list gives count 0, also
    // with stride 1.
    const run_case_t cases[] = {
        {{0, 1, 2, 3}, {0, 1, 4}},
        {{0, 1, 5, 6, 7}, {5, 1, 3}},
        {{0, 2, 4, 6, 7}, {0, 2, 4}},  // every second core beats the pair 6, 7
        {{1, 2, 4, 6}, {2, 2, 3}},
        {{3}, {3, 1, 1}},
        {{}, {0, 1, 0}},
    };
    for (const auto& c : cases) {
        placement_run_t r = largest_placement_run(c.cores);
        EXPECT_EQ(r.first, c.run.first) << format_core_list(c.cores);
        EXPECT_EQ(r.stride, c.run.stride) << format_core_list(c.cores);
        EXPECT_EQ(r.count, c.run.count) << format_core_list(c.cores);
    }
    // The way back from a run to its cores: start at 2 and step by 2 three times.
    EXPECT_EQ(run_cores({2, 2, 3}), (std::vector<int>{2, 4, 6}));
}
