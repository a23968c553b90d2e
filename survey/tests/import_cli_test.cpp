// `zarnith-survey import` end to end: every published matrix through the program, with the levels
// its architecture shows and every figure of a level tied to the file's own cells; bad files
// refused with nothing written; a measured survey compared with an imported one; the layout of
// the two ping-pong modes `all` measures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "compare.h"
#include "files.h"
#include "format.h"
#include "hierarchy.h"
#include "import.h"
#include "json_input.h"
#include "report.h"
#include "run_survey.h"
#include "test_files.h"
#include "test_matrices.h"
#include "pairs_study.h"
#include "typed.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using groups_t = std::vector<std::vector<int>>;
using cells_t = std::map<std::pair<int, int>, double>;  // the file's figure per pair, cores ascending

std::string published(const std::string& file)
{
    return std::string(SURVEY_TEST_DATA) + "/published/" + file;
}

// The cells of a file, read here without the survey's reader: the lower-triangle CSV (row i: CPU
// i with CPUs 0 … i-1) or c2clat's text matrix (a header, then a row per CPU).
cells_t cells_of(const std::string& text, bool lower_triangle)
{
    cells_t cells;
    std::istringstream lines(text);
    std::string line;
    if (!lower_triangle)
        std::getline(lines, line);  // "CPU 0 1 …"
    for (int row = 0; std::getline(lines, line); ++row) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream words(line);
        std::vector<double> values;
        for (std::string w; words >> w;)
            values.push_back(std::stod(w));
        if (!lower_triangle && !values.empty())
            values.erase(values.begin());  // the row's CPU number
        for (int col = 0; col < static_cast<int>(values.size()) && col < row; ++col)
            cells[{col, row}] = values[static_cast<size_t>(col)];
    }
    return cells;
}

bool same_group(const groups_t& groups, int a, int b)
{
    for (const auto& g : groups)
        if (std::find(g.begin(), g.end(), a) != g.end())
            return std::find(g.begin(), g.end(), b) != g.end();
    return false;
}

// Groups of `each` consecutive cores from 0 to count-1, each with its siblings `offset` above.
groups_t blocks(int count, int each, int offset)
{
    groups_t groups;
    for (int first = 0; first < count; first += each) {
        std::vector<int> g = span(first, first + each - 1);
        for (int c = first; c < first + each && offset; ++c)
            g.push_back(c + offset);
        std::sort(g.begin(), g.end());
        groups.push_back(g);
    }
    return groups;
}

groups_t with(groups_t a, const groups_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
}

groups_t singles(int from, int to)
{
    groups_t g;
    for (int c = from; c <= to; ++c)
        g.push_back({c});
    return g;
}

// The levels of the published folder's table, innermost first.
struct published_case_t {
    std::string file;
    std::vector<groups_t> levels;
};

void PrintTo(const published_case_t& c, std::ostream* os)
{
    *os << c.file;
}

std::string one_decimal(double v)
{
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(1);
    s << v;
    return s.str();
}

class import_published : public testing::TestWithParam<published_case_t> {};

