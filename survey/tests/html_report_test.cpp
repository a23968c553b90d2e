// The report page: self-contained (inline SVGs, nothing to load), everything from the document
// escaped, the command that made it quoted for a shell, and plain words where a plot or a study is
// missing. The page in a real browser is checked by browser/check_report.mjs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "document.h"
#include "files.h"
#include "format.h"
#include "json_input.h"
#include "plot.h"
#include "registered.h"
#include "run_survey.h"
#include "test_files.h"
#include "typed.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Goes through the survey's own document reader, not a bare JSON parse, and returns the JSON by
// value, so a test may change fields of its copy without touching the fixture on disk or another
// test.
json fixture(const std::string& name)
{
    return read_document(std::string(SURVEY_TEST_DATA) + "/" + name).json;
}

// Asks the shell to look gnuplot up on PATH and throws the output away; only an exit status of 0
// counts as installed.
bool gnuplot_installed()
{
    return std::system("command -v gnuplot >/dev/null 2>&1") == 0;
}

// Each test gets its own folder. `dir` is a reference into `temp`, so it is declared after it and
// is valid only while the fixture object lives.
struct html_report_test : ::testing::Test {
    temp_dir_t temp;
    const fs::path& dir = temp.path;

    // Writes the report into `dir` and reads it back, overwriting the page of an earlier call. The
    // report picks up pictures lying in `dir` at that moment, so a test must draw or plant its SVG
    // files before calling this.
    std::string page(const json& document)
    {
        write_html_report(typed_document(document), dir.string());
        return read_file((dir / "report.html").string());
    }
};

// Steps on by one character after a hit, so overlapping occurrences count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool has(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

std::string unescaped(std::string text)
{
    // `&amp;` has to come last. The text `&amp;lt;` stands for the words `&lt;`; decoding the
    // ampersand first would make a fresh `&lt;` and then turn that into `<`. Each search resumes
    // after the character just put in, so nothing is decoded twice within one pass.
    for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, entity.size(), c);
    return text;
}

// The text of the reproducing command as the reader sees it.
std::string command_shown(const std::string& page)
{
    std::smatch m;
    // The group stops at the first `<`, so it spans the whole command only if the page escaped
    // every `<` in it. Otherwise the closing tag does not follow, nothing matches, and the caller
    // compares against "(no command)".
    const std::regex pre("<pre class=\"command\">([^<]*)</pre>");
    return std::regex_search(page, m, pre) ? unescaped(m[1]) : "(no command)";
}

TEST_F(html_report_test, the_page_holds_its_pictures_and_loads_nothing)
{
    // Without gnuplot there would be no SVG files to put in the page, and the count of four
    // pictures below could not hold.
    if (!gnuplot_installed())
        GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)";
    const json document = fixture("survey_small.json");
    // The plots come before the page, because the page takes its pictures from the files drawn
    // into the same folder.
    write_plots(typed_document(document), dir.string());
    const std::string html = page(document);

    EXPECT_EQ(count(html, "<svg"), 4u);
    EXPECT_FALSE(has(html, "<?xml")) << "an XML prolog left inside the page";
    EXPECT_FALSE(has(html, "<script"));
    EXPECT_FALSE(has(html, "<link"));
    EXPECT_FALSE(has(html, "<img"));
    // Every reference points inside the page.
    const std::regex reference(R"((?:src|href)\s*=\s*['"]([^'"]*)['"])");
    // Only fragment references such as `#a` pass. An empty reference fails as well, since its
    // first character is then the empty string.
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it)
        EXPECT_EQ((*it)[1].str().substr(0, 1), "#") << (*it)[0];
    // Four pictures of one program share the page: no id may appear twice.
    const std::regex id(R"(\sid=['"]([^'"]+)['"])");
    // `insert` reports false in `second` when the id is already in the set, which is how a repeat
    // is noticed.
    std::set<std::string> ids;
    for (std::sregex_iterator it(html.begin(), html.end(), id), end; it != end; ++it)
        EXPECT_TRUE(ids.insert((*it)[1]).second) << "id " << (*it)[1] << " twice";

    // Each study's answer in words: its summary and every finding.
    for (const auto& [name, study] : document["studies"].items()) {
        SCOPED_TRACE(name);
        // The text is looked up as it stands in the JSON, so this works only while the fixture's
        // sentences hold no character that escaping changes, such as `<` or `&`.
        EXPECT_TRUE(has(html, study["summary"].get<std::string>()));
        for (const json& finding : study["findings"])
            EXPECT_TRUE(has(html, finding.get<std::string>())) << finding;
        for (const json& flag : study["flags"])
            EXPECT_TRUE(has(html, flag["text"].get<std::string>()));
    }
    EXPECT_TRUE(has(html, "Example CPU 8C @ 3.00GHz"));
    EXPECT_TRUE(has(html, "L3 unified 32 MiB, 2 instances: 0,2 | 1,3"));
    EXPECT_TRUE(has(html, "@media print"));
}

