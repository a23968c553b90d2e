// A saved document read back by compare and plot: a damaged one is refused with one line naming
// the file and the place that is wrong, status 1, no abort, and nothing written.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "files.h"
#include "run_survey.h"
#include "test_files.h"

using namespace survey;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One way to spoil a sound document. The edit works on parsed JSON, so what is written back is
// still valid JSON and only its structure or content is wrong; broken syntax is tested further
// down.
struct damage_t {
    const char* fault;
    std::function<void(json&)> damage;
    const char* message;  // what the one line must say after the file's name
};

// The edits address fixed places in survey_small.json, so they rest on its shape: at least four
// contention points, a 4-core matrix and a first figure under hooks. With nlohmann's non-const
// operator[] an absent key is created as null, so renaming a key in the sample changes what an
// edit does. Example: row 1 of figure_ns has 4 entries, erase(0) leaves 3, hence "3 entries for
// the 4 cores".
const damage_t damages[] = {
    {"a field deleted", [](json& d) { d["studies"]["contention"]["points"][3].erase("ns_per_op"); },
     "studies.contention.points[3].ns_per_op: missing"},
    {"a string where a number belongs", [](json& d) { d["studies"]["contention"]["points"][3]["ns_per_op"]["median"] = "fast"; },
     "studies.contention.points[3].ns_per_op.median: expected a number, found a string"},
    {"a figure without its key", [](json& d) { d["studies"]["hooks"]["figures"][0].erase("key"); },
     "studies.hooks.figures[0].key: missing"},
    {"a matrix row too short", [](json& d) { d["studies"]["pairs"]["matrix"]["figure_ns"][1].erase(0); },
     "studies.pairs.matrix.figure_ns[1] has 3 entries for the 4 cores of studies.pairs.matrix.cores"},
    {"a list where a flag belongs", [](json& d) { d["studies"]["sharing"]["points"][0]["unstable"] = json::array(); },
     "studies.sharing.points[0].unstable: expected true or false, found a list"},
    {"an unknown study", [](json& d) {
         // A whole sound study is copied, so that its unknown name is the only thing wrong with
         // it.
         d["studies"]["latency"] = d["studies"]["hooks"];
         // The inner name must follow the key, or the entry would also be a study filed under
         // another's name, which is a separate case below.
         d["studies"]["latency"]["study"] = "latency";
     },
     "studies.latency: unknown study \"latency\""},
    {"a schedule no study runs", [](json& d) { d["studies"]["pairs"]["schedule"] = {{"schedule", "parallel"}}; },
     "studies.pairs.schedule.schedule: expected \"serial\" or \"concurrent\""},
    {"a check without its pairs", [](json& d) {
         // The other schedule fields are filled in so that the reader gets as far as the checks.
         // The innermost braces make the pair, the next the object and the outer ones the list,
         // which is why the message can speak of checks[0].
         d["studies"]["pairs"]["schedule"] = {{"schedule", "concurrent"}, {"by_default", false}, {"round_size", 2},
                                              {"rounds_per_repeat", 3}, {"checks", {{{"round_size", 2}}}}};
     },
     "studies.pairs.schedule.checks[0].pairs: missing"},
    {"a study filed under another's name", [](json& d) { d["studies"]["hooks"]["study"] = "pairs"; },
     "studies.hooks.study: names another study, \"pairs\""},
};

}  // namespace

