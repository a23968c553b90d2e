// The typed results are the schema: a stored study read and written again keeps what it holds,
// and what was written reads back the same.
#include <gtest/gtest.h>

#include <functional>

#include "contention_result.h"
#include "document.h"
#include "test_files.h"
#include "typed.h"
#include "hooks_result.h"
#include "pairs_result.h"
#include "report.h"
#include "sharing_result.h"
#include "study_result.h"

using namespace survey;
using nlohmann::json;

namespace {

const json& small_study(const std::string& name)
{
    // As a plain tree: the program's reader keeps a map's tables packed.
    static const json document = json::parse(read_text(std::string(SURVEY_TEST_DATA) + "/survey_small.json"));
    return document["studies"][name];
}

const json& current_study(const std::string& name)
{
    static const json document = json::parse(read_text(std::string(SURVEY_TEST_DATA) + "/survey_current.json"));
    return document["studies"][name];
}

template <typename Read>
void expect_round_trip(const std::string& name, Read read, const json& (*from)(const std::string&) = small_study)
{
    const json& stored = from(name);
    const json written = to_json(read(json_place_t{&stored, "studies." + name}));
    EXPECT_EQ(to_json(read(json_place_t{&written, "again"})), written) << name << ": what was written reads back otherwise";
    // What the stored study holds of the schema comes through unchanged.
    for (const char* key : {"study", "complete", "settings", "figures", "flags", "findings", "summary"})
        EXPECT_EQ(written[key], stored[key]) << name << "." << key;
}

}  // namespace

TEST(results, every_study_reads_back_what_it_wrote)
{
    expect_round_trip("pairs", pairs_from_json);
    expect_round_trip("contention", contention_from_json);
    expect_round_trip("sharing", sharing_from_json);
    expect_round_trip("hooks", hooks_from_json);
    // Today's schema: levels, both modes, and flags with the numbers they are ranked and placed by.
    expect_round_trip("pairs", pairs_from_json, current_study);
    expect_round_trip("contention", contention_from_json, current_study);
    expect_round_trip("sharing", sharing_from_json, current_study);
    expect_round_trip("hooks", hooks_from_json, current_study);
}

