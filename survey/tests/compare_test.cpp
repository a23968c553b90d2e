#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "compare.h"
#include "document.h"
#include "pairs_result.h"
#include "files.h"
#include "survey_error.h"
#include "run_survey.h"
#include "test_files.h"
#include "typed.h"

using namespace survey;

using nlohmann::json;

static const std::string file_a = std::string(SURVEY_TEST_DATA) + "/compare_a.json";
static const std::string file_b = std::string(SURVEY_TEST_DATA) + "/compare_b.json";

// Documents as the program compares them: each study read strictly through its typed reader.
static json compared(const json& a, const json& b, const std::string& name_a, const std::string& name_b,
                     const compare_options_t& options = {})
{
    return compare_documents(typed_document(a), typed_document(b), name_a, name_b, options);
}

// Splits at newlines. Blank lines inside the text are kept, but a final newline adds no empty last
// line: "a\n\nb\n" gives "a", "" and "b".
static std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        // Without a further newline find gives npos. The minimum turns that into the end of the
        // text, so the last line is still taken and `at` then steps past the size and ends the
        // loop.
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Returns the first row with this key, or null if there is none. The pointer leads into `study`,
// so the comparison it belongs to must outlive it. A study without "rows" must not be passed,
// because the const operator[] of nlohmann requires the key to exist.
static const json* row_of(const json& study, const std::string& key)
{
    for (const json& r : study["rows"])
        if (r["key"] == key)
            return &r;
    return nullptr;
}

// Returns the first line that contains `part`, without its newline, or an empty string if there is
// none. Several labels share words, so the order of the lines decides which one a short `part`
// finds.
static std::string line_with(const std::string& text, const std::string& part)
{
    size_t at = text.find(part);
    if (at == std::string::npos)
        return "";
    // On the first line there is no newline before `at`; rfind then gives npos, and adding 1 wraps
    // it to 0, the start of the text.
    size_t begin = text.rfind('\n', at) + 1;
    // On a last line without a newline the count becomes very large, and substr cuts it off at the
    // end of the text.
    return text.substr(begin, text.find('\n', at) - begin);
}

TEST(compare, matches_the_figures_of_the_common_studies_by_key)
{
    // The last two arguments are names for display. They come back as "a" and "b" in the result
    // and need not be the paths that were read.
    const json c = compare_documents(read_document(file_a), read_document(file_b), "a.json", "b.json");
    EXPECT_EQ(c["a"], "a.json");
    EXPECT_EQ(c["b"], "b.json");
    // pairs is only in A, hooks only in B: neither has a counterpart to compare with.
    ASSERT_EQ(c["studies"].size(), 1u);
    const json& s = c["studies"][0];
    EXPECT_EQ(s["study"], "contention");
    EXPECT_EQ(s["rows"].size(), 4u);
    EXPECT_EQ(s["only_in_a"], json({"atomic_add_line/1/3"}));
    EXPECT_EQ(s["only_in_b"], json({"atomic_add_line/4096/3"}));

    // `fault` holds the reason for the expected verdict and is printed when that verdict is wrong.
    struct expected_row {
        const char* key;
        double ratio;
        bool beyond;
        const char* fault;
    };
    const expected_row rows[] = {
        {"writer/1/1", 1.5, true, "B's range 14-16 lies above A's 9-11"},
        {"writer/1/2", 1.05, false, "ranges 18-22 and 19-23 overlap"},
        {"cas_line/1/1", 0.5, true, "B's range 19-21 lies below A's 39-41"},
        {"cas_line/1/2", 1.4, false, "ranges 4-6 and 6-8 touch at 6: they overlap"},
    };
    // The ratio is B's median over A's, as in 15 / 10 = 1.5. It does not settle `beyond_spread`,
    // which depends on the ranges: 1.4 stays within because 4-6 and 6-8 share the 6, while 1.5 is
    // beyond because B's 14 lies above A's 11.
    for (const expected_row& e : rows) {
        const json* r = row_of(s, e.key);
        // Must be an ASSERT, since the next lines dereference the pointer.
        ASSERT_NE(r, nullptr) << e.key;
        EXPECT_DOUBLE_EQ((*r)["ratio"].get<double>(), e.ratio) << e.key;
        EXPECT_EQ((*r)["beyond_spread"], e.beyond) << e.fault;
        EXPECT_EQ((*r)["unit"], "ns/op");
    }
    const json* first = row_of(s, "writer/1/1");
    // The whole object is compared, so an additional field would fail here. Numbers compare by
    // value in nlohmann, so 10 and 10.0 are equal.
    EXPECT_EQ((*first)["a"], json({{"median", 10}, {"min", 9}, {"max", 11}}));
    EXPECT_EQ((*first)["b"], json({{"median", 15}, {"min", 14}, {"max", 16}}));
    EXPECT_EQ((*first)["label"], "plain stores, 1 byte, 1 writer");
}

