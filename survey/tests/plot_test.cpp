// Plots: each study's data file and gnuplot script beside its SVG and PNG, the core-pair map in
// group order, and what happens where gnuplot is missing, fails or hangs, or the document is
// partial or hostile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "document.h"
#include "files.h"
#include "format.h"
#include "contention_study.h"
#include "hooks_study.h"
#include "pairs_study.h"
#include "registered.h"
#include "plot.h"
#include "sharing_study.h"
#include "registry.h"
#include "run_survey.h"
#include "test_files.h"
#include "typed.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The studies that draw, in the registry's order: what a whole document plots.
const std::vector<std::string> all_studies = [] {
    std::vector<std::string> names;
    for (const study_entry_t& study : registered_studies())
        if (study.draw != nullptr)
            names.push_back(study.name);
    return names;
}();

// A stored document as a plain tree, to be changed cell by cell (the program's reader keeps a
// map's tables packed).
json fixture(const std::string& name)
{
    return json::parse(read_text(std::string(SURVEY_TEST_DATA) + "/" + name));
}

// A document of every study that draws: survey_small predates the loaded study, whose object
// comes from a file of its own.
json every_study()
{
    json doc = fixture("survey_small.json");
    doc["studies"]["loaded"] = fixture("loaded_current.json")["studies"]["loaded"];
    return doc;
}

// The gnuplot on PATH when the test starts, before any test changes PATH.
const std::string& real_gnuplot()
{
    // The search runs once, on the first call, and its result stays for the whole process. That
    // first call must therefore come while PATH is still untouched.
    static const std::string path = [] {
        std::istringstream folders(getenv("PATH") ? getenv("PATH") : "");
        for (std::string folder; std::getline(folders, folder, ':');)
            if (access((folder + "/gnuplot").c_str(), X_OK) == 0)
                return folder + "/gnuplot";
        // An empty string means that no folder on PATH holds an executable gnuplot; NEED_GNUPLOT
        // turns it into a skipped test.
        return std::string();
    }();
    return path;
}

// This is a macro because GTEST_SKIP returns from the function it stands in: inside a helper it
// would leave only the helper, and the test body would run on. The do-while makes it one statement
// that takes a semicolon.
#define NEED_GNUPLOT()                                                               \
    do {                                                                             \
        if (real_gnuplot().empty())                                                  \
            GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)"; \
    } while (0)

struct plot_test : ::testing::Test {
    temp_dir_t temp;
    const fs::path dir = temp.path / "plots";  // the plot folder
    const fs::path bin = temp.path / "bin";    // a folder for PATH
    std::string saved_path;

    void SetUp() override
    {
        real_gnuplot();
        fs::create_directories(bin);
        saved_path = getenv("PATH") ? getenv("PATH") : "";
    }
    void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }

    // PATH holds only `bin`: no gnuplot unless a test puts one there.
    void path_without_gnuplot() { setenv("PATH", bin.c_str(), 1); }

    // A stand-in gnuplot: a shell script that logs its arguments to `calls` and then runs `body`.
    void fake_gnuplot(const std::string& body)
    {
        stand_in(bin, "gnuplot", "echo \"$@\" >> '" + (bin / "calls").string() + "'\n" + body + "\n");
        setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }

    int fake_calls() const
    {
        std::ifstream in(bin / "calls");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    std::string file(const std::string& name) const { return read_file((dir / name).string()); }
    bool exists(const std::string& name) const { return fs::exists(dir / name); }
};

