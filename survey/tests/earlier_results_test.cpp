// Nothing earlier is lost to a run: a stop never replaces a complete result with a lesser one, a
// folder holds one run, and no command writes over a file it reads. Run against the built program
// (or another build, SURVEY_UNDER_TEST), as a user runs it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_survey.h"
#include "test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Every regular file of `dir` by name, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = read_text(entry.path());
    return files;
}

// A folder as a complete `all` leaves it, as far as these tests look: its survey and a file of
// each kind the studies' plots and CSVs make.
void fill_with_an_earlier_run(const fs::path& dir)
{
    fs::create_directories(dir);
    fs::copy_file(data_file("survey_small.json"), dir / "survey.json");
    for (const char* name : {"sharing.csv", "hooks.csv", "sharing.svg", "hooks.png", "contention.dat", "contention.gp",
                             "report.html", "report.txt"})
        std::ofstream(dir / name) << "the earlier run's " << name << "\n";
}

}  // namespace

// A stop in the first moments of a study, with a complete result already at the path asked for:
// the earlier file stands byte for byte; what the stop kept, if anything, is beside it and said.
TEST(earlier_results, a_stop_never_replaces_a_complete_result_file)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    const std::string earlier = read_text(data_file("survey_small.json"));
    const std::string cores = usable_core_list(2);
    const std::vector<std::vector<std::string>> commands = {
        {"pairs", "--cores", cores, "--samples", "100000", "--json", dir / "prev.json", "--csv", dir / "prev.csv"},
        {"contention", "--cores", cores, "--target-ms", "2000", "--json", dir / "prev.json"},
    };
    for (const std::vector<std::string>& args : commands) {
        for (const double after_s : {0.05, 0.4}) {
            write_text(dir / "prev.json", earlier);
            write_text(dir / "prev.csv", "the earlier CSV\n");
            const survey_run_t r = run_survey(args, nullptr, after_s, 60);
            const std::string what = args[0] + " stopped at " + std::to_string(after_s) + " s";
            EXPECT_EQ(read_text(dir / "prev.json"), earlier) << what << ": the earlier result was replaced";
            EXPECT_EQ(read_text(dir / "prev.csv"), "the earlier CSV\n") << what;
            // A stop before the program has set its handlers up (a slow start, as under a
            // sanitizer) ends it there, before it could write anything.
            if (r.signal == SIGINT) {
                EXPECT_FALSE(fs::exists(dir / "prev.incomplete.json")) << what;
                continue;
            }
            EXPECT_EQ(r.status, 130) << what << ": " << r.err;
            if (fs::exists(dir / "prev.incomplete.json")) {
                EXPECT_FALSE(json::parse(read_text(dir / "prev.incomplete.json"))["complete"].get<bool>()) << what;
                EXPECT_NE(r.err.find("prev.incomplete.json"), std::string::npos) << what << ": " << r.err;
                fs::remove(dir / "prev.incomplete.json");
                fs::remove(dir / "prev.incomplete.csv");
            } else {
                EXPECT_NE(r.err.find("is kept as it was"), std::string::npos) << what << ": " << r.err;
            }
        }
    }
}

// `all` stopped early into a folder that holds a complete survey leaves that folder as it was: no
// new survey.json beside the old run's plots, whose scripts would redraw old data.
TEST(earlier_results, a_stopped_all_leaves_a_folder_holding_a_complete_survey_as_it_was)
{
    NEED_USABLE_CORES(3);
    temp_dir_t dir;
    const fs::path out = dir.path / "out";
    fill_with_an_earlier_run(out);
    const auto before = files_of(out);
    const survey_run_t r = run_survey({"all", "--cores", usable_core_list(3), "--out", out.string()}, nullptr, 0.6, 60);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(files_of(out), before) << r.err;
    expect_no_hidden_files(out.string(), "a stopped all");
    if (fs::exists(dir.path / "out.incomplete")) {
        EXPECT_NE(r.err.find("out.incomplete"), std::string::npos) << r.err;
        EXPECT_FALSE(json::parse(read_text(dir.path / "out.incomplete/survey.json"))["complete"].get<bool>());
    }
}

// A complete run into a folder that an earlier survey filled: the folder then holds this run alone.
TEST(earlier_results, a_run_into_a_folder_leaves_no_file_of_the_earlier_run)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    const fs::path out = dir.path / "out";
    fill_with_an_earlier_run(out);
    const survey_run_t r = run_survey({"pairs", "--cores", usable_core_list(2), "--samples", "5", "--repeats", "1",
                                       "--round-trips", "10", "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    for (const auto& [name, text] : files_of(out))
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"pairs.csv", "report.txt", "survey.json"}));
    EXPECT_TRUE(json::parse(read_text(out / "survey.json"))["studies"].contains("pairs"));
    EXPECT_FALSE(json::parse(read_text(out / "survey.json"))["studies"].contains("hooks"));
    expect_no_hidden_files(out.string(), "a run over an earlier one");
}

