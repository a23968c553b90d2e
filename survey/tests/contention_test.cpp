#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "contention_result.h"
#include "cores.h"
#include "document.h"
#include "recorded_runs.h"
#include "report.h"
#include "runner.h"
#include "contention_study.h"
#include "survey_error.h"
#include "test_files.h"
#include "typed.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

// The names used in the points and as the first part of each key. Four kernels, two sizes and two
// writer counts make the 16 configurations that many tests count on.
static const std::vector<std::string> kernel_names = {"atomic_add_line", "cas_line", "writer", "writer_global_data"};

// The names of an object's members: a run's record writes those it always wrote, and no others.
static std::set<std::string> members_of(const json& object)
{
    std::set<std::string> names;
    for (const auto& item : object.items())
        names.insert(item.key());
    return names;
}

static contention_settings_t tiny_settings(const std::string& zarnith, const std::vector<int>& cores)
{
    contention_settings_t s;
    s.run = tiny_run(zarnith, cores, 5);
    s.max_writers = 2;
    s.instrument = true;
    return s;
}

// Returns a pointer into the study, valid as long as the study lives and is not changed, or null
// when the configuration has no point. Callers also use the null to check that a failed or
// unmeasured configuration left nothing behind.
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
    json study = to_json(run_contention_study(tiny_settings(ZARNITH_BINARY, cores), conditions_t{}, true));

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
    // Each point's ns/op, and with two writers its slowest thread's too.
    ASSERT_EQ(study["figures"].size(), 24u);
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

    EXPECT_EQ(count_lines(study_csv(typed(study))), 1u + 16 * 2);
    const std::string text = study_text(typed(study), false);
    for (const char* part : {"locked add", "CAS loop", "plain stores", "one global byte", "Findings"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

// A stand-in that answers like the instrument, with figures that follow from its arguments, and
// hangs on the measured run of one configuration.
class contention_stand_in : public ::testing::Test {
protected:
    temp_dir_t temp;
    const fs::path& dir = temp.path;
    std::string path;

    void SetUp() override
    {
        // Thread i of w writers takes w*(i+1) ns per operation and 0.3 ms per sweep, so that the
        // first probe (-X 10) is long enough and a 1 ms target gives 4 sweeps; it begins 0.1 ms per
        // sweep after thread i-1 and all end together. The CAS loop on one
        // byte with two writers hangs in its measured runs. Every start is counted and logged; the
        // start that the file stop_at names asks the survey to stop and hangs (and then the CAS
        // loop does not).
        path = logging_stand_in(dir,
                               "x=0; w=1; m=0; c=no; prev=\n"
                               "for a in \"$@\"; do\n"
                               "  [ \"$prev\" = -X ] && x=$a\n"
                               "  [ \"$prev\" = -w ] && w=$a\n"
                               "  [ \"$prev\" = -m ] && m=$a\n"
                               "  [ \"$a\" = -c ] && c=yes\n"
                               "  prev=$a\n"
                               "done\n"
                               "if [ ! -f '" + file("stop_at") + "' ] && [ $c = yes ] && [ $m = 1 ] && [ $w = 2 ] && [ $x != 10 ]; then\n"
                               "  echo $$ > '" + file("shell") + "'; exec sleep 1000\n"
                               "fi\n"
                               "i=0\n"
                               "while [ $i -lt $w ]; do\n"
                               "  printf '%02d          writer  %d.000 %9d %d\\n' $i $((w * (i + 1))) $((i * x * 100000)) $((x * 300000))\n"
                               "  i=$((i + 1))\n"
                               "done\n");
        clear_stop();
    }
    void TearDown() override { clear_stop(); }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    // The stand-in's starts as it logged them: its arguments, one line per start.
    std::multiset<std::string> started() const { return logged_starts(file("log")); }
};


// Counts the places where part begins. The search moves on by one character, so overlapping
// matches would count as well.
static size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(contention_stand_in, a_run_that_hangs_is_recorded_and_the_study_goes_on)
{
    contention_settings_t s = tiny_settings(path, {0, 1, 3});
    s.run.repeats = 1;
    json study = to_json(run_contention_study(s, conditions_t{}, true));

    EXPECT_TRUE(study["complete"]);
    ASSERT_EQ(study["failures"].size(), 1u) << study["failures"].dump(1);
    const json& failure = study["failures"][0];
    EXPECT_EQ(failure["key"], "cas_line/1/2");
    EXPECT_EQ(failure["kind"], "timed_out");
    EXPECT_NE(failure["message"].get<std::string>().find("did not finish within"), std::string::npos);
    EXPECT_EQ(point_of(study, "cas_line", 1, 2), nullptr);
    EXPECT_EQ(study["points"].size(), 15u);
    EXPECT_EQ(study["figures"].size(), 15u + 7) << "and the slowest thread of each point with two writers";
    pid_t shell = 0;
    std::ifstream(file("shell")) >> shell;
    ASSERT_GT(shell, 0);
    EXPECT_EQ(kill(shell, 0), -1) << "the hanging stand-in was left behind";

    // Two writers at 2 and 4 ns per operation: median 3, the slower at half the faster one's rate,
    // 0.5e9 + 0.25e9 operations a second; the threads run 0 to 1.2 ms and 0.4 to 1.2 ms, so all
    // of them ran during two thirds of the run.
    const json* p = point_of(study, "writer", 4096, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_DOUBLE_EQ((*p)["ns_per_op"]["median"].get<double>(), 3);
    EXPECT_DOUBLE_EQ((*p)["fairness"]["median"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ((*p)["slowest_ns"]["median"].get<double>(), 4);
    EXPECT_DOUBLE_EQ((*p)["all_running"]["median"].get<double>(), 2.0 / 3);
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
    EXPECT_NE(findings.find("CAS loop on 1 byte: 1.00 ns/op alone; the run with 2 writers did not succeed."),
              std::string::npos)
        << findings;

    const std::string text = study_text(typed(study), false);
    EXPECT_NE(text.find("cas_line/1/2: timed_out"), std::string::npos) << text;
    EXPECT_NE(text.find("failed"), std::string::npos) << "the missing point shows in its table";
    EXPECT_EQ(text.find("not measured"), std::string::npos) << "a failure is no stop: " << text;
    EXPECT_EQ(count_lines(study_csv(typed(study))), 1u + 15);
    EXPECT_EQ(recorded(study), started()) << "every process started, and only those, is in the JSON";
    EXPECT_NE(study["summary"].get<std::string>().find("with 1 to 2 writers on cores 0,1,"), std::string::npos)
        << study["summary"];
}

TEST_F(contention_stand_in, a_stop_leaves_configurations_not_measured_and_not_failed)
{
    install_stop_handlers();
    struct stop_case {
        const char* when;
        int stop_at;         // the start that asks for a stop
        size_t points;       // configurations measured before it
    };
    // Two writers at most on cores 0-2: 16 configurations, one probe each, then one run each.
    const stop_case cases[] = {
        {"during calibration", 5, 0},
        {"during the measured runs", 16 + 3, 2},
    };
    for (const stop_case& c : cases) {
        clear_stop();
        fs::remove(file("count"));
        fs::remove(file("log"));
        std::ofstream(file("stop_at")) << c.stop_at << "\n";
        contention_settings_t s = tiny_settings(path, {0, 1, 2});
        s.run.repeats = 1;
        const json study = to_json(run_contention_study(s, conditions_t{}, true));

        EXPECT_FALSE(study["complete"]) << c.when;
        EXPECT_TRUE(study["failures"].empty()) << c.when << ": " << study["failures"].dump(1);
        for (const json& f : study["flags"])
            EXPECT_NE(f["kind"], "failed_run") << c.when << ": " << f["text"];
        ASSERT_EQ(study["points"].size(), c.points) << c.when;
        ASSERT_EQ(study["not_measured"].size(), 16 - c.points) << c.when;
        ASSERT_EQ(study["runs"].size(), 16u) << c.when << ": every configuration is listed";
        EXPECT_EQ(recorded(study).size(), static_cast<size_t>(c.stop_at)) << c.when;
        EXPECT_EQ(recorded(study), started()) << c.when;

        const std::string text = study_text(typed(study), false);
        EXPECT_EQ(text.find("failed"), std::string::npos) << c.when << ": " << text;
        const std::string tables = text.substr(0, text.find("Stopped early"));
        EXPECT_EQ(count_of(tables, "not measured"), c.points == 0 ? 0 : 16 - c.points)
            << c.when << ": a cell each, and no tables of nothing: " << text;
        const std::string findings = study["findings"].dump();
        EXPECT_EQ(findings.find("did not succeed"), std::string::npos) << c.when << ": " << findings;
        if (c.points == 0) {
            EXPECT_NE(text.find("all 16 configurations"), std::string::npos) << text;
            EXPECT_EQ(study["findings"], json({"Nothing was measured: the study was stopped before its first configuration."}));
        } else {
            EXPECT_NE(text.find("14 of 16 configurations (marked in the tables)"), std::string::npos) << text;
            // A kernel measured with one writer but not two says so, and concludes nothing of two.
            for (const std::string& k : kernel_names)
                for (int size : {1, 4096}) {
                    if (point_of(study, k, size, 1) != nullptr && point_of(study, k, size, 2) == nullptr) {
                        EXPECT_NE(findings.find(": 1.00 ns/op alone; the run with 2 writers was not measured before the stop."),
                                  std::string::npos)
                            << findings;
                    }
                }
            EXPECT_NE(findings.find("before the stop"), std::string::npos) << findings;
        }
        const std::string summary = study["summary"];
        EXPECT_EQ(summary.find("did not succeed"), std::string::npos) << c.when << ": " << summary;
        EXPECT_NE(summary.find(std::to_string(16 - c.points) + " of 16 configurations were not measured"),
                  std::string::npos)
            << c.when << ": " << summary;
        EXPECT_EQ(summary.find("costliest"), std::string::npos) << c.when << ": no ranking of a few: " << summary;
    }
}

TEST_F(contention_stand_in, a_rise_past_writer_counts_without_figures_is_not_dated_from_them)
{
    // The CAS loop on one byte hangs with two writers; three cost 3, 6 and 9 ns/op (median 6,
    // together 1e9/3 + 1e9/6 + 1e9/9 operations a second).
    contention_settings_t s = tiny_settings(path, {0, 1, 2});
    s.run.repeats = 1;
    s.max_writers = 3;
    const json study = to_json(run_contention_study(s, conditions_t{}, true));
    const std::string findings = study["findings"].dump();
    EXPECT_NE(findings.find("CAS loop on 1 byte: the cost grows steeply by 3 writers (6.00 ns/op against 1.00 alone, "
                            "6.00x); together 611 million op/s with 3 writers against 1000 million op/s alone; the run "
                            "with 2 writers did not succeed."),
              std::string::npos)
        << findings;
    EXPECT_NE(findings.find("locked add on 1 byte: the cost grows steeply from 2 writers on"), std::string::npos)
        << findings;
}

TEST_F(contention_stand_in, the_summary_names_the_cores_the_writers_took)
{
    const std::pair<int, const char*> cases[] = {
        {1, "with 1 writer on core 0,"},
        {3, "with 1 to 3 writers on cores 0-2,"},
    };
    for (const auto& [max_writers, phrase] : cases) {
        contention_settings_t s = tiny_settings(path, {0, 1, 2, 3, 4, 5});
        s.run.repeats = 1;
        s.max_writers = max_writers;
        const json study = to_json(run_contention_study(s, conditions_t{}, true));
        EXPECT_NE(study["summary"].get<std::string>().find(phrase), std::string::npos) << study["summary"];
        EXPECT_EQ(study["settings"]["placement"]["cores"].size(), static_cast<size_t>(max_writers));
    }
}

TEST(contention_csv, figures_carry_six_significant_digits_without_float_noise)
{
    struct csv_case {
        double ns, fairness, throughput;
        const char* row;
    };
    const csv_case cases[] = {
        {21.727999999999998, 1.0121227799, 320718409.2, "writer,writer,1,2,1,21.728,1.01212,320718409,,,,,"},
        {3.118, 1, 1e9 / 3.118, "writer,writer,1,2,1,3.118,1,320718409,,,,,"},
        {0.00012345678, 2.5, 8.1e12, "writer,writer,1,2,1,0.000123457,2.5,8100000000000,,,,,"},
    };
    for (const csv_case& c : cases) {
        contention_point_t point;
        point.kernel = "writer";
        point.size = 1;
        point.writers = 2;
        point.per_repeat = {{1, c.ns, c.fairness, c.throughput, std::nullopt, std::nullopt}};
        contention_result study;
        study.points = {point};
        const std::string csv = contention_csv(study);
        EXPECT_EQ(csv.substr(csv.find('\n') + 1), std::string(c.row) + "\n") << c.ns;
    }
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
        {"more threads than cores", with([](auto& s) { s.threads = {3}; })},
        {"no threads", with([](auto& s) { s.threads = {0}; })},
        {"a count named twice", with([](auto& s) { s.threads = {2, 2}; })},
    };
    for (const bad_case& c : cases)
        EXPECT_THROW(to_json(run_contention_study(c.settings, conditions_t{}, true)), survey_error) << c.fault;
}

// The same small settings measured over a fixed time and not by a number of sweeps. The target is
// 5 ms here, which gives a thread more room to get some operations done within the window.
static contention_settings_t steady_settings(const std::vector<int>& cores)
{
    contention_settings_t s = tiny_settings(ZARNITH_BINARY, cores);
    s.instrument = false;
    s.run.target_ms = 5;
    return s;
}

// Takes its argument by value because it sorts it. The list must not be empty: for an even length
// it reads the two middle elements.
static double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Every figure of a point follows from the fixed-time runs recorded beside it: throughput is the
// window's operations over the window (not the sum of the threads' own rates), each thread's ns
// per operation the window over its operations in it, and the range over threads and repeats
// reaches the slowest thread's figure.
TEST(contention_steady, every_figure_follows_from_the_recorded_window)
{
    const placement_run_t run = largest_placement_run(allowed_cores());
    if (run.count < 2)
        GTEST_SKIP() << "needs 2 cores the survey can place on, " << run.count << " here";
    const std::vector<int> cores = {run.first, run.first + run.stride};
    const json study = to_json(run_contention_study(steady_settings(cores), conditions_t{}, true));
    EXPECT_EQ(study["settings"]["method"], "steady");
    EXPECT_TRUE(study["complete"]);
    ASSERT_EQ(study["points"].size(), 16u) << study["failures"].dump(1);
    ASSERT_EQ(study["runs"].size(), 16u);
    for (const json& p : study["points"]) {
        const std::string key = p["kernel"].get<std::string>() + "/" + std::to_string(p["size"].get<int>()) + "/" +
                                std::to_string(p["writers"].get<int>());
        const json* record = nullptr;
        for (const json& r : study["runs"])
            if (r["key"] == key)
                record = &r;
        ASSERT_NE(record, nullptr) << key;
        EXPECT_EQ(members_of(*record), (std::set<std::string>{"key", "method", "kernel", "size", "cores", "placement",
                                                               "runs", "failures"}))
            << key << ": \"stopped\" only after a stop";
        const size_t writers = p["writers"].get<size_t>();
        EXPECT_EQ((*record)["cores"], json(std::vector<int>(cores.begin(), cores.begin() + static_cast<long>(writers)))) << key;
        const json& raw = (*record)["runs"];
        // A loaded machine may leave a thread idle for a whole window: that run is a failure.
        ASSERT_EQ(raw.size() + (*record)["failures"].size(), 2u) << key;
        ASSERT_GE(raw.size(), 1u) << key;
        ASSERT_EQ(p["per_repeat"].size(), raw.size()) << key;
        std::vector<double> throughput, every_thread;
        for (size_t i = 0; i < raw.size(); ++i) {
            const json& r = raw[i];
            const double window = r["window_ns"].get<double>();
            uint64_t ops = 0;
            double slowest = 0;
            ASSERT_EQ(r["threads"].size(), writers) << key;
            EXPECT_EQ(members_of(r), (std::set<std::string>{"repeat", "window_ns", "window_ops", "throughput_ops",
                                                             "fairness", "all_running", "threads"}))
                << key;
            for (const json& t : r["threads"]) {
                EXPECT_EQ(members_of(t), (std::set<std::string>{"core", "ops", "begin_ns", "end_ns", "window_ops",
                                                                 "ns_per_op"}))
                    << key;
                ops += t["window_ops"].get<uint64_t>();
                EXPECT_NEAR(t["ns_per_op"].get<double>(), window / t["window_ops"].get<double>(), 1e-9 * window) << key;
                slowest = std::max(slowest, t["ns_per_op"].get<double>());
                every_thread.push_back(t["ns_per_op"].get<double>());
            }
            EXPECT_EQ(r["window_ops"].get<uint64_t>(), ops) << key;
            EXPECT_DOUBLE_EQ(r["throughput_ops"].get<double>(), static_cast<double>(ops) / window * 1e9) << key;
            throughput.push_back(r["throughput_ops"].get<double>());
            const json& repeat = p["per_repeat"][i];
            EXPECT_EQ(repeat["repeat"], r["repeat"]) << key;
            EXPECT_DOUBLE_EQ(repeat["throughput_ops"].get<double>(), r["throughput_ops"].get<double>()) << key;
            EXPECT_DOUBLE_EQ(repeat["slowest_ns"].get<double>(), slowest) << key;
            EXPECT_DOUBLE_EQ(repeat["all_running"].get<double>(), r["all_running"].get<double>()) << key;
            EXPECT_DOUBLE_EQ(repeat["fairness"].get<double>(), r["fairness"].get<double>()) << key;
        }
        EXPECT_DOUBLE_EQ(p["throughput_ops"]["median"].get<double>(), median_of(throughput)) << key;
        EXPECT_DOUBLE_EQ(p["ns_per_op"]["median"].get<double>(), median_of(every_thread)) << key;
        EXPECT_DOUBLE_EQ(p["ns_per_op"]["min"].get<double>(), *std::min_element(every_thread.begin(), every_thread.end())) << key;
        EXPECT_DOUBLE_EQ(p["ns_per_op"]["max"].get<double>(), *std::max_element(every_thread.begin(), every_thread.end())) << key;
        EXPECT_DOUBLE_EQ(p["slowest_ns"]["max"].get<double>(), p["ns_per_op"]["max"].get<double>()) << key;
    }
    const std::string text = study_text(typed(study), false);
    for (const char* part : {"Runs of a fixed time", "slowest", "all ran", "Findings"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(contention_steady, a_stop_before_the_first_run_measures_nothing_and_says_so)
{
    contention_settings_t s = steady_settings({allowed_cores().front()});
    s.max_writers = 1;
    request_stop();
    const json study = to_json(run_contention_study(s, conditions_t{}, true));
    clear_stop();
    EXPECT_FALSE(study["complete"]);
    EXPECT_TRUE(study["points"].empty());
    EXPECT_EQ(study["not_measured"].size(), 8u);
    ASSERT_EQ(study["runs"].size(), 8u);
    for (const json& r : study["runs"])
        EXPECT_EQ(r.value("stopped", false), true) << r["key"];
    EXPECT_EQ(study["findings"], json({"Nothing was measured: the study was stopped before its first configuration."}));
    EXPECT_NE(study["summary"].get<std::string>().find("8 of 8 configurations were not measured"), std::string::npos)
        << study["summary"];
}

// Threads of one run may differ tenfold (unfairness) while the repeats agree: a point is judged
// by the spread of its repeats' medians, or every difference would hide under the threads'.
TEST(contention_point, is_compared_by_the_spread_of_its_repeats_not_of_its_threads)
{
    contention_point_t p;
    // The order is median, min, max. The wide range stands for threads of very unequal speed.
    p.ns_per_op = {12, 2, 90};  // over threads and repeats
    // The first two values are the number of the repeat and its ns per operation: 12, 11 and 13,
    // which gives the median 12 and the range 11 to 13.
    p.per_repeat = {{1, 12, 0.1, 0, {}, {}}, {2, 11, 0.1, 0, {}, {}}, {3, 13, 0.1, 0, {}, {}}};
    const spread_t s = ns_over_repeats(p);
    EXPECT_EQ(s.median, 12);
    EXPECT_EQ(s.min, 11);
    EXPECT_EQ(s.max, 13);
    contention_point_t many = p;
    // Over the threads 1 to 40 overlaps 2 to 90, while over the repeats 5.5 to 6.5 lies clear of
    // 11 to 13.
    many.ns_per_op = {6, 1, 40};
    many.per_repeat = {{1, 6, 0.1, 0, {}, {}}, {2, 5.5, 0.1, 0, {}, {}}, {3, 6.5, 0.1, 0, {}, {}}};
    EXPECT_TRUE(ranges_apart(ns_over_repeats(p), ns_over_repeats(many))) << "twice the cost, repeats apart";
    EXPECT_FALSE(ranges_apart(p.ns_per_op, many.ns_per_op)) << "the threads' ranges overlap";
    contention_point_t older;  // a file without repeats recorded
    older.ns_per_op = {3, 2, 4};
    // Without repeats the spread over the threads is the best there is and is returned as it
    // stands.
    EXPECT_EQ(ns_over_repeats(older).max, 4);
}

// Where the caches split the cores, every writer count is measured inside one group and spread
// over them, on the cores the placement names; a list of counts is measured as given, with one
// writer beside it as what the others are judged against.
TEST(contention_steady, near_and_far_take_the_cores_their_groups_give_at_the_counts_asked)
{
    const std::vector<int> allowed = allowed_cores();
    if (allowed.size() < 2)
        GTEST_SKIP() << "needs 2 allowed cores, " << allowed.size() << " here";
    // Two caches: the first core alone, the others together (one of them, on two cores).
    const std::vector<int> cores(allowed.begin(), allowed.begin() + std::min<size_t>(allowed.size(), 3));
    conditions_t machine;
    machine.caches = {{3, "unified", 1 << 20, {{cores[0]}, std::vector<int>(cores.begin() + 1, cores.end())}}};
    contention_settings_t s = steady_settings(cores);
    s.max_writers = 0;
    s.run.repeats = 1;
    s.threads = {2};
    const json study = to_json(run_contention_study(s, machine, true));
    EXPECT_EQ(study["settings"]["threads"], json({1, 2}));
    EXPECT_EQ(study["settings"]["placements"], json({"near", "far"}));
    std::set<std::string> seen;
    for (const json& p : study["points"]) {
        const std::string placement = p["placement"];
        const std::vector<int> used = p["cores"];
        seen.insert(placement + "/" + std::to_string(p["writers"].get<int>()));
        ASSERT_EQ(used.size(), p["writers"].get<size_t>());
        if (placement == "far" && used.size() == 2) {
            EXPECT_EQ(used, (std::vector<int>{cores[0], cores[1]})) << "one core of each cache";
        }
        if (placement == "near" && used.size() == 2) {
            EXPECT_EQ(used, (std::vector<int>{cores[1], cores[2]})) << "both in the larger cache";
        }
    }
    std::set<std::string> expected = {"near/1", "far/1", "far/2"};
    if (cores.size() == 3)
        expected.insert("near/2");
    EXPECT_EQ(seen, expected);
    const std::string text = study_text(typed(study), false);
    EXPECT_NE(text.find("writers far"), std::string::npos) << text;
    const std::string findings = study["findings"].dump();
    EXPECT_NE(findings.find(", far"), std::string::npos) << findings;
}

// The text gives a point's ns per op over every thread of every repeat, which the repeats' own
// medians cannot give back: the CSV carries it beside them, with the kernel's label and units.
TEST(contention_csv, every_figure_of_the_text_is_a_value_in_the_csv)
{
    json study = read_document(std::string(SURVEY_TEST_DATA) + "/survey_small.json").json["studies"]["contention"];
    json& point = study["points"][3];
    point["ns_per_op"] = {{"median", 98.6}, {"min", 90.1}, {"max", 104.2}};
    point["per_repeat"] = {{{"repeat", 1}, {"ns_per_op", 72.9}, {"fairness", 0.9}, {"throughput_ops", 4.1e7}},
                           {{"repeat", 2}, {"ns_per_op", 72.9}, {"fairness", 0.9}, {"throughput_ops", 4.1e7}}};
    const std::string text = study_text(typed(study), false);
    ASSERT_NE(text.find("98.6 [90.1, 104]"), std::string::npos) << text;
    const std::string csv = study_csv(typed(study));
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "kernel,kernel_label,size_bytes,writers,repeat,ns_per_op_median,fairness,throughput_ops_per_s,"
              "slowest_ns_per_op,all_running_share,point_ns_per_op_median,point_ns_per_op_min,point_ns_per_op_max");
    const std::string row_start = point["kernel"].get<std::string>() + "," +
                                  (point["kernel"] == "atomic_add_line" ? "locked add" : point["kernel"].get<std::string>()) +
                                  "," + std::to_string(point["size"].get<int>()) + "," +
                                  std::to_string(point["writers"].get<int>()) + ",";
    EXPECT_NE(csv.find("\n" + row_start + "1,72.9,0.9,41000000,,,98.6,90.1,104.2\n"), std::string::npos) << csv;
    // A point without its repeats (an older file) still has its row.
    EXPECT_NE(csv.find("\natomic_add_line,locked add,1,1,,,,,,,6,5.7,6.42\n"), std::string::npos) << csv;
}