// compare cuts the range to the text's own length, so a text shorter than the prefix, even an
// empty one, is unequal and does not throw.
bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(plot_test, draws_every_study_as_svg_and_png_beside_its_data_and_script)
{
    NEED_GNUPLOT();
    const json doc = every_study();
    const plot_outcome_t outcome = write_plots(typed_document(doc), dir.string());
    EXPECT_TRUE(outcome.gnuplot_found);
    EXPECT_EQ(outcome.drawn, all_studies);
    EXPECT_TRUE(outcome.written.empty());
    // Empty unless `all` runs a study that draws nothing, which a document of every study that
    // draws lacks.
    const std::vector<std::string> absent = absent_from(doc);
    EXPECT_EQ(outcome.missing, absent);
    if (absent.empty())
        EXPECT_EQ(outcome.note, "");
    else
        EXPECT_NE(outcome.note.find("holds no " + and_list(absent)), std::string::npos) << outcome.note;
    for (const std::string& name : all_studies) {
        SCOPED_TRACE(name);
        EXPECT_NE(file(name + ".dat"), "");
        EXPECT_NE(file(name + ".gp").find("'" + name + ".dat'"), std::string::npos)
            << "the script reads its own data file";
        EXPECT_NE(file(name + ".svg").find("<svg"), std::string::npos);
        EXPECT_TRUE(starts_with(file(name + ".png"), "\x89PNG\r\n")) << "not a PNG";
    }
    // The titles name the machine, and the map its handoff mode.
    EXPECT_NE(file("pairs.svg").find("cas handoff: Example CPU 8C @ 3.00GHz"), std::string::npos);
    EXPECT_NE(file("contention.svg").find("Example CPU 8C"), std::string::npos);
}

TEST_F(plot_test, the_core_pair_map_puts_the_cores_in_group_order_and_marks_the_boundary)
{
    path_without_gnuplot();
    json document = fixture("survey_small.json");
    // Each pair's figure apart from its fastest and its median sample, so that drawing either of
    // those instead of the figure the text report shows is seen.
    json& matrix = document["studies"]["pairs"]["matrix"];
    for (json& row : matrix["figure_ns"])
        for (json& v : row)
            if (v.is_number())
                v = v.get<double>() + 0.25;
    write_plots(typed_document(document), dir.string());

    // Groups {0,2} and {1,3}: the map runs 0,2,1,3, with one boundary after the first two.
    const std::string script = file("pairs.gp");
    EXPECT_NE(script.find("set xtics ('0' 0, '2' 1, '1' 2, '3' 3)"), std::string::npos) << script;
    EXPECT_NE(script.find("set ytics ('0' 0, '2' 1, '1' 2, '3' 3)"), std::string::npos);
    EXPECT_NE(script.find("set arrow from 1.5,-0.5 to 1.5,3.5"), std::string::npos);
    EXPECT_NE(script.find("set arrow from -0.5,1.5 to 3.5,1.5"), std::string::npos);
    EXPECT_EQ(script.find("set arrow from 0.5,"), std::string::npos) << "a boundary inside a group";
    EXPECT_NE(script.find("set cblabel 'one-way ns: fastest sample, median over repeats'"), std::string::npos);
    EXPECT_NE(script.find("sprintf('%.1f', $3)"), std::string::npos) << "cells less precise than the text report";

    // Every cell holds the figure and the median sample of the pair of cores it shows (null on the
    // diagonal: NaN).
    std::istringstream data(file("pairs.dat"));
    int cells = 0;
    for (std::string line; std::getline(data, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string x, y, figure, median, colour;
        int column_core = -1, row_core = -1;
        fields >> x >> y >> figure >> median >> colour >> column_core >> row_core;
        SCOPED_TRACE(line);
        const json& expected = map_cell(matrix["figure_ns"], column_core, row_core);
        if (expected.is_null()) {
            EXPECT_EQ(figure, "NaN");
        } else {
            EXPECT_DOUBLE_EQ(std::stod(figure), expected.get<double>());
            EXPECT_DOUBLE_EQ(std::stod(median), map_cell(matrix["median_ns"], column_core, row_core).get<double>());
        }
        const std::vector<int> order{0, 2, 1, 3};
        EXPECT_EQ(order[std::stoi(x)], column_core);
        EXPECT_EQ(order[std::stoi(y)], row_core);
        ++cells;
    }
    EXPECT_EQ(cells, 16);
}

// Boundaries come only from groups in which every pair is near; the axis says why there are none.
TEST_F(plot_test, the_core_pair_map_draws_no_boundaries_from_groups_that_were_not_found)
{
    struct {
        const char* fault;
        json groups;  // merged into the pairs study's
        const char* xlabel;
    } cases[] = {
        {"an incomplete matrix gets boundaries",
         {{"inferred", false}, {"consistent", false}, {"groups", json::array()}, {"order", json::array()}},
         "core (the matrix is incomplete: no groups inferred)"},
        {"the groups of an incomplete matrix from an older run get boundaries",
         {{"inferred", false}},
         "core (the matrix is incomplete: no groups inferred)"},
        {"a group that only chains of near pairs hold together gets boundaries",
         {{"consistent", false},
          {"groups",
           {{{"cores", {0, 2}}, {"chained", true}}, {{"cores", {1, 3}}, {"chained", false}}}}},
         "core (no consistent groups: cores that near pairs join side by side)"},
    };
    path_without_gnuplot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        json document = fixture("survey_small.json");
        document["studies"]["pairs"]["groups"].merge_patch(c.groups);
        write_plots(typed_document(document), dir.string());
        const std::string script = file("pairs.gp");
        EXPECT_EQ(script.find("set arrow from"), std::string::npos) << script;
        EXPECT_NE(script.find(std::string("set xlabel \"") + c.xlabel + "\""), std::string::npos) << script;
        fs::remove_all(dir);
    }
}