// place --from is an input like compare's: no output may be it, under any spelling or link, nor a
// file in --out that the run replaces.
TEST(earlier_results, place_never_writes_over_the_map_it_reads)
{
    temp_dir_t dir;
    const std::string map = read_text(data_file("survey_small.json"));
    write_text(dir / "p.json", map);
    fs::create_symlink(dir / "p.json", dir / "link.json");
    fs::create_hard_link(dir / "p.json", dir / "hard.json");
    fs::create_directories(dir.path / "d");
    write_text(dir / "d/survey.json", map);
    const refused_t cases[] = {
        {"--json names the input", {"place", "pair", "--from", dir / "p.json", "--json", dir / "p.json"}, "is the input"},
        {"--csv names the input", {"place", "pair", "--from", dir / "p.json", "--csv", dir / "p.json"}, "is the input"},
        {"a symbolic link to the input", {"place", "pair", "--from", dir / "link.json", "--json", dir / "p.json"},
         "is the input"},
        {"a hard link to the input", {"place", "pair", "--from", dir / "p.json", "--json", dir / "hard.json"},
         "is the input"},
        {"the input inside --out", {"place", "pair", "--from", dir / "d/survey.json", "--out", dir / "d"}, "is the input"},
    };
    for (const refused_t& c : cases) {
        expect_refused(c);
        EXPECT_EQ(read_text(dir / "p.json"), map) << c.fault;
        EXPECT_EQ(read_text(dir / "d/survey.json"), map) << c.fault;
    }
}

// Smaller faults of reading a map and of options, each shown as a user meets it.
TEST(earlier_results, place_reads_a_map_with_a_byte_order_mark_and_a_stop_while_it_waits_for_one)
{
    temp_dir_t dir;
    write_text(dir / "bom.json", "\xEF\xBB\xBF" + read_text(data_file("survey_small.json")));
    const survey_run_t bom = run_survey({"place", "pair", "--from", dir / "bom.json"});
    EXPECT_EQ(bom.status, 0) << bom.err;

    // Standard input a pipe that never ends: the stop ends the wait.
    run_options_t how;
    how.signal_number = SIGINT;
    how.signal_after_s = 0.5;
    how.timeout_s = 20;
    how.in_child = [] {
        int p[2];
        if (pipe(p) == 0)
            dup2(p[0], STDIN_FILENO);  // p[1] stays open in this process: no end of file
    };
    const survey_run_t stopped = run_survey({"place", "pair", "--from", "-"}, how);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_EQ(stopped.err.find("it is empty"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("stopped"), std::string::npos) << stopped.err;
}

TEST(earlier_results, list_options_are_checked_as_options_and_every_writer_takes_quiet_and_no_color)
{
    temp_dir_t dir;
    const refused_t lists[] = {
        {"a leading zero in a thread count", {"hooks", "--threads", "02", "--json", dir / "r.json"}, "leading zero"},
        {"a leading zero in a later count", {"hooks", "--threads", "2,03", "--json", dir / "r.json"}, "leading zero"},
        {"an empty thread list runs the defaults", {"contention", "--threads", "", "--json", dir / "r.json"}, "empty"},
        {"an empty entry", {"contention", "--threads", "2,,3", "--json", dir / "r.json"}, "an empty entry"},
        {"a core named twice", {"pairs", "--cores", "0,0", "--json", dir / "r.json"}, "names core 0 twice"},
    };
    for (const refused_t& c : lists) {
        const survey_run_t r = run_survey(c.args);
        EXPECT_EQ(r.status, 2) << c.fault << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fault << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir / "r.json")) << c.fault;
    }
    const std::string small = data_file("survey_small.json");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"compare", small, small, "--no-color", "--quiet"},
          std::vector<std::string>{"plot", small, "--out", dir / "plots", "--no-color", "--quiet"}}) {
        const survey_run_t r = run_survey(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
}

// Marks that reorder or break a line, or are invisible, reach the terminal escaped like controls.
TEST(earlier_results, invisible_direction_marks_and_separators_in_a_name_are_escaped)
{
    temp_dir_t dir;
    write_text(dir / "m.txt", read_text(data_file("import/kvm-0-5.gp")));
    const std::string marks[] = {"\u200E", "\u200F", "\u061C", "\u2028", "\u2029", "\uFEFF"};
    for (const std::string& mark : marks) {
        const survey_run_t r = run_survey({"import", dir / "m.txt", "--name", "box" + mark + "one"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(mark), std::string::npos) << "passed raw: " << r.out;
    }
}

// With no file descriptor to start gnuplot, plot draws nothing: an error, not a quiet success.
TEST(earlier_results, plot_that_could_draw_nothing_fails)
{
    if (shell_status("command -v gnuplot >/dev/null") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    // A sanitizer's runtime opens pipes of its own to check memory it reports on; with no
    // descriptor left it takes sound objects for damaged ones and ends the program.
    if (SURVEY_SANITIZED)
        GTEST_SKIP() << "the sanitizer's runtime needs file descriptors of its own; checked in plain builds";
    temp_dir_t dir;
    run_options_t how;
    how.in_child = [] {
        const rlimit few{7, 7};
        setrlimit(RLIMIT_NOFILE, &few);
    };
    const survey_run_t r = run_survey({"plot", data_file("survey_small.json"), "--out", dir / "plots"}, how);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("could not draw"), std::string::npos) << r.err;
}
