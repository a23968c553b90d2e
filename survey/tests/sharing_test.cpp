#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "cores.h"
#include "recorded_runs.h"
#include "report.h"
#include "run_survey.h"
#include "runner.h"
#include "sharing_study.h"
#include "survey_error.h"
#include "test_files.h"
#include "typed.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

static sharing_settings_t tiny_settings(const std::string& zarnith, const std::vector<int>& cores, int readers)
{
    sharing_settings_t s;
    s.run = tiny_run(zarnith, cores, 3);
    s.readers = readers;
    s.counters = false;  // measured in-process, with tests of their own
    return s;
}

// A stand-in for the instrument's sharing runs, in `dir`: it reads the options a run gives (-r
// readers, -w writers, -j, -s first core, -m bytes, -X sweeps) into r, w, j, s, m and x, then
// runs `body`, which prints the threads' lines. Returns its path.
static std::string sharing_instrument(const fs::path& dir, const std::string& body)
{
    return stand_in(dir, "zarnith",
                    "r=2; w=1; j=0; s=0; m=1024; x=100; prev=\n"
                    "for a in \"$@\"; do\n"
                    "  case \"$prev\" in -r) r=$a;; -w) w=$a;; -s) s=$a;; -m) m=$a;; -X) x=$a;; esac\n"
                    "  [ \"$a\" = -j ] && j=1\n"
                    "  prev=$a\n"
                    "done\n" +
                        body);
}

// Small caches keep the sizes small: half of L1d 16 KiB, half the LLC per core 256 KiB.
static conditions_t small_caches()
{
    conditions_t c;
    // Sizes in bytes, each with the sets of cores that share one cache. L1d is 32 KiB for one
    // core, and half of it is 16384. The last level is 1 MiB for two cores, 512 KiB each, and half
    // of that is 262144. Changing a value here changes the expected sizes throughout the tests.
    c.caches = {{1, "data", 32 << 10, {{0}, {1}}}, {1, "instruction", 32 << 10, {{0}, {1}}},
                {3, "unified", 1 << 20, {{0, 1}}}};
    return c;
}

// The result points into `study`, so it lives only as long as that does. It is null when no point
// has both keys, which is how the tests show that a combination was not measured.
static const json* point_of(const json& study, const std::string& configuration, const std::string& size)
{
    for (const json& p : study["points"])
        if (p["configuration"] == configuration && p["size"] == size)
            return &p;
    return nullptr;
}

// Looks at the first occurrence only. An option that is missing and one that stands last both give
// an empty string, which then fails the comparison with a number.
static std::string word_after(const std::vector<std::string>& command, const std::string& option)
{
    auto at = std::find(command.begin(), command.end(), option);
    return at == command.end() || at + 1 == command.end() ? "" : *(at + 1);
}

// Kind and text must match in the same flag; two flags that each match one of them do not count.
static bool has_flag(const json& study, const std::string& kind, const std::string& part)
{
    for (const json& f : study["flags"])
        if (f["kind"] == kind && f["text"].get<std::string>().find(part) != std::string::npos)
            return true;
    return false;
}

// Half a line is left out because its configurations differ: false sharing is measured there and
// disjoint is not.
static const char* const cache_sizes[] = {"l1", "llc_per_core"};

// The CSV rows of the groups of readers: one per group where a point's readers stand apart.
static size_t share_rows(const json& study)
{
    size_t n = 0;
    for (const json& p : study["points"])
        if (p.contains("readers_by_share") && p["readers_by_share"].size() > 1)
            n += p["readers_by_share"].size();
    return n;
}