TEST(compare, the_table_marks_differences_beyond_both_spreads_and_says_which_is_better)
{
    const std::string whole =
        compare_text(compare_documents(read_document(file_a), read_document(file_b), "a.json", "b.json"), false);
    EXPECT_NE(whole.find("A: a.json\nB: b.json\n"), std::string::npos) << whole;
    // The full table comes after the summary; the lines below are its rows.
    ASSERT_NE(whole.find("\nEvery figure:\n"), std::string::npos) << whole;
    // The summary above the table names the same labels under its largest changes. Without this
    // cut line_with would find those lines first instead of the table's rows.
    const std::string text = whole.substr(whole.find("\nEvery figure:\n"));
    // "1 byte, 1 writer" is also part of the CAS row's label. This finds the plain stores row
    // because that one comes first in the table.
    EXPECT_NE(line_with(text, "1 byte, 1 writer").find("1.50  * B worse"), std::string::npos) << text;
    EXPECT_NE(line_with(text, "CAS loop, 1 byte, 1 writer").find("0.50  * B better"), std::string::npos) << text;
    EXPECT_EQ(line_with(text, "1 byte, 2 writers").find('*'), std::string::npos) << text;
    EXPECT_EQ(line_with(text, "CAS loop, 1 byte, 2 writers").find('*'), std::string::npos) << text;
    EXPECT_NE(text.find("only in A: atomic_add_line/1/3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("only in B: atomic_add_line/4096/3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("*: the ranges [min, max] of A and B do not overlap"), std::string::npos) << text;
    // Columns line up: the ratio ends at the same place on every row.
    const size_t at = line_with(text, "1 byte, 1 writer").find("1.50") + 4;
    // `at` is where 1.50 ends, so the four characters before it must be this row's ratio. A column
    // shifted by one place would cut 1.05 in the wrong spot and fail.
    EXPECT_EQ(line_with(text, "1 byte, 2 writers").substr(at - 4, 4), "1.05") << text;
}

TEST(compare, notes_what_makes_the_comparison_unfair)
{
    const json c = compare_documents(read_document(file_a), read_document(file_b), "a.json", "b.json");
    // Notes about the documents as a whole stand at the top level, those about settings within
    // their study. Both lists are compared entire and in order, so a superfluous note fails as
    // much as a lacking one.
    EXPECT_EQ(c["notes"], json({"B is incomplete: the survey was stopped before it finished",
                                "only A holds pairs: not compared", "only B holds hooks: not compared"}));
    // Settings key by key: cores and repeats differ, sizes only B records; seeds, the instrument's
    // path and settings alike are no matter.
    EXPECT_EQ(c["studies"][0]["notes"], json({"settings differ: cores is 0-3 in A, 0-7 in B",
                                              "settings differ: repeats is 5 in A, 3 in B",
                                              "settings differ: sizes is not recorded in A, [1,4096] in B"}));
    const std::string text = compare_text(c, false);
    EXPECT_NE(text.find("\nnote: B is incomplete"), std::string::npos) << text;
    // The note has to come directly under the study's name, which is why the searched text runs
    // across the line break.
    EXPECT_NE(text.find("contention\nnote: settings differ: cores is 0-3 in A, 0-7 in B\n"), std::string::npos) << text;
}

// A condition recorded as absent reads "none", not a blank between two words.
TEST(compare, a_condition_recorded_as_absent_reads_none)
{
    json a = read_document(file_a).json;
    json b = read_document(file_b).json;
    b["conditions"] = a["conditions"];
    a["conditions"]["hypervisor"] = "";
    b["conditions"]["hypervisor"] = "KVM";
    const std::string text = compare_text(compared(a, b, "a.json", "b.json"), false);
    EXPECT_NE(text.find("  the hypervisor: none in A, KVM in B\n"), std::string::npos) << text;
}

// The first line counts, then the largest changes by name, then the conditions that differ, busy
// cores first: a reader who stops after a few lines knows what changed and whether to trust it.
TEST(compare, opens_with_the_counts_the_largest_changes_and_the_busy_cores)
{
    json a = read_document(file_a).json;
    json b = read_document(file_b).json;
    b["conditions"] = a["conditions"];  // one machine, so no word on machines comes first
    // Busy cores outside the contention study's cores (0-7 in B) leave its figures as they are.
    b["conditions"]["other_work"] = {{{"core", 0}, {"share", 0.02}}, {{"core", 8}, {"share", 0.96}},
                                     {{"core", 9}, {"share", 0.93}}};
    const json c = compared(a, b, "a.json", "b.json");
    // writer/1/1 got worse (10 -> 15), cas_line/1/1 better (40 -> 20), two rows overlap.
    EXPECT_EQ(c["counts"], json({{"worse", 1}, {"better", 1}, {"changed", 0}, {"within", 2}, {"suspect", 0}}));
    ASSERT_EQ(c["largest"].size(), 2u);
    EXPECT_EQ(c["largest"][0]["key"], "cas_line/1/1") << "twice as fast is a larger change than 1.5 times slower";
    EXPECT_DOUBLE_EQ(c["largest"][0]["factor"].get<double>(), 2);
    EXPECT_EQ(c["largest"][1]["key"], "writer/1/1");
    const std::string text = compare_text(c, false);
    EXPECT_EQ(text.substr(0, text.find('\n')), "1 figure worse, 1 better, 2 within their ranges") << text;
    const size_t largest = text.find("Largest changes:\n  contention: CAS loop, 1 byte, 1 writer: ");
    const size_t conditions = text.find("Conditions that differ:\n  other work: in A not sampled; in B cores 8,9 were "
                                        "busy with other work (8: 96%, 9: 93% of the time)");
    const size_t table = text.find("Every figure:");
    EXPECT_NE(largest, std::string::npos) << text;
    EXPECT_NE(conditions, std::string::npos) << text;
    EXPECT_TRUE(largest < conditions && conditions < table) << text;
    EXPECT_NE(text.find("their figures are suspect"), std::string::npos) << text;

    // Without busy cores on either side other work is no condition that differs.
    b["conditions"]["other_work"] = {{{"core", 2}, {"share", 0.1}}};
    EXPECT_EQ(compare_text(compared(a, b, "a.json", "b.json"), false).find("other work:"), std::string::npos);
}

// Every row counted once, under its own change: distinct counts, so that counts given to the
// wrong change or a row counted twice show.
TEST(compare, counts_each_figure_once_under_the_way_it_changed)
{
    json a = read_document(file_a).json;
    json b = read_document(file_b).json;
    const auto add = [&](const char* key, json in_a, json in_b, const char* better) {
        for (auto [doc, spread] : {std::pair{&a, in_a}, std::pair{&b, in_b}})
            (*doc)["studies"]["contention"]["figures"].push_back({{"key", key}, {"label", key}, {"unit", "ns/op"},
                                                                  {"median", spread[0]}, {"min", spread[1]},
                                                                  {"max", spread[2]}, {"better", better}});
    };
    // Beside the fixture's 1 worse, 1 better and 2 within: 2 more worse (either way being
    // better), 1 more better, and 2 more within.
    add("worse_lower", {1, 1, 1}, {3, 3, 3}, "lower");
    add("worse_higher", {9, 8, 10}, {5, 4, 6}, "higher");
    add("better_higher", {1, 1, 1}, {2, 2, 2}, "higher");
    add("within_lower", {1, 1, 2}, {2, 2, 3}, "lower");
    add("within_higher", {5, 4, 6}, {5, 5, 5}, "higher");
    const json c = compared(a, b, "a.json", "b.json");
    EXPECT_EQ(c["counts"], json({{"worse", 3}, {"better", 2}, {"changed", 0}, {"within", 4}, {"suspect", 0}}));
    // The summary line follows the lines that say the two are different machines.
    const std::string text = compare_text(c, false);
    const std::vector<std::string> lines = lines_of(text);
    const auto summary = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find(" worse, ") != std::string::npos; });
    ASSERT_NE(summary, lines.end()) << text;
    EXPECT_EQ(*summary, "3 figures worse, 2 better, 4 within their ranges") << text;
}

