#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "cores.h"
#include "report.h"
#include "runner.h"
#include "studies.h"
#include "survey_error.h"

namespace fs = std::filesystem;
using nlohmann::json;

static const std::vector<std::string> hook_names = {"lock", "spin", "counter", "barrier"};

static hooks_settings_t tiny_settings(const std::string& zarnith, const std::vector<int>& cores)
{
    hooks_settings_t s;
    s.run.zarnith = zarnith;
    s.run.cores = cores;
    s.run.target_ms = 1;
    s.run.repeats = 2;
    s.run.seed = 7;
    return s;
}

static const json* point_of(const json& study, const std::string& hook, int threads)
{
    for (const json& p : study["points"])
        if (p["hook"] == hook && p["threads"] == threads)
            return &p;
    return nullptr;
}

static size_t count_lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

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
    const json study = run_hooks_study(tiny_settings(ZARNITH_BINARY, cores), conditions_t{}, true);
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
            ASSERT_EQ((*p)["per_repeat"].size(), 2u);
            // The hook's cost is a small difference of two noisy figures: its sign is not asserted.
            EXPECT_TRUE(std::isfinite((*p)["ns_per_call"]["median"].get<double>()));
            EXPECT_GT((*p)["with_ns"]["min"].get<double>(), 0);
            EXPECT_GT((*p)["without_ns"]["min"].get<double>(), 0);
        }
    // One configuration without a hook and four with, per thread count; each run on one line.
    ASSERT_EQ(study["runs"].size(), 5 * counts.size());
    for (const json& r : study["runs"]) {
        const std::string key = r["key"];
        const std::string hook = key.substr(0, key.find('/'));
        ASSERT_EQ(r["runs"].size(), 2u) << key;
        for (const json& o : r["runs"]) {
            EXPECT_EQ(o["outcome"], "ok") << key;
            const auto command = o["command"].get<std::vector<std::string>>();
            EXPECT_EQ(command.front(), ZARNITH_BINARY);
            EXPECT_EQ(command.back(), std::to_string(r["sweeps"].get<long>()));
            EXPECT_TRUE(has(command, "64") && has(command, "-s")) << key;
            EXPECT_EQ(has(command, "-b"), hook != "none") << key;
            EXPECT_EQ(has(command, hook), hook != "none") << key;
            EXPECT_EQ(count_lines(o["result_lines"]), static_cast<size_t>(std::stoi(key.substr(key.find('/') + 1))));
        }
    }
    const std::string text = hooks_text(study, false);
    for (const char* part : {"lock", "spin", "counter", "barrier", "ns per call", "Findings", "Summary"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(count_lines(hooks_csv(study)), 1 + hook_names.size() * counts.size() * 2);
}

// A stand-in with known figures: n readers whose mean is 1 ns per byte without a hook and, with a
// hook, 1 + 0.25 n (lock), 2 (spin), 0.875 (counter: faster than without) or 1.125 (barrier);
// 0.3 ms per sweep.
class hooks_stand_in : public ::testing::Test {
protected:
    fs::path dir;
    std::string path;

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "hooks_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = (dir / "zarnith").string();
        std::ofstream(path) << "#!/bin/sh\n"
                               "r=1; b=none; x=1; prev=\n"
                               "for a in \"$@\"; do\n"
                               "  [ \"$prev\" = -r ] && r=$a\n"
                               "  [ \"$prev\" = -b ] && b=$a\n"
                               "  [ \"$prev\" = -X ] && x=$a\n"
                               "  prev=$a\n"
                               "done\n"
                               "awk -v r=$r -v b=$b -v x=$x 'BEGIN {\n"
                               "  base = 1\n"
                               "  if (b == \"lock\") base = 1 + 0.25 * r\n"
                               "  if (b == \"spin\") base = 2\n"
                               "  if (b == \"counter\") base = 0.875\n"
                               "  if (b == \"barrier\") base = 1.125\n"
                               // Threads spread around the mean, so that only their mean gives it.
                               "  for (i = 0; i < r; i++)\n"
                               "    printf \"%02d          reader  %.3f %9d %9d\\n\", i, base + (i - (r - 1) / 2) * 0.25, 0, x * 300000\n"
                               "}'\n";
        fs::permissions(path, fs::perms::owner_all);
        clear_stop();
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(hooks_stand_in, a_call_costs_the_difference_per_sweep_halved)
{
    const json study = run_hooks_study(tiny_settings(path, {0, 1, 2, 3}), conditions_t{}, true);
    ASSERT_TRUE(study["failures"].empty()) << study["failures"].dump(1);
    ASSERT_EQ(study["threads"], json({1, 2, 4}));
    // (with - without) ns per byte × 64 bytes per sweep / 2 calls per sweep.
    struct expected_t {
        const char* hook;
        int threads;
        double with_ns;
        double ns_per_call;
    };
    const expected_t expected[] = {
        {"lock", 1, 1.25, 8},   {"lock", 2, 1.5, 16},      {"lock", 4, 2, 32},        {"spin", 1, 2, 32},
        {"spin", 4, 2, 32},     {"counter", 2, 0.875, -4},   {"barrier", 1, 1.125, 4},  {"barrier", 4, 1.125, 4},
    };
    for (const expected_t& e : expected) {
        const json* p = point_of(study, e.hook, e.threads);
        ASSERT_NE(p, nullptr) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["ns_per_call"]["median"].get<double>(), e.ns_per_call) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["ns_per_call"]["min"].get<double>(), e.ns_per_call) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["with_ns"]["median"].get<double>(), e.with_ns) << e.hook << "/" << e.threads;
        EXPECT_DOUBLE_EQ((*p)["without_ns"]["median"].get<double>(), 1) << e.hook << "/" << e.threads;
        EXPECT_FALSE((*p)["unstable"]);
    }
    const json& figure = *std::find_if(study["figures"].begin(), study["figures"].end(),
                                       [](const json& f) { return f["key"] == "lock/4"; });
    EXPECT_EQ(figure["unit"], "ns/call");
    EXPECT_DOUBLE_EQ(figure["median"].get<double>(), 32);

    const std::string csv = hooks_csv(study);
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "hook,threads,repeat,ns_per_call");
    EXPECT_NE(csv.find("\nlock,4,2,32\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nbarrier,1,1,4\n"), std::string::npos) << csv;
    const std::string findings = study["findings"].dump();
    EXPECT_NE(findings.find("lock (global mutex): 8.0 ns per call with 1 thread, 16 ns per call with 2 threads "
                            "and 32 ns per call with 4 threads (4.0 times as much)."),
              std::string::npos)
        << findings;
    EXPECT_NE(findings.find("With 4 threads the dearest hook is lock at 32 ns per call, the cheapest counter at no "
                            "measurable cost (-4.0 ns per call)."),
              std::string::npos)
        << findings;
    // A hook that made the sweeps faster costs less than the measurement resolves: said, not hidden.
    int doubtful = 0;
    for (const json& f : study["flags"])
        doubtful += f["kind"] == "doubtful" && f["text"].get<std::string>().rfind("counter/", 0) == 0;
    EXPECT_EQ(doubtful, 3);
}

TEST_F(hooks_stand_in, thread_counts_are_one_two_half_and_all_once_each_on_the_placeable_cores)
{
    struct count_case {
        std::vector<int> cores;
        json threads;
        bool every_second;
        bool flagged;
    };
    const count_case cases[] = {
        {{5}, {1}, false, false},
        {{0, 1, 2}, {1, 2, 3}, false, false},  // half of 3 is 1
        {{0, 2, 4, 6, 8, 10}, {1, 2, 3, 6}, true, false},
        {{0, 1, 2, 3, 9}, {1, 2, 4}, false, true},  // core 9 cannot join the run
    };
    for (const count_case& c : cases) {
        hooks_settings_t s = tiny_settings(path, c.cores);
        s.run.repeats = 1;
        const json study = run_hooks_study(s, conditions_t{}, true);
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
    };
    for (const auto& [fault, settings] : cases)
        EXPECT_THROW(run_hooks_study(settings, conditions_t{}, true), survey_error) << fault;
}
