// `zarnith-survey pairs` end to end, beyond what every study shares: the mode and the seed the
// user gives reach the study and its writers, a long study says how long before it measures, and
// the stored figures follow from the stored samples and the time they took.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_survey.h"
#include "test_files.h"
#include "typed.h"


namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Two cores this process may run on, as the command line writes them.
#define NEED_TWO_CORES(cores)                                                                        \
    const std::string cores = usable_core_list(2);                                                  \
    if (cores.empty())                                                                              \
    GTEST_SKIP() << "needs 2 usable cores, this machine has " << usable_cores()

// Runs the command once and looks for the given mode and seed in three outputs: the settings in
// the JSON file, the text on standard output, and the rows of the CSV file.
TEST(pairs_cli, the_mode_and_seed_given_reach_the_study_and_its_writers)
{
    // The macro declares `cores` in this scope and may return from the test by skipping it, so it
    // stands before anything that uses the list.
    NEED_TWO_CORES(cores);
    temp_dir_t dir;
    const survey_run_t r =
        run_survey({"pairs", "--cores", cores, "--mode", "load-store", "--seed", "99", "--samples", "5", "--repeats",
                    "1", "--json", (dir.path / "r.json").string(), "--csv", (dir.path / "r.csv").string(),
                    "--no-color", "--quiet"});
    // An ASSERT, because after a failed run there may be no JSON to parse, and the parser's
    // exception would hide the error text printed here.
    ASSERT_EQ(r.status, 0) << r.err;
    // Taken by value: the parsed document is a temporary that dies at the end of this statement,
    // so a reference into it would dangle.
    const json pairs = json::parse(read_text(dir.path / "r.json"))["studies"]["pairs"];
    EXPECT_EQ(pairs["settings"]["mode"], "load-store");
    EXPECT_EQ(pairs["settings"]["seed"], 99);
    // The command line list is comma separated, so brackets turn "0,1" into the JSON array [0,1]
    // and numbers are compared with numbers.
    EXPECT_EQ(pairs["settings"]["cores"], json::parse("[" + cores + "]"));
    EXPECT_NE(r.out.find("load-store mode"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("seed 99"), std::string::npos) << r.out;
    const std::string csv = read_text(dir.path / "r.csv");
    // The newline ties the match to the start of a row, so "1" is the whole repeat field and not
    // the end of 11. The list "0,1" then fills the two core columns as it stands.
    EXPECT_NE(csv.find("\n1," + cores + ",load-store,"), std::string::npos) << csv << "repeats count from 1";
}

// On any machine: a level is called siblings only where the system reports those cores as
// hardware-thread siblings, and every level says what it was checked against.
TEST(pairs_cli, a_live_level_is_siblings_only_where_the_system_reports_them)
{
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cores;
    // Walks the mask upwards, so the list is ascending. Stopping at eight cores holds the run to
    // at most 8 * 7 / 2 = 28 pairs on a large machine.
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
    // True when some reported sibling set holds every core of `g`: {0,4} passes against {0,4},
    // {0,1} does not. std::includes needs both ranges sorted ascending. With no sibling sets
    // reported it is false for every group, so any level called siblings then fails.
    const auto reported_pair = [&](const std::vector<int>& g) {
        return std::any_of(siblings.begin(), siblings.end(), [&](const std::vector<int>& s) {
            return std::includes(s.begin(), s.end(), g.begin(), g.end());
        });
    };
    for (const json& level : doc["studies"]["pairs"]["groups"]["levels"]) {
        EXPECT_FALSE(level["check"].get<std::string>().empty()) << level.dump();
        // Other kinds of level need only a non-empty check text; the comparison with the system's
        // own report is for siblings alone.
        if (level["kind"] != "siblings")
            continue;
        for (const auto& g : level["new_groups"].get<std::vector<std::vector<int>>>())
            EXPECT_TRUE(reported_pair(g)) << "siblings the system does not report: " << level.dump();
    }
}

// Starts a run of 100000 samples * 1000 round trips * 1000 repeats, 10^11 round trips on its one
// pair, and has it stopped. The estimate must already be in the error stream by then.
TEST(pairs_cli, a_long_study_announces_its_estimate_before_it_measures)
{
    NEED_TWO_CORES(cores);
    temp_dir_t dir;
    // Hours of samples; the stop comes long before.
    const survey_run_t r = run_survey({"pairs", "--cores", cores, "--samples", "100000", "--round-trips", "1000",
                                       "--repeats", "1000", "--json", (dir.path / "r.json").string()},
                                      nullptr, 1.0);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("this will take about"), std::string::npos) << r.err;
    // The stopped run must still leave a file that parses, marked as incomplete.
    EXPECT_FALSE(json::parse(read_text(dir.path / "r.json"))["complete"].get<bool>());
}