TEST(compare, notes_each_setting_that_differs_and_a_study_cut_short)
{
    const json a = read_document(file_a).json;
    const json b_file = read_document(file_b).json;
    auto b_with = [&](auto change) {
        json d = b_file;
        change(d);
        return d;
    };
    // B's pairs study: A's with one change.
    auto pairs_with = [&](auto change) {
        return b_with([&](json& d) {
            d["studies"]["pairs"] = a["studies"]["pairs"];
            change(d["studies"]["pairs"]);
        });
    };
    struct note_case {
        const char* fault;
        json b;
        const char* study;
        json notes;  // of that study, all of them
    };
    // What the hand-made contention studies differ in already.
    const json base = {"settings differ: cores is 0-3 in A, 0-7 in B", "settings differ: repeats is 5 in A, 3 in B",
                       "settings differ: sizes is not recorded in A, [1,4096] in B"};
    auto plus = [&](std::vector<std::string> extra) {
        json notes = base;
        for (const std::string& n : extra)
            notes.push_back(n);
        return notes;
    };
    const note_case cases[] = {
        {"a mode that differs goes unsaid", pairs_with([](json& p) { p["settings"]["mode"] = "load-store"; }), "pairs",
         {"settings differ: mode is cas in A, load-store in B"}},
        {"seeds alone make a note", pairs_with([](json& p) { p["settings"]["seed"] = 2; }), "pairs", json::array()},
        {"a study cut short goes unsaid", pairs_with([](json& p) { p["complete"] = false; }), "pairs",
         {"the study in B is incomplete: it was stopped before every run was done"}},
        {"a nested setting is not named by its path",
         b_with([](json& d) {
             d["studies"]["contention"]["settings"]["placement"]["first"] = 2;
             d["studies"]["contention"]["settings"]["placement"]["cores"] = {2, 3, 4, 5};
         }),
         "contention",
         plus({"settings differ: placement.cores is 0-3 in A, 2-5 in B",
               "settings differ: placement.first is 0 in A, 2 in B"})},
        {"a target that differs goes unsaid", b_with([](json& d) { d["studies"]["contention"]["settings"]["target_ms"] = 2; }),
         "contention", plus({"settings differ: target_ms is 20 in A, 2 in B"})},
    };
    for (const note_case& c : cases) {
        const json comparison = compared(a, c.b, "a.json", "b.json");
        const json* study = nullptr;
        for (const json& s : comparison["studies"])
            if (s["study"] == c.study)
                study = &s;
        ASSERT_NE(study, nullptr) << c.fault;
        json sorted_notes = (*study)["notes"], expected = c.notes;
        std::sort(sorted_notes.begin(), sorted_notes.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted_notes, expected) << c.fault;
    }
    // A complete survey against itself: nothing to note.
    const json same = compared(a, a, "a.json", "a.json");
    EXPECT_TRUE(same["notes"].empty()) << same["notes"];
    for (const json& s : same["studies"])
        EXPECT_TRUE(s["notes"].empty()) << s["study"] << ": " << s["notes"];
}

