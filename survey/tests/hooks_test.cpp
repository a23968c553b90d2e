#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "cores.h"
#include "recorded_runs.h"
#include "report.h"
#include "runner.h"
#include "hooks_study.h"
#include "survey_error.h"
#include "test_files.h"
#include "typed.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

// The order matters: the list is compared as an array with the study's own list of hooks. The run
// without a hook has the key "none" and is left out here, which is why the first test counts 5
// configurations but 4 points per thread count.
static const std::vector<std::string> hook_names = {"lock", "spin", "counter", "barrier"};

static hooks_settings_t tiny_settings(const std::string& zarnith, const std::vector<int>& cores)
{
    hooks_settings_t s;
    s.run = tiny_run(zarnith, cores, 7);
    return s;
}

// Returns a pointer into the given study, so the study must be a named object that outlives it.
// The result is null where no point matches, and callers assert on that before they dereference
// it. The study must have a "points" array, because a const json adds no missing key.
static const json* point_of(const json& study, const std::string& hook, int threads)
{
    for (const json& p : study["points"])
        if (p["hook"] == hook && p["threads"] == threads)
            return &p;
    return nullptr;
}

// Matches a whole argument, not a part of one, and ignores its position.
static bool has(const std::vector<std::string>& words, const std::string& word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(hooks, measures_every_hook_at_every_thread_count_with_the_instrument)
{
    placement_run_t run = largest_placement_run(allowed_cores());
    if (run.count < 2)
        GTEST_SKIP() << "needs two cores the instrument can place on; this process may run on "
                     << format_core_list(allowed_cores());
    run.count = std::min(run.count, 3);
    const std::vector<int> cores = run_cores(run);
    const json study = to_json(run_hooks_study(tiny_settings(ZARNITH_BINARY, cores), conditions_t{}, true));
    const std::vector<int> counts = run.count == 3 ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 2};

    EXPECT_EQ(study["study"], "hooks");
    EXPECT_TRUE(study["complete"]);
    EXPECT_TRUE(study["failures"].empty()) << study["failures"].dump(1);
    EXPECT_EQ(study["hooks"], json(hook_names));
    EXPECT_EQ(study["threads"], json(counts));
    ASSERT_EQ(study["points"].size(), hook_names.size() * counts.size());
    ASSERT_EQ(study["figures"].size(), hook_names.size() * counts.size());
    for (const std::string& h : hook_names)
        for (int n : counts) {
            const json* p = point_of(study, h, n);
            ASSERT_NE(p, nullptr) << h << "/" << n;
            // At least 15 pairs of runs, whatever --repeats asks.
            ASSERT_EQ((*p)["per_repeat"].size(), 15u);
            EXPECT_LE((*p)["low"].get<double>(), (*p)["high"].get<double>());
            // The hook's cost is a small difference of two noisy figures: its sign is not asserted.
            EXPECT_TRUE(std::isfinite((*p)["ns_per_call"]["median"].get<double>()));
            EXPECT_GT((*p)["with_ns"]["min"].get<double>(), 0);
            EXPECT_GT((*p)["without_ns"]["min"].get<double>(), 0);
        }
    // One configuration without a hook and four with, per thread count; each run on one byte.
    ASSERT_EQ(study["runs"].size(), 5 * counts.size());
    for (const json& r : study["runs"]) {
        const std::string key = r["key"];
        const std::string hook = key.substr(0, key.find('/'));
        ASSERT_EQ(r["runs"].size(), 15u) << key;
        for (const json& o : r["runs"]) {
            EXPECT_EQ(o["outcome"], "ok") << key;
            const auto command = o["command"].get<std::vector<std::string>>();
            EXPECT_EQ(command.front(), ZARNITH_BINARY);
            EXPECT_EQ(command.back(), std::to_string(r["sweeps"].get<long>()));
            EXPECT_TRUE(has(command, "-m") && has(command, "1") && has(command, "-s")) << key;
            EXPECT_EQ(has(command, "-b"), hook != "none") << key;
            EXPECT_EQ(has(command, hook), hook != "none") << key;
            EXPECT_EQ(count_lines(o["result_lines"]), static_cast<size_t>(std::stoi(key.substr(key.find('/') + 1))));
        }
    }
    const std::string text = study_text(typed(study), false);
    for (const char* part : {"lock", "spin", "counter", "barrier", "ns per call", "Findings", "Summary"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(count_lines(study_csv(typed(study))), 1 + hook_names.size() * counts.size() * 15);
}

// A stand-in with known figures: n readers whose mean is 64 ns per byte without a hook and, with a
// hook, 64 times 1 + 0.25 n (lock), 2 (spin), 0.875 (counter: faster than without) or 1.125
// (barrier); 0.3 ms per sweep. Where the file "noisy" exists, lock with one reader alternates between 1.625
// and the figure the file holds from start to start (the probe takes the latter). Every start is logged; the start that the file stop_at names asks
// the survey to stop and hangs.
class hooks_stand_in : public ::testing::Test {
protected:
    temp_dir_t temp;
    const fs::path& dir = temp.path;
    std::string path;

    void SetUp() override
    {
        const std::string d = dir.string();
        path = logging_stand_in(dir,
                               "r=1; b=none; x=1; s=0; t=1; prev=\n"
                               "for a in \"$@\"; do\n"
                               "  [ \"$prev\" = -r ] && r=$a\n"
                               "  [ \"$prev\" = -b ] && b=$a\n"
                               "  [ \"$prev\" = -X ] && x=$a\n"
                               "  [ \"$prev\" = -s ] && s=$a\n"
                               "  [ \"$a\" = -t ] && t=2\n"
                               "  prev=$a\n"
                               "done\n"
                               "k=$(cat \"" + d + "/count-$b-$r\" 2>/dev/null || echo 0); k=$((k + 1)); echo $k > \"" + d + "/count-$b-$r\"\n"
                               "noisy=0; low=0; [ -f '" + d + "/noisy' ] && noisy=1 && low=$(cat '" + d + "/noisy')\n"
                               "awk -v r=$r -v s=$s -v t=$t -v b=$b -v x=$x -v k=$k -v noisy=$noisy -v low=$low 'BEGIN {\n"
                               "  base = 1\n"
                               "  if (b == \"lock\") base = 1 + 0.25 * r\n"
                               "  if (b == \"lock\" && r == 1 && noisy) base = k % 2 == 0 ? 1.625 : low\n"
                               "  if (b == \"spin\") base = 2\n"
                               "  if (b == \"counter\") base = 0.875\n"
                               "  if (b == \"barrier\") base = 1.125\n"
                               // Threads spread around the mean, so that only their mean gives it.
                               "  for (i = 0; i < r; i++)\n"
                               "    printf \"%02d          reader  %.3f %9d %9d\\n\", s + i * t, 64 * (base + (i - (r - 1) / 2) * 0.25), 0, x * 300000\n"
                               "}'\n");
        clear_stop();
    }
    void TearDown() override { clear_stop(); }
    void touch(const std::string& name, const std::string& text = "") const { std::ofstream(dir / name) << text; }

    // The stand-in's starts as it logged them: its arguments, one line per start.
    std::multiset<std::string> started() const { return logged_starts((dir / "log").string()); }
};


TEST_F(hooks_stand_in, a_call_costs_the_difference_per_sweep_halved)
{
    const json study = to_json(run_hooks_study(tiny_settings(path, {0, 1, 2, 3}), conditions_t{}, true));
    ASSERT_TRUE(study["failures"].empty()) << study["failures"].dump(1);
    ASSERT_EQ(study["threads"], json({1, 2, 4}));
    // (with - without) ns per byte × 1 byte per sweep / 2 calls per sweep.
    struct expected_t {
        const char* hook;
        int threads;
        double with_ns;
        double ns_per_call;
    };
    const expected_t expected[] = {
        {"lock", 1, 80, 8},   {"lock", 2, 96, 16},      {"lock", 4, 128, 32},       {"spin", 1, 128, 32},
        {"spin", 4, 128, 32}, {"counter", 2, 56, -4},   {"barrier", 1, 72, 4},      {"barrier", 4, 72, 4},
    };
    for (const expected_t& e : expected) {
        const json* p = point_of(study, e.hook, e.threads);
        ASSERT_NE(p, nullptr) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["ns_per_call"]["median"].get<double>(), e.ns_per_call) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["ns_per_call"]["min"].get<double>(), e.ns_per_call) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["with_ns"]["median"].get<double>(), e.with_ns) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["without_ns"]["median"].get<double>(), 64) << e.hook << "/" << e.threads;
        EXPECT_EQ((*p)["resolved"], e.ns_per_call > 0) << e.hook << "/" << e.threads;
        EXPECT_FALSE((*p)["unstable"]);
    }
    const json& figure = *std::find_if(study["figures"].begin(), study["figures"].end(),
                                       [](const json& f) { return f["key"] == "lock/4"; });
    EXPECT_EQ(figure["unit"], "ns/call");
    EXPECT_DOUBLE_EQ(figure["median"].get<double>(), 32);

    const std::string csv = study_csv(typed(study));
    EXPECT_EQ(csv.rfind("hook,hook_label,threads,repeat,ns_per_call,with_ns_per_byte,without_ns_per_byte,", 0), 0u) << csv;
    EXPECT_NE(csv.find("\nlock,global mutex,4,2,32,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nbarrier,full fence,1,1,4,"), std::string::npos) << csv;
    const std::string findings = study["findings"].dump();
    EXPECT_NE(findings.find("lock (global mutex): 8.0 ns per call [8.0, 8.0] with 1 thread, 16 ns per call [16.0, "
                            "16.0] with 2 threads and 32 ns per call [32.0, 32.0] with 4 threads (4.0 times as much)."),
              std::string::npos)
        << findings;
    EXPECT_NE(findings.find("With 4 threads the dearest hook is lock at 32 ns per call [32.0, 32.0], the cheapest "
                            "counter at no cost resolved (-4.0 ns per call [-4.0, -4.0])."),
              std::string::npos)
        << findings;
    // A hook that made the sweeps faster costs less than the measurement resolves: said, not hidden.
    int doubtful = 0;
    for (const json& f : study["flags"])
        doubtful += f["kind"] == "doubtful" && f["text"].get<std::string>().rfind("counter/", 0) == 0;
    EXPECT_EQ(doubtful, 3);
    EXPECT_EQ(recorded(study), started()) << "every process started, and only those, is in the JSON";
}

