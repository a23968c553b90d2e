/*
 * Checks how the conditions of a machine are read, saved as JSON, printed as text and turned into
 * groups of cores. Tests that call read_conditions run on whatever host executes them, so they
 * assert relations between fields rather than fixed values. The others build a conditions_t by
 * hand and compare exact results. The JSON and text tests share the machine made by distinctive(),
 * so a change to one of its values must be carried into the expected strings and numbers further
 * down.
 */
#include "conditions.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "survey_error.h"

using namespace survey;

// Found by the vector comparisons of the standard library through the type's namespace.
namespace survey {
// Order counts here: the groups in shared_by and the cores within a group must come in the same
// sequence, so {0, 4} and {4, 0} differ.
bool operator==(const cache_t& a, const cache_t& b)
{
    return a.level == b.level && a.kind == b.kind && a.size == b.size && a.shared_by == b.shared_by;
}
}  // namespace survey

namespace {

// Checks the shape of the whole string, not the calendar. The colon in the zone offset is
// optional, so both "+0130" and "+01:30" match, while a trailing "Z" or fractions of a second do
// not.
bool is_local_iso_time(const std::string& s)
{
    // Static, so that the pattern is compiled once and not on each call.
    static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:?\d{2})");
    return std::regex_match(s, pattern);
}

// A linear search, so the list need not be sorted.
bool contains(const std::vector<int>& set, int core)
{
    return std::find(set.begin(), set.end(), core) != set.end();
}

// A machine unlike this one, with a different value in every field.
conditions_t distinctive()
{
    conditions_t c;
    c.cpu_model = "Quartz 9000 @ 4.70GHz";
    // Core 8 is missing on purpose: the gap makes the text form break its range, giving "0-7,9"
    // with a count of 9.
    c.online = {0, 1, 2, 3, 4, 5, 6, 7, 9};
    c.allowed = {1, 2, 3, 9};
    // Core 9 has no partner and is therefore in no sibling group, as on a machine that mixes cores
    // of one and two threads.
    c.smt_siblings = {{0, 4}, {1, 5}, {2, 6}, {3, 7}};
    // Sizes are in bytes, so 1536 << 10 is 1572864. Core 9 has an L2 to itself, which gives that
    // level groups of unequal size, and it belongs to no L3 at all.
    c.caches = {
        {1, "data", 48 << 10, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {9}}},
        {1, "instruction", 64 << 10, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {9}}},
        {2, "unified", 1536 << 10, {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {9}}},
        {3, "unified", 32u << 20, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
    };
    c.numa_nodes = {{0, 1, 2, 3}, {4, 5, 6, 7, 9}};
    c.frequency_driver = "amd-pstate-epp";
    c.governor = "powersave";
    c.hypervisor = "Xen";
    c.kernel_release = "6.9.1-quartz";
    c.load_start = {0.25, 1.5, 2.75};
    // 3.125 and 5.875 are exact in binary and lie halfway between two values of two decimals.
    // Printed with two decimals they round to the even digit, hence 3.12 and 5.88 in the text
    // test.
    c.load_end = {3.125, 4.5, 5.875};
    c.version = "v0.4-17-gdeadbee";
    c.compiler = "GNU 12.9.1";
    c.started_at = "2031-02-03T04:05:06+0130";
    c.ended_at = "2031-02-03T05:06:07+0130";
    // One share below the warning's limit of 0.1, two above it and one that is unknown, so that
    // the warning has to pick out cores 2 and 9.
    c.other_work = {{1, 0.02}, {2, 0.97}, {3, std::nullopt}, {9, 0.4}};
    return c;
}

