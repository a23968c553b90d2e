// `zarnith-survey place PATTERN --run -- CMD ARGS...` through the program, with a probe that
// prints its CPU affinity, its first argument, its environment and a figure: each placement's runs
// get exactly its cores, its figures are the ones its runs printed, the rounds interleave; failing,
// hanging and silent commands are reported; a stop leaves no child behind; maps from elsewhere are
// refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cores.h"
#include "groups.h"
#include "pairs_result.h"
#include "place_result.h"
#include "place_run.h"
#include "run_survey.h"
#include "test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The map's cores: up to four, so that the placements differ where the machine has them; two
// (one pair, all placements alike) still run every check.
int map_cores()
{
    return std::min(4, usable_cores());
}

json place_of(const std::string& path)
{
    std::ifstream in(path);
    return json::parse(in).at("studies").at("place");
}

// A map measured once on this machine, saved for every test to read with --from: the runs are
// what the tests look at, and a map of a few cores takes a moment.
class place_run : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (usable_cores() < 2)
            return;
        map_dir = new temp_dir_t;
        const survey_run_t r = run_survey({"place", "pair", "--cores", usable_core_list(map_cores()), "--samples", "10",
                                           "--round-trips", "20", "--repeats", "2", "--quiet", "--json", *map_dir / "map.json"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete map_dir;
        map_dir = nullptr;
    }
    void SetUp() override
    {
        if (usable_cores() < 2)
            GTEST_SKIP() << "needs 2 usable cores, this machine has " << usable_cores();
    }
    static std::string map() { return *map_dir / "map.json"; }

    // place pair --from the map --run with `options`, then -- and `command`; the result in `out`.
    static std::vector<std::string> args_of(const std::vector<std::string>& options, const std::vector<std::string>& command,
                                            const std::string& out)
    {
        std::vector<std::string> args{"place", "pair", "--from", map(), "--quiet", "--json", out, "--run"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }
    survey_run_t run(const std::vector<std::string>& options, const std::vector<std::string>& command, const std::string& out)
    {
        return run_survey(args_of(options, command, out), nullptr);
    }

    static temp_dir_t* map_dir;
    temp_dir_t dir;
};

temp_dir_t* place_run::map_dir = nullptr;

// One run as the log holds it: its header and what the probe printed.
struct logged_t {
    int round = 0;
    std::string placement;
    std::string cores;
    std::map<std::string, std::string> printed;  // "affinity" -> "0,1", ...
};

std::vector<logged_t> runs_in_log(const std::string& text)
{
    static const std::regex header(R"(== run \d+: round (\d+), (\w+), cores ([0-9,-]+): .*==)");
    static const std::regex line(R"((\w+): (.*))");
    std::vector<logged_t> runs;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_match(l, m, header))
            runs.push_back({std::stoi(m[1]), m[2], m[3], {}});
        else if (!runs.empty() && std::regex_match(l, m, line))
            runs.back().printed[m[1]] = m[2];
    }
    return runs;
}

