// The stored documents rendered in every form (text, CSV, compare's text and JSON, plot's data,
// scripts and page) give what they gave when the expected files were recorded: a change of the
// code inside must not change what a user reads. SURVEY_RECORD_EXPECTED=1 records them anew.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "document.h"
#include "files.h"
#include "report.h"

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

std::string run(const std::string& args, int& status)
{
    FILE* p = popen(("cd " + data + " && " + std::string(SURVEY_BINARY) + " " + args + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    status = WEXITSTATUS(pclose(p));
    return out;
}

// compare_a and compare_b hold only what compare reads; they are no whole documents to render.
const std::vector<std::string> documents = {"survey_small", "survey_partial"};

}  // namespace

TEST(stored_documents, text_and_csv_of_every_study_are_as_recorded)
{
    for (const std::string& name : documents) {
        const json document = read_document(data + "/" + name + ".json");
        expect_same(name + ".txt", document_text(document, false));
        for (const auto& [study, body] : document.at("studies").items())
            expect_same(name + "-" + study + ".csv", study_csv(body));
    }
}

TEST(stored_documents, compare_text_and_json_are_as_recorded)
{
    const fs::path out = fs::temp_directory_path() / ("stored_compare." + std::to_string(getpid()));
    fs::create_directories(out);
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{{"compare_a", "compare_b"},
                                                                                {"survey_small", "survey_partial"}}) {
        // Relative names, so that the recorded output does not hold this checkout's path.
        const std::string json_file = (out / (a + "-" + b + ".json")).string();
        int status = -1;
        const std::string text = run("compare --no-color --json " + json_file + " " + a + ".json " + b + ".json", status);
        EXPECT_EQ(status, 0) << text;
        expect_same("compare-" + a + "-" + b + ".txt", text);
        expect_same("compare-" + a + "-" + b + ".json", read_file(json_file));
    }
    fs::remove_all(out);
}

TEST(stored_documents, plot_data_scripts_and_page_are_as_recorded)
{
    for (const std::string& name : documents) {
        const fs::path out = fs::temp_directory_path() / ("stored_plot." + std::to_string(getpid()));
        fs::remove_all(out);
        int status = -1;
        const std::string said = run("plot " + name + ".json --out " + out.string(), status);
        EXPECT_EQ(status, 0) << said;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string file = entry.path().filename().string();
            const std::string ext = entry.path().extension().string();
            if (ext == ".dat" || ext == ".gp" || ext == ".html")
                expect_same("plot-" + name + "-" + file, read_file(entry.path().string()));
        }
        fs::remove_all(out);
    }
}
