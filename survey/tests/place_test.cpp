// `zarnith-survey place`: the advice on every published matrix through the program, ties named,
// a map whose nearest pairs move refused as advice, bad input refused before anything runs, and
// the pattern verified on this machine.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cores.h"
#include "groups.h"
#include "pairs_result.h"
#include "place.h"
#include "run_survey.h"
#include "pairs_study.h"
#include "place_study.h"
#include "test_files.h"
#include "typed.h"

namespace fs = std::filesystem;
using nlohmann::json;
using survey::latency_matrix_t;

namespace {

using groups_t = std::vector<std::vector<int>>;

std::string published(const std::string& file)
{
    return std::string(SURVEY_TEST_DATA) + "/published/" + file;
}

// The place object of a run that wrote --json `path`.
json place_of(const std::string& path)
{
    std::ifstream in(path);
    return json::parse(in).at("studies").at("place");
}

bool inside_one(const groups_t& groups, const std::vector<int>& cores)
{
    return std::any_of(groups.begin(), groups.end(), [&](const std::vector<int>& g) {
        return std::all_of(cores.begin(), cores.end(), [&](int c) { return std::find(g.begin(), g.end(), c) != g.end(); });
    });
}

// The groups of the innermost level of `place`'s map that has a group of `k` or more; empty for none.
groups_t innermost_holding(const json& place, size_t k)
{
    for (const json& level : place["map"]["groups"]["levels"]) {
        const groups_t groups = level["groups"].get<groups_t>();
        if (std::any_of(groups.begin(), groups.end(), [&](const std::vector<int>& g) { return g.size() >= k; }))
            return groups;
    }
    return {};
}

double median_of(const json& spread)
{
    return spread.at("median").get<double>();
}

const char* published_files[] = {"amd-ryzen-9-5950x.csv",   "amd-threadripper-3960x.csv",    "apple-m1-pro.csv",
                                 "aws-graviton2.csv",       "dual-intel-xeon-gold-6242.csv", "intel-core-i9-12900k.csv",
                                 "kvm-epyc-c2clat-0-5.txt"};

// pair: inside the innermost true group; group 4: inside one group of the innermost level that
// holds four; apart: one core per group of the outermost level. Each no worse than typical, which
// is no worse than the worst; imported, so not verified.
TEST(place_published, advises_inside_the_groups_the_hierarchy_shows)
{
    temp_dir_t dir;
    int pairs_checked = 0, groups_checked = 0, apart_checked = 0;
    for (const char* file : published_files) {
        for (const std::vector<std::string>& pattern : {std::vector<std::string>{"pair"},
                                                       {"group", "--threads", "4"},
                                                       {"apart", "--threads", "2"}}) {
            std::vector<std::string> args{"place"};
            args.insert(args.end(), pattern.begin(), pattern.end());
            args.insert(args.end(), {"--from", published(file), "--json", dir / "p.json", "--quiet"});
            const survey_run_t r = run_survey(args);
            ASSERT_EQ(r.status, 0) << file << " " << pattern[0] << ": " << r.err;
            const json p = place_of(dir / "p.json");
            const json& a = p["answer"];
            const std::vector<int> cores = a["cores"].get<std::vector<int>>();
            const std::string what = std::string(file) + " " + pattern[0] + " " + a.dump();
            EXPECT_EQ(p["source"], "imported") << what;
            EXPECT_TRUE(p["mode"].is_null()) << what;
            EXPECT_FALSE(a.contains("verified")) << what;
            EXPECT_NE(r.out.find("Not verified"), std::string::npos) << what;
            EXPECT_EQ(cores.size(), pattern[0] == "pair" ? 2u : pattern[0] == "group" ? 4u : 2u) << what;
            const bool apart = pattern[0] == "apart";
            const double advised = median_of(a["predicted_ns"]), typical = median_of(a["typical_ns"]),
                         worst = median_of(a["worst_ns"]);
            EXPECT_TRUE(apart ? advised >= typical && typical >= worst : advised <= typical && typical <= worst) << what;
            if (pattern[0] == "pair") {
                if (const groups_t g = innermost_holding(p, 2); !g.empty()) {
                    EXPECT_TRUE(inside_one(g, cores)) << what;
                    EXPECT_TRUE(a["level"].is_number_integer()) << what;
                    EXPECT_TRUE(inside_one({a["level_group"].get<std::vector<int>>()}, cores)) << what;
                    ++pairs_checked;
                }
            } else if (pattern[0] == "group") {
                if (const groups_t g = innermost_holding(p, 4); !g.empty()) {
                    EXPECT_TRUE(inside_one(g, cores)) << what;
                    ++groups_checked;
                }
            } else if (const json& levels = p["map"]["groups"]["levels"]; !levels.empty()) {
                const groups_t outer = levels.back()["groups"].get<groups_t>();
                EXPECT_FALSE(inside_one(outer, cores)) << what;
                EXPECT_EQ(a["apart_level"], levels.size() - 1) << what;
                ++apart_checked;
            }
        }
    }
    // The matrices with the levels that ask it (siblings, complexes, sockets) were all checked.
    EXPECT_GE(pairs_checked, 5);
    EXPECT_GE(groups_checked, 4);
    EXPECT_GE(apart_checked, 5);
}

// The study's map from a matrix through the same path as an imported file's.
survey::place_map_t map_of(const latency_matrix_t& m)
{
    const json study = to_json(survey::imported_pairs_study(m, {"synthetic", "c2clat-text", "", ""}));
    return survey::place_map_of(survey::pairs_from_json({&study, "studies.pairs"}));
}

// Eight cores in four sibling pairs a few percent apart, every other pair far.
latency_matrix_t four_near_pairs()
{
    latency_matrix_t m = survey::empty_matrix({0, 1, 2, 3, 4, 5, 6, 7});
    const double near[] = {10.0, 10.3, 10.6, 10.2};
    for (int a = 0; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b)
            survey::set_pair(m, a, b, a / 2 == b / 2 ? near[a / 2] : 100.0 + a + b);
    return m;
}

// Near-ties are named, not hidden behind one pick; a clearly slower pair is none of them.
TEST(place_advice, near_ties_are_named_beside_the_pick)
{
    latency_matrix_t m = four_near_pairs();
    survey::place_answer_t a = survey::advise_placement(map_of(m), "pair", 2, -1);
    EXPECT_EQ(a.cores, (std::vector<int>{0, 1}));
    EXPECT_EQ(a.alternatives, (groups_t{{6, 7}, {2, 3}, {4, 5}}));
    EXPECT_EQ(a.alternatives_total, 3);
    survey::set_pair(m, 4, 5, 14.0);
    a = survey::advise_placement(map_of(m), "pair", 2, -1);
    EXPECT_EQ(a.alternatives_total, 2) << "a pair 40% slower is no tie";
    // Four threads on one line: no group holds four, so the two nearest pairs joined.
    a = survey::advise_placement(map_of(m), "group", 4, -1);
    EXPECT_EQ(a.cores.size(), 4u);
    EXPECT_FALSE(a.level.has_value());
    // Apart: one thread per sibling pair, none of them sharing.
    a = survey::advise_placement(map_of(m), "apart", 4, -1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.cores[i] / 2, i) << "one core of each pair";
}

// A map of more pairs than are ranked one by one: the pair, its near-ties and the worst are those
// a look at every pair gives, for a close pair and for apart.
TEST(place_advice, many_pairs_give_what_every_pair_gives)
{
    std::vector<int> cores(640);
    for (int i = 0; i < 640; ++i)
        cores[size_t(i)] = i;
    latency_matrix_t m = survey::empty_matrix(cores);
    double least = 1e300, most = 0;
    std::vector<double> all;
    for (int a = 0; a < 640; ++a)
        for (int b = a + 1; b < 640; ++b) {
            // Four groups of 160, each figure a little apart from the others.
            const double v = (a / 160 == b / 160 ? 20.0 : 90.0) + double((a * 7 + b * 13) % 97) / 10.0;
            survey::set_pair(m, a, b, v);
            least = std::min(least, v);
            most = std::max(most, v);
            all.push_back(v);
        }
    const survey::place_map_t map = map_of(m);
    const survey::place_answer_t pair = survey::advise_placement(map, "pair", 2, -1);
    EXPECT_DOUBLE_EQ(*pair.predicted_ns.median, least);
    EXPECT_DOUBLE_EQ(*pair.worst_ns.median, most);
    const long near = std::count_if(all.begin(), all.end(), [&](double v) { return v - least <= 0.1 * least; });
    EXPECT_EQ(pair.alternatives_total, near - 1);
    EXPECT_EQ(pair.alternatives.size(), std::min<size_t>(survey::max_alternatives, size_t(near - 1)));
    const survey::place_answer_t apart = survey::advise_placement(map, "apart", 2, -1);
    EXPECT_DOUBLE_EQ(*apart.predicted_ns.median, most) << "apart's figure is its nearest pair, the furthest one here";
    EXPECT_DOUBLE_EQ(*apart.worst_ns.median, least);
}

// The nearest pair changes between repeats: the answer says the placement does not hold, and how
// often the advised pair stayed near.
TEST(place_advice, a_map_whose_nearest_pair_moves_gives_no_pick_as_fact)
{
    const std::vector<int> cores{0, 1, 2, 3};
    const auto matrix = [&](std::pair<int, int> near) {
        latency_matrix_t m = survey::empty_matrix(cores);
        for (int a : cores)
            for (int b : cores)
                if (a < b)
                    survey::set_pair(m, a, b, std::make_pair(a, b) == near ? 20.0 : 90.0 + a + b);
        return m;
    };
    survey::place_map_t map{matrix({0, 1}), {matrix({0, 1}), matrix({2, 3}), matrix({0, 1})}, {}};
    const survey::place_answer_t moving = survey::advise_placement(map, "pair", 2, -1);
    EXPECT_EQ(moving.cores, (std::vector<int>{0, 1}));
    EXPECT_FALSE(moving.holds);
    EXPECT_EQ(moving.stayed, 2);
    EXPECT_EQ(moving.repeats, 3);
    EXPECT_NE(moving.reason.find("move too much"), std::string::npos) << moving.reason;

    survey::place_settings_t s;
    s.pattern = "pair";
    const survey::place_result study = survey::place_study({s, "cas", "saved", std::nullopt, std::nullopt, ""}, moving, {}, std::nullopt);
    ASSERT_TRUE(study.answer);
    EXPECT_FALSE(study.answer->holds);
    EXPECT_EQ(study.common.summary.rfind("The map would give", 0), 0u) << study.common.summary;
    EXPECT_NE(study.common.summary.find("It is no advice"), std::string::npos);

    map.repeats[1] = matrix({0, 1});
    EXPECT_TRUE(survey::advise_placement(map, "pair", 2, -1).holds);
}

// The run contradicts the map: a pair's figure apart from the prediction, the advised cores slower
// than the worst ones, or no faster in one round; else it agrees.
TEST(place_advice, a_verification_that_contradicts_the_map_is_named)
{
    const auto verified = [](const char* placement, std::vector<double> rounds) {
        survey::verified_t v;
        v.placement = placement;
        v.rounds_ns = rounds;
        v.ns = survey::spread_over(rounds);
        return v;
    };
    survey::place_answer_t a;
    a.cores = {0, 1};
    a.worst_cores = {0, 2};
    a.predicted_ns = {21, 20, 22};
    const struct {
        const char* pattern;
        std::vector<double> advised, worst;
        std::string says;  // "" for none
    } cases[] = {
        {"pair", {21, 21.5, 20.5}, {100, 101, 99}, ""},
        {"pair", {60, 61, 62}, {100, 101, 99}, "apart beyond both ranges"},
        {"group", {30, 31, 32}, {20, 21, 22}, "ran slower on the advised cores"},
        {"group", {20, 40, 21}, {30, 35, 32}, "in 1 of 3 interleaved rounds"},
        {"group", {20, 21, 22}, {30, 35, 32}, ""},
    };
    for (const auto& c : cases) {
        const std::string doubt = survey::verification_doubt(
            c.pattern, a, {verified("advised", c.advised), verified("worst", c.worst), verified("unpinned", {})});
        if (c.says.empty())
            EXPECT_EQ(doubt, "") << c.pattern;
        else
            EXPECT_NE(doubt.find(c.says), std::string::npos) << c.pattern << ": " << doubt;
    }
    a.worst_cores = a.cores;  // one pair only: the rounds cannot tell the two apart
    EXPECT_EQ(survey::verification_doubt("group", a, {verified("advised", {20, 40, 21}), verified("worst", {30, 35, 32})}),
              "");
}

// Refused in one line on standard error, status non-zero, and no output written.
TEST(place_bad_input, is_refused_before_anything_runs)
{
    temp_dir_t dir;
    const std::string kvm = published("kvm-epyc-c2clat-0-5.txt");
    std::ofstream(dir / "bad.json") << "{\"schema\": \"zarnith-survey\", \"schema_version\": 1, \"studies\": {";
    std::ofstream(dir / "notes.md") << "# notes\nnot a matrix\n";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "far.txt") << "CPU 4000 4001\n4000 0 20\n4001 20 0\n";
    const std::string cas_only = std::string(SURVEY_TEST_DATA) + "/survey_small.json";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
        int cores_needed = 1;  // usable cores: with fewer the core count is refused first
    } cases[] = {
        {{"pair", "--threads", "3", "--from", kvm}, 1, "a pair is two threads"},
        {{"group", "--threads", "7", "--from", kvm}, 1, "6 measured cores"},
        {{"group", "--level", "0", "--from", kvm}, 1, "--level is apart's"},
        {{"apart", "--level", "5", "--from", kvm}, 1, "levels 0 to"},
        {{"apart", "--threads", "5", "--level", "1", "--from", kvm}, 1, "groups, one per thread"},
        {{"pair", "--from", dir / "missing.json"}, 1, "missing.json"},
        {{"pair", "--from", dir / "bad.json"}, 1, "bad.json"},
        {{"pair", "--from", dir / "notes.md"}, 1, "notes.md"},
        {{"pair", "--from", dir / "fifo"}, 1, "not a regular file"},
        {{"pair", "--mode", "load-store", "--from", cas_only}, 1, "in cas mode, not load-store"},
        {{"pair", "--verify", "--from", dir / "far.txt"}, 1, "core 4000 of the map is not one this process may run on"},
        {{"pair", "--verify"}, 1, "--verify is for one read --from a file", 2},
        {{"apart", "--verify", "--from", kvm}, 1, "no hand-off to run"},
        {{"group", "--threads", "1", "--from", kvm}, 2, "--threads"},
        {{"pair", "--from", ""}, 2, "the file's name is empty"},
        {{"triangle", "--from", kvm}, 2, "triangle"},
        {{"pair", "--cores", usable_core_list(1)}, 1, "at least 2 cores"},
        // The user's cores with a map read from a file: a CPU the map lacks is named.
        {{"pair", "--cores", "0-5000", "--from", kvm}, 1, "CPU 6 is not in the map"},
        {{"pair", "--cores", "4000", "--from", kvm}, 1, "CPU 4000 is not in the map"},
        {{"group", "--threads", "3", "--cores", "0,1", "--from", kvm}, 1, "2 measured cores among --cores"},
        // Options that do nothing on a map read from a file, refused with why.
        {{"pair", "--repeats", "2", "--from", kvm}, 1, "--repeats: it shapes the measurement of a map"},
        {{"pair", "--seed", "7", "--from", kvm}, 1, "--seed: it shapes the measurement of a map"},
        {{"pair", "--sample", "2", "--from", kvm}, 1, "--sample: it shapes the measurement of a map"},
        {{"pair", "--samples", "5", "--from", kvm}, 1, "runs nothing without --verify"},
        {{"pair", "--mode", "cas", "--from", kvm}, 1, "an imported matrix has no hand-off mode"},
        {{"group", "--threads", "2,2", "--from", kvm}, 1, "a list is for services"},
        {{"services", "--threads", "3", "--from", kvm}, 1, "two services or more"},
        {{"services", "--threads", "3,1", "--from", kvm}, 2, "each count is 2 to 4096"},
        {{"pair", "--whole-cores", "--cores", "0,16", "--from", published("amd-ryzen-9-5950x.csv")}, 1, "physical cores"},
    };
    for (const auto& c : cases) {
        if (usable_cores() < c.cores_needed)
            continue;
        std::vector<std::string> args{"place"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--json", dir / "r.json"});
        const survey_run_t r = run_survey(args, nullptr, 0, 30);
        const std::string what = c.args[0] + " " + c.says + ": " + r.err;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << what;
        EXPECT_FALSE(fs::exists(dir / "r.json")) << what;
    }
}

