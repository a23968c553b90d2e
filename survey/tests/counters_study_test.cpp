// The sharing study's per-thread counters: where the threads go, the factors against a line each,
// what the findings claim, and figures that follow from the recorded runs of the real kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cores.h"
#include "counters.h"
#include "near_far.h"
#include "placement.h"
#include "sharing_result.h"
#include "stats.h"
#include "sharing_study.h"
#include "survey_error.h"

namespace {

using namespace survey;
using nlohmann::json;

// The names of an object's members: a run's record writes those it always wrote, and no others.
std::set<std::string> members_of(const json& object)
{
    std::set<std::string> names;
    for (const auto& item : object.items())
        names.insert(item.key());
    return names;
}

// Two groups of four cores, numbered apart and out of order, with hardware-thread siblings:
// nothing may hang on the numbers.
const std::vector<std::vector<int>> two_groups = {{3, 9, 11, 40}, {5, 7, 20, 41}};
const std::vector<std::vector<int>> siblings = {{3, 40}, {5, 41}};
const std::vector<int> chosen = {3, 5, 7, 9, 11, 20, 40, 41};

TEST(counter_placement, near_stays_in_one_group_far_alternates_and_siblings_come_last)
{
    struct case_t {
        int k;
        std::vector<std::vector<std::vector<int>>> groups;  // the split, or none
        std::vector<std::pair<std::string, std::vector<int>>> expected;
    };
    const case_t cases[] = {
        {2, {two_groups}, {{"near", {3, 9}}, {"far", {3, 5}}}},
        {4, {two_groups}, {{"near", {3, 9, 11, 40}}, {"far", {3, 5, 9, 7}}}},
        // No group holds five: far only, taking siblings only once every group is out of others.
        {5, {two_groups}, {{"far", {3, 5, 9, 7, 11}}}},
        {8, {two_groups}, {{"far", {3, 5, 9, 7, 11, 20, 40, 41}}}},
        {9, {two_groups}, {}},
        // One group, or none: the cores as chosen.
        {3, {}, {{"as_given", {3, 5, 7}}}},
        {3, {{chosen}}, {{"as_given", {3, 5, 7}}}},
    };
    for (const case_t& c : cases) {
        const std::vector<std::vector<int>> groups = c.groups.empty() ? std::vector<std::vector<int>>{} : c.groups[0];
        const std::vector<placed_cores_t> placed = placements_of(c.k, chosen, groups, siblings);
        ASSERT_EQ(placed.size(), c.expected.size()) << c.k << " threads";
        for (size_t i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(placed[i].placement, c.expected[i].first) << c.k << " threads";
            EXPECT_EQ(placed[i].cores, c.expected[i].second) << c.k << " threads, " << placed[i].placement;
        }
    }
}

TEST(counter_placement, groups_come_from_the_last_level_caches_else_the_numa_nodes_of_the_chosen_cores)
{
    conditions_t m;
    m.caches = {{3, "unified", 1 << 20, {{0, 1, 2, 3}, {4, 5, 6, 7}}}};
    m.numa_nodes = {{0, 1, 2, 3, 4, 5, 6, 7}};
    EXPECT_EQ(placement_groups(m, {1, 2, 5}).groups, (std::vector<std::vector<int>>{{1, 2}, {5}}));
    EXPECT_EQ(placement_groups(m, {1, 2, 5}).name, "last-level cache");
    // Chosen inside one cache: no split, whatever the machine has elsewhere.
    EXPECT_TRUE(placement_groups(m, {4, 6}).groups.empty());
    m.caches = {{3, "unified", 1 << 20, {{0, 1, 2, 3, 4, 5, 6, 7}}}};
    m.numa_nodes = {{0, 2, 4, 6}, {1, 3, 5, 7}};
    EXPECT_EQ(placement_groups(m, {0, 1, 2}).groups, (std::vector<std::vector<int>>{{0, 2}, {1}}));
    EXPECT_EQ(placement_groups(m, {0, 1, 2}).name, "NUMA node");
}

counter_point_t point(const std::string& layout, int threads, double tp_lo, double tp, double tp_hi,
                      const std::string& op = "increment")
{
    counter_point_t p;
    p.threads = threads;
    p.cores.resize(static_cast<size_t>(threads));
    p.layout = layout;
    p.operation = op;
    p.placement = "as_given";
    p.throughput_ops = {tp, tp_lo, tp_hi};
    p.ns_per_op = {threads * 1e9 / tp, threads * 1e9 / tp_hi, threads * 1e9 / tp_lo};
    p.slowest_ns = p.ns_per_op;
    return p;
}

TEST(counter_factors, are_a_line_each_over_the_point_with_the_range_both_ranges_allow)
{
    std::vector<counter_point_t> points = {point("own_line", 2, 900, 1000, 1100), point("one_line", 2, 90, 100, 110),
                                           point("one_word", 4, 10, 20, 30), point("one_line", 2, 9, 10, 11, "store")};
    add_counter_factors(points);
    EXPECT_FALSE(points[0].factor) << "a line each is the reference itself";
    ASSERT_TRUE(points[1].factor);
    EXPECT_DOUBLE_EQ(*points[1].factor->median, 10);
    EXPECT_DOUBLE_EQ(*points[1].factor->min, 900.0 / 110);
    EXPECT_DOUBLE_EQ(*points[1].factor->max, 1100.0 / 90);
    EXPECT_FALSE(points[2].factor) << "no line each at 4 threads";
    EXPECT_FALSE(points[3].factor) << "another operation's line each is no reference";
}

TEST(counter_findings, lead_with_the_largest_cost_and_claim_no_difference_inside_the_spread)
{
    std::vector<counter_point_t> points = {
        point("own_line", 2, 900, 1000, 1100), point("one_line", 2, 800, 950, 1000), point("one_word", 2, 90, 100, 110),
        point("own_line", 7, 7000, 8000, 8100), point("one_line", 7, 60, 72, 80), point("one_word", 7, 70, 73, 90)};
    add_counter_factors(points);
    const std::vector<std::string> findings = counter_findings(points, "");
    ASSERT_FALSE(findings.empty());
    // 8000 / 72 = 111: the one_line point at 7 threads is the largest cost.
    EXPECT_EQ(findings[0].rfind("7 threads with their counters on one line ran 111 times", 0), 0u) << findings[0];
    EXPECT_NE(findings[0].find("false sharing"), std::string::npos) << findings[0];
    // At 2 threads packing's range reaches a line each's: no difference may be claimed.
    const std::string& increments = findings[1];
    EXPECT_NE(increments.find("no difference with 2 threads"), std::string::npos) << increments;
    EXPECT_NE(increments.find("true sharing): 10.0 times"), std::string::npos) << increments;

    // Nothing apart from a line each: the headline says so and names no factor.
    std::vector<counter_point_t> alike = {point("own_line", 2, 900, 1000, 1100), point("one_line", 2, 800, 950, 1000)};
    add_counter_factors(alike);
    EXPECT_EQ(counter_findings(alike, "")[0].find("times"), std::string::npos);
}

TEST(thread_lists, bad_counts_are_refused_naming_the_option)
{
    EXPECT_EQ(checked_thread_list({7, 2, 4}, 2, 7, "--threads"), (std::vector<int>{2, 4, 7}));
    const std::vector<std::vector<int>> bad = {{1}, {8}, {2, 2}, {0, 3}};
    for (const std::vector<int>& list : bad)
        try {
            checked_thread_list(list, 2, 7, "--threads");
            ADD_FAILURE() << "accepted " << json(list).dump();
        } catch (const survey_error& e) {
            EXPECT_NE(std::string(e.what()).find("--threads"), std::string::npos) << e.what();
        }
}

// Offsets of a run's threads, from its record.
std::vector<size_t> offsets_of(const json& run)
{
    std::vector<size_t> offsets;
    for (const json& t : run["threads"])
        offsets.push_back(t["offset"].get<size_t>());
    return offsets;
}

size_t lines_of(const std::vector<size_t>& offsets)
{
    std::set<size_t> lines;
    for (size_t o : offsets)
        lines.insert(o / 64);
    return lines.size();
}

// Every point's figures follow from the operations and windows of its recorded runs, and the words
// lie where its layout says: a line each apart, packed into one, or one word for all; each word of
// its own ends holding its thread's operations, so the kernel wrote where the record says.
TEST(counters_measured, figures_follow_from_the_recorded_runs_and_words_lie_where_the_layout_says)
{
    std::vector<int> cores = allowed_cores();
    if (cores.size() < 2)
        GTEST_SKIP() << "needs two allowed cores, this process may run on " << cores.size();
    cores.resize(std::min<size_t>(cores.size(), 3));
    zarnith_settings_t s;
    s.target_ms = 10;
    s.repeats = 2;
    const std::vector<int> threads = cores.size() == 3 ? std::vector<int>{2, 3} : std::vector<int>{2};
    const counters_part_t part = measure_counters(cores, threads, conditions_t{}, s, 7, true);
    ASSERT_FALSE(part.stopped);
    // Three layouts and three operations at every count: each a point, or flagged as failed (on a
    // loaded machine every run of one may have had a thread idle throughout its window).
    size_t failed = 0;
    std::string flags;
    for (const flag_t& f : part.flags) {
        failed += f.kind == "failed_run" && f.text.find("did not succeed") != std::string::npos;
        flags += f.kind + ": " + f.text + "\n";
    }
    ASSERT_GE(part.points.size(), threads.size() * 9 - failed);
    ASSERT_GT(part.points.size(), threads.size() * 9 / 2) << flags;

    sharing_result r;
    r.counters = part.points;
    const json saved = to_json(r);
    const json_place_t at{&saved, "sharing"};
    const sharing_result read = sharing_from_json(at);  // the schema holds what was written
    ASSERT_EQ(read.counters.size(), part.points.size());

    for (const json& p : saved["counters"]) {
        const std::string what = p["layout"].get<std::string>() + "/" + p["operation"].get<std::string>() + "/" +
                                 std::to_string(p["threads"].get<int>());
        const size_t k = p["threads"].get<size_t>();
        ASSERT_EQ(p["cores"].size(), k) << what;
        EXPECT_EQ(p["placement"], "as_given");
        // A loaded machine may leave a thread idle for a whole window: that run is a failure,
        // recorded, and tried once more. Each of the two rounds gave a run after at most one such
        // failure, or failed once for another fault or twice idle.
        const size_t runs = p["runs"].size(), failures = p["failures"].size();
        ASSERT_LE(runs, 2u) << what;
        ASSERT_GE(runs + failures, 2u) << what;
        ASSERT_LE(failures, 4u - runs) << what;
        ASSERT_GE(p["runs"].size(), 1u) << what;
        std::vector<double> medians, slowest, throughput;
        for (const json& run : p["runs"]) {
            ASSERT_EQ(run["threads"].size(), k) << what;
            // As the contention study's, without its fairness and times, with each word's place and value.
            EXPECT_EQ(members_of(run), (std::set<std::string>{"repeat", "window_ns", "window_ops", "throughput_ops",
                                                               "all_running", "threads"}))
                << what;
            const double window = run["window_ns"].get<double>();
            EXPECT_GE(window, 5e6) << what;
            uint64_t ops = 0;
            std::vector<double> ns;
            for (const json& t : run["threads"]) {
                EXPECT_EQ(members_of(t), (std::set<std::string>{"core", "offset", "ops", "window_ops", "ns_per_op",
                                                                 "word"}))
                    << what;
                const uint64_t in_window = t["window_ops"].get<uint64_t>();
                ASSERT_GT(in_window, 0u) << what;
                EXPECT_LE(in_window, t["ops"].get<uint64_t>()) << what;
                EXPECT_DOUBLE_EQ(t["ns_per_op"].get<double>(), window / static_cast<double>(in_window)) << what;
                ns.push_back(window / static_cast<double>(in_window));
                ops += in_window;
                if (p["layout"] != "one_word") {
                    EXPECT_EQ(t["word"], t["ops"]) << what << ": a word of its own holds its thread's operations";
                }
            }
            EXPECT_EQ(run["window_ops"].get<uint64_t>(), ops) << what;
            medians.push_back(median(ns));
            slowest.push_back(*std::max_element(ns.begin(), ns.end()));
            throughput.push_back(static_cast<double>(ops) / (window * 1e-9));

            const std::vector<size_t> offsets = offsets_of(run);
            const std::set<size_t> words(offsets.begin(), offsets.end());
            if (p["layout"] == "own_line") {
                EXPECT_EQ(lines_of(offsets), k) << what << ": a line each";
            }
            if (p["layout"] == "one_line") {
                EXPECT_EQ(lines_of(offsets), 1u) << what << ": packed in one line";
                EXPECT_EQ(words.size(), k) << what << ": a word each";
            }
            if (p["layout"] == "one_word") {
                EXPECT_EQ(words.size(), 1u) << what << ": one word for all";
            }
        }
        const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::abs(b); };
        EXPECT_TRUE(near(p["ns_per_op"]["median"], median(medians))) << what;
        EXPECT_TRUE(near(p["slowest_ns"]["max"], *std::max_element(slowest.begin(), slowest.end()))) << what;
        EXPECT_TRUE(near(p["throughput_ops"]["min"], *std::min_element(throughput.begin(), throughput.end()))) << what;
        EXPECT_TRUE(near(p["throughput_ops"]["median"], median(throughput))) << what;
    }
    // The headline leads the findings, and every operation has its line.
    ASSERT_EQ(part.findings.size(), 4u);
    EXPECT_EQ(part.settings.threads, threads);
}

}  // namespace

