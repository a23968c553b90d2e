// The pairs study object: as the study measures it on this machine (its layout, stop requests,
// bad settings), and as the writers render it (CSV read back, the aligned matrix, colour).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cores.h"
#include "document.h"
#include "report.h"
#include "runner.h"
#include "pairs_study.h"
#include "survey_error.h"
#include "typed.h"

using namespace survey;

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------
// The writers, on a study made by hand: cores 0, 1 and 4; 0 and 1 near, 4 far; pair 1-4 missing
// from the second repeat, which was stopped. Each pair's figure (figure_ns) differs from its
// fastest sample over the repeats (min_ns) and its median sample (median_ns), so that a writer
// showing the wrong one is seen.

json hand_made_study()
{
    // The matrices are written out as full squares with null on the diagonal, while a measured
    // study stores just the lower triangle, so these tests also cover reading the square form.
    // Pair 0-4 shows how the maps differ: its fastest samples per repeat are 98.0 and 97.5, so
    // figure_ns is 97.75, min_ns 97.5 and median_ns 98.5. The mean 21.727999999999998 is there to
    // show whether a writer rounds.
    return json::parse(R"({
      "study": "pairs", "complete": false,
      "settings": {"cores": [0, 1, 4], "mode": "load-store", "samples": 2, "round_trips": 100, "repeats": 2, "seed": 7},
      "repeats": [
        {"index": 1, "complete": true, "order": [[1, 4], [0, 1], [0, 4]], "pairs": [
          {"a": 1, "b": 4, "min_ns": 101.25, "median_ns": 102.5, "max_ns": 103.75, "mean_ns": 102.5, "samples_ns": [101.25, 103.75]},
          {"a": 0, "b": 1, "min_ns": 21.125, "median_ns": 22.0, "max_ns": 22.875, "mean_ns": 21.727999999999998, "samples_ns": [21.125, 22.875]},
          {"a": 0, "b": 4, "min_ns": 98.0, "median_ns": 99.0, "max_ns": 100.0, "mean_ns": 99.0, "samples_ns": [98.0, 100.0]}]},
        {"index": 2, "complete": false, "order": [[0, 4], [0, 1], [1, 4]], "pairs": [
          {"a": 0, "b": 4, "min_ns": 97.5, "median_ns": 98.0, "max_ns": 98.5, "mean_ns": 98.0, "samples_ns": [97.5, 98.5]},
          {"a": 0, "b": 1, "min_ns": 20.0, "median_ns": 20.0, "max_ns": 20.0, "mean_ns": 20.0, "samples_ns": [20.0]}]}],
      "matrix": {"cores": [0, 1, 4],
                 "figure_ns": [[null, 20.5, 97.75], [20.5, null, 101.25], [97.75, 101.25, null]],
                 "min_ns": [[null, 20.0, 97.5], [20.0, null, 101.25], [97.5, 101.25, null]],
                 "median_ns": [[null, 21.0, 98.5], [21.0, null, 102.5], [98.5, 102.5, null]]},
      "groups": {"method": "largest gap", "inferred": true, "consistent": true, "note": "", "threshold_ns": 44.2,
                 "groups": [{"cores": [0, 1], "inside_ns": [20.5, 20.5], "chained": false},
                            {"cores": [4], "inside_ns": null, "chained": false}],
                 "between_ns": [97.75, 101.25], "order": [0, 1, 4], "reported": [[0, 1, 4]], "agrees": false,
                 "differences": ["the system reports cores 0,1,4 as sharing one last-level cache, but they measure as 2 groups: 0,1 and 4"]},
      "flags": [{"kind": "unstable_pair", "text": "cores 0 and 1 changed by 6% between repeats", "a": 0, "b": 1}],
      "load_before": [0.1, 0.2, 0.3], "load_after": [0.4, 0.5, 0.6],
      "timing": {"samples_s": 0.001, "total_s": 0.002},
      "figures": [], "findings": ["Cores 0 and 1 are near."], "summary": "A short summary."
    })");
}

// Blank lines inside the text are kept as empty strings, which matrix_blocks needs to find where a
// matrix ends. A final newline adds no extra empty line, so sizes can be compared with exact row
// counts.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Splits at commas with no regard for quotes, which is enough for rows of numbers and mode names.
// An empty last field would not be returned, so the count of 9 checked below also requires the
// last column to be filled.
std::vector<std::string> fields_of(const std::string& row)
{
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string f; std::getline(in, f, ',');)
        fields.push_back(f);
    return fields;
}

// Drops the run from an ESC to the next 'm', the form colour codes have, and keeps the rest:
// "\033[32m 20.5\033[0m" becomes " 20.5", with its padding.
std::string without_escapes(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033') {
            // Leaves i on the closing 'm'; the loop's own ++i then steps past it.
            i = text.find('m', i);
            continue;
        }
        out += text[i];
    }
    return out;
}

