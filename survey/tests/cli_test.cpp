// The survey's command line end to end: bad input is refused with one line before anything is
// measured (an empty core list too), a pairs run writes its JSON and CSV, and a run interrupted
// or terminated keeps what it measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cores.h"
#include "files.h"
#include "format.h"
#include "registered.h"
#include "registry.h"
#include "run_survey.h"
#include "test_files.h"
#include "typed.h"


namespace fs = std::filesystem;
using nlohmann::json;

namespace {

}  // namespace

TEST(survey_cli, alone_prints_what_it_can_do_and_every_subcommand_has_help)
{
    survey_run_t r = run_survey({});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> subcommands = {"all", "compare", "plot", "conditions"};
    for (const survey::study_entry_t& study : survey::registered_studies())
        subcommands.push_back(study.name);
    for (const std::string& sub : subcommands) {
        EXPECT_NE(r.out.find(std::string("  ") + sub), std::string::npos) << sub;
        survey_run_t help = run_survey({sub, "--help"});
        EXPECT_EQ(help.status, 0) << sub;
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << sub << help.out;
    }
}

TEST(survey_cli, bad_input_is_refused_in_one_line_and_nothing_is_measured_or_written)
{
    temp_dir_t dir;
    const std::string out = dir / "r.json";
    std::ofstream(dir / "plain") << "a file, not a folder";
    struct bad_t {
        std::vector<std::string> args;
        const char* message;
    };
    // Cores this process may run on, so that each case fails for its own fault alone.
    const std::string one = usable_core_list(1), two = usable_core_list(2);
    std::vector<bad_t> cases = {
        {{"pairs", "--cores", "0,0", "--json", out}, "names core 0 twice"},
        {{"pairs", "--cores", "0-x", "--json", out}, "\"x\" is not a core number"},
        {{"pairs", "--cores", "5000", "--json", out}, "out of range"},
        {{"pairs", "--cores", "1000", "--json", out}, "is not online"},
        {{"pairs", "--cores", one, "--json", out}, "at least 2 cores"},
        {{"pairs", "--frobnicate"}, "--frobnicate"},
        {{"frobnicate"}, "frobnicate"},
        {{"contention", "--zarnith", dir / "no-such-program", "--json", out}, "no-such-program"},
        {{"contention", "--repeats", "0", "--json", out}, "--repeats"},
        {{"contention", "--threads", "2,,3", "--json", out}, "an empty entry"},
        {{"contention", "--threads", "2", "--max-writers", "2", "--json", out}, "--max-writers excludes --threads"},
        {{"hooks", "--threads", "2,x", "--json", out}, "\"x\" is not a whole number"},
        {{"hooks", "--threads", "100000", "--json", out}, "exceeds"},
        {{"compare", dir / "none.json", dir / "none.json"}, "none.json"},
    };
    // With fewer usable cores, these are refused for the core count first.
    if (!two.empty())
        cases.insert(cases.end(), {
            {{"sharing", "--readers", "1", "--threads", "1", "--json", out}, "at least 2 threads"},
            {{"pairs", "--cores", two, "--samples", "0", "--json", out}, "--samples"},
            {{"pairs", "--cores", two, "--samples", "many", "--json", out}, "--samples"},
            {{"pairs", "--cores", two, "--mode", "fast", "--json", out}, "--mode"},
            {{"pairs", "--cores", two, "--json", dir / "missing/r.json"}, "cannot write"},
            {{"pairs", "--cores", two, "--out", dir / "plain/x"}, "cannot create folder"},
        });
    for (const bad_t& c : cases) {
        survey_run_t r = run_survey(c.args);
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_NE(r.status, 0) << what;
        EXPECT_EQ(r.signal, 0) << what;
        EXPECT_EQ(line_count(r.err), 1) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_FALSE(fs::exists(out)) << what;
    }
}