TEST(compare, refuses_documents_it_cannot_compare)
{
    const json a = read_document(file_a).json;
    auto changed = [&](auto change) {
        json d = a;
        change(d);
        return d;
    };
    struct bad_case {
        const char* fault;
        json b;
        const char* message;
    };
    const bad_case cases[] = {
        {"another schema", changed([](json& d) { d["schema"] = "other-tool"; }), "another schema"},
        {"no schema", changed([](json& d) { d.erase("schema"); }), "no schema"},
        {"a later version", changed([](json& d) { d["schema_version"] = 3; }), "schema version 3"},
        {"an earlier version", changed([](json& d) { d["schema_version"] = 0; }), "schema version 0"},
        {"no version", changed([](json& d) { d.erase("schema_version"); }), "schema version"},
        {"no study in common",
         changed([](json& d) {
             d["studies"] = {{"hooks", {{"study", "hooks"}, {"complete", true}, {"figures", json::array()}}}};
         }),
         "no study in common"},
        // A file may hold a figure that measured nothing (null); the reader takes it, compare cannot.
        {"a figure without numbers", changed([](json& d) { d["studies"]["contention"]["figures"][1]["median"] = nullptr; }),
         "figure 2 lacks"},
        {"a key given twice",
         changed([](json& d) { d["studies"]["contention"]["figures"][1]["key"] = "writer/1/1"; }), "appears twice"},
    };
    for (const bad_case& c : cases)
        for (bool b_is_bad : {true, false}) {
            try {
                if (b_is_bad)
                    compared(a, c.b, "a.json", "b.json");
                else
                    compared(c.b, a, "b.json", "a.json");
                ADD_FAILURE() << c.fault << ": not refused";
            } catch (const survey_error& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << ": " << message;
                EXPECT_NE(message.find("b.json"), std::string::npos) << c.fault << ": names the file: " << message;
            }
        }
}

// --out DIR keeps the comparison as the JSON that --json writes and the text it prints.
TEST(compare, out_writes_the_comparison_into_a_folder)
{
    temp_dir_t dir;
    const survey_run_t r =
        run_survey({"compare", file_a, file_b, "--out", dir / "cmp", "--json", dir / "c.json", "--no-color"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(dir / "cmp/compare.txt"), r.out);
    EXPECT_EQ(read_text(dir / "cmp/compare.json"), read_text(dir / "c.json"));
}

TEST(compare, the_command_prints_the_table_or_one_refusal)
{
    const survey_run_t table = run_survey({"compare", "--no-color", file_a, file_b});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("* B worse"), std::string::npos) << table.out;

    // B holds only a study that A lacks.
    json b = read_document(file_b).json;
    b["studies"].erase("contention");
    temp_dir_t dir;
    const std::string path = dir / "b.json";
    std::ofstream(path) << b.dump();
    const survey_run_t r = run_survey({"compare", "--no-color", file_a, path});
    const std::string out = r.out + r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(out.find("no study in common"), std::string::npos) << out;
    EXPECT_EQ(out.find("B/A"), std::string::npos) << "nothing compared: " << out;
}

// ---- Two machines, doubtful figures, the largest changes, long lists

// A pairs study over CPUs 0 .. cpus-1 on a machine named `model`: CPUs 2k and 2k+1 are siblings at
// `near` ns, every other pair at `far`; each figure spread by 2% either way.
static json pairs_document(const std::string& model, int cpus, double near, double far)
{
    pairs_result r;
    r.common.study = "pairs";
    pairs_matrix_t matrix;
    pairs_level_t level;
    level.kind = "siblings";
    for (int a = 0; a < cpus; ++a)
        matrix.cores.push_back(a);
    matrix.figure_ns = empty_matrix(matrix.cores);
    for (int a = 0; a < cpus; ++a) {
        for (int b = a + 1; b < cpus; ++b) {
            const double v = a / 2 == b / 2 ? near : far;
            set_pair(matrix.figure_ns, a, b, v);
            r.common.figures.push_back({std::to_string(a) + "-" + std::to_string(b), "pair", "ns", {v, 0.98 * v, 1.02 * v}, "lower"});
        }
        if (a % 2 == 0)
            level.groups.push_back({a, a + 1});
    }
    level.near_ns = {{0.98 * near, 1.02 * near}};
    level.far_ns = {{0.98 * far, 1.02 * far}};
    level.near_pairs = cpus / 2;
    level.far_pairs = cpus * (cpus - 2) / 2;
    r.settings.cores = matrix.cores;
    r.common.settings = to_json(r.settings);
    r.matrix = matrix;
    r.groups = pairs_groups_t{};
    r.groups->levels = {level};
    return {{"schema", "zarnith-survey"},
            {"schema_version", 1},
            {"complete", true},
            {"conditions", {{"cpu_model", model}, {"online", matrix.cores}, {"allowed", matrix.cores}}},
            {"studies", {{"pairs", to_json(r)}}}};
}

