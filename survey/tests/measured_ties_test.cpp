// Ties between what the survey reports and what it measured or did: a pair's one-way figure and
// the time its samples took, a replaced file and the readers that hold the old one, a stop by
// SIGTERM and the file it leaves, an empty core list and its refusal, a faster configuration and
// its wording. Each test is named for the fault it catches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "files.h"
#include "pingpong.h"
#include "run_survey.h"
#include "test_files.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The cores this process may run on, in order.
std::vector<int> allowed_list()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cores.push_back(c);
    return cores;
}

// The first `n` consecutive cores this process may run on (a run the instrument can place on),
// or an empty list.
std::vector<int> consecutive_cores(size_t n)
{
    const std::vector<int> allowed = allowed_list();
    for (size_t i = 0; i + n <= allowed.size(); ++i)
        if (allowed[i + n - 1] - allowed[i] == static_cast<int>(n) - 1)
            return std::vector<int>(allowed.begin() + static_cast<long>(i), allowed.begin() + static_cast<long>(i + n));
    return {};
}

std::string core_list(const std::vector<int>& cores)
{
    std::string text;
    for (int c : cores)
        text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

// run_survey() with what it cannot do: `in_child` runs between fork and exec (limits, signal
// dispositions), and `signal_number` is sent once `after_s` seconds have passed. Standard output and
// error go through files in `dir`. Killed after `timeout_s`.
survey_run_t run_survey_with(const temp_dir_t& dir, const std::vector<std::string>& args,
                             const std::function<void()>& in_child, int signal_number = 0, double after_s = 0,
                             double timeout_s = 120)
{
    const std::string out_file = dir / ".stdout", err_file = dir / ".stderr";
    survey_run_t r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (in_child)
            in_child();
        std::vector<std::string> copy = args;
        std::vector<char*> argv{const_cast<char*>(SURVEY_BINARY)};
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(SURVEY_BINARY, argv.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    bool signalled = false, killed = false;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (signal_number != 0 && !signalled && elapsed() >= after_s) {
            kill(pid, signal_number);
            signalled = true;
        }
        if (!killed && elapsed() > timeout_s) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.out = read_text(out_file);
    r.err = read_text(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return r;
}

// A stand-in for the instrument, written as an executable script `name` in `dir`.
std::string stand_in(const temp_dir_t& dir, const std::string& name, const std::string& script)
{
    const std::string path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << script;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The middle of an odd number of values.
double middle(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* mode_label(pingpong_mode_t mode)
{
    return mode == pingpong_mode_t::cas ? "cas" : "load_store";
}

// ---- 1. A pair's one-way figure is half the round trip it timed ----------------------------------

class pair_figure_tie : public testing::TestWithParam<pingpong_mode_t> {};

TEST_P(pair_figure_tie, round_trip_reported_as_one_way_breaks_the_sum_of_kept_samples)
{
    const std::vector<int> cores = allowed_list();
    if (cores.size() < 2)
        GTEST_SKIP() << "needs 2 online cores, " << cores.size() << " online";
    const int samples = 25, round_trips = 40;
    const pingpong_result_t r = measure_pair(cores[0], cores[1], GetParam(), samples, round_trips);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.one_way_ns.size(), static_cast<size_t>(samples));
    ASSERT_GT(r.timed_s, 0);
    // Each kept figure is its sample's time / round trips / 2, so the figures give back the timed
    // interval: reported round trips would give twice it.
    const double sum_ns = std::accumulate(r.one_way_ns.begin(), r.one_way_ns.end(), 0.0);
    EXPECT_NEAR(sum_ns * 2 * round_trips * 1e-9, r.timed_s, r.timed_s * 1e-9);
}

// Through the program: every pair's stored figures follow from its stored samples, the matrix
// from the repeats, and the samples × 2 × round trips from the time in timed samples.
TEST_P(pair_figure_tie, round_trip_reported_as_one_way_breaks_the_stored_samples_against_the_timed_seconds)
{
    const std::vector<int> cores = allowed_list();
    if (cores.size() < 2)
        GTEST_SKIP() << "needs 2 online cores, " << cores.size() << " online";
    temp_dir_t dir;
    // Odd counts, so that every median is one of the values.
    const int samples = 21, round_trips = 50, repeats = 3;
    const auto started = std::chrono::steady_clock::now();
    const survey_run_t run = run_survey({"pairs", "--cores", core_list({cores[0], cores[1]}), "--mode",
                                         GetParam() == pingpong_mode_t::cas ? "cas" : "load-store", "--samples",
                                         std::to_string(samples), "--round-trips", std::to_string(round_trips),
                                         "--repeats", std::to_string(repeats), "--json", dir / "r.json", "--quiet"});
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.status, 0) << run.err;
    const json pairs = json::parse(read_text(dir / "r.json"))["studies"]["pairs"];
    ASSERT_EQ(pairs["repeats"].size(), static_cast<size_t>(repeats));

    // Figures are stored to 0.001 ns, so each sample may be off by half of that.
    const double rounding_ns = 0.0005;
    double samples_ns = 0;
    size_t sample_count = 0;
    std::vector<double> mins, medians;
    for (const json& repeat : pairs["repeats"]) {
        ASSERT_EQ(repeat["pairs"].size(), 1u);
        const json& p = repeat["pairs"][0];
        const std::vector<double> s = p["samples_ns"].get<std::vector<double>>();
        ASSERT_EQ(s.size(), static_cast<size_t>(samples));
        EXPECT_DOUBLE_EQ(p["min_ns"].get<double>(), *std::min_element(s.begin(), s.end()));
        EXPECT_DOUBLE_EQ(p["max_ns"].get<double>(), *std::max_element(s.begin(), s.end()));
        EXPECT_DOUBLE_EQ(p["median_ns"].get<double>(), middle(s));
        const double sum = std::accumulate(s.begin(), s.end(), 0.0);
        EXPECT_NEAR(p["mean_ns"].get<double>(), sum / samples, 2 * rounding_ns);
        samples_ns += sum;
        sample_count += s.size();
        mins.push_back(p["min_ns"].get<double>());
        medians.push_back(p["median_ns"].get<double>());
    }
    const json& m = pairs["matrix"];
    for (auto [i, j] : {std::pair{0, 1}, std::pair{1, 0}}) {
        EXPECT_DOUBLE_EQ(m["figure_ns"][i][j].get<double>(), middle(mins)) << i << "," << j;
        EXPECT_DOUBLE_EQ(m["min_ns"][i][j].get<double>(), *std::min_element(mins.begin(), mins.end())) << i << "," << j;
        EXPECT_DOUBLE_EQ(m["median_ns"][i][j].get<double>(), middle(medians)) << i << "," << j;
    }

    const double samples_s = pairs["timing"]["samples_s"].get<double>();
    const double per_ns = 2.0 * round_trips * 1e-9;
    EXPECT_NEAR(samples_ns * per_ns, samples_s, static_cast<double>(sample_count) * rounding_ns * per_ns + samples_s * 1e-9);
    // The timed samples lie within the study, and the study within the run seen from here.
    EXPECT_LE(samples_s, pairs["timing"]["total_s"].get<double>());
    EXPECT_LE(pairs["timing"]["total_s"].get<double>(), wall_s);
}

INSTANTIATE_TEST_SUITE_P(modes, pair_figure_tie, testing::Values(pingpong_mode_t::cas, pingpong_mode_t::load_store),
                         [](const testing::TestParamInfo<pingpong_mode_t>& p) { return mode_label(p.param); });

// ---- 2. A file is replaced, never rewritten in place ----------------------------------------------

TEST(atomic_replace, rewriting_in_place_changes_what_a_link_or_open_descriptor_to_the_old_file_reads)
{
    temp_dir_t dir;
    const std::string path = dir / "conditions.json", link_path = dir / "old.json";
    std::string old_content;
    for (int i = 0; i < 20; ++i)
        old_content += "old line " + std::to_string(i) + "\n";
    std::ofstream(path) << old_content;
    ASSERT_EQ(link(path.c_str(), link_path.c_str()), 0);
    const int held = open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    const survey_run_t r = run_survey({"conditions", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(json::parse(read_text(path))["cpu_model"].get<std::string>().empty());

    // The old file is untouched, whole, under its other name and through the descriptor.
    EXPECT_EQ(read_text(link_path), old_content);
    std::string through_fd(old_content.size() + 1, '\0');
    const ssize_t n = pread(held, through_fd.data(), through_fd.size(), 0);
    close(held);
    ASSERT_GE(n, 0);
    through_fd.resize(static_cast<size_t>(n));
    EXPECT_EQ(through_fd, old_content);
    struct stat now_at_path {}, at_link {};
    ASSERT_EQ(stat(path.c_str(), &now_at_path), 0);
    ASSERT_EQ(stat(link_path.c_str(), &at_link), 0);
    EXPECT_NE(now_at_path.st_ino, at_link.st_ino) << "the path names a new file";
    EXPECT_EQ(at_link.st_nlink, 1u);
}

// A file size limit below the new content makes the write fail part-way, with EFBIG, at a
// point this test chooses, for root too (a read-only folder would not stop root).
TEST(atomic_replace, rewriting_in_place_loses_the_old_content_when_the_write_fails_part_way)
{
    temp_dir_t dir;
    const std::string path = dir / "conditions.json";
    const std::string old_content = "{\"old\": true}\n";
    std::ofstream(path) << old_content;
    const rlim_t limit = 1024;
    {
        // The new content is larger than the limit, or nothing could fail.
        const survey_run_t whole = run_survey({"conditions", "--json", dir / "whole.json"});
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_GT(fs::file_size(dir / "whole.json"), limit);
        fs::remove(dir / "whole.json");
    }

    const survey_run_t r = run_survey_with(dir, {"conditions", "--json", path}, [limit] {
        signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails instead of killing
        const rlimit l{limit, limit};
        setrlimit(RLIMIT_FSIZE, &l);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("zarnith-survey: cannot write " + path), std::string::npos) << r.err;
    EXPECT_EQ(read_text(path), old_content);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"conditions.json"}) << "no temporary is left behind";
}

// ---- 3. SIGTERM stops a study like Ctrl-C ------------------------------------------------------

TEST(stop_signal, sigterm_not_handled_like_sigint_kills_the_study_without_its_file)
{
    const std::vector<int> cores = allowed_list();
    if (cores.size() < 2)
        GTEST_SKIP() << "needs 2 online cores, " << cores.size() << " online";
    temp_dir_t dir;
    // An instrument run that lasts as long as the survey: the study must kill it and record it.
    const std::string sleeper = stand_in(dir, "zarnith", "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
    struct case_t {
        const char* what;
        std::vector<std::string> args;
    };
    const std::string out = dir / "r.json";
    const case_t cases[] = {
        // Hours of samples, stopped between two of them.
        {"pairs", {"pairs", "--cores", core_list({cores[0], cores[1]}), "--samples", "100000", "--round-trips", "2000",
                   "--repeats", "50", "--json", out, "--quiet"}},
        {"contention", {"contention", "--instrument", "--zarnith", sleeper, "--cores", std::to_string(cores[0]), "--repeats", "1",
                        "--json", out, "--quiet"}},
    };
    for (const case_t& c : cases) {
        const survey_run_t r = run_survey_with(dir, c.args, {}, SIGTERM, 1.5, 60);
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

// ---- 4. An empty core list is refused, not read as every core -------------------------------------

TEST(empty_core_list, without_its_refusal_a_study_runs_on_every_core)
{
    temp_dir_t dir;
    const std::string log = dir / "log";
    // Logs every start: a refused study starts none.
    const std::string logger = stand_in(dir, "zarnith", "echo \"$*\" >> '" + log + "'\n");
    const std::string instrument = "--zarnith " + logger + " --repeats 1 --target-ms 0.01 --json " + (dir / "r.json");
    // Each study's arguments after --cores, short enough to end soon should the refusal be missing.
    const std::pair<const char*, std::string> cases[] = {
        {"pairs", "--samples 1 --round-trips 1 --repeats 1 --json " + (dir / "r.json")},
        {"contention", instrument},
        {"sharing", instrument},
        {"hooks", instrument},
        {"all", "--zarnith " + logger + " --repeats 1 --target-ms 0.01 --out " + (dir / "all")},
    };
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

// ---- 5. "N times faster" reads the ratio the right way up ----------------------------------------

// A stand-in whose readers take 1 ns per byte alone and 0.5 beside the writer, and whose writer
// takes 2 alone and 1 beside the readers: every sharing configuration is twice as fast as its
// control, exactly.
TEST(times_wording, an_inverted_ratio_calls_half_the_controls_time_0_5_times_faster)
{
    const std::vector<int> cores = consecutive_cores(3);
    if (cores.empty())
        GTEST_SKIP() << "needs 3 consecutive online cores, " << allowed_list().size() << " online";
    temp_dir_t dir;
    const std::string faster = stand_in(dir, "zarnith",
                                        "r=2; w=1; s=0; x=100; prev=\n"
                                        "for a in \"$@\"; do\n"
                                        "  case \"$prev\" in -r) r=$a;; -w) w=$a;; -s) s=$a;; -X) x=$a;; esac\n"
                                        "  prev=$a\n"
                                        "done\n"
                                        "awk -v r=$r -v w=$w -v s=$s -v x=$x 'BEGIN {\n"
                                        "  for (i = 0; i < r; i++)\n"
                                        "    printf \"%02d          reader  %.3f %9d %9d\\n\", s + i, (w == 0 ? 1 : 0.5), 0, x * 300000\n"
                                        "  if (w == 1) printf \"%02d          writer  %.3f %9d %9d\\n\", s + r, (r > 0 ? 1 : 2), 0, x * 300000\n"
                                        "}'\n");
    const survey_run_t r = run_survey({"sharing", "--zarnith", faster, "--cores", core_list(cores), "--readers", "2", "--no-counters",
                                       "--repeats", "2", "--target-ms", "1", "--json", dir / "r.json", "--quiet"});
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

}  // namespace