TEST(results, the_members_of_each_study_keep_their_values)
{
    const json& pairs = small_study("pairs");
    const pairs_result p = pairs_from_json({&pairs, "pairs"});
    ASSERT_TRUE(p.groups && p.matrix);
    EXPECT_EQ(p.groups->order, (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(to_json(p)["matrix"], with_maps_stored_once(pairs["matrix"])) << "the map, stored once";
    EXPECT_EQ(to_json(p)["repeats"], pairs["repeats"]);

    const json& contention = small_study("contention");
    const json points = to_json(contention_from_json({&contention, "contention"}))["points"];
    ASSERT_EQ(points.size(), contention["points"].size());
    for (size_t i = 0; i < points.size(); ++i)
        for (const char* key : {"kernel", "size", "writers", "ns_per_op", "fairness", "throughput_ops", "unstable"})
            EXPECT_EQ(points[i][key], contention["points"][i][key]) << "points[" << i << "]." << key;

    const json& sharing = small_study("sharing");
    const sharing_result s = sharing_from_json({&sharing, "sharing"});
    ASSERT_FALSE(s.points.empty());
    EXPECT_FALSE(s.points[0].writer_ns) << "a control has no writer: null stays empty";
    EXPECT_EQ(to_json(s)["points"][1]["readers_ratio"], sharing["points"][1]["readers_ratio"]);

    // The counters' runs and the readers' threads, typed, are written as they were recorded.
    const json& current = current_study("sharing");
    ASSERT_TRUE(current.contains("counters"));
    const json again = to_json(sharing_from_json({&current, "sharing"}));
    EXPECT_EQ(again["counters"], current["counters"]);
    EXPECT_EQ(again["points"], current["points"]);
}

TEST(results, the_schedule_of_the_pairs_reads_back_whole)
{
    pairs_result p = pairs_from_json({&small_study("pairs"), "pairs"});
    pairs_schedule_t s{"concurrent", false, 2, 3, {}, "checked", 0.5, 0.17, {{256, 32640, 255, 9.5, std::nullopt}}, "estimated"};
    s.checks.push_back({2, {{0, 1, {30, 31}, {30.5, 32}, 1.01, false}}, {1.01, 1.0, 1.02}, 0, 0.01, 0.012, 1.7, true, true});
    p.schedule = s;
    const json written = to_json(p);
    EXPECT_EQ(to_json(pairs_from_json({&written, "pairs"})), written);
    EXPECT_EQ(written["schedule"]["checks"][0]["pairs"][0]["in_round_ns"], json::array({30.5, 32}));
    EXPECT_EQ(written["schedule"]["model"][0]["rounds"], 255);
    EXPECT_TRUE(written["schedule"]["model"][0]["concurrent_s"].is_null()) << "no estimate is written as null";
    // A broken schedule is refused where it breaks, not passed over.
    json broken = written;
    broken["schedule"]["round_size"] = "two";
    EXPECT_THROW(pairs_from_json({&broken, "pairs"}), document_error);
}

TEST(results, a_place_is_named_down_to_the_element)
{
    // A copy, since the stored study is shared with the other tests.
    json study = small_study("hooks");
    study["points"][2]["threads"] = "three";
    try {
        // The caller gives the path so far and the reader appends the rest: "studies.hooks"
        // becomes "studies.hooks.points[2].threads", with the index counted from 0.
        hooks_from_json({&study, "studies.hooks"});
        FAIL() << "a string read as a thread count";
    } catch (const document_error& e) {
        EXPECT_STREQ(e.what(), "studies.hooks.points[2].threads: expected a whole number, found a string");
    }
}

TEST(results, the_pairs_layout_is_one_for_every_writer)
{
    struct case_t {
        const char* fault;
        std::vector<int> group_order;
        std::vector<std::vector<int>> groups;
        bool inferred, consistent;
        std::vector<int> order, boundaries;
        grouping_t grouping;
    } cases[] = {
        {"groups shown as blocks", {0, 2, 1, 3}, {{0, 2}, {1, 3}}, true, true, {0, 2, 1, 3}, {2}, grouping_t::groups},
        {"an order naming a core twice is not followed", {1, 1, 0, 2}, {{0, 1, 2, 3}}, true, true, {0, 1, 2, 3}, {},
         grouping_t::groups},
        {"an order missing a core is not followed", {2, 0}, {}, false, false, {0, 1, 2, 3}, {}, grouping_t::incomplete},
        {"chained groups draw no boundaries", {0, 1, 2, 3}, {{0, 1}, {2, 3}}, true, false, {0, 1, 2, 3}, {},
         grouping_t::inconsistent},
        {"one group without a split", {0, 1, 2, 3}, {}, true, true, {0, 1, 2, 3}, {}, grouping_t::none},
    };
    for (const case_t& c : cases) {
        const pairs_layout_t l = pairs_layout({0, 1, 2, 3}, c.group_order, c.groups, c.inferred, c.consistent);
        EXPECT_EQ(l.order, c.order) << c.fault;
        EXPECT_EQ(l.boundaries, c.boundaries) << c.fault;
        EXPECT_EQ(l.grouping, c.grouping) << c.fault;
    }
    // A file written before the layout was recorded gets the same one from its groups.
    json pairs = small_study("pairs");
    const pairs_layout_t derived = pairs_layout_of(pairs_from_json({&pairs, "pairs"}));
    EXPECT_EQ(derived.order, (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(derived.boundaries, (std::vector<int>{2}));
    pairs["groups"]["display_order"] = {3, 2, 1, 0};
    pairs["groups"]["boundaries"] = json::array();
    pairs["groups"]["grouping"] = "none";
    EXPECT_EQ(pairs_layout_of(pairs_from_json({&pairs, "pairs"})).order, (std::vector<int>{3, 2, 1, 0})) << "a recorded layout is the one shown";
}

// A damaged study object is refused whole, naming where it breaks: no writer is given a study
// with parts quietly left out. Each damage alone is enough.
TEST(results, a_damaged_study_is_refused_at_the_member_that_breaks)
{
    struct case_t {
        const char* study;
        std::function<void(json&)> damage;
        const char* place;  // the start of the message
        const json& (*from)(const std::string&) = small_study;
    };
    const std::vector<case_t> cases = {
        {"pairs", [](json& j) { j["matrix"]["figure_ns"] = {{nullptr, 5.0}, {"five"}}; }, "pairs.matrix.figure_ns"},
        {"pairs", [](json& j) { j["groups"]["threshold_ns"] = "wide"; }, "pairs.groups.threshold_ns"},
        {"pairs", [](json& j) { j["groups"]["order"] = {2, "x", 0}; }, "pairs.groups.order[1]"},
        {"pairs", [](json& j) { j["repeats"][0]["pairs"][0].erase("min_ns"); }, "pairs.repeats[0].pairs[0]"},
        {"pairs", [](json& j) { j["findings"] = {"kept", 3}; }, "pairs.findings[1]"},
        {"contention", [](json& j) { j["points"][0].erase("writers"); }, "contention.points[0]"},
        {"contention", [](json& j) { j["points"][1]["ns_per_op"] = {{"median", 4.5}, {"min", "low"}}; },
         "contention.points[1].ns_per_op"},
        {"contention", [](json& j) { j["kernels"][0].erase("label"); }, "contention.kernels[0]"},
        {"contention", [](json& j) { j["failures"] = {7}; }, "contention.failures[0]"},
        {"sharing", [](json& j) { j["points"][0]["readers_ratio"] = "high"; }, "sharing.points[0].readers_ratio"},
        {"hooks", [](json& j) { j["points"][0]["threads"] = "two"; }, "hooks.points[0].threads"},
        {"contention", [](json& j) { j["settings"]["repeats"] = "five"; }, "contention.settings.repeats"},
        {"contention", [](json& j) { j["settings"]["placement"]["first"] = "zero"; }, "contention.settings.placement.first"},
        {"contention", [](json& j) { j["settings"]["threads"] = {1, "two"}; }, "contention.settings.threads[1]"},
        {"contention", [](json& j) { j["settings"]["method"] = 3; }, "contention.settings.method"},
        {"sharing", [](json& j) { j["settings"]["sizes"] = {{"l1", "big"}}; }, "sharing.settings.sizes.l1"},
        {"sharing", [](json& j) { j["settings"]["counters"] = {{"groups", {{"from", "llc"}}}}; },
         "sharing.settings.counters.groups.groups"},
        {"hooks", [](json& j) { j["settings"]["bytes"] = "one"; }, "hooks.settings.bytes"},
        {"hooks", [](json& j) { j["settings"]["seed"] = -4; }, "hooks.settings.seed"},
        {"sharing", [](json& j) { j["counters"][0]["runs"][0]["threads"][1].erase("ns_per_op"); },
         "sharing.counters[0].runs[0].threads[1]", current_study},
        {"sharing", [](json& j) { j["counters"][0]["runs"][0]["throughput_ops"] = "fast"; },
         "sharing.counters[0].runs[0].throughput_ops", current_study},
        {"sharing", [](json& j) { j["points"][1]["threads"][0]["shares"] = 2; }, "sharing.points[1].threads[0].shares",
         current_study},
        // The numbers a flag is ranked and placed by.
        {"contention", [](json& j) { j["flags"] = {{{"kind", "unstable"}, {"text", "k: wide"}, {"spread", "wide"}}}; },
         "contention.flags[0].spread"},
        {"pairs", [](json& j) { j["flags"] = {{{"kind", "unstable_pair"}, {"text", "0-1"}, {"a", 0}, {"b", 1.5}}}; },
         "pairs.flags[0].b"},
    };
    for (const case_t& c : cases) {
        json study = c.from(c.study);
        c.damage(study);
        try {
            read_study(c.study, {&study, c.study});
            ADD_FAILURE() << c.place << ": the damaged study was read";
        } catch (const document_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.place, 0), 0u) << e.what();
        }
    }
    for (const json& gone : {json("not a study"), json(nullptr)})
        EXPECT_THROW(read_study("hooks", {&gone, "hooks"}), document_error);
}

// Older files read as they always did: a sharing study that names no controls has the two it
// always had, and an older hooks file's single number (of no known kind) is no spread.
TEST(results, older_files_read_as_they_always_did)
{
    json sharing = small_study("sharing");
    ASSERT_FALSE(sharing.contains("controls"));
    EXPECT_EQ(sharing_from_json({&sharing, "sharing"}).controls, (std::vector<std::string>{"control", "writer_alone"}));
    sharing["controls"] = {"control"};
    EXPECT_EQ(sharing_from_json({&sharing, "sharing"}).controls, (std::vector<std::string>{"control"}));

    json hooks = small_study("hooks");
    hooks["points"][1]["with_ns"] = 3.0;
    const hooks_result h = hooks_from_json({&hooks, "hooks"});
    EXPECT_FALSE(h.points[1].with_ns.median);
    EXPECT_FALSE(h.points[1].with_ns.max);
    hooks["points"][1]["with_ns"] = "three";
    EXPECT_THROW(hooks_from_json({&hooks, "hooks"}), document_error);
}

// The typed settings are what the study wrote: made into JSON again they are the object it
// recorded, member for member, so that what the study records and what its writers read agree.
TEST(results, typed_settings_give_back_the_settings_recorded)
{
    const json& contention = current_study("contention");
    EXPECT_EQ(to_json(contention_from_json({&contention, "contention"}).settings), contention["settings"]);
    const json& sharing = current_study("sharing");
    const sharing_result s = sharing_from_json({&sharing, "sharing"});
    ASSERT_TRUE(s.settings.counters);
    EXPECT_EQ(to_json(s.settings), sharing["settings"]);
    const json& hooks = current_study("hooks");
    EXPECT_EQ(to_json(hooks_from_json({&hooks, "hooks"}).settings), hooks["settings"]);

    // Near and far record their groups; sharing writes its sizes only where some were chosen.
    contention_recorded_t placed;
    placed.groups = groups_recorded_t{"last-level cache", {{0, 1}, {2, 3}}};
    const json written = to_json(placed);
    EXPECT_EQ(written["groups"], json({{"from", "last-level cache"}, {"groups", {{0, 1}, {2, 3}}}}));
    json study = contention;
    study["settings"] = written;
    const contention_result read = contention_from_json({&study, "contention"});
    ASSERT_TRUE(read.settings.groups);
    EXPECT_EQ(read.settings.groups->groups, placed.groups->groups);
    EXPECT_FALSE(to_json(sharing_recorded_t{}).contains("sizes"));
}

// Settings an older file lacks read as the writers have always taken them: the writer counts 1 to
// max_writers, the cores as given, no method, no sweep size; a study with no settings at all reads.
TEST(results, settings_an_older_file_lacks_read_as_absent)
{
    const json& contention = small_study("contention");
    const contention_result c = contention_from_json({&contention, "contention"});
    EXPECT_FALSE(c.settings.method);
    EXPECT_FALSE(c.settings.threads);
    EXPECT_EQ(contention_counts(c), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(contention_placements(c), (std::vector<std::string>{"as_given"}));
    ASSERT_TRUE(c.settings.run.placement);
    EXPECT_TRUE(c.settings.run.placement->cores.empty()) << "a placement without cores names none";
    EXPECT_EQ(c.settings.run.seed, 99u);

    const json& sharing = small_study("sharing");
    const sharing_result s = sharing_from_json({&sharing, "sharing"});
    EXPECT_FALSE(s.settings.run.placement);
    EXPECT_EQ(s.settings.readers, 2);
    EXPECT_FALSE(s.settings.counters);

    json hooks = small_study("hooks");
    EXPECT_FALSE(hooks_from_json({&hooks, "hooks"}).settings.bytes);
    hooks.erase("settings");
    const hooks_result h = hooks_from_json({&hooks, "hooks"});
    EXPECT_EQ(h.settings.run.repeats, 0);
    EXPECT_TRUE(h.common.settings.empty());
}

// A finding states a difference only where the two ranges [min, max] are apart: touching at an
// end is overlapping, and a figure without a range differs from nothing.
TEST(results, ranges_are_apart_only_where_neither_reaches_the_other)
{
    struct ranges_case_t {
        const char* what;
        // A spread is written figure, min, max: {2, 1, 3} is a figure of 2 in the range 1 to 3.
        // Only the ranges decide. {2, 1, 4} and {5, 4, 6} both hold 4, so they are not apart
        // although their figures differ.
        spread_t a, b;
        bool apart;
    };
    const ranges_case_t cases[] = {
        {"apart, a below", {2, 1, 3}, {5, 4, 6}, true},
        {"apart, a above", {5, 4, 6}, {2, 1, 3}, true},
        {"touching at a's max", {2, 1, 4}, {5, 4, 6}, false},
        {"touching at a's min", {5, 4, 6}, {2, 1, 4}, false},
        {"overlapping", {3, 1, 5}, {5, 4, 6}, false},
        {"nested", {5, 1, 9}, {4, 3, 6}, false},
        {"a point inside a range", {4, 4, 4}, {5, 3, 6}, false},
        {"a point at a range's end", {6, 6, 6}, {5, 3, 6}, false},
        {"a point beside a range", {7, 7, 7}, {5, 3, 6}, true},
        {"two equal points", {4, 4, 4}, {4, 4, 4}, false},
        {"two points apart", {4, 4, 4}, {5, 5, 5}, true},
        {"a figure without a range", {4, std::nullopt, std::nullopt}, {9, 9, 9}, false},
        {"nothing measured", {}, {9, 9, 9}, false},
    };
    for (const ranges_case_t& c : cases) {
        EXPECT_EQ(ranges_apart(c.a, c.b), c.apart) << c.what;
        // The answer must not depend on which figure is named first, so each case is asked both
        // ways.
        EXPECT_EQ(ranges_apart(c.b, c.a), c.apart) << c.what << ", the other way round";
    }
}