// A saved place result is a map of its own: read back, not verified, the same advice; and it goes
// through compare and the CSV like any study.
TEST(place_saved, a_result_read_back_gives_the_same_advice)
{
    temp_dir_t dir;
    const std::string file = published("amd-threadripper-3960x.csv");
    ASSERT_EQ(run_survey({"place", "group", "--threads", "3", "--from", file, "--json", dir / "a.json"}).status, 0);
    const survey_run_t again = run_survey({"place", "group", "--threads", "3", "--from", dir / "a.json", "--json",
                                           dir / "b.json", "--csv", dir / "b.csv"});
    ASSERT_EQ(again.status, 0) << again.err;
    const json a = place_of(dir / "a.json"), b = place_of(dir / "b.json");
    EXPECT_EQ(a["answer"]["cores"], b["answer"]["cores"]);
    EXPECT_EQ(b["source"], "imported") << "the map it kept is still an imported one";
    const std::string csv = read_text(dir / "b.csv");
    EXPECT_EQ(csv.rfind("placement,source,cores,median_ns,min_ns,max_ns,placements_in_median,holds,reason\n", 0), 0u) << csv;
    EXPECT_EQ(line_count(csv), 4) << csv;
    const survey_run_t compared = run_survey({"compare", dir / "a.json", dir / "b.json"});
    EXPECT_EQ(compared.status, 0) << compared.err;
    EXPECT_NE(compared.out.find("place group: advised cores, from the map"), std::string::npos) << compared.out;
    EXPECT_NE(compared.out.find("place group: both advise cores " + a["answer"]["cores"][0].dump()), std::string::npos)
        << compared.out;
    // A damaged answer is refused naming the member, before anything is drawn.
    json damaged = json::parse(read_text(dir / "b.json"));
    damaged["studies"]["place"]["answer"]["verified"] = {{"advised", {{"cores", "0,1"}}}};
    std::ofstream(dir / "damaged.json") << damaged.dump();
    const survey_run_t refused = run_survey({"plot", dir / "damaged.json", "--out", dir / "damaged"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("studies.place.answer.verified.advised.cores"), std::string::npos) << refused.err;
    // Its part of the page: the placements with their cores.
    ASSERT_EQ(run_survey({"plot", dir / "b.json", "--out", dir / "page"}).status, 0);
    const std::string page = read_text(dir / "page/report.html");
    EXPECT_NE(page.find("<h3>Placements</h3>"), std::string::npos);
    const std::string advised = survey::format_core_list(b["answer"]["cores"].get<std::vector<int>>());
    EXPECT_NE(page.find("<td>advised</td><td>" + advised + "</td>"), std::string::npos) << advised;
}

// The stored place result read into its typed result and written again is the same object, byte
// for byte, the map it kept included; so is a refused one, with the settings only some runs record.
TEST(place_result, a_stored_result_writes_back_byte_for_byte)
{
    const json stored = place_of(std::string(SURVEY_TEST_DATA) + "/place_current.json");
    const survey::place_result r = survey::place_from_json({&stored, "studies.place"});
    EXPECT_EQ(to_json(r).dump(), survey::with_maps_stored_once(stored).dump()) << "all but the map stored once";
    ASSERT_TRUE(r.answer && r.map && r.map->matrix);
    EXPECT_EQ(r.answer->cores, (std::vector<int>{2, 8}));
    ASSERT_TRUE(r.answer->saves.against_worst);
    EXPECT_TRUE(r.answer->saves.against_worst->beyond_spread);
    EXPECT_FALSE(r.verified) << "read from a file and not verified: nothing was run";
    EXPECT_EQ(r.settings.from, "survey_current.json");
    EXPECT_EQ(r.settings.verify_repeats, 5);
    EXPECT_FALSE(r.settings.level || r.settings.cores);

    survey::place_settings_t s;
    s.pattern = "apart";
    s.threads = 4;
    s.level = 1;
    s.pairs.cores = {0, 2, 8};
    const json refused = to_json(survey::place_refused_study({s, "load-store", "measured", std::nullopt, std::nullopt, ""}, "too few groups", r.map));
    EXPECT_EQ(refused["settings"]["level"], 1);
    EXPECT_EQ(refused["settings"]["cores"], json::array({0, 2, 8}));
    EXPECT_TRUE(refused["answer"].is_null());
    EXPECT_EQ(refused["map"], survey::with_maps_stored_once(stored["map"]));
    const survey::place_result back = survey::place_from_json({&refused, "place"});
    EXPECT_EQ(back.settings.level, 1);
    EXPECT_EQ(back.settings.cores, (std::vector<int>{0, 2, 8}));
    EXPECT_EQ(to_json(back).dump(), refused.dump());
}

// Settings an older file lacks read as their defaults, the object kept as read; a setting or a
// saving of another type is refused where it stands.
TEST(place_result, settings_and_savings_are_read_strictly)
{
    const json stored = place_of(std::string(SURVEY_TEST_DATA) + "/place_current.json");
    json older = stored;
    older["settings"].erase("verify_repeats");
    older["settings"].erase("mode");
    const survey::place_result r = survey::place_from_json({&older, "place"});
    EXPECT_EQ(r.settings.verify_repeats, 0);
    EXPECT_EQ(r.settings.mode, "");
    EXPECT_EQ(r.settings.pattern, "pair");
    EXPECT_EQ(r.common.settings, older["settings"]);

    const struct {
        const char* member;  // a JSON pointer
        json value;
    } cases[] = {
        {"/settings/threads", "2"},
        {"/settings/verify", "no"},
        {"/settings/level", 1.5},
        {"/settings/cores", json::array({0, "1"})},
        {"/answer/saves/against_worst/factor", "4.6"},
        {"/answer/saves/against_typical/beyond_spread", 1},
    };
    for (const auto& c : cases) {
        json damaged = stored;
        damaged[json::json_pointer(c.member)] = c.value;
        std::string at = std::string("place") + c.member;
        std::replace(at.begin(), at.end(), '/', '.');
        if (at.ends_with(".cores"))
            at += "[1]";
        try {
            survey::place_from_json({&damaged, "place"});
            ADD_FAILURE() << c.member << ": the damaged result was read";
        } catch (const survey::document_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(at + ":", 0), 0u) << e.what();
        }
    }
}