// The y axis of every picture of panels keeps the same room in pixels for its tics and label,
// however wide the picture.
TEST_F(plot_test, the_panels_leave_room_for_the_y_label)
{
    path_without_gnuplot();
    write_plots(typed_document(fixture("survey_small.json")), dir.string());
    for (const char* name : {"contention", "sharing", "hooks"}) {
        SCOPED_TRACE(name);
        const std::string script = file(std::string(name) + ".gp");
        const size_t size = script.find("set terminal svg size "), margins = script.find(" margins ");
        ASSERT_NE(size, std::string::npos);
        ASSERT_NE(margins, std::string::npos);
        const double width = std::stod(script.substr(size + 22));
        const double left = std::stod(script.substr(margins + 9));
        EXPECT_GE(left * width, 90) << "the y label of the left panels is clipped: " << script.substr(margins, 40);
    }
}

TEST_F(plot_test, without_gnuplot_writes_data_and_scripts_that_draw_when_run_by_hand)
{
    NEED_GNUPLOT();
    // Pictures of an earlier run must not survive as if this run had drawn them.
    fs::create_directories(dir);
    std::ofstream(dir / "pairs.svg") << "<svg>old</svg>";

    path_without_gnuplot();
    const plot_outcome_t outcome = write_plots(typed_document(every_study()), dir.string());
    EXPECT_FALSE(outcome.gnuplot_found);
    EXPECT_TRUE(outcome.drawn.empty());
    EXPECT_EQ(outcome.written, all_studies);
    EXPECT_NE(outcome.note.find("gnuplot was not found"), std::string::npos) << outcome.note;
    EXPECT_NE(outcome.note.find("cd " + dir.string() + " && gnuplot pairs.gp"), std::string::npos) << outcome.note;
    EXPECT_FALSE(exists("pairs.svg"));

    // As the note says: in the folder, gnuplot NAME.gp.
    for (const std::string& name : all_studies) {
        SCOPED_TRACE(name);
        const std::string command = "cd '" + dir.string() + "' && '" + real_gnuplot() + "' " + name + ".gp 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_NE(file(name + ".svg").find("<svg"), std::string::npos);
        EXPECT_TRUE(starts_with(file(name + ".png"), "\x89PNG"));
    }
}