// Compares field by field, so that a failure names the field that was lost. A new field of
// conditions_t needs a line here, or the round trip will not notice it.
void expect_same(const conditions_t& a, const conditions_t& b)
{
    EXPECT_EQ(a.cpu_model, b.cpu_model);
    EXPECT_EQ(a.online, b.online);
    EXPECT_EQ(a.allowed, b.allowed);
    EXPECT_EQ(a.smt_siblings, b.smt_siblings);
    // The comparison of the lists below can only report false; the sizes tell whether an entry
    // went missing.
    EXPECT_EQ(a.caches.size(), b.caches.size());
    EXPECT_TRUE(a.caches == b.caches);
    EXPECT_EQ(a.numa_nodes, b.numa_nodes);
    EXPECT_EQ(a.frequency_driver, b.frequency_driver);
    EXPECT_EQ(a.governor, b.governor);
    EXPECT_EQ(a.hypervisor, b.hypervisor);
    EXPECT_EQ(a.kernel_release, b.kernel_release);
    // EXPECT_EQ on doubles is exact, so the load averages have to survive the JSON text to the
    // last bit.
    EXPECT_EQ(a.load_start, b.load_start);
    EXPECT_EQ(a.load_end, b.load_end);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.compiler, b.compiler);
    EXPECT_EQ(a.started_at, b.started_at);
    EXPECT_EQ(a.ended_at, b.ended_at);
    // An assertion, since the loop indexes both lists by the length of the first.
    ASSERT_EQ(a.other_work.size(), b.other_work.size());
    for (size_t i = 0; i < a.other_work.size(); ++i) {
        EXPECT_EQ(a.other_work[i].core, b.other_work[i].core);
        EXPECT_EQ(a.other_work[i].share, b.other_work[i].share);
    }
}

// The line of `text` that starts with `label`, or empty.
std::string line_of(const std::string& text, const std::string& label)
{
    // rfind with position 0 can match at the start of the line only, so a label further inside a
    // line does not count. The first matching line wins.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(label, 0) == 0)
            return line;
    return "";
}

} // namespace