TEST(survey_cli, refuses_cores_outside_the_allowed_set)
{
    NEED_USABLE_CORES(2);
    cpu_set_t only_first;
    CPU_ZERO(&only_first);
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    // With cores 2 and 5 allowed, first becomes 2 and second 5; the two need not be neighbours or
    // start at 0.
    int first = 0, second = -1;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    for (int c = first + 1; c < CPU_SETSIZE && second < 0; ++c)
        if (CPU_ISSET(c, &allowed))
            second = c;
    // The survey is given a mask of the first core only, though the test itself may use both, so
    // the second exists but is out of its reach.
    CPU_SET(first, &only_first);
    survey_run_t r = run_survey({"pairs", "--cores", std::to_string(first) + "," + std::to_string(second)}, &only_first);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("core " + std::to_string(second) + " is not one this process may run on"), std::string::npos)
        << r.err;
}

TEST(survey_cli, a_pairs_run_on_two_cores_writes_json_csv_and_the_report)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    survey_run_t r = run_survey({"pairs", "--cores", usable_core_list(2), "--samples", "20", "--repeats", "2", "--json",
                                 dir / "r.json", "--csv", dir / "r.csv", "--no-color", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    json doc = json::parse(read_text(dir / "r.json"));
    EXPECT_EQ(doc["schema"], "zarnith-survey");
    EXPECT_EQ(doc["schema_version"], 2);
    EXPECT_TRUE(doc["complete"].get<bool>());
    EXPECT_FALSE(doc["conditions"]["cpu_model"].get<std::string>().empty());
    const json& pairs = doc["studies"]["pairs"];
    ASSERT_EQ(pairs["repeats"].size(), 2u);
    for (const json& repeat : pairs["repeats"]) {
        ASSERT_EQ(repeat["pairs"].size(), 1u);
        EXPECT_EQ(repeat["pairs"][0]["samples_ns"].size(), 20u);
        EXPECT_GT(repeat["pairs"][0]["min_ns"].get<double>(), 0);
    }
    EXPECT_GT(survey::map_cell(pairs["matrix"]["min_ns"], 0, 1).get<double>(), 0);
    std::string csv = read_text(dir / "r.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples");
    EXPECT_EQ(line_count(csv), 3);
}

TEST(survey_cli, an_interrupted_run_writes_a_valid_file_marked_incomplete)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    // Far more samples than can finish before the signal.
    survey_run_t r = run_survey({"pairs", "--cores", usable_core_list(2), "--samples", "100000", "--round-trips", "2000",
                                 "--repeats", "50", "--json", dir / "r.json", "--quiet"},
                                nullptr, 1.5);
    // 128 + 2, the status shells give for an end by SIGINT.
    EXPECT_EQ(r.status, 130) << r.err;
    json doc = json::parse(read_text(dir / "r.json"));
    // The mark has to show at every level: the document, the study and the repeat that was cut
    // off.
    EXPECT_FALSE(doc["complete"].get<bool>());
    const json& pairs = doc["studies"]["pairs"];
    EXPECT_FALSE(pairs["complete"].get<bool>());
    // Asserted, not expected, since back() and [0] below need an element.
    ASSERT_GE(pairs["repeats"].size(), 1u);
    EXPECT_FALSE(pairs["repeats"].back()["complete"].get<bool>());
    EXPECT_GT(pairs["repeats"][0]["pairs"][0]["samples_ns"].size(), 0u);
}

// Another program spinning on the first allowed core for as long as it lives.
struct busy_core_t {
    int core = 0;
    pid_t spinner = -1;
    busy_core_t()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed))
            ++core;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(core, &only);
        spinner = fork();
        if (spinner == 0) {
            sched_setaffinity(0, sizeof only, &only);
            for (;;)
                __asm__ __volatile__("pause");
        }
    }
    ~busy_core_t()
    {
        if (spinner > 0) {
            kill(spinner, SIGKILL);
            waitpid(spinner, nullptr, 0);
        }
    }
};

