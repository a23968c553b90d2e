// The survey against a hostile user: damaged result files, outputs that must not be replaced,
// and text in files that tries to become commands or markup. Each case names the fault it
// catches; every one must end with a clear refusal (or a correct result), never a hang or a crash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "run_survey.h"


namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct temp_dir_t {
    fs::path path;
    temp_dir_t()
    {
        char pattern[] = "/tmp/survey-hostile-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_dir_t() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string data_file(const std::string& name)
{
    return std::string(SURVEY_TEST_DATA) + "/" + name;
}

struct refused_t {
    const char* fault;
    std::vector<std::string> args;
    const char* message;
};

// One line on standard error holding `message`, a failure status, no signal, nothing on
// standard output.
void expect_refused(const refused_t& c)
{
    const survey_run_t r = run_survey(c.args, nullptr, 0, 30);
    EXPECT_EQ(r.signal, 0) << c.fault;
    EXPECT_GT(r.status, 0) << c.fault;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.fault << ": " << r.err;
    EXPECT_EQ(r.err.rfind("zarnith-survey: ", 0), 0u) << c.fault << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fault << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.fault;
}

}  // namespace

TEST(hostile, damaged_result_files_are_refused_in_one_line)
{
    temp_dir_t dir;
    const std::string good = data_file("compare_b.json");
    write_text(dir / "empty.json", "");
    write_text(dir / "cut.json", read_text(data_file("compare_a.json")).substr(0, 300));
    write_text(dir / "other.json", R"({"schema": "other", "schema_version": 1, "studies": {}})");
    write_text(dir / "bare.json", R"({"schema": "zarnith-survey", "schema_version": 1})");
    write_text(dir / "list.json", "[1, 2, 3]");
    const std::string folder = dir.path.string();
    const refused_t cases[] = {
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
    EXPECT_FALSE(fs::exists(dir / "plots")) << "plot made its folder before reading the result";
}

TEST(hostile, outputs_that_must_not_be_replaced_are_refused_before_measuring)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_text(dir / "plain", "a file");
    const refused_t cases[] = {
        {"a device node is replaced by a file", {"pairs", "--json", "/dev/null", "--quiet"}, "it is not a regular file"},
        {"a full device is found only after measuring", {"pairs", "--json", "/dev/full", "--quiet"},
         "it is not a regular file"},
        {"a FIFO is replaced by a file", {"pairs", "--json", dir / "fifo", "--quiet"}, "it is not a regular file"},
        {"a folder is written as a file", {"pairs", "--csv", dir.path.string(), "--quiet"}, "it is a folder"},
        {"a missing folder is found only after measuring", {"pairs", "--json", dir / "none/r.json", "--quiet"},
         "no folder"},
        {"--json and --csv write one file twice", {"pairs", "--json", dir / "r", "--csv", dir / "r", "--quiet"},
         "are the same file"},
        {"--out over a file", {"pairs", "--out", dir / "plain", "--quiet"}, "cannot create folder"},
        {"conditions --json into a missing folder", {"conditions", "--json", dir / "none/c.json"}, "cannot write"},
    };
    for (const refused_t& c : cases)
        expect_refused(c);
    struct stat st {};
    ASSERT_EQ(stat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
    EXPECT_EQ(read_text(dir / "plain"), "a file");
    EXPECT_FALSE(fs::exists(dir / "r"));
}

TEST(hostile, text_in_a_result_becomes_neither_a_gnuplot_command_nor_markup)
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
    write_text(dir / "hostile.json", doc.dump());
    const survey_run_t r = run_survey({"plot", dir / "hostile.json", "--out", dir / "plots"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "backquote")) << "a backquote in the CPU model ran a command";
    EXPECT_FALSE(fs::exists(dir / "system")) << "a quote in the CPU model ended the string and ran system()";
    for (const char* name : {"pairs", "contention", "sharing", "hooks"})
        EXPECT_GT(fs::file_size(dir / (std::string("plots/") + name + ".svg")), 0u) << name << " was not drawn";
    const std::string page = read_text(dir / "plots/report.html");
    for (const char* markup : {"<script>alert", "<img src=x", "<b>bold"})
        EXPECT_EQ(page.find(markup), std::string::npos) << "text from the file became markup: " << markup;
    EXPECT_NE(page.find("&lt;script&gt;alert(2)"), std::string::npos) << "the findings are missing from the page";
}

TEST(hostile, a_result_with_a_byte_order_mark_compares_like_one_without)
{
    temp_dir_t dir;
    write_text(dir / "a.json", read_text(data_file("compare_a.json")));
    write_text(dir / "bom.json", "\xEF\xBB\xBF" + read_text(data_file("compare_a.json")));
    const survey_run_t plain = run_survey({"compare", dir / "a.json", data_file("compare_b.json"), "--no-color"});
    const survey_run_t bom = run_survey({"compare", dir / "bom.json", data_file("compare_b.json"), "--no-color"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(bom.status, 0) << bom.err;
    std::string expected = plain.out;
    expected.replace(expected.find("a.json"), 6, "bom.json");
    EXPECT_EQ(bom.out, expected) << "a byte order mark changes what is compared";
}