// Holds for any host the tests run on: lists of cores are checked against the online ones, and
// values against what a real machine must have.
TEST(conditions, this_machine)
{
    const conditions_t c = read_conditions();

    ASSERT_FALSE(c.online.empty());
    // The system's own count of online processors is an independent source to hold the list
    // against.
    EXPECT_EQ(static_cast<long>(c.online.size()), sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_TRUE(std::is_sorted(c.online.begin(), c.online.end()));
    EXPECT_FALSE(c.allowed.empty());
    for (int core : c.allowed)
        EXPECT_TRUE(contains(c.online, core)) << "allowed core " << core << " is not online";

    EXPECT_GT(data_cache_size(c, 1), 0u);
    // The size alone would not prove the kind: data_cache_size also accepts unified caches, as the
    // test of the last level shows.
    EXPECT_TRUE(std::any_of(c.caches.begin(), c.caches.end(),
                            [](const cache_t& k) { return k.level == 1 && k.kind == "data"; }));
    for (const auto& cache : c.caches) {
        // Names the cache in the message of any failure within this turn of the loop.
        SCOPED_TRACE("L" + std::to_string(cache.level) + " " + cache.kind);
        EXPECT_TRUE(cache.kind == "data" || cache.kind == "instruction" || cache.kind == "unified");
        EXPECT_GT(cache.size, 0u);
        std::set<int> seen; // the instances of one cache are disjoint
        for (const auto& group : cache.shared_by) {
            EXPECT_FALSE(group.empty());
            for (int core : group) {
                EXPECT_TRUE(contains(c.online, core)) << "core " << core << " is not online";
                // insert returns false in second when the core was already seen in an earlier
                // group.
                EXPECT_TRUE(seen.insert(core).second) << "core " << core << " in two instances";
            }
        }
    }
    for (const auto& group : c.smt_siblings) {
        // A core without a partner is left out of smt_siblings and not listed as a group of one.
        EXPECT_GE(group.size(), 2u);
        for (int core : group)
            EXPECT_TRUE(contains(c.online, core)) << "sibling " << core << " is not online";
    }
    // Unlike the cache groups, a node may be empty and still pass.
    for (const auto& node : c.numa_nodes)
        for (int core : node)
            EXPECT_TRUE(contains(c.online, core)) << "numa core " << core << " is not online";

    for (double load : c.load_start)
        EXPECT_GE(load, 0.0);
    EXPECT_TRUE(is_local_iso_time(c.started_at)) << c.started_at;
    // The end is unknown while the survey still runs; finish_conditions fills it in.
    EXPECT_TRUE(c.ended_at.empty());
    EXPECT_FALSE(c.kernel_release.empty());
    EXPECT_FALSE(c.version.empty());
    EXPECT_FALSE(c.compiler.empty());
}

// With hwloc's discovery switched off the topology comes from the kernel's files; both readings
// describe the same machine.
TEST(conditions, kernel_files_agree_with_hwloc)
{
    // Has to come before the variable is set, since it is the reading by the usual way.
    const conditions_t from_hwloc = read_conditions();
    // A leading minus in HWLOC_COMPONENTS excludes a component. The last argument of setenv
    // replaces a value that is already there.
    ASSERT_EQ(setenv("HWLOC_COMPONENTS", "-linux,-x86", 1), 0);
    const conditions_t from_sys = read_conditions();
    // The environment belongs to the whole process, so it is restored before the checks and later
    // tests read the topology as usual.
    unsetenv("HWLOC_COMPONENTS");

    // Without this, two empty cache lists would count as agreement.
    EXPECT_FALSE(from_sys.caches.empty());
    EXPECT_TRUE(from_hwloc.caches == from_sys.caches);
    EXPECT_EQ(from_hwloc.smt_siblings, from_sys.smt_siblings);
    EXPECT_EQ(from_hwloc.numa_nodes, from_sys.numa_nodes);
}

// Per core the larger of the samples; a core first seen later is added, in order of arrival.
TEST(conditions, other_work_keeps_the_larger_share_of_every_sample)
{
    conditions_t c;
    note_other_work(c, {{1, 0.05}, {2, 0.9}});
    note_other_work(c, {{1, 0.6}, {2, 0.1}, {4, std::nullopt}});
    ASSERT_EQ(c.other_work.size(), 3u);
    EXPECT_EQ(c.other_work[0].share, 0.6) << "the later, larger sample of core 1 is kept";
    EXPECT_EQ(c.other_work[1].share, 0.9) << "the earlier, larger sample of core 2 is kept";
    EXPECT_EQ(c.other_work[2].core, 4);
    // Core 1 ends at max(0.05, 0.6) and core 2 at max(0.9, 0.1). Core 4 has no known share and is
    // not named.
    EXPECT_EQ(other_work_warning(c.other_work),
              "cores 1,2 were busy with other work (1: 60%, 2: 90% of the time) while the survey measured: their figures "
              "are suspect");
    // Each core's own share, so that a loaded core stands out; neighbours alike as one range.
    EXPECT_EQ(other_work_warning({{0, 1.0}, {1, 0.996}, {2, 1.0}, {3, 1.0}, {5, 0.12}, {9, 0.45}}),
              "cores 0-3,5,9 were busy with other work (0-3: 100%, 5: 12%, 9: 45% of the time) while the survey measured: "
              "their figures are suspect");
    EXPECT_EQ(other_work_warning({{1, 0.1}, {2, 0.05}}), "") << "0.1 itself is not busy";
}

TEST(conditions, finish_records_the_end)
{
    conditions_t c = read_conditions();
    // No load average is negative, so a value that is still -1 afterwards shows that
    // finish_conditions did not write it.
    c.load_end = {-1, -1, -1};
    finish_conditions(c);
    EXPECT_TRUE(is_local_iso_time(c.ended_at)) << c.ended_at;
    for (double load : c.load_end)
        EXPECT_GE(load, 0.0);
}

TEST(conditions, json_round_trip_keeps_every_field)
{
    const conditions_t c = distinctive();
    const nlohmann::json j = conditions_json(c);

    std::set<std::string> keys;
    for (const auto& [key, value] : j.items())
        keys.insert(key);
    // Equality of the sets catches a field that is missing and also one that was added without
    // being listed here.
    EXPECT_EQ(keys, (std::set<std::string>{"cpu_model", "online", "allowed", "smt_siblings", "caches",
                                            "numa_nodes", "frequency_driver", "governor", "hypervisor",
                                            "kernel_release", "load_start", "load_end", "version",
                                            "compiler", "started_at", "ended_at", "other_work"}));
    // An unknown share is written as null and not left out, so the reader can tell it from a share
    // of 0.
    EXPECT_EQ(j["other_work"][2], nlohmann::json::parse(R"({"core": 3, "share": null})"));
    EXPECT_EQ(j["caches"][2], nlohmann::json::parse(
        R"({"level": 2, "kind": "unified", "size": 1572864, "shared_by": [[0,4],[1,5],[2,6],[3,7],[9]]})"));

    // Through text as a saved file would go.
    expect_same(conditions_from_json(nlohmann::json::parse(j.dump())), c);
}

TEST(conditions, json_malformed_is_refused)
{
    // The round trip shows that this document is accepted as it stands, so a refusal below comes
    // from the one change made to it.
    const nlohmann::json good = conditions_json(distinctive());
    struct case_t {
        const char* what;
        nlohmann::json j;
    };
    // Entered directly, because it is no altered copy of the good document.
    std::vector<case_t> cases = {{"not an object", nlohmann::json::array({1, 2})}};
    // Each call alters a fresh copy, so a case carries one fault and cannot hide behind the fault
    // of another.
    auto with = [&](const char* what, auto change) {
        nlohmann::json j = good;
        change(j);
        cases.push_back({what, j});
    };
    with("missing field", [](nlohmann::json& j) { j.erase("governor"); });
    with("cores as text", [](nlohmann::json& j) { j["online"] = "0-3"; });
    with("caches not a list", [](nlohmann::json& j) { j["caches"] = 3; });
    with("cache without size", [](nlohmann::json& j) { j["caches"][0].erase("size"); });
    // Three load averages are expected; one must not be taken with the rest filled in.
    with("short load average", [](nlohmann::json& j) { j["load_end"] = nlohmann::json::array({1.0}); });
    with("other work not a list", [](nlohmann::json& j) { j["other_work"] = 0.5; });
    with("other work share as text", [](nlohmann::json& j) { j["other_work"][0]["share"] = "high"; });
    with("other work without a core", [](nlohmann::json& j) { j["other_work"][0].erase("core"); });
    // The type matters: an exception of the JSON library that got through unconverted would fail
    // the case.
    for (const auto& [what, j] : cases)
        EXPECT_THROW(conditions_from_json(j), survey_error) << what;
}

TEST(conditions, text_shows_every_label_and_value)
{
    const std::string text = conditions_text(distinctive());

    // The values follow from distinctive(): five L2 groups of one or two cores give "x5, each
    // shared by 1 to 2 cores", and two nodes give the leading "2:".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"cpu:", "Quartz 9000 @ 4.70GHz"},
        {"cores online:", "0-7,9 (9)"},
        {"cores allowed:", "1-3,9 (4)"},
        {"smt siblings:", "0,4 1,5 2,6 3,7"},
        {"L1d cache:", "48 KiB x9, each shared by 1 core"},
        {"L1i cache:", "64 KiB x9, each shared by 1 core"},
        {"L2 cache:", "1536 KiB x5, each shared by 1 to 2 cores: 0,4 1,5 2,6 3,7 9"},
        {"L3 cache:", "32 MiB x2, each shared by 4 cores: 0-3 4-7"},
        {"numa nodes:", "2: 0-3 4-7,9"},
        {"frequency:", "amd-pstate-epp, governor powersave"},
        {"hypervisor:", "Xen"},
        {"kernel:", "6.9.1-quartz"},
        {"load average:", "0.25 1.50 2.75 at start, 3.12 4.50 5.88 at end"},
        {"other work:", "cores 2,9 were busy with other work (2: 97%, 9: 40% of the time) while the survey measured: their "
                        "figures are suspect"},
        {"survey version:", "v0.4-17-gdeadbee"},
        {"compiler:", "GNU 12.9.1"},
        {"started:", "2031-02-03T04:05:06+0130"},
        {"ended:", "2031-02-03T05:06:07+0130"},
    };
    // Takes the column of the first value, and npos means that none was seen yet. The later values
    // must start in the same column.
    size_t column = std::string::npos;
    for (const auto& [label, value] : expected) {
        const std::string line = line_of(text, label);
        ASSERT_FALSE(line.empty()) << "no line " << label << " in\n" << text;
        // The search starts behind the label, so spaces inside a label such as "cores online:" do
        // not matter.
        const size_t at = line.find_first_not_of(' ', label.size());
        EXPECT_EQ(line.substr(at), value) << text;
        if (column == std::string::npos)
            column = at;
        EXPECT_EQ(at, column) << "values not aligned at " << label << " in\n" << text;
    }
}

