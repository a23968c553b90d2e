#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "compare.h"
#include "document.h"
#include "survey_error.h"

using namespace survey;

using nlohmann::json;

static const std::string file_a = std::string(SURVEY_TEST_DATA) + "/compare_a.json";
static const std::string file_b = std::string(SURVEY_TEST_DATA) + "/compare_b.json";

static const json* row_of(const json& study, const std::string& key)
{
    for (const json& r : study["rows"])
        if (r["key"] == key)
            return &r;
    return nullptr;
}

static std::string line_with(const std::string& text, const std::string& part)
{
    size_t at = text.find(part);
    if (at == std::string::npos)
        return "";
    size_t begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

TEST(compare, matches_the_figures_of_the_common_studies_by_key)
{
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
    for (const expected_row& e : rows) {
        const json* r = row_of(s, e.key);
        ASSERT_NE(r, nullptr) << e.key;
        EXPECT_DOUBLE_EQ((*r)["ratio"].get<double>(), e.ratio) << e.key;
        EXPECT_EQ((*r)["beyond_spread"], e.beyond) << e.fault;
        EXPECT_EQ((*r)["unit"], "ns/op");
    }
    const json* first = row_of(s, "writer/1/1");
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
    const std::string text = whole.substr(whole.find("\nEvery figure:\n"));
    EXPECT_NE(line_with(text, "1 byte, 1 writer").find("1.50  * B worse"), std::string::npos) << text;
    EXPECT_NE(line_with(text, "CAS loop, 1 byte, 1 writer").find("0.50  * B better"), std::string::npos) << text;
    EXPECT_EQ(line_with(text, "1 byte, 2 writers").find('*'), std::string::npos) << text;
    EXPECT_EQ(line_with(text, "CAS loop, 1 byte, 2 writers").find('*'), std::string::npos) << text;
    EXPECT_NE(text.find("only in A: atomic_add_line/1/3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("only in B: atomic_add_line/4096/3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("*: the ranges [min, max] of A and B do not overlap"), std::string::npos) << text;
    // Columns line up: the ratio ends at the same place on every row.
    const size_t at = line_with(text, "1 byte, 1 writer").find("1.50") + 4;
    EXPECT_EQ(line_with(text, "1 byte, 2 writers").substr(at - 4, 4), "1.05") << text;
}

TEST(compare, notes_what_makes_the_comparison_unfair)
{
    const json c = compare_documents(read_document(file_a), read_document(file_b), "a.json", "b.json");
    EXPECT_EQ(c["notes"], json({"B is incomplete: the survey was stopped before it finished",
                                "only A holds pairs: not compared", "only B holds hooks: not compared"}));
    // Settings key by key: cores and repeats differ, sizes only B records; seeds, the instrument's
    // path and settings alike are no matter.
    EXPECT_EQ(c["studies"][0]["notes"], json({"settings differ: cores is 0-3 in A, 0-7 in B",
                                              "settings differ: repeats is 5 in A, 3 in B",
                                              "settings differ: sizes is not recorded in A, [1,4096] in B"}));
    const std::string text = compare_text(c, false);
    EXPECT_NE(text.find("\nnote: B is incomplete"), std::string::npos) << text;
    EXPECT_NE(text.find("contention\nnote: settings differ: cores is 0-3 in A, 0-7 in B\n"), std::string::npos) << text;
}

// The first line counts, then the largest changes by name, then the conditions that differ, busy
// cores first: a reader who stops after a few lines knows what changed and whether to trust it.
TEST(compare, opens_with_the_counts_the_largest_changes_and_the_busy_cores)
{
    json a = read_document(file_a);
    json b = read_document(file_b);
    b["conditions"]["other_work"] = {{{"core", 0}, {"share", 0.02}}, {{"core", 2}, {"share", 0.96}},
                                     {{"core", 3}, {"share", 0.93}}};
    const json c = compare_documents(a, b, "a.json", "b.json");
    // writer/1/1 got worse (10 -> 15), cas_line/1/1 better (40 -> 20), two rows overlap.
    EXPECT_EQ(c["counts"], json({{"worse", 1}, {"better", 1}, {"changed", 0}, {"within", 2}}));
    ASSERT_EQ(c["largest"].size(), 2u);
    EXPECT_EQ(c["largest"][0]["key"], "cas_line/1/1") << "twice as fast is a larger change than 1.5 times slower";
    EXPECT_DOUBLE_EQ(c["largest"][0]["factor"].get<double>(), 2);
    EXPECT_EQ(c["largest"][1]["key"], "writer/1/1");
    const std::string text = compare_text(c, false);
    EXPECT_EQ(text.substr(0, text.find('\n')), "1 figure worse, 1 better, 2 within their ranges") << text;
    const size_t largest = text.find("Largest changes:\n  contention: CAS loop, 1 byte, 1 writer: ");
    const size_t conditions = text.find("Conditions that differ:\n  other work: in A not sampled; in B cores 2,3 were "
                                        "busy with other work (up to 96% of the time)");
    const size_t table = text.find("Every figure:");
    EXPECT_NE(largest, std::string::npos) << text;
    EXPECT_NE(conditions, std::string::npos) << text;
    EXPECT_TRUE(largest < conditions && conditions < table) << text;
    EXPECT_NE(text.find("their figures are suspect"), std::string::npos) << text;

    // Without busy cores on either side other work is no condition that differs.
    b["conditions"]["other_work"] = {{{"core", 2}, {"share", 0.1}}};
    EXPECT_EQ(compare_text(compare_documents(a, b, "a.json", "b.json"), false).find("other work:"), std::string::npos);
}

// Every row counted once, under its own change: distinct counts, so that counts given to the
// wrong change or a row counted twice show.
TEST(compare, counts_each_figure_once_under_the_way_it_changed)
{
    json a = read_document(file_a);
    json b = read_document(file_b);
    const auto add = [&](const char* key, json in_a, json in_b, const char* better) {
        for (auto [doc, spread] : {std::pair{&a, in_a}, std::pair{&b, in_b}}) {
            json f = {{"key", key}, {"label", key}, {"unit", "ns/op"},
                      {"median", spread[0]}, {"min", spread[1]}, {"max", spread[2]}};
            if (better != nullptr)
                f["better"] = better;
            (*doc)["studies"]["contention"]["figures"].push_back(f);
        }
    };
    // Beside the fixture's 1 worse, 1 better and 2 within: 2 more worse, 1 changed without a
    // better way, and 1 more within (also without one).
    add("worse_lower", {1, 1, 1}, {3, 3, 3}, "lower");
    add("worse_higher", {9, 8, 10}, {5, 4, 6}, "higher");
    add("changed", {1, 1, 1}, {2, 2, 2}, nullptr);
    add("within_either", {1, 1, 2}, {2, 2, 3}, nullptr);
    const json c = compare_documents(a, b, "a.json", "b.json");
    EXPECT_EQ(c["counts"], json({{"worse", 3}, {"better", 1}, {"changed", 1}, {"within", 3}}));
    const std::string text = compare_text(c, false);
    EXPECT_EQ(text.substr(0, text.find('\n')), "3 figures worse, 1 better, 1 changed either way, 3 within their ranges")
        << text;
}

TEST(compare, notes_each_setting_that_differs_and_a_study_cut_short)
{
    const json a = read_document(file_a);
    const json b_file = read_document(file_b);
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
        const json comparison = compare_documents(a, c.b, "a.json", "b.json");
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
    const json same = compare_documents(a, a, "a.json", "a.json");
    EXPECT_TRUE(same["notes"].empty()) << same["notes"];
    for (const json& s : same["studies"])
        EXPECT_TRUE(s["notes"].empty()) << s["study"] << ": " << s["notes"];
}

TEST(compare, refuses_documents_it_cannot_compare)
{
    const json a = read_document(file_a);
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
        {"another version", changed([](json& d) { d["schema_version"] = 2; }), "schema version 2"},
        {"no version", changed([](json& d) { d.erase("schema_version"); }), "schema version"},
        {"no study in common", changed([](json& d) { d["studies"] = {{"hooks", {{"figures", json::array()}}}}; }),
         "no study in common"},
        {"a figure without numbers", changed([](json& d) { d["studies"]["contention"]["figures"][1]["median"] = "fast"; }),
         "figure 2 lacks"},
        {"a key given twice",
         changed([](json& d) { d["studies"]["contention"]["figures"][1]["key"] = "writer/1/1"; }), "appears twice"},
    };
    for (const bad_case& c : cases)
        for (bool b_is_bad : {true, false}) {
            try {
                if (b_is_bad)
                    compare_documents(a, c.b, "a.json", "b.json");
                else
                    compare_documents(c.b, a, "b.json", "a.json");
                ADD_FAILURE() << c.fault << ": not refused";
            } catch (const survey_error& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << ": " << message;
                EXPECT_NE(message.find("b.json"), std::string::npos) << c.fault << ": names the file: " << message;
            }
        }
}

static int run_survey(const std::string& args, std::string& out)
{
    FILE* p = popen((std::string(SURVEY_BINARY) + " " + args + " 2>&1").c_str(), "r");
    out.clear();
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    return WEXITSTATUS(pclose(p));
}

TEST(compare, the_command_prints_the_table_or_one_refusal)
{
    std::string out;
    EXPECT_EQ(run_survey("compare --no-color " + file_a + " " + file_b, out), 0) << out;
    EXPECT_NE(out.find("* B worse"), std::string::npos) << out;

    // B holds only a study that A lacks.
    json b = read_document(file_b);
    b["studies"].erase("contention");
    char path[] = "/tmp/compare_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = b.dump();
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const int status = run_survey("compare --no-color " + file_a + " " + path, out);
    unlink(path);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("no study in common"), std::string::npos) << out;
    EXPECT_EQ(out.find("B/A"), std::string::npos) << "nothing compared: " << out;
}