TEST(sharing, measures_every_configuration_at_every_size_with_the_instrument)
{
    const placement_run_t largest = largest_placement_run(allowed_cores());
    if (largest.count < 2)
        GTEST_SKIP() << "needs two cores the instrument can place on (a reader and the writer); this process may run on "
                     << format_core_list(allowed_cores());
    const int k = std::min(2, largest.count - 1);
    placement_run_t run = largest;
    run.count = k + 1;
    sharing_settings_t s = tiny_settings(ZARNITH_BINARY, run_cores(run), k);
    s.counters = true;  // as the command line measures it
    s.threads = {2};
    const json study = to_json(run_sharing_study(s, small_caches(), true));

    EXPECT_EQ(study["study"], "sharing");
    EXPECT_TRUE(study["complete"]);
    EXPECT_TRUE(study["failures"].empty()) << study["failures"].dump(1);
    EXPECT_EQ(study["settings"]["readers"], k);
    EXPECT_EQ(study["configurations"],
              json({"control", "true_sharing", "disjoint", "false_sharing", "writer_alone"}));
    // Half of L1d, half of the LLC's share of one core; and half a line. Nothing beyond the LLC.
    ASSERT_EQ(study["sizes"].size(), 3u);
    EXPECT_EQ(study["sizes"][0]["bytes"], 16384);
    EXPECT_EQ(study["sizes"][1]["bytes"], 262144);
    EXPECT_EQ(study["sizes"][2]["bytes"], 32);
    EXPECT_TRUE(has_flag(study, "scope", "no size beyond the last-level cache"));

    // Four configurations at each cache size; at half a line the control, true and false sharing
    // and the writer alone, like for like.
    ASSERT_EQ(study["points"].size(), 12u);
    for (const json& p : study["points"]) {
        const std::string where = p["configuration"].get<std::string>() + "/" + p["size"].get<std::string>();
        const bool readers = p["configuration"] != "writer_alone", writer = p["configuration"] != "control";
        ASSERT_EQ(p["per_thread_ns"].size(), 2u) << where;
        for (const json& repeat : p["per_thread_ns"])
            EXPECT_EQ(repeat.size(), static_cast<size_t>((readers ? k : 0) + (writer ? 1 : 0))) << where;
        EXPECT_EQ(p["readers_ratio"].is_number(), readers) << where;
        EXPECT_EQ(p["writer_ratio"].is_number(), writer) << where;
        for (const char* ratio : {"readers_ratio", "writer_ratio"}) {
            if (p[ratio].is_number()) {
                EXPECT_TRUE(std::isfinite(p[ratio].get<double>()) && p[ratio].get<double>() > 0) << where << " " << ratio;
            }
        }
    }
    for (const char* size : cache_sizes)
        for (const char* c : {"control", "true_sharing", "disjoint", "writer_alone"})
            EXPECT_NE(point_of(study, c, size), nullptr) << c << "/" << size;
    EXPECT_EQ(point_of(study, "false_sharing", "l1"), nullptr) << "false sharing is measured at half a line only";
    ASSERT_NE(point_of(study, "false_sharing", "half_line"), nullptr);
    ASSERT_NE(point_of(study, "true_sharing", "half_line"), nullptr) << "true sharing beside false sharing";
    EXPECT_DOUBLE_EQ((*point_of(study, "control", "l1"))["readers_ratio"].get<double>(), 1);

    // The per-thread counters beside them: every layout and operation at the count asked, their
    // findings first (the largest cost leads), a figure each, and their rows in the report. Other
    // work may keep a thread off its core through a run's window, and again on its one retry: such
    // a configuration is reported failed with that reason, never left out unsaid.
    const json placements = study["settings"]["counters"]["placements"];
    ASSERT_EQ(placements.size(), 1u) << placements;
    size_t measured = 0, failed = 0;
    for (const char* op : {"increment", "locked_add", "store"})
        for (const char* layout : {"own_line", "one_line", "one_word"}) {
            const std::string key = std::string("counters/") + placements[0].get<std::string>() + "/" + op + "/" + layout + "/2";
            const bool found = std::any_of(study["counters"].begin(), study["counters"].end(), [&](const json& p) {
                return p["operation"] == op && p["layout"] == layout;
            });
            measured += found;
            if (!found) {
                ++failed;
                const bool said = std::any_of(study["flags"].begin(), study["flags"].end(), [&](const json& f) {
                    const std::string text = f["text"];
                    return f["kind"] == "failed_run" && text.rfind(key + ": ", 0) == 0 &&
                           text.find("did not succeed: the thread on core") != std::string::npos;
                });
                EXPECT_TRUE(said)
                    << key << " is neither measured nor reported failed for a busy core: " << study["flags"].dump(1);
            }
        }
    EXPECT_EQ(study["counters"].size(), measured);
    // A busy machine costs a configuration now and then, not most of them.
    EXPECT_GE(measured, 5u) << failed << " of 9 counter configurations failed";
    EXPECT_EQ(study["settings"]["counters"]["threads"], json({2}));
    EXPECT_TRUE(study["findings"][0].get<std::string>().rfind("Per-thread counters", 0) == 0 ||
                study["findings"][0].get<std::string>().rfind("2 threads", 0) == 0)
        << study["findings"][0];
    EXPECT_EQ(static_cast<size_t>(std::count_if(study["figures"].begin(), study["figures"].end(), [](const json& f) {
                  return f["key"].get<std::string>().rfind("counters/", 0) == 0;
              })),
              measured);
    EXPECT_NE(study_text(typed(study), false).find("Per-thread counters"), std::string::npos);
    EXPECT_NE(study_csv(typed(study)).find("\ncounters,per-thread counters,,,,1,"), std::string::npos) << study_csv(typed(study));

    // The writer sits after the readers, alone or not; every run is kept with its command line.
    ASSERT_EQ(study["runs"].size(), 12u);
    for (const json& r : study["runs"]) {
        const std::string key = r["key"];
        for (const json& o : r["runs"]) {
            EXPECT_EQ(o["outcome"], "ok") << key;
            const auto command = o["command"].get<std::vector<std::string>>();
            EXPECT_EQ(command.front(), ZARNITH_BINARY);
            EXPECT_EQ(word_after(command, "-X"), std::to_string(r["sweeps"].get<long>())) << key;
            const int first = key.rfind("writer_alone", 0) == 0 ? run.first + k * run.stride : run.first;
            EXPECT_EQ(word_after(command, "-s"), std::to_string(first)) << key;
            const bool slices = key.rfind("disjoint", 0) == 0 || key.rfind("false_sharing", 0) == 0;
            EXPECT_EQ(std::find(command.begin(), command.end(), "-j") != command.end(), slices) << key;
            EXPECT_FALSE(o["result_lines"].get<std::string>().empty()) << key;
        }
    }
    EXPECT_FALSE(study["findings"].empty());
    const std::string text = study_text(typed(study), false);
    for (const char* part : {"readers alone", "true sharing", "slices of their own", "false sharing", "writer alone",
                             "fits L1d", "slowest reader", "Findings", "Summary"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    size_t counter_runs = 0;
    for (const json& p : study["counters"])
        counter_runs += p["runs"].size();
    EXPECT_EQ(count_lines(study_csv(typed(study))), 1u + 12 * 2 + share_rows(study) + counter_runs);
}

// A stand-in whose figures follow from what each thread shares: readers alone 1 ns per byte, on
// the writer's bytes 3, on its line only 2, sharing nothing beside a writer 1.5; the writer 4
// beside readers, 2 alone. It refuses the -j runs at 256 KiB.
class sharing_stand_in : public ::testing::Test {
protected:
    temp_dir_t temp;
    const fs::path& dir = temp.path;
    std::string path;

    void SetUp() override
    {
        path = sharing_instrument(dir,
                               "if [ $j = 1 ] && [ $m = 262144 ]; then echo 'error: area too large' >&2; exit 255; fi\n"
                               "awk -v r=$r -v w=$w -v j=$j -v s=$s -v m=$m -v x=$x 'BEGIN {\n"
                               "  for (i = 0; i < r; i++) {\n"
                               "    ns = 3\n"
                               "    if (w == 0) ns = 1\n"
                               "    else if (j == 1 && i < r - 1) ns = (m == 32 && i == r - 2) ? 2 : 1.5\n"
                               "    printf \"%02d          reader  %.3f %9d %9d\\n\", s + i, ns, 0, x * 300000\n"
                               "  }\n"
                               "  if (w == 1) printf \"%02d          writer  %.3f %9d %9d\\n\", s + r, (r > 0 ? 4 : 2), 0, x * 300000\n"
                               "}'\n");
        clear_stop();
    }
};

TEST_F(sharing_stand_in, ratios_are_against_the_readers_alone_and_the_writer_alone)
{
    const json study = to_json(run_sharing_study(tiny_settings(path, {0, 1, 2, 3}, 3), small_caches(), true));

    struct expected_t {
        const char* configuration;
        const char* size;
        double readers_ns, readers_ratio, writer_ratio;
        json shares;  // of the readers in core order
    };
    const expected_t expected[] = {
        {"control", "l1", 1, 1, 0, {nullptr, nullptr, nullptr}},
        {"true_sharing", "l1", 3, 3, 2, {"bytes", "bytes", "bytes"}},
        {"disjoint", "l1", 2, 2, 2, {"none", "none", "bytes"}},
        {"false_sharing", "half_line", 6.5 / 3, 6.5 / 3, 2, {"none", "line", "bytes"}},
    };
    for (const expected_t& e : expected) {
        const json* p = point_of(study, e.configuration, e.size);
        ASSERT_NE(p, nullptr) << e.configuration;
        EXPECT_DOUBLE_EQ((*p)["readers_ns"]["median"].get<double>(), e.readers_ns) << e.configuration;
        EXPECT_DOUBLE_EQ((*p)["readers_ratio"].get<double>(), e.readers_ratio) << e.configuration;
        if (e.writer_ratio > 0) {
            EXPECT_DOUBLE_EQ((*p)["writer_ratio"].get<double>(), e.writer_ratio) << e.configuration;
        } else {
            EXPECT_TRUE((*p)["writer_ratio"].is_null()) << e.configuration;
        }
        json shares = json::array();
        for (const json& t : (*p)["threads"])
            if (t["task"] == "reader")
                shares.push_back(t["shares"]);
        EXPECT_EQ(shares, e.shares) << e.configuration;
        for (const json& r : (*p)["per_repeat"])
            EXPECT_DOUBLE_EQ(r["readers_ratio"].get<double>(), e.readers_ratio) << e.configuration;
    }
    // Readers that stand differently to the writer, each group against the control.
    const json& by_share = (*point_of(study, "false_sharing", "half_line"))["readers_by_share"];
    EXPECT_DOUBLE_EQ(by_share["none"]["median"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(by_share["line"]["ratio"].get<double>(), 2);
    EXPECT_DOUBLE_EQ(by_share["bytes"]["ratio"].get<double>(), 3);
    const json* alone = point_of(study, "writer_alone", "half_line");
    ASSERT_NE(alone, nullptr);
    EXPECT_TRUE((*alone)["readers_ns"].is_null());
    EXPECT_DOUBLE_EQ((*alone)["writer_ns"]["median"].get<double>(), 2);
    EXPECT_EQ((*alone)["threads"][0]["core"], 3) << "the writer alone runs on the writer's core";

    // The refused -j run at 256 KiB is recorded with its message; the study goes on without it.
    EXPECT_TRUE(study["complete"]);
    EXPECT_EQ(point_of(study, "disjoint", "llc_per_core"), nullptr);
    ASSERT_NE(point_of(study, "true_sharing", "llc_per_core"), nullptr);
    ASSERT_EQ(study["failures"].size(), 1u) << study["failures"].dump(1);
    EXPECT_EQ(study["failures"][0]["key"], "disjoint/llc_per_core");
    EXPECT_EQ(study["failures"][0]["kind"], "refused");
    EXPECT_EQ(study["failures"][0]["message"], "error: area too large");
    EXPECT_TRUE(has_flag(study, "failed_run", "disjoint/llc_per_core"));
    const std::string text = study_text(typed(study), false);
    EXPECT_NE(text.find("disjoint/llc_per_core: refused: error: area too large"), std::string::npos) << text;

    // The slowest reader of each run beside the readers' mean: the one on the writer's bytes.
    EXPECT_DOUBLE_EQ((*point_of(study, "disjoint", "l1"))["slowest_reader_ns"]["median"].get<double>(), 3);
    EXPECT_DOUBLE_EQ((*point_of(study, "control", "l1"))["slowest_reader_ns"]["median"].get<double>(), 1);
    EXPECT_FALSE(alone->contains("slowest_reader_ns")) << "no readers, no slowest reader";

    // Like for like at half a line, first: false sharing (the reader on the writer's line only, 2),
    // true sharing (3) and nothing shared (1).
    EXPECT_EQ(study["findings"][0], "Readers beside one writer (read-mostly data next to data that is written): at 32 bytes (half a cache line) "
              "the readers took 2.00 ns/byte with false sharing, "
                                    "3.00 with true sharing and 1.00 with nothing shared: false sharing cost 0.67 times "
                                    "as much as true sharing, and it cost 2.0 times as much as nothing shared.");
    const std::string findings = study["findings"].dump();
    EXPECT_NE(findings.find("True sharing at 16 KiB (fits L1d): the readers are 3.0 times slower than the control; "
                            "the writer is 2.0 times slower than alone."),
              std::string::npos)
        << findings;
    EXPECT_NE(findings.find("False sharing at 32 bytes (half a cache line): the reader on the writer's line, no byte "
                            "shared is 2.0 times slower than the control"),
              std::string::npos)
        << findings;

    const std::string csv = study_csv(typed(study));
    EXPECT_EQ(csv.rfind("configuration,configuration_label,size,size_label,bytes,repeat,readers_ns_per_byte,"
                        "writer_ns_per_byte,readers_ratio,writer_ratio,sweeps,readers_share,readers_share_label,",
                        0),
              0u)
        << csv;
    // Beside each key the words the report uses for it; a row per group of readers by what it shares.
    EXPECT_NE(csv.find("\ntrue_sharing,true sharing,l1,fits L1d,16384,2,3,4,3,2,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\ncontrol,readers alone,half_line,half a cache line,32,1,1,,1,,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\ndisjoint,slices of their own (-j),l1,fits L1d,16384,,,,,,4,bytes,on the writer's bytes,3,3,3,,,,3,"),
              std::string::npos)
        << csv;
    EXPECT_EQ(count_lines(csv), 1u + 11 * 2 + share_rows(study));
}

// A stand-in whose readers alone take 4 times as long at 256 KiB as at the other sizes, and whose
// figures spread by 10% and 20% over the repeats of each configuration: the readers on the
// writer's bytes take 3 times the control's time (ranges apart), those of -j runs 1.15 times its
// low end (ranges overlapping).
TEST(sharing, each_ratio_is_against_the_control_of_its_size_and_only_ranges_apart_make_a_difference)
{
    temp_dir_t dir;
    const std::string path = sharing_instrument(dir.path,
                           // Runs of one configuration so far: the repeats take 3 in a row.
                           "f=\"$(dirname \"$0\")/runs_${r}_${w}_${j}_${m}\"\n"
                           "n=$(cat \"$f\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$f\"\n"
                           "awk -v r=$r -v w=$w -v j=$j -v s=$s -v m=$m -v x=$x -v n=$n 'BEGIN {\n"
                           "  c = (m == 262144 ? 4 : 1); k = 1 + 0.1 * (n % 3)\n"
                           "  ns = (w == 0) ? c * k : (j == 1) ? c * (k + 0.15) : 3 * c * k\n"
                           "  for (i = 0; i < r; i++)\n"
                           "    printf \"%02d          reader  %.4f %9d %9d\\n\", s + i, ns, 0, x * 300000\n"
                           "  if (w == 1) printf \"%02d          writer  %.3f %9d %9d\\n\", s + r, (r > 0 ? 4 : 2), 0, x * 300000\n"
                           "}'\n");
    sharing_settings_t s = tiny_settings(path, {0, 1, 2}, 2);
    s.run.repeats = 3;
    const json study = to_json(run_sharing_study(s, small_caches(), true));

    for (const char* size : {"l1", "llc_per_core", "half_line"}) {
        const json* p = point_of(study, "true_sharing", size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_NEAR((*p)["readers_ratio"].get<double>(), 3, 1e-9) << size << ": against the control of another size";
    }
    const std::string findings = study["findings"].dump();
    EXPECT_NE(findings.find("True sharing at 256 KiB (fits the LLC per core): the readers are 3.0 times slower than the control"),
              std::string::npos)
        << findings;
    EXPECT_NE(findings.find("the reader on the writer's bytes is no different from the control (no difference was "
                            "measured: 1.25 (1.15 to 1.35) against 1.10 (1.00 to 1.20) ns/byte)"),
              std::string::npos)
        << findings;
    EXPECT_EQ(findings.find("1.1 times slower than the control"), std::string::npos)
        << "a difference stated where the ranges overlap: " << findings;
}

// Every figure of the instrument's runs, the writer's as the readers', is what the instrument
// reports: nanoseconds per byte operation.
TEST_F(sharing_stand_in, every_figure_is_in_ns_per_byte)
{
    const json study = to_json(run_sharing_study(tiny_settings(path, {0, 1, 2, 3}, 3), small_caches(), true));
    std::set<std::string> kinds;
    for (const json& f : study["figures"]) {
        const std::string key = f["key"];
        kinds.insert(key.substr(key.rfind('/') + 1, 6));
        EXPECT_EQ(f["unit"].get<std::string>(), "ns/byte") << key;
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"reader", "writer"})) << "the readers' and the writer's figures both";
}

TEST_F(sharing_stand_in, sizes_the_topology_does_not_report_fall_back_and_are_flagged)
{
    sharing_settings_t s = tiny_settings(path, {0, 1, 2, 5}, 2);
    s.run.repeats = 1;
    const json study = to_json(run_sharing_study(s, conditions_t{}, true));
    EXPECT_EQ(study["sizes"][0]["bytes"], 16 << 10);
    EXPECT_EQ(study["sizes"][1]["bytes"], 512 << 10);
    EXPECT_TRUE(has_flag(study, "sizes", "first-level data cache"));
    EXPECT_TRUE(has_flag(study, "sizes", "last-level cache"));
    EXPECT_TRUE(has_flag(study, "placement", "0-2"));
    EXPECT_EQ(study["settings"]["placement"]["cores"], json({0, 1, 2}));
}

TEST_F(sharing_stand_in, the_summary_and_heading_name_one_core_and_several_rightly)
{
    struct cores_case {
        std::vector<int> cores;
        int readers;
        const char* summary;
        const char* heading;
    };
    const cores_case cases[] = {
        {{0, 1}, 1, "1 reader on core 0 and one writer on core 1", "1 reader on core 0, the writer on core 1;"},
        {{0, 1, 2, 3}, 3, "3 readers on cores 0-2 and one writer on core 3", "3 readers on cores 0-2, the writer on core 3;"},
    };
    for (const cores_case& c : cases) {
        sharing_settings_t s = tiny_settings(path, c.cores, c.readers);
        s.run.repeats = 1;
        const json study = to_json(run_sharing_study(s, small_caches(), true));
        EXPECT_EQ(study["summary"].get<std::string>().rfind(c.summary, 0), 0u) << study["summary"];
        const std::string text = study_text(typed(study), false);
        EXPECT_NE(text.find(c.heading), std::string::npos) << text;
        // Sizes are settings too: compare tells machines whose caches differ apart by them.
        EXPECT_EQ(study["settings"]["sizes"], json({{"l1", 16384}, {"llc_per_core", 262144}, {"half_line", 32}}));
    }
}

TEST(sharing_csv, figures_carry_six_significant_digits_without_float_noise)
{
    sharing_point_t point;
    point.configuration = "false_sharing";
    point.size = "half_line";
    point.bytes = 32;
    point.per_repeat = {{1, 6.5 / 3, 4.0000000000000009, 2.1666666666666665, std::nullopt}};
    sharing_result study;
    study.points = {point};
    const std::string csv = sharing_csv(study);
    EXPECT_EQ(csv.substr(csv.find('\n') + 1), "false_sharing,false_sharing,half_line,half_line,32,1,2.16667,4,2.16667,,0" + std::string(13, ',') + "\n")
        << csv;
}

TEST(sharing, bad_settings_are_refused_before_anything_runs)
{
    sharing_settings_t base = tiny_settings("/bin/true", {0, 1, 2}, 2);
    auto with = [&](auto change) {
        sharing_settings_t s = base;
        change(s);
        return s;
    };
    const std::pair<const char*, sharing_settings_t> cases[] = {
        {"no readers", with([](auto& s) { s.readers = 0; })},
        {"more readers than cores beside the writer", with([](auto& s) { s.readers = 3; })},
        {"cores that are no run of three", with([](auto& s) { s.run.cores = {0, 1, 3}; })},
        {"no repeats", with([](auto& s) { s.run.repeats = 0; })},
        {"no target", with([](auto& s) { s.run.target_ms = 0; })},
        {"no instrument", with([](auto& s) { s.run.zarnith = "/nonexistent/zarnith"; })},
    };
    for (const auto& [fault, settings] : cases)
        EXPECT_THROW(to_json(run_sharing_study(settings, conditions_t{}, true)), survey_error) << fault;
}

// ---- Through the program: "N times faster" reads the ratio the right way up

// A stand-in whose readers take 1 ns per byte alone and 0.5 beside the writer, and whose writer
// takes 2 alone and 1 beside the readers: every sharing configuration is twice as fast as its
// control, exactly.
TEST(times_wording, an_inverted_ratio_calls_half_the_controls_time_0_5_times_faster)
{
    const std::vector<int> cores = consecutive_cores(3);
    if (cores.empty())
        GTEST_SKIP() << "needs 3 consecutive online cores, " << allowed_cores().size() << " online";
    temp_dir_t dir;
    const std::string faster = sharing_instrument(dir.path,
                                                  "awk -v r=$r -v w=$w -v s=$s -v x=$x 'BEGIN {\n"
                                                  "  for (i = 0; i < r; i++)\n"
                                                  "    printf \"%02d          reader  %.3f %9d %9d\\n\", s + i, (w == 0 ? 1 : 0.5), 0, x * 300000\n"
                                                  "  if (w == 1) printf \"%02d          writer  %.3f %9d %9d\\n\", s + r, (r > 0 ? 1 : 2), 0, x * 300000\n"
                                                  "}'\n");
    const survey_run_t r = run_survey({"sharing", "--zarnith", faster, "--cores", format_core_list(cores), "--readers", "2",
                                       "--no-counters", "--repeats", "2", "--target-ms", "1", "--json", dir / "r.json", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json study = json::parse(read_text(dir / "r.json"))["studies"]["sharing"];
    EXPECT_TRUE(study["failures"].empty()) << study["failures"].dump(1);
    int true_sharing = 0;
    for (const json& f : study["findings"]) {
        const std::string text = f.get<std::string>();
        EXPECT_EQ(text.find("0.5 times"), std::string::npos) << text;
        if (text.rfind("True sharing at ", 0) != 0)
            continue;
        ++true_sharing;
        EXPECT_NE(text.find(": the readers are 2.0 times faster than the control; the writer is 2.0 times faster than alone."),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(true_sharing, 3) << study["findings"].dump(1) << "one finding per cache size";
    // The report prints the same findings.
    EXPECT_NE(r.out.find("the readers are 2.0 times faster than the control"), std::string::npos) << r.out;
}
