// A saved document read back by compare and plot: a damaged one is refused with one line naming
// the file and the place that is wrong, status 1, no abort, and nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "files.h"
#include "run_survey.h"
#include "test_files.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct damage_t {
    const char* fault;
    std::function<void(json&)> damage;
    const char* message;  // what the one line must say after the file's name
};

const damage_t damages[] = {
    {"a field deleted", [](json& d) { d["studies"]["contention"]["points"][3].erase("ns_per_op"); },
     "studies.contention.points[3].ns_per_op: missing"},
    {"a string where a number belongs", [](json& d) { d["studies"]["contention"]["points"][3]["ns_per_op"]["median"] = "fast"; },
     "studies.contention.points[3].ns_per_op.median: expected a number, found a string"},
    {"a figure without its key", [](json& d) { d["studies"]["hooks"]["figures"][0].erase("key"); },
     "studies.hooks.figures[0].key: missing"},
    {"a matrix row too short", [](json& d) { d["studies"]["pairs"]["matrix"]["figure_ns"][1].erase(0); },
     "studies.pairs.matrix.figure_ns[1] has 3 entries for the 4 cores of studies.pairs.matrix.cores"},
    {"a list where a flag belongs", [](json& d) { d["studies"]["sharing"]["points"][0]["unstable"] = json::array(); },
     "studies.sharing.points[0].unstable: expected true or false, found a list"},
    {"an unknown study", [](json& d) {
         d["studies"]["latency"] = d["studies"]["hooks"];
         d["studies"]["latency"]["study"] = "latency";
     },
     "studies.latency: unknown study \"latency\""},
    {"a schedule no study runs", [](json& d) { d["studies"]["pairs"]["schedule"] = {{"schedule", "parallel"}}; },
     "studies.pairs.schedule.schedule: expected \"serial\" or \"concurrent\""},
    {"a check without its pairs", [](json& d) {
         d["studies"]["pairs"]["schedule"] = {{"schedule", "concurrent"}, {"by_default", false}, {"round_size", 2},
                                              {"rounds_per_repeat", 3}, {"checks", {{{"round_size", 2}}}}};
     },
     "studies.pairs.schedule.checks[0].pairs: missing"},
    {"a study filed under another's name", [](json& d) { d["studies"]["hooks"]["study"] = "pairs"; },
     "studies.hooks.study: names another study, \"pairs\""},
};

}  // namespace

TEST(damaged_document, compare_and_plot_name_the_place_and_write_nothing)
{
    temp_dir_t dir;
    const json good = json::parse(read_text(std::string(SURVEY_TEST_DATA) + "/survey_small.json"));
    const std::string good_file = dir / "good.json";
    write_file_atomically(good_file, good.dump());
    for (const damage_t& c : damages) {
        json document = good;
        c.damage(document);
        const std::string file = dir / "damaged.json";
        write_file_atomically(file, document.dump());
        const std::string line = "zarnith-survey: " + file + ": " + c.message + "\n";

        const std::string comparison = dir / "comparison.json";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"compare", "--no-color", "--json", comparison, good_file, file},
              std::vector<std::string>{"compare", "--no-color", "--json", comparison, file, good_file}}) {
            const survey_run_t r = run_survey(args);
            EXPECT_EQ(r.signal, 0) << c.fault << ": compare aborted";
            EXPECT_EQ(r.status, 1) << c.fault << ": " << r.err;
            EXPECT_EQ(r.err, line) << c.fault;
            EXPECT_EQ(r.out, "") << c.fault << ": compare printed a partial table";
            EXPECT_FALSE(fs::exists(comparison)) << c.fault << ": compare left a comparison behind";
        }

        const std::string plots = dir / "plots";
        const survey_run_t r = run_survey({"plot", file, "--out", plots});
        EXPECT_EQ(r.signal, 0) << c.fault << ": plot aborted";
        EXPECT_EQ(r.status, 1) << c.fault << ": " << r.err;
        EXPECT_EQ(r.err, line) << c.fault;
        EXPECT_EQ(r.out, "") << c.fault;
        EXPECT_FALSE(fs::exists(plots)) << c.fault << ": plot left files behind";
    }
}