// The levels of the README's table, and each level's figures tied to the file's cells: its near
// range is the smallest and largest of the pairs that first share a group at that level (those
// at or below its threshold), its far range those of the pairs between its groups (above it)
// but for pairs of two cores it does not cover, the pairs left out are exactly the ones it lists
// as contrary, and the threshold lies between.
TEST_P(import_published, gives_the_levels_of_the_architecture_with_figures_from_the_file)
{
    const published_case_t& c = GetParam();
    const std::string file = published(c.file);
    temp_dir_t dir;
    const survey_run_t r = run_survey({"import", file, "--name", "example machine", "--json", dir / "i.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(read_text(dir / "i.json"));
    EXPECT_FALSE(doc.contains("conditions")) << "no conditions were measured";
    const json& study = doc["studies"]["pairs"];
    EXPECT_EQ(study["imported"]["source"], file);
    EXPECT_EQ(study["imported"]["checksum"], survey::fnv1a64_text(read_text(file)));
    EXPECT_EQ(study["imported"]["name"], "example machine");
    EXPECT_NE(r.out.find("IMPORTED: the figures were read from " + file), std::string::npos) << r.out;

    const json& levels = study["groups"]["levels"];
    ASSERT_EQ(levels.size(), c.levels.size()) << levels.dump(1);
    const cells_t cells = cells_of(read_text(file), c.file.ends_with(".csv"));
    const std::vector<int> cores = study["matrix"]["cores"].get<std::vector<int>>();
    groups_t below = singles(cores.front(), cores.back());
    for (size_t k = 0; k < levels.size(); ++k) {
        const json& level = levels[k];
        const groups_t groups = level["groups"].get<groups_t>();
        EXPECT_EQ(groups, c.levels[k]) << "level " << k + 1;
        const double threshold = level["threshold_ns"];
        const std::vector<int> covered = level["covered"].get<std::vector<int>>();
        const auto uncovered = [&](int core) { return !std::binary_search(covered.begin(), covered.end(), core); };
        std::vector<double> near, far;
        size_t contrary = 0;
        for (const auto& [pair, v] : cells) {
            const auto [a, b] = pair;
            if (same_group(below, a, b))
                continue;
            const bool inside = same_group(groups, a, b);
            if (inside != (v <= threshold))
                ++contrary;
            else if (inside || !uncovered(a) || !uncovered(b))
                (inside ? near : far).push_back(v);
        }
        ASSERT_FALSE(near.empty() || far.empty()) << "level " << k + 1;
        const auto [near_lo, near_hi] = std::minmax_element(near.begin(), near.end());
        const auto [far_lo, far_hi] = std::minmax_element(far.begin(), far.end());
        // The survey keeps a thousandth of a nanosecond.
        EXPECT_NEAR(level["near_ns"][0].get<double>(), *near_lo, 5e-4) << "level " << k + 1;
        EXPECT_NEAR(level["near_ns"][1].get<double>(), *near_hi, 5e-4) << "level " << k + 1;
        EXPECT_NEAR(level["far_ns"][0].get<double>(), *far_lo, 5e-4) << "level " << k + 1;
        EXPECT_NEAR(level["far_ns"][1].get<double>(), *far_hi, 5e-4) << "level " << k + 1;
        EXPECT_EQ(level["near_pairs"], near.size());
        EXPECT_EQ(level["far_pairs"], far.size());
        EXPECT_EQ(level["contrary"].size(), contrary);
        EXPECT_LT(*near_hi, threshold);
        EXPECT_LT(threshold, *far_lo);
        // The text says the same figures.
        const auto range = [](double lo, double hi) {
            return lo == hi ? one_decimal(lo) + " ns" : one_decimal(lo) + "-" + one_decimal(hi) + " ns";
        };
        const std::string inside = "inside " + range(*near_lo, *near_hi) + " (" + std::to_string(near.size()) +
                                   (near.size() == 1 ? " pair" : " pairs") + "), between " + range(*far_lo, *far_hi);
        EXPECT_NE(r.out.find(inside), std::string::npos) << inside << "\n" << r.out;
        EXPECT_EQ(level["agrees"], nullptr) << "imported data has no system to check against";
        below = groups;
    }
    if (levels.empty()) {
        EXPECT_NE(r.out.find("none: no step in the figures sets groups of cores apart"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    machines, import_published,
    testing::Values(published_case_t{"amd-ryzen-9-5950x.csv", {blocks(16, 1, 16), blocks(16, 8, 16)}},
                    published_case_t{"dual-intel-xeon-gold-6242.csv", {blocks(32, 1, 32), blocks(32, 16, 32)}},
                    published_case_t{"apple-m1-pro.csv", {{{0, 1}, {2, 3, 4}, {5, 6, 7}}}},
                    published_case_t{"aws-graviton2.csv", {}},
                    published_case_t{"amd-threadripper-3960x.csv", {blocks(24, 1, 24), blocks(24, 3, 24)}},
                    published_case_t{"intel-core-i9-12900k.csv", {with(blocks(16, 2, 0), singles(16, 23))}},
                    published_case_t{"kvm-epyc-c2clat-0-5.txt",
                                     {{{0}, {1, 3}, {2}, {4}, {5}}, {{0}, {1, 3, 4, 5}, {2}}}}));

// The nested order: every group of every level is one block of the display order, and the
// heatmap draws each level's boundaries, the outer ones wider.
TEST(import_out, draws_the_levels_in_nested_order_and_says_the_figures_were_imported)
{
    const std::string file = published("amd-ryzen-9-5950x.csv");
    temp_dir_t dir;
    const survey_run_t r = run_survey({"import", file, "--out", dir / "out", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("holds no"), std::string::npos) << "an import holds one study by design: " << r.err;
    const json study = json::parse(read_text(dir / "out/survey.json"))["studies"]["pairs"];
    const std::vector<int> order = study["groups"]["display_order"];
    for (const json& level : study["groups"]["levels"]) {
        std::vector<int> starts;
        for (const auto& g : level["groups"].get<groups_t>()) {
            std::vector<size_t> at;
            for (int core : g)
                at.push_back(static_cast<size_t>(std::find(order.begin(), order.end(), core) - order.begin()));
            std::sort(at.begin(), at.end());
            EXPECT_EQ(at.back() - at.front() + 1, g.size()) << "a group of a level is one block of the order";
            if (at.front() > 0)
                starts.push_back(static_cast<int>(at.front()));
        }
        std::sort(starts.begin(), starts.end());
        EXPECT_EQ(level["boundaries"].get<std::vector<int>>(), starts);
    }
    const std::string script = read_text(dir / "out/pairs.gp");
    EXPECT_NE(script.find("set arrow from 1.5,-0.5 to 1.5,31.5 nohead front lw 1 "), std::string::npos) << script;
    EXPECT_NE(script.find("set arrow from 15.5,-0.5 to 15.5,31.5 nohead front lw 4 "), std::string::npos) << script;
    EXPECT_NE(script.find("imported from amd-ryzen-9-5950x.csv"), std::string::npos);
    const std::string page = read_text(dir / "out/report.html");
    EXPECT_NE(page.find("Imported: these figures were read from"), std::string::npos);
    EXPECT_NE(page.find("<h3>Levels of sharing</h3>"), std::string::npos);
    EXPECT_EQ(page.find("0 cores online"), std::string::npos) << "this machine's conditions said of another's figures";
    EXPECT_NE(page.find("None recorded: the figures were imported from"), std::string::npos);
    // The CSV of imported figures holds each pair's one figure once, and reads back to the same matrix.
    const std::string csv = read_text(dir / "out/pairs.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "core_a,core_b,figure_ns");
    EXPECT_EQ(line_count(csv), 1 + 32 * 31 / 2);
    const survey::imported_matrix back = survey::import_matrix_file(dir / "out/pairs.csv");
    EXPECT_EQ(back.format, "survey-pairs-csv");
    const survey::imported_matrix first = survey::import_matrix_file(file);
    for (size_t i = 0; i < first.matrix.cores.size(); ++i)
        for (size_t j = i + 1; j < first.matrix.cores.size(); ++j)
            EXPECT_NEAR(back.matrix.ns[i][j], first.matrix.ns[i][j], 5e-4);
}

TEST(import_out, beyond_32_cores_the_text_leaves_the_matrix_to_the_files)
{
    const std::string file = published("aws-graviton2.csv");
    const survey_run_t r = run_survey({"import", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("The matrix of 64 cores is left to the JSON, the CSV and the heatmap"), std::string::npos);
    EXPECT_EQ(r.out.find("\n   0     -"), std::string::npos) << "no row of the matrix";
}

// An import writes its matrix once (min_ns and median_ns null), and only its lower triangle; a
// file of the older schema that repeats the whole square three times, as imports wrote them
// before, reads the same: through the strict reader of plot and compare, and into the same plot
// data, report and CSV.
TEST(import_out, a_matrix_written_once_reads_as_one_written_three_times)
{
    temp_dir_t dir;
    const survey_run_t r = run_survey({"import", published("amd-ryzen-9-5950x.csv"), "--json", dir / "once.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json once = json::parse(read_text(dir / "once.json"));
    const json& matrix = once["studies"]["pairs"]["matrix"];
    ASSERT_EQ(matrix["figure_ns"].size(), 32u);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(matrix["figure_ns"][i].size(), i) << "row " << i << " is not of the lower triangle";
    EXPECT_TRUE(matrix["min_ns"].is_null());
    EXPECT_TRUE(matrix["median_ns"].is_null());
    json thrice = once;
    thrice["schema_version"] = 1;
    for (const char* table : {"figure_ns", "min_ns", "median_ns"})
        thrice["studies"]["pairs"]["matrix"][table] = survey::as_square(matrix["figure_ns"]);
    std::ofstream(dir / "thrice.json") << thrice.dump(1);
    std::map<std::string, std::string> drawn;
    for (const char* form : {"once", "thrice"}) {
        const survey_run_t plot = run_survey({"plot", dir / (std::string(form) + ".json"), "--out", dir / form});
        ASSERT_EQ(plot.status, 0) << form << ": " << plot.err;
        drawn[form] = read_text(dir / (std::string(form) + "/pairs.dat"));
    }
    EXPECT_EQ(drawn["once"], drawn["thrice"]) << "the median column of the plot data differs";
    const json& a = once["studies"]["pairs"];
    const json& b = thrice["studies"]["pairs"];
    EXPECT_EQ(survey::study_text(survey::typed(a), false), survey::study_text(survey::typed(b), false));
    EXPECT_EQ(survey::study_csv(survey::typed(a)), survey::study_csv(survey::typed(b)));
    const survey_run_t compared = run_survey({"compare", dir / "once.json", dir / "thrice.json"});
    EXPECT_EQ(compared.status, 0) << compared.err;
}

// The largest machine the survey takes: a matrix of 4,096 CPUs with six decimals (about 100 MiB,
// above the 64 MiB that matrices were once held to) imports with the default limits, and the
// result it writes reads back with them too, as compare and place --from read it.
TEST(import_limits, a_4096_cpu_matrix_and_its_result_read_back_with_the_defaults)
{
    temp_dir_t dir;
    std::ofstream(dir / "big.csv") << server_matrix_csv(2, 1024);
    ASSERT_GT(fs::file_size(dir / "big.csv"), size_t{64} << 20) << "the matrix is no larger than the old limit";
    const survey_run_t imported = run_survey({"import", dir / "big.csv", "--json", dir / "big.json"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_LE(line_count(imported.out), 120) << "the report of 4,096 CPUs is not a page or two";
    const survey_run_t compared = run_survey({"compare", dir / "big.json", dir / "big.json", "--no-color"});
    EXPECT_EQ(compared.status, 0) << compared.err;
    EXPECT_NE(compared.out.find("over the cores both hold (0-4095)"), std::string::npos) << compared.out.substr(0, 2000);
}

// Through the program: one line naming the file, status 1, and no output file or folder.
TEST(import_bad_files, are_refused_in_one_line_and_nothing_is_written)
{
    temp_dir_t dir;
    const std::pair<const char*, std::string> cases[] = {
        {"empty.csv", ""},
        {"zeros.csv", "\n0\n0,0\n"},
        {"text.csv", "\n1.5\n2.5,x\n"},
    };
    for (const auto& [name, bytes] : cases) {
        std::ofstream(dir / name) << bytes;
        const survey_run_t r =
            run_survey({"import", dir / name, "--json", dir / "r.json", "--csv", dir / "r.csv", "--out", dir / "out"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("zarnith-survey: " + (dir / name), 0), 0u) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_FALSE(fs::exists(dir / "r.json") || fs::exists(dir / "r.csv") || fs::exists(dir / "out")) << name;
    }
    std::ofstream(dir / "notes.md") << "# Some notes\n\nNot a matrix.\n";
    const survey_run_t unknown = run_survey({"import", dir / "notes.md"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("core-to-core-latency-csv"), std::string::npos) << "names the formats it knows: " << unknown.err;
}

// The matrix file is an input: a FIFO is refused rather than waited on, and no output may be it.
TEST(import_bad_files, a_fifo_or_the_file_itself_as_an_output_is_refused)
{
    temp_dir_t dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const survey_run_t fifo = run_survey({"import", dir / "fifo"}, nullptr, 0, 20);
    EXPECT_EQ(fifo.signal, 0) << "hung on the FIFO until killed";
    EXPECT_EQ(fifo.status, 1);
    EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;

    const std::string matrix = "\n20.5\n120.5,121.0\n";
    std::ofstream(dir / "m.csv") << matrix;
    const survey_run_t over = run_survey({"import", dir / "m.csv", "--json", dir / "./m.csv"});
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find("is the input"), std::string::npos) << over.err;
    EXPECT_EQ(read_text(dir / "m.csv"), matrix) << "the matrix file was written over";
}

// A c2clat text matrix of `cores` from a figure per pair.
std::string c2clat_text(const std::vector<int>& cores, const std::function<double(int, int)>& figure)
{
    std::string text = "CPU";
    for (int c : cores)
        text += " " + std::to_string(c);
    text += "\n";
    for (int a : cores) {
        text += std::to_string(a);
        for (int b : cores)
            text += " " + (a == b ? std::string("0") : std::to_string(figure(std::min(a, b), std::max(a, b))));
        text += "\n";
    }
    return text;
}

// A measured map of `cores` with `ns` per pair, as this survey would write it on a machine that
// reports `reported`: the levels of the figures, each kind checked against the system's groupings.
// Built on a document the program wrote (data/pairs_measured.json), so only the figures, the
// levels and the repeat that holds them are made here.
json measured_document(const std::vector<int>& cores, const std::function<double(int, int)>& ns,
                       const std::vector<survey::reported_grouping>& reported)
{
    json doc = json::parse(read_text(std::string(SURVEY_TEST_DATA) + "/pairs_measured.json"));
    const survey::latency_matrix_t m = matrix_of(cores, ns);
    survey::pairs_result r = survey::pairs_from_json({&doc["studies"]["pairs"], "pairs"});
    r.settings.cores = cores;
    survey::pairs_repeat_t repeat;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j) {
            const double v = ns(cores[i], cores[j]);
            repeat.order.push_back({cores[i], cores[j]});
            repeat.pairs.push_back({cores[i], cores[j], v, v, v, v, std::vector<double>(5, v)});
        }
    r.repeats = {repeat};
    r.matrix = survey::pairs_matrix_t{cores, m, m, m};
    // The groups as the figures give them, then each level's kind as the system's facts make it.
    const survey::pairs_result figures_only = survey::imported_pairs_study(m, {"fixture", "fixture", "", ""}, {});
    r.groups = figures_only.groups;
    r.common.figures = figures_only.common.figures;
    std::vector<survey::sharing_level> levels = survey::infer_levels(m, survey::figure_step_ns(m));
    const std::vector<survey::level_check> checks = survey::kinds_from_system(levels, reported);
    EXPECT_EQ(levels.size(), r.groups->levels.size());
    for (size_t k = 0; k < levels.size() && k < r.groups->levels.size(); ++k) {
        survey::pairs_level_t& l = r.groups->levels[k];
        l.kind = levels[k].kind;
        l.kind_guess = levels[k].kind_guess;
        l.agrees = checks[k].agrees;
        l.reported = checks[k].reported;
        l.check = checks[k].text;
    }
    doc["studies"]["pairs"] = survey::to_json(r);
    return doc;
}

struct measured_shape_t {
    const char* name;
    std::vector<int> cores;
    std::function<double(int, int)> ns;
};

// Level shapes a small measured map takes: pairs with the rest alone, pairs of pairs, staggered
// pairs (two levels of one pair each, as a busy guest shows), a group of 3, two nested levels,
// and one group of all (no level).
std::vector<measured_shape_t> measured_shapes()
{
    const auto in = [](int a, int b, std::initializer_list<int> g) {
        return std::count(g.begin(), g.end(), a) + std::count(g.begin(), g.end(), b) == 2;
    };
    return {
        {"one_pair_the_rest_alone", span(0, 3), [=](int a, int b) { return in(a, b, {0, 1}) ? 20.0 : 120.0; }},
        {"two_pairs", span(0, 3), [=](int a, int b) { return in(a, b, {0, 1}) || in(a, b, {2, 3}) ? 20.0 : 120.0; }},
        {"staggered_pairs", span(0, 3),
         [=](int a, int b) { return in(a, b, {1, 2}) ? 20.0 : in(a, b, {0, 3}) ? 27.4 : 125.0; }},
        {"a_group_of_3", span(0, 3), [=](int a, int b) { return in(a, b, {0, 1, 2}) ? 20.0 : 120.0; }},
        {"pairs_inside_halves", span(0, 7),
         [=](int a, int b) { return a / 2 == b / 2 ? 8.0 : a / 4 == b / 4 ? 25.0 : 110.0; }},
        {"two_halves", span(0, 7), [](int a, int b) { return a / 4 == b / 4 ? 25.0 : 110.0; }},
        {"two_fast_halves", span(0, 7), [](int a, int b) { return a / 4 == b / 4 ? 8.0 : 110.0; }},
        {"staggered_halves", span(0, 7),
         [](int a, int b) { return a / 4 == b / 4 ? (a < 4 ? 20.0 : 27.4) : 125.0; }},
        {"pairs_inside_far_halves", span(0, 7),
         [](int a, int b) { return a / 2 == b / 2 ? 20.0 : a / 4 == b / 4 ? 90.0 : 200.0; }},
        {"one_group_of_all", span(0, 3), [](int, int) { return 20.0; }},
    };
}

// What a machine may report of those cores: this kind of guest (one cache and one node over all,
// no siblings), siblings in pairs, a cache per pair, or nothing at all.
std::vector<std::pair<const char*, std::vector<survey::reported_grouping>>> reported_systems(const std::vector<int>& cores)
{
    std::vector<std::vector<int>> alone, pairs, fours, all{cores};
    for (int c : cores)
        alone.push_back({c});
    for (size_t i = 0; i + 1 < cores.size(); i += 2)
        pairs.push_back({cores[i], cores[i + 1]});
    for (size_t i = 0; i < cores.size(); i += 4)
        fours.push_back(std::vector<int>(cores.begin() + static_cast<long>(i), cores.begin() + static_cast<long>(std::min(i + 4, cores.size()))));
    return {
        {"one_cache_no_siblings", {{"hardware-thread sibling", alone}, {"L3 cache", all}, {"NUMA node", all}}},
        {"siblings_in_pairs", {{"hardware-thread sibling", pairs}, {"L3 cache", all}, {"NUMA node", all}}},
        {"a_cache_per_pair", {{"hardware-thread sibling", alone}, {"L3 cache", pairs}, {"NUMA node", all}}},
        {"a_cache_per_four", {{"hardware-thread sibling", alone}, {"L3 cache", fours}, {"NUMA node", all}}},
        {"a_node_per_four", {{"hardware-thread sibling", pairs}, {"L3 cache", fours}, {"NUMA node", fours}}},
        {"nothing", {}},
    };
}

// A measured map against its own pairs.csv imported back: the same figures make the same groups,
// so every level meets its own, level for level, whatever kinds the system's facts gave the
// measured side and the figures alone the imported one.
TEST(import_compare, a_measured_map_meets_its_own_import_level_for_level)
{
    int by_groups = 0;
    for (const measured_shape_t& shape : measured_shapes())
        for (const auto& [system, reported] : reported_systems(shape.cores)) {
            const std::string name = std::string(shape.name) + " on " + system;
            temp_dir_t dir;
            const json doc = measured_document(shape.cores, shape.ns, reported);
            fs::create_directories(dir / "m");
            std::ofstream(dir / "m/survey.json") << doc.dump();
            std::ofstream(dir / "m/pairs.csv")
                << survey::pairs_csv(survey::pairs_from_json({&doc["studies"]["pairs"], "pairs"}));
            const survey_run_t back = run_survey({"import", dir / "m/pairs.csv", "--json", dir / "back.json"});
            ASSERT_EQ(back.status, 0) << name << ": " << back.err;
            const survey_run_t compared =
                run_survey({"compare", dir / "m/survey.json", dir / "back.json", "--json", dir / "c.json", "--no-color"});
            ASSERT_EQ(compared.status, 0) << name << ": " << compared.err;
            const json c = json::parse(read_text(dir / "c.json"));
            const json& levels = doc["studies"]["pairs"]["groups"]["levels"];
            if (levels.empty() && !c.contains("levels"))
                continue;
            ASSERT_TRUE(c.contains("levels") && c["levels"].contains("levels")) << name << ": no levels compared";
            EXPECT_EQ(c["levels"]["matched_by"], "kind") << name << ": two sources, so not by core number";
            const json* rows = &c["levels"]["levels"];
            EXPECT_EQ(rows->size(), levels.size()) << name << ": " << rows->dump(1);
            for (const json& row : *rows) {
                EXPECT_TRUE(row["a_level"].is_number() && row["a_level"] == row["b_level"])
                    << name << ": a level unmatched or matched with another\n" << rows->dump(1);
                ASSERT_TRUE(row.contains("near_difference")) << name << ": " << row.dump(1);
                EXPECT_EQ(row["near_difference"], "no difference measured (the ranges overlap)") << name;
                EXPECT_EQ(row["far_difference"], "no difference measured (the ranges overlap)") << name;
                EXPECT_NE(row["how"].get<std::string>().find("the same groups of the same cores"), std::string::npos)
                    << name << ": " << row["how"];
                by_groups += row["matched_by"] == "groups";
            }
        }
    // The kinds the system's facts give and those the figures give part somewhere in the table
    // (staggered pairs on a guest: "cache" against "socket"); without such a row it tests nothing new.
    EXPECT_GT(by_groups, 0) << "no fixture sets kinds that cannot be one thing over the same groups";
}

// A survey measured here against imported files of the same cores, matched by core number: its
// own figures imported back agree level by level with no difference; the same figures doubled
// keep the levels and are said to be twice as slow; a file of another pattern differs.
TEST(import_compare, a_measured_survey_against_imported_ones_says_which_levels_differ_and_by_how_much)
{
    temp_dir_t dir;
    const std::vector<int> cores = first_usable_cores(4);
    if (cores.empty())
        GTEST_SKIP() << "needs 4 cores, " << usable_cores() << " online";
    const std::string list = std::to_string(cores[0]) + "," + std::to_string(cores[1]) + "," + std::to_string(cores[2]) +
                             "," + std::to_string(cores[3]);
    // A measured study: its levels are whatever this machine shows; an imported one with two
    // clear levels whatever it shows.
    const survey_run_t measured = run_survey({"pairs", "--cores", list, "--samples", "5", "--round-trips", "50",
                                              "--repeats", "1", "--out", dir / "m", "--quiet"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    const json m = json::parse(read_text(dir / "m/survey.json"));
    ASSERT_TRUE(m["studies"]["pairs"]["groups"]["levels"].is_array());
    // On a live machine each level is checked against what the system reports.
    for (const json& level : m["studies"]["pairs"]["groups"]["levels"]) {
        EXPECT_TRUE(level["agrees"].is_boolean()) << level.dump(1);
        EXPECT_NE(level["check"].get<std::string>().find(" groups the system reports"), std::string::npos);
    }

    const survey_run_t back = run_survey({"import", dir / "m/pairs.csv", "--json", dir / "back.json"});
    ASSERT_EQ(back.status, 0) << back.err;
    // Measured against imported: two sources, so the levels are matched by kind, and each is its own.
    const json same = survey::compare_documents(survey::typed_document(m), survey::typed_document(json::parse(read_text(dir / "back.json"))), "m", "back");
    ASSERT_TRUE(same.contains("levels"));
    EXPECT_EQ(same["levels"]["matched_by"], "kind");
    EXPECT_EQ(same["levels"]["levels"].size(), m["studies"]["pairs"]["groups"]["levels"].size());
    // Whatever levels this machine shows, its own figures give the same groups, so each meets
    // its own (the fixtures above hold the shapes that once did not).
    for (const json& row : same["levels"]["levels"]) {
        EXPECT_TRUE(row.value("a_level", json()).is_number() && row.value("a_level", json()) == row.value("b_level", json()))
            << "a level unmatched or matched with another: " << same["levels"].dump(1);
        EXPECT_EQ(row.value("near_difference", std::string("(no match)")), "no difference measured (the ranges overlap)")
            << same["levels"].dump(1);
    }
    // By CPU number on request: the same cores, the same groups.
    const json by_number =
        survey::compare_documents(survey::typed_document(m), survey::typed_document(json::parse(read_text(dir / "back.json"))), "m",
                                  "back", {.pairs_by_cpu_number = true});
    EXPECT_FALSE(by_number["studies"][0].contains("pairs_left_out"));

    // Two pairs near, the rest far: one level, whatever the measured machine has.
    const auto near_far = [&](double scale) {
        return [&cores, scale](int a, int b) {
            const bool near = (a == cores[0] && b == cores[1]) || (a == cores[2] && b == cores[3]);
            return scale * (near ? 20 : 100);
        };
    };
    std::ofstream(dir / "a.txt") << c2clat_text(cores, near_far(1));
    std::ofstream(dir / "b.txt") << c2clat_text(cores, near_far(2));
    std::ofstream(dir / "flat.txt") << c2clat_text(cores, [](int, int) { return 50.0; });
    for (const char* f : {"a", "b", "flat"})
        ASSERT_EQ(run_survey({"import", dir / (std::string(f) + ".txt"), "--json", dir / (std::string(f) + ".json")}).status, 0);
    const auto doc = [&](const char* f) { return survey::typed_document(json::parse(read_text(dir / (std::string(f) + ".json")))); };

    const json doubled = survey::compare_documents(doc("a"), doc("b"), "a", "b");
    ASSERT_EQ(doubled["levels"]["levels"].size(), 1u) << doubled["levels"].dump(1);
    EXPECT_EQ(doubled["levels"]["levels"][0]["near_difference"], "B 2.00 times slower");
    EXPECT_EQ(doubled["levels"]["levels"][0]["far_difference"], "B 2.00 times slower");

    const json flat = survey::compare_documents(doc("a"), doc("flat"), "a", "flat");
    ASSERT_EQ(flat["levels"]["levels"].size(), 1u);
    EXPECT_FALSE(flat["levels"]["levels"][0]["same"].get<bool>());
    EXPECT_NE(flat["levels"]["text"][0].get<std::string>().find("is no level of B"), std::string::npos);

    // Through the program, in words.
    const survey_run_t text = run_survey({"compare", dir / "a.json", dir / "b.json"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("group the cores alike"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("B 2.00 times slower"), std::string::npos) << text.out;
}

// `all` keeps the cas study where readers look for the pairs study and adds load-store beside
// it, with a finding that names both modes' figures from their own studies.
TEST(pairs_modes, the_load_store_study_goes_under_other_modes_and_the_finding_quotes_both)
{
    std::vector<int> cores{0, 1, 2, 3};
    survey::latency_matrix_t m = survey::empty_matrix(cores);
    for (int a : cores)
        for (int b : cores)
            if (a < b)
                survey::set_pair(m, a, b, (a / 2 == b / 2) ? 20 + a : 100 + b);
    survey::latency_matrix_t slow = m;
    for (auto& row : slow.ns)
        for (double& v : row)
            v *= 2;
    const survey::pairs_result cas = survey::imported_pairs_study(m, {"cas.txt", "c2clat-text", "x", ""});
    survey::pairs_result load_store = survey::imported_pairs_study(slow, {"ls.txt", "c2clat-text", "y", ""});
    load_store.settings.mode = "load-store";
    load_store.common.settings = to_json(load_store.settings);
    const json both = to_json(survey::with_load_store_mode(cas, load_store));
    // The text reports the second mode after the first, whole.
    const std::string text = survey::study_text(survey::typed(both), false);
    const size_t second = text.find("The same pairs in load-store mode");
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_NE(text.find("IMPORTED: the figures were read from ls.txt", second), std::string::npos);
    EXPECT_EQ(both["matrix"], to_json(cas)["matrix"]) << "the study itself stays the cas one";
    ASSERT_EQ(both["other_modes"].size(), 1u);
    EXPECT_EQ(both["other_modes"][0]["matrix"], to_json(load_store)["matrix"]);
    const std::string finding = both["findings"].back();
    // The near pairs: 0-1 at 20, 2-3 at 22, doubled in the other mode.
    EXPECT_NE(finding.find("CAS hand-off"), std::string::npos) << finding;
    EXPECT_NE(finding.find("it took 21.0 ns (20.0-22.0) near"), std::string::npos) << finding;
    EXPECT_NE(finding.find("polling with plain loads"), std::string::npos) << finding;
    EXPECT_NE(finding.find("it took 42.0 ns (40.0-44.0) near"), std::string::npos) << finding;
}

}  // namespace

using survey::printable;
using survey::text_for_json;
using survey::write_file_atomically;

TEST(import_out, a_hostile_name_is_escaped_by_every_writer)
{
    temp_dir_t dir;
    const std::string hostile = "Evil\x1b]0;T\x07\r\nline2\xe2\x80\xae";
    const std::string file = dir / ("m" + hostile + ".gp");
    write_file_atomically(file, read_text(data_file("import/kvm-0-5.gp")));
    const survey_run_t r = run_survey({"import", file, "--name", hostile, "--out", dir / "out"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<std::string, std::string>> outputs{{"standard output", r.out}, {"standard error", r.err}};
    for (const char* name : {"report.txt", "report.html", "pairs.csv", "survey.json", "pairs.gp", "pairs.dat", "pairs.svg"})
        if (fs::exists(dir / ("out/" + std::string(name))))
            outputs.push_back({name, read_text(dir / ("out/" + std::string(name)))});
    for (const auto& [name, text] : outputs) {
        for (const char* raw : {"\x1b", "\x07", "\r", "\xe2\x80\xae"})
            EXPECT_EQ(text.find(raw), std::string::npos) << name << " holds the raw byte " << printable(raw);
        EXPECT_EQ(text.find("\nline2"), std::string::npos) << name << ": the name starts a line of its own";
    }
    EXPECT_NE(r.out.find("Evil\\x1B]0;T\\x07\\r\\nline2\\u202E"), std::string::npos) << r.out;
    const json written = json::parse(read_text(dir / "out/survey.json"));
    EXPECT_EQ(written["studies"]["pairs"]["imported"]["name"], text_for_json(hostile)) << "the name is kept as given";
}

TEST(import_bad_files, an_import_makes_no_silent_choice)
{
    temp_dir_t dir;
    const std::string plain = read_text(data_file("import/kvm-0-5.gp"));
    std::string asymmetric = plain;
    // CPUs 0 and 1: 20 ns one way, 200 the other.
    asymmetric.replace(asymmetric.find("  0    0  122"), 13, "  0    0   20");
    asymmetric.replace(asymmetric.find("  1  122    0"), 13, "  1  200    0");
    write_file_atomically(dir / "asymmetric.gp", asymmetric);
    write_file_atomically(dir / "two_blocks.gp", plain + "$other << EOD\nCPU 0 1\n0 0 5\n1 5 0\nEOD\n");
    write_file_atomically(dir / "bom.gp", "\xEF\xBB\xBF" + plain);
    std::string zero = plain;
    zero.replace(zero.find("  1  122    0  121   10"), 23, "  1  122    0  121    0");
    write_file_atomically(dir / "zero.gp", zero);
    struct said_t {
        const char* fault;
        std::string file;
        int status;
        const char* said;  // on standard output or error
    };
    const said_t cases[] = {
        {"an asymmetric matrix is shown as its mean with no flag", dir / "asymmetric.gp", 0,
         "the worst, CPUs 0 and 1, reads 20.0 ns in row 0 and 200 ns in row 1: each pair's figure is the mean of its two halves"},
        {"a gnuplot file with two data blocks uses the first without a note", dir / "two_blocks.gp", 0,
         "the script holds 2 data blocks; the matrix is read from the"},
        {"a matrix with a byte order mark is refused by import", dir / "bom.gp", 0, "handing a cache line between two of the cores 0-5"},
        {"an off-diagonal 0.0 ns figure is reported as the nearest pair", dir / "zero.gp", 1,
         "the figure 0 between two different CPUs: nothing was measured there"},
    };
    for (const said_t& c : cases) {
        const survey_run_t r = run_survey({"import", c.file, "--no-color"}, nullptr, 0, 60);
        EXPECT_EQ(r.signal, 0) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault << ": " << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.fault << ": " << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("\xEF\xBB\xBF"), std::string::npos) << c.fault << ": the mark is shown raw";
    }
}

namespace {

// A server's matrix as a lower-triangle CSV: `sockets` of `cores` cores, complexes of 8 cores
// inside each, two threads a core (CPU c and c + sockets*cores); siblings 8 ns, a complex 18 ns, a
// socket 52 ns, across 135 ns, each spread by up to 4%. `spiked` sibling pairs, spread over the
// machine, measure `spike_ns` instead.
std::string spiked_server_csv(int sockets, int cores, int spiked, double spike_ns)
{
    const int physical = sockets * cores, n = 2 * physical;
    std::string text;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            const int ci = i % physical, cj = j % physical;
            const bool spike = ci == cj && spiked > 0 && ci % (physical / spiked) == 0 && ci / (physical / spiked) < spiked;
            const double base = ci == cj ? 8 : ci / cores != cj / cores ? 135 : ci / 8 == cj / 8 ? 18 : 52;
            text += (j ? "," : "") + std::to_string(spike ? spike_ns : base * (1 + 0.01 * ((i * 7 + j * 13) % 5)));
        }
        text += "\n";
    }
    return text;
}

}  // namespace

// One slow sibling pair, or up to 1% of them, renames no level and moves no group: the kinds go by
// each level's figures without its outliers, and the outliers are named. Below the complexes'
// figures (13.5 ns) a slow pair joins as a straggler of the siblings; just below them (17 ns) it
// first joins in the complexes' level and is taken back.
TEST(import_out, a_few_slow_sibling_pairs_keep_every_kind_and_group_and_are_named_as_outliers)
{
    temp_dir_t dir;
    const auto levels_of = [&](int sockets, int cores, int spiked, double spike_ns, const std::string& name) {
        std::ofstream(dir / (name + ".csv")) << spiked_server_csv(sockets, cores, spiked, spike_ns);
        const survey_run_t r = run_survey({"import", dir / (name + ".csv"), "--json", dir / (name + ".json")});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(read_text(dir / (name + ".json")))["studies"]["pairs"]["groups"]["levels"];
    };
    struct spike_case {
        int sockets, cores, spiked;  // cores a socket; spiked of sockets*cores sibling pairs
        double spike_ns;
    };
    const spike_case cases[] = {{2, 64, 1, 13.5}, {2, 64, 1, 17}, {2, 128, 1, 13.5}, {2, 128, 2, 13.5},
                                {2, 256, 1, 13.5}, {2, 256, 5, 13.5}, {2, 256, 5, 17}};
    std::map<int, json> clean;
    for (const spike_case& t : cases) {
        const std::string what = std::to_string(t.spiked) + " of " + std::to_string(t.sockets * t.cores) +
                                 " sibling pairs at " + std::to_string(t.spike_ns) + " ns";
        json& before = clean[t.cores];
        if (before.is_null()) {
            before = levels_of(t.sockets, t.cores, 0, 0, "clean" + std::to_string(t.cores));
            ASSERT_EQ(before.size(), 3u) << before.dump(1).substr(0, 2000);
            EXPECT_EQ(before[0]["kind"], "siblings");
            EXPECT_EQ(before[1]["kind"], "cache");
            EXPECT_EQ(before[2]["kind"], "socket");
            EXPECT_FALSE(before[0].contains("outliers")) << "a clean matrix has none";
        }
        const json after = levels_of(t.sockets, t.cores, t.spiked, t.spike_ns, "spiked");
        ASSERT_EQ(after.size(), before.size()) << what;
        for (size_t k = 0; k < before.size(); ++k) {
            EXPECT_EQ(after[k]["kind"], before[k]["kind"]) << what << ", level " << k + 1;
            EXPECT_EQ(after[k]["groups"], before[k]["groups"]) << what << ", level " << k + 1;
            EXPECT_EQ(after[k]["near_ns"], before[k]["near_ns"]) << what << ": the range is the others'";
        }
        // Each spiked pair named once, at its figure, and counted in no range.
        ASSERT_TRUE(after[0]["outliers"].is_array()) << what;
        EXPECT_EQ(after[0]["outliers"].size(), static_cast<size_t>(t.spiked)) << what;
        for (const json& o : after[0]["outliers"]) {
            EXPECT_EQ(o["ns"], t.spike_ns);
            EXPECT_EQ(o["b"].get<int>() - o["a"].get<int>(), t.sockets * t.cores) << "a sibling pair";
        }
        EXPECT_EQ(after[0]["near_pairs"].get<int>() + t.spiked, before[0]["near_pairs"].get<int>()) << what;
        EXPECT_NE(after[0]["finding"].get<std::string>().find(survey::counted(t.spiked, "outlying pair")), std::string::npos)
            << after[0]["finding"];
    }
}
