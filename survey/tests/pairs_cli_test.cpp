// `zarnith-survey pairs` end to end, beyond what every study shares: the mode and the seed the
// user gives reach the study and its writers, and a long study says how long before it measures.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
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

TEST(pairs_cli, the_mode_and_seed_given_reach_the_study_and_its_writers)
{
    NEED_USABLE_CORES(2);
    const std::string cores = usable_core_list(2);
    temp_dir_t dir;
    const survey_run_t r =
        run_survey({"pairs", "--cores", cores, "--mode", "load-store", "--seed", "99", "--samples", "5", "--repeats",
                    "1", "--json", (dir.path / "r.json").string(), "--csv", (dir.path / "r.csv").string(),
                    "--no-color", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json pairs = json::parse(read_text(dir.path / "r.json"))["studies"]["pairs"];
    EXPECT_EQ(pairs["settings"]["mode"], "load-store");
    EXPECT_EQ(pairs["settings"]["seed"], 99);
    EXPECT_EQ(pairs["settings"]["cores"], json::parse("[" + cores + "]"));
    EXPECT_NE(r.out.find("load-store mode"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("seed 99"), std::string::npos) << r.out;
    const std::string csv = read_text(dir.path / "r.csv");
    EXPECT_NE(csv.find("\n1," + cores + ",load-store,"), std::string::npos) << csv << "repeats count from 1";
}

// On any machine: a level is called siblings only where the system reports those cores as
// hardware-thread siblings, and every level says what it was checked against.
TEST(pairs_cli, a_live_level_is_siblings_only_where_the_system_reports_them)
{
    const std::vector<int> cores = usable_core_numbers(8);
    if (cores.size() < 4)
        GTEST_SKIP() << "needs 4 usable cores for levels of sharing, this machine has " << cores.size();
    const std::string list = core_list_text(cores);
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
    NEED_USABLE_CORES(2);
    const std::string cores = usable_core_list(2);
    temp_dir_t dir;
    // Hours of samples; the stop comes long before.
    const survey_run_t r = run_survey({"pairs", "--cores", cores, "--samples", "100000", "--round-trips", "1000",
                                       "--repeats", "1000", "--json", (dir.path / "r.json").string()},
                                      nullptr, 1.0);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("this will take about"), std::string::npos) << r.err;
    EXPECT_FALSE(json::parse(read_text(dir.path / "r.json"))["complete"].get<bool>());
}

// Every pair of `cores` measured exactly once in each complete repeat.
void expect_each_pair_once(const json& pairs)
{
    const std::vector<int> cores = pairs["settings"]["cores"];
    for (const json& rep : pairs["repeats"]) {
        std::set<std::pair<int, int>> seen;
        for (const json& p : rep["pairs"]) {
            const std::pair<int, int> pair{p["a"].get<int>(), p["b"].get<int>()};
            EXPECT_TRUE(seen.insert(pair).second) << "pair " << pair.first << "," << pair.second << " twice";
        }
        if (rep["complete"] == true) {
            EXPECT_EQ(seen.size(), cores.size() * (cores.size() - 1) / 2) << "repeat " << rep["index"];
        }
    }
}

TEST(pairs_cli, the_concurrent_schedule_reports_its_check_and_covers_every_pair)
{
    NEED_USABLE_CORES(4);
    temp_dir_t dir;
    // --sample picks the cores; the schedule measures whichever it picked.
    const survey_run_t r = run_survey({"pairs", "--sample", "4", "--schedule", "concurrent", "--samples", "20",
                                       "--repeats", "2", "--json", dir / "r.json", "--no-color", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json pairs = json::parse(read_text(dir.path / "r.json"))["studies"]["pairs"];
    ASSERT_EQ(pairs["settings"]["cores"].size(), 4u);
    expect_each_pair_once(pairs);
    const json& schedule = pairs["schedule"];
    EXPECT_EQ(schedule["by_default"], false);
    EXPECT_EQ(pairs["settings"]["schedule"], schedule["schedule"]);
    // Four cores: rounds of two pairs are the one size there is to check.
    ASSERT_EQ(schedule["checks"].size(), 1u);
    const json& check = schedule["checks"][0];
    EXPECT_EQ(check["round_size"], 2);
    EXPECT_EQ(check["pairs"].size(), 3u) << "a check pair from each of the three rounds";
    // Three times each way, or once where the rounds saved no time the first time.
    const bool saved = check["speedup"].get<double>() >= 1;
    for (const json& p : check["pairs"]) {
        const size_t times = p["alone_ns"].size();
        EXPECT_TRUE(times == 3 || (times == 1 && !saved)) << times << " times";
        EXPECT_EQ(p["in_round_ns"].size(), times);
        EXPECT_GT(p["ratio"].get<double>(), 0);
    }
    EXPECT_GT(check["round_s"].get<double>(), 0);
    EXPECT_GT(check["pair_s"].get<double>(), 0);
    if (check["holds"] == true) {
        EXPECT_EQ(check["undisturbed"], true);
    }
    if (schedule["schedule"] == "concurrent") {
        EXPECT_EQ(check["undisturbed"], true);
        EXPECT_GT(check["speedup"].get<double>(), 1);
        EXPECT_EQ(schedule["rounds_per_repeat"], 3);
        EXPECT_EQ(pairs["repeats"][0]["order"].size(), 6u);
        EXPECT_NE(r.out.find("concurrent schedule: rounds of up to 2 pairs"), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(schedule["schedule"], "serial");
        EXPECT_NE(r.out.find("disturbed each other"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("check pairs were slower in their rounds"), std::string::npos) << r.out;
    ASSERT_EQ(schedule["model"].size(), 2u);
    EXPECT_EQ(schedule["model"][1]["cpus"], 1024);
    EXPECT_EQ(schedule["model"][1]["pairs"], 1024 * 1023 / 2);
    EXPECT_LT(schedule["model"][1]["concurrent_s"].get<double>(), schedule["model"][1]["serial_s"].get<double>());
}

TEST(pairs_cli, the_schedule_defaults_by_the_core_count_and_refuses_other_names)
{
    NEED_USABLE_CORES(2);
    const std::string cores = usable_core_list(2);
    temp_dir_t dir;
    const survey_run_t r = run_survey({"pairs", "--cores", cores, "--samples", "5", "--repeats", "1", "--json",
                                       dir / "r.json", "--no-color", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json pairs = json::parse(read_text(dir.path / "r.json"))["studies"]["pairs"];
    EXPECT_EQ(pairs["schedule"]["schedule"], "serial");
    EXPECT_EQ(pairs["schedule"]["by_default"], true);
    EXPECT_NE(r.out.find("serial schedule"), std::string::npos) << r.out;

    // Two cores make one pair: concurrent rounds of it, with nothing at once to check.
    const survey_run_t one = run_survey({"pairs", "--cores", cores, "--schedule", "concurrent", "--samples", "5",
                                         "--repeats", "2", "--json", dir / "c.json", "--no-color", "--quiet"});
    ASSERT_EQ(one.status, 0) << one.err;
    const json concurrent = json::parse(read_text(dir.path / "c.json"))["studies"]["pairs"];
    EXPECT_EQ(concurrent["schedule"]["schedule"], "concurrent");
    EXPECT_EQ(concurrent["schedule"]["round_size"], 1);
    EXPECT_EQ(concurrent["schedule"]["rounds_per_repeat"], 1);
    EXPECT_TRUE(concurrent["schedule"]["checks"].empty());
    expect_each_pair_once(concurrent);
    EXPECT_EQ(concurrent["repeats"].size(), 2u);

    const survey_run_t bad = run_survey({"pairs", "--cores", cores, "--schedule", "parallel", "--json", dir / "b.json"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_NE(bad.err.find("--schedule"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(dir.path / "b.json"));
}

TEST(pairs_cli, a_stop_in_the_middle_of_a_round_leaves_a_valid_incomplete_file)
{
    NEED_USABLE_CORES(4);
    temp_dir_t dir;
    // A check of a few tenths of a second, then repeats far longer than the stop allows.
    const survey_run_t r = run_survey({"pairs", "--sample", "4", "--schedule", "concurrent", "--samples", "200",
                                       "--repeats", "1000", "--json", dir / "r.json", "--no-color", "--quiet"},
                                      nullptr, 5.0);
    EXPECT_EQ(r.status, 130) << r.err;
    const json document = json::parse(read_text(dir.path / "r.json"));
    EXPECT_FALSE(document["complete"].get<bool>());
    const json& pairs = document["studies"]["pairs"];
    EXPECT_FALSE(pairs["complete"].get<bool>());
    ASSERT_FALSE(pairs["repeats"].empty()) << "stopped in the check, not in a round";
    EXPECT_FALSE(pairs["repeats"].back()["complete"].get<bool>());
    expect_each_pair_once(pairs);
    // The survey reads back what it wrote.
    const survey_run_t plot = run_survey({"plot", dir / "r.json", "--out", dir / "plots"});
    EXPECT_EQ(plot.status, 0) << plot.err;
}

}  // namespace
