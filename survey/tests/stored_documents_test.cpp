// The stored documents rendered in every form (text, CSV, compare's text and JSON, plot's data,
// scripts and page) give what they gave when the expected files were recorded: a change of the
// code inside must not change what a user reads. SURVEY_RECORD_EXPECTED=1 records them anew. The
// pages' stylesheet is stored once, in report.css, so that a change of style rewrites one file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "document.h"
#include "files.h"
#include "format.h"
#include "registered.h"
#include "report.h"
#include "run_survey.h"
#include "test_files.h"

namespace fs = std::filesystem;
namespace survey {}
using namespace survey;
using nlohmann::json;

namespace {

const std::string data = SURVEY_TEST_DATA;
const std::string expected_dir = data + "/expected";

// Compares `actual` with the expected file `name`, or records it.
void expect_same(const std::string& name, const std::string& actual)
{
    const std::string path = expected_dir + "/" + name;
    if (getenv("SURVEY_RECORD_EXPECTED") != nullptr) {
        fs::create_directories(expected_dir);
        write_file_atomically(path, actual);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << "no expected file " << path;
    EXPECT_EQ(actual, read_file(path)) << "output differs from " << path;
}

// Runs the survey in the data folder, so that the files it names are relative.
survey_run_t run_in_data(const std::vector<std::string>& args)
{
    run_options_t in_data;
    in_data.working_dir = data;
    return run_survey(args, in_data);
}

// A page without its stylesheet (its place marked), and the stylesheet.
std::pair<std::string, std::string> split_style_sheet(const std::string& page)
{
    const std::string open = "<style>", close = "</style>";
    const size_t from = page.find(open), to = page.find(close);
    if (from == std::string::npos || to == std::string::npos || to < from)
        return {page, ""};
    const size_t sheet = from + open.size();
    return {page.substr(0, sheet) + "/* report.css */" + page.substr(to), page.substr(sheet, to - sheet)};
}

// The page without its line of the studies `all` runs that the document lacks, and that line: it
// names studies of the registry, which grows, so that it is checked against the registry and the
// rest against the recording.
std::pair<std::string, std::string> split_missing_line(const std::string& page)
{
    const std::string open = "<p class=\"notice\">Not in this result file: ";
    const size_t from = page.find(open);
    if (from == std::string::npos)
        return {page, ""};
    const size_t to = page.find("</p>\n", from);
    if (to == std::string::npos)
        return {page, ""};
    return {page.substr(0, from) + page.substr(to + 5), page.substr(from + open.size(), to - from - open.size())};
}

// As expect_same, for a page of `document`: its line of missing studies names those of the
// registry that `all` runs and the document lacks; the rest is as recorded.
void expect_same_page(const std::string& name, const std::string& page, const json& document)
{
    const auto [rest, missing] = split_missing_line(page);
    const std::vector<std::string> absent = absent_from(document);
    EXPECT_EQ(missing, absent.empty() ? "" : joined(absent, ", ") + ".") << name;
    const std::string path = expected_dir + "/" + name;
    if (getenv("SURVEY_RECORD_EXPECTED") != nullptr) {
        expect_same(name, page);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << "no expected file " << path;
    EXPECT_EQ(rest, split_missing_line(read_file(path)).first) << "page differs from " << path;
}

// compare_a and compare_b hold only what compare reads; they are no whole documents to render.
// survey_small and survey_partial are of an older layout (no levels, one mode, no place or
// import), kept so that files written then stay readable; the *_current ones are of today's.
const std::vector<std::string> documents = {"survey_small", "survey_partial", "survey_current",
                                            "import_current", "place_current", "loaded_current"};

}  // namespace

TEST(stored_documents, text_and_csv_of_every_study_are_as_recorded)
{
    for (const std::string& name : documents) {
        const survey_document_t document = read_document(data + "/" + name + ".json");
        expect_same(name + ".txt", document_text(document, false));
        for (const auto& [study, typed] : document.studies)
            expect_same(name + "-" + study + ".csv", study_csv(typed));
    }
}

TEST(stored_documents, compare_text_and_json_are_as_recorded)
{
    temp_dir_t out;
    // An older file against a newer one, and two machines (one of them imported).
    const std::vector<std::pair<std::string, std::string>> pairs = {{"compare_a", "compare_b"},
                                                                    {"survey_small", "survey_partial"},
                                                                    {"survey_current", "survey_small"},
                                                                    {"import_current", "survey_current"}};
    for (const auto& [a, b] : pairs) {
        // Relative names, so that the recorded output does not hold this checkout's path.
        const std::string json_file = out / (a + "-" + b + ".json");
        const survey_run_t r = run_in_data({"compare", "--no-color", "--json", json_file, a + ".json", b + ".json"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_same("compare-" + a + "-" + b + ".txt", r.out);
        expect_same("compare-" + a + "-" + b + ".json", read_file(json_file));
    }
}

TEST(stored_documents, plot_data_scripts_and_page_are_as_recorded)
{
    for (const std::string& name : documents) {
        temp_dir_t folder;
        const fs::path out = folder.path / "plots";
        const survey_run_t r = run_in_data({"plot", name + ".json", "--out", out.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string file = entry.path().filename().string();
            const std::string ext = entry.path().extension().string();
            if (ext == ".dat" || ext == ".gp") {
                expect_same("plot-" + name + "-" + file, read_file(entry.path().string()));
            } else if (ext == ".html") {
                const auto [page, sheet] = split_style_sheet(read_file(entry.path().string()));
                EXPECT_NE(sheet, "") << file << " has no stylesheet";
                expect_same_page("plot-" + name + "-" + file, page, json::parse(read_file(data + "/" + name + ".json")));
                expect_same("report.css", sheet);
            }
        }
    }
}