TEST(compare, across_two_machines_pairs_are_left_out_and_levels_stand_side_by_side)
{
    const json a = pairs_document("alpha", 8, 10, 100), b = pairs_document("beta", 4, 20, 100);
    const json c = compared(a, b, "a", "b");
    EXPECT_FALSE(c["machines"]["same"].get<bool>());
    EXPECT_EQ(c["machines"]["differences"], json({"the processor alpha in A, beta in B", "8 CPUs in A, 4 in B"}));
    const json& pairs = c["studies"][0];
    EXPECT_TRUE(pairs["rows"].empty()) << "CPU 1 of one machine is no relation of CPU 1 of another";
    EXPECT_TRUE(pairs["only_in_a"].empty());
    EXPECT_EQ(pairs["pairs_left_out"], json({{"a", 28}, {"b", 6}}));
    // The siblings' level of each, by kind: inside twice as slow, between alike.
    ASSERT_EQ(c["levels"]["matched_by"], "kind");
    ASSERT_EQ(c["levels"]["levels"].size(), 1u);
    const json& level = c["levels"]["levels"][0];
    EXPECT_EQ(level["near_a"], json({9.8, 10.2}));
    EXPECT_EQ(level["near_b"], json({19.6, 20.4}));
    EXPECT_EQ(level["near_difference"], "B 2.00 times slower");
    EXPECT_EQ(level["far_difference"], "no difference measured (the ranges overlap)");

    const std::vector<std::string> lines = lines_of(compare_text(c, false));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "A and B are different machines (the processor alpha in A, beta in B; 8 CPUs in A, 4 in B).");
    EXPECT_NE(lines[1].find("the pair-by-pair figures (28 in A, 6 in B) are left out (--by-cpu-number"), std::string::npos)
        << lines[1];

    // Asked for, the pairs both hold are compared by number all the same.
    const json by_number = compared(a, b, "a", "b", {.pairs_by_cpu_number = true});
    EXPECT_EQ(by_number["studies"][0]["rows"].size(), 6u);
    EXPECT_EQ(by_number["studies"][0]["only_in_a"].size(), 22u);

    // One machine measured twice keeps its pair rows, and its levels by core number.
    const json again = compared(a, pairs_document("alpha", 8, 20, 100), "a", "b");
    EXPECT_TRUE(again["machines"]["same"].get<bool>());
    EXPECT_EQ(again["studies"][0]["rows"].size(), 28u);
    EXPECT_TRUE(again["levels"].contains("cores"));
    EXPECT_EQ(compare_text(again, false).rfind("4 figures worse", 0), 0u);
}

// Builds the wording expected in the summary, with the singular for a count of one.
static std::string counted_suspect(size_t n)
{
    return std::to_string(n) + (n == 1 ? " figure" : " figures") + " suspect (flagged in A or B)";
}

// A flag casts doubt on a figure: within both ranges it is suspect, neither better nor worse;
// beyond them it is a difference all the same, counted and listed with its flag beside it.
TEST(compare, a_figure_flagged_in_either_is_marked_and_a_difference_beyond_both_ranges_still_shows)
{
    json a = read_document(file_a).json, b_file = read_document(file_b).json;
    b_file["conditions"] = a["conditions"];
    auto flagged = [](const char* kind, const char* text) { return json::array({{{"kind", kind}, {"text", text}}}); };
    struct suspect_case {
        const char* fault;
        json a_flags, b_flags, b_work;
        std::vector<std::string> suspect;  // keys
        const char* why;                   // of the first
        int flagged_changes;               // of them, beyond both ranges
    };
    const suspect_case cases[] = {
        {"writers that did not all run", json::array(),
         flagged("not_all_running", "writer/1/1: all writers ran during only 68% of the window"), nullptr,
         {"writer/1/1"}, "B: writers not all running", 1},
        {"a point unstable in A", flagged("unstable", "cas_line/1/1: repeats spread by 14% (39 to 41 ns/op)"),
         json::array(), nullptr, {"cas_line/1/1"}, "A: unstable over its repeats", 1},
        {"a flag that casts no doubt", flagged("placement", "cas_line/1/1: from 2 writers on"), json::array(), nullptr,
         {}, "", 0},
        {"a busy core among the study's", json::array(), json::array(), {{{"core", 2}, {"share", 0.9}}},
         {"writer/1/1", "writer/1/2", "cas_line/1/1", "cas_line/1/2"}, "B: busy cores", 2},
    };
    for (const suspect_case& t : cases) {
        json da = a, db = b_file;
        da["studies"]["contention"]["flags"] = t.a_flags;
        db["studies"]["contention"]["flags"] = t.b_flags;
        if (!t.b_work.is_null())
            db["conditions"]["other_work"] = t.b_work;
        const json c = compared(da, db, "a", "b");
        std::vector<std::string> suspect;
        for (const json& r : c["studies"][0]["rows"])
            if (r.contains("suspect"))
                suspect.push_back(r["key"]);
        EXPECT_EQ(suspect, t.suspect) << t.fault;
        EXPECT_EQ(c["flagged_changes"], t.flagged_changes) << t.fault;
        EXPECT_EQ(c["counts"]["suspect"], t.suspect.size() - t.flagged_changes) << t.fault;
        // Each flagged row: a difference beyond both ranges is counted as one and listed among the
        // largest with its flag; one within them is in no list of changes.
        const std::string text = compare_text(c, false);
        const std::string every = text.substr(text.find("Every figure:"));
        for (const std::string& key : suspect) {
            const json& row = *row_of(c["studies"][0], key);
            const auto in_largest = std::find_if(c["largest"].begin(), c["largest"].end(),
                                                 [&](const json& r) { return r["key"] == key; });
            const std::string line = line_with(every, row["label"]);
            if (row["beyond_spread"].get<bool>()) {
                ASSERT_NE(in_largest, c["largest"].end()) << t.fault << ": " << key;
                EXPECT_EQ((*in_largest)["suspect"], row["suspect"]) << t.fault;
                EXPECT_NE(line.find("? flagged, " + row["suspect"].get<std::string>()), std::string::npos) << line;
                EXPECT_EQ(line.find("* B "), line.find("*")) << "marked as a difference: " << line;
            } else {
                EXPECT_EQ(in_largest, c["largest"].end()) << t.fault << ": " << key;
                EXPECT_NE(line.find("? suspect, " + row["suspect"].get<std::string>()), std::string::npos) << line;
            }
        }
        if (t.suspect.empty())
            continue;
        EXPECT_EQ((*row_of(c["studies"][0], t.suspect[0]))["suspect"], t.why) << t.fault;
        const size_t within = t.suspect.size() - t.flagged_changes;
        if (within > 0) {
            EXPECT_NE(text.find(counted_suspect(within)), std::string::npos) << t.fault << "\n" << text;
        }
        EXPECT_EQ(text.find("No figure changed"), std::string::npos) << t.fault << "\n" << text;
    }
}