// The plain comma list a program is given, in the placement's order.
std::string list_of(const json& cores)
{
    std::string out;
    for (int c : cores.get<std::vector<int>>())
        out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

// The comma list the probe prints of an affinity, from the survey's range list.
std::string expanded(const std::string& list)
{
    std::string out;
    for (int c : survey::parse_core_list(list))
        out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

TEST_F(place_run, each_placement_runs_on_exactly_its_cores_and_keeps_the_figures_its_runs_printed)
{
    const int rounds = 5;
    const survey_run_t r = run({"--run-repeats", std::to_string(rounds), "--metric", "figure: ([0-9]+)", "--run-log", dir / "log"},
                               {PROBE_BINARY, "{cores}", "count:" + dir / "seq"}, dir / "r.json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json place = place_of(dir / "r.json");
    const json& run = place.at("run");
    EXPECT_EQ(run["command"], json({PROBE_BINARY, "{cores}", "count:" + dir / "seq"}));
    EXPECT_EQ(run["metric"], "figure: ([0-9]+)");
    EXPECT_EQ(run["better"], "lower");
    EXPECT_EQ(run["repeats"], rounds);
    ASSERT_EQ(run["placements"].size(), 4u);
    std::vector<std::string> names;
    for (const json& p : run["placements"])
        names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"advised", "worst", "typical", "unpinned"}));
    const json& answer = place["answer"];
    EXPECT_EQ(run["placements"][0]["cores"], answer["cores"]);
    EXPECT_EQ(run["placements"][1]["cores"], answer["worst_cores"]);
    EXPECT_EQ(run["placements"][2]["cores"].size(), 2u);
    EXPECT_EQ(run["placements"][3]["cores"], json(survey::allowed_cores())) << "unpinned: every core it may run on";

    const std::vector<logged_t> logged = runs_in_log(read_text(dir / "log"));
    ASSERT_EQ(logged.size(), size_t(4 * rounds));
    std::map<std::string, std::vector<double>> printed_figures;
    for (const logged_t& l : logged) {
        const json* p = nullptr;
        for (const json& one : run["placements"])
            if (one["name"] == l.placement)
                p = &one;
        ASSERT_NE(p, nullptr) << l.placement;
        const std::string cores = list_of((*p)["cores"]);
        EXPECT_EQ(l.cores, cores);
        EXPECT_EQ(l.printed.at("affinity"), expanded(cores)) << l.placement << ": the child's CPUs";
        EXPECT_EQ(l.printed.at("arg"), cores) << l.placement << ": {cores}";
        EXPECT_EQ(l.printed.at("env"), cores) << l.placement << ": ZARNITH_CORES";
        EXPECT_EQ(l.printed.at("placement"), l.placement);
        EXPECT_EQ(l.printed.at("services"), "(unset)") << "a pair places no services";
        printed_figures[l.placement].push_back(std::stod(l.printed.at("figure")));
        // The probe counts its runs: each round runs every placement once before the next begins.
        EXPECT_EQ(int(std::stod(l.printed.at("figure"))) / 4, l.round - 1) << l.placement;
    }
    std::set<std::vector<std::string>> orders;
    for (const json& p : run["placements"]) {
        EXPECT_EQ(p["values"].get<std::vector<double>>(), printed_figures[p["name"]]) << p["name"];
        EXPECT_EQ(p["failures"], 0);
        const std::vector<double> v = p["values"];
        EXPECT_EQ(p["median"], v[v.size() / 2]) << "five rising figures";
        EXPECT_EQ(p["min"], v.front());
        EXPECT_EQ(p["max"], v.back());
    }
    ASSERT_EQ(run["orders"].size(), size_t(rounds));
    for (const json& order : run["orders"]) {
        std::vector<std::string> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"advised", "typical", "unpinned", "worst"}));
        orders.insert(order.get<std::vector<std::string>>());
    }
    // Five rounds in one order is a chance of 1 in 24^4.
    EXPECT_GT(orders.size(), 1u) << "each round draws a fresh order";
    // Every figure overlaps every other: the rounds' figures rise together.
    EXPECT_NE(run["verdict"].get<std::string>().find("No difference for this program on this machine"), std::string::npos)
        << run["verdict"];
    EXPECT_EQ(run["beyond_spread"], json({{"worst", false}, {"typical", false}, {"unpinned", false}}));
    EXPECT_NE(r.out.find("Your program"), std::string::npos) << r.out;
    // What was run reads back into the typed result and writes again unchanged.
    EXPECT_EQ(to_json(survey::place_from_json({&place, "place"})).dump(), place.dump());
}