TEST(conditions, text_of_a_bare_unfinished_machine)
{
    conditions_t c = distinctive();
    c.smt_siblings.clear();
    c.frequency_driver.clear();
    c.governor.clear();
    c.hypervisor.clear();
    // load_end keeps its values, so the missing "at end" below shows that the text goes by
    // ended_at.
    c.ended_at.clear();
    const std::string text = conditions_text(c);

    EXPECT_NE(line_of(text, "smt siblings:").find("none"), std::string::npos) << text;
    EXPECT_NE(line_of(text, "frequency:").find("not exposed"), std::string::npos) << text;
    EXPECT_NE(line_of(text, "hypervisor:").find("none"), std::string::npos) << text;
    EXPECT_EQ(line_of(text, "load average:").find("at end"), std::string::npos) << text;
    EXPECT_EQ(line_of(text, "ended:"), "") << text;
}

TEST(conditions, last_level_cache)
{
    conditions_t c;
    // Out of order on purpose, with an instruction cache above the highest data level and
    // groups of unequal size.
    c.caches = {
        {3, "unified", 32u << 20, {{0, 1, 2, 3}, {4, 5}}},
        {4, "instruction", 8u << 20, {{0, 1, 2, 3, 4, 5}}},
        {1, "instruction", 64 << 10, {{0}, {1}, {2}, {3}, {4}, {5}}},
        {1, "data", 32 << 10, {{0}, {1}, {2}, {3}, {4}, {5}}},
        {2, "unified", 1 << 20, {{0}, {1}, {2}, {3}, {4}, {5}}},
    };
    EXPECT_EQ(data_cache_size(c, 1), 32u << 10);
    EXPECT_EQ(data_cache_size(c, 2), 1u << 20);
    // Level 4 holds an instruction cache alone, and that does not count as data.
    EXPECT_EQ(data_cache_size(c, 4), 0u);
    EXPECT_EQ(llc_size(c), 32u << 20);
    EXPECT_EQ(llc_groups(c), (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5}}));
    // 32 MiB over the four cores of the larger group is 8 MiB. Dividing by the group of two would
    // give 16 MiB and promise the other cores too much.
    EXPECT_EQ(llc_size_per_core(c), 8u << 20); // divided by the largest group

    // The L3 is the first entry of the list above.
    c.caches.erase(c.caches.begin()); // without the L3, the L2 is the last level
    EXPECT_EQ(llc_size(c), 1u << 20);
    EXPECT_EQ(llc_size_per_core(c), 1u << 20);
    EXPECT_EQ(llc_groups(c).size(), 6u);

    // A machine without known caches gives zeros and an empty list, and the size per core must not
    // divide by an empty group.
    const conditions_t none;
    EXPECT_EQ(llc_size(none), 0u);
    EXPECT_EQ(llc_size_per_core(none), 0u);
    EXPECT_TRUE(llc_groups(none).empty());
}