// Declares `allowed` in the caller's scope, so it fits once in a test body, and skips by returning
// from the test. It only counts cores, as the tests that use it let --sample choose them. The
// semicolon after the use closes the last statement.
#define NEED_CORES(n)                                                                               \
    cpu_set_t allowed;                                                                              \
    sched_getaffinity(0, sizeof(allowed), &allowed);                                                \
    if (CPU_COUNT(&allowed) < (n))                                                                  \
    GTEST_SKIP() << "needs " << (n) << " online cores, this machine has " << CPU_COUNT(&allowed) << " usable"

// Every pair of `cores` measured exactly once in each complete repeat.
void expect_each_pair_once(const json& pairs)
{
    const std::vector<int> cores = pairs["settings"]["cores"];
    for (const json& rep : pairs["repeats"]) {
        // A fresh set for each repeat: a pair may come back in the next repeat, but not within the
        // same one.
        std::set<std::pair<int, int>> seen;
        for (const json& p : rep["pairs"]) {
            const std::pair<int, int> pair{p["a"].get<int>(), p["b"].get<int>()};
            EXPECT_TRUE(seen.insert(pair).second) << "pair " << pair.first << "," << pair.second << " twice";
        }
        // A stopped repeat may lack pairs, so it is checked for duplicates only. A complete one
        // needs n * (n - 1) / 2 pairs, which is 6 for four cores.
        if (rep["complete"] == true) {
            EXPECT_EQ(seen.size(), cores.size() * (cores.size() - 1) / 2) << "repeat " << rep["index"];
        }
    }
}