// A pair figure is in doubt where one of its two cores was busy; every one where the cores moved.
TEST(compare, pair_figures_are_suspect_by_their_own_cores_or_all_where_the_cores_moved)
{
    const json a = pairs_document("alpha", 8, 10, 100);
    json busy = pairs_document("alpha", 8, 20, 100);
    busy["conditions"]["other_work"] = {{{"core", 3}, {"share", 0.5}}, {{"core", 4}, {"share", 0.05}}};
    const json c = compared(a, busy, "a", "b");
    for (const json& r : c["studies"][0]["rows"]) {
        const std::string key = r["key"];
        const bool on_3 = key.starts_with("3-") || key.ends_with("-3");
        EXPECT_EQ(r.contains("suspect"), on_3) << key;
    }
    // The siblings 0-1, 2-3, 4-5 and 6-7 doubled: 2-3 on the busy core is worse all the same, and flagged.
    EXPECT_EQ(c["counts"]["suspect"], 6);
    EXPECT_EQ(c["counts"]["worse"], 4);
    EXPECT_EQ(c["flagged_changes"], 1);
    EXPECT_EQ((*row_of(c["studies"][0], "2-3"))["suspect"], "B: busy cores");
    // A key that only looks like a pair is no pair of cores, and no reason to fail.
    json odd = busy;
    odd["studies"]["pairs"]["figures"][0]["key"] = "99999999999-1";
    EXPECT_NO_THROW(compared(a, odd, "a", "b"));

    json moved = pairs_document("alpha", 8, 20, 100);
    moved["studies"]["pairs"]["flags"] = {{{"kind", "moving_cores"}, {"text", "The cores seem to move"}}};
    const json m = compared(a, moved, "a", "b");
    EXPECT_EQ(m["counts"]["suspect"], 24);
    EXPECT_EQ(m["flagged_changes"], 4);
    EXPECT_EQ(m["largest"].size(), 4u) << "the four siblings that doubled, each with its flag";
    EXPECT_EQ(m["studies"][0]["rows"][0]["suspect"], "B: cores moved under the measurement");

    // An unstable pair is named by its two cores, whatever its sentence begins with.
    json unstable = pairs_document("alpha", 8, 20, 100);
    unstable["studies"]["pairs"]["flags"] = {
        {{"kind", "unstable_pair"}, {"text", "cores 2 and 6 changed by 30% between repeats"}, {"a", 2}, {"b", 6}}};
    const json u = compared(a, unstable, "a", "b");
    EXPECT_EQ(u["counts"]["suspect"], 1);
    EXPECT_EQ((*row_of(u["studies"][0], "2-6"))["suspect"], "B: unstable over its repeats");
}

// Two studies of fabricated figures: `changes` contention figures far apart, one sharing figure
// somewhat apart.
static json changed_document(int changes, bool after)
{
    json doc = read_document(file_a).json;
    doc["studies"].erase("pairs");
    json figures = json::array();
    for (int i = 0; i < changes; ++i) {
        const double v = after ? 10.0 * (i + 5) : 10;
        figures.push_back({{"key", "k" + std::to_string(i)}, {"label", "figure " + std::to_string(i)}, {"unit", "ns"},
                           {"median", v}, {"min", 0.99 * v}, {"max", 1.01 * v}, {"better", "lower"}});
    }
    doc["studies"]["contention"]["figures"] = figures;
    doc["studies"]["sharing"] = {{"study", "sharing"}, {"complete", true}, {"settings", {{"cores", {0, 1, 2, 3}}}}};
    // Medians 3x apart, but their ranges nearly touch; and medians 2x apart with narrow ranges.
    doc["studies"]["sharing"]["figures"] = {
        {{"key", "wide"}, {"label", "wide"}, {"unit", "ns"}, {"median", after ? 30 : 10}, {"min", after ? 3 : 1},
         {"max", after ? 31 : 2.9}, {"better", "lower"}},
        {{"key", "narrow"}, {"label", "narrow"}, {"unit", "ns"}, {"median", after ? 20 : 10}, {"min", after ? 19.5 : 9.9},
         {"max", after ? 20.5 : 10.1}, {"better", "lower"}}};
    return doc;
}

TEST(compare, the_largest_changes_are_the_farthest_apart_and_reach_every_study)
{
    const json c = compared(changed_document(12, false), changed_document(12, true), "a", "b");
    ASSERT_EQ(c["largest"].size(), 8u);
    std::vector<std::string> keys;
    for (const json& r : c["largest"])
        keys.push_back(r["study"].get<std::string>() + ":" + r["key"].get<std::string>());
    // The sharing figures stand among twelve larger contention changes, the narrow one above the
    // wide one: its ranges lie 1.93 times apart, the wide one's 1.03.
    const auto narrow = std::find(keys.begin(), keys.end(), "sharing:narrow");
    const auto wide = std::find(keys.begin(), keys.end(), "sharing:wide");
    ASSERT_NE(narrow, keys.end()) << testing::PrintToString(keys);
    ASSERT_NE(wide, keys.end()) << testing::PrintToString(keys);
    EXPECT_LT(narrow, wide);
    EXPECT_EQ(keys[0], "contention:k11");
    for (size_t i = 1; i < c["largest"].size(); ++i)
        EXPECT_GE(c["largest"][i - 1]["gap"].get<double>(), c["largest"][i]["gap"].get<double>()) << i;
}