TEST_F(hooks_stand_in, a_ratio_is_given_only_against_a_resolved_cost_whose_range_is_apart)
{
    struct noise_case {
        const char* fault;
        const char* low;  // lock's other figure with one reader; empty: none, a steady 1.25
        std::string said;  // of lock, whose cost grows to 32 ns per call with 4 threads
    };
    const std::string more = " with 1 thread, 16 ns per call [16.0, 16.0] with 2 threads and 32 ns per call [32.0, 32.0] with 4 threads";
    // (figure - 1) x 64 / 2 per call: 0.875 is -4, 1.0625 is 2, 1.5 is 16, 1.625 is 20 and 2.125
    // is 36 ns. The probe takes the other figure; then 8 runs at 1.625 and 7 at it, so the lower
    // quartile is the other figure and the median 20.
    const noise_case cases[] = {
        {"a ratio against a steady cost is withheld", "", "lock (global mutex): 8.0 ns per call [8.0, 8.0]" + more + " (4.0 times as much)."},
        {"a ratio against a cost whose lower quartile is below zero is given", "0.875",
         "lock (global mutex): no cost resolved (20 ns per call [-4.0, 20.0])" + more +
             "; with 1 thread no cost was resolved, so no ratio is given."},
        {"a ratio against a noisy cost clear of zero and apart is withheld", "1.0625",
         "lock (global mutex): 20 ns per call [2.0, 20.0]" + more + " (1.6 times as much)."},
        {"a ratio is given where the ranges overlap", "2.125",
         "lock (global mutex): 20 ns per call [20.0, 36.0]" + more +
             "; no difference was measured between 1 thread and 4 threads (their ranges overlap)."},
    };
    for (const noise_case& c : cases) {
        // Fresh counts per case: each starts with its probe.
        std::vector<fs::path> counts;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind("count", 0) == 0)
                counts.push_back(entry.path());
        for (const fs::path& f : counts)
            fs::remove(f);
        fs::remove(dir / "noisy");
        if (*c.low != 0)
            touch("noisy", c.low);
        hooks_settings_t s = tiny_settings(path, {0, 1, 2, 3});
        const json study = to_json(run_hooks_study(s, conditions_t{}, true));
        EXPECT_EQ(study["findings"][0], c.said) << c.fault;
        if (c.low == std::string("0.875")) {
            const std::string text = study_text(typed(study), false);
            EXPECT_NE(text.find("20.0 [-4.0, 20.0]"), std::string::npos) << "a range that reads clearly: " << text;
            EXPECT_NE(text.find("not resolved"), std::string::npos) << text;
        }
    }
}