// The place object of `place ARGS --from FILE`, which must succeed.
json place_run(const temp_dir_t& dir, std::vector<std::string> args, const std::string& from)
{
    args.insert(args.begin(), "place");
    args.insert(args.end(), {"--from", from, "--json", dir / "p.json", "--quiet"});
    const survey_run_t r = run_survey(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? place_of(dir / "p.json") : json();
}

// The groups of the map's sibling level; empty where it has none.
groups_t sibling_groups(const json& place)
{
    for (const json& level : place["map"]["groups"]["levels"])
        if (level["kind"] == "siblings")
            return level["groups"].get<groups_t>();
    return {};
}

bool has_siblings(const groups_t& siblings, const std::vector<int>& cores)
{
    for (const std::vector<int>& core : siblings)
        if (std::count_if(cores.begin(), cores.end(),
                          [&](int c) { return std::find(core.begin(), core.end(), c) != core.end(); }) > 1)
            return true;
    return false;
}

// The groups of the innermost level beyond the siblings with a group of `k` physical cores.
groups_t innermost_with_room(const json& place, const groups_t& siblings, size_t k)
{
    for (const json& level : place["map"]["groups"]["levels"]) {
        if (level["kind"] == "siblings")
            continue;
        const groups_t groups = level["groups"].get<groups_t>();
        for (const std::vector<int>& g : groups) {
            size_t room = 0;
            for (size_t i = 0; i < g.size(); ++i)
                room += std::none_of(g.begin(), g.begin() + long(i), [&](int earlier) {
                    return has_siblings(siblings, {earlier, g[i]});
                });
            if (room >= k)
                return groups;
        }
    }
    return {};
}

// Which group of `groups` holds all of `cores`; -1 for none.
int group_holding(const groups_t& groups, const std::vector<int>& cores)
{
    for (size_t i = 0; i < groups.size(); ++i)
        if (inside_one({groups[i]}, cores))
            return int(i);
    return -1;
}

// On every published matrix with siblings: whole cores keep off them and inside the innermost
// group that holds them; the default names the whole-core alternative; a pipeline of four lies in
// one group of the level that holds four; two services of three lie in two groups.
TEST(place_published, whole_cores_pipelines_and_services_keep_to_the_hierarchy)
{
    temp_dir_t dir;
    int with_siblings = 0, inside_checked = 0;
    for (const char* file : published_files) {
        const std::string from = published(file);
        const json pair = place_run(dir, {"pair"}, from);
        const groups_t siblings = sibling_groups(pair);
        if (siblings.empty())
            continue;
        ++with_siblings;
        for (const std::vector<std::string>& args : {std::vector<std::string>{"pair", "--whole-cores"},
                                                    {"group", "--threads", "4", "--whole-cores"}}) {
            const json p = place_run(dir, args, from);
            const std::vector<int> cores = p["answer"]["cores"].get<std::vector<int>>();
            const std::string what = std::string(file) + " " + args[0] + " " + p["answer"].dump().substr(0, 300);
            EXPECT_FALSE(has_siblings(siblings, cores)) << what;
            EXPECT_TRUE(p["answer"]["whole_cores"]["asked"].get<bool>()) << what;
            // Where no group beyond the siblings has room (a complex of three cores for four
            // threads), the placement is sought over every core.
            if (const groups_t g = innermost_with_room(p, siblings, cores.size()); !g.empty()) {
                EXPECT_GE(group_holding(g, cores), 0) << what;
                ++inside_checked;
            }
        }
        // The default pair is the nearest; where it is siblings, the answer names a whole-core one.
        const json& w = pair["answer"]["whole_cores"];
        const std::vector<int> advised = pair["answer"]["cores"].get<std::vector<int>>();
        if (has_siblings(siblings, advised)) {
            const std::vector<int> alt = w["alternative"].get<std::vector<int>>();
            EXPECT_EQ(alt.size(), 2u) << file;
            EXPECT_FALSE(has_siblings(siblings, alt)) << file;
            EXPECT_NE(pair["summary"].dump().find("Give"), std::string::npos);
        }
        const json pipe = place_run(dir, {"pipeline", "--threads", "4"}, from);
        const std::vector<int> stages = pipe["answer"]["cores"].get<std::vector<int>>();
        EXPECT_EQ(stages.size(), 4u) << file;
        if (const groups_t four = innermost_holding(pipe, 4); !four.empty()) {
            EXPECT_GE(group_holding(four, stages), 0) << file << " " << pipe["answer"].dump().substr(0, 300);
        }

        const json services = place_run(dir, {"services", "--threads", "3,3"}, from);
        const groups_t each = services["answer"]["services"].get<groups_t>();
        ASSERT_EQ(each.size(), 2u) << file;
        const groups_t three = innermost_holding(services, 3);
        if (std::count_if(three.begin(), three.end(), [](const std::vector<int>& g) { return g.size() >= 3; }) < 2) {
            EXPECT_NE(services["answer"]["shared"], "") << file << ": no two groups have room, and the answer says so";
            continue;
        }
        const int first = group_holding(three, each[0]), second = group_holding(three, each[1]);
        EXPECT_EQ(each[0].size(), 3u);
        EXPECT_GE(first, 0) << file << " " << services["answer"].dump().substr(0, 300);
        EXPECT_GE(second, 0) << file;
        EXPECT_NE(first, second) << file << ": two services in one group";
        EXPECT_EQ(services["answer"]["shared"], "") << file;
    }
    EXPECT_GE(with_siblings, 3) << "the published matrices with two hardware threads a core were all checked";
    EXPECT_GE(inside_checked, with_siblings);
}

// Each figure the words name is that figure of the map: apart's is its nearest pair, for the
// advised and the worst cores; --cores keeps the placement to them.
TEST(place_published, figures_are_the_ones_named_and_cores_keep_to_the_list)
{
    temp_dir_t dir;
    const std::string from = published("amd-ryzen-9-5950x.csv");
    const json p = place_run(dir, {"apart", "--threads", "3", "--level", "0"}, from);
    const json& m = p["map"]["matrix"];
    const std::vector<int> all = m["cores"].get<std::vector<int>>();
    const auto pair_figure = [&](int a, int b) {
        const size_t i = size_t(std::find(all.begin(), all.end(), a) - all.begin());
        const size_t j = size_t(std::find(all.begin(), all.end(), b) - all.begin());
        return survey::map_cell(m["figure_ns"], i, j).get<double>();
    };
    const auto nearest = [&](const std::vector<int>& cores) {
        double least = 1e300;
        for (size_t i = 0; i < cores.size(); ++i)
            for (size_t j = i + 1; j < cores.size(); ++j)
                least = std::min(least, pair_figure(cores[i], cores[j]));
        return least;
    };
    const json& a = p["answer"];
    EXPECT_EQ(a["figure"], "nearest pair");
    EXPECT_DOUBLE_EQ(median_of(a["predicted_ns"]), nearest(a["cores"].get<std::vector<int>>()));
    EXPECT_DOUBLE_EQ(median_of(a["worst_ns"]), nearest(a["worst_cores"].get<std::vector<int>>()));

    const json within = place_run(dir, {"pair", "--cores", "8-15,24-31"}, from);
    for (int c : within["answer"]["cores"].get<std::vector<int>>())
        EXPECT_TRUE((c >= 8 && c <= 15) || (c >= 24 && c <= 31)) << c;
    EXPECT_EQ(within["settings"]["from_cores"].size(), 16u);
    // The command lines that apply it name the advised CPUs.
    const std::vector<int> advised = within["answer"]["cores"].get<std::vector<int>>();
    const std::string list = std::to_string(advised[0]) + "," + std::to_string(advised[1]);
    const std::string findings = within["findings"].dump();
    for (const std::string& line : {"taskset -c " + list + " CMD", "numactl --physcpubind=" + list + " CMD",
                                    "CPUAffinity=" + std::to_string(advised[0]) + " " + std::to_string(advised[1])})
        EXPECT_NE(findings.find(line), std::string::npos) << line << " in " << findings;
    for (int c : within["answer"]["worst_cores"].get<std::vector<int>>())
        EXPECT_TRUE((c >= 8 && c <= 15) || (c >= 24 && c <= 31)) << "the worst is among the same cores: " << c;
}

// A map read --from names the machine it is of, carries what its import had to decide into the
// flags, and a compare of two results of different patterns sets none of their figures side by side.
TEST(place_saved, the_map_s_machine_and_notes_go_with_the_answer)
{
    temp_dir_t dir;
    std::ofstream(dir / "asymmetric.txt") << "CPU 0 1 2\n0 0 20 90\n1 200 0 95\n2 90 95 0\n";
    const json imported = place_run(dir, {"pair"}, dir / "asymmetric.txt");
    EXPECT_NE(imported["map_machine"].get<std::string>().find("an imported matrix"), std::string::npos);
    const json& flags = imported["flags"];
    EXPECT_TRUE(std::any_of(flags.begin(), flags.end(), [](const json& f) { return f["kind"] == "asymmetric_matrix"; }))
        << flags;
    // One possible placement is no choice to give.
    std::ofstream(dir / "two.txt") << "CPU 0 1\n0 0 20\n1 20 0\n";
    const json two = place_run(dir, {"pair"}, dir / "two.txt");
    EXPECT_EQ(two["summary"].get<std::string>().rfind("The only placement of a pair of threads on this map is cores 0,1", 0), 0u)
        << two["summary"];
    EXPECT_EQ(two["summary"].get<std::string>().find("median of 1"), std::string::npos);
    const json saved = place_run(dir, {"pair", "--mode", "cas"}, std::string(SURVEY_TEST_DATA) + "/survey_current.json");
    EXPECT_NE(saved["map_machine"].get<std::string>().find("(saved)"), std::string::npos) << saved["map_machine"];

    const std::string file = published("amd-ryzen-9-5950x.csv");
    ASSERT_EQ(run_survey({"place", "group", "--threads", "3", "--from", file, "--json", dir / "g.json", "--quiet"}).status, 0);
    ASSERT_EQ(run_survey({"place", "apart", "--threads", "2", "--from", file, "--json", dir / "a.json", "--quiet"}).status, 0);
    const survey_run_t compared = run_survey({"compare", dir / "g.json", dir / "a.json", "--json", dir / "c.json"});
    ASSERT_EQ(compared.status, 0) << compared.err;
    std::ifstream in(dir / "c.json");
    const json c = json::parse(in);
    const std::string text = c.dump();
    EXPECT_EQ(text.find("\"key\":\"predicted\""), std::string::npos) << "advised figures of two patterns compared";
    EXPECT_EQ(compared.out.find("place group: both advise"), std::string::npos);
    // A pipeline's slowest hop is no group's median pair, though both are ns and lower is better.
    ASSERT_EQ(run_survey({"place", "pipeline", "--threads", "3", "--from", file, "--json", dir / "p.json", "--quiet"}).status, 0);
    ASSERT_EQ(run_survey({"compare", dir / "g.json", dir / "p.json", "--json", dir / "c2.json"}).status, 0);
    std::ifstream in2(dir / "c2.json");
    EXPECT_EQ(json::parse(in2).dump().find("\"key\":\"predicted\""), std::string::npos);
}

// A stored map whose advised pair was far in one repeat: the pair is alone in its group, so only a
// judgement against every placement of the map sees it move.
TEST(place_saved, an_advised_pair_far_in_one_repeat_is_counted_so)
{
    temp_dir_t dir;
    json doc = json::parse(read_text(std::string(SURVEY_TEST_DATA) + "/survey_current.json"));
    json& repeats = doc["studies"]["pairs"]["repeats"];
    ASSERT_EQ(repeats.size(), 3u);
    std::ofstream(dir / "steady.json") << doc.dump();
    const json steady = place_run(dir, {"pair", "--mode", "cas"}, dir / "steady.json");
    ASSERT_EQ(steady["answer"]["cores"], json::array({2, 8}));
    EXPECT_EQ(steady["answer"]["stayed"], 3);
    EXPECT_TRUE(steady["answer"]["holds"].get<bool>());
    for (json& pair : repeats[1]["pairs"]) {
        const int a = pair["a"], b = pair["b"];
        if (std::minmax(a, b) == std::minmax(2, 8))
            pair["min_ns"] = 267.0;
        if (std::minmax(a, b) == std::minmax(0, 2))
            pair["min_ns"] = 20.0;
    }
    std::ofstream(dir / "moved.json") << doc.dump();
    const json moved = place_run(dir, {"pair", "--mode", "cas"}, dir / "moved.json");
    const json& a = moved["answer"];
    EXPECT_EQ(a["cores"], json::array({2, 8})) << "the map's figure still names the pair";
    EXPECT_EQ(a["repeats"], 3);
    EXPECT_EQ(a["stayed"], 2);
    EXPECT_FALSE(a["holds"].get<bool>());
    EXPECT_NE(a["reason"].get<std::string>().find("in 2 of 3 repeats"), std::string::npos) << a["reason"];
    EXPECT_EQ(moved["summary"].get<std::string>().rfind("The map would give", 0), 0u) << moved["summary"];
    const std::string csv = [&] {
        run_survey({"place", "pair", "--mode", "cas", "--from", dir / "moved.json", "--csv", dir / "moved.csv", "--quiet"});
        return read_text(dir / "moved.csv");
    }();
    EXPECT_NE(csv.find(",false,"), std::string::npos) << csv;
}

// Measured now on `cores` cores: the map, then the pattern run on the advised, the worst and the
// scheduler's cores, each round's figure kept beside the prediction.
void check_measured(const char* pattern, int threads, int cores_needed, const std::string& threads_given = "")
{
    temp_dir_t dir;
    const std::vector<int> cores = first_usable_cores(static_cast<size_t>(cores_needed));
    const survey_run_t r =
        run_survey({"place", pattern, "--threads", threads_given.empty() ? std::to_string(threads) : threads_given, "--cores", survey::format_core_list(cores),
                    "--samples", "10", "--round-trips", "20", "--repeats", "2", "--verify-repeats", "3", "--quiet", "--json",
                    dir / "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json p = place_of(dir / "m.json");
    EXPECT_EQ(p["source"], "measured");
    EXPECT_EQ(p["settings"]["cores"], json(cores));
    // What was run reads back into the typed result and writes again unchanged.
    const survey::place_result typed = survey::place_from_json({&p, "place"});
    EXPECT_EQ(to_json(typed).dump(), p.dump());
    ASSERT_TRUE(typed.verified);
    std::vector<std::string> names;
    for (const survey::verified_t& v : *typed.verified)
        names.push_back(v.placement);
    EXPECT_EQ(names, (std::vector<std::string>{"advised", "unpinned", "worst"})) << "in the order the CSV lists them";
    const bool on_lines = std::string(pattern) == "group" || std::string(pattern) == "services";
    EXPECT_EQ(p["mode"], on_lines ? "cas" : "load-store");
    EXPECT_EQ(p["map"]["settings"]["mode"], p["mode"]) << "the map is of the pattern's hand-offs";
    const json& v = p["answer"]["verified"];
    for (const char* placement : {"advised", "worst", "unpinned"}) {
        const json& one = v.at(placement);
        EXPECT_EQ(one["rounds_ns"].size(), one["cores"].size()) << placement;
        EXPECT_GE(one["rounds_ns"].size(), std::string(placement) == "unpinned" ? 0u : 3u) << placement;
        for (const json& c : one["cores"])
            EXPECT_EQ(c.size(), size_t(threads)) << placement;
        // The scheduler may have put two threads on one core in every round: nothing ran then.
        if (!one["rounds_ns"].empty()) {
            EXPECT_EQ(one.contains("fairness"), std::string(pattern) == "group") << placement;
        }
    }
    // Services run service by service, each's cores in turn.
    const auto flat = [](const json& services) {
        json all = json::array();
        for (const json& one : services)
            for (const json& c : one)
                all.push_back(c);
        return all;
    };
    EXPECT_EQ(v["advised"]["cores"][0], on_lines && p["pattern"] == "services" ? flat(p["answer"]["services"]) : p["answer"]["cores"]);
    EXPECT_EQ(v["worst"]["cores"][0],
              p["pattern"] == "services" ? flat(p["answer"]["worst_services"]) : p["answer"]["worst_cores"]);
    if (std::string(pattern) == "group") {
        EXPECT_NE(v["advised"]["note"].get<std::string>().find("(cas_line)"), std::string::npos) << v;
    }
    EXPECT_NE(r.out.find("Run here, interleaved"), std::string::npos) << r.out;
    // The check in its own unit, beside the map's figure and in the summary.
    const std::string unit = std::string(pattern) == "pair" ? "ns one way" : on_lines ? "ns per operation" : "ns per item";
    EXPECT_EQ(v["advised"]["unit"], unit);
    EXPECT_NE(r.out.find("run here: " + unit), std::string::npos) << r.out;
    if (!v["worst"]["rounds_ns"].empty()) {
        EXPECT_NE(p["summary"].get<std::string>().find("Run here, the advised cores took"), std::string::npos) << p["summary"];
    }
}

TEST(place_measured, a_pair_runs_on_the_advised_worst_and_unpinned_cores)
{
    NEED_USABLE_CORES(2);
    check_measured("pair", 2, std::min(3, usable_cores()));
}

// A chain runs as a chain: its stages in the advised order, in ns per item.
TEST(place_measured, a_pipeline_runs_its_chain_on_the_advised_worst_and_unpinned_cores)
{
    NEED_USABLE_CORES(4);
    check_measured("pipeline", 3, 4);
}

// Services run all at once, each on a line of its own, dealt out as each placement has them.
TEST(place_measured, services_run_together_on_the_advised_worst_and_unpinned_cores)
{
    NEED_USABLE_CORES(5);
    check_measured("services", 4, 5, "2,2");
}

TEST(place_measured, a_group_runs_the_steady_kernel_on_the_advised_worst_and_unpinned_cores)
{
    NEED_USABLE_CORES(4);
    check_measured("group", 3, 4);
}

}  // namespace

namespace {

// A stop while the map is measured: what was measured is written, marked incomplete, and the
// answer is no advice.
TEST(place_measured, a_stop_keeps_the_map_and_gives_no_pick_as_fact)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    const std::vector<int> cores = first_usable_cores(static_cast<size_t>(std::min(3, usable_cores())));
    const survey_run_t r = run_survey({"place", "pair", "--cores", survey::format_core_list(cores), "--samples", "20000", "--round-trips",
                                       "1000", "--quiet", "--json", dir / "s.json"},
                                      nullptr, 1.5, 60);
    ASSERT_EQ(r.status, 130) << r.err;
    const json p = place_of(dir / "s.json");
    EXPECT_FALSE(p["complete"].get<bool>());
    EXPECT_FALSE(p["map"]["complete"].get<bool>());
    ASSERT_TRUE(p["answer"].is_object()) << p.dump();
    EXPECT_FALSE(p["answer"]["holds"].get<bool>());
    EXPECT_NE(p["answer"]["reason"].get<std::string>().find("the map is incomplete"), std::string::npos);
}

}  // namespace
