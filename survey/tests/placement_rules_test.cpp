// Where the studies put their threads: the instrument's options for a thread at some position of
// a run of cores, and near and far placements that take hardware-thread siblings last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cores.h"
#include "near_far.h"
#include "placement.h"

using survey::placement_run_t;

// The first thread goes on the run's core at `offset`: for every second core, -s names that core
// (the offset counted in the run's steps) and -t keeps the stride.
TEST(placement_rules, the_options_put_the_first_thread_on_the_runs_core_at_the_offset)
{
    const struct {
        placement_run_t run;
        int offset;
    } cases[] = {{{4, 1, 6}, 0}, {{4, 1, 6}, 2}, {{1, 2, 6}, 0}, {{4, 2, 6}, 3}};
    for (const auto& c : cases) {
        const std::vector<std::string> args = survey::placement_args(c.run, c.offset);
        const std::vector<int> cores = survey::run_cores(c.run);
        std::vector<std::string> expected{"-s", std::to_string(cores[c.offset])};
        if (c.run.stride == 2)
            expected.push_back("-t");
        EXPECT_EQ(args, expected) << "first " << c.run.first << ", stride " << c.run.stride << ", offset " << c.offset;
    }
}

// Siblings numbered next to each other (0,1 one physical core; 2,3 the next ...): near and far
// take one thread of each physical core before any second one.
TEST(placement_rules, near_and_far_take_every_physical_core_before_a_sibling)
{
    const std::vector<std::vector<int>> groups = {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}};
    const std::vector<std::vector<int>> siblings = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}};
    const std::vector<int> chosen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<survey::placed_cores_t> placed = survey::placements_of(3, chosen, groups, siblings);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].placement, "near");
    EXPECT_EQ(placed[0].cores, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(placed[1].placement, "far");
    EXPECT_EQ(placed[1].cores, (std::vector<int>{0, 6, 2}));
}
