// What comparing and reporting promise, each through the program as a user runs it: documents
// written to files, the survey's compare, plot and import on them, the output read back. Set
// SURVEY_UNDER_TEST to another build of the survey to see what it does with the same inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_survey.h"
#include "test_files.h"

using nlohmann::json;

namespace {

const std::string data = SURVEY_TEST_DATA;

json read_json(const std::string& path)
{
    return json::parse(read_text(path));
}

std::string written(const temp_dir_t& dir, const std::string& name, const json& document)
{
    const std::string path = dir / name;
    std::ofstream(path) << document.dump();
    return path;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The compare of two documents, as printed.
std::string compared(const temp_dir_t& dir, const json& a, const json& b)
{
    const survey_run_t r = run_survey({"compare", "--no-color", written(dir, "a.json", a), written(dir, "b.json", b)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// compare_a and compare_b of one machine: contention figures of which writer/1/1 got worse and
// cas_line/1/1 better.
std::pair<json, json> one_machine()
{
    json a = read_json(data + "/compare_a.json"), b = read_json(data + "/compare_b.json");
    b["conditions"] = a["conditions"];
    return {a, b};
}

// `n` made-up figures: the i-th at (i + 1) times `value`, its range `spread` to either side.
json figures_of(int n, double value, double spread)
{
    json figures = json::array();
    for (int i = 0; i < n; ++i)
        figures.push_back({{"key", "k" + std::to_string(i)}, {"label", "figure " + std::to_string(i)}, {"unit", "ns"},
                           {"median", value * (i + 1)}, {"min", value * (i + 1) * (1 - spread)},
                           {"max", value * (i + 1) * (1 + spread)}, {"better", "lower"}});
    return figures;
}

// An imported server's document: `sockets` of `cores` cores with two threads each.
std::string imported_server(const temp_dir_t& dir, const std::string& name, int sockets, int cores)
{
    std::ofstream(dir / (name + ".csv")) << server_matrix_csv(sockets, cores);
    const survey_run_t r = run_survey({"import", dir / (name + ".csv"), "--name", name, "--json", dir / (name + ".json")});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / (name + ".json");
}

}  // namespace

// Two machines: the first lines say so, their levels stand side by side, and CPU numbers of the
// one are never matched to those of the other.
TEST(rules, compare_of_two_machines_says_so_first_and_sets_their_levels_side_by_side)
{
    temp_dir_t dir;
    const std::string server = imported_server(dir, "server", 2, 16);
    const survey_run_t r = run_survey({"compare", "--no-color", server, data + "/survey_small.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_NE(lines[0].find("different machines"), std::string::npos) << lines[0];
    EXPECT_NE(r.out.find("A's level 1 (siblings"), std::string::npos) << r.out;
    EXPECT_EQ(std::regex_search(r.out, std::regex("cores [0-9]+ and [0-9]+: ")), false) << "a pair matched by number";
}

// A figure flagged in either file that differs beyond both ranges is a difference all the same,
// marked by its flag; within the ranges it is counted apart, neither better nor worse.
TEST(rules, compare_marks_a_flagged_difference_and_counts_flagged_overlaps_as_suspect)
{
    temp_dir_t dir;
    auto [a, b] = one_machine();
    b["studies"]["contention"]["flags"] = {
        {{"kind", "not_all_running"}, {"text", "cas_line/1/1: all writers ran during only 68% of the window"}},
        {{"kind", "not_all_running"}, {"text", "cas_line/1/2: all writers ran during only 60% of the window"}}};
    const std::string out = compared(dir, a, b);
    EXPECT_EQ(out.rfind("1 figure worse, 1 better", 0), 0u) << "cas_line/1/1 is still better, if flagged:\n" << out;
    EXPECT_NE(out.find("1 of the differences flagged in A or B"), std::string::npos) << out;
    EXPECT_NE(out.find("1 figure suspect"), std::string::npos) << "cas_line/1/2 overlaps and is flagged:\n" << out;
    EXPECT_NE(out.find("better; flagged, B: writers not all running)"), std::string::npos) << out;
}

// Busy cores are named each with its share, so that two loaded cores stand out from the rest.
TEST(rules, compare_names_each_busy_core_with_its_share)
{
    temp_dir_t dir;
    auto [a, b] = one_machine();
    b["conditions"]["other_work"] = {{{"core", 8}, {"share", 0.96}}, {{"core", 9}, {"share", 0.31}}};
    const std::string out = compared(dir, a, b);
    EXPECT_NE(out.find("8: 96%, 9: 31%"), std::string::npos) << out;
}

// The largest changes are those whose ranges lie farthest apart, whichever study they are in (not
// the largest ratio of medians, which a wide range makes), and each names its study.
TEST(rules, compare_largest_changes_are_chosen_across_studies_and_name_theirs)
{
    temp_dir_t dir;
    auto [a, b] = one_machine();
    a["studies"].erase("pairs");
    b["studies"].erase("pairs");
    const auto figure = [](const char* key, double median, double min, double max) {
        return json{{"key", key}, {"label", key}, {"unit", "ns"}, {"median", median}, {"min", min}, {"max", max}, {"better", "lower"}};
    };
    // Three times the median, but the ranges nearly touch; twice, with the ranges far apart.
    a["studies"]["contention"]["figures"] = {figure("wide", 10, 6, 14)};
    b["studies"]["contention"]["figures"] = {figure("wide", 30, 15, 45)};
    a["studies"]["sharing"] = {{"study", "sharing"}, {"complete", true}, {"settings", {{"cores", {0, 1}}}},
                               {"figures", {figure("narrow", 10, 9.9, 10.1)}}};
    b["studies"]["sharing"] = a["studies"]["sharing"];
    b["studies"]["sharing"]["figures"] = {figure("narrow", 20, 19.5, 20.5)};
    const std::string out = compared(dir, a, b);
    const size_t largest = out.find("Largest changes:\n");
    ASSERT_NE(largest, std::string::npos) << out;
    EXPECT_EQ(out.find("\n  sharing: narrow", largest), out.find('\n', largest)) << out;
    EXPECT_NE(out.find("\n  contention: wide", largest), std::string::npos) << out;
}

// A long list of keys only one file has is counted, with a few for example, never printed whole.
TEST(rules, compare_summarises_long_lists_of_keys)
{
    temp_dir_t dir;
    auto [a, b] = one_machine();
    a["studies"]["contention"]["figures"] = figures_of(400, 10, 0.01);
    b["studies"]["contention"]["figures"] = json::array();
    const std::string out = compared(dir, a, b);
    EXPECT_NE(out.find("400 figures only in A (k0, k1, k2 ...)"), std::string::npos) << out;
    for (const std::string& line : lines_of(out))
        EXPECT_LE(line.size(), 1000u) << line.substr(0, 200) << "...";
}

// Two 256-CPU servers compared: what it takes grows with the pairs, not faster; measured here by
// memory, which the load of other programs on this machine does not change.
TEST(rules, compare_of_two_256_cpu_matrices_stays_small)
{
    temp_dir_t dir;
    const std::string server = imported_server(dir, "server", 2, 64);
    const survey_run_t r = run_survey({"compare", "--no-color", server, server});
    ASSERT_EQ(r.status, 0) << r.err;
    // About 10 MiB in a plain build; a sanitizer's shadow memory and quarantine add a fixed 100 MiB
    // or so whatever the input, which says nothing of how the survey's own memory grows.
    const long cap_mib = SURVEY_SANITIZED ? 300 : 100;
    EXPECT_LT(r.max_rss_kib, cap_mib * 1024) << "peak resident memory in KiB";
    for (const std::string& line : lines_of(r.out))
        EXPECT_LE(line.size(), 1000u) << line.substr(0, 200) << "...";
}

// The page says what must be known before any figure: busy cores, points whose writers did not
// all run, cores that moved, imported figures.
TEST(rules, the_page_opens_with_what_makes_figures_suspect)
{
    temp_dir_t dir;
    json document = read_json(data + "/survey_small.json");
    document["conditions"]["other_work"] = {{{"core", 1}, {"share", 0.97}}, {{"core", 2}, {"share", 0.4}}};
    document["studies"]["contention"]["flags"].push_back(
        {{"kind", "not_all_running"}, {"text", "writer/1/4: all writers ran during only 68% of the window"}});
    document["studies"]["pairs"]["flags"].push_back({{"kind", "moving_cores"}, {"text", "The groups changed between repeats"}});
    const survey_run_t r = run_survey({"plot", written(dir, "d.json", document), "--out", dir / "page"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string html = read_text(dir / "page/report.html");
    const size_t first_study = html.find("<section id=\"pairs\"");
    ASSERT_NE(first_study, std::string::npos);
    const std::string head = html.substr(0, first_study);
    for (const char* said : {"(1: 97%, 2: 40% of the time)", "1 point whose writers did not all run", "The groups changed between repeats"})
        EXPECT_NE(head.find(said), std::string::npos) << said;

    const std::string server = imported_server(dir, "server", 1, 4);
    ASSERT_EQ(run_survey({"plot", server, "--out", dir / "imported"}).status, 0);
    const std::string imported = read_text(dir / "imported/report.html");
    EXPECT_LT(imported.find("server.csv for server, not measured by this survey"), imported.find("<section id=\"pairs\"")) << imported.substr(0, 3000);
}

// Throughputs a hundred times apart share a log axis, so that the slow operations do not lie flat.
TEST(rules, the_throughput_plot_has_a_log_axis)
{
    temp_dir_t dir;
    json document = read_json(data + "/survey_small.json");
    for (json& p : document["studies"]["contention"]["points"])
        if (p["kernel"] == "writer")
            for (const char* part : {"median", "min", "max"})
                p["throughput_ops"][part] = p["throughput_ops"][part].get<double>() * 100;
    const survey_run_t r = run_survey({"plot", written(dir, "d.json", document), "--out", dir / "page"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = read_text(dir / "page/contention.gp");
    const size_t panel = script.find("set title \"total throughput, ");
    ASSERT_NE(panel, std::string::npos) << script;
    const std::string rest = script.substr(panel);
    EXPECT_LT(rest.find("\n    set logscale y"), rest.find("\n    unset logscale y")) << rest.substr(0, 600);
}

// A 256-CPU map: few enough core labels to read, no lines over the cells but the sockets', and a
// colour bar that does not claim repeats the file never had.
TEST(rules, a_big_imported_heatmap_is_readable_and_says_what_it_shows)
{
    temp_dir_t dir;
    const std::string server = imported_server(dir, "server", 2, 64);
    const survey_run_t r = run_survey({"plot", server, "--out", dir / "page"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = read_text(dir / "page/pairs.gp");
    std::smatch tics;
    ASSERT_TRUE(std::regex_search(script, tics, std::regex("set xtics \\(([^)]*)\\)"))) << script.substr(0, 2000);
    const std::string labels = tics[1];
    EXPECT_LE(std::count(labels.begin(), labels.end(), ','), 64);
    EXPECT_EQ(script.find("set grid"), std::string::npos);
    size_t arrows = 0;
    for (size_t at = script.find("set arrow from"); at != std::string::npos; at = script.find("set arrow from", at + 1))
        ++arrows;
    EXPECT_LE(arrows, 2u) << "only the sockets' boundary, across and down";
    EXPECT_EQ(script.find("median over repeats"), std::string::npos);
    EXPECT_NE(script.find("as imported"), std::string::npos);
}