TEST_F(place_run, the_wall_time_is_the_default_figure_and_the_log_goes_beside_the_result)
{
    const survey_run_t r = run({"--run-repeats", "2"}, {PROBE_BINARY, "x"}, dir / "w.json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json run = place_of(dir / "w.json").at("run");
    EXPECT_TRUE(run["metric"].is_null());
    EXPECT_EQ(run["unit"], "s");
    for (const json& p : run["placements"]) {
        ASSERT_EQ(p["values"].size(), 2u);
        for (double v : p["values"]) {
            EXPECT_GT(v, 0);
            EXPECT_LT(v, 60);
        }
    }
    EXPECT_EQ(run["log"], dir / "w.run.log");
    EXPECT_EQ(runs_in_log(read_text(dir / "w.run.log")).size(), 8u);
    EXPECT_EQ(r.out.find("figure: 0"), std::string::npos) << "the command's output stays off the report";
}

bool alive(pid_t pid)
{
    return kill(pid, 0) == 0 || errno != ESRCH;
}

struct failing_t {
    const char* what;
    std::vector<std::string> mode;  // the probe's second argument and the survey's options
    const char* status;
    const char* tail;  // in the error output's tail
};

TEST_F(place_run, a_failing_a_hanging_and_a_silent_command_are_reported_and_counted)
{
    const std::vector<failing_t> cases{
        {"failing", {"fail"}, "exit status 3", "probe: failing on purpose"},
        {"hanging", {"hang:" + dir / "pids", "--run-timeout", "0.3"}, "timed out after 0.3 s (--run-timeout)", ""},
        {"silent", {"silent"}, "no match of --metric on standard output", ""},
    };
    for (const failing_t& c : cases) {
        std::vector<std::string> options{"--run-repeats", "2", "--metric", "figure: ([0-9]+)"};
        options.insert(options.end(), c.mode.begin() + 1, c.mode.end());
        const std::string out = dir / (std::string(c.what) + ".json");
        const survey_run_t r = run(options, {PROBE_BINARY, "{cores}", c.mode[0]}, out);
        // Every run failed: the result is written, and the status says that nothing was measured.
        ASSERT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("every run of the place study failed"), std::string::npos) << r.err;
        const json place = place_of(out);
        const json& run = place.at("run");
        ASSERT_EQ(run["failed"].size(), 8u) << c.what;
        std::map<std::string, int> per_placement;
        for (const json& f : run["failed"]) {
            EXPECT_EQ(f["status"], c.status) << c.what;
            EXPECT_NE(f["stderr_tail"].get<std::string>().find(c.tail), std::string::npos) << c.what << ": " << f;
            ++per_placement[f["placement"]];
        }
        for (const json& p : run["placements"]) {
            EXPECT_EQ(p["failures"], 2) << c.what;
            EXPECT_EQ(per_placement[p["name"]], 2) << c.what;
            EXPECT_TRUE(p["values"].empty()) << c.what;
            EXPECT_TRUE(p["median"].is_null()) << c.what;
        }
        EXPECT_NE(r.out.find(std::string("FAILED: advised, round 1: ") + c.status), std::string::npos) << c.what << r.out;
        EXPECT_NE(place["flags"].dump().find("program_failed"), std::string::npos) << c.what;
        EXPECT_NE(run["verdict"].get<std::string>().find("No figure for the advised placement"), std::string::npos)
            << run["verdict"];
    }
    // The last hanging probe and its children, one of which left the process group, are gone.
    pid_t probe = 0, in_group = 0, left = 0;
    std::ifstream(dir / "pids") >> probe >> in_group >> left;
    ASSERT_GT(left, 0);
    for (pid_t pid : {probe, in_group, left})
        EXPECT_FALSE(alive(pid)) << "process " << pid << " is left";
}