TEST_F(html_report_test, everything_from_the_document_is_escaped)
{
    json document = fixture("survey_small.json");
    const std::string tag = "<script>alert(1)</script>";
    // Starts with a double quote so that, left unescaped inside a double-quoted attribute, it
    // would end the value and begin an attribute of its own. The single-quoted form is tried
    // through the hooks setting below.
    const std::string attribute = "\" onmouseover=\"alert(2)";
    document["conditions"]["cpu_model"] = tag;
    document["conditions"]["kernel_release"] = attribute;
    document["studies"]["pairs"]["summary"] = "a < b && " + tag;
    // Two plain strings in braces make a JSON array. The library builds an object only when every
    // element is itself a pair that starts with a string, as in the flag below.
    document["studies"]["pairs"]["findings"] = {tag, attribute};
    document["studies"]["contention"]["flags"] = {{{"kind", "<b>kind</b>"}, {"text", "<img src=x onerror=alert(3)>"}}};
    document["studies"]["sharing"]["figures"][0]["label"] = "<i>figure</i>";
    // Both the key and the value of a setting are hostile here, since both reach the page.
    document["studies"]["hooks"]["settings"]["<u>key</u>"] = "' onclick='alert(4)";
    document["command"] = {"zarnith-survey", "<iframe>"};
    const std::string html = page(document);
    // The handler names are searched with their raw quote: the escaped text still reads
    // `onmouseover=`, but followed by `&quot;`. The list also means that the page's own markup
    // cannot use a bare `<b>`, `<i>` or `<u>` without failing this test.
    for (const char* raw : {"<script", "onmouseover=\"", "<b>", "<img", "<i>", "<u>", "onclick='", "<iframe"})
        EXPECT_FALSE(has(html, raw)) << raw;
    // The hostile text must still be shown, in escaped form; a page that simply dropped it would
    // pass the loop above.
    EXPECT_TRUE(has(html, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(has(html, "a &lt; b &amp;&amp; "));
    EXPECT_TRUE(has(html, "&quot; onmouseover=&quot;alert(2)"));
    EXPECT_TRUE(has(html, "&lt;img src=x onerror=alert(3)&gt;"));
}

TEST_F(html_report_test, the_command_is_quoted_so_that_a_shell_reads_it_back_word_for_word)
{
    // Words of letters, digits and the characters `-`, `,`, `_`, `.` and `/` stay bare here. An
    // apostrophe cannot stand inside single quotes, so `it's` closes the quote, writes `\'` and
    // opens it again. An empty word needs `''`, or the shell would lose the argument.
    const std::vector<std::pair<json, std::string>> cases = {
        {{"zarnith-survey", "all", "--cores", "0-3,8", "--out", "run/a_b.c"},
         "zarnith-survey all --cores 0-3,8 --out run/a_b.c"},
        {{"zarnith-survey", "plot", "my results.json"}, "zarnith-survey plot 'my results.json'"},
        {{"zarnith-survey", "it's"}, "zarnith-survey 'it'\\''s'"},
        {{"zarnith-survey", "$HOME", "`id`", "a;b", "*"}, "zarnith-survey '$HOME' '`id`' 'a;b' '*'"},
        {{"zarnith-survey", ""}, "zarnith-survey ''"},
    };
    for (const auto& [argv, expected] : cases) {
        SCOPED_TRACE(expected);
        json document = fixture("survey_partial.json");
        document["command"] = argv;
        EXPECT_EQ(command_shown(page(document)), expected);
    }
    // And a shell reads it back as the same words.
    json document = fixture("survey_partial.json");
    // `printf` reuses its format for each remaining word, so the brackets show where the shell
    // split the line: `a b` read as two words would print `[a][b]`, and an expanded `$HOME` would
    // show its value.
    document["command"] = {"printf", "[%s]", "it's", "a b", "$HOME", "\"q\""};
    const std::string line = command_shown(page(document));
    const std::string out = (dir / "words").string();
    // Must succeed before the test goes on, since the next line reads the file this command
    // writes.
    ASSERT_EQ(std::system((line + " > " + out).c_str()), 0) << line;
    EXPECT_EQ(read_file(out), "[it's][a b][$HOME][\"q\"]");
}

TEST_F(html_report_test, a_partial_document_says_what_is_missing_and_what_was_not_drawn)
{
    // Copied into a string at once, because the pointer from `getenv` may not survive the `setenv`
    // that follows.
    const std::string before = getenv("PATH") ? getenv("PATH") : "";
    // The temporary folder holds no gnuplot, so with PATH pointing there alone the plots cannot be
    // drawn, whether or not the machine has it. PATH is process-wide, so it is put back before the
    // page is made.
    setenv("PATH", dir.c_str(), 1);
    const json document = fixture("survey_partial.json");
    write_plots(typed_document(document), dir.string());
    setenv("PATH", before.c_str(), 1);
    const std::string html = page(document);

    // survey_partial holds pairs and hooks.
    EXPECT_TRUE(has(html, "Not in this result file: " + joined(absent_from(document), ", ") + "."));
    EXPECT_TRUE(has(html, "Incomplete: the survey was stopped"));
    // One notice for each of the two studies in the document, pairs and hooks.
    EXPECT_EQ(count(html, "No plot: it was not drawn (gnuplot was missing or failed)."), 2u);
    EXPECT_TRUE(has(html, "draw it with <code>gnuplot pairs.gp</code>"));
    EXPECT_TRUE(has(html, "draw it with <code>gnuplot hooks.gp</code>"));
    EXPECT_EQ(count(html, "This study did not finish"), 1u) << "only hooks is incomplete";
    EXPECT_EQ(count(html, "<section id=\""), 4u) << "pairs, hooks, conditions, reproducing";
    EXPECT_FALSE(has(html, "<svg"));
}

// The pairs study's groups as found, or plainly why there are none.
TEST_F(html_report_test, the_pairs_groups_say_why_there_are_none)
{
    // Each case patches the fixture's groups, then lists pieces the pairs section must show and
    // pieces it must not. The ranges appear in whole nanoseconds: 113.5 to 119.5 is shown as
    // 114–120 ns.
    struct {
        const char* fault;
        json groups;  // merged into the pairs study's
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {"clean groups are not listed with the range between them",
         json::object(),
         {"<td>0,2</td><td>41 ns</td>", "<td>between groups</td><td>114–120 ns</td>",
          "<p>The groups agree with the caches the system reports.</p>"},
         {"chains of near pairs", "could not be inferred"}},
        {"an incomplete matrix is shown as groups",
         {{"inferred", false},
          {"consistent", false},
          {"note", "the groups could not be inferred from an incomplete matrix: 2 of the 6 pairs were measured"},
          {"groups", json::array()},
          {"between_ns", nullptr},
          {"agrees", nullptr},
          {"differences", json::array()}},
         {"<p>The groups could not be inferred from an incomplete matrix: 2 of the 6 pairs were measured.</p>"},
         {"<table class=\"groups\">", "<p>The groups agree", "<p>The measurement differs"}},
        {"a group that only chains of near pairs hold together passes for one that shares a cache",
         {{"consistent", false},
          {"note", "no consistent grouping: the near pairs do not form groups in which every pair is near"},
          {"groups", {{{"cores", {0, 1, 2, 3}}, {"inside_ns", {41.0, 119.5}}, {"chained", true}}}},
          {"near_ns", {41.0, 44.0}},
          {"near_pairs", 2},
          {"far_ns", {113.5, 119.5}},
          {"far_pairs", 4},
          {"between_ns", nullptr},
          {"agrees", false},
          {"differences", {"the system reports cores 0,2 as sharing one last-level cache, but they are far (113.5 ns)"}}},
         {"<p>No consistent grouping: the near pairs do not form groups in which every pair is near.</p>",
          "<td>0-3, joined only through chains of near pairs</td><td>41–120 ns</td>",
          "<td>near pairs (2)</td><td>41–44 ns</td>", "<td>far pairs (4)</td><td>114–120 ns</td>",
          "The measurement differs from the caches the system reports:"},
         {"<td>between groups</td>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        json document = fixture("survey_small.json");
        // A merge patch replaces arrays whole and removes a key whose patch value is null, so
        // `between_ns` set to `nullptr` is absent from the document afterwards, not stored as
        // null. The empty object of the first case leaves the fixture as it is.
        document["studies"]["pairs"]["groups"].merge_patch(c.groups);
        const std::string html = page(document);
        // Cuts out the pairs section alone, so that the same words in another part of the page can
        // neither satisfy a shown piece nor trip a hidden one. It ends at the first closing tag,
        // so sections must not be nested.
        const std::string pairs = html.substr(html.find("<section id=\"pairs\">"),
                                              html.find("</section>", html.find("<section id=\"pairs\">")) -
                                                  html.find("<section id=\"pairs\">"));
        for (const std::string& piece : c.shown)
            EXPECT_TRUE(has(pairs, piece)) << piece << " missing from\n" << pairs;
        for (const std::string& piece : c.hidden)
            EXPECT_FALSE(has(pairs, piece)) << piece << " in\n" << pairs;
    }
}

TEST_F(html_report_test, refuses_pictures_that_would_run_or_load_something)
{
    // Each picture holds one thing that would run or load something, and the last is no picture.
    // The second string is the reason as the page's HTML spells it, hence `&lt;`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<svg><script>alert(1)</script></svg>", "it holds &lt;script"},
        {"<svg><image href='http://example.invalid/x.png'/></svg>", "it refers to http://example.invalid/x.png, which"},
        {"<svg><rect style='fill:url(file:///etc/x)'/></svg>", "it refers to file:///etc/x, which"},
        {"<svg><use xlink:href=\"other.svg#a\"/></svg>", "it refers to other.svg#a, which"},
        {"<svg><foreignObject><p>x</p></foreignObject></svg>", "it holds &lt;foreignObject"},
        {"no picture at all", "not an SVG picture"},
    };
    const json document = fixture("survey_partial.json");
    for (const auto& [svg, why] : cases) {
        SCOPED_TRACE(svg);
        // The unnamed stream is closed at the end of this statement, so the file is complete when
        // the page reads it; opening it also empties the picture of the case before.
        std::ofstream(dir / "pairs.svg") << svg;
        const std::string html = page(document);
        EXPECT_FALSE(has(html, svg));
        EXPECT_TRUE(has(html, why)) << "the page does not say why";
    }
    // An accepted picture loses its XML prolog, and its ids and the references to them get the
    // study's name in front: `a` becomes `pairs-a` in both places. That keeps ids apart when
    // several pictures share one page.
    std::ofstream(dir / "pairs.svg") << "<?xml version='1.0'?>\n<svg id='a'><use href='#a'/></svg>\n";
    EXPECT_TRUE(has(page(document), "<svg id='pairs-a'><use href='#pairs-a'/></svg>"));
}

}  // namespace

// A hundred unstable badges must not bury the one failed run: the page counts the flags by kind,
// shows the few that weigh most (failures first, then the widest spreads) and folds the rest.
TEST_F(html_report_test, flags_are_counted_by_kind_and_only_the_worst_few_are_shown_open)
{
    json document = fixture("survey_small.json");
    json flags = json::array();
    // Deliberately out of order, so the page has to sort them by spread.
    for (int percent : {12, 40, 15, 90, 11, 30, 20})
        // The order comes from the spread the flag records, not from its sentence.
        flags.push_back({{"kind", "unstable"}, {"text", "k" + std::to_string(percent) + ": repeats spread widely"},
                         {"spread", percent / 100.0}});
    // Added last although it must be shown first.
    flags.push_back({{"kind", "failed_run"}, {"text", "cas_line/1/2: timed_out"}});
    document["studies"]["contention"]["flags"] = flags;
    const std::string html = page(document);
    const size_t at = html.find("<p class=\"flag-count\">8 flags: 1 failed_run, 7 unstable.</p>");
    ASSERT_NE(at, std::string::npos) << html;
    // Runs from the count to the end of the first fold; the first closing `</ul>` inside it then
    // parts the open list from the folded one.
    const std::string section = html.substr(at, html.find("</details>", at) - at);
    const size_t open_end = section.find("</ul>");
    const std::string open = section.substr(0, open_end), folded = section.substr(open_end);
    // A text that is not found gives `npos`, the largest value, so a missing failure fails this
    // check. A missing k40 would pass the next one, which is why the loop after it looks for both
    // by name.
    EXPECT_LT(open.find("cas_line/1/2"), open.find("k90")) << "the failure comes first";
    EXPECT_LT(open.find("k90"), open.find("k40"));
    for (const char* shown : {"k90", "k40"})
        EXPECT_NE(open.find(shown), std::string::npos) << shown;
    // Of the eight flags three stay open, the failure, k90 and k40, which leaves five.
    EXPECT_NE(folded.find("<details>\n<summary>5 more</summary>"), std::string::npos) << folded;
    for (const char* rest : {"k30", "k20", "k15", "k12", "k11"})
        EXPECT_NE(folded.find(rest), std::string::npos) << rest;
}

// The page stays short by folding what is long or repeated, and drops nothing: the first findings
// open and the rest folded, the settings and the run conditions folded, every figure still there.
TEST_F(html_report_test, long_parts_are_folded_and_nothing_is_dropped)
{
    json document = fixture("survey_small.json");
    json& findings = document["studies"]["sharing"]["findings"];
    findings = json::array();
    for (int i = 1; i <= 5; ++i)
        findings.push_back("finding number " + std::to_string(i));
    const std::string html = page(document);
    const size_t section = html.find("<section id=\"sharing\">");
    // Searched from the start of the sharing section, so a fold in an earlier study is not taken
    // for this one. Of five findings three stay open, which gives "2 more".
    const size_t more = html.find("<details>\n<summary>2 more findings</summary>", section);
    ASSERT_NE(more, std::string::npos) << html.substr(section, 4000);
    for (const char* open : {"finding number 1", "finding number 3"})
        EXPECT_LT(html.find(open, section), more) << open;
    for (const char* folded : {"finding number 4", "finding number 5"})
        EXPECT_GT(html.find(folded, section), more) << folded;
    EXPECT_NE(html.find("<details>\n<summary>6 settings resolved</summary>", section), std::string::npos);
    const size_t conditions = html.find("<section id=\"conditions\">");
    ASSERT_NE(conditions, std::string::npos);
    EXPECT_NE(html.find("<p>Example CPU 8C @ 3.00GHz, 4 cores online, load before 0.12", conditions), std::string::npos)
        << html.substr(conditions, 600);
    EXPECT_LT(html.find("<details>\n<summary>Every condition recorded</summary>", conditions),
              html.find("<th scope=\"row\">Caches</th>", conditions));
    for (const auto& [name, study] : document["studies"].items())
        for (const json& f : study["figures"])
            EXPECT_NE(html.find(f["label"].get<std::string>()), std::string::npos) << name << ": " << f["label"];
}

// Busy cores, cores that moved, suspect points and imported figures come before any study: a
// reader who stops at the first plot has been told.
TEST_F(html_report_test, what_makes_figures_suspect_comes_before_any_figure)
{
    json document = fixture("survey_small.json");
    EXPECT_TRUE(has(page(document), "1 figure spread by more than 10% over their repeats")) << "its one unstable point";
    // With that one flag gone the whole block must disappear, which also shows that nothing else
    // in the fixture sets it off. What is added below is then the sole cause of what the block
    // says.
    document["studies"]["contention"]["flags"] = json::array();
    EXPECT_FALSE(has(page(document), "Before any figure")) << "nothing to say, nothing said";

    // Shares are fractions of the time and are shown as percentages: 0.97 becomes 97% and 0.4
    // becomes 40%.
    document["conditions"]["other_work"] = {{{"core", 1}, {"share", 0.97}}, {{"core", 2}, {"share", 0.4}}};
    document["studies"]["contention"]["flags"].push_back(
        {{"kind", "not_all_running"}, {"text", "writer/1/4: all writers ran during only 68% of the window"}});
    document["studies"]["pairs"]["flags"].push_back({{"kind", "moving_cores"}, {"text", "The groups changed between repeats"}});
    document["studies"]["pairs"]["imported"] = {{"source", "server.csv"}, {"name", "big server"},
                                                {"format", "survey-pairs-csv"}, {"checksum", "fnv1a64:0"}};
    const std::string html = page(document);
    const size_t first = html.find("<h2>Before any figure</h2>");
    ASSERT_NE(first, std::string::npos);
    const size_t end = html.find("</section>", first);
    const size_t first_study = html.find("<section id=\"pairs\"");
    ASSERT_NE(first_study, std::string::npos);
    EXPECT_LT(end, first_study);
    // Only the opening block is searched, because the same flags may also be told in their own
    // studies further down.
    const std::string block = html.substr(first, end - first);
    for (const char* said : {"Cores 1,2 were busy with other work (1: 97%, 2: 40% of the time)",
                             "1 point whose writers did not all run", "The groups changed between repeats",
                             "imported from server.csv for big server, not measured by this survey"})
        EXPECT_TRUE(has(block, said)) << said << "\n" << block;
}

TEST_F(html_report_test, control_bytes_in_a_result_reach_no_page_raw)
{
    // Hides the fixture's member of the same name; this test writes its own files and does not use
    // `page`.
    temp_dir_t dir;
    json doc = json::parse(read_text(data_file("survey_small.json")));
    // Mixes a terminal escape sequence, a bell, a line break and the right-to-left override
    // U+202E, which is three bytes in UTF-8.
    const std::string hostile = "Evil\x1b]0;T\x07\r\nline2\xe2\x80\xae";
    doc["conditions"]["cpu_model"] = hostile;
    for (auto& [name, study] : doc["studies"].items())
        study["findings"] = {hostile + " finding"};
    write_file_atomically(dir / "hostile.json", doc.dump());
    // Goes through the program itself, so the text passes the reading of the result file as well
    // as the writing of the page.
    const survey_run_t r = run_survey({"plot", dir / "hostile.json", "--out", dir / "plots"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(dir / "plots/report.html");
    // Makes the checks below mean something: a page that had lost the text would hold none of the
    // raw bytes either.
    ASSERT_NE(page.find("line2"), std::string::npos) << "the text from the file is missing from the page";
    // The line feed is left out of this list, since the page has line breaks of its own.
    for (const char* raw : {"\x1b", "\x07", "\r", "\xe2\x80\xae"})
        EXPECT_EQ(page.find(raw), std::string::npos) << "the page holds the raw byte " << printable(raw);
}