TEST_F(plot_test, a_document_lacking_studies_draws_the_others_and_names_the_missing)
{
    path_without_gnuplot();
    const json doc = fixture("survey_partial.json");
    const plot_outcome_t outcome = write_plots(typed_document(doc), dir.string());
    const std::vector<std::string> absent = absent_from(doc);
    ASSERT_GE(absent.size(), 2u) << "survey_partial holds only pairs and hooks";
    EXPECT_EQ(outcome.missing, absent);
    EXPECT_EQ(outcome.written, (std::vector<std::string>{"pairs", "hooks"}));
    EXPECT_NE(outcome.note.find("holds no " + and_list(absent) + " studies; plotted what it has"), std::string::npos) << outcome.note;
    EXPECT_FALSE(exists("contention.gp"));
    EXPECT_FALSE(exists("sharing.dat"));
}

TEST_F(plot_test, a_file_of_only_a_place_study_says_that_place_has_no_plot)
{
    path_without_gnuplot();
    json doc = fixture("survey_small.json");
    doc["studies"] = {{"place", read_document(std::string(SURVEY_TEST_DATA) + "/place_current.json").json["studies"]["place"]}};
    const plot_outcome_t outcome = write_plots(typed_document(doc), dir.string());
    EXPECT_TRUE(outcome.written.empty());
    EXPECT_EQ(outcome.note, "the result file holds no " + and_list(absent_from(doc)) + " studies; its place study has no plot");
}

TEST_F(plot_test, a_failing_gnuplot_is_reported_with_its_message_and_the_rest_still_tried)
{
    // It leaves half a picture behind, as a gnuplot that fails midway would.
    fake_gnuplot("echo '<svg' > \"${1%.gp}.svg\"\necho \"line 12: undefined variable: oops\" >&2\nexit 1");
    const plot_outcome_t outcome = write_plots(typed_document(every_study()), dir.string());
    EXPECT_TRUE(outcome.gnuplot_found);
    EXPECT_TRUE(outcome.drawn.empty());
    EXPECT_EQ(outcome.written, all_studies);
    EXPECT_EQ(fake_calls(), static_cast<int>(all_studies.size()));
    EXPECT_NE(outcome.note.find("could not draw pairs: gnuplot failed (status 1): line 12: undefined variable: oops"),
              std::string::npos)
        << outcome.note;
    EXPECT_NE(outcome.note.find("could not draw hooks"), std::string::npos);
    EXPECT_FALSE(exists("pairs.svg")) << "a half-drawn picture was kept";
}

TEST_F(plot_test, a_gnuplot_that_succeeds_without_pictures_counts_as_failed)
{
    fake_gnuplot("exit 0");
    const plot_outcome_t outcome = write_plots(typed_document(fixture("survey_partial.json")), dir.string());
    EXPECT_TRUE(outcome.drawn.empty());
    EXPECT_NE(outcome.note.find("gnuplot wrote no pairs.svg"), std::string::npos) << outcome.note;
}

TEST_F(plot_test, a_hanging_gnuplot_is_stopped_and_not_run_again)
{
    fake_gnuplot("exec sleep 600");
    const plot_outcome_t outcome = write_plots(typed_document(every_study()), dir.string());
    EXPECT_EQ(fake_calls(), 1);
    EXPECT_TRUE(outcome.drawn.empty());
    EXPECT_EQ(outcome.written, all_studies);
    EXPECT_NE(outcome.note.find("could not draw pairs: gnuplot did not finish"), std::string::npos) << outcome.note;
    EXPECT_NE(outcome.note.find("gnuplot was not run for the remaining plots"), std::string::npos);
}

