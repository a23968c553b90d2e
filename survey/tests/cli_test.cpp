// The survey's command line end to end: bad input is refused with one line before anything is
// measured, a pairs run writes its JSON and CSV, and an interrupted run keeps what it measured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "run_survey.h"
#include "test_files.h"


namespace fs = std::filesystem;
using nlohmann::json;

namespace {

}  // namespace

TEST(survey_cli, alone_prints_what_it_can_do_and_every_subcommand_has_help)
{
    survey_run_t r = run_survey({});
    EXPECT_EQ(r.status, 0);
    for (const char* sub : {"pairs", "contention", "sharing", "hooks", "all", "compare", "plot", "conditions"}) {
        EXPECT_NE(r.out.find(std::string("  ") + sub), std::string::npos) << sub;
        survey_run_t help = run_survey({sub, "--help"});
        EXPECT_EQ(help.status, 0) << sub;
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << sub << help.out;
    }
}

TEST(survey_cli, bad_input_is_refused_in_one_line_and_nothing_is_measured_or_written)
{
    temp_dir_t dir;
    const std::string out = dir / "r.json";
    std::ofstream(dir / "plain") << "a file, not a folder";
    struct bad_t {
        std::vector<std::string> args;
        const char* message;
    };
    // Cores this process may run on, so that each case fails for its own fault alone.
    const std::string one = usable_core_list(1), two = usable_core_list(2);
    std::vector<bad_t> cases = {
        {{"pairs", "--cores", "0,0", "--json", out}, "names core 0 twice"},
        {{"pairs", "--cores", "0-x", "--json", out}, "\"x\" is not a core number"},
        {{"pairs", "--cores", "5000", "--json", out}, "out of range"},
        {{"pairs", "--cores", "1000", "--json", out}, "is not online"},
        {{"pairs", "--cores", one, "--json", out}, "at least 2 cores"},
        {{"pairs", "--frobnicate"}, "--frobnicate"},
        {{"frobnicate"}, "frobnicate"},
        {{"contention", "--zarnith", dir / "no-such-program", "--json", out}, "no-such-program"},
        {{"contention", "--repeats", "0", "--json", out}, "--repeats"},
        {{"contention", "--threads", "2,,3", "--json", out}, "an empty entry"},
        {{"contention", "--threads", "2", "--max-writers", "2", "--json", out}, "--max-writers excludes --threads"},
        {{"hooks", "--threads", "2,x", "--json", out}, "\"x\" is not a whole number"},
        {{"hooks", "--threads", "100000", "--json", out}, "exceeds"},
        {{"compare", dir / "none.json", dir / "none.json"}, "none.json"},
    };
    // With fewer usable cores, these are refused for the core count first.
    if (!two.empty())
        cases.insert(cases.end(), {
            {{"sharing", "--readers", "1", "--threads", "1", "--json", out}, "at least 2 threads"},
            {{"pairs", "--cores", two, "--samples", "0", "--json", out}, "--samples"},
            {{"pairs", "--cores", two, "--samples", "many", "--json", out}, "--samples"},
            {{"pairs", "--cores", two, "--mode", "fast", "--json", out}, "--mode"},
            {{"pairs", "--cores", two, "--json", dir / "missing/r.json"}, "cannot write"},
            {{"pairs", "--cores", two, "--out", dir / "plain/x"}, "cannot create folder"},
        });
    for (const bad_t& c : cases) {
        survey_run_t r = run_survey(c.args);
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_NE(r.status, 0) << what;
        EXPECT_EQ(r.signal, 0) << what;
        EXPECT_EQ(line_count(r.err), 1) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_FALSE(fs::exists(out)) << what;
    }
}

TEST(survey_cli, refuses_cores_outside_the_allowed_set)
{
    NEED_USABLE_CORES(2);
    const std::vector<int> two = usable_core_numbers(2);
    const int first = two[0], second = two[1];
    cpu_set_t only_first;
    CPU_ZERO(&only_first);
    CPU_SET(first, &only_first);
    survey_run_t r = run_survey({"pairs", "--cores", std::to_string(first) + "," + std::to_string(second)}, &only_first);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("core " + std::to_string(second) + " is not one this process may run on"), std::string::npos)
        << r.err;
}