TEST(pairs_cli, the_concurrent_schedule_reports_its_check_and_covers_every_pair)
{
    NEED_CORES(4);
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
    // Three times each way, or once where the rounds saved no time the first time (the speedup
    // recorded is rounded to two decimals: 0.996 is 1.00).
    const double speedup = check["speedup"].get<double>();
    for (const json& p : check["pairs"]) {
        const size_t times = p["alone_ns"].size();
        EXPECT_TRUE(times == 3 || (times == 1 && speedup <= 1)) << times << " times, speedup " << speedup;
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
        // Rounds of two pairs are taken when they are no slower than their pairs one at a time:
        // a speedup rounded to 1.00 is enough.
        EXPECT_GE(check["speedup"].get<double>(), 1);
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
    // Estimates only from what was measured: no concurrent one where the check refused rounds.
    EXPECT_EQ(schedule["model"][1]["concurrent_s"].is_number(), schedule["schedule"] == "concurrent");
    EXPECT_TRUE(schedule["model"][1]["serial_s"].is_number());
    EXPECT_NE(r.out.find("(estimates: serial from the "), std::string::npos) << r.out;
}

// Three runs on the same two cores: no --schedule, a concurrent one, and a name that is not known.
TEST(pairs_cli, the_schedule_defaults_by_the_core_count_and_refuses_other_names)
{
    NEED_TWO_CORES(cores);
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
    // A single pair leaves nothing to run beside it, so the round size is 1, one round makes a
    // repeat, and the list of checks is empty. The schedule still counts as concurrent.
    EXPECT_EQ(concurrent["schedule"]["round_size"], 1);
    EXPECT_EQ(concurrent["schedule"]["rounds_per_repeat"], 1);
    EXPECT_TRUE(concurrent["schedule"]["checks"].empty());
    expect_each_pair_once(concurrent);
    EXPECT_EQ(concurrent["repeats"].size(), 2u);

    const survey_run_t bad = run_survey({"pairs", "--cores", cores, "--schedule", "parallel", "--json", dir / "b.json"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_NE(bad.err.find("--schedule"), std::string::npos) << bad.err;
    // A refused option must leave no output file behind.
    EXPECT_FALSE(fs::exists(dir.path / "b.json"));
}

// Stops a concurrent run part way through its repeats, then checks that the file is marked
// incomplete at every level and can still be plotted.
TEST(pairs_cli, a_stop_in_the_middle_of_a_round_leaves_a_valid_incomplete_file)
{
    NEED_CORES(4);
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
    // Must be an ASSERT: the next line calls back(), which is undefined on an empty array, and the
    // repeats are empty if the stop came during the check.
    ASSERT_FALSE(pairs["repeats"].empty()) << "stopped in the check, not in a round";
    EXPECT_FALSE(pairs["repeats"].back()["complete"].get<bool>());
    // The last repeat is cut short, so for it this checks only that no pair was written twice.
    expect_each_pair_once(pairs);
    // The survey reads back what it wrote.
    const survey_run_t plot = run_survey({"plot", dir / "r.json", "--out", dir / "plots"});
    EXPECT_EQ(plot.status, 0) << plot.err;
}

}  // namespace

// ---- A pair's stored figures follow from its stored samples and the time they took

namespace {

// The middle of an odd number of values.
double middle(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class pair_figure_tie : public testing::TestWithParam<std::string> {};

// Every pair's stored figures follow from its stored samples, the matrix from the repeats, and
// the samples × 2 × round trips from the time in timed samples.
TEST_P(pair_figure_tie, round_trip_reported_as_one_way_breaks_the_stored_samples_against_the_timed_seconds)
{
    NEED_TWO_CORES(cores);
    temp_dir_t dir;
    // Odd counts, so that every median is one of the values.
    const int samples = 21, round_trips = 50, repeats = 3;
    const auto started = std::chrono::steady_clock::now();
    const survey_run_t run = run_survey({"pairs", "--cores", cores, "--mode", GetParam(), "--samples",
                                         std::to_string(samples), "--round-trips", std::to_string(round_trips),
                                         "--repeats", std::to_string(repeats), "--json", dir / "r.json", "--quiet"});
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.status, 0) << run.err;
    const json pairs = json::parse(read_text(dir / "r.json"))["studies"]["pairs"];
    ASSERT_EQ(pairs["repeats"].size(), static_cast<size_t>(repeats));

    // Figures are stored to 0.001 ns, so each sample may be off by half of that.
    const double rounding_ns = 0.0005;
    double samples_ns = 0;
    size_t sample_count = 0;
    std::vector<double> mins, medians;
    for (const json& repeat : pairs["repeats"]) {
        ASSERT_EQ(repeat["pairs"].size(), 1u);
        const json& p = repeat["pairs"][0];
        const std::vector<double> s = p["samples_ns"].get<std::vector<double>>();
        ASSERT_EQ(s.size(), static_cast<size_t>(samples));
        EXPECT_DOUBLE_EQ(p["min_ns"].get<double>(), *std::min_element(s.begin(), s.end()));
        EXPECT_DOUBLE_EQ(p["max_ns"].get<double>(), *std::max_element(s.begin(), s.end()));
        EXPECT_DOUBLE_EQ(p["median_ns"].get<double>(), middle(s));
        const double sum = std::accumulate(s.begin(), s.end(), 0.0);
        EXPECT_NEAR(p["mean_ns"].get<double>(), sum / samples, 2 * rounding_ns);
        samples_ns += sum;
        sample_count += s.size();
        mins.push_back(p["min_ns"].get<double>());
        medians.push_back(p["median_ns"].get<double>());
    }
    const json& m = pairs["matrix"];
    for (auto [i, j] : {std::pair{0, 1}, std::pair{1, 0}}) {
        EXPECT_DOUBLE_EQ(survey::map_cell(m["figure_ns"], i, j).get<double>(), middle(mins)) << i << "," << j;
        EXPECT_DOUBLE_EQ(survey::map_cell(m["min_ns"], i, j).get<double>(), *std::min_element(mins.begin(), mins.end())) << i << "," << j;
        EXPECT_DOUBLE_EQ(survey::map_cell(m["median_ns"], i, j).get<double>(), middle(medians)) << i << "," << j;
    }

    const double samples_s = pairs["timing"]["samples_s"].get<double>();
    const double per_ns = 2.0 * round_trips * 1e-9;
    EXPECT_NEAR(samples_ns * per_ns, samples_s, static_cast<double>(sample_count) * rounding_ns * per_ns + samples_s * 1e-9);
    // The timed samples lie within the study, and the study within the run seen from here.
    EXPECT_LE(samples_s, pairs["timing"]["total_s"].get<double>());
    EXPECT_LE(pairs["timing"]["total_s"].get<double>(), wall_s);
}

INSTANTIATE_TEST_SUITE_P(modes, pair_figure_tie, testing::Values("cas", "load-store"),
                         [](const testing::TestParamInfo<std::string>& p) {
                             return p.param == "cas" ? "cas" : "load_store";
                         });

}  // namespace
