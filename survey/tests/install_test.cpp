// Installing this build folder into a fresh prefix: both programs land in bin and run from there,
// the survey driving the zarnith installed beside it, and both manual pages render without a
// warning and document every option the programs take.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "files.h"
#include "registry.h"
#include "run_survey.h"
#include "test_files.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct output_t {
    int status = -1;
    std::string text;
};

// Runs a shell command line built from the test's own paths; returns its standard output.
output_t run(const std::string& command)
{
    // The command passes through sh, so callers can use cd, && and redirections. Standard error is
    // not part of the result: a caller that wants it adds 2>&1 to its command.
    const survey_run_t r = run_program({"/bin/sh", "-c", command}, run_options_t{});
    return {r.status, r.out};
}

std::string quoted(const std::string& path)
{
    // Single quotes keep the shell from splitting or expanding the path; the path itself must
    // therefore hold no single quote.
    return "'" + path + "'";
}

// One installation for every test of the suite.
struct install_test : ::testing::Test {
    // The three members are static because GoogleTest builds a new fixture object for each test,
    // while the installation is made once in SetUpTestSuite and shared.
    static std::unique_ptr<temp_dir_t> folder;
    static fs::path prefix;
    // Empty means installed; otherwise it holds the text that SetUp prints as the reason for the
    // failure.
    static std::string install_log;

    static void SetUpTestSuite()
    {
        folder = std::make_unique<temp_dir_t>();
        // The prefix is a subfolder of the temporary folder, so a test can put its own files
        // beside it without mixing them with what was installed.
        prefix = folder->path / "prefix";
        const output_t out = run(quoted(SURVEY_CMAKE) + " --install " + quoted(SURVEY_BUILD_DIR) + " --prefix " +
                                 quoted(prefix.string()) + " 2>&1");
        install_log = out.status == 0 ? "" : out.text;
    }
    static void TearDownTestSuite() { folder.reset(); }

    // A fatal failure in SetUp makes GoogleTest skip the test's body, so a failed installation
    // shows cmake's output instead of a string of missing files.
    void SetUp() override { ASSERT_EQ(install_log, "") << "cmake --install failed"; }

    static std::string bin(const std::string& program) { return (prefix / "bin" / program).string(); }
    static std::string page(const std::string& program)
    {
        return (prefix / "share/man/man1" / (program + ".1")).string();
    }
};

std::unique_ptr<temp_dir_t> install_test::folder;
fs::path install_test::prefix;
// It starts non-empty so that tests fail if SetUpTestSuite did not get as far as setting it.
std::string install_test::install_log = "not installed";

TEST_F(install_test, both_programs_and_both_pages_are_installed)
{
    for (const std::string program : {"zarnith", "zarnith-survey"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(access(bin(program).c_str(), X_OK), 0);
        EXPECT_TRUE(fs::is_regular_file(page(program)));
    }
}

TEST_F(install_test, the_installed_zarnith_prints_its_usage)
{
    const output_t installed = run(quoted(bin("zarnith")) + " -h");
    EXPECT_EQ(installed.status, 0);
    // rfind with position 0 can match nowhere but at the start, so this is a prefix check.
    EXPECT_EQ(installed.text.rfind("Zarnith\n", 0), 0u) << installed.text;
    EXPECT_EQ(installed.text, run(quoted(ZARNITH_BINARY) + " -h").text) << "not the program of this build";
}

TEST_F(install_test, the_installed_survey_runs_the_zarnith_beside_it)
{
    const std::string results = (prefix.parent_path() / "contention.json").string();
    const output_t out =
        run("cd / && " + quoted(bin("zarnith-survey")) + " contention --instrument --cores " + std::to_string(survey::allowed_cores().front()) +
            " --max-writers 1 --repeats 1 --target-ms 1 --quiet --json " + quoted(results) + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.text;
    const json study = json::parse(read_file(results))["studies"]["contention"];
    EXPECT_EQ(study["settings"]["zarnith"], bin("zarnith"));
    // The loops below check nothing when the lists are empty, so the runs are counted and at least
    // one is required.
    int runs = 0;
    for (const json& configuration : study["runs"])
        for (const json& r : configuration["runs"]) {
            EXPECT_EQ(r["command"][0], bin("zarnith"));
            ++runs;
        }
    EXPECT_GT(runs, 0);
}

// The page as a reader sees it, and what man says while rendering it.
struct rendered_t {
    std::string text;
    std::string warnings;
};

// Since run returns standard output alone, the page is rendered twice: once for its text and once
// for its warnings.
rendered_t render(const std::string& page)
{
    const std::string man = "MANWIDTH=80 man --warnings -E UTF-8 -l " + quoted(page);
    // The order of the second pair of redirections matters: standard error first takes over the
    // captured output, then standard output is discarded. Reversed, both would be discarded and no
    // warning would ever be seen.
    return {run(man + " 2>/dev/null").text, run(man + " 2>&1 >/dev/null").text};
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and the test would go on.
#define NEED_MAN()                                                                                  \
    do {                                                                                            \
        if (run("command -v man >/dev/null && command -v groff >/dev/null").status != 0)            \
            GTEST_SKIP() << "man and groff are not installed (Debian packages man-db, groff-base)"; \
    } while (0)

TEST_F(install_test, the_zarnith_page_renders_cleanly_and_names_every_option)
{
    NEED_MAN();
    // The qualification is needed because the variable page is already in scope in its own
    // initializer and hides the fixture's method.
    const rendered_t page = render(install_test::page("zarnith"));
    EXPECT_EQ(page.warnings, "");
    EXPECT_NE(page.text.find("zarnith - measure what it costs processor cores to share memory"), std::string::npos);
    // Every option letter of the usage text: "  X <n>: ...".
    const std::string usage = run(quoted(ZARNITH_BINARY) + " -h").text;
    // The space or colon after the letter keeps indented words out: a line starting with two
    // spaces and "h:" matches, one starting with "help" does not.
    const std::regex option(R"(\n  ([A-Za-z])[ :])");
    int options = 0;
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it, ++options)
        EXPECT_NE(page.text.find("-" + (*it)[1].str()), std::string::npos) << "no -" << (*it)[1];
    // The exact count guards the expression above: if the usage text changed its layout, the loop
    // would find fewer letters and pass unnoticed. Adding or removing an option means changing
    // this number.
    EXPECT_EQ(options, 20);
}

TEST_F(install_test, the_survey_page_renders_cleanly_and_names_every_command_and_option)
{
    NEED_MAN();
    const rendered_t page = render(install_test::page("zarnith-survey"));
    EXPECT_EQ(page.warnings, "");
    // These four names are fixed here, while the studies come from the registry, so a newly
    // registered study must appear in the page without any change to this test.
    std::vector<std::string> commands = {"all", "compare", "plot", "conditions"};
    for (const study_entry_t& study : registered_studies())
        commands.push_back(study.name);
    std::set<std::string> options;
    const std::regex option(R"(--[a-z][a-z-]*)");
    for (const std::string& command : commands) {
        EXPECT_NE(page.text.find("zarnith-survey " + command), std::string::npos) << command;
        const std::string help = run(quoted(bin("zarnith-survey")) + " " + command + " --help").text;
        for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
            options.insert((*it)[0]);
    }
    // The help commands' exit status is not looked at; this lower bound catches help texts that
    // come back empty or in another form.
    EXPECT_GT(options.size(), 15u);
    for (const std::string& o : options)
        EXPECT_NE(page.text.find(o), std::string::npos) << "the page does not document " << o;
}

}  // namespace