// The matrices: each from a header line that starts with "ns" to the next blank line.
std::vector<std::vector<std::string>> matrix_blocks(const std::string& text)
{
    std::vector<std::vector<std::string>> blocks;
    // True while the lines belong to a matrix. The flag is updated before it is used to store a
    // line, so the header goes into the block and the closing blank line stays out.
    bool in = false;
    for (const std::string& line : lines_of(text)) {
        const size_t first = line.find_first_not_of(' ');
        // The space after "ns" is part of the test, and leading blanks are skipped because the
        // header's first cell is padded to the width of the row labels.
        const bool header = first != std::string::npos && line.substr(first, 3) == "ns ";
        // A new block starts only from outside one; inside a block, a line that looked like a
        // header would be stored as an ordinary row.
        if (!in && header)
            blocks.emplace_back();
        in = in ? !line.empty() : header;
        if (in)
            blocks.back().push_back(line);
    }
    return blocks;
}

// The first matrix: each pair's figure.
std::vector<std::string> matrix_lines(const std::string& text)
{
    // With no matrix in the text this gives an empty list, so a test that asserts the size first
    // fails with a message instead of calling front() on nothing.
    const auto blocks = matrix_blocks(text);
    return blocks.empty() ? std::vector<std::string>{} : blocks.front();
}

// Splits on runs of whitespace, so a check on cell values does not depend on column widths;
// alignment is tested separately by line length.
std::vector<std::string> words_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

bool holds(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

TEST(pairs_csv, rows_read_back_as_the_study_holds_them)
{
    const json study = hand_made_study();
    const std::vector<std::string> lines = lines_of(study_csv(typed(study)));
    // One header, three pairs from the first repeat and the two that the stopped second repeat
    // holds. The missing pair 1-4 gets no row at all.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "repeat,core_a,core_b,mode,min_ns,median_ns,max_ns,mean_ns,samples");
    // Starts past the header and runs on across repeats: rows are expected in the order the study
    // lists its pairs, which is the order of measuring, not sorted by core.
    size_t row = 1;
    for (const json& r : study["repeats"])
        for (const json& p : r["pairs"]) {
            // The increment happens here, so the failure message below goes back to row - 1 to
            // show the row it read.
            const std::vector<std::string> f = fields_of(lines[row++]);
            ASSERT_EQ(f.size(), 9u) << lines[row - 1];
            EXPECT_EQ(std::stoi(f[0]), r["index"].get<int>());
            EXPECT_EQ(std::stoi(f[1]), p["a"].get<int>());
            EXPECT_EQ(std::stoi(f[2]), p["b"].get<int>());
            EXPECT_EQ(f[3], "load-store");
            size_t column = 4;
            for (const char* key : {"min_ns", "median_ns", "max_ns", "mean_ns"}) {
                const std::string& field = f[column++];
                // Rounding to three decimals moves a value by at most 0.0005; the small excess in
                // the tolerance absorbs binary error in the comparison.
                EXPECT_NEAR(std::stod(field), p[key].get<double>(), 0.0006) << key << " " << field;
                const size_t point = field.find('.');
                // Whole values are written without a point, 22.0 as "22", so a missing point
                // passes; otherwise at most three digits may follow it.
                EXPECT_TRUE(point == std::string::npos || field.size() - point - 1 <= 3)
                    << key << " " << field << ": more than a thousandth of a nanosecond";
            }
            // The last column is the number of samples, not their values. It is 1 for pair 0-1 of
            // the second repeat, the only pair with a single sample.
            EXPECT_EQ(std::stoul(f[8]), p["samples_ns"].size());
        }
    // Repeats count from 1, as in every study; a figure carries no noise of binary fractions.
    EXPECT_EQ(lines[1].substr(0, 2), "1,");
    EXPECT_EQ(lines[4].substr(0, 2), "2,");
    // Compared as text, because the numeric check above would also accept 21.727999999999998 cut
    // or padded in another way. The trailing zeros of 22.0 must be gone as well.
    EXPECT_EQ(lines[2], "1,0,1,load-store,21.125,22,22.875,21.728,2");
}

// The settings are read typed: what the file holds is what the writers show, one an older file
// lacks shows as it always did, and one of another type is refused at its place.
TEST(pairs_settings, read_typed_shown_as_recorded_and_refused_at_their_place)
{
    json study = hand_made_study();
    // The second member is the place of this value in the document; it becomes the front of
    // refusals such as "pairs.settings.mode: ...".
    const pairs_result r = pairs_from_json({&study, "pairs"});
    EXPECT_EQ(pairs_mode(r), "load-store");
    EXPECT_EQ(r.settings.seed, 7u);
    // An absent schedule stays distinguishable from a recorded one, which is what lets the
    // settings be written back without inventing a member.
    EXPECT_FALSE(r.settings.schedule) << "the hand-made file records none";
    EXPECT_TRUE(holds(pairs_text(r, false), "  load-store mode; 2 samples of 100 round trips per pair, 2 repeats, seed 7; cores 0,1,4\n"));

    // Written back with exactly the members read, for a measured and an imported study.
    for (const json& settings : {json::parse(R"({"cores": [0, 1], "mode": "cas", "samples": 5, "round_trips": 9,
                                                 "repeats": 1, "seed": 9007199254740991, "schedule": "concurrent"})"),
                                 json::parse(R"({"cores": [3, 2], "imported": true})")}) {
        study["settings"] = settings;
        // Equality works in both directions: a member lost in reading fails, and so does one added
        // as a default, such as samples 0 for the imported study. The large seed must come back to
        // the last digit, and cores 3, 2 in the order given.
        EXPECT_EQ(to_json(pairs_from_json({&study, "pairs"}).settings), settings);
    }

    // Only the cores remain. The mode reads as an empty string yet shows as "?", missing counts
    // show as 0, and the cores given as 4, 0, 1 are still listed as 0,1,4.
    study["settings"] = {{"cores", {4, 0, 1}}};
    const pairs_result bare = pairs_from_json({&study, "pairs"});
    EXPECT_EQ(pairs_mode(bare), "");
    EXPECT_TRUE(holds(pairs_text(bare, false), "  ? mode; 0 samples of 0 round trips per pair, 0 repeats, seed 0; cores 0,1,4\n"));

    // An entry is a whole settings object with one bad member, and the start of the message it
    // must cause. 1e12 is a whole number but has 13 digits, so it is refused for its size, and the
    // bad core is named by its index, cores[1].
    const std::vector<std::pair<json, std::string>> wrong = {
        {{{"mode", 3}}, "pairs.settings.mode: expected a string"},
        {{{"samples", "two"}}, "pairs.settings.samples: expected a whole number"},
        {{{"repeats", 1e12}}, "pairs.settings.repeats: expected a whole number of at most 10 digits"},
        {{{"seed", -1}}, "pairs.settings.seed: expected a seed of 0 or more"},
        {{{"cores", {0, "one"}}}, "pairs.settings.cores[1]: expected a whole number"},
        {{{"imported", "yes"}}, "pairs.settings.imported: expected"},
    };
    for (const auto& [settings, refusal] : wrong) {
        study["settings"] = settings;
        // Only document_error counts as a refusal. Reading without an exception is recorded as a
        // failure, and an exception of another type leaves the test and fails it.
        try {
            pairs_from_json({&study, "pairs"});
            ADD_FAILURE() << settings.dump() << " was read";
        } catch (const document_error& e) {
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test. It allows the message to go on after the expected piece, as the one for
            // "imported" must.
            EXPECT_EQ(std::string(e.what()).rfind(refusal, 0), 0u) << e.what();
        }
    }
}

