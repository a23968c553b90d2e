#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cores.h"
#include "report.h"
#include "runner.h"
#include "studies.h"
#include "survey_error.h"

namespace fs = std::filesystem;
using nlohmann::json;

static const std::vector<std::string> kernel_names = {"atomic_add_line", "cas_line", "writer", "writer_global_data"};

static contention_settings_t tiny_settings(const std::string& zarnith, const std::vector<int>& cores)
{
    contention_settings_t s;
    s.run.zarnith = zarnith;
    s.run.cores = cores;
    s.run.target_ms = 1;
    s.run.repeats = 2;
    s.run.seed = 5;
    s.max_writers = 2;
    return s;
}

static size_t count_lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

static const json* point_of(const json& study, const std::string& kernel, int size, int writers)
{
    for (const json& p : study["points"])
        if (p["kernel"] == kernel && p["size"] == size && p["writers"] == writers)
            return &p;
    return nullptr;
}

TEST(contention, measures_every_kernel_size_and_writer_count_with_the_instrument)
{
    const placement_run_t run = largest_placement_run(allowed_cores());
    if (run.count < 2)
        GTEST_SKIP() << "needs two cores the instrument can place on; this process may run on "
                     << format_core_list(allowed_cores());
    std::vector<int> cores = {run.first, run.first + run.stride};
    json study = run_contention_study(tiny_settings(ZARNITH_BINARY, cores), conditions_t{}, true);

    EXPECT_EQ(study["study"], "contention");
    EXPECT_TRUE(study["complete"]);
    EXPECT_EQ(study["settings"]["placement"]["first"], run.first);
    EXPECT_EQ(study["settings"]["placement"]["count"], 2);
    EXPECT_EQ(study["settings"]["max_writers"], 2);
    EXPECT_EQ(study["settings"]["seed"], 5);
    EXPECT_EQ(study["sizes"], json({1, 4096}));
    ASSERT_EQ(study["kernels"].size(), 4u);
    EXPECT_TRUE(study["failures"].empty()) << study["failures"].dump(1);

    ASSERT_EQ(study["points"].size(), 16u);
    ASSERT_EQ(study["runs"].size(), 16u);
    ASSERT_EQ(study["figures"].size(), 16u);
    std::set<std::string> keys;
    for (const json& f : study["figures"]) {
        keys.insert(f["key"].get<std::string>());
        EXPECT_EQ(f["unit"], "ns/op");
        EXPECT_EQ(f["better"], "lower");
        EXPECT_LE(f["min"].get<double>(), f["median"].get<double>());
        EXPECT_LE(f["median"].get<double>(), f["max"].get<double>());
        EXPECT_GT(f["min"].get<double>(), 0);
    }
    for (const std::string& k : kernel_names)
        for (int size : {1, 4096})
            for (int n : {1, 2}) {
                const std::string key = k + "/" + std::to_string(size) + "/" + std::to_string(n);
                EXPECT_TRUE(keys.count(key)) << key;
                const json* p = point_of(study, k, size, n);
                ASSERT_NE(p, nullptr) << key;
                ASSERT_EQ((*p)["per_thread_ns"].size(), 2u) << key;
                for (const json& repeat : (*p)["per_thread_ns"])
                    EXPECT_EQ(repeat.size(), static_cast<size_t>(n)) << key;
                EXPECT_GE((*p)["sweeps"].get<long>(), 1);
            }
    // Every run's command line is kept with its raw result lines, with the placement and sweeps.
    for (const json& r : study["runs"]) {
        ASSERT_EQ(r["runs"].size(), 2u) << r["key"];
        for (const json& o : r["runs"]) {
            EXPECT_EQ(o["outcome"], "ok");
            const auto command = o["command"].get<std::vector<std::string>>();
            EXPECT_EQ(command.front(), ZARNITH_BINARY);
            EXPECT_NE(std::find(command.begin(), command.end(), "-s"), command.end());
            EXPECT_EQ(command[command.size() - 2], "-X");
            EXPECT_EQ(command.back(), std::to_string(r["sweeps"].get<long>()));
            EXPECT_NE(o["result_lines"].get<std::string>().find("writer"), std::string::npos);
        }
    }
    EXPECT_GE(study["findings"].size(), 8u);
    EXPECT_FALSE(study["summary"].get<std::string>().empty());

    EXPECT_EQ(count_lines(contention_csv(study)), 1u + 16 * 2);
    const std::string text = contention_text(study, false);
    for (const char* part : {"locked add", "CAS loop", "plain stores", "one global byte", "Findings"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

// A stand-in that answers like the instrument, with figures that follow from its arguments, and
// hangs on the measured run of one configuration.
class contention_stand_in : public ::testing::Test {
protected:
    fs::path dir;
    std::string path;

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "contention_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = (dir / "zarnith").string();
        // Thread i of w writers takes w*(i+1) ns per operation and 0.3 ms per sweep, so that the
        // first probe (-X 10) is long enough and a 1 ms target gives 4 sweeps. The CAS loop on one
        // byte with two writers hangs in its measured runs.
        std::ofstream(path) << "#!/bin/sh\n"
                               "x=0; w=1; m=0; c=no; prev=\n"
                               "for a in \"$@\"; do\n"
                               "  [ \"$prev\" = -X ] && x=$a\n"
                               "  [ \"$prev\" = -w ] && w=$a\n"
                               "  [ \"$prev\" = -m ] && m=$a\n"
                               "  [ \"$a\" = -c ] && c=yes\n"
                               "  prev=$a\n"
                               "done\n"
                               "if [ $c = yes ] && [ $m = 1 ] && [ $w = 2 ] && [ $x != 10 ]; then\n"
                               "  echo $$ > '" << file("shell") << "'; exec sleep 1000\n"
                               "fi\n"
                               "i=0\n"
                               "while [ $i -lt $w ]; do\n"
                               "  printf '%02d          writer  %d.000         0 %d\\n' $i $((w * (i + 1))) $((x * 300000))\n"
                               "  i=$((i + 1))\n"
                               "done\n";
        fs::permissions(path, fs::perms::owner_all);
        clear_stop();
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(contention_stand_in, a_run_that_hangs_is_recorded_and_the_study_goes_on)
{
    contention_settings_t s = tiny_settings(path, {0, 1, 3});
    s.run.repeats = 1;
    json study = run_contention_study(s, conditions_t{}, true);

    EXPECT_TRUE(study["complete"]);
    ASSERT_EQ(study["failures"].size(), 1u) << study["failures"].dump(1);
    const json& failure = study["failures"][0];
    EXPECT_EQ(failure["key"], "cas_line/1/2");
    EXPECT_EQ(failure["kind"], "timed_out");
    EXPECT_NE(failure["message"].get<std::string>().find("did not finish within"), std::string::npos);
    EXPECT_EQ(point_of(study, "cas_line", 1, 2), nullptr);
    EXPECT_EQ(study["points"].size(), 15u);
    EXPECT_EQ(study["figures"].size(), 15u);
    pid_t shell = 0;
    std::ifstream(file("shell")) >> shell;
    ASSERT_GT(shell, 0);
    EXPECT_EQ(kill(shell, 0), -1) << "the hanging stand-in was left behind";

    // Two writers at 2 and 4 ns per operation: median 3, fairness 2, 0.5e9 + 0.25e9 operations a second.
    const json* p = point_of(study, "writer", 4096, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_DOUBLE_EQ((*p)["ns_per_op"]["median"].get<double>(), 3);
    EXPECT_DOUBLE_EQ((*p)["fairness"]["median"].get<double>(), 2);
    EXPECT_DOUBLE_EQ((*p)["throughput_ops"]["median"].get<double>(), 0.75e9);
    EXPECT_EQ((*p)["per_thread_ns"], json({{2.0, 4.0}}));
    EXPECT_EQ((*p)["sweeps"], 4);  // 1 ms at 0.3 ms per sweep

    // Cores 0, 1 and 3: only 0 and 1 can be placed as one run.
    bool placement_flag = false, failed_flag = false;
    for (const json& f : study["flags"]) {
        placement_flag = placement_flag || f["kind"] == "placement";
        failed_flag = failed_flag || (f["kind"] == "failed_run" &&
                                      f["text"].get<std::string>().find("cas_line/1/2") != std::string::npos);
    }
    EXPECT_TRUE(placement_flag);
    EXPECT_TRUE(failed_flag);
    EXPECT_EQ(study["settings"]["placement"]["count"], 2);

    // One writer at 1 ns, two at a median of 3: steep from two writers on, where both were measured.
    const std::string findings = study["findings"].dump();
    EXPECT_NE(findings.find("locked add on 1 byte: the cost grows steeply from 2 writers on"), std::string::npos)
        << findings;
    EXPECT_NE(findings.find("CAS loop on 1 byte: 1.00 ns/op alone; no run with more writers succeeded"),
              std::string::npos)
        << findings;

    const std::string text = contention_text(study, false);
    EXPECT_NE(text.find("cas_line/1/2: timed_out"), std::string::npos) << text;
    EXPECT_NE(text.find("failed"), std::string::npos) << "the missing point shows in its table";
    EXPECT_EQ(count_lines(contention_csv(study)), 1u + 15);
}

TEST(contention, bad_settings_are_refused_before_anything_runs)
{
    struct bad_case {
        const char* fault;
        contention_settings_t settings;
    };
    // A program that exists: a check that is missing lets the study run (and not throw).
    contention_settings_t base = tiny_settings("/bin/true", {0, 1});
    auto with = [&](auto change) {
        contention_settings_t s = base;
        change(s);
        return s;
    };
    const bad_case cases[] = {
        {"more writers than cores", with([](auto& s) { s.max_writers = 3; })},
        {"negative writers", with([](auto& s) { s.max_writers = -1; })},
        {"no repeats", with([](auto& s) { s.run.repeats = 0; })},
        {"no target", with([](auto& s) { s.run.target_ms = 0; })},
        {"no cores", with([](auto& s) { s.run.cores.clear(); })},
        {"no instrument", with([](auto& s) { s.run.zarnith = "/nonexistent/zarnith"; })},
    };
    for (const bad_case& c : cases)
        EXPECT_THROW(run_contention_study(c.settings, conditions_t{}, true), survey_error) << c.fault;
}
