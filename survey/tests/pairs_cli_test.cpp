// `zarnith-survey pairs` end to end, beyond what every study shares: the mode and the seed the
// user gives reach the study and its writers, and a long study says how long before it measures.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_survey.h"
#include "test_files.h"


namespace fs = std::filesystem;
using nlohmann::json;

namespace {

#define NEED_CORES_0_AND_1()                                                                        \
    cpu_set_t allowed;                                                                              \
    sched_getaffinity(0, sizeof(allowed), &allowed);                                                \
    if (!CPU_ISSET(0, &allowed) || !CPU_ISSET(1, &allowed))                                         \
    GTEST_SKIP() << "needs 2 online cores (0 and 1), this machine has " << CPU_COUNT(&allowed) << " usable"

TEST(pairs_cli, the_mode_and_seed_given_reach_the_study_and_its_writers)
{
    NEED_CORES_0_AND_1();
    temp_dir_t dir;
    const survey_run_t r =
        run_survey({"pairs", "--cores", "0,1", "--mode", "load-store", "--seed", "99", "--samples", "5", "--repeats",
                    "1", "--json", (dir.path / "r.json").string(), "--csv", (dir.path / "r.csv").string(),
                    "--no-color", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json pairs = json::parse(read_text(dir.path / "r.json"))["studies"]["pairs"];
    EXPECT_EQ(pairs["settings"]["mode"], "load-store");
    EXPECT_EQ(pairs["settings"]["seed"], 99);
    EXPECT_EQ(pairs["settings"]["cores"], json::array({0, 1}));
    EXPECT_NE(r.out.find("load-store mode"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("seed 99"), std::string::npos) << r.out;
    const std::string csv = read_text(dir.path / "r.csv");
    EXPECT_NE(csv.find("\n1,0,1,load-store,"), std::string::npos) << csv << "repeats count from 1";
}

// On any machine: a level is called siblings only where the system reports those cores as
// hardware-thread siblings, and every level says what it was checked against.
TEST(pairs_cli, a_live_level_is_siblings_only_where_the_system_reports_them)
{
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE && cores.size() < 8; ++c)
        if (CPU_ISSET(c, &allowed))
            cores.push_back(c);
    if (cores.size() < 4)
        GTEST_SKIP() << "needs 4 usable cores for levels of sharing, this machine has " << cores.size();
    std::string list;
    for (int c : cores)
        list += (list.empty() ? "" : ",") + std::to_string(c);
    temp_dir_t dir;
    const survey_run_t r = run_survey({"pairs", "--cores", list, "--samples", "20", "--repeats", "1", "--json",
                                       (dir.path / "r.json").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(read_text(dir.path / "r.json"));
    const auto siblings = doc["conditions"]["smt_siblings"].get<std::vector<std::vector<int>>>();
    const auto reported_pair = [&](const std::vector<int>& g) {
        return std::any_of(siblings.begin(), siblings.end(), [&](const std::vector<int>& s) {
            return std::includes(s.begin(), s.end(), g.begin(), g.end());
        });
    };
    for (const json& level : doc["studies"]["pairs"]["groups"]["levels"]) {
        EXPECT_FALSE(level["check"].get<std::string>().empty()) << level.dump();
        if (level["kind"] != "siblings")
            continue;
        for (const auto& g : level["new_groups"].get<std::vector<std::vector<int>>>())
            EXPECT_TRUE(reported_pair(g)) << "siblings the system does not report: " << level.dump();
    }
}

TEST(pairs_cli, a_long_study_announces_its_estimate_before_it_measures)
{
    NEED_CORES_0_AND_1();
    temp_dir_t dir;
    // Hours of samples; the stop comes long before.
    const survey_run_t r = run_survey({"pairs", "--cores", "0,1", "--samples", "100000", "--round-trips", "1000",
                                       "--repeats", "1000", "--json", (dir.path / "r.json").string()},
                                      nullptr, 1.0);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("this will take about"), std::string::npos) << r.err;
    EXPECT_FALSE(json::parse(read_text(dir.path / "r.json"))["complete"].get<bool>());
}

}  // namespace
