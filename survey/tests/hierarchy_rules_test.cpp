// The hierarchy's rules at their edges: a rise of two clock steps against three, siblings 1.4 and
// 1.6 times below the level above, and the kinds the system's caches and nodes allow, each through
// a matrix or a report in which the rule moved either way gives another answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hierarchy.h"
#include "test_matrices.h"

using survey::infer_levels;
using survey::reported_grouping;
using survey::sharing_level;

namespace {

using groups_t = std::vector<std::vector<int>>;

// Eight cores: pairs 2k,2k+1 at `pair` ns, fours at `four`, the halves 100 ns apart.
survey::latency_matrix_t pairs_and_fours(double pair, double four)
{
    return matrix_of(span(0, 7), [=](int a, int b) { return a / 2 == b / 2 ? pair : a / 4 == b / 4 ? four : 100.0; });
}

std::vector<groups_t> partitions_of(const std::vector<sharing_level>& levels)
{
    std::vector<groups_t> out;
    for (const sharing_level& l : levels)
        out.push_back(l.groups);
    return out;
}

// 32 CPUs: 16 cores with their siblings 16 above, complexes of 4 cores, two sockets of 2 complexes.
double three_levels(int a, int b)
{
    const int pa = a % 16, pb = b % 16;
    return pa == pb ? 7 : pa / 4 == pb / 4 ? 20 : pa / 8 == pb / 8 ? 50 : 120;
}

// Groups of `each` consecutive cores of `from` .. `from + count - 1`, each with its siblings 16 above.
groups_t with_siblings(int from, int count, int each)
{
    groups_t groups;
    for (int first = from; first < from + count; first += each) {
        std::vector<int> g = span(first, first + each - 1);
        const std::vector<int> upper = span(first + 16, first + each - 1 + 16);
        g.insert(g.end(), upper.begin(), upper.end());
        groups.push_back(g);
    }
    return groups;
}

}  // namespace

// On figures that fall on a step, a rise of two steps or less is the clock's; three steps is the
// hardware's.
TEST(hierarchy_rules, a_rise_of_two_clock_steps_makes_no_level_and_three_do)
{
    const groups_t pairs = {{0, 1}, {2, 3}, {4, 5}, {6, 7}}, fours = {span(0, 3), span(4, 7)};
    const struct {
        double pair, four, step;
        std::vector<groups_t> levels;
    } cases[] = {
        {10, 20, 5, {fours}},         // two steps
        {10, 25, 5, {pairs, fours}},  // three steps
        {10, 20, 0, {pairs, fours}},  // no step
    };
    for (const auto& c : cases)
        EXPECT_EQ(partitions_of(infer_levels(pairs_and_fours(c.pair, c.four), c.step)), c.levels)
            << c.pair << " to " << c.four << " ns on a step of " << c.step;
}

// Pairs innermost are siblings only where they lie at least 1.5 times below the level above.
TEST(hierarchy_rules, siblings_lie_one_and_a_half_times_below_the_level_above)
{
    const struct {
        double four;
        const char* kind;
    } cases[] = {{14, "cache"}, {16, "siblings"}};
    for (const auto& c : cases) {
        const std::vector<sharing_level> levels = infer_levels(pairs_and_fours(10, c.four), 0);
        ASSERT_EQ(levels.size(), 2u) << c.four;
        EXPECT_EQ(levels[0].kind, c.kind) << "pairs at 10 ns, fours at " << c.four;
    }
}

// The complexes' level is one cache unless its groups span several of the system's last-level
// caches: the outermost cache reported, not an inner one, and only groups that meet two or more
// of them; and it is checked against the caches and nodes both.
TEST(hierarchy_rules, a_level_is_one_cache_unless_it_spans_several_last_level_caches)
{
    const reported_grouping siblings{"hardware-thread sibling", with_siblings(0, 16, 1)};
    const reported_grouping l2{"L2 cache", with_siblings(0, 16, 2)};
    const reported_grouping l3{"L3 cache", with_siblings(0, 16, 8)};
    // An L3 reported for the first hardware thread of each core only: each complex meets one.
    const reported_grouping l3_physical{"L3 cache", {span(0, 7), span(8, 15)}};
    // An L3 that splits the first complex in two, and one NUMA node for all.
    groups_t split = with_siblings(4, 12, 4);
    split.push_back({0, 1, 16, 17});
    split.push_back({2, 3, 18, 19});
    const reported_grouping l3_split{"L3 cache", split};
    const reported_grouping one_node{"NUMA node", {span(0, 31)}};
    const struct {
        const char* what;
        std::vector<reported_grouping> reported;
        const char* kind;
        const char* checked_against;
    } cases[] = {
        {"inside the L3, across L2s", {siblings, l2, l3}, "cache", nullptr},
        {"meeting one L3 group each", {siblings, l3_physical}, "cache", nullptr},
        {"across two L3 groups", {siblings, l3_split, one_node}, "cache-or-node", "L3 cache"},
    };
    for (const auto& c : cases) {
        std::vector<sharing_level> levels = infer_levels(matrix_of(span(0, 31), three_levels));
        ASSERT_EQ(levels.size(), 3u) << c.what;
        const std::vector<survey::level_check> checks = survey::kinds_from_system(levels, c.reported);
        EXPECT_FALSE(levels[1].reported) << c.what;
        EXPECT_EQ(levels[1].kind, c.kind) << c.what << ": " << checks[1].text;
        if (c.checked_against != nullptr) {
            EXPECT_EQ(checks[1].reported, c.checked_against) << c.what << ": " << checks[1].text;
        }
    }
}