TEST_F(place_run, a_stop_ends_the_whole_group_and_writes_an_incomplete_result)
{
    using clock = std::chrono::steady_clock;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string pids = dir / ("pids" + std::to_string(sig));
        const std::string out = dir / ("stop" + std::to_string(sig) + ".json");
        const pid_t survey = start_survey(args_of({"--run-timeout", "100"}, {PROBE_BINARY, "{cores}", "hang:" + pids}, out),
                                          dir / "out.txt", dir / "err.txt");
        ASSERT_GT(survey, 0);
        // The stop comes once the probe runs and its children are started, however busy the machine.
        pid_t probe = 0, in_group = 0, left = 0;
        for (const auto until = clock::now() + std::chrono::seconds(60); left == 0 && clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ifstream(pids) >> probe >> in_group >> left;
        }
        kill(survey, sig);
        int status = -1;
        for (const auto until = clock::now() + std::chrono::seconds(30); waitpid(survey, &status, WNOHANG) == 0;) {
            if (clock::now() > until) {
                kill(survey, SIGKILL);
                waitpid(survey, &status, 0);
                ADD_FAILURE() << strsignal(sig) << ": the survey did not end on its stop";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << strsignal(sig) << ": " << read_text(dir / "err.txt");
        ASSERT_GT(left, 0) << "the probe started its children";
        for (pid_t pid : {probe, in_group, left})
            EXPECT_FALSE(alive(pid)) << strsignal(sig) << ": process " << pid << " is left";
        const json place = place_of(out);
        EXPECT_FALSE(place["complete"].get<bool>());
        const json& run = place.at("run");
        EXPECT_FALSE(run["complete"].get<bool>());
        EXPECT_EQ(run["rounds_done"], 0);
        EXPECT_TRUE(run["failed"].empty()) << "a stopped run is no failure of the program";
    }
}

TEST_F(place_run, two_runs_of_one_command_are_compared_placement_by_placement)
{
    for (const char* name : {"a.json", "b.json"})
        ASSERT_EQ(run({"--run-repeats", "2"}, {PROBE_BINARY, "x"}, dir / name).status, 0);
    ASSERT_EQ(run({"--run-repeats", "2"}, {PROBE_BINARY, "y"}, dir / "c.json").status, 0);
    const survey_run_t same = run_survey({"compare", dir / "a.json", dir / "b.json", "--json", dir / "ab.json"});
    ASSERT_EQ(same.status, 0) << same.err;
    const json ab = json::parse(read_text(dir / "ab.json"));
    const json& run = ab.at("place").at("run");
    EXPECT_TRUE(run["same_command"].get<bool>());
    ASSERT_EQ(run["placements"].size(), 4u);
    EXPECT_EQ(run["placements"][0]["name"], "advised");
    EXPECT_NE(same.out.find("your program"), std::string::npos) << same.out;
    EXPECT_NE(ab.dump().find("run_advised"), std::string::npos) << "the runs' figures are among the compared ones";
    const survey_run_t other = run_survey({"compare", dir / "a.json", dir / "c.json", "--json", dir / "ac.json"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_FALSE(json::parse(read_text(dir / "ac.json")).at("place").at("run")["same_command"].get<bool>());
}

TEST_F(place_run, what_cannot_run_here_is_refused_before_anything_runs)
{
    // A map saved on another machine: this one's map with another processor's name.
    json doc = json::parse(read_text(map()));
    doc["conditions"]["cpu_model"] = "Some Other CPU";
    std::ofstream(dir / "other.json") << doc.dump();
    const std::string kvm = std::string(SURVEY_TEST_DATA) + "/published/kvm-epyc-c2clat-0-5.txt";
    const std::vector<std::string> probe{"--", PROBE_BINARY, "x"};
    const auto with = [&](std::vector<std::string> args, bool command = true) {
        args.insert(args.begin(), {"place", "pair"});
        if (command)
            args.insert(args.end(), probe.begin(), probe.end());
        return args;
    };
    const std::vector<refused_t> cases{
        {"an imported matrix", with({"--from", kvm, "--run"}), "imported from another machine"},
        {"a map of another machine", with({"--from", dir / "other.json", "--run"}), "was not saved on this machine"},
        {"no command", with({"--from", map(), "--run"}, false), "give the command after --"},
        {"a command without --run", with({"--from", map()}), "only with --run"},
        {"no such program", with({"--from", map(), "--run", "--", "no-such-program-here"}, false), "no program no-such-program-here on PATH"},
        {"a regex without a group", with({"--from", map(), "--run", "--metric", "figure: [0-9]+"}), "put the number in a group"},
        {"no regex", with({"--from", map(), "--run", "--metric", "figure: ([0-9]+"}), "no regular expression"},
        {"a bad direction", with({"--from", map(), "--run", "--better", "faster"}), "--better"},
        {"no rounds", with({"--from", map(), "--run", "--run-repeats", "0"}), "--run-repeats"},
        {"a log over the result", with({"--from", map(), "--json", dir / "r.json", "--run", "--run-log", dir / "r.json"}),
         "that is a result file too"},
        {"a log over the map", with({"--from", map(), "--run", "--run-log", map()}), "that is the --from file"},
    };
    for (const refused_t& c : cases)
        expect_refused(c);
}

// The environment and arguments a placement gives, with the lists of a pattern that places services.
TEST(place_run_lists, cores_and_services_reach_the_arguments_and_the_environment)
{
    const survey::program_placement_t p{"advised", {0, 1, 2, 8, 9, 10}, {{0, 1, 2}, {8, 9, 10}}};
    EXPECT_EQ(survey::program_arguments({"prog", "--cores={cores}", "{cores}:{cores}", "plain"}, p),
              (std::vector<std::string>{"prog", "--cores=0,1,2,8,9,10", "0,1,2,8,9,10:0,1,2,8,9,10", "plain"}));
    const std::vector<std::string> env = survey::program_environment(p);
    EXPECT_NE(std::find(env.begin(), env.end(), "ZARNITH_CORES=0,1,2,8,9,10"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "ZARNITH_SERVICES=0,1,2;8,9,10"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "ZARNITH_PLACEMENT=advised"), env.end());
}

// The typical placement is the one whose map figure (its median pair) is nearest the median over
// every placement, the first in order on a tie; cores without a measured pair are none of it.
TEST(place_run_lists, the_typical_placement_is_the_one_nearest_the_median)
{
    const std::vector<int> cores{3, 5, 8, 9, 12};
    survey::latency_matrix_t m = survey::empty_matrix(cores);
    // 12 was measured with no one: a placement holding it has no figure.
    const std::vector<std::tuple<int, int, double>> pairs{{3, 5, 10}, {3, 8, 20}, {3, 9, 30}, {5, 8, 40}, {5, 9, 50}, {8, 9, 60}};
    for (const auto& [a, b, ns] : pairs)
        survey::set_pair(m, a, b, ns);
    survey::pairs_result map;
    map.matrix = survey::pairs_matrix_t{cores, m, m, m};
    struct case_t {
        int threads;
        double median;
        std::vector<int> typical;
    };
    const std::vector<case_t> cases{
        {2, 35, {3, 9}},     // 30 and 40 are as near: the first
        {2, 41, {5, 8}},     // 40
        {2, 1000, {8, 9}},   // the largest there is
        {3, 31, {3, 5, 9}},  // medians 20, 30, 30, 50: the first of the two at 30
        {3, 45, {5, 8, 9}},  // 50
        {5, 30, {}},         // five cores, one never measured: no placement has a figure
    };
    for (const case_t& c : cases)
        EXPECT_EQ(survey::typical_cores(map, c.threads, c.median), c.typical) << c.threads << " threads, median " << c.median;
}

// The verdict says "faster beyond both spreads" only where the ranges are apart, either way round.
TEST(place_run_lists, the_verdict_names_a_difference_only_beyond_both_spreads)
{
    struct case_t {
        const char* better;
        std::vector<double> advised, worst;
        const char* says;
        bool beyond;
    };
    const std::vector<case_t> cases{
        {"lower", {1.0, 1.1, 1.2}, {2.0, 2.1, 2.2}, "1.91x faster than the worst one beyond both spreads", true},
        {"lower", {2.0, 2.1, 2.2}, {1.0, 1.1, 1.2}, "1.91x slower than the worst one beyond both spreads", true},
        {"higher", {2.0, 2.1, 2.2}, {1.0, 1.1, 1.2}, "1.91x faster than the worst one beyond both spreads", true},
        {"lower", {1.0, 1.5, 2.1}, {2.0, 2.1, 2.2}, "No difference for this program on this machine", false},
    };
    for (const case_t& c : cases) {
        survey::program_run_t r;
        r.better = c.better;
        for (const auto& [name, values] : {std::pair{"advised", c.advised}, std::pair{"worst", c.worst}}) {
            survey::program_placement_run_t p;
            p.placement.name = name;
            p.values = values;
            p.figure = survey::spread_over(values);
            r.placements.push_back(p);
        }
        survey::judge_program_run(r);
        EXPECT_NE(r.verdict.find(c.says), std::string::npos) << c.better << ": " << r.verdict;
        ASSERT_EQ(r.against.size(), 1u);
        EXPECT_EQ(r.against[0].beyond_spread, c.beyond) << r.verdict;
        EXPECT_FALSE(r.agrees_with_map) << "no typical placement to order";
    }
}

}  // namespace
