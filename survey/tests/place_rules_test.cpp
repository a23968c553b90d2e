// The rules of place's advice, each through a small map in which the wrong rule picks another
// answer: a group of exactly K cores, an apart set whose nearest pair is not its farthest, a near
// tie on one key only, a level index, groups the figures alone would not keep apart, the sign of
// a saving; and how a stored answer and a comparison of two answers read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "place.h"
#include "place_study.h"
#include "typed.h"

using nlohmann::json;
using survey::latency_matrix_t;
using survey::pairs_level_t;
using survey::place_answer_t;
using survey::place_map_t;

namespace {

using groups_t = std::vector<std::vector<int>>;

struct pair_ns_t {
    int a, b;
    double ns;
};

// Cores 0 .. n-1, every pair at `rest` ns but those named.
latency_matrix_t matrix(int n, double rest, std::initializer_list<pair_ns_t> pairs)
{
    std::vector<int> cores(n);
    for (int i = 0; i < n; ++i)
        cores[i] = i;
    latency_matrix_t m = survey::empty_matrix(cores);
    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b)
            survey::set_pair(m, a, b, rest);
    for (const pair_ns_t& p : pairs)
        survey::set_pair(m, p.a, p.b, p.ns);
    return m;
}

pairs_level_t level(groups_t groups, const char* kind = "cache")
{
    pairs_level_t l;
    l.groups = std::move(groups);
    l.kind = kind;
    return l;
}

place_answer_t advise(const latency_matrix_t& m, const std::vector<pairs_level_t>& levels, const char* pattern, int k)
{
    return survey::advise_placement(place_map_t{m, {}, levels}, pattern, k, -1);
}

}  // namespace

// Apart maximises the nearest pair, not the farthest: {0,2,3} is 50 ns apart at its nearest
// (60 at its farthest); {1,2,3} reaches 100 ns but has two cores 40 ns apart.
TEST(place_rules, apart_keeps_the_nearest_two_cores_furthest_apart)
{
    const latency_matrix_t m = matrix(4, 0, {{0, 1, 10}, {0, 2, 50}, {0, 3, 55}, {2, 3, 60}, {1, 2, 40}, {1, 3, 100}});
    const place_answer_t a = advise(m, {}, "apart", 3);
    EXPECT_EQ(a.cores, (std::vector<int>{0, 2, 3}));
}

// Apart takes one core per group of its level, even where two cores of one group measure further
// apart than cores of two groups.
TEST(place_rules, apart_takes_one_core_of_each_group)
{
    const latency_matrix_t m = matrix(4, 50, {{0, 1, 100}, {2, 3, 100}});
    const place_answer_t a = advise(m, {level({{0, 1}, {2, 3}})}, "apart", 2);
    ASSERT_EQ(a.cores.size(), 2u);
    EXPECT_NE(a.cores[0] / 2, a.cores[1] / 2) << "cores " << a.cores[0] << "," << a.cores[1] << " share a group";
    EXPECT_EQ(a.apart_level, 0);
}

// A group of exactly K cores is where K threads go: {0,1,2} of the inner level, though {0,1,3}
// across its groups has a smaller median pair.
TEST(place_rules, a_group_of_exactly_k_cores_holds_k_threads)
{
    const latency_matrix_t m = matrix(6, 100, {{0, 1, 10}, {0, 2, 10}, {1, 2, 10}, {3, 4, 10}, {3, 5, 10}, {4, 5, 10},
                                               {0, 3, 5}, {1, 3, 5}});
    const std::vector<pairs_level_t> levels{level({{0, 1, 2}, {3, 4, 5}}), level({{0, 1, 2, 3, 4, 5}}, "socket")};
    const place_answer_t a = advise(m, levels, "group", 3);
    EXPECT_EQ(a.cores, (std::vector<int>{0, 1, 2}));
    // Four threads fit no inner group: the outer one holds them.
    const place_answer_t four = advise(m, levels, "group", 4);
    ASSERT_TRUE(four.level);
    EXPECT_EQ(four.level->index, 1);
}