// Another program keeps a chosen core busy: the survey samples it before and after the study,
// records its share under conditions.other_work, and the report names the core as suspect.
TEST(survey_cli, a_chosen_core_busy_with_other_work_is_recorded_and_named)
{
    temp_dir_t dir;
    busy_core_t busy;
    ASSERT_GT(busy.spinner, 0);
    const int core = busy.core;
    const survey_run_t r = run_survey({"contention", "--cores", std::to_string(core), "--max-writers", "1", "--repeats",
                                       "1", "--target-ms", "1", "--json", dir / "r.json", "--no-color", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json work = json::parse(read_text(dir / "r.json"))["conditions"]["other_work"];
    ASSERT_EQ(work.size(), 1u) << work.dump();
    EXPECT_EQ(work[0]["core"], core);
    EXPECT_GT(work[0]["share"].get<double>(), 0.5) << "a core spun on throughout is busy most of the time";
    EXPECT_NE(r.out.find("OTHER WORK: core " + std::to_string(core) + " was busy with other work ("), std::string::npos)
        << r.out;
}

// "Is it quiet now?": conditions samples every allowed core for --sample-ms and names the busy
// ones, the core another program spins on among them, in the text and in the JSON; 0 samples
// nothing.
TEST(survey_cli, conditions_names_the_cores_busy_now)
{
    temp_dir_t dir;
    busy_core_t busy;
    ASSERT_GT(busy.spinner, 0);
    const survey_run_t r = run_survey({"conditions", "--sample-ms", "300"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch named;
    ASSERT_TRUE(std::regex_search(r.out, named, std::regex("busy cores: +cores? ([0-9,-]+) \\(.* of 300 ms busy with other work\\)")))
        << r.out;
    const std::vector<int> cores = survey::parse_core_list(named[1].str());
    EXPECT_NE(std::find(cores.begin(), cores.end(), busy.core), cores.end()) << "core " << busy.core << ": " << named[0].str();
    ASSERT_EQ(run_survey({"conditions", "--sample-ms", "300", "--json", dir / "c.json"}).status, 0);
    bool recorded = false;
    const json sampled = json::parse(read_text(dir / "c.json"));
    for (const json& w : sampled["other_work"])
        recorded = recorded || (w["core"] == busy.core && w["share"].get<double>() > 0.5);
    EXPECT_TRUE(recorded) << read_text(dir / "c.json");
    const survey_run_t none = run_survey({"conditions", "--sample-ms", "0"});
    EXPECT_EQ(none.out.find("busy cores:"), std::string::npos) << none.out;
    EXPECT_EQ(run_survey({"conditions", "--sample-ms", "-5"}).status, 2);
}

// A study started under an affinity mask and without --cores ran on the mask's cores, which the
// command line does not show: the page's "Reproducing it" names them and how to use them again.
TEST(survey_cli, the_page_names_the_cores_that_came_from_the_affinity_mask)
{
    const std::vector<int> cores = first_usable_cores(1);
    ASSERT_EQ(cores.size(), 1u);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(cores[0], &mask);
    temp_dir_t dir;
    const survey_run_t r = run_survey({"contention", "--max-writers", "1", "--repeats", "1", "--target-ms", "1",
                                       "--json", dir / "r.json", "--quiet"},
                                      &mask);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_survey({"plot", dir / "r.json", "--out", dir / "page"}).status, 0);
    const std::string page = read_text(dir / "page/report.html");
    const std::string core = std::to_string(cores[0]);
    EXPECT_NE(page.find("The studies ran on cores " + core + ". The command names no cores"), std::string::npos) << page;
    EXPECT_NE(page.find("give --cores " + core + " or start it with taskset -c " + core + "."), std::string::npos);
}

// A placement read from a file and not verified runs nothing here, so this machine's busy cores
// say nothing about its figures and are not named.
TEST(survey_cli, a_placement_read_from_a_file_names_no_busy_core_of_this_machine)
{
    temp_dir_t dir;
    std::ofstream(dir / "m.csv") << ",,\n10,,\n50,50,\n";
    busy_core_t busy;
    ASSERT_GT(busy.spinner, 0);
    const survey_run_t r = run_survey({"place", "pair", "--from", dir / "m.csv", "--no-color"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("OTHER WORK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cores 0,1"), std::string::npos) << r.out;
}

// ---- SIGTERM stops a study like Ctrl-C; an empty core list is refused, not read as every core

TEST(stop_signal, sigterm_not_handled_like_sigint_kills_the_study_without_its_file)
{
    NEED_USABLE_CORES(2);
    const std::vector<int> cores = survey::allowed_cores();
    temp_dir_t dir;
    // An instrument run that lasts as long as the survey: the study must kill it and record it.
    const std::string sleeper = stand_in(dir.path, "zarnith", "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
    struct case_t {
        const char* what;
        std::vector<std::string> args;
    };
    const std::string out = dir / "r.json";
    const case_t cases[] = {
        // Hours of samples, stopped between two of them.
        {"pairs", {"pairs", "--cores", usable_core_list(2), "--samples", "100000", "--round-trips", "2000",
                   "--repeats", "50", "--json", out, "--quiet"}},
        {"contention", {"contention", "--instrument", "--zarnith", sleeper, "--cores", std::to_string(cores[0]), "--repeats", "1",
                        "--json", out, "--quiet"}},
    };
    run_options_t terminated;
    terminated.signal_number = SIGTERM;
    terminated.signal_after_s = 1.5;
    terminated.timeout_s = 60;
    for (const case_t& c : cases) {
        const survey_run_t r = run_survey(c.args, terminated);
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.status, 130) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("stopped"), std::string::npos) << c.what << ": " << r.err;
        if (!fs::exists(out)) {
            ADD_FAILURE() << c.what << ": no JSON file was written";
            continue;
        }
        const json doc = json::parse(read_text(out));
        fs::remove(out);
        EXPECT_FALSE(doc["complete"].get<bool>()) << c.what;
        const json& study = doc["studies"][c.what];
        EXPECT_FALSE(study["complete"].get<bool>()) << c.what;
        if (std::string(c.what) == "pairs") {
            EXPECT_FALSE(study["repeats"].back()["complete"].get<bool>());
        } else {
            // The calibration run in flight was killed and kept, marked stopped.
            ASSERT_FALSE(study["runs"].empty());
            ASSERT_FALSE(study["runs"][0]["probes"].empty()) << study["runs"][0].dump(1);
            EXPECT_EQ(study["runs"][0]["probes"].back()["outcome"], "stopped") << study["runs"][0].dump(1);
        }
    }
}

TEST(empty_core_list, without_its_refusal_a_study_runs_on_every_core)
{
    temp_dir_t dir;
    const std::string log = dir / "log";
    // Logs every start: a refused study starts none.
    const std::string logger = stand_in(dir.path, "zarnith", "echo \"$*\" >> '" + log + "'\n");
    const std::string instrument = "--zarnith " + logger + " --repeats 1 --target-ms 0.01 --json " + (dir / "r.json");
    // Each study's arguments after --cores, short enough to end soon should the refusal be missing.
    const std::string short_pairs = "--samples 1 --round-trips 1 --repeats 1 --json " + (dir / "r.json");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"pairs", short_pairs},
        {"loaded", short_pairs},
        {"all", "--zarnith " + logger + " --repeats 1 --target-ms 0.01 --out " + (dir / "all")},
    };
    // Every study that `all` runs takes --cores: one without a row of its own above is given the
    // instrument's short arguments where it drives it, and only a file to write otherwise.
    for (const survey::study_entry_t& entry : survey::registered_studies()) {
        const auto has_row = [&](const auto& c) { return c.first == entry.name; };
        if (entry.in_all && std::none_of(cases.begin(), cases.end(), has_row))
            cases.emplace_back(entry.name, entry.drives_instrument ? instrument : "--json " + (dir / "r.json"));
    }
    for (const auto& [study, rest] : cases) {
        std::vector<std::string> args{study, "--cores", ""};
        std::istringstream words(rest);
        for (std::string w; words >> w;)
            args.push_back(w);
        const survey_run_t r = run_survey(args);
        EXPECT_NE(r.status, 0) << study;
        EXPECT_EQ(r.signal, 0) << study;
        EXPECT_EQ(line_count(r.err), 1) << study << ": " << r.err;
        EXPECT_NE(r.err.find("zarnith-survey: --cores: the core list is empty"), std::string::npos) << study << ": " << r.err;
        EXPECT_EQ(r.out, "") << study;
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"zarnith"}) << study << ": nothing measured or written";
        for (const std::string& left : names_in(dir.path))
            if (left != "zarnith")
                fs::remove_all(dir.path / left);
    }
}