// The groupings a level is checked against: a core of one thread is a group alone (else a
// sibling level of a machine with some single-thread cores never agrees), one grouping per data
// or unified cache level (an instruction cache of another sharing is no grouping), then NUMA.
TEST(system_groupings, siblings_each_cache_level_and_numa_nodes_innermost_first)
{
    conditions_t c;
    c.online = {0, 1, 2, 3};
    // Cores 1 and 3 are in no sibling group and have to be added from the online list.
    c.smt_siblings = {{0, 2}};
    c.caches = {{1, "data", 32768, {{0, 2}, {1}, {3}}},
                {1, "instruction", 32768, {{0}, {1}, {2}, {3}}},
                {3, "unified", 1 << 25, {{0, 1, 2, 3}}}};
    c.numa_nodes = {{0, 1}, {2, 3}};
    const std::vector<core_grouping_t> g = system_groupings(c);
    // Siblings, L1 data, L3 and NUMA make four; the L1 instruction cache adds none.
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].name, "hardware-thread sibling");
    EXPECT_EQ(g[0].groups, (std::vector<std::vector<int>>{{0, 2}, {1}, {3}}));
    EXPECT_EQ(g[1].name, "L1 cache");
    EXPECT_EQ(g[1].groups, (std::vector<std::vector<int>>{{0, 2}, {1}, {3}}));
    EXPECT_EQ(g[2].name, "L3 cache");
    EXPECT_EQ(g[3].name, "NUMA node");
    EXPECT_EQ(g[3].groups, c.numa_nodes);
    EXPECT_TRUE(system_groupings(conditions_t{}).empty());
}