// Runs compare twice and plot once for each damage. Standard error is compared whole, not
// searched, so a second line or a changed word fails the test.
TEST(damaged_document, compare_and_plot_name_the_place_and_write_nothing)
{
    temp_dir_t dir;
    const json good = json::parse(read_text(std::string(SURVEY_TEST_DATA) + "/survey_small.json"));
    const std::string good_file = dir / "good.json";
    // The sound file is written from the parsed document too, so it and the damaged one differ by
    // the damage alone, not by layout.
    write_file_atomically(good_file, good.dump());
    for (const damage_t& c : damages) {
        // A fresh copy each time; otherwise the damages would pile up and an earlier one could be
        // reported in place of the one under test.
        json document = good;
        c.damage(document);
        const std::string file = dir / "damaged.json";
        write_file_atomically(file, document.dump());
        // For the first damage this gives "zarnith-survey: ", the path of damaged.json, then ":
        // studies.contention.points[3].ns_per_op: missing" and a newline.
        const std::string line = "zarnith-survey: " + file + ": " + c.message + "\n";

        const std::string comparison = dir / "comparison.json";
        // The damaged file stands second, then first: the refusal must name it in either place.
        // The element type is spelled out because a range-for cannot deduce one from bare nested
        // braces.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"compare", "--no-color", "--json", comparison, good_file, file},
              std::vector<std::string>{"compare", "--no-color", "--json", comparison, file, good_file}}) {
            const survey_run_t r = run_survey(args);
            EXPECT_EQ(r.signal, 0) << c.fault << ": compare aborted";
            EXPECT_EQ(r.status, 1) << c.fault << ": " << r.err;
            EXPECT_EQ(r.err, line) << c.fault;
            // With the sound file first, this holds only if compare has checked both documents
            // before it prints.
            EXPECT_EQ(r.out, "") << c.fault << ": compare printed a partial table";
            EXPECT_FALSE(fs::exists(comparison)) << c.fault << ": compare left a comparison behind";
        }

        const std::string plots = dir / "plots";
        const survey_run_t r = run_survey({"plot", file, "--out", plots});
        EXPECT_EQ(r.signal, 0) << c.fault << ": plot aborted";
        EXPECT_EQ(r.status, 1) << c.fault << ": " << r.err;
        EXPECT_EQ(r.err, line) << c.fault;
        EXPECT_EQ(r.out, "") << c.fault;
        // Even the folder must be absent, so plot has to check the document before it creates its
        // output folder.
        EXPECT_FALSE(fs::exists(plots)) << c.fault << ": plot left files behind";
    }
}

