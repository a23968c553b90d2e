// Every figure a study's text report prints is a value in its CSV: the tables of the text are read
// back cell by cell and each row's figures looked for among the CSV's fields, within the text's
// rounding and in the units the CSV's column names give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document.h"
#include "run_survey.h"
#include "test_files.h"
#include "report.h"
#include "typed.h"

using nlohmann::json;

namespace {

// A figure as the text prints it: its value and the most its rounding may hide.
struct printed_t {
    double value = 0;
    double slack = 0;
    std::string text;
};

printed_t printed(const std::string& number, double scale = 1)
{
    const size_t point = number.find('.');
    const int decimals = point == std::string::npos ? 0 : static_cast<int>(number.size() - point - 1);
    return {std::stod(number) * scale, 0.5 * std::pow(10.0, -decimals) * scale * (1 + 1e-9), number};
}

// The figures of one cell: a median with its range, a range, a size, a number or a list of cores.
// Words (labels, notes) give none.
std::vector<printed_t> figures_of(const std::string& cell)
{
    static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?)");
    static const std::regex summary(R"((-?[0-9.]+) \[(-?[0-9.]+), (-?[0-9.]+)\])");
    static const std::regex range(R"(\[(-?[0-9.]+), (-?[0-9.]+)\])");
    static const std::regex size(R"(([0-9]+) (bytes?|KiB|MiB|GiB))");
    static const std::regex cores(R"([0-9]+([-,][0-9]+)+)");
    std::smatch m;
    if (std::regex_match(cell, m, summary))
        return {printed(m[1]), printed(m[2]), printed(m[3])};
    if (std::regex_match(cell, m, range))
        return {printed(m[1]), printed(m[2])};
    if (std::regex_match(cell, m, size)) {
        const std::string unit = m[2];
        return {printed(m[1], unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0 : unit == "GiB" ? 1073741824.0 : 1)};
    }
    if (std::regex_match(cell, cores))
        return {{NAN, 0, cell}};
    if (std::regex_match(cell, number))
        return {printed(cell)};
    return {};
}

struct text_row_t {
    std::string key;  // its first cell
    std::vector<printed_t> figures;
};

// The rows of every table in a study's text: a header line of cells two spaces apart, its rows
// down to the next blank line.
std::vector<text_row_t> table_rows(const std::string& text)
{
    std::vector<text_row_t> rows;
    std::istringstream lines(text);
    bool in_table = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            in_table = false;
            continue;
        }
        if (!in_table) {
            // A header starts at the margin and spaces its columns; findings and flags are indented.
            in_table = line[0] != ' ' && line.find("  ") != std::string::npos;
            continue;
        }
        text_row_t row;
        static const std::regex gap(" {2,}");
        for (std::sregex_token_iterator cell(line.begin(), line.end(), gap, -1), end; cell != end; ++cell) {
            if (row.key.empty())
                row.key = cell->str();
            for (const printed_t& f : figures_of(cell->str()))
                row.figures.push_back(f);
        }
        rows.push_back(row);
    }
    return rows;
}

// A CSV line's fields, quotes taken off ("0,1" is one field).
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"')
            fields.back() += line[++i];
        else if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += line[i];
    }
    return fields;
}

// The CSV as rows of fields, and the names of its columns.
std::vector<std::vector<std::string>> csv_rows(const std::string& csv, std::vector<std::string>& columns)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        if (columns.empty())
            columns = fields_of(line);
        else
            rows.push_back(fields_of(line));
    }
    return rows;
}

// Half a unit of a CSV figure's sixth significant digit, the last it keeps: fewer than the text
// prints of a figure of four digits before the point (1199.408 is 1199.41 there), and trailing
// zeros are dropped (1768.999 is 1769).
double field_slack(const std::string& field)
{
    const double v = std::strtod(field.c_str(), nullptr);
    if (field.find_first_of("eE") != std::string::npos || v == 0)
        return 0;
    const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    return 0.5 * std::pow(10.0, -std::clamp(5 - magnitude, 0, 15));
}

// Whether a field holds the printed figure: the same list of cores, or a number that rounds to it
// in the text's unit, at the coarser of the two precisions (a throughput column in operations per
// second prints as Mop/s).
bool holds(const std::string& field, const std::string& column, const printed_t& f)
{
    if (std::isnan(f.value))
        return field == f.text;
    char* end = nullptr;
    const double v = std::strtod(field.c_str(), &end);
    if (field.empty() || *end != '\0')
        return false;
    if (std::fabs(v - f.value) <= f.slack + field_slack(field))
        return true;
    return column.find("ops_per_s") != std::string::npos && std::fabs(v / 1e6 - f.value) <= f.slack;
}

