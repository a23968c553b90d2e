// The loaded study: each load runs on its cores and counts what it did; every point's figures are
// those of rounds in which its load's threads ran on the point's cores at the rate recorded; the
// places come from the hierarchy whatever the cores' numbers; bad input is refused before anything
// runs; and the program writes the study's object, CSV and page.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "conditions.h"
#include "cores.h"
#include "loaded.h"
#include "loaded_study.h"
#include "loads.h"
#include "run_survey.h"
#include "runner.h"
#include "stats.h"
#include "survey_error.h"
#include "text_table.h"
#include "test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace survey;

namespace {

// A line of its own for the neighbour-line load to write.
struct alignas(64) own_line_t {
    // The alignment also pads the struct to 64 bytes, so no other local shares this line. The
    // value starts at zero, so anything else found there later was written by the load.
    uint64_t value = 0;
};

// Thread i is matched with cores[i] by position, so both lists must be in the same order. The same
// check serves a window just ended, the rounds of a study and the rounds read back from a stopped
// run's JSON.
void expect_ran_on_its_cores(const std::vector<load_thread_t>& threads, const std::vector<int>& cores,
                             const std::string& what)
{
    // A size mismatch ends this helper before the loop can index past the threads. An ASSERT
    // returns from the function it stands in, so the calling test carries on and reports its other
    // checks.
    ASSERT_EQ(threads.size(), cores.size()) << what;
    for (size_t i = 0; i < cores.size(); ++i) {
        EXPECT_EQ(threads[i].core, cores[i]) << what;
        // The core is compared at two readings, first and last, because a thread that was moved
        // and one that was never pinned can each look right at a single reading.
        EXPECT_EQ(threads[i].ran_on_first, cores[i]) << what << ": the thread was not where it was pinned";
        EXPECT_EQ(threads[i].ran_on_last, cores[i]) << what;
        EXPECT_GT(threads[i].units, 0u) << what << ": the thread on core " << cores[i] << " did nothing";
        EXPECT_GT(threads[i].rate, 0) << what;
    }
}

TEST(loads, every_load_runs_on_its_cores_through_the_window_and_counts)
{
    const std::vector<int> cores = first_usable_cores(2);
    // An empty list stands for fewer cores than asked for, and the test is then skipped instead of
    // failed.
    if (cores.empty())
        GTEST_SKIP() << "needs 2 cores, " << usable_cores() << " online for this process";
    const conditions_t machine = read_conditions();
    for (load_kind_t kind : all_loads()) {
        const std::string name = load_name(kind);
        // A fresh line for each load, declared before the crew. Locals are destroyed in reverse
        // order, so the line outlives the crew whose threads may write to it.
        own_line_t neighbour;
        // The order is prepare, start, end: prepare_load takes the kind, cores and bytes per
        // thread, start_load hands over the neighbour line, and end_load yields the window that
        // the checks below read.
        load_crew crew = prepare_load(kind, cores, working_set_bytes(kind, machine, cores.size()));
        start_load(*crew, &neighbour.value);
        // sleep_for waits at least the time given, so a window of more than 20 ms is expected
        // below with 10 ms to spare. There is no upper bound, since a busy machine may wake this
        // thread late.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const load_window_t w = end_load(*crew);
        EXPECT_GT(w.window_s, 0.02) << name;
        expect_ran_on_its_cores(w.threads, cores, name);
        double sum = 0;
        for (const load_thread_t& t : w.threads) {
            sum += t.rate;
            // Ties the rate to the raw count and the window. The tolerance is relative: at 2e9
            // units a second it allows a difference of 2000.
            EXPECT_NEAR(t.rate, double(t.units) / w.window_s, 1e-6 * t.rate) << name;
            if (std::string(load_unit(kind)) == "bytes/s") {
                EXPECT_EQ(t.units % 64, 0u) << name << ": a stream counts whole lines";
            }
        }
        // The window's rate is the total over its threads, not their mean.
        EXPECT_NEAR(w.rate, sum, 1e-9 * sum) << name;
        // An empty string means that no thread was idle or away from its core. The end of the next
        // test checks the two texts given otherwise.
        EXPECT_EQ(idle_load(w), "") << name;
        // Only the neighbour-line load writes the line it is given, and it does write it.
        if (kind == load_kind_t::neighbour_line)
            EXPECT_GT(neighbour.value, 0u);
        else
            EXPECT_EQ(neighbour.value, 0u) << name;
    }
}

TEST(loads, working_sets_follow_the_caches_and_names_are_checked)
{
    conditions_t m;
    // Each entry gives level, type, size and the groups of cores sharing one cache: 1 MiB of L2
    // for each of cores 0 and 1, and 32 MiB of L3 for both together. The L3 must stay at index 1,
    // which the smaller machine below overwrites.
    m.caches = {{2, "unified", 1 << 20, {{0}, {1}}}, {3, "unified", 32 << 20, {{0, 1}}}};
    conditions_t small = m;  // a guest told of a small last-level cache
    small.caches[1].size = 4 << 20;
    constexpr size_t KiB = 1 << 10, MiB = 1 << 20;
    struct case_t {
        load_kind_t kind;
        // A reference, so both machines have to outlive the table of cases. They do, being
        // declared before it.
        const conditions_t& machine;
        size_t threads;
        size_t bytes;
        const char* why;
    };
    // The shared set is half of 32 MiB over the threads: 16 / 4 = 4 MiB. With 14 threads that
    // would be about 1.1 MiB, hardly more than the 1 MiB L2, so 2 MiB is expected instead. The
    // memory set is the larger of 1 GiB over the threads and four times the LLC: 16 threads give
    // 64 MiB against 128 MiB, so 128 wins, while 3 threads give 341.3 MiB, rounded up to 342. With
    // the 4 MiB LLC and 8 threads, 128 MiB beats 16.
    const std::vector<case_t> cases = {
        {load_kind_t::private_set, m, 4, 512 * KiB, "half the L2"},
        {load_kind_t::shared_cache, m, 4, 4 * MiB, "half the LLC over the threads"},
        {load_kind_t::shared_cache, m, 14, 2 * MiB, "past each thread's own L2, however many"},
        {load_kind_t::memory, m, 1, 1024 * MiB, "1 GiB in all"},
        {load_kind_t::memory, m, 4, 256 * MiB, "1 GiB in all"},
        {load_kind_t::memory, m, 16, 128 * MiB, "four times the LLC each"},
        {load_kind_t::memory, m, 3, 342 * MiB, "1 GiB in all, in whole MiB"},
        {load_kind_t::memory, small, 8, 128 * MiB, "1 GiB in all past a small reported LLC"},
        {load_kind_t::compute, m, 4, 0, "no working set"},
        {load_kind_t::atomics, m, 4, 0, "no working set"},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(working_set_bytes(c.kind, c.machine, c.threads), c.bytes)
            << load_name(c.kind) << " x " << c.threads << ": " << c.why;
    // A memory load past what the system has is refused before a thread starts, saying so.
    const std::vector<int> one = first_usable_cores(1);
    // Where available_memory() gives zero there is no figure to refuse against, so the case is
    // left out.
    if (!one.empty() && available_memory() > 0) {
        try {
            // The cast matters, as shifting a plain int by 50 would be undefined. The refusal has
            // to come from prepare_load itself, before any call to start_load.
            prepare_load(load_kind_t::memory, one, size_t(1) << 50);
            ADD_FAILURE() << "a working set of a PiB was taken";
        } catch (const survey_error& e) {
            EXPECT_NE(std::string(e.what()).find("of memory and the system has"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(load_from_name("disk"), survey_error);
    // Name and kind must convert both ways for each load, since the study stores a load by its
    // name and looks the kind up again from it.
    for (load_kind_t k : all_loads())
        EXPECT_EQ(load_from_name(load_name(k)), k);
    // A window whose thread did nothing, or ran elsewhere, is named.
    EXPECT_NE(idle_load({0.01, {{3, 3, 3, 0, 0}}, 0}).find("core 3"), std::string::npos);
    // This thread did work, 10 units in 0.01 s or 1000 a second, and one of its two readings shows
    // its own core 3. The single reading on core 4 is enough for the window to be rejected.
    EXPECT_NE(idle_load({0.01, {{3, 4, 3, 10, 1000}}, 1000}).find("ran on core 4"), std::string::npos);
}

// A result where nothing ran (every round left out, a stop before the first) reads back as written.
TEST(loaded_study, a_result_without_figures_reads_back_as_written)
{
    loaded_result r;
    r.common.study = "loaded";
    r.mode = "cas";
    // The two empty lists at the end leave the pair without rounds or figures of its own, so there
    // is nothing to divide by either.
    r.pairs.push_back({"given", 0, 1, "given", {{"all-others", {2}}}, {}, {}});
    loaded_point_t pt;
    pt.pair = "given";
    pt.load = "memory";
    pt.where = "all-others";
    pt.cores = {2};
    pt.rate_unit = "bytes/s";
    // Three rounds left out and none kept: the point has a reason but no figures.
    pt.idle_rounds = 3;
    pt.idle_reason = "the load thread on core 2 did no work while the pair measured";
    r.points.push_back(pt);
    // Derives the figures, flags and findings from the rounds, so it has to come after the points
    // are added.
    conclude_loaded(r);
    const json j = to_json(r);
    // A missing figure is written as null, not as zero, which would read as a measured time.
    EXPECT_TRUE(j["points"][0]["pair_ns"].is_null());
    // The comparison is between two JSON forms, so a member lost or altered in reading shows up as
    // a difference. The reader is given a pointer to the object and the path that locates it in
    // the document.
    EXPECT_EQ(to_json(loaded_from_json({&j, "studies.loaded"})), j);
    // Its rounds left out are flagged as such, not passed over.
    ASSERT_FALSE(r.common.flags.empty());
    EXPECT_EQ(r.common.flags[0].kind, "not_all_running");
}

// Each place of a pair, by its name, as the hierarchy gives it; the cores renumbered (shuffled
// and shifted) give the same places of the renumbered cores.
TEST(loaded_places, come_from_the_hierarchy_whatever_the_numbering)
{
    // The pair is a and b, and the expected places are listed in the order they must be returned.
    // The last member is how many notes the call should leave.
    struct case_t {
        const char* what;
        std::vector<int> cores;
        std::vector<std::vector<int>> groups, siblings;
        int a, b;
        std::vector<std::pair<std::string, std::vector<int>>> expected;
        size_t notes;
    };
    // In the first case the pair 0,2 has siblings 1 and 3. Taking all four out of the group 0-3
    // leaves nothing, so no cache-group place appears. In the last two cases the cache group
    // already holds every core outside the pair, so all-others is not listed a second time, and
    // one note is expected.
    const std::vector<case_t> cases = {
        {"two groups, siblings: the pair's group is all siblings", {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 1, 2, 3}, {4, 5, 6, 7}},
         {{0, 1}, {2, 3}, {4, 5}, {6, 7}}, 0, 2,
         {{"siblings", {1, 3}}, {"other-group", {4, 5, 6, 7}}, {"all-others", {1, 3, 4, 5, 6, 7}}}, 0},
        {"two groups, no siblings", {0, 1, 2, 3, 4, 5}, {{0, 1, 2}, {3, 4, 5}}, {}, 0, 1,
         {{"cache-group", {2}}, {"other-group", {3, 4, 5}}, {"all-others", {2, 3, 4, 5}}}, 0},
        {"one group reported: every other core is its cache group", {0, 1, 2, 3, 4}, {}, {}, 3, 1,
         {{"cache-group", {0, 2, 4}}}, 1},
        {"a far pair holds both groups: no other group", {0, 1, 2, 3}, {{0, 1}, {2, 3}}, {}, 0, 2,
         {{"cache-group", {1, 3}}}, 1},
    };
    for (const case_t& c : cases) {
        // Filled by the call as an output argument. It is new for each case, so that the count is
        // of that case's notes alone.
        std::vector<std::string> notes;
        const std::vector<loaded_where_t> got = hierarchy_wheres(c.a, c.b, c.cores, c.groups, c.siblings, notes);
        // Has to stop the test on a mismatch, because the loop below indexes the expected list by
        // the positions of the result.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expected[i].first) << c.what;
            EXPECT_EQ(got[i].cores, c.expected[i].second) << c.what;
        }
        EXPECT_EQ(notes.size(), c.notes) << c.what;
        // Renumbered: core i is 40 - 3 i.
        const auto map = [](int core) { return 40 - 3 * core; };
        // Sorting is needed because the mapping reverses the order: 4, 5, 6, 7 become 28, 25, 22,
        // 19 and are then put as 19, 22, 25, 28. The argument is taken by value, so the case's own
        // lists stay as they were.
        const auto map_list = [&](std::vector<int> v) {
            std::transform(v.begin(), v.end(), v.begin(), map);
            std::sort(v.begin(), v.end());
            return v;
        };
        // The groups keep their places in the outer list while their numbers now run downwards, so
        // a result that leaned on the lowest core number or on consecutive numbers would differ.
        std::vector<std::vector<int>> groups, siblings;
        for (const auto& g : c.groups)
            groups.push_back(map_list(g));
        for (const auto& s : c.siblings)
            siblings.push_back(map_list(s));
        std::vector<std::string> renamed_notes;
        const std::vector<loaded_where_t> renamed =
            hierarchy_wheres(map(c.a), map(c.b), map_list(c.cores), groups, siblings, renamed_notes);
        ASSERT_EQ(renamed.size(), got.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(renamed[i].name, got[i].name) << c.what;
            // The places are expected to be the first result's places put through the same
            // mapping, in ascending order of the new numbers.
            EXPECT_EQ(renamed[i].cores, map_list(got[i].cores)) << c.what;
        }
    }
}

// Every point's figures come from rounds in which its load ran on its cores at the recorded rate.
TEST(loaded_study, each_points_figures_are_those_of_the_load_that_ran)
{
    const std::vector<int> cores = first_usable_cores(4);
    if (cores.empty())
        GTEST_SKIP() << "needs 4 cores (a pair and two for the loads), " << usable_cores() << " online for this process";
    loaded_options_t o;
    o.pair = std::to_string(cores[0]) + "," + std::to_string(cores[1]);
    // Two places, one of two cores and one of a single core, so loads of different thread counts
    // are covered. Both keep clear of the pair's cores.
    o.where = {format_core_list({cores[2], cores[3]}), format_core_list({cores[3]})};
    o.samples = 30;
    o.round_trips = 20;
    // Two rounds are the fewest for which a change can count as beyond the spread, as the check of
    // beyond_spread below requires.
    o.repeats = 2;
    o.seed = 7;
    const conditions_t machine = read_conditions();
    const loaded_run_t run = prepare_loaded(o, cores, machine, false);
    const loaded_result r = run_loaded_study(run, true);
    ASSERT_TRUE(r.common.complete);
    // The message is streamed when the expectation fails, so front() is reached with at least one
    // failure in the list.
    EXPECT_TRUE(r.failures.empty()) << r.failures.front().message;
    ASSERT_EQ(r.pairs.size(), 1u);
    // One point for each load at each of the two places.
    ASSERT_EQ(r.points.size(), all_loads().size() * 2);
    const loaded_pair_t& p = r.pairs[0];
    EXPECT_EQ(p.alone_rounds_ns.size(), 2u);
    int rounds = 0;
    for (const loaded_point_t& pt : r.points) {
        const std::string what = pt.load + " on " + pt.where;
        // No round may vanish: with two repeats, one measured round must go with one counted as
        // idle.
        EXPECT_EQ(int(pt.rounds.size()) + pt.idle_rounds, o.repeats) << what;
        EXPECT_EQ(format_core_list(pt.cores), pt.where) << what;
        EXPECT_EQ(pt.rate_unit, load_unit(load_from_name(pt.load))) << what;
        std::vector<double> ns, rates;
        for (const loaded_round_t& round : pt.rounds) {
            expect_ran_on_its_cores(round.threads, pt.cores, what);
            double sum = 0;
            for (const load_thread_t& t : round.threads)
                sum += t.rate;
            EXPECT_NEAR(round.load_rate, sum, 1e-9 * sum) << what;
            EXPECT_GT(round.window_s, 0) << what;
            ns.push_back(round.pair_ns);
            rates.push_back(round.load_rate);
            ++rounds;
        }
        // Without rounds the medians and the factor hold no value, and reading them below would be
        // undefined.
        if (pt.rounds.empty())
            continue;
        // The summary figures are worked out again from the rounds just collected, so they cannot
        // include a round that was left out.
        EXPECT_DOUBLE_EQ(*pt.pair_ns.median, median(ns)) << what;
        EXPECT_DOUBLE_EQ(*pt.load_rate.median, median(rates)) << what;
        EXPECT_DOUBLE_EQ(*pt.load_rate.min, *std::min_element(rates.begin(), rates.end())) << what;
        ASSERT_TRUE(pt.factor.has_value()) << what;
        // The factor divides the median under load by the median alone, so above 1 means that the
        // load slowed the pair.
        EXPECT_DOUBLE_EQ(*pt.factor, *pt.pair_ns.median / *p.alone_ns.median) << what;
        // A point is beyond the spread when it has at least two rounds and its range does not meet
        // the pair's range alone.
        EXPECT_EQ(pt.beyond_spread, pt.rounds.size() >= 2 && ranges_apart(pt.pair_ns, p.alone_ns)) << what;
    }
    // A busy machine may leave a round out where a load thread was descheduled; not all of them.
    EXPECT_GT(rounds, 0) << "no load ran beside the pair in any round";
    EXPECT_FALSE(r.common.findings.empty());

    // The object holds all of it as written, and reads back the same.
    const json j = to_json(r);
    for (const char* member : {"pairs", "mode", "points", "findings"})
        EXPECT_TRUE(j.contains(member)) << member;
    for (const json& pt : j["points"])
        for (const char* member : {"load", "where", "cores", "pair_ns", "factor", "load_rate"})
            EXPECT_TRUE(pt.contains(member)) << member;
    const loaded_result back = loaded_from_json({&j, "studies.loaded"});
    EXPECT_EQ(to_json(back), j);
}

TEST(loaded_cli, bad_input_is_refused_before_anything_runs)
{
    // A pair and no core for a load: refused, on a machine of two cores too.
    const std::vector<int> two = first_usable_cores(2);
    if (two.empty())
        GTEST_SKIP() << "needs 2 cores, " << usable_cores() << " online for this process";
    // No pair is named here, so the refusal rests on the number of cores alone. This comes before
    // the request for three cores, so that a machine with two still checks it.
    const survey_run_t few = run_survey({"loaded", "--quiet", "--cores", format_core_list(two)});
    EXPECT_NE(few.status, 0);
    EXPECT_NE(few.err.find("at least 3 cores"), std::string::npos) << few.err;
    const std::vector<int> cores = first_usable_cores(3);
    if (cores.empty())
        GTEST_SKIP() << "the other cases need 3 cores, " << usable_cores() << " online for this process";
    const std::string list = format_core_list(cores);
    const std::string a = std::to_string(cores[0]), b = std::to_string(cores[1]);
    struct case_t {
        // Added after the common arguments, so the last one is the faulty value, and it labels any
        // failure. The text beside it is a fragment that the error output must contain.
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<case_t> cases = {
        {{"--pair", a + "," + a}, "two different cores"},
        {{"--pair", a}, "two cores, as A,B"},
        {{"--pair", a + ",x"}, "two cores, as A,B"},
        {{"--pair", a + "," + b, "--load", "disk"}, "unknown load 'disk'"},
        {{"--pair", a + "," + b, "--load", "memory,memory"}, "memory is named twice"},
        {{"--pair", a + "," + b, "--load", "memory,"}, "empty load name"},
        {{"--pair", a + "," + b, "--where", "nearby"}, "a list of cores"},
        {{"--pair", a + "," + b, "--where", a}, "holds a core of the pair"},
        {{"--pair", a + "," + b, "--where", "99999"}, "99999"},
        {{"--pair", a + ",99999"}, "not among the cores to use"},
    };
    for (const case_t& k : cases) {
        std::vector<std::string> args = {"loaded", "--quiet", "--cores", list};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const survey_run_t r = run_survey(args);
        const std::string shown = args.back();
        EXPECT_NE(r.status, 0) << shown;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << shown << ": " << r.err;
        // A run that measures prints this heading, as the next test expects, so its absence shows
        // that the refusal came first.
        EXPECT_EQ(r.out.find("Loaded:"), std::string::npos) << shown << ": it measured";
    }
}

TEST(loaded_cli, writes_its_object_and_csv)
{
    const std::vector<int> cores = first_usable_cores(3);
    if (cores.empty())
        GTEST_SKIP() << "needs 3 cores, " << usable_cores() << " online for this process";
    // The process id keeps test processes running at the same time out of each other's files. Ids
    // are reused, so a directory left by an earlier process is removed first, or its old CSV could
    // satisfy the search below.
    const fs::path dir = fs::temp_directory_path() / ("loaded_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    const survey_run_t r = run_survey({"loaded", "--quiet", "--cores", format_core_list(cores), "--pair",
                                       std::to_string(cores[0]) + "," + std::to_string(cores[1]), "--load",
                                       "memory,neighbour-line", "--repeats", "2", "--samples", "20", "--round-trips",
                                       "20", "--out", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Loaded:"), std::string::npos);
    std::ifstream in(dir / "survey.json");
    const json doc = json::parse(in);
    const json& s = doc.at("studies").at("loaded");
    // No mode was asked for on the command line, so this is the default.
    EXPECT_EQ(s.at("mode"), "load-store");
    // Two loads at one place. No place was asked for either, so it comes from the hierarchy, and
    // with three cores one is left beside the pair.
    ASSERT_EQ(s.at("points").size(), 2u);
    for (const json& pt : s.at("points"))
        EXPECT_EQ(pt.at("cores"), json(std::vector<int>{cores[2]})) << "one other core: the pair's cache group";
    bool csv = false;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.path().filename().string().find("loaded") != std::string::npos && f.path().extension() == ".csv") {
            std::ifstream c(f.path());
            std::string header;
            std::getline(c, header);
            // rfind from position 0 can match at the start alone, which makes this a test of the
            // prefix: later columns may be added without breaking it.
            EXPECT_EQ(header.rfind("pair,initiator,responder,load,where,cores", 0), 0u) << header;
            csv = true;
        }
    EXPECT_TRUE(csv) << "no loaded CSV in " << dir;
    fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(loaded_cli, a_stop_keeps_what_was_measured_marked_incomplete)
{
    const std::vector<int> cores = first_usable_cores(3);
    if (cores.empty())
        GTEST_SKIP() << "needs 3 cores, " << usable_cores() << " online for this process";
    const fs::path json_file = fs::temp_directory_path() / ("loaded_stop_" + std::to_string(getpid()) + ".json");
    // A steady clock, so a change of the system time during the run cannot distort the time taken.
    const auto started = std::chrono::steady_clock::now();
    // A thousand repeats of each load cannot finish before the stop, so the run is certain to be
    // cut short and not to end by itself.
    const survey_run_t r = run_survey({"loaded", "--quiet", "--cores", format_core_list(cores), "--pair",
                                       std::to_string(cores[0]) + "," + std::to_string(cores[1]), "--load",
                                       "memory,atomics", "--repeats", "1000", "--json", json_file.string()},
                                      nullptr, 1.5);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // 130 is 128 plus 2, the number of SIGINT: the usual status of a program ended by an
    // interrupt.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_LT(took, 20) << "the stop was not prompt";
    std::ifstream in(json_file);
    ASSERT_TRUE(in.good()) << "nothing written";
    const json doc = json::parse(in);
    const json& s = doc.at("studies").at("loaded");
    EXPECT_FALSE(s.at("complete").get<bool>());
    // The reader gets a pointer into the parsed document, which stays alive for the whole test.
    const loaded_result back = loaded_from_json({&s, "studies.loaded"});
    // Rounds kept from a stopped run must meet the same conditions as those of a complete one.
    for (const loaded_point_t& pt : back.points)
        for (const loaded_round_t& round : pt.rounds)
            expect_ran_on_its_cores(round.threads, pt.cores, pt.load);
    fs::remove(json_file);
}

}  // namespace

namespace {

// A result of one pair alone and under one load, from the rounds' figures.
loaded_result one_point(const std::vector<double>& alone, const std::vector<double>& loaded, const std::string& load)
{
    loaded_result r;
    r.common.study = "loaded";
    // The repeats follow the rounds given for the pair alone, so a case with one round is a study
    // of one repeat.
    r.settings.repeats = int(alone.size());
    r.pairs.push_back({"near", 0, 1, "map", {{"cache-group", {2, 3, 4, 5, 6, 7}}}, alone, {}});
    loaded_point_t pt;
    pt.pair = "near";
    pt.load = load;
    pt.where = "cache-group";
    pt.cores = {2, 3, 4, 5, 6, 7};
    pt.rate_unit = load_unit(load_from_name(load));
    // Bytes for each thread, so the finding speaks of 6 x 128 MiB for the six cores. The other
    // loads are given no working set.
    pt.working_set = load == "memory" ? size_t(128) << 20 : 0;
    // The figures are the pair's time, a 10 ms window and a rate of 18e9, with no thread records.
    // That rate reads as 18.0 GB/s for a stream and as 18000.0 M ops/s for atomics.
    for (double ns : loaded)
        pt.rounds.push_back({ns, 0.01, 18e9, {}});
    r.points.push_back(pt);
    conclude_loaded(r);
    return r;
}

TEST(loaded_study, findings_state_a_change_only_beyond_both_spreads)
{
    struct case_t {
        const char* what;
        std::vector<double> alone, loaded;
        const char* load;
        bool beyond;
        std::string finding;
    };
    // The first case has medians 41 and 77: +36 ns, and 77 / 41 = 1.88. In the second the medians
    // differ, 41 against 47, but 45-49 lies within 40-50, so no change is claimed. The third goes
    // from 41 to 31, which is -10 ns and 0.76 times. In the last the time doubles, yet a single
    // round has no range to compare, and the text gives the time without one.
    const std::vector<case_t> cases = {
        {"slower beyond both ranges", {40, 41, 42}, {75, 77, 80}, "memory", true,
         "Near pair 0,1: keep memory streams off the pair's cache group (cores 2-7): +36 ns (1.88 times), while they "
         "streamed 6 x 128 MiB at 18.0 GB/s"},
        {"ranges that meet", {40, 41, 50}, {45, 47, 49}, "memory", false,
         "Near pair 0,1: no load tried changes this pair beyond its spread (alone 41.0 (40.0 to 50.0) ns)"},
        {"faster beyond both ranges", {40, 41, 42}, {30, 31, 32}, "atomics", true,
         "Near pair 0,1: contended atomics on the pair's cache group (cores 2-7) made the hand-off faster: -10 ns (0.76 "
         "times), while they ran at 18000.0 M ops/s"},
        {"one round each has no spread", {40}, {80}, "memory", false,
         "Near pair 0,1: no load tried changes this pair beyond its spread (alone 40.0 ns)"},
    };
    for (const case_t& c : cases) {
        const loaded_result r = one_point(c.alone, c.loaded, c.load);
        EXPECT_EQ(r.points[0].beyond_spread, c.beyond) << c.what;
        ASSERT_EQ(r.common.findings.size(), 1u) << c.what;
        EXPECT_EQ(r.common.findings[0], c.finding) << c.what;
        // The factor is set whether or not the change is beyond the spread. The second case still
        // has 47 / 41, though its finding claims no change.
        EXPECT_DOUBLE_EQ(*r.points[0].factor, median(c.loaded) / median(c.alone)) << c.what;
    }
}

// The text says what each stream streamed and what the rates count, and a failed run shows the
// command that re-runs it, or says that none was recorded (other studies record none), never an
// empty line.
TEST(loaded_report, says_what_was_streamed_and_how_to_re_run_a_failure)
{
    loaded_result r = one_point({40, 41, 42}, {75, 77, 80}, "memory");
    // The first failure carries its command as separate arguments, which the text must join with
    // spaces into one line. The second has an empty list, for which a sentence must stand in place
    // of the command.
    r.failures = {{"near/atomics/cache-group", "failed", "the load threads were not ready",
                   {"zarnith-survey", "loaded", "--pair", "0,1", "--load", "atomics", "--where", "2-7"}},
                  {"elsewhere", "failed", "a study that records no command", {}}};
    const std::string text = loaded_text(r, false);
    EXPECT_NE(text.find("6 x 128 MiB"), std::string::npos) << text;
    EXPECT_NE(text.find("64 bytes for every line touched"), std::string::npos) << text;
    const std::string tail = study_tail_text(r.common, {r.failures, {}, json::array()}, false);
    EXPECT_NE(tail.find("near/atomics/cache-group: failed: the load threads were not ready\n    zarnith-survey loaded --pair "
                        "0,1 --load atomics --where 2-7\n"),
              std::string::npos)
        << tail;
    EXPECT_NE(tail.find("elsewhere: failed: a study that records no command\n    (no command recorded that re-runs it)\n"),
              std::string::npos)
        << tail;
    // Four spaces alone on a line are what an empty command would print under the indentation used
    // for commands.
    EXPECT_EQ(tail.find("\n    \n"), std::string::npos) << "an empty command line:\n" << tail;
}

}  // namespace