// Builds the bad files first, then runs a table of commands over them. The plot cases share one
// output folder, which is looked for once at the end.
TEST(damaged_document, damaged_result_files_are_refused_in_one_line)
{
    temp_dir_t dir;
    const std::string good = data_file("compare_b.json");
    write_file_atomically(dir / "empty.json", "");
    // The sample must be longer than 300 bytes, since substr would otherwise return it whole and
    // nothing would be cut.
    write_file_atomically(dir / "cut.json", read_text(data_file("compare_a.json")).substr(0, 300));
    write_file_atomically(dir / "other.json", R"({"schema": "other", "schema_version": 1, "studies": {}})");
    write_file_atomically(dir / "bare.json", R"({"schema": "zarnith-survey", "schema_version": 1})");
    write_file_atomically(dir / "list.json", "[1, 2, 3]");
    // The x is the 12th character of the line, the column its case expects. In the next file the
    // opening quote takes column 12 and the byte 0xFF column 13.
    write_file_atomically(dir / "syntax.json", R"({"schema": x})");
    write_file_atomically(dir / "utf8.json", "{\"schema\": \"\xff\"}");
    // 1e400 is well-formed JSON but beyond the largest double, about 1.8e308. The 1e300 used
    // further down does fit, so it must be refused by its meaning, not by the parser.
    write_file_atomically(dir / "huge_number.json", R"({"schema": "zarnith-survey", "schema_version": 1e400})");
    write_file_atomically(dir / "version.json", R"({"schema": "zarnith-survey", "schema_version": "x", "studies": {}})");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait for good.
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    {
        // Sparse: the size alone must refuse it, before a byte is read.
        std::ofstream(dir / "large.json").close();
        // 256 << 20 is 268,435,456 bytes, exactly 256 MiB; the one byte more puts the file just
        // past the limit.
        fs::resize_file(dir / "large.json", (size_t{256} << 20) + 1);
    }
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir / "socket.json";
    // Strictly less, so that at least one zero of the cleared address remains after the copied
    // path and ends it.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding is what creates the socket's entry in the folder; no listen is needed, as only the
    // kind of file matters.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // 100,000 nested arrays in place of each field that was read recursively.
    const json small = json::parse(read_text(data_file("survey_small.json")));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Puts the deep text in as a string after dumping, because building and dumping such a value
    // with the library would recurse in the test itself. The 10 replaced characters are the 8 of
    // the marker and its two quotes.
    auto deep_in = [&](const std::string& name, auto place) {
        json d = small;
        place(d) = "@@deep@@";
        std::string text = d.dump();
        text.replace(text.find("\"@@deep@@\""), 10, deep);
        write_file_atomically(dir / name, text);
    };
    // The json& return type is needed: without it the lambda would return a copy, and the marker
    // would be assigned to that instead of the document.
    deep_in("deep_schema.json", [](json& d) -> json& { return d["schema"]; });
    deep_in("deep_settings.json", [](json& d) -> json& { return d["studies"]["pairs"]["settings"]; });
    deep_in("deep_cpu_model.json", [](json& d) -> json& { return d["conditions"]["cpu_model"]; });
    deep_in("deep_command.json", [](json& d) -> json& { return d["command"]; });
    deep_in("deep_findings.json", [](json& d) -> json& { return d["studies"]["hooks"]["findings"]; });
    json many = small;
    many["studies"]["pairs"]["matrix"]["cores"] = json::array();
    for (int c = 0; c < 20000; ++c)
        many["studies"]["pairs"]["matrix"]["cores"].push_back(c);
    write_file_atomically(dir / "cores_20000.json", many.dump());
    json& cores = many["studies"]["pairs"]["matrix"]["cores"];
    // Keeps cores 0 to 2999 while figure_ns still has its 4 rows, so this file is to be refused
    // for the mismatch and the one of 20,000 for its count.
    cores.erase(cores.begin() + 3000, cores.end());
    write_file_atomically(dir / "cores_3000.json", many.dump());
    json absurd = small;
    // Row 0, column 1 lies off the diagonal, so it is the figure of a real pair of cores. The
    // sample is copied anew before each such edit, leaving one fault per file.
    absurd["studies"]["pairs"]["matrix"]["figure_ns"][0][1] = -7;
    write_file_atomically(dir / "negative_cell.json", absurd.dump());
    absurd = small;
    absurd["studies"]["pairs"]["matrix"]["figure_ns"][0][1] = 0.0;
    write_file_atomically(dir / "zero_cell.json", absurd.dump());
    absurd = small;
    absurd["studies"]["pairs"]["matrix"]["figure_ns"][0][1] = 1e300;
    write_file_atomically(dir / "huge_cell.json", absurd.dump());
    absurd = small;
    // A reference into absurd, good only until absurd is assigned again below.
    json& figure = absurd["studies"]["pairs"]["figures"][0];
    figure["median"] = -7;
    figure["min"] = 1000;
    figure["max"] = 1;
    write_file_atomically(dir / "disordered.json", absurd.dump());
    absurd = small;
    absurd["studies"]["pairs"]["figures"][0]["median"] = 1e300;
    write_file_atomically(dir / "huge_figure.json", absurd.dump());
    write_file_atomically(dir / "two_marks.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + small.dump());
    // Named rather than used in passing, because the table takes its c_str() and the characters
    // must last until the loop has run.
    const std::string folder = dir.path.string();
    // The first text says what would be going wrong if the command were not refused; the last is
    // the part of the message to look for.
    const refused_t cases[] = {
        {"a negative figure in a matrix is accepted", {"compare", dir / "negative_cell.json", good},
         "studies.pairs.matrix.figure_ns holds -7.0 ns, outside what any machine takes"},
        {"an off-diagonal 0.0 ns figure is reported as the nearest pair", {"compare", dir / "zero_cell.json", good},
         "studies.pairs.matrix.figure_ns holds 0.0 ns, outside what any machine takes"},
        {"a 1e300 cell is printed in 301 digits", {"plot", dir / "huge_cell.json", "--out", dir / "plots"},
         "holds 1e+300 ns"},
        {"a figure with median -7, min 1000, max 1 is compared", {"compare", dir / "disordered.json", good},
         "min 1000, median -7 and max 1 are out of order"},
        {"a figure of 1e300 gives factors of 1e62", {"compare", good, dir / "huge_figure.json"},
         "is larger than any figure a survey measures"},
        {"two byte order marks are accepted", {"compare", dir / "two_marks.json", good}, "two byte order marks"},
        {"compare blocks on a FIFO", {"compare", dir / "fifo.json", good}, "it is a FIFO, not a regular file"},
        {"plot blocks on a FIFO", {"plot", dir / "fifo.json", "--out", dir / "plots"}, "it is a FIFO, not a regular file"},
        {"a device is read until memory runs out", {"compare", "/dev/zero", good}, "it is a device"},
        {"a socket is opened as a result file", {"compare", dir / "socket.json", good}, "not a regular file"},
        {"a file past the size limit is parsed", {"compare", dir / "large.json", good}, "more than 256.0 MiB"},
        {"a syntax error shows the library's text", {"compare", dir / "syntax.json", good},
         "not valid JSON: unexpected 'x' at line 1, column 12"},
        {"invalid UTF-8 shows the library's text", {"compare", dir / "utf8.json", good},
         "invalid UTF-8 (byte 0xFF) at line 1, column 13"},
        {"a number too large shows the library's text", {"compare", dir / "huge_number.json", good}, "a number too large"},
        {"a schema version of another type shows the library's text", {"compare", dir / "version.json", good},
         "is of schema version \"x\""},
        {"a deep schema crashes compare", {"compare", dir / "deep_schema.json", good}, "more than 64 levels deep"},
        {"deep settings crash compare", {"compare", good, dir / "deep_settings.json"}, "more than 64 levels deep"},
        {"a deep CPU model crashes plot", {"plot", dir / "deep_cpu_model.json", "--out", dir / "plots"},
         "more than 64 levels deep"},
        {"a deep command crashes plot", {"plot", dir / "deep_command.json", "--out", dir / "plots"},
         "more than 64 levels deep"},
        {"deep findings crash compare", {"compare", dir / "deep_findings.json", good}, "more than 64 levels deep"},
        {"a matrix of 20,000 cores crashes plot", {"plot", dir / "cores_20000.json", "--out", dir / "plots"},
         "studies.pairs.matrix.cores holds 20000 cores"},
        {"3000 cores over a small matrix take minutes to plot", {"plot", dir / "cores_3000.json", "--out", dir / "plots"},
         "figure_ns has 4 rows for the 3000 cores"},
        {"a missing file is read as empty", {"compare", dir / "missing.json", good}, "missing.json"},
        {"a folder is read as a file", {"compare", folder, good}, folder.c_str()},
        {"an empty file is taken for a result", {"compare", dir / "empty.json", good}, "empty.json"},
        {"a file cut short is taken for a result", {"compare", dir / "cut.json", good}, "cut.json"},
        {"a file of another schema is compared", {"compare", dir / "other.json", good}, "of another schema"},
        {"a result without studies is compared", {"compare", dir / "bare.json", good}, "holds no studies"},
        {"JSON that is no object is indexed", {"compare", good, dir / "list.json"}, "is not a survey result"},
        {"plot draws from a file cut short", {"plot", dir / "cut.json", "--out", dir / "plots"}, "cut.json"},
    };
    for (const refused_t& c : cases)
        expect_refused(c);
    // Closed only after the cases, so the socket is still bound while compare is given its path.
    close(sock);
    EXPECT_FALSE(fs::exists(dir / "plots")) << "plot made its folder before reading the result";
}