// The figures of a text row none of the given CSV rows holds (`one_row`: all in one of them).
std::vector<std::string> missing(const std::vector<printed_t>& row, const std::vector<std::vector<std::string>>& csv,
                                 const std::vector<std::string>& columns, bool one_row)
{
    auto in_row = [&](const std::vector<std::string>& fields, const printed_t& f) {
        for (size_t i = 0; i < fields.size() && i < columns.size(); ++i)
            if (holds(fields[i], columns[i], f))
                return true;
        return false;
    };
    auto not_found = [&](const std::vector<std::string>& fields) {
        std::vector<std::string> out;
        for (const printed_t& f : row)
            if (!in_row(fields, f))
                out.push_back(f.text);
        return out;
    };
    if (one_row) {
        std::vector<std::string> fewest = not_found({});
        for (const std::vector<std::string>& fields : csv)
            if (std::vector<std::string> m = not_found(fields); m.size() < fewest.size())
                fewest = m;
        return fewest;
    }
    std::vector<std::string> out;
    for (const printed_t& f : row) {
        bool found = false;
        for (const std::vector<std::string>& fields : csv)
            found = found || in_row(fields, f);
        if (!found)
            out.push_back(f.text);
    }
    return out;
}

// The stored survey with what its small studies lack filled in as a measured one holds it: the
// repeats, the slowest reader, the readers by what they share, the counters, the hooks' quartiles
// and the readers' figures with and without each hook, and a place study.
json filled_document()
{
    json d = survey::read_document(std::string(SURVEY_TEST_DATA) + "/survey_small.json").json;
    json& sharing = d["studies"]["sharing"];
    json& point = sharing["points"][1];
    point["per_repeat"] = {{{"repeat", 1}, {"readers_ns", 5.07}, {"writer_ns", 0.624}, {"readers_ratio", 6.34}, {"writer_ratio", 1.25}},
                           {{"repeat", 2}, {"readers_ns", 5.525}, {"writer_ns", 0.715}, {"readers_ratio", 6.91}, {"writer_ratio", 1.43}}};
    point["slowest_reader_ns"] = {{"median", 6.125}, {"min", 5.9}, {"max", 6.4}};
    point["readers_by_share"] = {{"bytes", {{"median", 7.1}, {"min", 6.9}, {"max", 7.44}, {"ratio", 8.875}}},
                                 {"none", {{"median", 0.81}, {"min", 0.79}, {"max", 0.86}, {"ratio", 1.0125}}}};
    const auto thread = [](int core, int offset, double ns) {
        return json{{"core", core}, {"offset", offset}, {"ops", 400000}, {"window_ops", 222222},
                    {"ns_per_op", ns}, {"word", 400000}};
    };
    const json run = {{"repeat", 1},          {"window_ns", 1.0e6},
                      {"window_ops", 420000}, {"throughput_ops", 4.2e8},
                      {"all_running", 1.0},   {"threads", {thread(0, 0, 4.5), thread(2, 8, 5.25)}}};
    sharing["counters"] = {{{"threads", 2},
                            {"cores", {0, 2}},
                            {"layout", "one_line"},
                            {"operation", "locked_add"},
                            {"placement", "far"},
                            {"ns_per_op", {{"median", 4.875}, {"min", 4.5}, {"max", 5.25}}},
                            {"slowest_ns", {{"median", 5.25}, {"min", 5.0}, {"max", 5.5}}},
                            {"throughput_ops", {{"median", 4.2e8}, {"min", 3.81e8}, {"max", 4.45e8}}},
                            {"factor", {{"median", 11.4}, {"min", 9.75}, {"max", 12.6}}},
                            {"unstable", true},
                            {"failures", json::array()},
                            {"runs", {run}}}};
    json& hook = d["studies"]["hooks"]["points"][0];
    hook["low"] = 24.15;
    hook["high"] = 26.3;
    hook["resolved"] = false;
    hook["with_ns"] = {{"median", 125.0}, {"min", 120.5}, {"max", 131.25}};
    hook["without_ns"] = {{"median", 100.0}, {"min", 97.125}, {"max", 103.5}};
    hook["per_repeat"] = {{{"repeat", 1}, {"ns_per_call", 23.25}, {"with_ns", 120.5}, {"without_ns", 97.125}}};
    const auto ns = [](double median, double min, double max) {
        return json{{"median", median}, {"min", min}, {"max", max}};
    };
    d["studies"]["place"] = {
        {"study", "place"}, {"complete", true}, {"pattern", "pair"}, {"threads", 2}, {"source", "measured"},
        {"mode", "cas"}, {"settings", json::object()}, {"figures", json::array()}, {"flags", json::array()},
        {"findings", json::array()}, {"summary", ""},
        {"answer",
         {{"cores", {0, 1}},
          {"predicted_ns", ns(38.25, 37.5, 40.0)},
          {"worst_cores", {0, 3}},
          {"worst_ns", ns(156.6, 150.0, 161.25)},
          {"typical_placements", 6},
          {"typical_sampled", false},
          {"typical_ns", ns(120.0, 38.25, 156.6)},
          {"alternatives", json::array()},
          {"alternatives_total", 0},
          {"repeats", 3},
          {"stayed", 3},
          {"holds", true},
          {"reason", ""},
          {"saves", json::object()},
          {"verified",
           {{"advised", {{"cores", {{0, 1}}}, {"rounds_ns", {40.1}}, {"ns", ns(40.1, 39.0, 41.25)}, {"note", ""}}},
            {"unpinned", {{"cores", {{2, 3}}}, {"rounds_ns", {90.5}}, {"ns", ns(90.5, 40.0, 150.0)}, {"note", ""}}}}}}}};
    // place --run: the program's figure beside the map's for each placement.
    const auto program = [&](const char* name, std::vector<int> cores, json map_ns, std::vector<double> values, int failures) {
        return json{{"name", name}, {"cores", cores}, {"values", values}, {"median", values[1]}, {"min", values[0]},
                    {"max", values[2]}, {"failures", failures}, {"map_ns", map_ns}};
    };
    d["studies"]["place"]["run"] = {
        {"command", {"/bin/q", "{cores}"}}, {"metric", "ns: ([0-9.]+)"}, {"better", "lower"}, {"repeats", 4},
        {"verdict", ""},
        {"placements",
         {program("advised", {0, 1}, ns(38.25, 37.5, 40.0), {101.5, 120.25, 133.0}, 1),
          program("worst", {0, 3}, ns(156.6, 150.0, 161.25), {401.0, 422.75, 480.5}, 0),
          program("typical", {1, 2}, ns(120.0, 38.25, 156.6), {300.5, 310.0, 320.25}, 0),
          program("unpinned", {0, 1, 2, 3}, nullptr, {150.0, 300.0, 450.0}, 0)}}};
    return d;
}