TEST(pairs_text, the_matrix_is_aligned_and_plain_without_colour)
{
    const std::string text = study_text(typed(hand_made_study()), false);
    EXPECT_EQ(text.find('\033'), std::string::npos);
    const std::vector<std::string> matrix = matrix_lines(text);
    // A header and one row for each of the three cores. Asserted, not just expected, because the
    // rows are indexed below.
    ASSERT_EQ(matrix.size(), 4u) << text;
    for (const std::string& line : matrix)
        EXPECT_EQ(line.size(), matrix[0].size()) << "\n" << text;
    // Every column ends where its header does: cores 0, 1 and 4 head the columns.
    for (const char* core : {" 0", " 1", " 4"})
        EXPECT_NE(matrix[0].find(core), std::string::npos);
    // A single field means that the row holds no comma: the matrix is laid out with spaces, not as
    // CSV.
    EXPECT_EQ(fields_of(matrix[1]).size(), 1u);
    // Row 2 belongs to core 1. Its 20.5 can come only from figure_ns, since min_ns holds 20.0 and
    // median_ns 21.0 for the same pair. 101.25 lies exactly halfway and prints as 101.2, rounded
    // to the even digit; 97.75 becomes 97.8 by the same rule.
    EXPECT_EQ(words_of(matrix[2]), (std::vector<std::string>{"1", "20.5", "-", "101.2"}));
    for (const char* piece : {"0,1", "inside 20.5 ns", "between groups 97.8-101.2 ns", "differs: the system reports",
                              "changed by 6%", "Cores 0 and 1 are near.", "A short summary.", "load-store mode"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << " missing from\n" << text;
}

TEST(pairs_text, colour_only_adds_escapes_near_green_far_red)
{
    const json study = hand_made_study();
    const std::string coloured = study_text(typed(study), true);
    // Colour may not change a width, a word or a line break: with the escapes removed, the two
    // renderings must be identical byte for byte.
    EXPECT_EQ(without_escapes(coloured), study_text(typed(study), false));
    // The padding lies inside the colour: the cell is first brought to its width of 5 and then
    // wrapped. Padding after wrapping would count the escapes as visible characters and shift the
    // columns.
    EXPECT_NE(coloured.find("\033[32m 20.5\033[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\033[31m101.2\033[0m"), std::string::npos) << coloured;
}

TEST(pairs_text, an_unmeasured_pair_shows_as_unknown_not_as_a_number)
{
    json study = hand_made_study();
    // Both halves of the square are cleared, so the pair 1-4 is unknown whichever cell is read.
    study["matrix"]["figure_ns"][1][2] = nullptr;
    study["matrix"]["figure_ns"][2][1] = nullptr;
    const std::vector<std::string> matrix = matrix_lines(study_text(typed(study), false));
    ASSERT_EQ(matrix.size(), 4u);
    // A pair with no figure shows '?', distinct from the '-' of a core against itself, and must
    // fill the same column width.
    EXPECT_NE(matrix[2].find('?'), std::string::npos) << matrix[2];
    EXPECT_EQ(matrix[2].size(), matrix[0].size());
}

TEST(pairs_text, rows_and_columns_follow_the_groups_so_that_each_shows_as_a_block)
{
    json study = hand_made_study();
    // A valid order that differs from the order of the stored matrix, so that a writer which
    // ignored it would be seen.
    study["groups"]["order"] = {1, 4, 0};
    const std::vector<std::string> matrix = matrix_lines(study_text(typed(study), false));
    ASSERT_EQ(matrix.size(), 4u);
    // With the order 1, 4, 0 the last row is core 0. Its cells must be permuted along with the
    // heads: 20.5 to core 1, 97.8 to core 4, then its own '-'.
    std::istringstream header(matrix[0]), row(matrix[3]);
    std::vector<std::string> heads, cells;
    for (std::string h; header >> h;)
        heads.push_back(h);
    for (std::string c; row >> c;)
        cells.push_back(c);
    EXPECT_EQ(heads, (std::vector<std::string>{"ns", "1", "4", "0"}));
    EXPECT_EQ(cells, (std::vector<std::string>{"0", "20.5", "97.8", "-"}));
    // An order that does not name every core once is ignored.
    study["groups"]["order"] = {1, 1, 0};
    // {1, 1, 0} has the right length but repeats 1 and lacks 4, so checking the length alone would
    // let it through. The first row is then core 0 again, as in the stored matrix.
    EXPECT_EQ(matrix_lines(study_text(typed(study), false))[1].substr(0, 5), "    0");
}

TEST(pairs_text, says_which_figure_the_matrix_shows_and_puts_the_medians_beside_it)
{
    json study = hand_made_study();
    const std::string text = study_text(typed(study), false);
    EXPECT_TRUE(holds(text, "figure, the one the groups are read from: its fastest sample, the median over the 2 "
                            "repeats"))
        << text;
    const auto blocks = matrix_blocks(text);
    // Two matrices in a fixed order, the figures and then the medians. matrix_lines takes the
    // front one, so the other tests rely on this order.
    ASSERT_EQ(blocks.size(), 2u) << text;
    EXPECT_EQ(words_of(blocks[0][2]), (std::vector<std::string>{"1", "20.5", "-", "101.2"})) << "the figures first";
    EXPECT_EQ(words_of(blocks[1][2]), (std::vector<std::string>{"1", "21.0", "-", "102.5"})) << "then the medians";
    EXPECT_TRUE(holds(text, "Each pair's median sample, the median over the 2 repeats")) << text;

    // A document written before each pair had a figure of its own shows, and says, its fastest sample.
    study["matrix"].erase("figure_ns");
    const std::string old = study_text(typed(study), false);
    EXPECT_TRUE(holds(old, "fastest sample over all repeats")) << old;
    // Without figure_ns the first matrix falls back to min_ns, which shows in pair 0-1 as 20.0
    // instead of 20.5. Pair 1-4 has the same value in both maps.
    EXPECT_EQ(words_of(matrix_lines(old)[2]), (std::vector<std::string>{"1", "20.0", "-", "101.2"}));
}

// The legend under the matrix names the marks it draws: with one level only the outermost ones,
// with two the second's, with three the innermost dots.
TEST(pairs_text, the_legend_names_the_marks_the_matrix_draws)
{
    struct case_t {
        int levels;
        const char* legend;
    } cases[] = {{1, "starts: '|' and '=')"},
                 {2, "starts: ':' and '-' innermost, '|' and '=' the outermost level)"},
                 {3, "starts: '.' and '.' innermost, '|' and '=' the outermost level)"}};
    for (const case_t& c : cases) {
        // 16 cores in nested blocks of 2, 4 and 8: one figure per level, far apart.
        std::vector<int> cores(16);
        for (int i = 0; i < 16; ++i)
            cores[i] = i;
        latency_matrix_t m = empty_matrix(cores);
        // Four well separated figures leave up to three gaps, one for each level a case can ask
        // for.
        const double ns[] = {10.3, 37.1, 121.7, 409.3};
        for (int a = 0; a < 16; ++a)
            for (int b = a + 1; b < 16; ++b) {
                // The smallest block that holds both cores: 0 and 1 share a block of 2 (level 0),
                // 0 and 2 one of 4 (level 1), 0 and 4 one of 8 (level 2), while 0 and 8 share none
                // of these and stay at 3. The index below is at least 3 - c.levels, so with one
                // level asked for, pairs inside a block of 8 all get about 121.7 and the others
                // about 409.3. The added 0, 0.1 or 0.2 keeps equal levels from being exactly
                // equal.
                int level = 0;
                while (level < 3 && a >> (level + 1) != b >> (level + 1))
                    ++level;
                // Levels beyond those asked for fall together with the outermost.
                set_pair(m, a, b, ns[std::max(level, 3 - c.levels)] + (a + b) % 3 * 0.1);
            }
        // Goes through the import path, so the matrix reaches the writer without anything being
        // measured and the test needs no 16-core machine.
        const std::string text = pairs_text(imported_pairs_study(m, {"m.txt", "c2clat-text", "x", ""}), false);
        EXPECT_NE(text.find(c.legend), std::string::npos) << c.levels << " levels:\n" << text;
    }
}

// The groups section when there are no groups to give, from the groups object alone.
struct groups_case_t {
    // The mistake the case is there to catch, printed in front of a failing piece.
    const char* fault;
    json groups;                        // merged into the hand-made study's
    std::vector<std::string> must_say;  // pieces of the groups and reported sections
    std::vector<std::string> must_not;
};

TEST(pairs_text, the_groups_section_says_why_there_are_no_groups)
{
    // The first case has nothing to group by, so the comparison with the reported caches must be
    // called off too. In the second the near pair 0-1 and two far pairs are listed by range and
    // count, 20.5 (1) and 97.8-101.2 (2), and no "between groups" figure may appear, as there is
    // only one group.
    const std::vector<groups_case_t> cases = {
        {"an incomplete matrix is shown as groups",
         {{"inferred", false},
          {"consistent", false},
          {"note", "the groups could not be inferred from an incomplete matrix: 2 of the 3 pairs were measured"},
          {"threshold_ns", nullptr},
          {"groups", json::array()},
          {"between_ns", nullptr},
          {"order", json::array()},
          {"agrees", nullptr},
          {"differences", json::array()}},
         {"could not be inferred from an incomplete matrix: 2 of the 3 pairs", "not compared: no groups were inferred"},
         {"inside", "between groups", "no clear near/far split", "agrees with", "differs:"}},
        {"a group held together by chains of near pairs is shown as one that shares a cache",
         {{"consistent", false},
          {"note", "no consistent grouping: the near pairs do not form groups in which every pair is near"},
          {"groups", {{{"cores", {0, 1, 4}}, {"inside_ns", {20.5, 101.25}}, {"chained", true}}}},
          {"near_ns", {20.5, 20.5}},
          {"near_pairs", 1},
          {"far_ns", {97.75, 101.25}},
          {"far_pairs", 2},
          {"between_ns", nullptr}},
         {"no consistent grouping", "0,1,4  inside 20.5-101.2 ns, joined only through chains of near pairs",
          "near pairs 20.5 ns (1), far pairs 97.8-101.2 ns (2)"},
         {"between groups"}},
    };
    for (const groups_case_t& c : cases) {
        json study = hand_made_study();
        // Replaces one member at a time and leaves the rest of the hand-made groups object alone,
        // such as "reported". A JSON merge patch would delete the members whose new value is null.
        for (const auto& [key, value] : c.groups.items())
            study["groups"][key] = value;  // null kept, as the study writes it
        const std::string text = study_text(typed(study), false);
        // Only the part from the groups heading up to the flags is searched, so words in the
        // findings or the summary can neither satisfy nor break a case. This needs both headings
        // in the text, in that order.
        const std::string groups = text.substr(text.find("Groups of cores"), text.find("Flags") - text.find("Groups of cores"));
        for (const std::string& piece : c.must_say)
            EXPECT_TRUE(holds(groups, piece)) << c.fault << ": no \"" << piece << "\" in\n" << groups;
        for (const std::string& piece : c.must_not)
            EXPECT_FALSE(holds(groups, piece)) << c.fault << ": \"" << piece << "\" in\n" << groups;
    }
}

// ---------------------------------------------------------------------------------------------
// The study on this machine.

std::vector<int> first_cores(size_t n)
{
    std::vector<int> cores = allowed_cores();
    // The minimum keeps resize from growing the list: on a machine with fewer cores it would
    // otherwise append zeros, that is, core 0 again.
    cores.resize(std::min(n, cores.size()));
    return cores;
}

// Declares a variable named by the second argument in the test itself and then skips the test if
// it is too short. GTEST_SKIP returns from the enclosing function, so the macro belongs directly
// in a test body, before anything that needs undoing, and the caller's semicolon ends it.
#define NEED_CORES(n, cores)                                                                        \
    const std::vector<int> cores = first_cores(n);                                                 \
    if (cores.size() < (n))                                                                        \
    GTEST_SKIP() << "needs " << (n) << " online cores, this machine has " << allowed_cores().size()

// Small counts that keep the runs short. The mode is left at its default, which the first study
// test expects to be recorded as "cas", and that test also counts on the 5 samples and 2 repeats
// set here.
pairs_settings_t small_settings(const std::vector<int>& cores, uint64_t seed)
{
    pairs_settings_t s;
    s.cores = cores;
    s.samples = 5;
    s.round_trips = 20;
    s.repeats = 2;
    s.seed = seed;
    return s;
}

// The unordered pairs, each written with the core that comes first in the list in front: cores 0,
// 1, 4 give (0,1), (0,4) and (1,4). The set compares equal to a repeat's order only if the study
// writes its pairs the same way round.
std::set<std::pair<int, int>> pairs_of(const std::vector<int>& cores)
{
    std::set<std::pair<int, int>> pairs;
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j)
            pairs.insert({cores[i], cores[j]});
    return pairs;
}

TEST(pairs_study, holds_every_repeat_and_symmetric_matrices_of_their_figures)
{
    // first_cores returns no more than it is asked for, so n is 2 here and there is a single pair.
    // The loops are written for any n, and asking for more cores would only lengthen the run.
    NEED_CORES(2, cores);
    const json study = to_json(run_pairs_study(small_settings(cores, 42), conditions_t{}, true));
    EXPECT_EQ(study["study"], "pairs");
    EXPECT_TRUE(study["complete"].get<bool>());
    EXPECT_EQ(study["settings"]["seed"], 42);
    EXPECT_EQ(study["settings"]["mode"], "cas");
    ASSERT_EQ(study["repeats"].size(), 2u);
    const size_t n = cores.size();
    int index = 0;
    for (const json& r : study["repeats"]) {
        EXPECT_EQ(r["index"], ++index) << "repeats count from 1, as in every study";
        EXPECT_TRUE(r["complete"].get<bool>());
        // Collected in a set because the order is shuffled: what counts here is which pairs were
        // planned. The number of pairs measured is checked separately.
        std::set<std::pair<int, int>> order;
        for (const json& p : r["order"])
            order.insert({p[0].get<int>(), p[1].get<int>()});
        EXPECT_EQ(order, pairs_of(cores));
        ASSERT_EQ(r["pairs"].size(), n * (n - 1) / 2);
        for (const json& p : r["pairs"]) {
            EXPECT_EQ(p["samples_ns"].size(), 5u);
            EXPECT_GT(p["min_ns"].get<double>(), 0);
            EXPECT_LE(p["min_ns"].get<double>(), p["median_ns"].get<double>());
            EXPECT_LE(p["median_ns"].get<double>(), p["max_ns"].get<double>());
        }
    }
    // Each map is stored once, as its lower triangle, and reads back symmetric.
    const pairs_result back = typed_as<pairs_result>(study);
    // The matrix is optional in the typed result, so it must be known to be there before it is
    // dereferenced below.
    ASSERT_TRUE(back.matrix);
    for (const char* key : {"figure_ns", "min_ns", "median_ns"}) {
        const json& m = study["matrix"][key];
        ASSERT_EQ(m.size(), n) << key;
        for (size_t i = 0; i < n; ++i) {
            // Row i holds the i cells left of the diagonal, so row 0 is empty and for two cores
            // the only figure is the single cell of row 1.
            ASSERT_EQ(m[i].size(), i) << key << " row " << i;
            for (const json& cell : m[i])
                EXPECT_TRUE(cell.is_number()) << key << " row " << i;
        }
    }
    // After reading, the map is a full square again with NaN on the diagonal. NaN is not equal to
    // itself, hence isnan there and the comparison with the mirrored cell elsewhere.
    for (const latency_matrix_t* m : {&back.matrix->figure_ns, &back.matrix->min_ns, &back.matrix->median_ns})
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                if (i == j)
                    EXPECT_TRUE(std::isnan(m->ns[i][j]));
                else
                    EXPECT_EQ(m->ns[i][j], m->ns[j][i]);
    // Per pair: its figure is the median of the repeats' fastest samples (of two, their mean), and
    // min_ns the fastest of them all.
    const auto at = [&](int core) { return std::find(cores.begin(), cores.end(), core) - cores.begin(); };
    // Pairs are matched by their cores and not by position, because the repeats measure them in
    // orders of their own.
    for (const json& first : study["repeats"][0]["pairs"])
        for (const json& second : study["repeats"][1]["pairs"])
            if (first["a"] == second["a"] && first["b"] == second["b"]) {
                const double a = first["min_ns"], b = second["min_ns"];
                // Map rows are positions in the core list, not core numbers: with cores 0 and 4,
                // core 4 is row 1.
                const size_t i = at(first["a"]), j = at(first["b"]);
                // The mean of two figures with three decimals can need a fourth, 20.001 and 20.004
                // giving 20.0025, so it is compared with a tolerance. The minimum is one of the
                // two stored values and is compared exactly.
                EXPECT_NEAR(map_cell(study["matrix"]["figure_ns"], i, j).get<double>(), (a + b) / 2, 0.0006);  // rounded to 3 decimals
                EXPECT_EQ(map_cell(study["matrix"]["min_ns"], i, j).get<double>(), std::min(a, b));
                // The pair's headline figure is that same figure, not a second median of its own.
                const std::string key = first["a"].dump() + "-" + first["b"].dump();
                const auto figure = std::find_if(study["figures"].begin(), study["figures"].end(),
                                                 [&](const json& f) { return f["key"] == key; });
                ASSERT_NE(figure, study["figures"].end()) << key;
                // Compared for exact equality, since both places must hold the one rounded value.
                EXPECT_EQ((*figure)["median"], map_cell(study["matrix"]["figure_ns"], i, j)) << key;
                EXPECT_EQ((*figure)["min"].get<double>(), std::min(a, b)) << key;
            }

    const double samples_s = study["timing"]["samples_s"], total_s = study["timing"]["total_s"];
    EXPECT_GT(samples_s, 0);
    EXPECT_LE(samples_s, total_s);
    EXPECT_EQ(study["load_before"].size(), 3u);
    EXPECT_FALSE(study["findings"].empty());
    EXPECT_TRUE(study["summary"].is_string());
    // The writers take what the study made.
    EXPECT_EQ(lines_of(study_csv(typed(study))).size(), 1 + 2 * n * (n - 1) / 2);
    EXPECT_EQ(matrix_lines(study_text(typed(study), false)).size(), n + 1);
}

TEST(pairs_study, without_a_seed_one_is_drawn_and_recorded)
{
    NEED_CORES(2, cores);
    // Seed 0 means that none was given; the recorded seed must then be something else, or the run
    // could not be repeated from its document.
    pairs_settings_t s = small_settings(cores, 0);
    s.samples = 1;
    EXPECT_NE(to_json(run_pairs_study(s, conditions_t{}, true))["settings"]["seed"], 0);
}

TEST(pairs_study, a_seed_gives_the_same_orders_and_each_repeat_a_fresh_one)
{
    // Four cores give six pairs and 720 possible orders. With two cores there would be one pair
    // and one order, and the two repeats could never differ.
    NEED_CORES(4, cores);
    pairs_settings_t s = small_settings(cores, 7);
    // Only the orders matter here, so the measuring itself is cut to the minimum.
    s.samples = 1;
    s.round_trips = 1;
    const json a = to_json(run_pairs_study(s, conditions_t{}, true)), b = to_json(run_pairs_study(s, conditions_t{}, true));
    EXPECT_EQ(a["repeats"][0]["order"], b["repeats"][0]["order"]);
    EXPECT_EQ(a["repeats"][1]["order"], b["repeats"][1]["order"]);
    EXPECT_NE(a["repeats"][0]["order"], a["repeats"][1]["order"]) << "a fresh order in every repeat";
}

TEST(pairs_study, a_stop_keeps_what_was_measured_and_marks_the_repeat_incomplete)
{
    NEED_CORES(2, cores);
    // The request is made before the run and stays in force until clear_stop, so the study finds
    // it at once. It is cleared right after the run, because a request left behind would stop the
    // studies of later tests as well.
    request_stop();
    const json none = to_json(run_pairs_study(small_settings(cores, 1), conditions_t{}, true));
    clear_stop();
    EXPECT_FALSE(none["complete"].get<bool>());
    // The repeat that was cut short is still recorded, empty and incomplete; the second one of the
    // settings is never begun and leaves no entry.
    ASSERT_EQ(none["repeats"].size(), 1u);
    EXPECT_FALSE(none["repeats"][0]["complete"].get<bool>());
    EXPECT_TRUE(none["repeats"][0]["pairs"].empty());
    EXPECT_TRUE(map_cell(none["matrix"]["min_ns"], 0, 1).is_null());
    // The writer must cope with a study in which no pair has a figure.
    EXPECT_FALSE(study_text(typed(none), false).empty());

    // Stopped while it measures: far more samples than 100 ms can hold.
    pairs_settings_t s = small_settings(cores, 1);
    // A hundred million round trips for one pair in one repeat, so the stop falls inside the
    // samples and not between pairs.
    s.samples = 100000;
    s.round_trips = 1000;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        request_stop();
    });
    const json cut = to_json(run_pairs_study(s, conditions_t{}, true));
    // Joined before the request is cleared: if the study ended early, a stopper still asleep would
    // otherwise set the request after the clearing and stop a later test. A thread that is
    // destroyed unjoined would also end the whole program.
    stopper.join();
    clear_stop();
    EXPECT_FALSE(cut["complete"].get<bool>());
    // Checks the last repeat recorded, which is the one the stop cut.
    EXPECT_FALSE(cut["repeats"].back()["complete"].get<bool>());
    ASSERT_FALSE(cut["repeats"][0]["pairs"].empty());
    const size_t kept = cut["repeats"][0]["pairs"][0]["samples_ns"].size();
    EXPECT_GT(kept, 0u);
    // More than none and fewer than asked for: the samples taken before the stop are kept, not
    // thrown away with the unfinished pair.
    EXPECT_LT(kept, 100000u);
}

