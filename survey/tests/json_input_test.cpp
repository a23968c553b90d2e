// Reading untrusted JSON and text: what is not a regular file or is too large is refused without
// blocking or reading it whole, parse errors are ours with line and column, deep nesting and
// large counts are refused before anything is built, and outside text can always be dumped,
// printed and handed to gnuplot.
#include "json_input.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "refusal.h"
#include "run_survey.h"
#include "survey_error.h"
#include "test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace survey;

namespace {

void write_text(const std::string& path, const std::string& text)
{
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // can be read by the next one.
    std::ofstream(path, std::ios::binary) << text;
}

// Standard input replaced by `fd` for the life of the object.
struct stdin_from_t {
    int saved;
    // Takes ownership of fd: once it is duplicated onto standard input the original descriptor is
    // closed, so the caller must not use or close it again.
    explicit stdin_from_t(int fd) : saved(dup(STDIN_FILENO))
    {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    // Standard input comes back when the object goes out of scope, which is why the tests below
    // give each replacement a block of its own.
    ~stdin_from_t()
    {
        dup2(saved, STDIN_FILENO);
        close(saved);
    }
};

std::string nested_arrays(int depth)
{
    // A depth of 3 gives [[[]]], which is also exactly how the library dumps the parsed value, so
    // tests can compare the dump with the input.
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

}  // namespace

TEST(json_input, what_is_not_a_regular_file_is_refused_without_blocking_on_it)
{
    temp_dir_t dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "socket").c_str());
    // Binding is what creates the socket's entry in the folder; nothing needs to listen on it for
    // the path to have the type under test.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct case_t {
        // Names the wrong behaviour that a failing case would reveal, not the expected one; it is
        // printed in front of the message actually received. The other case tables in these tests
        // use the field in the same way.
        const char* fault;
        std::string path;
        const char* message;
    };
    const case_t cases[] = {
        {"a FIFO is opened and waited on for a writer", dir / "fifo", "it is a FIFO, not a regular file"},
        {"/dev/zero is read until memory runs out", "/dev/zero", "it is a device, not a regular file"},
        {"a socket is opened", dir / "socket", "it is a socket, not a regular file"},
        {"a folder is read as an empty file", dir.path.string(), "it is a folder"},
        {"a missing file gives library text", dir / "missing.json", "cannot read it (No such file or directory)"},
        {"an empty name is taken as the current folder", "", "an empty name is no file"},
    };
    alarm(20);  // a read that blocks ends the test with SIGALRM instead of at the suite's limit
    for (const case_t& c : cases) {
        // refusal returns the text of the refusal, and an empty string when nothing was refused,
        // as the checks for "" further down rely on.
        const std::string message = refusal([&] { read_input_bytes(c.path, 1 << 20); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << ": " << message;
        // An empty name cannot stand at the front of its message, so the prefix check is left out
        // for that case.
        if (!c.path.empty()) {
            EXPECT_EQ(message.rfind(c.path + ": ", 0), 0u) << c.fault << ": the message names the file: " << message;
        }
    }
    // Without this the pending alarm would go off during some later test and end the whole
    // program.
    alarm(0);
    close(sock);
}

TEST(json_input, the_size_limit_holds_for_files_and_for_streams)
{
    temp_dir_t dir;
    // A thousand spaces and a digit make 1001 bytes that are still valid JSON with the value 1.
    // The same file serves for the exact limit, for one byte less, and for the read through
    // standard input below.
    write_text(dir / "limit.json", std::string(1000, ' ') + "1");
    EXPECT_EQ(read_input_bytes(dir / "limit.json", 1001).size(), 1001u) << "a file of exactly the limit is read";
    EXPECT_NE(refusal([&] { read_input_bytes(dir / "limit.json", 1000); }).find("more than 1000 bytes"),
              std::string::npos)
        << "a file one byte over the limit";
    {
        // The same device that is refused by name above is accepted as standard input. It has no
        // end and no size to ask for, so the limit has to be applied to the bytes as they arrive.
        stdin_from_t zero(open("/dev/zero", O_RDONLY));
        EXPECT_NE(refusal([] { read_input_bytes("-", 1 << 20); }).find("standard input: it is larger than 1.0 MiB"),
                  std::string::npos)
            << "an endless standard input is read until memory runs out";
    }
    {
        stdin_from_t file(open((dir / "limit.json").c_str(), O_RDONLY));
        EXPECT_EQ(read_input_json("-"), json(1)) << "standard input holding a result is read as one";
    }
}

// What a caller that sets no limit of its own gets (the report's pictures, the tests): the limit of
// every subcommand's default, 256 MiB exactly. The file is sparse: its size refuses it unread.
TEST(json_input, the_default_size_limit_is_256_mib)
{
    temp_dir_t dir;
    const size_t limit = size_t{256} << 20;
    EXPECT_EQ(input_limits_t{}.max_bytes, limit);
    write_text(dir / "over.json", "1");
    // Growing the file by resizing gives it a length of 268435457 bytes without writing them, so
    // the test stays quick and needs little disk space.
    std::filesystem::resize_file(dir / "over.json", limit + 1);
    EXPECT_NE(refusal([&] { read_input_json(dir / "over.json"); }).find("more than 256.0 MiB, the most a result file may be"),
              std::string::npos)
        << "a file one byte over 256 MiB is read";
}

TEST(json_input, refusals_say_what_is_wrong_and_where_in_our_own_words)
{
    struct case_t {
        const char* fault;
        std::string text;
        const char* message;
    };
    const case_t cases[] = {
        {"invalid UTF-8 gives library text", "{\"a\":\n  \"ab\xFF\"}", "invalid UTF-8 (byte 0xFF) at line 2, column 6"},
        {"an overlong encoding passes as UTF-8", "[\"\xC0\xAF\"]", "invalid UTF-8 (byte 0xC0) at line 1, column 3"},
        {"a surrogate passes as UTF-8", "[\"\xED\xA0\x80\"]", "invalid UTF-8 (byte 0xED)"},
        {"a code point past U+10FFFF passes", "[\"\xF4\x90\x80\x80\"]", "invalid UTF-8 (byte 0xF4)"},
        {"a truncated file gives library text", "{\"a\": [1, 2", "ends before the JSON value is complete"},
        {"an empty file gives library text", "", "it is empty"},
        {"white space alone gives library text", " \n\t", "only white space"},
        {"a syntax error names no position", "{\"a\": 1,\n \"b\": tru}", "unexpected '}' at line 2, column 10"},
        {"columns count bytes, not characters", "{\"\xC3\xA9\xC3\xA9\": x}", "unexpected 'x' at line 1, column 8"},
        {"a control character in the text reaches the terminal", "[\x1B]", "unexpected '\\x1B' at line 1, column 2"},
        {"100,000 nested arrays overflow the stack", nested_arrays(100000), "more than 64 levels deep, at line 1, column 65"},
        {"a deep object goes unbounded", "{\"a\":" + nested_arrays(70) + "}", "more than 64 levels deep"},
        {"a number past a double gives library text", "[1e400]", "a number too large"},
    };
    for (const case_t& c : cases) {
        const std::string message = refusal([&] { parse_input_json(c.text, "r.json"); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << ": " << message;
        EXPECT_EQ(message.rfind("r.json: ", 0), 0u) << c.fault << ": " << message;
        // The library starts its own exception texts with this tag, so finding it would mean that
        // one of them was passed on to the user.
        EXPECT_EQ(message.find("json.exception"), std::string::npos) << c.fault << ": " << message;
    }
}

TEST(json_input, a_byte_order_mark_is_skipped_and_the_depth_limit_is_exact)
{
    EXPECT_EQ(parse_input_json("\xEF\xBB\xBF{\"a\": 1}", "bom.json"), json({{"a", 1}}))
        << "a file with a byte order mark is read as empty";
    // 64 levels must pass and 65 must fail; together the two lines fix the limit on both sides, so
    // an error of one in either direction shows.
    EXPECT_EQ(parse_input_json(nested_arrays(64), "d.json").dump(), nested_arrays(64)) << "depth 64 is refused";
    EXPECT_NE(refusal([] { parse_input_json(nested_arrays(65), "d.json"); }), "") << "depth 65 is accepted";
    EXPECT_EQ(parse_input_json(nested_arrays(10), "d.json", {1 << 20, 10, ""}).dump(), nested_arrays(10))
        << "the limit given is not the one applied";
    // The text holds 100 opening brackets, well over the limit of 64, but they are characters of
    // one string in an array that is a single level deep.
    EXPECT_EQ(parse_input_json("[\"" + std::string(100, '[') + "\"]", "s.json"), json::array({std::string(100, '[')}))
        << "brackets inside a string count as nesting";
}

TEST(json_input, running_out_of_memory_is_reported_as_such)
{
    if (SURVEY_SANITIZED)
        GTEST_SKIP() << "a sanitizer reserves more address space than any limit this test could set";
    // One string of 48 MB: the parser's copy of it cannot grow within the 64 MB more that the
    // child may map. (A huge array would not do: the library's destructor allocates, and aborts
    // when it cannot; the size limit on files keeps documents far from that.)
    const std::string text = "[\"" + std::string(48 << 20, 'x') + "\"]";
    // The pipe carries the child's outcome to the parent as text, so that the comparison and any
    // failure are reported in the test process.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The memory limit applies to a whole process, so it is set in a child; set here it would stay
    // in force for the tests that follow.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        // What the child has mapped already, plus 64 MB.
        std::ifstream status("/proc/self/statm");
        size_t pages = 0;
        // The first field of statm is the total mapped size, counted in pages, which is why it is
        // multiplied by the page size below.
        status >> pages;
        // The limit is relative to what is mapped already, because that amount differs between
        // builds and includes the 48 MB text inherited from the parent. Lowering the soft limit
        // alone is enough for allocations to fail.
        limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t{64} << 20);
        setrlimit(RLIMIT_AS, &limit);
        std::string message;
        // Each way out leaves a different text: "parsed" if memory sufficed, the message itself
        // for a survey_error, and the prefix "escaped: " for any other standard exception, such as
        // a std::bad_alloc that was not translated.
        try {
            parse_input_json(text, "big.json");
            message = "parsed";
        } catch (const survey_error& e) {
            message = e.what();
        } catch (const std::exception& e) {
            message = std::string("escaped: ") + e.what();
        }
        [[maybe_unused]] ssize_t n = write(pipe_fds[1], message.data(), message.size());
        // _exit ends the child at once, without exit handlers or static destructors. Returning
        // from the test instead would let the child carry on as a second test runner.
        _exit(0);
    }
    // The parent's copy of the write end has to be closed before reading: read reports the end of
    // the data only when no process holds that end open, so the loop below would otherwise wait
    // forever.
    close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while
    // the parent waits for it to exit.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(message, "big.json: out of memory while reading it") << "std::bad_alloc reaches the user as it is";
}

TEST(json_input, counts_beyond_what_a_result_can_hold_are_refused_naming_the_field)
{
    // 4097 is one more than the 4096 that the first message below names as the most accepted.
    const json ints_4097 = json(std::vector<int>(4097, 0));
    // Builds a matrix whose number of rows need not match its core list: (3, 3) is square and
    // acceptable, while (3000, 0) names 3000 cores and has no row at all. Each row has one entry
    // per core.
    auto matrix_of = [](size_t cores, size_t rows) {
        json m = {{"cores", std::vector<int>(cores, 0)}, {"figure_ns", json::array()}};
        for (size_t r = 0; r < rows; ++r)
            m["figure_ns"].push_back(std::vector<double>(cores, 1.0));
        return m;
    };
    struct case_t {
        const char* fault;
        json document;
        const char* message;
    };
    // In these nested braces the library turns a list into an object when each element is a pair
    // starting with a string, and into an array otherwise. The additional pair of braces around
    // some objects therefore makes an array of one element, which is where the [0] in the expected
    // paths comes from.
    const case_t cases[] = {
        {"a pairs study of 20,000 cores is drawn until the plot crashes",
         {{"studies", {{"pairs", {{"matrix", {{"cores", std::vector<int>(20000, 0)}}}}}}}},
         "studies.pairs.matrix.cores holds 20000 cores; at most 4096 are accepted"},
        {"a settings core list is not bounded", {{"studies", {{"hooks", {{"settings", {{"cores", ints_4097}}}}}}}},
         "studies.hooks.settings.cores holds 4097 cores"},
        {"the conditions' core list is not bounded", {{"conditions", {{"online", ints_4097}}}},
         "conditions.online holds 4097 cores"},
        {"a million repeats are believed",
         {{"studies", {{"pairs", {{"repeats", std::vector<int>(1001, 0)}}}}}}, "studies.pairs.repeats holds 1001 repeats"},
        {"samples of one pair are not bounded",
         {{"studies", {{"pairs", {{"repeats", {{{"pairs", {{{"samples_ns", std::vector<int>(100001, 0)}}}}}}}}}}}},
         "studies.pairs.repeats[0].pairs[0].samples_ns holds 100001 samples"},
        {"the threads of one run are not bounded",
         {{"studies", {{"sharing", {{"runs", {{{"runs", {{{"threads", ints_4097}}}}}}}}}}}},
         "studies.sharing.runs[0].runs[0].threads holds 4097 threads"},
        {"many cores over a small matrix are walked cell by cell",
         {{"studies", {{"pairs", {{"matrix", matrix_of(3000, 0)}}}}}},
         "studies.pairs.matrix.figure_ns has 0 rows for the 3000 cores of studies.pairs.matrix.cores"},
        {"a short row of a matrix is read past its end", [&] {
             // The document has to be built and then altered, so a lambda called on the spot
             // supplies it. Erasing the first entry of row 1 leaves 2 entries for 3 cores, while
             // the rows around it stay whole.
             json d = {{"studies", {{"pairs", {{"matrix", matrix_of(3, 3)}}}}}};
             d["studies"]["pairs"]["matrix"]["figure_ns"][1].erase(0);
             return d;
         }(),
         "studies.pairs.matrix.figure_ns[1] has 2 entries for the 3 cores"},
        {"a key with an escape sequence reaches the terminal",
         {{"studies", {{"p\x1B[2J", {{"repeats", std::vector<int>(1001, 0)}}}}}}, "studies.p\\x1B[2J.repeats holds"},
    };
    for (const case_t& c : cases) {
        const std::string message = refusal([&] { check_counts(c.document, "r.json"); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << ": " << message;
        EXPECT_EQ(message.rfind("r.json: ", 0), 0u) << c.fault << ": " << message;
    }
    std::ifstream in(std::string(SURVEY_TEST_DATA) + "/survey_small.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(refusal([&] { check_counts(json::parse(text.str()), "survey_small.json"); }), "")
        << "a real survey is refused";
    // The document that just passed under the default limits must fail under this one, so the
    // refusal can come from nothing but the limit handed in.
    count_limits_t two_cores;
    two_cores.max_cores = 2;
    EXPECT_NE(refusal([&] { check_counts(json::parse(text.str()), "survey_small.json", two_cores); }), "")
        << "the limits given are not the ones applied";
    // The counterpart to the two matrix cases above: with as many rows and entries as cores, the
    // shape check must stay silent.
    EXPECT_EQ(refusal([&] { check_counts({{"studies", {{"pairs", {{"matrix", matrix_of(3, 3)}}}}}}, "m.json"); }), "")
        << "a square matrix is refused";
}

TEST(json_input, text_for_json_escapes_exactly_the_bytes_a_dump_would_refuse)
{
    EXPECT_EQ(text_for_json("00 reader 1.0 \xFF\xFE end"), "00 reader 1.0 \\xFF\\xFE end");
    EXPECT_EQ(text_for_json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(text_for_json("cut \xE2\x82"), "cut \\xE2\\x82") << "a sequence cut short at the end";
    // Random bytes, weighted to the lead and continuation bytes: wherever the JSON writer accepts
    // the text it is kept unchanged, and what comes out is always accepted.
    std::mt19937 random(7);
    // The bytes sit at the edges of what UTF-8 allows, so short sequences often fall just inside
    // or outside. E0 may be followed by A0 but not by 9F, ED by 9F but not by A0, F0 by 90 but not
    // by 80, and F4 by 80 but not by 90; C0 and F5 are not valid anywhere. The fixed seed makes a
    // reported case number repeatable.
    const unsigned char alphabet[] = {'a', 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xA0, 0x90, 0x9F};
    for (int i = 0; i < 20000; ++i) {
        std::string bytes;
        // The remainder is 0 to 7 and the loop runs down to and including 0, so each text has 1 to
        // 8 bytes and is never empty.
        for (int k = static_cast<int>(random() % 8); k >= 0; --k)
            bytes += static_cast<char>(alphabet[random() % sizeof alphabet]);
        bool accepted = true;
        // The library acts as the judge here: by default dump throws a type_error on a string that
        // is not valid UTF-8, so the test needs no decoder of its own.
        try {
            (void)json(bytes).dump();
        } catch (const json::type_error&) {
            accepted = false;
        }
        if (accepted) {
            ASSERT_EQ(text_for_json(bytes), bytes) << "valid UTF-8 changed: " << json(text_for_json(bytes)).dump();
        }
        ASSERT_NO_THROW((void)json(text_for_json(bytes)).dump()) << "case " << i;
    }
}

TEST(json_input, printable_escapes_what_a_terminal_would_act_on)
{
    struct case_t {
        const char* fault;
        std::string text;
        std::string shown;
    };
    const case_t cases[] = {
        {"an escape sequence clears the screen", "a\x1B[2Jb", "a\\x1B[2Jb"},
        {"a carriage return overwrites the line", "ok\rFAILED", "ok\\rFAILED"},
        {"a bell rings", "x\x07", "x\\x07"},
        {"a line break splits a table row", "two\nlines\tand tab", "two\\nlines\\tand tab"},
        {"DEL reaches the terminal", "x\x7F", "x\\x7F"},
        {"a C1 control (CSI as UTF-8) reaches the terminal", "x\xC2\x9B" "2J", "x\\u009B2J"},
        {"a right-to-left override reorders the line", "abc\xE2\x80\xAE" "def", "abc\\u202Edef"},
        {"a raw C1 byte (0x9B) reaches the terminal", "x\x9B" "2J", "x\\x9B2J"},
        {"ordinary text is mangled", "AMD EPYC 7B13 \xC3\xA9 [0-3] 'q' \"d\"", "AMD EPYC 7B13 \xC3\xA9 [0-3] 'q' \"d\""},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.fault;
}

TEST(json_input, gnuplot_reads_back_every_text_as_it_was_given)
{
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    temp_dir_t dir;
    // The backquote case below holds a command that would create this file. Its absence at the end
    // shows that the text was not executed, which the printed output alone would not prove.
    const std::string marker = dir / "executed";
    struct case_t {
        const char* fault;
        std::string text;
        std::string read_back;
    };
    const case_t cases[] = {
        {"doubled quotes in a row end the string early", "CPU ''x''", "CPU ''x''"},
        {"a quote at the start ends the string", "'a", "'a"},
        {"a double quote ends the string", "say \"hi\"", "say \"hi\""},
        {"a backslash starts an escape", "C:\\x\\n", "C:\\x\\n"},
        {"a digit after an escape is read into it", "'0'1", "'0'1"},
        {"a backquote runs a command", "`touch " + marker + "`", "`touch " + marker + "`"},
        {"a macro is expanded", "@GPVAL_VERSION", "@GPVAL_VERSION"},
        {"a line break ends the command", "one\ntwo\x1B", "one\\ntwo\\x1B"},
        {"a direction override reorders the title", "a\u202Eb", "a\\u202Eb"},
        {"invalid UTF-8 goes into the SVG", "x\xFFy", "x\\xFFy"},
        {"UTF-8 is mangled", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
    };
    // Each text is used twice: print sends back what gnuplot understood, and set title has to
    // accept the same quoting. Only print produces a line of output, so line n belongs to case n.
    std::string script;
    for (const case_t& c : cases)
        script += "print " + gnuplot_string(c.text) + "\nset title " + gnuplot_string(c.text) + "\n";
    write_text(dir / "read_back.gp", script);
    run_options_t in_dir;
    // The script is named by its bare file name in the command, so gnuplot has to be started in
    // the folder that holds it.
    in_dir.working_dir = dir.path;
    const survey_run_t gnuplot = run_program({"/bin/sh", "-c", "gnuplot read_back.gp"}, in_dir);
    // gnuplot prints on standard error.
    const std::string output = gnuplot.out + gnuplot.err;
    EXPECT_EQ(gnuplot.status, 0) << output;
    std::istringstream lines(output);
    // The lines are matched to the cases by order alone. A text that came out on two lines would
    // therefore also fail the cases after it; the first failure reported is the one to look at.
    for (const case_t& c : cases) {
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, c.read_back) << c.fault << ": quoted as " << gnuplot_string(c.text);
    }
    EXPECT_FALSE(fs::exists(marker)) << "a backquote in a text ran a command";
}

// The document writer is the library's dump(1) made terminal-safe, only faster on figures of whole
// thousandths: every kind of value, each text a terminal would act on, and numbers the fast path
// must leave to the library (zero and its sign, NaN, tiny, huge, more than three decimals).
TEST(json_input, the_document_text_is_the_library_dump_made_safe)
{
    // Some values sit at the border between the two ways of writing: 0.001 and 999999999.999 are
    // whole thousandths, 0.0005 needs a fourth decimal, and 0.1 + 0.2 prints as
    // 0.30000000000000004. NaN and infinity have no JSON form, and the library writes them as
    // null.
    const json document = {
        {"text", "plain, \"quoted\", tab\t, DEL \x7f, C1 \xc2\x85, override \xe2\x80\xae, é"},
        {"invalid utf-8", std::string("a\xff" "b")},
        {"numbers", {0, -3, 42u, 18.5, 7.0, 0.025, -1.25, 123456.789, 999999999.999, 0.001, 0.0005, 0.0, -0.0,
                     0.1 + 0.2, 1e-7, 1e20, 2e9, std::nan(""), INFINITY, 1.0 / 3}},
        {"empty", {{"object", json::object()}, {"array", json::array()}, {"text", ""}}},
        {"flags", {true, false, nullptr}},
        {"matrix", {{nullptr, 18.5, 7.25}, {18.5, nullptr, 80.125}, {7.25, 80.125, nullptr}}},
    };
    // The replace handler is needed for the entry with the byte FF: with dump's default handling
    // that string would throw, and there would be no text to compare with.
    const std::string library = terminal_safe_json(document.dump(1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(json_document_text(document), library);
    // A document need not be an object: an empty array and a bare number take the same path and
    // get no line breaks.
    EXPECT_EQ(json_document_text(json::array()), "[]");
    EXPECT_EQ(json_document_text(json(2.5)), "2.5");
}

// Over a range of thousandths and a sample of larger ones, the digits written are the library's
// and read back as the same double, whatever the locale says of decimal points.
TEST(json_input, figures_of_whole_thousandths_are_written_as_the_library_writes_them)
{
    std::mt19937_64 rng(27);
    std::uniform_int_distribution<long long> large(1, 999999999999LL);
    json figures = json::array();
    // Dividing 1 to 300000 by 1000 covers each thousandth from 0.001 to 300 without a gap.
    for (long long k = 1; k <= 300000; ++k)
        figures.push_back(static_cast<double>(k) / 1000);
    // The sample reaches up to 999999999.999, and the odd rounds are negative, so the sign is
    // tested at large sizes too. The generator's seed is fixed, so each run draws the same
    // numbers.
    for (int i = 0; i < 200000; ++i) {
        const long long k = large(rng);
        figures.push_back(static_cast<double>(i % 2 ? -k : k) / 1000);
    }
    // Called with a null pointer, setlocale only reports the current locale. The string it returns
    // may be overwritten by the next call, so it is copied before the locale is changed.
    const char* old_locale = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old_locale != nullptr ? old_locale : "C";
    // If this locale is missing the call fails and changes nothing; the test then still compares
    // the digits, just not under a decimal comma.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // where a decimal comma would show, if installed
    const std::string text = json_document_text(figures);
    // The locale is put back before any check, so neither the library's dump nor a later test runs
    // under the changed one.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(text, figures.dump(1));
    EXPECT_EQ(json::parse(text), figures);
}

// A table's rows each on a line, as the compact dump writes them; only under the members named,
// and the whole still reads back as the document.
TEST(json_input, tables_are_written_a_row_per_line)
{
    // The third row holds an empty list, a list with text and an object, to show that a row stays
    // on one line whatever its cells are. The text in it contains DEL, which must come out escaped
    // there as well.
    const json document = {{"matrix", {{"figure_ns", {{nullptr, 18.5, 1.0 / 3}, {18.5, nullptr, 2e20}, {json::array(), {1, "é\x7f"}, {{"a", 1}}}}},
                                       {"cores", {0, 1, 2}}}},
                           {"groups", {{0, 1}, {2}}}};
    // The second argument names the members whose rows are kept on one line. groups is also a list
    // of lists but is not named, so it must keep one element per line.
    const std::string text = json_document_text(document, {"figure_ns"});
    EXPECT_NE(text.find("  \"figure_ns\": [\n   [null,18.5,0.3333333333333333],\n   [18.5,null,2e+20],\n"
                        "   [[],[1,\"é\\u007f\"],{\"a\":1}]\n  ]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" \"groups\": [\n  [\n   0,\n   1\n  ],"), std::string::npos) << "a list not named is a table: " << text;
    EXPECT_EQ(json::parse(text), document);
}

TEST(json_input, running_out_of_memory_while_reading_is_said_in_plain_words)
{
    if (SURVEY_SANITIZED)
        GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
    temp_dir_t dir;
    // 25 MB of small arrays: far more memory parsed than the 150 MB the survey may use.
    json big = json::parse(read_text(data_file("compare_a.json")));
    std::string text = big.dump();
    // A row has 50 numbers and 100000 rows are added, which makes five million values, each of
    // them taking more memory parsed than its three characters do in the text.
    std::string row = "[1.5";
    for (int k = 1; k < 50; ++k)
        row += ",1.5";
    row += "]";
    std::string pad = ", \"pad\": [" + row;
    for (int i = 1; i < 100000; ++i)
        pad += "," + row;
    // Inserting before the last character puts the new member inside the closing brace, and pad
    // starts with a comma, so the text remains valid JSON and a syntax error cannot be the reason
    // for the refusal.
    text.insert(text.size() - 1, pad + "]");
    write_text(dir / "big.json", text);
    // The limit is handed to the started program and does not bind the test, which is itself
    // holding the document and its text at this point.
    const int status = wait_for(start_survey({"compare", dir / "big.json", data_file("compare_b.json")}, dir / "out",
                                             dir / "err", "/dev/null", size_t{150} << 20),
                                60);
    // Exit status 1 is an orderly refusal; a signal would mean that an allocation failed where
    // nothing caught it and the program was aborted.
    EXPECT_FALSE(WIFSIGNALED(status)) << "aborted by signal " << WTERMSIG(status) << ": " << read_text(dir / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read_text(dir / "err");
    // Comparing the whole of standard error, not just searching it, also rules out library text or
    // a second message around the line.
    EXPECT_EQ(read_text(dir / "err"), "zarnith-survey: " + (dir / "big.json") + ": out of memory while reading it\n");
}

TEST(json_input, standard_input_is_read_bounded_and_only_when_asked_for)
{
    temp_dir_t dir;
    const std::string err = dir / "err", out = dir / "out";
    // No limit is given on the command line, so the message has to name the default of 256 MiB,
    // unlike the 1 MiB passed directly in the test of the size limit.
    const int endless = wait_for(start_survey({"compare", "-", data_file("compare_b.json")}, out, err, "/dev/zero"), 30);
    EXPECT_TRUE(WIFEXITED(endless) && WEXITSTATUS(endless) == 1) << "an endless standard input is read until memory runs out";
    EXPECT_NE(read_text(err).find("standard input: it is larger than 256.0 MiB"), std::string::npos) << read_text(err);
    // The counterpart with a real result as standard input: the same argument must now succeed,
    // and the report calls this side "standard input" because there is no file name to show.
    const int piped =
        wait_for(start_survey({"compare", "-", data_file("compare_b.json"), "--no-color"}, out, err, data_file("compare_a.json")), 30);
    EXPECT_TRUE(WIFEXITED(piped) && WEXITSTATUS(piped) == 0) << "- is not standard input: " << read_text(err);
    EXPECT_NE(read_text(out).find("\nA: standard input\n"), std::string::npos) << read_text(out);
}

TEST(json_input, a_result_with_a_byte_order_mark_compares_like_one_without)
{
    temp_dir_t dir;
    // Both copies are placed in the same folder, so the two reports can differ in the file name
    // and in nothing else that stems from the path.
    write_text(dir / "a.json", read_text(data_file("compare_a.json")));
    write_text(dir / "bom.json", "\xEF\xBB\xBF" + read_text(data_file("compare_a.json")));
    const survey_run_t plain = run_survey({"compare", dir / "a.json", data_file("compare_b.json"), "--no-color"});
    const survey_run_t bom = run_survey({"compare", dir / "bom.json", data_file("compare_b.json"), "--no-color"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(bom.status, 0) << bom.err;
    std::string expected = plain.out;
    // The 6 characters of a.json are replaced at their first occurrence only, so this expects the
    // report to show the name once.
    expected.replace(expected.find("a.json"), 6, "bom.json");
    EXPECT_EQ(bom.out, expected) << "a byte order mark changes what is compared";
}

TEST(json_input, a_name_that_is_not_utf8_is_written_escaped)
{
    temp_dir_t dir;
    // File names on Linux are plain bytes, so FF is allowed in them although it is not valid
    // UTF-8. It occurs in an input and in the output name, because opening must use the real bytes
    // while text that is shown or written uses the escaped form.
    const std::string a = dir / "a\xff.json", comparison = dir / "c\xff.json";
    write_text(a, read_text(data_file("compare_a.json")));
    const survey_run_t r = run_survey({"compare", a, data_file("compare_b.json"), "--json", comparison, "--no-color"});
    EXPECT_EQ(r.status, 0) << "the library's refusal to write the name ends compare: " << r.err;
    // With exceptions turned off, a missing or broken file gives a discarded value instead of a
    // throw, and the next check can then say what went wrong.
    const json written = json::parse(read_text(comparison), nullptr, false);
    ASSERT_TRUE(written.is_object()) << "no comparison was written";
    // The doubled backslash is C++ spelling; the value holds one backslash followed by xFF, the
    // same form that the report on standard output shows.
    EXPECT_EQ(written["a"], dir / "a\\xFF.json");
    EXPECT_NE(r.out.find("\nA: " + (dir / "a\\xFF.json") + "\n"), std::string::npos) << r.out;
}

// A map's table of numbers and nulls is kept packed, cell for cell; one that holds anything else
// (text, an object, a deeper list, a number outside a row) is kept as the tree it is, whatever
// came before the odd value, so that its reader names the place as before.
TEST(json_input, a_maps_table_is_packed_only_when_it_is_numbers_and_nulls)
{
    // Puts the given table where a map keeps it and adds two decoys: a list of lists beside it
    // under another name, and a member of the same name outside any matrix. Neither may be packed.
    const auto document = [](const std::string& table) {
        return R"({"studies": {"pairs": {"matrix": {"cores": [0, 1, 2], "figure_ns": )" + table +
               R"(, "other": [[1, 2]]}}}, "figure_ns": [[1]]})";
    };
    const json packed = parse_input_json(document("[[], [5], [null, 6.5]]"), "t");
    const json& table = packed["studies"]["pairs"]["matrix"]["figure_ns"];
    const std::optional<packed_table_t> p = packed_table(table);
    ASSERT_TRUE(p) << table.dump();
    // The rows have 0, 1 and 2 entries on purpose: a reader that assumed equal row lengths would
    // find the wrong cell from the second row on.
    ASSERT_EQ(p->rows(), 3u);
    EXPECT_EQ(p->row_size(0), 0u);
    EXPECT_EQ(p->row_size(2), 2u);
    EXPECT_EQ(p->cell(1, 0), 5.0);
    // A null cell reads back as NaN, so a reader must test with isnan; comparing it with a number,
    // or with itself, would not find it.
    EXPECT_TRUE(std::isnan(p->cell(2, 0)));
    EXPECT_EQ(p->cell(2, 1), 6.5);
    EXPECT_EQ(packed["studies"]["pairs"]["matrix"]["other"], json::parse("[[1, 2]]")) << "only the tables are packed";
    EXPECT_EQ(packed["figure_ns"], json::parse("[[1]]")) << "only a matrix's tables are packed";
    // In each text at least one acceptable row comes before the odd value, so packing may already
    // have begun and must be given up without losing those rows.
    for (const char* odd : {R"([[], [5], [null, "six"]])", R"([[], [5], [4, [6]]])", R"([[], 5])", R"([[], [5], {"a": 1}])",
                            R"([[], [true]])"}) {
        const json tree = parse_input_json(document(odd), "t");
        // Comparing with the library's own parse of the same text shows that the whole table came
        // through, including what preceded the odd value.
        EXPECT_EQ(tree["studies"]["pairs"]["matrix"]["figure_ns"], json::parse(odd)) << odd;
        EXPECT_EQ(tree["studies"]["pairs"]["matrix"]["other"], json::parse("[[1, 2]]")) << odd;
    }
}
