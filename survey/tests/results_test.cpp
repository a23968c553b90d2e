// The typed results are the schema: a stored study read and written again keeps what it holds,
// and what was written reads back the same.
#include <gtest/gtest.h>

#include "contention_result.h"
#include "document.h"
#include "hooks_result.h"
#include "pairs_result.h"
#include "sharing_result.h"
#include "study_result.h"

using namespace survey;
using nlohmann::json;

namespace {

// Returns a reference into the one parsed document, which the tests share. It is const, so a test
// that wants to damage a study must first copy it into a json of its own. The name has to exist in
// the file: looking up a missing key in a const json is undefined behaviour in nlohmann::json.
const json& small_study(const std::string& name)
{
    // Parsed at the first call and kept until the program ends, so references and pointers to its
    // studies stay good across tests.
    static const json document = read_document(std::string(SURVEY_TEST_DATA) + "/survey_small.json");
    return document["studies"][name];
}

// `read` is one of the strict readers, and the type it returns picks the matching to_json. The
// whole-object comparison is between two written forms, while the stored study is compared only on
// the seven keys listed below.
template <typename Read>
void expect_round_trip(const std::string& name, Read read)
{
    const json& stored = small_study(name);
    // The place pairs the value with the path that the reader's errors are to name.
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
}

TEST(results, the_members_of_each_study_keep_their_values)
{
    const json& pairs = small_study("pairs");
    const pairs_result p = pairs_from_json({&pairs, "pairs"});
    // Both are dereferenced or written out below, so the test has to stop here if either is empty.
    ASSERT_TRUE(p.groups && p.matrix);
    EXPECT_EQ(p.groups->order, (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(to_json(p)["matrix"], pairs["matrix"]);
    EXPECT_EQ(to_json(p)["repeats"], pairs["repeats"]);

    const json& contention = small_study("contention");
    const json points = to_json(contention_from_json({&contention, "contention"}))["points"];
    // Equal sizes first, because the loop indexes both arrays with the same i and a const json
    // must not be indexed past its end.
    ASSERT_EQ(points.size(), contention["points"].size());
    for (size_t i = 0; i < points.size(); ++i)
        for (const char* key : {"kernel", "size", "writers", "ns_per_op", "fairness", "throughput_ops", "unstable"})
            EXPECT_EQ(points[i][key], contention["points"][i][key]) << "points[" << i << "]." << key;

    const json& sharing = small_study("sharing");
    const sharing_result s = sharing_from_json({&sharing, "sharing"});
    ASSERT_FALSE(s.points.empty());
    EXPECT_FALSE(s.points[0].writer_ns) << "a control has no writer: null stays empty";
    // Point 1 is used here because point 0 is the control, whose writer figure was just seen to be
    // empty.
    EXPECT_EQ(to_json(s)["points"][1]["readers_ratio"], sharing["points"][1]["readers_ratio"]);
}

TEST(results, the_schedule_of_the_pairs_reads_back_whole)
{
    pairs_result p = pairs_from_json({&small_study("pairs"), "pairs"});
    // Filled by position, so a member added or moved in pairs_schedule_t shifts the values after
    // it. The named checks below catch some of that: 255, the third value of the model row, must
    // come out as "rounds".
    pairs_schedule_t s{"concurrent", false, 2, 3, {}, "checked", 0.5, 0.17, {{256, 32640, 255, 9.5, 0.1}}};
    s.checks.push_back({2, {{0, 1, {30, 31}, {30.5, 32}, 1.01, false}}, {1.01, 1.0, 1.02}, 0, 0.01, 0.012, 1.7, true, true});
    p.schedule = s;
    const json written = to_json(p);
    EXPECT_EQ(to_json(pairs_from_json({&written, "pairs"})), written);
    // The pair was given two lists in a row, {30, 31} and {30.5, 32}. The second must be written
    // under this key, which a round trip alone would not show if both directions swapped them.
    EXPECT_EQ(written["schedule"]["checks"][0]["pairs"][0]["in_round_ns"], json::array({30.5, 32}));
    EXPECT_EQ(written["schedule"]["model"][0]["rounds"], 255);
    // The writers' tolerant reading keeps a schedule that reads whole, and drops a broken one.
    EXPECT_EQ(pairs_from_partial_json(written).schedule->round_size, 2);
    json broken = written;
    // One member of the wrong type is enough to lose the whole schedule: unlike the matrix and the
    // groups of a damaged study, it is not kept in part.
    broken["schedule"]["round_size"] = "two";
    EXPECT_FALSE(pairs_from_partial_json(broken).schedule);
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
    // The first five members after the fault's name are what pairs_layout is given, and the last
    // three what it must return. A boundary is the position in the order where the next group
    // starts: {0, 2} and {1, 3} shown as 0, 2, 1, 3 give the single boundary 2.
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
        // The cores are 0 to 3 in each case, so a group order that is not a permutation of these
        // four falls back to 0, 1, 2, 3.
        const pairs_layout_t l = pairs_layout({0, 1, 2, 3}, c.group_order, c.groups, c.inferred, c.consistent);
        EXPECT_EQ(l.order, c.order) << c.fault;
        EXPECT_EQ(l.boundaries, c.boundaries) << c.fault;
        EXPECT_EQ(l.grouping, c.grouping) << c.fault;
    }
    // A file written before the layout was recorded gets the same one from its groups.
    json pairs = small_study("pairs");
    // The stored groups {0, 2} and {1, 3} lead to the same order and boundary as the first case
    // above.
    const pairs_layout_t derived = pairs_layout_of(pairs_from_partial_json(pairs));
    EXPECT_EQ(derived.order, (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(derived.boundaries, (std::vector<int>{2}));
    // Reversed on purpose: the groups would give 0, 2, 1, 3, so this order can only come from the
    // recorded layout.
    pairs["groups"]["display_order"] = {3, 2, 1, 0};
    pairs["groups"]["boundaries"] = json::array();
    pairs["groups"]["grouping"] = "none";
    EXPECT_EQ(pairs_layout_of(pairs_from_partial_json(pairs)).order, (std::vector<int>{3, 2, 1, 0})) << "a recorded layout is the one shown";
}

// The writers' reading of a study object that the reader of saved files refuses: each damaged part
// is passed over alone, and everything else is still there.
TEST(results, a_partial_pairs_study_keeps_what_reads_whole)
{
    // Each edit below damages a different part, so that a reader which drops too much shows up in
    // the part next to it.
    json pairs = small_study("pairs");
    pairs["matrix"]["figure_ns"] = {{nullptr, 5.0}, {"five"}};  // ragged, a cell of text
    pairs["groups"]["threshold_ns"] = "wide";
    pairs["groups"].erase("inferred");
    pairs["groups"]["order"] = {2, "x", 0};
    pairs["repeats"][0]["pairs"][0].erase("min_ns");
    pairs["findings"] = {"kept", 3};
    // Makes sure that the strict reader does refuse this object; otherwise the tolerant reading
    // below would prove nothing.
    EXPECT_THROW(pairs_from_json({&pairs, "pairs"}), document_error);

    const pairs_result r = pairs_from_partial_json(pairs);
    ASSERT_TRUE(r.matrix && r.groups);
    EXPECT_EQ(r.matrix->cores, (std::vector<int>{0, 1, 2, 3}));
    // The text cell becomes an empty one and keeps its position, and the short row is not padded
    // to the length of the first.
    EXPECT_EQ(r.matrix->figure_ns, (ns_matrix_t{{std::nullopt, 5.0}, {std::nullopt}})) << "rows as they are";
    EXPECT_EQ(r.matrix->median_ns.size(), 4u) << "a damaged matrix took its neighbours with it";
    EXPECT_FALSE(r.groups->threshold_ns);
    EXPECT_TRUE(r.groups->inferred) << "a group flag that does not say false holds, as the writers always read it";
    // The text between the two numbers is skipped and the others close up in their order, unlike a
    // matrix cell, which leaves a gap.
    EXPECT_EQ(r.groups->order, (std::vector<int>{2, 0}));
    EXPECT_EQ(r.groups->groups.size(), 2u) << "one bad member of the groups dropped the others";
    EXPECT_FALSE(r.groups->has_levels) << "an older file without levels reads as one";
    ASSERT_EQ(r.repeats.size(), 1u);
    // The pair that lost its min_ns still counts, and the next check finds its median untouched.
    EXPECT_EQ(r.repeats[0].pairs.size(), pairs["repeats"][0]["pairs"].size());
    EXPECT_EQ(r.repeats[0].pairs[0].median_ns, pairs["repeats"][0]["pairs"][0]["median_ns"].get<double>());
    EXPECT_EQ(r.common.findings, (std::vector<std::string>{"kept"}));
    EXPECT_EQ(r.common.summary, pairs["summary"].get<std::string>());
    EXPECT_NO_THROW(pairs_from_partial_json(json("not a study")));
}

// The same for the studies that drive the instrument: a point without its place (kernel, size and
// writers; a thread count) is none, a spread keeps the numbers it has, a damaged list member goes
// alone, and an older sharing file still has its two controls.
TEST(results, partial_instrument_studies_keep_what_reads_whole)
{
    json contention = small_study("contention");
    // Without its writer count the first point is dropped, so points[0] of the result is points[1]
    // of the file. That is why the damaged spread is put into points[1].
    contention["points"][0].erase("writers");
    contention["points"][1]["ns_per_op"] = {{"median", 4.5}, {"min", "low"}};
    contention["kernels"][0].erase("label");
    // One whole failure and a bare number: the number is dropped and the failure keeps its
    // command.
    contention["failures"] = {{{"key", "k"}, {"kind", "failed"}, {"message", "m"}, {"command", {"x"}}}, 7};
    EXPECT_THROW(contention_from_json({&contention, "contention"}), document_error);
    const contention_result c = contention_from_partial_json(contention);
    EXPECT_EQ(c.points.size(), contention["points"].size() - 1) << "a point without its writer count was kept";
    EXPECT_EQ(c.points[0].ns_per_op.median, 4.5);
    EXPECT_FALSE(c.points[0].ns_per_op.min) << "a spread's text became a number";
    EXPECT_EQ(c.kernels[0].label, contention["kernels"][0]["name"].get<std::string>()) << "a kernel without a label";
    ASSERT_EQ(c.instrument.failures.size(), 1u);
    EXPECT_EQ(c.instrument.failures[0].command, (std::vector<std::string>{"x"}));

    json sharing = small_study("sharing");
    sharing["points"][0]["readers_ratio"] = "high";
    sharing["points"][0]["readers_by_share"] = {{"line", {{"median", 2.0}, {"ratio", 1.5}}}, {"none", 3}};
    const sharing_result s = sharing_from_partial_json(sharing);
    EXPECT_EQ(s.controls, (std::vector<std::string>{"control", "writer_alone"})) << "an older file's controls";
    ASSERT_EQ(s.points.size(), sharing["points"].size());
    EXPECT_FALSE(s.points[0].readers_ratio);
    // The share has neither min nor max, yet its median and ratio are read.
    EXPECT_EQ(s.points[0].readers_by_share.at("line").ratio, 1.5);
    // at() throws for a missing key, so this also shows that the entry itself was kept.
    EXPECT_FALSE(s.points[0].readers_by_share.at("none").ns.median) << "a share that is no object is counted, empty";
    sharing["controls"] = {"control"};
    // A recorded list wins over the default pair, even when it is shorter.
    EXPECT_EQ(sharing_from_partial_json(sharing).controls, (std::vector<std::string>{"control"}));

    json hooks = small_study("hooks");
    // The same shift as with the contention points: point 0 goes, and h.points[0] below is the
    // file's point 1 with its single number.
    hooks["points"][0]["threads"] = "two";
    hooks["points"][1]["with_ns"] = 3.0;  // an older file's single number
    const hooks_result h = hooks_from_partial_json(hooks);
    EXPECT_EQ(h.points.size(), hooks["points"].size() - 1) << "a point without its thread count was kept";
    EXPECT_FALSE(h.points[0].with_ns.median) << "the writers show an older single number as none";
    EXPECT_EQ(h.common.summary, hooks["summary"].get<std::string>());

    for (const json& gone : {json("not a study"), json(nullptr)}) {
        EXPECT_NO_THROW(contention_from_partial_json(gone));
        // With nothing to read, the two default controls are still filled in, while the hooks
        // study simply has no points.
        EXPECT_EQ(sharing_from_partial_json(gone).controls.size(), 2u);
        EXPECT_TRUE(hooks_from_partial_json(gone).points.empty());
    }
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