TEST(compare, long_lists_of_keys_are_counted_not_printed)
{
    json a = changed_document(40, false), b = changed_document(40, true);
    b["studies"]["contention"]["figures"] = json::array();
    const std::string text = compare_text(compared(a, b, "a", "b"), false);
    EXPECT_NE(text.find("\n40 figures only in A (k0, k1, k2 ...)\n"), std::string::npos) << text;

    // Pairs a smaller machine lacks, by number.
    json fewer = pairs_document("alpha", 64, 10, 100);
    fewer["studies"]["pairs"]["figures"].erase(fewer["studies"]["pairs"]["figures"].begin() + 10,
                                               fewer["studies"]["pairs"]["figures"].end());
    const std::string by_number = compare_text(compared(pairs_document("alpha", 64, 10, 100), fewer, "a", "b"), false);
    EXPECT_NE(by_number.find("\n2,006 pairs only in A (0-11, 0-12, 0-13 ...)\n"), std::string::npos) << by_number;
    for (const std::string& line : lines_of(by_number))
        EXPECT_LE(line.size(), 300u) << line;
}

// A 256-CPU server's imported matrix against a small measured survey: the first lines say the
// machines differ, the levels stand side by side, and no line runs on.
TEST(compare, a_big_imported_server_against_a_small_measured_survey_reads_in_short_lines)
{
    temp_dir_t dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import reads it.
    std::ofstream(dir / "server.csv") << server_matrix_csv(2, 64);
    const survey_run_t imported = run_survey({"import", dir / "server.csv", "--name", "server", "--json", dir / "server.json"});
    // Must stop the test on failure, because the comparison below reads the JSON file that this
    // import writes.
    ASSERT_EQ(imported.status, 0) << imported.err;
    const survey_run_t r =
        run_survey({"compare", "--no-color", dir / "server.json", std::string(SURVEY_TEST_DATA) + "/survey_small.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("A and B are different machines (imported in A, measured in B; ", 0), 0u) << lines[0];
    // An imported study keeps its pairs in its matrix, so no pair figure is listed as left out.
    EXPECT_EQ(lines[1].rfind("Their CPU numbers are unrelated: ", 0), 0u) << lines[1];
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 1000u) << line.substr(0, 200) << "...";
    // Both of the server's levels with the small machine's pairs beside them.
    EXPECT_NE(r.out.find("A's level 1 (siblings; 128 groups of 2 CPUs): inside 8"), std::string::npos) << r.out;
    // Where B has no level to match, the range of all its pairs is given in its place.
    EXPECT_NE(r.out.find("; B has no such level (its pairs 39.4-114.7 ns)"), std::string::npos) << r.out;
}

namespace {

bool has_control_bytes(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\n') || u == 0x7f;
    });
}

}  // namespace

TEST(compare, text_from_a_file_reaches_the_terminal_escaped)
{
    temp_dir_t dir;
    json a = json::parse(read_text(data_file("compare_a.json")));
    json b = json::parse(read_text(data_file("compare_b.json")));
    const std::string hostile = "\x1b[2J\r\x07\xc2\x9b\xe2\x80\xae";
    for (json* d : {&a, &b})
        for (auto& [name, study] : (*d)["studies"].items()) {
            for (json& f : study["figures"]) {
                f["label"] = hostile + "label";
                f["unit"] = hostile;
            }
            study["settings"]["key" + hostile] = hostile + (d == &a ? "a" : "b");
        }
    a["studies"]["pairs"]["figures"].push_back(
        {{"key", "only" + hostile}, {"label", "x"}, {"unit", "ns"}, {"median", 1}, {"min", 1}, {"max", 1}, {"better", "lower"}});
    write_file_atomically(dir / "a" + hostile + ".json", a.dump());
    write_file_atomically(dir / "b.json", b.dump());
    const survey_run_t r = run_survey({"compare", dir / "a" + hostile + ".json", dir / "b.json", "--no-color"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has_control_bytes(r.out)) << "escape sequences from the files reach the terminal";
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << "a C1 control reaches the terminal";
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << "a direction override reaches the terminal";
    EXPECT_NE(r.out.find("\\x1B[2J"), std::string::npos) << "the escaped label is missing: " << r.out;
}

// ---- Levels by what they are, and differences a flag does not hide

// A lower-triangle CSV of CPUs 0 .. n-1 (as import reads it), `ns(a, b)` for a below b.
static std::string lower_triangle_csv(int n, double (*ns)(int, int))
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j)
            text += (j ? "," : "") + std::to_string(ns(j, i));
        text += "\n";
    }
    return text;
}