TEST_F(plot_test, text_from_the_document_cannot_run_commands_or_break_the_script)
{
    NEED_GNUPLOT();
    json document = every_study();
    const std::string hostile = "Evil' . system('touch pwned1') . '`touch pwned2` @GPVAL_TERM\nset output 'pwned3.svg";
    document["conditions"]["cpu_model"] = hostile;
    document["studies"]["contention"]["kernels"][0]["label"] = "it's `touch pwned4`";
    document["studies"]["hooks"]["points"][0]["hook"] = "x'; system('touch pwned5'); '\n1 2 3 4";
    document["studies"]["sharing"]["configuration_labels"] = {{"true_sharing", "'\\' {^_@} \"quoted\""}};
    const plot_outcome_t outcome = write_plots(typed_document(document), dir.string());
    EXPECT_EQ(outcome.drawn, all_studies) << outcome.note;
    for (const char* name : {"pwned1", "pwned2", "pwned3.svg", "pwned4", "pwned5"}) {
        EXPECT_FALSE(exists(name)) << name;
        EXPECT_FALSE(fs::exists(name)) << name << " in the working folder";
    }
    // A name in a data file's comment cannot start a line of data.
    std::istringstream hooks(file("hooks.dat"));
    for (std::string line; std::getline(hooks, line);)
        EXPECT_TRUE(line.empty() || line[0] == '#' || std::isdigit(static_cast<unsigned char>(line[0]))) << line;
    EXPECT_EQ(file("hooks.dat").find("\n1 2 3 4"), std::string::npos);
    // The text is drawn as it is, its line break shown as an escape.
    EXPECT_NE(file("pairs.svg").find("Evil' . system('touch pwned1') . '`touch pwned2` @GPVAL_TERM\\nset output"),
              std::string::npos);
}

// A partial or damaged study is drawn from what it has, or named as having nothing to plot.
// A study whose parts are missing where the layout allows it is still drawn, or says it has
// nothing to plot, and never stops the others; one that breaks the layout is refused when read,
// before anything is drawn.
TEST_F(plot_test, partial_studies_never_stop_the_others_and_damaged_ones_are_refused)
{
    enum outcome_t { plotted, nothing_to_plot, refused };
    struct damage_t {
        const char* what;
        const char* study;
        json patch;  // merged into the study
        outcome_t outcome;
    };
    const std::vector<damage_t> cases = {
        {"no matrix", "pairs", {{"matrix", nullptr}}, nothing_to_plot},
        {"matrix of strings",
         "pairs",
         {{"matrix",
           {{"cores", {0, 1}},
            {"figure_ns", json::array({json::array({"a", "b"}), json::array({"c", "d"})})},
            {"min_ns", nullptr},
            {"median_ns", json::array({json::array({"a", "b"}), json::array({"c", "d"})})}}}},
         refused},
        {"no figures: an older document's fastest samples", "pairs", {{"matrix", {{"figure_ns", nullptr}}}}, plotted},
        {"rows shorter than the cores", "pairs", {{"matrix", {{"cores", {0, 1, 2}}, {"figure_ns", {{nullptr, 5.0}}}}}},
         refused},
        {"no groups: matrix order", "pairs", {{"groups", nullptr}}, plotted},
        {"groups naming unknown cores", "pairs", {{"groups", {{"order", {9, 3, "x"}}, {"groups", {{{"cores", {9}}}}}}}},
         refused},
        {"points not a list", "contention", {{"points", "oops"}}, refused},
        {"no medians",
         "contention",
         {{"points", {{{"kernel", "cas_line"}, {"size", 1}, {"writers", 1}, {"ns_per_op", nullptr}}}}},
         refused},
        {"no kernels or sizes listed", "contention", {{"kernels", nullptr}, {"sizes", nullptr}}, plotted},
        {"no ratios", "sharing", {{"points", {{{"configuration", "true_sharing"}, {"size", "l1"}, {"readers_ratio", nullptr}}}}},
         refused},
        {"threads as text",
         "hooks",
         {{"points", {{{"hook", "lock"}, {"threads", "two"}, {"ns_per_call", {{"median", 3.0}}}}}}},
         refused},
        {"study not an object", "hooks", json("gone"), refused},
    };
    path_without_gnuplot();
    for (const damage_t& c : cases) {
        SCOPED_TRACE(c.what);
        json document = fixture("survey_small.json");
        json& study = document["studies"][c.study];
        if (c.patch.is_object())
            study.merge_patch(c.patch);
        else
            study = c.patch;
        if (c.outcome == refused) {
            EXPECT_THROW(typed_document(document), document_error);
            continue;
        }
        plot_outcome_t outcome;
        ASSERT_NO_THROW(outcome = write_plots(typed_document(document), dir.string()));
        const bool written = std::count(outcome.written.begin(), outcome.written.end(), c.study) > 0;
        EXPECT_EQ(written, c.outcome == plotted) << outcome.note;
        EXPECT_EQ(outcome.written.size(), written ? 4u : 3u) << "the other studies are still plotted";
        if (c.outcome == nothing_to_plot) {
            EXPECT_NE(outcome.note.find(std::string(c.study) + ": nothing to plot"), std::string::npos) << outcome.note;
        }
        fs::remove_all(dir);
    }
}

