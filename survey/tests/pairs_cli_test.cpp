// `zarnith-survey pairs` end to end, beyond what every study shares: the mode and the seed the
// user gives reach the study and its writers, and a long study says how long before it measures.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "run_survey.h"
#include "test_files.h"


namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Two cores this process may run on, as the command line writes them.
#define NEED_TWO_CORES(cores)                                                                        \
    const std::string cores = usable_core_list(2);                                                  \
    if (cores.empty())                                                                              \
    GTEST_SKIP() << "needs 2 usable cores, this machine has " << usable_cores()

TEST(pairs_cli, the_mode_and_seed_given_reach_the_study_and_its_writers)
{
    NEED_TWO_CORES(cores);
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
    EXPECT_FALSE(json::parse(read_text(dir.path / "r.json"))["complete"].get<bool>());
}

}  // namespace