TEST_F(hooks_stand_in, a_stop_leaves_configurations_not_measured_and_draws_nothing_from_them)
{
    install_stop_handlers();
    // Cores 0-3: 1, 2 and 4 threads, five configurations each, one probe each.
    for (int stop_at : {3, 15 + 4}) {
        clear_stop();
        fs::remove(dir / "count");
        fs::remove(dir / "log");
        touch("stop_at", std::to_string(stop_at) + "\n");
        hooks_settings_t s = tiny_settings(path, {0, 1, 2, 3});
        const json study = to_json(run_hooks_study(s, conditions_t{}, true));
        const std::string at = "stop at start " + std::to_string(stop_at);

        EXPECT_FALSE(study["complete"]) << at;
        EXPECT_TRUE(study["failures"].empty()) << at << ": " << study["failures"].dump(1);
        EXPECT_EQ(recorded(study), started()) << at;
        EXPECT_EQ(recorded(study).size(), static_cast<size_t>(stop_at)) << at;
        for (const json& f : study["flags"])
            EXPECT_NE(f["kind"], "failed_run") << at << ": " << f["text"];
        for (const json& f : study["findings"])
            EXPECT_EQ(f.get<std::string>().find("did not succeed"), std::string::npos) << at << ": " << f;
        EXPECT_EQ(study["summary"].get<std::string>().find("did not succeed"), std::string::npos) << study["summary"];
        const std::string text = study_text(typed(study), false);
        EXPECT_NE(text.find("Not measured: the study was stopped before them"), std::string::npos) << at << text;
        if (stop_at == 3) {
            EXPECT_EQ(study["not_measured"].size(), 15u);
            EXPECT_TRUE(study["points"].empty());
            EXPECT_EQ(study["findings"], json({"Nothing was measured: the study was stopped before its first configuration."}));
            EXPECT_NE(study["summary"].get<std::string>().find("15 of 15 configurations were not measured"),
                      std::string::npos)
                << study["summary"];
            EXPECT_NE(text.find("all 15 configurations"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(std::to_string(study["not_measured"].size()) + " of 15 configurations: "),
                      std::string::npos)
                << text;
        }
    }
}

TEST(hooks_csv, costs_carry_six_significant_digits_without_float_noise)
{
    hooks_point_t point;
    point.hook = "lock";
    point.threads = 2;
    point.per_repeat = {{1, 21.727999999999998, std::nullopt, std::nullopt},
                        {2, -4.8000000000000007, std::nullopt, std::nullopt},
                        {3, 2716.4400000000001, std::nullopt, std::nullopt}};
    hooks_result study;
    study.points = {point};
    const std::string csv = hooks_csv(study);
    const std::string rows = csv.substr(csv.find('\n') + 1);
    // The readers' figures this point lacks are empty, not zero.
    EXPECT_EQ(rows, "lock,global mutex,2,1,21.728,,,,,,,,,,,,,,\nlock,global mutex,2,2,-4.8,,,,,,,,,,,,,,\n"
                    "lock,global mutex,2,3,2716.44,,,,,,,,,,,,,,\n");
}

TEST_F(hooks_stand_in, thread_counts_are_one_two_half_and_all_once_each_on_the_placeable_cores)
{
    struct count_case {
        std::vector<int> cores;
        json threads;
        bool every_second;
        bool flagged;
        std::vector<int> asked = {};  // --threads
    };
    const count_case cases[] = {
        {{5}, {1}, false, false},
        {{0, 1, 2}, {1, 2, 3}, false, false},  // half of 3 is 1
        {{0, 2, 4, 6, 8, 10}, {1, 2, 3, 6}, true, false},
        {{0, 1, 2, 3, 9}, {1, 2, 4}, false, true},  // core 9 cannot join the run
        {{0, 1, 2, 3, 4, 5, 6}, {2, 4, 7}, false, false, {7, 2, 4}},  // as asked, in order
    };
    for (const count_case& c : cases) {
        hooks_settings_t s = tiny_settings(path, c.cores);
        s.run.repeats = 1;
        s.threads = c.asked;
        const json study = to_json(run_hooks_study(s, conditions_t{}, true));
        EXPECT_EQ(study["threads"], c.threads) << format_core_list(c.cores);
        EXPECT_EQ(study["points"].size(), 4 * c.threads.size()) << format_core_list(c.cores);
        const auto command = study["runs"][0]["runs"][0]["command"].get<std::vector<std::string>>();
        EXPECT_EQ(command[std::find(command.begin(), command.end(), "-s") - command.begin() + 1],
                  std::to_string(c.cores.front()));
        EXPECT_EQ(has(command, "-t"), c.every_second) << format_core_list(c.cores);
        bool placement_flag = false;
        for (const json& f : study["flags"])
            placement_flag = placement_flag || f["kind"] == "placement";
        EXPECT_EQ(placement_flag, c.flagged) << format_core_list(c.cores);
    }
}

TEST(hooks, bad_settings_are_refused_before_anything_runs)
{
    hooks_settings_t base = tiny_settings("/bin/true", {0, 1});
    auto with = [&](auto change) {
        hooks_settings_t s = base;
        change(s);
        return s;
    };
    const std::pair<const char*, hooks_settings_t> cases[] = {
        {"no repeats", with([](auto& s) { s.run.repeats = 0; })},
        {"no target", with([](auto& s) { s.run.target_ms = 0; })},
        {"no cores", with([](auto& s) { s.run.cores.clear(); })},
        {"no instrument", with([](auto& s) { s.run.zarnith = "/nonexistent/zarnith"; })},
        {"more threads than cores", with([](auto& s) { s.threads = {3}; })},
        {"a count named twice", with([](auto& s) { s.threads = {2, 2}; })},
    };
    for (const auto& [fault, settings] : cases)
        EXPECT_THROW(to_json(run_hooks_study(settings, conditions_t{}, true)), survey_error) << fault;
}