TEST_F(plot_test, an_unwritable_folder_is_refused_with_its_name)
{
    fs::create_directories(dir.parent_path());
    std::ofstream(dir) << "a file, not a folder";
    try {
        write_plots(typed_document(fixture("survey_small.json")), dir.string());
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
    }
}

}  // namespace

// A big imported matrix: core numbers thinned to be readable, no grid of sibling boundaries over
// the cells, and a colour bar that says what an imported figure is.
TEST_F(plot_test, a_big_imported_map_keeps_readable_labels_and_its_cells_clear)
{
    temp_dir_t files;
    std::ofstream(files / "server.csv") << server_matrix_csv(2, 32);
    const survey_run_t imported = run_survey({"import", files / "server.csv", "--json", files / "server.json"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const json study = json::parse(read_text(files / "server.json"))["studies"]["pairs"];
    ASSERT_EQ(study["groups"]["levels"].size(), 2u) << "siblings and sockets";
    const std::string script = pairs_drawing(typed_as<pairs_result>(study), "").script;
    std::smatch tics;
    ASSERT_TRUE(std::regex_search(script, tics, std::regex("set xtics \\(([^)]*)\\)")));
    const std::string labels = tics[1];
    EXPECT_LE(std::count(labels.begin(), labels.end(), ','), 32) << labels;
    // Only the sockets' boundary, across and down.
    size_t arrows = 0;
    for (size_t at = script.find("set arrow from"); at != std::string::npos; at = script.find("set arrow from", at + 1))
        ++arrows;
    EXPECT_EQ(arrows, 2u) << script;
    EXPECT_NE(script.find("set cblabel 'one-way ns, as imported'"), std::string::npos) << script;
}

// A map of more cores than the picture has room for is drawn in cells of pairs, each the mean of
// its pairs at its centre, so that its data and picture stay small.
TEST_F(plot_test, a_map_of_many_cores_is_drawn_in_cells_of_their_mean)
{
    json study = fixture("survey_small.json")["studies"]["pairs"];
    study.erase("groups");
    const int n = 600;
    json cores = json::array(), rows = json::array();
    for (int i = 0; i < n; ++i) {
        cores.push_back(i);
        json row = json::array();
        for (int j = 0; j < n; ++j)
            row.push_back(i == j ? json(nullptr) : json(i / 100 == j / 100 ? 10.0 : 100.0));
        rows.push_back(row);
    }
    study["matrix"] = {{"cores", cores}, {"figure_ns", rows}, {"min_ns", rows}, {"median_ns", rows}};
    const std::string data = pairs_drawing(typed_as<pairs_result>(study), "").data;
    std::istringstream lines(data);
    std::vector<std::string> cells;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            cells.push_back(line);
    // 600 cores in cells of 3: 200 along each side.
    ASSERT_EQ(cells.size(), 200u * 200u);
    EXPECT_EQ(cells[0].substr(0, 7), "1 1 10 ") << cells[0];
    // Cores 99-101 straddle two groups: four pairs of 100 ns, two of 10.
    EXPECT_EQ(cells[33 * 200 + 33].substr(0, 11), "100 100 70 ") << cells[33 * 200 + 33];
    EXPECT_NE(data.find("a cell of 3 by 3 pairs"), std::string::npos);
}

// Plain stores run a hundred times faster than locked adds: their throughput shares a log axis.
TEST_F(plot_test, throughput_over_two_orders_of_magnitude_is_drawn_on_a_log_axis)
{
    json study = fixture("survey_small.json")["studies"]["contention"];
    for (json& p : study["points"])
        if (p["kernel"] == "writer")
            for (const char* part : {"median", "min", "max"})
                p["throughput_ops"][part] = p["throughput_ops"][part].get<double>() * 100;
    const std::string script = contention_drawing(typed_as<contention_result>(study), "").script;
    const size_t panel = script.find("set title \"total throughput, ");
    ASSERT_NE(panel, std::string::npos) << script;
    const std::string rest = script.substr(panel);
    EXPECT_LT(rest.find("set logscale y"), rest.find("unset logscale y")) << rest.substr(0, 600);
}

// A file over the limit is refused before it is parsed, by every subcommand that reads one,
// naming what the file is and the option that raises the limit; with the limit raised, the size is
// no longer what refuses it.
TEST(plot_cli, a_file_over_the_input_limit_names_the_option_that_raises_it)
{
    temp_dir_t dir;
    const std::string pad((size_t{1} << 20) + 1, ' ');
    std::ofstream(dir / "big.json") << "{\"schema\": 1}" << pad;
    std::ofstream(dir / "big.csv") << ",,\n1,,\n2,3,\n" << std::string(pad.size(), '\n');
    const std::string result = "the most a result file may be (--max-input-mib raises it)";
    const std::string matrix = "the most a matrix file may be (--max-input-mib raises it)";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"plot", dir / "big.json", "--out", dir / "p"}, result},
        {{"compare", dir / "big.json", dir / "big.json"}, result},
        {{"place", "pair", "--from", dir / "big.json"}, result},
        {{"import", dir / "big.csv"}, matrix},
        {{"place", "pair", "--from", dir / "big.csv"}, matrix},
    };
    for (const auto& [args, message] : cases) {
        std::vector<std::string> limited = args;
        limited.insert(limited.end(), {"--max-input-mib", "1"});
        const survey_run_t r = run_survey(limited);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("more than 1.0 MiB, " + message), std::string::npos) << args[0] << ": " << r.err;
        std::vector<std::string> raised = args;
        raised.insert(raised.end(), {"--max-input-mib", "2"});
        const survey_run_t r2 = run_survey(raised);
        EXPECT_EQ(r2.err.find("may be (--max-input-mib"), std::string::npos) << args[0] << ": " << r2.err;
        EXPECT_EQ(r2.err.find("required but received"), std::string::npos) << args[0] << ": " << r2.err;
    }
}