// The level the advised cores share is counted from the innermost, 0.
TEST(place_rules, the_shared_level_is_counted_from_the_innermost)
{
    const latency_matrix_t m = matrix(4, 100, {{0, 1, 10}, {2, 3, 11}});
    const std::vector<pairs_level_t> levels{level({{0, 1}, {2, 3}}, "siblings"), level({{0, 1, 2, 3}})};
    const struct {
        const char* pattern;
        int threads;
        int index;
        std::vector<int> group;
    } cases[] = {{"pair", 2, 0, {0, 1}}, {"group", 3, 1, {0, 1, 2, 3}}};
    for (const auto& c : cases) {
        const place_answer_t a = advise(m, levels, c.pattern, c.threads);
        ASSERT_TRUE(a.level) << c.pattern;
        EXPECT_EQ(a.level->index, c.index) << c.pattern;
        EXPECT_EQ(a.level->group, c.group) << c.pattern;
    }
}

// A placement is as good as the advised one only where both its largest and its median pair lie
// within 10% of the advised one's: {0,1,2} all at 10 ns against {3,4,5}.
TEST(place_rules, a_near_tie_is_near_on_the_largest_and_the_median_pair)
{
    const struct {
        double p34, p35, p45;
        int alternatives;
    } cases[] = {
        {10.5, 10.5, 10.5, 1},  // both keys within 10%
        {5, 5, 10.5, 0},        // the largest within, the median half
        {10.5, 10.5, 12, 0},    // the median within, the largest 20% above
    };
    for (const auto& c : cases) {
        const latency_matrix_t m =
            matrix(6, 100, {{0, 1, 10}, {0, 2, 10}, {1, 2, 10}, {3, 4, c.p34}, {3, 5, c.p35}, {4, 5, c.p45}});
        const place_answer_t a = advise(m, {}, "group", 3);
        EXPECT_EQ(a.cores, (std::vector<int>{0, 1, 2})) << c.p34 << " " << c.p45;
        EXPECT_EQ(a.alternatives_total, c.alternatives) << c.p34 << " " << c.p35 << " " << c.p45;
    }
}

// What the advice saves is positive for every pattern where the advised cores are the better
// ones: nanoseconds less for close patterns, nanoseconds further apart for apart.
TEST(place_rules, the_saving_is_positive_for_close_and_apart_patterns)
{
    const latency_matrix_t m = matrix(4, 100, {{0, 1, 10}, {2, 3, 12}, {0, 2, 60}});
    for (const auto& [pattern, threads] : {std::pair{"pair", 2}, std::pair{"group", 3}, std::pair{"apart", 2}}) {
        const place_answer_t a = advise(m, {}, pattern, threads);
        ASSERT_TRUE(a.saves.against_worst) << pattern;
        ASSERT_TRUE(a.predicted_ns.median && a.worst_ns.median) << pattern;
        EXPECT_DOUBLE_EQ(a.saves.against_worst->ns, std::fabs(*a.predicted_ns.median - *a.worst_ns.median)) << pattern;
        EXPECT_GT(a.saves.against_worst->ns, 0) << pattern;
        EXPECT_GT(a.saves.against_worst->factor, 1) << pattern;
    }
}

// A stored answer without a member it always has is refused naming it, not read as 0.
TEST(place_rules, a_stored_answer_lacking_a_member_is_refused)
{
    std::ifstream in(std::string(SURVEY_TEST_DATA) + "/place_current.json");
    const json stored = json::parse(in).at("studies").at("place");
    for (const char* member : {"stayed", "repeats", "holds", "alternatives_total"}) {
        json damaged = stored;
        damaged["answer"].erase(member);
        try {
            survey::place_from_json({&damaged, "place"});
            ADD_FAILURE() << member << ": an answer without it was read";
        } catch (const survey::document_error& e) {
            EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
        }
    }
}

// Two answers compared: one that does not hold is said apart from two that hold, whichever side
// it is on.
TEST(place_rules, a_comparison_says_when_either_answer_does_not_hold)
{
    std::ifstream in(std::string(SURVEY_TEST_DATA) + "/place_current.json");
    const json holding = json::parse(in).at("studies").at("place");
    ASSERT_TRUE(holding["answer"]["holds"].get<bool>());
    json failing = holding;
    failing["answer"]["holds"] = false;
    failing["answer"]["reason"] = "moved";
    const auto text = [](const json& a, const json& b) {
        return survey::place_compare_extra(survey::typed(a), survey::typed(b), true).at("text").get<std::string>();
    };
    const std::string both = text(holding, holding);
    EXPECT_NE(text(holding, failing), both);
    EXPECT_NE(text(failing, holding), both);
    EXPECT_EQ(text(failing, holding), text(holding, failing));
    EXPECT_EQ(text(failing, failing), text(holding, failing));
}