using survey::write_file_atomically;

namespace {

// A text matrix of `n` CPUs (a header of CPU numbers, a row per CPU) in groups of eight: enough
// work for the inference to take seconds.
std::string large_matrix(int n)
{
    std::string text = "CPU";
    for (int c = 0; c < n; ++c)
        text += " " + std::to_string(c);
    for (int i = 0; i < n; ++i) {
        text += "\n" + std::to_string(i);
        for (int j = 0; j < n; ++j)
            text += i == j ? " 0" : i / 8 == j / 8 ? " 20." + std::to_string((i + j) % 10) : " 1" + std::to_string(10 + (i * j) % 7);
    }
    return text + "\n";
}

}  // namespace

TEST(stop_signal, a_stopped_import_ends_at_once_and_writes_nothing_complete)
{
    temp_dir_t dir;
    // Large enough that the inference is still under way when the stop comes.
    write_file_atomically(dir / "2048.txt", large_matrix(2048));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t survey = start_survey({"import", dir / "2048.txt", "--json", dir / "r.json"}, dir / "stdout", dir / "err");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(survey, sig);
        const int status = wait_for(survey, 30);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            GTEST_SKIP() << "the import finished before the stop came";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << strsignal(sig) << ": " << read_text(dir / "err");
        const json written = json::parse(read_text(dir / "r.json"), nullptr, false);
        if (written.is_object()) {
            // Only a stop that came after the inference, while writing, leaves a file: a whole one.
            EXPECT_TRUE(written.value("complete", false)) << strsignal(sig);
            // An import measures nothing: it says what it did.
            EXPECT_NE(read_text(dir / "err").find("the whole matrix was read before the stop"), std::string::npos)
                << strsignal(sig) << ": " << read_text(dir / "err");
            EXPECT_EQ(read_text(dir / "err").find("measured"), std::string::npos) << read_text(dir / "err");
        } else {
            // Stopped in the inference, or while writing before the file was begun.
            EXPECT_EQ(read_text(dir / "stdout"), "") << strsignal(sig) << ": a report of figures not computed";
            const std::string err = read_text(dir / "err");
            EXPECT_TRUE(err.find("stopped; nothing was written") != std::string::npos ||
                        err.find("stopped while writing; the files written are whole, the others were not written") !=
                            std::string::npos)
                << err;
        }
        expect_no_hidden_files(dir.path.string(), "a stopped import");
        fs::remove(dir / "r.json");
    }
}