// The SVG of the picture `name` as the page holds it (its ids prefixed with the name), or "".
std::string picture_in_page(const std::string& page, const std::string& name)
{
    const size_t id = page.find("id='" + name + "-");
    const size_t start = id == std::string::npos ? std::string::npos : page.rfind("<svg", id);
    const size_t end = start == std::string::npos ? std::string::npos : page.find("</svg>", start);
    return end == std::string::npos ? "" : page.substr(start, end + 6 - start);
}

TEST(plot_cli, text_in_a_result_becomes_neither_a_gnuplot_command_nor_markup)
{
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    temp_dir_t dir;
    json doc = json::parse(read_text(data_file("survey_small.json")));
    doc["conditions"]["cpu_model"] = "CPU `touch " + (dir / "backquote") + "` '; system('touch " + (dir / "system") +
                                     "'); ' \" <script>alert(1)</script>";
    for (auto& [name, study] : doc["studies"].items()) {
        study["findings"] = {"<script>alert(2)</script> & <img src=x onerror=alert(3)>"};
        study["summary"] = "<b>bold</b>";
    }
    write_file_atomically(dir / "hostile.json", doc.dump());
    const survey_run_t r = run_survey({"plot", dir / "hostile.json", "--out", dir / "plots"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "backquote")) << "a backquote in the CPU model ran a command";
    EXPECT_FALSE(fs::exists(dir / "system")) << "a quote in the CPU model ended the string and ran system()";
    const std::string page = read_text(dir / "plots/report.html");
    // Each picture once: inside the page, not again beside it.
    for (const char* name : {"pairs", "contention", "sharing", "hooks"}) {
        EXPECT_NE(picture_in_page(page, name), "") << name << " was not drawn";
        EXPECT_FALSE(fs::exists(dir / (std::string("plots/") + name + ".svg"))) << name << ".svg is kept beside the page";
        EXPECT_GT(fs::file_size(dir / (std::string("plots/") + name + ".png")), 0u) << name;
    }
    for (const char* markup : {"<script>alert", "<img src=x", "<b>bold"})
        EXPECT_EQ(page.find(markup), std::string::npos) << "text from the file became markup: " << markup;
    EXPECT_NE(page.find("&lt;script&gt;alert(2)"), std::string::npos) << "the findings are missing from the page";
}