// A guest with one level (8-core groups that share a cache, as its system reports, no siblings)
// against a server of siblings inside socket-wide groups: the guest's cache level stands beside
// the server's socket-wide level, not beside its siblings, and the siblings have no counterpart.
TEST(compare, across_machines_a_cache_level_meets_the_level_of_its_kind_not_the_siblings)
{
    temp_dir_t dir;
    std::ofstream(dir / "guest.csv") << lower_triangle_csv(16, [](int a, int b) { return a / 8 == b / 8 ? 20.0 + (a + b) % 3 * 0.2 : 90.0 + (a + b) % 3; });
    std::ofstream(dir / "server.csv") << server_matrix_csv(2, 8);
    for (const char* f : {"guest", "server"})
        ASSERT_EQ(run_survey({"import", dir / (std::string(f) + ".csv"), "--name", f, "--json", dir / (std::string(f) + ".json")}).status, 0);
    // As a live guest names it: the system reports those groups as its L3 caches.
    json guest = json::parse(read_text(dir / "guest.json"));
    json& level = guest["studies"]["pairs"]["groups"]["levels"][0];
    ASSERT_EQ(guest["studies"]["pairs"]["groups"]["levels"].size(), 1u);
    level["kind"] = "cache";
    level["kind_guess"] = "the L3 cache";
    level["agrees"] = true;
    std::ofstream(dir / "guest.json") << guest.dump();

    const survey_run_t r = run_survey({"compare", "--no-color", dir / "guest.json", dir / "server.json", "--json", dir / "c.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json rows = json::parse(read_text(dir / "c.json"))["levels"]["levels"];
    ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
    // Inside out: the server's siblings alone, then the cache with the socket-wide level.
    EXPECT_EQ(rows[0]["a_level"], nullptr);
    EXPECT_EQ(rows[0]["b_level"], 1);
    EXPECT_EQ(rows[0]["kind_b"], "siblings");
    EXPECT_EQ(rows[0]["matched_by"], "none");
    EXPECT_EQ(rows[1]["a_level"], 1);
    EXPECT_EQ(rows[1]["b_level"], 2);
    EXPECT_EQ(rows[1]["kind"], "cache");
    EXPECT_EQ(rows[1]["kind_b"], "cache-or-socket");
    EXPECT_EQ(rows[1]["matched_by"], "related kind");
    EXPECT_NE(rows[1]["how"].get<std::string>().find("both may be a shared cache"), std::string::npos) << rows[1]["how"];
    // The text leads with them side by side, before the counts of the figures.
    const size_t table = r.out.find("A level"), counts = r.out.find(" figures worse");
    ASSERT_NE(table, std::string::npos) << r.out;
    EXPECT_LT(table, counts) << r.out;
    EXPECT_NE(line_with(r.out, "1 cache ").find("2 cache-or-socket  related kind"), std::string::npos) << r.out;
    EXPECT_NE(line_with(r.out, "1 siblings").rfind("-", 0), std::string::npos) << r.out;
}

// A side flagged (cores moving) with far pairs twice as slow: the difference is counted, listed
// with its flag, and marked in the levels; "No figure changed" only where nothing did.
TEST(compare, a_flagged_side_across_machines_still_shows_a_difference_beyond_both_ranges)
{
    temp_dir_t dir;
    const auto with_headline = [](json doc, double near, double far) {
        doc["studies"]["pairs"]["figures"].push_back(
            {{"key", "near"}, {"label", "pairs inside a group"}, {"unit", "ns"}, {"median", near}, {"min", 0.98 * near}, {"max", 1.02 * near}, {"better", "lower"}});
        doc["studies"]["pairs"]["figures"].push_back(
            {{"key", "far"}, {"label", "pairs between groups"}, {"unit", "ns"}, {"median", far}, {"min", 0.98 * far}, {"max", 1.02 * far}, {"better", "lower"}});
        return doc;
    };
    json guest = with_headline(pairs_document("guest", 8, 10, 124), 10, 124);
    guest["studies"]["pairs"]["flags"] = {{{"kind", "moving_cores"}, {"text", "The cores seem to move"}}};
    const json server = with_headline(pairs_document("server", 16, 10, 260), 10, 260);
    std::ofstream(dir / "guest.json") << guest.dump();
    std::ofstream(dir / "server.json") << server.dump();
    const survey_run_t r = run_survey({"compare", "--no-color", dir / "guest.json", dir / "server.json", "--json", dir / "c.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json c = json::parse(read_text(dir / "c.json"));
    EXPECT_EQ(c["counts"]["worse"], 1);
    EXPECT_EQ(c["counts"]["suspect"], 1) << "near pairs alike, and flagged";
    EXPECT_EQ(c["flagged_changes"], 1);
    ASSERT_EQ(c["largest"].size(), 1u);
    EXPECT_EQ(c["largest"][0]["key"], "far");
    EXPECT_EQ(c["largest"][0]["suspect"], "A: cores moved under the measurement");
    const json& level = c["levels"]["levels"][0];
    EXPECT_EQ(level["matched_by"], "kind");
    EXPECT_NEAR(level["far_ratio"].get<double>(), 260.0 / 124, 1e-9);
    EXPECT_TRUE(level["far_beyond"].get<bool>());
    EXPECT_FALSE(level["near_beyond"].get<bool>());
    EXPECT_EQ(r.out.find("No figure changed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 figure worse, 0 better"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(2.10x, worse; flagged, A: cores moved under the measurement)"), std::string::npos) << r.out;
    EXPECT_NE(line_with(r.out, "1 siblings  1 siblings").find("2.10 *"), std::string::npos) << r.out;

    // Without the headline figures, the levels alone still say that something changed.
    guest["studies"]["pairs"]["figures"].erase(guest["studies"]["pairs"]["figures"].end() - 2, guest["studies"]["pairs"]["figures"].end());
    std::ofstream(dir / "guest.json") << guest.dump();
    const survey_run_t bare = run_survey({"compare", "--no-color", dir / "guest.json", dir / "server.json"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.out.find("No figure changed beyond the spreads of both, but the levels of sharing do"), std::string::npos)
        << bare.out;
    // And where nothing changed, it says so.
    const json alike = with_headline(pairs_document("twin", 16, 10, 124), 10, 124);
    std::ofstream(dir / "twin.json") << alike.dump();
    const survey_run_t same = run_survey({"compare", "--no-color", dir / "guest.json", dir / "twin.json"});
    EXPECT_NE(same.out.find("No figure changed beyond the spreads of both.\n"), std::string::npos) << same.out;
}