// A stop once the folder's files are being written (survey.json stands) ends the import too: the
// files written are whole, and standard error says that the rest, or the page, was not written.
TEST(stop_signal, an_import_stopped_while_writing_its_folder_ends_at_once_with_whole_files)
{
    temp_dir_t dir;
    write_file_atomically(dir / "1024.txt", large_matrix(1024));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string out = dir / "out";
        const pid_t survey = start_survey({"import", dir / "1024.txt", "--out", out}, dir / "stdout", dir / "err");
        int status = 0;
        bool ended = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(out + "/survey.json") && !(ended = waitpid(survey, &status, WNOHANG) == survey) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!ended) {
            kill(survey, sig);
            status = wait_for(survey, 30);
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            GTEST_SKIP() << "the import finished before the stop came";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << strsignal(sig) << ": " << read_text(dir / "err");
        EXPECT_TRUE(json::parse(read_text(out + "/survey.json")).value("complete", false)) << strsignal(sig);
        const std::string err = read_text(dir / "err");
        EXPECT_TRUE(err.find("stopped while writing; the files written are whole") != std::string::npos ||
                    err.find("stopped while drawing; no report page was written") != std::string::npos)
            << strsignal(sig) << ": " << err;
        EXPECT_FALSE(fs::exists(out + "/report.html")) << strsignal(sig) << ": a page after the stop";
        expect_no_hidden_files(out, "an import stopped while writing");
        fs::remove_all(out);
    }
}