TEST(plot_cli, quotes_in_the_cpu_model_leave_every_plot_drawn)
{
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    temp_dir_t dir;
    json doc = json::parse(read_text(data_file("survey_small.json")));
    doc["conditions"]["cpu_model"] = "CPU ''x'' \"y\" \\ @ `";
    write_file_atomically(dir / "quotes.json", doc.dump());
    const survey_run_t r = run_survey({"plot", dir / "quotes.json", "--out", dir / "plots"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(dir / "plots/report.html");
    for (const char* name : {"pairs", "contention", "sharing", "hooks"}) {
        const std::string svg = picture_in_page(page, name);
        EXPECT_NE(svg.find("CPU ''x''"), std::string::npos) << name << " lost or misread its title";
    }
}

TEST(plot_cli, a_stopped_plot_leaves_no_half_drawing_nor_an_old_page)
{
    temp_dir_t dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "plots");
    write_file_atomically(dir / "plots/report.html", "the page of an earlier run");
    // A gnuplot that starts its picture and never finishes it.
    stand_in(dir.path / "bin", "gnuplot", "echo $$ >> '" + (dir / "pids") + "'\n: > \"${1%.gp}.svg\"\nexec sleep 1000\n");
    const char* path = getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    setenv("PATH", (dir / "bin:" + saved).c_str(), 1);
    const pid_t survey = start_survey({"plot", data_file("survey_small.json"), "--out", dir / "plots"}, dir / "out", dir / "err");
    setenv("PATH", saved.c_str(), 1);
    const std::vector<pid_t> pids = pids_in(dir / "pids");
    kill(survey, SIGINT);
    const int status = wait_for(survey, 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "plot has no stop handler: " << read_text(dir / "err");
    EXPECT_FALSE(fs::exists(dir / "plots/pairs.svg")) << "a 0-byte picture is left";
    EXPECT_FALSE(fs::exists(dir / "plots/report.html")) << "the old page stands beside the new plots";
    for (const auto& entry : fs::directory_iterator(dir / "plots"))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary file is left: " << entry.path();
    expect_no_orphans(pids, "gnuplot is left drawing");
}

// A plot's file that cannot be written (a full disk, here a folder in its way) costs that plot
// alone: the plots after it are written, and the note names what was not.
TEST_F(plot_test, a_plot_file_that_cannot_be_written_costs_only_its_own_plot)
{
    fs::create_directories(dir / "pairs.dat");
    plot_outcome_t outcome;
    EXPECT_NO_THROW(outcome = write_plots(typed_document(fixture("survey_small.json")), dir.string(), false));
    EXPECT_NE(outcome.note.find("cannot write " + (dir / "pairs.dat").string()), std::string::npos) << outcome.note;
    for (const char* later : {"contention", "sharing", "hooks"}) {
        EXPECT_TRUE(exists(std::string(later) + ".dat")) << later;
        EXPECT_TRUE(exists(std::string(later) + ".gp")) << later;
    }
}
