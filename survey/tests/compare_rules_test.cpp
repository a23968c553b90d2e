// The rules of compare through documents made for them: which changes are the largest and how many of one study they take, and what makes two documents one machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compare.h"
#include "document.h"
#include "typed.h"

using nlohmann::json;

namespace {

const std::string file_a = std::string(SURVEY_TEST_DATA) + "/compare_a.json";

json compared(const json& a, const json& b)
{
    return survey::compare_documents(survey::typed_document(a), survey::typed_document(b), "a", "b");
}

json figure(const std::string& key, double median, double min, double max, const char* better)
{
    return {{"key", key}, {"label", key}, {"unit", "ns"}, {"median", median}, {"min", min}, {"max", max}, {"better", better}};
}

// A document of two studies, contention and sharing, holding these figures.
json document_of(const json& contention, const json& sharing)
{
    json doc = survey::read_document(file_a).json;
    doc["studies"].erase("pairs");
    doc["studies"]["contention"]["figures"] = contention;
    doc["studies"]["sharing"] = {
        {"study", "sharing"}, {"complete", true}, {"settings", {{"cores", {0, 1, 2, 3}}}}, {"figures", sharing}};
    return doc;
}

std::vector<std::string> largest_keys(const json& comparison)
{
    std::vector<std::string> keys;
    for (const json& r : comparison["largest"])
        keys.push_back(r["study"].get<std::string>() + ":" + r["key"].get<std::string>());
    return keys;
}

}  // namespace

// The largest changes are the ranges lying farthest apart, not the medians: two figures five times
// apart whose ranges nearly touch give way to eight whose narrow ranges lie twice apart.
TEST(compare_rules, the_largest_changes_are_the_ranges_farthest_apart)
{
    json before = json::array(), after = json::array();
    for (int i = 0; i < 8; ++i) {
        before.push_back(figure("narrow" + std::to_string(i), 10, 9.9, 10.1, "lower"));
        after.push_back(figure("narrow" + std::to_string(i), 20 + i, 19.9 + i, 20.1 + i, "lower"));
    }
    for (int i = 0; i < 2; ++i) {
        before.push_back(figure("wide" + std::to_string(i), 10, 1, 10.5, "lower"));
        after.push_back(figure("wide" + std::to_string(i), 50, 11, 60, "lower"));
    }
    const std::vector<std::string> keys = largest_keys(compared(document_of(before, json::array()), document_of(after, json::array())));
    ASSERT_EQ(keys.size(), 8u);
    for (const std::string& k : keys)
        EXPECT_EQ(k.find("wide"), std::string::npos) << testing::PrintToString(keys);
}

// At most three of one study while another has some to show, the rest filled by the largest: of
// twelve large contention changes and six smaller sharing ones, eight places take five and three.
TEST(compare_rules, one_study_takes_at_most_three_places_while_others_have_changes)
{
    json contention_a = json::array(), contention_b = json::array(), sharing_a = json::array(), sharing_b = json::array();
    for (int i = 0; i < 12; ++i) {
        contention_a.push_back(figure("c" + std::to_string(i), 10, 9.9, 10.1, "lower"));
        contention_b.push_back(figure("c" + std::to_string(i), 100 + i, 99 + i, 101 + i, "lower"));
    }
    for (int i = 0; i < 6; ++i) {
        sharing_a.push_back(figure("s" + std::to_string(i), 10, 9.9, 10.1, "lower"));
        sharing_b.push_back(figure("s" + std::to_string(i), 20 + i, 19.9 + i, 20.1 + i, "lower"));
    }
    const std::vector<std::string> keys =
        largest_keys(compared(document_of(contention_a, sharing_a), document_of(contention_b, sharing_b)));
    ASSERT_EQ(keys.size(), 8u);
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.rfind("sharing:", 0) == 0; }), 3)
        << testing::PrintToString(keys);
}

// One machine has the same processor and online CPUs; the cores a run was allowed are no part of
// what the machine is.
TEST(compare_rules, a_machine_is_its_processor_and_online_cpus_not_the_allowed_ones)
{
    const struct {
        std::vector<int> online_b, allowed_b;
        bool same;
    } cases[] = {
        {{0, 1, 2, 3}, {0, 1, 2, 3}, true},
        {{0, 1, 2, 3}, {2, 3}, true},
        {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3}, false},
    };
    json a = survey::read_document(file_a).json;
    a["conditions"]["online"] = {0, 1, 2, 3};
    a["conditions"]["allowed"] = {0, 1, 2, 3};
    for (const auto& c : cases) {
        json b = a;
        b["conditions"]["online"] = c.online_b;
        b["conditions"]["allowed"] = c.allowed_b;
        const json machines = compared(a, b)["machines"];
        EXPECT_EQ(machines["same"].get<bool>(), c.same) << machines;
    }
}