TEST(survey_cli, a_pairs_run_on_two_cores_writes_json_csv_and_the_report)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    survey_run_t r = run_survey({"pairs", "--cores", usable_core_list(2), "--samples", "20", "--repeats", "2", "--json",
                                 dir / "r.json", "--csv", dir / "r.csv", "--no-color", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    json doc = json::parse(read_text(dir / "r.json"));
    EXPECT_EQ(doc["schema"], "zarnith-survey");
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_TRUE(doc["complete"].get<bool>());
    EXPECT_FALSE(doc["conditions"]["cpu_model"].get<std::string>().empty());
    const json& pairs = doc["studies"]["pairs"];
    ASSERT_EQ(pairs["repeats"].size(), 2u);
    for (const json& repeat : pairs["repeats"]) {
        ASSERT_EQ(repeat["pairs"].size(), 1u);
        EXPECT_EQ(repeat["pairs"][0]["samples_ns"].size(), 20u);
        EXPECT_GT(repeat["pairs"][0]["min_ns"].get<double>(), 0);
    }
    EXPECT_GT(pairs["matrix"]["min_ns"][0][1].get<double>(), 0);
    std::string csv = read_text(dir / "r.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples");
    EXPECT_EQ(line_count(csv), 3);
}

TEST(survey_cli, an_interrupted_run_writes_a_valid_file_marked_incomplete)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    // Far more samples than can finish before the signal.
    survey_run_t r = run_survey({"pairs", "--cores", usable_core_list(2), "--samples", "100000", "--round-trips", "2000",
                                 "--repeats", "50", "--json", dir / "r.json", "--quiet"},
                                nullptr, 1.5);
    EXPECT_EQ(r.status, 130) << r.err;
    json doc = json::parse(read_text(dir / "r.json"));
    EXPECT_FALSE(doc["complete"].get<bool>());
    const json& pairs = doc["studies"]["pairs"];
    EXPECT_FALSE(pairs["complete"].get<bool>());
    ASSERT_GE(pairs["repeats"].size(), 1u);
    EXPECT_FALSE(pairs["repeats"].back()["complete"].get<bool>());
    EXPECT_GT(pairs["repeats"][0]["pairs"][0]["samples_ns"].size(), 0u);
}

// Another program keeps a chosen core busy: the survey samples it before and after the study,
// records its share under conditions.other_work, and the report names the core as suspect.
TEST(survey_cli, a_chosen_core_busy_with_other_work_is_recorded_and_named)
{
    const std::vector<int> usable = usable_core_numbers(1);
    ASSERT_FALSE(usable.empty());
    const int core = usable[0];
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(core, &only);
    const pid_t spinner = fork();
    if (spinner == 0) {
        sched_setaffinity(0, sizeof only, &only);
        for (;;)
            __asm__ __volatile__("pause");
    }
    ASSERT_GT(spinner, 0);
    temp_dir_t dir;
    const survey_run_t r = run_survey({"contention", "--cores", std::to_string(core), "--max-writers", "1", "--repeats",
                                       "1", "--target-ms", "1", "--json", dir / "r.json", "--no-color", "--quiet"});
    kill(spinner, SIGKILL);
    waitpid(spinner, nullptr, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    const json work = json::parse(read_text(dir / "r.json"))["conditions"]["other_work"];
    ASSERT_EQ(work.size(), 1u) << work.dump();
    EXPECT_EQ(work[0]["core"], core);
    EXPECT_GT(work[0]["share"].get<double>(), 0.5) << "a core spun on throughout is busy most of the time";
    EXPECT_NE(r.out.find("OTHER WORK: core " + std::to_string(core) + " was busy with other work ("), std::string::npos)
        << r.out;
}