// Every figure of the tables of a study's text found in its CSV: all of a row's in one CSV row
// (`one_row`), else each among the CSV rows of the row's key. `least_rows`: the text rows expected.
void expect_text_in_csv(const std::string& study, const std::string& text, const std::string& csv_text, bool one_row,
                        size_t least_rows)
{
    std::vector<std::string> columns;
    const std::vector<std::vector<std::string>> csv = csv_rows(csv_text, columns);
    const std::vector<text_row_t> rows = table_rows(text);
    EXPECT_GE(rows.size(), least_rows) << study << " tables were not all read:\n" << text;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::vector<std::string>> key_rows;
        for (const std::vector<std::string>& fields : csv)
            if (!one_row && !fields.empty() && fields[0] == rows[r].key)
                key_rows.push_back(fields);
        const std::vector<std::string> lost = missing(rows[r].figures, one_row ? csv : key_rows, columns, one_row);
        std::string list;
        for (const std::string& f : lost)
            list += " " + f;
        EXPECT_TRUE(lost.empty()) << study << " table row " << r + 1 << ": not in the CSV:" << list << "\n" << text;
    }
}

}  // namespace

TEST(text_in_csv, every_figure_of_each_study_text_is_a_value_of_its_csv)
{
    struct case_t {
        const char* study;
        bool one_row;
        size_t least_rows;
    };
    // A place row puts the map's figure beside the one run here, which the CSV gives a row each.
    const case_t cases[] = {{"sharing", true, 18}, {"hooks", true, 16}, {"place", false, 8}};
    const json document = filled_document();
    for (const case_t& c : cases) {
        const json& study = document["studies"][c.study];
        expect_text_in_csv(c.study, survey::study_text(survey::typed(study), false), survey::study_csv(survey::typed(study)), c.one_row, c.least_rows);
    }
}

// The same of a small survey measured here, through the program: its report.txt against the CSVs
// beside it; the pairs CSV holds both ping-pong modes `all` measures, and each CSV a label beside
// its key and units in its column names.
TEST(text_in_csv, a_small_survey_measured_here_holds_its_text_figures_in_its_csvs)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    const survey_run_t r = run_survey({"all", "--cores", usable_core_list(2), "--target-ms", "2", "--repeats", "1",
                                       "--out", dir / "out", "--no-color", "--quiet"},
                                      nullptr, 0, 280);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = read_text(dir / "out/report.txt");
    auto section = [&](const std::string& heading) {
        const size_t from = report.find("\n" + heading + ": ");
        const size_t to = report.find("\nHooks: ", from + 1);
        return from == std::string::npos ? std::string() : report.substr(from + 1, to == std::string::npos ? to : to - from);
    };
    expect_text_in_csv("sharing", section("Sharing"), read_text(dir / "out/sharing.csv"), true, 4);
    expect_text_in_csv("hooks", section("Hooks"), read_text(dir / "out/hooks.csv"), true, 4);
    const std::string pairs = read_text(dir / "out/pairs.csv");
    EXPECT_NE(pairs.find(",cas,"), std::string::npos) << pairs;
    EXPECT_NE(pairs.find(",load-store,"), std::string::npos) << pairs;
    for (const char* header : {"kernel,kernel_label,", "configuration,configuration_label,", "hook,hook_label,"}) {
        bool found = false;
        for (const char* file : {"contention.csv", "sharing.csv", "hooks.csv"})
            found = found || read_text(dir / (std::string("out/") + file)).rfind(header, 0) == 0;
        EXPECT_TRUE(found) << "a CSV whose header starts " << header;
    }
    const std::string contention = read_text(dir / "out/contention.csv");
    EXPECT_NE(contention.substr(0, contention.find('\n')).find(",throughput_ops_per_s,"), std::string::npos)
        << "the unit in the column's name";
}