TEST(pairs_study, a_stopped_matrix_gives_no_groups_and_says_why)
{
    // Three cores give three pairs, so one measured pair leaves a matrix that has a figure and yet
    // is incomplete.
    NEED_CORES(3, cores);
    // Stopped inside the first of the three pairs: two pairs and every core but one lack figures.
    // The first pair takes seconds; the stop waits long enough for its threads to be running even
    // on cores busy with other work.
    pairs_settings_t s = small_settings(cores, 1);
    s.samples = 100000;
    s.round_trips = 1000;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        request_stop();
    });
    const json cut = to_json(run_pairs_study(s, conditions_t{}, true));
    stopper.join();
    clear_stop();
    // Checks the premise of the test before its results: the message expected below says "1 of the
    // 3 pairs", which holds only if the stop came in the first pair.
    ASSERT_EQ(cut["repeats"][0]["pairs"].size(), 1u) << "the stop did not come in the first pair";
    const json& g = cut["groups"];
    EXPECT_FALSE(g["inferred"].get<bool>());
    EXPECT_TRUE(g["groups"].empty());
    EXPECT_TRUE(g["order"].empty());
    EXPECT_TRUE(g["threshold_ns"].is_null());
    EXPECT_TRUE(g["agrees"].is_null()) << "compared with the reported caches without groups";
    // The summary and the findings are joined and searched together, since the reason may stand in
    // either and a wrong claim must be in neither.
    std::string said = cut["summary"].get<std::string>();
    for (const json& f : cut["findings"])
        said += "\n" + f.get<std::string>();
    EXPECT_TRUE(holds(said, "could not be inferred from an incomplete matrix: 1 of the 3 pairs")) << said;
    // Phrases that would state a grouping or the lack of a near/far split, neither of which can be
    // known from one pair.
    for (const char* wrong : {"near no other", "measure as", "form 1 group", "groups that share", "no clear near/far"})
        EXPECT_FALSE(holds(said, wrong)) << wrong << " in\n" << said;
}