TEST(stop_signal, all_stopped_between_studies_lists_what_it_did_not_run)
{
    temp_dir_t dir;
    // The first instrument run (of the sharing study) asks for a stop, as Ctrl-C would.
    NEED_USABLE_CORES(2);
    stand_in(dir.path, "zarnith", "kill -INT $PPID\nexit 1\n");
    const survey_run_t r = run_survey(
        {"all", "--cores", usable_core_list(2), "--repeats", "1", "--zarnith", dir / "zarnith", "--out", dir / "out", "--quiet"});
    EXPECT_EQ(r.status, 130) << r.err;
    const json written = json::parse(read_text(dir / "out/survey.json"));
    EXPECT_FALSE(written["complete"].get<bool>()) << "a survey that skipped studies is marked complete";
    const std::vector<std::string> not_run = survey::run_after("sharing");
    ASSERT_FALSE(not_run.empty()) << "`all` runs nothing after sharing, which this test stops";
    EXPECT_EQ(written["not_run"], json(not_run));
    EXPECT_FALSE(written["studies"]["sharing"]["complete"].get<bool>());
    EXPECT_TRUE(written["studies"]["pairs"]["complete"].get<bool>());
    // Drawing takes seconds a stop must not wait for: the plots are left to draw by hand.
    EXPECT_TRUE(fs::exists(dir / "out/pairs.gp"));
    EXPECT_FALSE(fs::exists(dir / "out/pairs.png")) << "gnuplot was run after the stop";
    EXPECT_EQ(read_text(dir / "out/report.html").find("<svg"), std::string::npos) << "gnuplot was run after the stop";
    for (const char* file : {"out/report.txt", "out/report.html"})
        EXPECT_NE(read_text(dir / file).find("stopped before it finished; what was measured is kept. Not run: " + survey::and_list(not_run) + "."),
                  std::string::npos)
            << file << " says nothing of the studies not run";
}

TEST(survey_cli, all_ended_by_a_limit_keeps_the_studies_it_finished)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    // Descriptors the test runner left open would take the few the limit allows: they are closed.
    const int status = shell_status("for fd in {3..63}; do eval \"exec $fd>&-\"; done; ulimit -n 8; exec " +
                                    std::string(survey_binary()) + " all --cores " +
                                    usable_core_list(2) + " --repeats 1 --quiet --out " + dir / "out" + " >/dev/null 2>" +
                                    dir / "err");
    if (status == 0)
        GTEST_SKIP() << "the survey needed no more than 8 descriptors here";
    EXPECT_EQ(status, 1) << read_text(dir / "err");
    const json written = json::parse(read_text(dir / "out/survey.json"));
    EXPECT_FALSE(written["complete"].get<bool>());
    EXPECT_TRUE(written["studies"].contains("pairs")) << "the finished study was lost";
    EXPECT_FALSE(written["not_run"].empty());
    EXPECT_NE(read_text(dir / "err").find("it finished are kept in"), std::string::npos) << read_text(dir / "err");
    expect_no_hidden_files(dir / "out", "a survey ended by a limit");
}