namespace {

// Where the caches split the chosen cores, each count is measured near and far, on the cores the
// placement names, and the findings say which is which.
TEST(counters_measured, near_and_far_points_run_on_the_cores_their_placement_names)
{
    const std::vector<int> allowed = allowed_cores();
    if (allowed.size() < 3)
        GTEST_SKIP() << "needs three allowed cores, this process may run on " << allowed.size();
    const std::vector<int> cores(allowed.begin(), allowed.begin() + 3);
    conditions_t machine;
    machine.caches = {{3, "unified", 1 << 20, {{cores[0]}, {cores[1], cores[2]}}}};
    zarnith_settings_t s;
    s.target_ms = 5;
    s.repeats = 1;
    const counters_part_t part = measure_counters(cores, {2}, machine, s, 3, true);
    EXPECT_EQ(part.settings.placements, (std::vector<std::string>{"near", "far"}));
    // The groups near and far came from are recorded with them.
    ASSERT_TRUE(part.settings.groups);
    EXPECT_EQ(part.settings.groups->groups, (std::vector<std::vector<int>>{{cores[0]}, {cores[1], cores[2]}}));
    std::set<std::string> placements;
    for (const counter_point_t& p : part.points) {
        placements.insert(p.placement);
        EXPECT_EQ(p.cores, p.placement == "near" ? (std::vector<int>{cores[1], cores[2]})
                                                 : (std::vector<int>{cores[0], cores[1]}))
            << p.placement;
    }
    EXPECT_EQ(placements, (std::set<std::string>{"near", "far"}));
    const std::string findings = json(part.findings).dump();
    EXPECT_NE(findings.find("inside one last-level cache"), std::string::npos) << findings;
    EXPECT_NE(findings.find("spread over the last-level caches"), std::string::npos) << findings;
}

}  // namespace