TEST(pairs_study, bad_settings_are_refused_before_anything_is_measured)
{
    NEED_CORES(2, cores);
    // The cases in turn: a single core, the same core twice, then zero samples, zero round trips
    // and zero repeats. The last three use valid cores, so only the zero can be the reason for the
    // refusal.
    struct {
        std::vector<int> cores;
        int samples, round_trips, repeats;
    } cases[] = {
        {{cores[0]}, 5, 5, 1}, {{cores[0], cores[0]}, 5, 5, 1}, {cores, 0, 5, 1}, {cores, 5, 0, 1}, {cores, 5, 5, 0}};
    for (const auto& c : cases) {
        pairs_settings_t s = small_settings(c.cores, 1);
        s.samples = c.samples;
        s.round_trips = c.round_trips;
        s.repeats = c.repeats;
        EXPECT_THROW(to_json(run_pairs_study(s, conditions_t{}, true)), survey_error)
            << format_core_list(c.cores) << " " << c.samples << " " << c.round_trips << " " << c.repeats;
    }
}

}  // namespace

// `all` keeps the load-store pairs inside the pairs study: its CSV holds both modes' rows.
TEST(pairs_csv, holds_every_mode_measured)
{
    // Starts from a stored survey, so this test measures nothing and runs on a machine with any
    // number of cores.
    nlohmann::json study =
        survey::read_document(std::string(SURVEY_TEST_DATA) + "/survey_small.json").json["studies"]["pairs"];
    // Copied before other_modes is added, so the nested study holds none of its own. Only its mode
    // is changed, which is why both modes must end up with the same number of rows.
    nlohmann::json other = study;
    other["settings"]["mode"] = "load-store";
    study["other_modes"] = {other};
    const std::string csv = survey::study_csv(survey::typed(study));
    size_t cas = 0, load_store = 0;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        // Adds 1 for a line that names the mode between commas. The header has "mode" in that
        // column and counts for neither.
        cas += line.find(",cas,") != std::string::npos;
        load_store += line.find(",load-store,") != std::string::npos;
    }
    EXPECT_EQ(cas, 6u) << csv;
    EXPECT_EQ(load_store, 6u) << csv;
}
