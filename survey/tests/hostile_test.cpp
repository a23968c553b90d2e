// The survey against a hostile user: damaged result files, outputs that must not be replaced,
// and text in files that tries to become commands or markup. Each case names the fault it
// catches; every one must end with a clear refusal (or a correct result), never a hang or a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "folder_lock.h"
#include "json_input.h"
#include "run_survey.h"
#include "test_files.h"


namespace fs = std::filesystem;
using nlohmann::json;
using survey::printable;
using survey::text_for_json;

namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends; the next line of
// a test may read, resize or run the file. Binary mode keeps the bytes as given, which the byte
// order mark and invalid UTF-8 cases rely on.
void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// These inputs are shared by many tests, so a test that needs a changed one builds its own copy in
// a temporary folder and leaves the original as it is.
std::string data_file(const std::string& name)
{
    return std::string(SURVEY_TEST_DATA) + "/" + name;
}

// One command line that must fail. `fault` is printed when a check fails, `args` are the arguments
// after the program name, and `message` is a piece of the expected error, not the whole line. Both
// pointers are borrowed: a caller that passes `c_str()` must keep that string alive until the case
// has run.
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
    // These are EXPECT checks rather than ASSERT, so one bad case shows everything that is wrong
    // with it and the caller's loop goes on to the next case.
    EXPECT_EQ(r.signal, 0) << c.fault;
    EXPECT_GT(r.status, 0) << c.fault;
    // Counting newlines catches both a message spread over several lines and one that lacks its
    // final newline: "x\ny\n" gives 2, "x" gives 0, and both fail.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.fault << ": " << r.err;
    // With a start position of 0, `rfind` can match at the very beginning and nowhere else, so
    // this is a "starts with" test.
    EXPECT_EQ(r.err.rfind("zarnith-survey: ", 0), 0u) << c.fault << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fault << ": " << r.err;
    // A refused command must leave standard output empty, so that a script reading it never takes
    // part of a report for a result.
    EXPECT_EQ(r.out, "") << c.fault;
}

// A character device to aim writers at: a copy of /dev/null (minor 3) or /dev/full (minor 7) made
// in `dir` where this process may make device nodes, else the system's own, which only root could
// replace. The copy keeps a survey with this very fault from replacing the machine's /dev/null.
std::string device_node(const temp_dir_t& dir, unsigned minor)
{
    const std::string copy = dir / ("device-" + std::to_string(minor));
    // Making a device node needs a privilege that ordinary users lack, so failure here is expected
    // and simply selects the system's device below. The copy lives in the test's folder, where a
    // survey that replaces it harms nothing else.
    if (mknod(copy.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0)
        return copy;
    return minor == 7 ? "/dev/full" : "/dev/null";
}

// Run after the cases that aim at a device. A writer that renames a finished file over its target
// would leave a regular file under this path, and the type check shows that. The ASSERT leaves
// this helper alone; the calling test continues.
void expect_device(const std::string& path)
{
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " was replaced";
}

// A survey started with its standard input from `in` (or /dev/null), its standard output into
// `out` (or a pipe whose reader is gone when `out` is empty) and standard error into `err`.
// With `address_space` > 0, the survey may use no more than that many bytes of address space.
pid_t start_survey(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                   const std::string& in = "/dev/null", size_t address_space = 0)
{
    // The pipe is made when `out` is empty, and its purpose is to have no reader. It must exist
    // before the fork, so that the child inherits the write end.
    int broken[2] = {-1, -1};
    if (out.empty() && pipe(broken) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open(in.c_str(), O_RDONLY);
        const int out_fd = out.empty() ? broken[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child's own copy of the read end has to go too. While one process still holds it,
        // the pipe counts as having a reader, and writes would fill the buffer instead of failing.
        if (out.empty())
            close(broken[0]);
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // An ignored signal stays ignored across `execv`. Restoring the default means that a
        // survey which does nothing about SIGPIPE is killed by it, whatever the test runner had
        // set, and the broken pipe case can see that.
        signal(SIGPIPE, SIG_DFL);
        // The limit is set after the fork, so it binds the child and leaves the test process
        // alone, and it survives `execv`. A value of 0 means no limit is set, rather than a limit
        // of zero bytes.
        const rlimit limit{address_space, address_space};
        if (address_space > 0)
            setrlimit(RLIMIT_AS, &limit);
        // `execv` wants pointers to writable characters, so the arguments are copied into strings
        // owned by the child. `copy` must not change once its pointers are in `argv`.
        std::vector<std::string> copy = args;
        std::vector<char*> argv{const_cast<char*>(survey_binary())};
        for (std::string& a : copy)
            argv.push_back(a.data());
        // The list handed to `execv` ends at a null pointer; without it the call would read past
        // the end of the vector.
        argv.push_back(nullptr);
        execv(survey_binary(), argv.data());
        // Reached when `execv` failed. `_exit` leaves without running the exit handlers or
        // flushing the buffers inherited from the test runner, which would otherwise act twice.
        // Status 127 is what shells use for a command that could not be run.
        _exit(127);
    }
    // Once the parent has closed both ends, no reader of the pipe is left and the survey's writes
    // to standard output fail. The function does not wait: the caller has to reap the returned
    // pid, normally through `wait_for`.
    if (out.empty()) {
        close(broken[0]);
        close(broken[1]);
    }
    return pid;
}

// The wait status of `pid`, which is killed if it is still running after `limit_s`.
int wait_for(pid_t pid, double limit_s)
{
    // The steady clock is used because a change of the system time must neither shorten nor
    // stretch the limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    int status = 0;
    // With WNOHANG, `waitpid` returns 0 while the child runs and its pid once it has ended, so the
    // loop stops as soon as the status is there. The status is in wait form: callers take it apart
    // with WIFEXITED and WEXITSTATUS.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            // After the kill, a blocking wait collects the process, so no zombie is left and
            // `status` says that a signal ended it. The failure is recorded without ending the
            // test, and the caller's own checks on the status then run as well.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the survey was still running after " << limit_s << " s";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// Running, not a zombie: a process killed but not reaped by whoever inherited it does not count.
bool running(pid_t pid)
{
    // A process that is gone has no such file, so the read fails and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The line reads "pid (name) state ...", and the name may itself hold blanks and parentheses.
    // Searching for the last ')' steps over it: in "42 (a) b) S 1" the last ')' is followed by a
    // blank and then the state, S, two characters on.
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The pids a stand-in wrote to `file`, one a line, once at least one is there (up to 20 s).
std::vector<pid_t> pids_in(const std::string& file, size_t at_least = 1)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < 2000; ++i) {
        // The file is read from its start in each round, so the list is emptied first; otherwise
        // pids seen in an earlier round would be counted twice.
        pids.clear();
        std::ifstream in(file);
        for (pid_t p; in >> p;)
            pids.push_back(p);
        if (pids.size() >= at_least)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the last round this returns what was found, which may be nothing. `expect_no_orphans`
    // turns an empty list into a failure.
    return pids;
}

// No process the case started is left: killed processes may take a moment to go.
void expect_no_orphans(const std::vector<pid_t>& pids, const char* fault)
{
    EXPECT_FALSE(pids.empty()) << fault << ": the stand-in recorded nothing";
    for (pid_t pid : pids) {
        // Up to 300 waits of 10 ms give each process about 3 s to go, and the wait ends as soon as
        // it has.
        for (int i = 0; i < 300 && running(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(running(pid)) << fault << ": process " << pid << " outlived its case";
        // A process still there has already been reported; it is killed so that a `sleep 1000`
        // does not linger on the machine after the test.
        if (running(pid))
            kill(pid, SIGKILL);
    }
}

// `write_text` has closed the file by the time it returns, which matters because Linux refuses to
// run a file that is open for writing. The permissions are set to read, write and execute for the
// owner, replacing those the file was created with.
void make_script(const std::string& path, const std::string& body)
{
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Result lines as the instrument would print them for its -r, -s and -t (the hooks study's runs):
// 0.3 ms per sweep.
const char* plausible_lines = "r=2; s=0; t=1; x=1; prev=\n"
                              "for a in \"$@\"; do\n"
                              "  case \"$prev\" in -r) r=$a;; -s) s=$a;; -X) x=$a;; esac\n"
                              "  [ \"$a\" = -t ] && t=2\n"
                              "  prev=$a\n"
                              "done\n"
                              "i=0; while [ $i -lt $r ]; do\n"
                              "  printf '%02d          reader  1.000         0 %9d\\n' $((s + i * t)) $((x * 300000))\n"
                              "  i=$((i + 1))\n"
                              "done\n";

bool has_control_bytes(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // A plain `char` may be signed, and then bytes from 0x80 up would be negative and pass for
        // control bytes below 0x20. The cast keeps UTF-8 text out of the count. Newline is
        // allowed, tab is not. Controls encoded in two bytes, such as C2 9B, are not found here,
        // so a caller who cares must search for them.
        const unsigned char u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\n') || u == 0x7f;
    });
}

}  // namespace

// The damaged files are all made first, then the table runs a command on each. The other file of a
// comparison is the intact `good`, so the damaged one is the sole reason for a refusal, and it
// stands sometimes first and sometimes second so that both arguments are covered.
TEST(hostile, damaged_result_files_are_refused_in_one_line)
{
    temp_dir_t dir;
    const std::string good = data_file("compare_b.json");
    write_text(dir / "empty.json", "");
    write_text(dir / "cut.json", read_text(data_file("compare_a.json")).substr(0, 300));
    write_text(dir / "other.json", R"({"schema": "other", "schema_version": 1, "studies": {}})");
    write_text(dir / "bare.json", R"({"schema": "zarnith-survey", "schema_version": 1})");
    write_text(dir / "list.json", "[1, 2, 3]");
    // The expected position can be counted by hand: the brace is column 1, the quoted key fills 2
    // to 9, the colon is 10, the blank 11, and the bare x is column 12.
    write_text(dir / "syntax.json", R"({"schema": x})");
    // The value's opening quote is column 12 and the byte 0xFF column 13, which is the place the
    // message must name.
    write_text(dir / "utf8.json", "{\"schema\": \"\xff\"}");
    // 1e400 is valid JSON syntax but exceeds the largest double, about 1.8e308, so it tests the
    // range of a number rather than its form.
    write_text(dir / "huge_number.json", R"({"schema": "zarnith-survey", "schema_version": 1e400})");
    write_text(dir / "version.json", R"({"schema": "zarnith-survey", "schema_version": "x", "studies": {}})");
    // Nobody opens the writing end. A survey that simply opened this FIFO for reading would wait
    // for a writer without end, so its type has to be looked at first.
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    {
        // Sparse: the size alone must refuse it, before a byte is read.
        std::ofstream(dir / "large.json").close();
        fs::resize_file(dir / "large.json", (size_t{64} << 20) + 1);
    }
    // `bind` is what puts a socket file into the folder. The descriptor stays open until the cases
    // have run.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir / "socket.json";
    // The comparison is strict because one byte must remain for the terminating zero. That zero
    // comes from the initialisation of `address`, since the copy below moves the characters of the
    // path alone.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // 100,000 nested arrays in place of each field that was read recursively.
    const json small = json::parse(read_text(data_file("survey_small.json")));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Writes a copy of `small` in which the field chosen by `place` is the deep array. The nesting
    // is spliced in as text, so this process never builds or prints it as a JSON value. The 10 is
    // the length of the placeholder with its two quotes. `place` must return a reference into the
    // document it is given; a copy would leave the field unchanged.
    auto deep_in = [&](const std::string& name, auto place) {
        json d = small;
        place(d) = "@@deep@@";
        std::string text = d.dump();
        text.replace(text.find("\"@@deep@@\""), 10, deep);
        write_text(dir / name, text);
    };
    // The five files put the same nesting in different fields, and the table gives some to compare
    // and others to plot, so the depth has to be checked whichever field and command are involved.
    deep_in("deep_schema.json", [](json& d) -> json& { return d["schema"]; });
    deep_in("deep_settings.json", [](json& d) -> json& { return d["studies"]["pairs"]["settings"]; });
    deep_in("deep_cpu_model.json", [](json& d) -> json& { return d["conditions"]["cpu_model"]; });
    deep_in("deep_command.json", [](json& d) -> json& { return d["command"]; });
    deep_in("deep_findings.json", [](json& d) -> json& { return d["studies"]["hooks"]["findings"]; });
    // The list of cores grows while the matrix keeps its own size, so the two disagree. The first
    // file has 20,000 entries and is refused for that number.
    json many = small;
    many["studies"]["pairs"]["matrix"]["cores"] = json::array();
    for (int c = 0; c < 20000; ++c)
        many["studies"]["pairs"]["matrix"]["cores"].push_back(c);
    write_text(dir / "cores_20000.json", many.dump());
    // The same document is cut down after it was written with 20,000 cores. Entries 0 to 2999
    // stay, which passes the check on the number of cores, and the mismatch with the 4 rows of
    // figures has to be found instead.
    json& cores = many["studies"]["pairs"]["matrix"]["cores"];
    cores.erase(cores.begin() + 3000, cores.end());
    write_text(dir / "cores_3000.json", many.dump());
    // `absurd` is set back to `small` before each change, so a file carries one fault and its
    // message cannot come from an earlier one. Row 0, column 1 is used because it lies off the
    // diagonal, where a figure between two different cores stands.
    json absurd = small;
    absurd["studies"]["pairs"]["matrix"]["figure_ns"][0][1] = -7;
    write_text(dir / "negative_cell.json", absurd.dump());
    absurd = small;
    absurd["studies"]["pairs"]["matrix"]["figure_ns"][0][1] = 0.0;
    write_text(dir / "zero_cell.json", absurd.dump());
    absurd = small;
    absurd["studies"]["pairs"]["matrix"]["figure_ns"][0][1] = 1e300;
    write_text(dir / "huge_cell.json", absurd.dump());
    absurd = small;
    // `figure` refers into `absurd` and is no longer valid once `absurd` is assigned again below.
    // The three values break the order min, median, max: 1000, -7, 1.
    json& figure = absurd["studies"]["pairs"]["figures"][0];
    figure["median"] = -7;
    figure["min"] = 1000;
    figure["max"] = 1;
    write_text(dir / "disordered.json", absurd.dump());
    absurd = small;
    absurd["studies"]["pairs"]["figures"][0]["median"] = 1e300;
    write_text(dir / "huge_figure.json", absurd.dump());
    // A single mark is accepted, as a later test checks; the second is what makes this file wrong.
    write_text(dir / "two_marks.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + small.dump());
    // Kept in a variable because the table stores its `c_str()` as an expected message, which must
    // still be valid when the cases run.
    const std::string folder = dir.path.string();
    // Each message is chosen to be specific to its fault. A file that is refused for some other
    // reason therefore fails its case, even though it was refused.
    const refused_t cases[] = {
        {"a negative figure in a matrix is accepted", {"compare", dir / "negative_cell.json", good},
         "studies.pairs.matrix.figure_ns holds -7 ns, outside what any machine takes"},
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
        {"a file past the size limit is parsed", {"compare", dir / "large.json", good}, "more than 32.0 MiB"},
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
    close(sock);
    // Several cases above gave this folder to plot with a damaged file. If it exists now, plot
    // created it before it had checked its input.
    EXPECT_FALSE(fs::exists(dir / "plots")) << "plot made its folder before reading the result";
}

// Exhausts the address space in the middle of parsing. The file is kept below the 32.0 MiB that
// the size check allows, so memory is what runs out and not the size limit.
TEST(hostile, running_out_of_memory_while_reading_is_said_in_plain_words)
{
    if (SURVEY_SANITIZED)
        GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
    temp_dir_t dir;
    // 25 MB of small arrays: far more memory parsed than the 150 MB the survey may use.
    json big = json::parse(read_text(data_file("compare_a.json")));
    std::string text = big.dump();
    // One row is "[1.5", 49 times ",1.5" and "]", which makes 4 + 196 + 1 = 201 characters.
    // 100,000 such rows with the commas between them come to about 20.2 million characters, while
    // the parsed values and their arrays take several times that.
    std::string row = "[1.5";
    for (int k = 1; k < 50; ++k)
        row += ",1.5";
    row += "]";
    std::string pad = ", \"pad\": [" + row;
    for (int i = 1; i < 100000; ++i)
        pad += "," + row;
    // `dump()` ends with the closing brace and no newline, so inserting one character before the
    // end makes `pad` a last member of the object. Its leading comma separates it from the member
    // before, and the file stays valid JSON.
    text.insert(text.size() - 1, pad + "]");
    write_text(dir / "big.json", text);
    const int status = wait_for(start_survey({"compare", dir / "big.json", data_file("compare_b.json")}, dir / "out",
                                             dir / "err", "/dev/null", size_t{150} << 20),
                                60);
    // An exception for lack of memory that nobody catches ends the process through abort, which
    // shows up here as a signal instead of an exit status.
    EXPECT_FALSE(WIFSIGNALED(status)) << "aborted by signal " << WTERMSIG(status) << ": " << read_text(dir / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read_text(dir / "err");
    // The whole of standard error is compared, so a second line, or a message without the file's
    // name, fails as well.
    EXPECT_EQ(read_text(dir / "err"), "zarnith-survey: " + (dir / "big.json") + ": out of memory while reading it\n");
}

TEST(hostile, standard_input_is_read_bounded_and_only_when_asked_for)
{
    temp_dir_t dir;
    const std::string err = dir / "err", out = dir / "out";
    // /dev/zero delivers bytes without end and has no size to ask for beforehand. The refusal has
    // to come from counting what was read.
    const int endless = wait_for(start_survey({"compare", "-", data_file("compare_b.json")}, out, err, "/dev/zero"), 30);
    EXPECT_TRUE(WIFEXITED(endless) && WEXITSTATUS(endless) == 1) << "an endless standard input is read until memory runs out";
    EXPECT_NE(read_text(err).find("standard input: it is larger than 32.0 MiB"), std::string::npos) << read_text(err);
    // The counterpart: an input of ordinary size on standard input is compared normally, so the
    // bound above is not met by refusing "-" altogether.
    const int piped =
        wait_for(start_survey({"compare", "-", data_file("compare_b.json"), "--no-color"}, out, err, data_file("compare_a.json")), 30);
    EXPECT_TRUE(WIFEXITED(piped) && WEXITSTATUS(piped) == 0) << "- is not standard input: " << read_text(err);
    // The newlines on both sides make this a match of a whole line: the report must name the
    // source in words, not show the "-" from the command line.
    EXPECT_NE(read_text(out).find("\nA: standard input\n"), std::string::npos) << read_text(out);
}

TEST(hostile, outputs_that_must_not_be_replaced_are_refused_before_measuring)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_text(dir / "plain", "a file");
    const std::string null_device = device_node(dir, 3), full_device = device_node(dir, 7);
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "all");
    // Here the obstacle is not the folder given to `all` but one of the files it would write
    // there, so the check has to look at its outputs one by one.
    ASSERT_EQ(mkfifo((dir / "all/report.html").c_str(), 0600), 0);
    // The name `r` does not exist while these cases run. Two spellings of it must still be
    // recognised as one file, so the comparison cannot rest on looking up the file itself. `sub`
    // was created above so that "sub/../r" is a path that resolves.
    const refused_t cases[] = {
        {"a device node is replaced by a file", {"pairs", "--json", null_device, "--quiet"}, "it is not a regular file"},
        {"a full device is found only after measuring", {"pairs", "--json", full_device, "--quiet"},
         "it is not a regular file"},
        {"a FIFO is replaced by a file", {"pairs", "--json", dir / "fifo", "--quiet"}, "it is not a regular file"},
        {"a folder is written as a file", {"pairs", "--csv", dir.path.string(), "--quiet"}, "it is a folder"},
        {"a missing folder is found only after measuring", {"pairs", "--json", dir / "none/r.json", "--quiet"},
         "no folder"},
        {"--json and --csv write one file twice", {"pairs", "--json", dir / "r", "--csv", dir / "r", "--quiet"},
         "are the same file"},
        {"--out over a file", {"pairs", "--out", dir / "plain", "--quiet"}, "cannot create folder"},
        {"conditions --json into a missing folder", {"conditions", "--json", dir / "none/c.json"}, "cannot write"},
        {"conditions replaces a FIFO", {"conditions", "--json", dir / "fifo"}, "it is not a regular file"},
        {"conditions replaces a device node", {"conditions", "--json", null_device}, "it is not a regular file"},
        {"--json X --csv ./X passes the same-file check", {"pairs", "--json", dir / "r", "--csv", dir.path.string() + "/./r", "--quiet"},
         "are the same file"},
        {"--json X --csv sub/../X passes the same-file check",
         {"pairs", "--json", dir / "r", "--csv", dir / "sub/../r", "--quiet"}, "are the same file"},
        {"all replaces a FIFO in its folder", {"all", "--out", dir / "all", "--quiet"}, "it is not a regular file"},
    };
    for (const refused_t& c : cases)
        expect_refused(c);
    // A refusal is not enough: the targets must also be what they were. `stat` looks at a FIFO
    // without opening it, so this check cannot block.
    struct stat st {};
    ASSERT_EQ(stat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    ASSERT_EQ(stat((dir / "all/report.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO in the folder of all was replaced";
    expect_device(null_device);
    expect_device(full_device);
    EXPECT_EQ(read_text(dir / "plain"), "a file");
    EXPECT_FALSE(fs::exists(dir / "r"));
}

// The CPU model tries to leave a gnuplot string and run commands, while the findings and summaries
// try to become HTML. Commands that did run would leave files behind, which is how the test sees
// them.
TEST(hostile, text_in_a_result_becomes_neither_a_gnuplot_command_nor_markup)
{
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    temp_dir_t dir;
    json doc = json::parse(read_text(data_file("survey_small.json")));
    // Two ways out are tried: backquotes, which gnuplot replaces by a command's output in
    // double-quoted strings, and a single quote that ends a single-quoted string and is followed
    // by a call of `system`. Each touches a file of its own, so a failure tells which one worked.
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
    // The drawings must still exist and hold something; otherwise a script that broke off at the
    // hostile title would look like a success.
    for (const char* name : {"pairs", "contention", "sharing", "hooks"})
        EXPECT_GT(fs::file_size(dir / (std::string("plots/") + name + ".svg")), 0u) << name << " was not drawn";
    const std::string page = read_text(dir / "plots/report.html");
    for (const char* markup : {"<script>alert", "<img src=x", "<b>bold"})
        EXPECT_EQ(page.find(markup), std::string::npos) << "text from the file became markup: " << markup;
    // The escaped form has to be present. Without this check, a page that dropped the findings
    // would pass the search for raw markup above.
    EXPECT_NE(page.find("&lt;script&gt;alert(2)"), std::string::npos) << "the findings are missing from the page";
}

// The same bytes are compared twice, once behind a byte order mark, and the two reports must be
// equal except for the file name.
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
    // The reports name their input, so the expected text is the plain report with its first
    // "a.json", 6 characters, exchanged for "bom.json". Both files lie in the same folder, which
    // keeps the rest of the path equal.
    expected.replace(expected.find("a.json"), 6, "bom.json");
    EXPECT_EQ(bom.out, expected) << "a byte order mark changes what is compared";
}

TEST(hostile, compare_replaces_no_device_and_no_input)
{
    temp_dir_t dir;
    write_text(dir / "a.json", read_text(data_file("compare_a.json")));
    const std::string b = data_file("compare_b.json");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A hard link shares the file but not the path, and a symbolic link has a path of its own too.
    // Comparing names, even normalised ones, cannot tell that writing to them overwrites `a.json`;
    // the files behind the names must be compared.
    fs::create_hard_link(dir / "a.json", dir / "hard.json");
    fs::create_symlink(dir / "a.json", dir / "link.json");
    const std::string null_device = device_node(dir, 3);
    const refused_t cases[] = {
        {"compare replaces a FIFO", {"compare", dir / "a.json", b, "--json", dir / "fifo"}, "it is not a regular file"},
        {"compare replaces a device node", {"compare", dir / "a.json", b, "--json", null_device}, "it is not a regular file"},
        {"compare overwrites its input", {"compare", dir / "a.json", b, "--json", dir / "a.json"}, "is the input"},
        {"compare overwrites its input named otherwise", {"compare", dir / "a.json", b, "--json", dir.path.string() + "/./a.json"},
         "is the input"},
        {"compare overwrites its input through a hard link", {"compare", dir / "a.json", b, "--json", dir / "hard.json"},
         "is the input"},
        {"compare overwrites its input through a symbolic link", {"compare", dir / "a.json", b, "--json", dir / "link.json"},
         "is the input"},
    };
    for (const refused_t& c : cases)
        expect_refused(c);
    // The hard link, the symbolic link and the other spelling all lead to this content, so reading
    // it once covers a write through each of them.
    EXPECT_EQ(read_text(dir / "a.json"), read_text(data_file("compare_a.json"))) << "an input was overwritten";
    struct stat st {};
    ASSERT_EQ(stat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    expect_device(null_device);
}

TEST(hostile, a_name_that_is_not_utf8_is_written_escaped)
{
    temp_dir_t dir;
    // 0xFF occurs in no valid UTF-8 text but is allowed in a Linux file name. The JSON library
    // throws when it is asked to write such a string, so the name has to be converted before it
    // goes into the comparison.
    const std::string a = dir / "a\xff.json", comparison = dir / "c\xff.json";
    write_text(a, read_text(data_file("compare_a.json")));
    const survey_run_t r = run_survey({"compare", a, data_file("compare_b.json"), "--json", comparison, "--no-color"});
    EXPECT_EQ(r.status, 0) << "the library's refusal to write the name ends compare: " << r.err;
    // The two last arguments mean no callback and no exceptions. Text that does not parse gives a
    // value that is not an object, so the test reports a missing comparison instead of ending in
    // an exception.
    const json written = json::parse(read_text(comparison), nullptr, false);
    ASSERT_TRUE(written.is_object()) << "no comparison was written";
    // The file on disk keeps its raw byte, as the read above shows, while the text written about
    // it holds the four characters \xFF in its place.
    EXPECT_EQ(written["a"], dir / "a\\xFF.json");
    EXPECT_NE(r.out.find("\nA: " + (dir / "a\\xFF.json") + "\n"), std::string::npos) << r.out;
}

// Mostly values that a lenient number parser or a careless option reader would accept: "0x10" as
// 16, "1e3" as 1000, "010" as octal 8, or "--quiet" as a file name. The expected message names the
// option or the value, so the user learns which argument was meant.
TEST(hostile, command_line_values_that_mean_nothing_are_refused_before_anything_runs)
{
    temp_dir_t dir;
    const std::string good = data_file("compare_a.json");
    const refused_t cases[] = {
        {"an empty --json counts as not given", {"pairs", "--json", ""}, "--json: an empty name names no file"},
        {"an empty --out counts as not given", {"pairs", "--out", ""}, "--out: an empty name names no file"},
        {"all --out \"\" measures first", {"all", "--out", ""}, "--out: an empty name names no file"},
        {"an empty --zarnith counts as not given", {"hooks", "--zarnith", ""}, "--zarnith: an empty name names no program"},
        {"--json swallows the next option as a file", {"pairs", "--json", "--quiet"}, "'--quiet' looks like an option"},
        {"plot --out swallows --help as a folder", {"plot", good, "--out", "--help"}, "'--help' looks like an option"},
        {"a count in words gets a range message", {"hooks", "--repeats", "abc"},
         "--repeats: expected a whole number from 1 to 1000, got 'abc'"},
        {"hex is read as a count", {"hooks", "--repeats", "0x10"}, "expected a whole number"},
        {"an exponent is read as a count", {"hooks", "--repeats", "1e3"}, "expected a whole number"},
        {"a plus sign is read as a count", {"hooks", "--repeats", "+5"}, "expected a whole number"},
        {"a blank is read as a count", {"hooks", "--repeats", " 5"}, "expected a whole number"},
        {"a fraction is read as a count", {"hooks", "--repeats", "5.0"}, "expected a whole number"},
        {"a count past 64 bits wraps", {"hooks", "--repeats", "99999999999999999999999"}, "expected a whole number"},
        {"a leading zero is read as octal", {"pairs", "--samples", "010"}, "(write it without leading zeros)"},
        {"a seed in hex is taken", {"pairs", "--seed", "0x10"}, "--seed: expected a whole number"},
        {"nan passes the range of --target-ms", {"hooks", "--target-ms", "nan"}, "--target-ms: expected a decimal number"},
        {"inf passes the range of --target-ms", {"hooks", "--target-ms", "inf"}, "expected a decimal number"},
        {"a hex float passes the range of --target-ms", {"hooks", "--target-ms", "0x1p3"}, "expected a decimal number"},
        {"the input limit in hex", {"compare", good, good, "--max-input-mib", "0x40"}, "expected a whole number"},
        {"--name takes the next option for the name", {"import", data_file("import/kvm-0-5.gp"), "--name", "--quiet"},
         "'--quiet' looks like an option, not a name"},
        {"a core number with a leading zero is taken", {"pairs", "--cores", "0,08"}, "\"08\" has a leading zero"},
    };
    for (const refused_t& c : cases)
        expect_refused(c);
    // These are relative names, so they are looked for in the working directory. A survey that had
    // taken an option for an output name would have left it there.
    EXPECT_FALSE(fs::exists("--quiet")) << "a file named --quiet was written";
    EXPECT_FALSE(fs::exists("--help")) << "a folder named --help was made";
}

TEST(hostile, text_from_a_file_reaches_the_terminal_escaped)
{
    temp_dir_t dir;
    json a = json::parse(read_text(data_file("compare_a.json")));
    json b = json::parse(read_text(data_file("compare_b.json")));
    // Holds an escape sequence, a carriage return, a bell, a C1 control in its two-byte UTF-8 form
    // and a direction override. The last two contain no byte below 0x20, so a filter that looks at
    // single ASCII controls lets them through.
    const std::string hostile = "\x1b[2J\r\x07\xc2\x9b\xe2\x80\xae";
    // Both documents get the same hostile labels, units and setting names, while the keys of the
    // figures stay as they were, so the figures can still be matched. The setting's value ends in
    // "a" in one file and "b" in the other, which makes the two differ.
    for (json* d : {&a, &b})
        for (auto& [name, study] : (*d)["studies"].items()) {
            for (json& f : study["figures"]) {
                f["label"] = hostile + "label";
                f["unit"] = hostile;
            }
            study["settings"]["key" + hostile] = hostile + (d == &a ? "a" : "b");
        }
    // This figure exists in one document only, so its hostile key also passes through whatever
    // compare does with figures that have no partner.
    a["studies"]["pairs"]["figures"].push_back(
        {{"key", "only" + hostile}, {"label", "x"}, {"unit", "ns"}, {"median", 1}, {"min", 1}, {"max", 1}, {"better", "lower"}});
    write_text(dir / "a" + hostile + ".json", a.dump());
    write_text(dir / "b.json", b.dump());
    const survey_run_t r = run_survey({"compare", dir / "a" + hostile + ".json", dir / "b.json", "--no-color"});
    ASSERT_EQ(r.status, 0) << r.err;
    // `has_control_bytes` lets newlines pass and does not see the two multi-byte characters, which
    // is why those are searched for separately below.
    EXPECT_FALSE(has_control_bytes(r.out)) << "escape sequences from the files reach the terminal";
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << "a C1 control reaches the terminal";
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << "a direction override reaches the terminal";
    // Shows that the label was printed in escaped form and not simply left out.
    EXPECT_NE(r.out.find("\\x1B[2J"), std::string::npos) << "the escaped label is missing: " << r.out;
}

TEST(hostile, quotes_in_the_cpu_model_leave_every_plot_drawn)
{
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    temp_dir_t dir;
    json doc = json::parse(read_text(data_file("survey_small.json")));
    // Two single quotes in a row are how gnuplot writes one quote inside a single-quoted string.
    // Text passed on without quoting would lose half of them, and the title would read CPU 'x'
    // instead of CPU ''x''.
    doc["conditions"]["cpu_model"] = "CPU ''x'' \"y\" \\ @ `";
    write_text(dir / "quotes.json", doc.dump());
    const survey_run_t r = run_survey({"plot", dir / "quotes.json", "--out", dir / "plots"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"pairs", "contention", "sharing", "hooks"}) {
        const std::string svg = read_text(dir / (std::string("plots/") + name + ".svg"));
        EXPECT_NE(svg.find("CPU ''x''"), std::string::npos) << name << " lost or misread its title";
    }
}

// The process cases: each stand-in records the pids of what it starts, and none may outlive its case.
TEST(hostile, a_hang_up_stops_like_sigterm_and_leaves_no_child)
{
    temp_dir_t dir;
    const std::string stand_in = dir / "zarnith";
    // `exec` replaces the shell by `sleep` in the same process, so the pid recorded from `$$` is
    // that of the process which then runs on.
    make_script(stand_in, "echo $$ >> '" + (dir / "pids") + "'\nexec sleep 1000\n");
    // "old" is not a JSON object, so a survey that ends without writing its file is caught by the
    // check below.
    write_text(dir / "r.json", "old");
    const pid_t survey =
        start_survey({"hooks", "--cores", usable_core_list(1), "--zarnith", stand_in, "--json", dir / "r.json", "--quiet"}, dir / "out", dir / "err");
    // Waiting for the recorded pid makes sure that the child is running when the signal is sent;
    // sent earlier, it could hit the survey before there was a child to leave behind.
    const std::vector<pid_t> pids = pids_in(dir / "pids");
    kill(survey, SIGHUP);
    const int status = wait_for(survey, 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "SIGHUP is not handled: " << read_text(dir / "err");
    const json written = json::parse(read_text(dir / "r.json"), nullptr, false);
    // The default for a missing "complete" is true, so the file must say false itself: a file that
    // keeps silent about being cut short fails.
    EXPECT_TRUE(written.is_object() && written.value("complete", true) == false) << "the file keeps its old content";
    expect_no_orphans(pids, "the pinned child runs on after a hang-up");
}

TEST(hostile, a_broken_pipe_ends_only_the_report)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    // The empty output name makes `start_survey` hand over a pipe without a reader. Both `--json`
    // and `--out` are given, so that files of both kinds are at stake when the report cannot be
    // printed.
    const pid_t survey = start_survey({"pairs", "--cores", usable_core_list(2), "--samples", "5", "--round-trips", "10", "--repeats", "1",
                                       "--json", dir / "r.json", "--out", dir / "out", "--quiet"},
                                      "", dir / "err");
    const int status = wait_for(survey, 60);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << " with the files unwritten";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(dir / "err");
    for (const char* file : {"r.json", "out/survey.json", "out/pairs.csv", "out/report.txt"})
        EXPECT_TRUE(fs::exists(dir / file)) << file << " is lost to a broken pipe";
    EXPECT_NE(read_text(dir / "err").find("standard output was closed"), std::string::npos) << read_text(dir / "err");
}

TEST(hostile, children_that_leave_their_group_are_ended)
{
    temp_dir_t dir;
    const std::string stand_in = dir / "zarnith";
    // Each start leaves a sleep in a session of its own, holding the output pipe open.
    make_script(stand_in, "setsid sleep 1000 &\necho $! >> '" + (dir / "pids") + "'\n" + plausible_lines);
    const survey_run_t r =
        run_survey({"hooks", "--cores", usable_core_list(1), "--zarnith", stand_in, "--repeats", "1", "--json", dir / "r.json", "--quiet"}, nullptr,
                   0, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    const json written = json::parse(read_text(dir / "r.json"));
    // The stray process must not cost the measurement: the run printed its lines and exited
    // normally, so no failure may be recorded for it.
    EXPECT_TRUE(written["studies"]["hooks"]["failures"].empty()) << written["studies"]["hooks"]["failures"].dump();
    expect_no_orphans(pids_in(dir / "pids"), "a child that left the group is left behind");
}

TEST(hostile, a_child_that_never_exits_is_ended_at_its_limit)
{
    temp_dir_t dir;
    const std::string stand_in = dir / "zarnith";
    // The lines are printed before the sleep, so the output looks complete while the process does
    // not end. The run must still count as timed out.
    make_script(stand_in, "echo $$ >> '" + (dir / "pids") + "'\n" + plausible_lines + "exec sleep 1000\n");
    const survey_run_t r =
        run_survey({"hooks", "--cores", usable_core_list(1), "--zarnith", stand_in, "--repeats", "1", "--json", dir / "r.json", "--quiet"}, nullptr,
                   0, 120);
    // Every run timed out: nothing was measured, which the status says.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("every run of the hooks study failed"), std::string::npos) << r.err;
    const json written = json::parse(read_text(dir / "r.json"));
    // Walks through all probes of all runs, because the limit has to hold for each single start of
    // the instrument and not just for the study as a whole.
    for (const json& config : written["studies"]["hooks"]["runs"])
        for (const json& probe : config["probes"]) {
            EXPECT_EQ(probe["outcome"], "timed_out") << config["key"];
            // The probe's limit is 3 s plus a microsecond per operation: well under 4 s here.
            EXPECT_LT(probe["wall_ms"].get<double>(), 4000) << config["key"] << ": ended past its limit";
        }
    expect_no_orphans(pids_in(dir / "pids"), "a child that never exits outlives the survey");
}

TEST(hostile, a_folder_another_survey_writes_is_refused)
{
    NEED_USABLE_CORES(2);  // with fewer, all is refused for its cores before it looks at the folder
    temp_dir_t dir;
    fs::create_directories(dir / "out");
    // The lock is taken by the test process itself, which plays the part of the other survey. It
    // is kept in a variable because it has to be held while both commands below run.
    const survey::folder_lock_t lock = survey::lock_output_folder(dir / "out");
    const refused_t c{"two surveys into one folder mix their runs", {"all", "--out", dir / "out", "--quiet"},
                      "is being written by another survey"};
    expect_refused(c);
    EXPECT_FALSE(fs::exists(dir / "out/survey.json")) << "it measured and wrote beside the other survey";
    // `import` measures nothing and names a single file, yet that file lies in the locked folder,
    // so the lock has to be respected by this way of writing too.
    expect_refused({"a file is written into a folder another survey fills",
                    {"import", data_file("import/kvm-0-5.gp"), "--json", dir / "out/survey.json"},
                    "is being written by another survey"});
    EXPECT_FALSE(fs::exists(dir / "out/survey.json")) << "import wrote into the folder another survey fills";
}

TEST(hostile, a_stopped_plot_leaves_no_half_drawing_nor_an_old_page)
{
    temp_dir_t dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "plots");
    // Stands for the result of an earlier run. Left in place, it would describe drawings that the
    // stopped run has begun to replace.
    write_text(dir / "plots/report.html", "the page of an earlier run");
    // A gnuplot that starts its picture and never finishes it.
    make_script(dir / "bin/gnuplot", "echo $$ >> '" + (dir / "pids") + "'\n: > \"${1%.gp}.svg\"\nexec sleep 1000\n");
    const char* path = getenv("PATH");
    // The value is copied because the pointer from `getenv` need not stay valid after `setenv`.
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

namespace {

// The exit status of `command` run by the shell (after its `ulimit`s), or -1 for a signal.
int shell_status(const std::string& command)
{
    // The command is wrapped in single quotes and therefore must not contain one. bash is named
    // because callers use `pipefail` and `{3..63}`, which a plain sh need not know. `system`
    // returns a wait status, which is reduced here to an exit status.
    const int status = system(("bash -c '" + command + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No file of `dir` is hidden: a temporary file or a lock left behind.
void expect_no_hidden_files(const std::string& dir, const char* fault)
{
    // Looks at the entries of `dir` itself and does not go down into its subfolders.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string()[0], '.') << fault << ": " << entry.path() << " is left";
}

// A c2clat matrix of `n` CPUs in groups of eight: enough work for the inference to take seconds.
std::string large_matrix(int n)
{
    std::string text = "CPU";
    for (int c = 0; c < n; ++c)
        text += " " + std::to_string(c);
    for (int i = 0; i < n; ++i) {
        text += "\n" + std::to_string(i);
        // Within a group of eight the figure is 20.0 to 20.9, between groups 110 to 116. CPUs 0
        // and 1 give (0 + 1) % 10 = 1, so 20.1; CPUs 1 and 8 give 8 % 7 = 1, so "1" followed by
        // 11, which is 111. Sum and product do not depend on the order of i and j, so the matrix
        // is symmetric.
        for (int j = 0; j < n; ++j)
            text += i == j ? " 0" : i / 8 == j / 8 ? " 20." + std::to_string((i + j) % 10) : " 1" + std::to_string(10 + (i * j) % 7);
    }
    return text + "\n";
}

}  // namespace

TEST(hostile, a_file_size_limit_is_a_message_not_a_signal)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    fs::create_directories(dir / "out");
    const std::string survey = survey_binary();
    // `folder` is where leftovers are looked for after the case; `kib` goes to `ulimit -f`, which
    // bash counts in units of 1024 bytes. Writing past that limit raises SIGXFSZ, whose default
    // action kills the process, and fails with "File too large" when the signal is ignored or
    // handled.
    struct limited_t {
        const char* fault;
        std::string command;
        std::string folder;
        int kib = 2;  // the limit: past a few blocks, so that a cut file would be left
    };
    fs::create_directories(dir / "plots");
    fs::create_directories(dir / "all");
    const std::string stand_in = dir / "zarnith";
    make_script(stand_in, plausible_lines);
    const std::string two_cores = usable_core_list(2);
    const limited_t cases[] = {
        {"import --out is killed by SIGXFSZ", survey + " import " + data_file("import/kvm-0-5.gp") + " --out " + dir / "out",
         dir / "out"},
        {"pairs --json is killed by SIGXFSZ",
         survey + " pairs --cores " + two_cores + " --samples 5 --round-trips 10 --repeats 1 --quiet --json " + dir / "p.json",
         dir.path.string()},
        {"all is killed by SIGXFSZ",
         survey + " all --cores " + two_cores + " --repeats 1 --quiet --zarnith " + stand_in + " --out " + dir / "all",
         dir / "all"},
        {"plot is killed by SIGXFSZ", survey + " plot " + data_file("survey_small.json") + " --out " + dir / "plots",
         dir / "plots"},
        // The conditions of a machine of one or two cores take about 1 KiB.
        {"conditions --json is killed by SIGXFSZ", survey + " conditions --json " + dir / "cond.json", dir.path.string(), 0},
        {"compare --json is killed by SIGXFSZ",
         survey + " compare " + data_file("compare_a.json") + " " + data_file("compare_b.json") + " --json " + dir / "c.json",
         dir.path.string()},
    };
    // The limit is set inside the parentheses and so does not bind `cat`, which writes the message
    // to `err`. In the command, `2>&1` comes before `>/dev/null`: errors go to the pipe and the
    // report is dropped. In the other order both would be dropped.
    for (const limited_t& c : cases) {
        // Standard error goes through a pipe, which the limit does not cover, so that the message
        // is not cut by it; pipefail gives the survey's status.
        const int status = shell_status("set -o pipefail; (ulimit -f " + std::to_string(c.kib) + "; exec " + c.command +
                                        " 2>&1 >/dev/null) | cat >" + dir / "err");
        // A survey killed by the signal would show up as a status above 128, or as -1, so 1 means
        // that it noticed the failed write and ended by itself.
        EXPECT_EQ(status, 1) << c.fault;
        EXPECT_NE(read_text(dir / "err").find("File too large"), std::string::npos) << c.fault << ": " << read_text(dir / "err");
        expect_no_hidden_files(c.folder, c.fault);
    }
    EXPECT_FALSE(fs::exists(dir / "out/survey.json")) << "a file cut at the limit was left";
}

TEST(hostile, a_stopped_import_ends_at_once_and_writes_nothing_complete)
{
    temp_dir_t dir;
    write_text(dir / "1024.txt", large_matrix(1024));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t survey = start_survey({"import", dir / "1024.txt", "--json", dir / "r.json"}, dir / "stdout", dir / "err");
        // Gives the survey time to read the matrix and start on the inference, so that the signal
        // lands in the long computation rather than at the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(survey, sig);
        const int status = wait_for(survey, 30);
        // On a fast machine there may be nothing left to stop. That says nothing about the
        // handling of the signal, so the test is skipped rather than failed.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            GTEST_SKIP() << "the import finished before the stop came";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << strsignal(sig) << ": " << read_text(dir / "err");
        const json written = json::parse(read_text(dir / "r.json"), nullptr, false);
        // The stop can land in two places, and both are correct if the outputs agree: a whole file
        // with a message that nothing was lost, or no file, an empty report and a message saying
        // so. A mixture of the two fails.
        if (written.is_object()) {
            // Only a stop that came after the inference, while writing, leaves a file: a whole one.
            EXPECT_TRUE(written.value("complete", false)) << strsignal(sig);
            EXPECT_NE(read_text(dir / "err").find("everything was measured before the stop"), std::string::npos)
                << strsignal(sig) << ": " << read_text(dir / "err");
        } else {
            EXPECT_EQ(read_text(dir / "stdout"), "") << strsignal(sig) << ": a report of figures not computed";
            EXPECT_NE(read_text(dir / "err").find("stopped; nothing was written"), std::string::npos) << read_text(dir / "err");
        }
        expect_no_hidden_files(dir.path.string(), "a stopped import");
        // Removed so that the next signal starts without a file; otherwise an old one would be
        // taken for the output of the new run.
        fs::remove(dir / "r.json");
    }
}

// A stop once the folder's files are being written (survey.json stands) ends the import too: the
// files written are whole, and standard error says that the rest, or the page, was not written.
TEST(hostile, an_import_stopped_while_writing_its_folder_ends_at_once_with_whole_files)
{
    temp_dir_t dir;
    write_text(dir / "1024.txt", large_matrix(1024));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string out = dir / "out";
        const pid_t survey = start_survey({"import", dir / "1024.txt", "--out", out}, dir / "stdout", dir / "err");
        int status = 0;
        bool ended = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 2 ms for the first file of the folder, so that the signal arrives while the
        // others are still to be written. The same condition notices a survey that ends first;
        // `waitpid` has then collected it and `status` is already filled in.
        while (!fs::exists(out + "/survey.json") && !(ended = waitpid(survey, &status, WNOHANG) == survey) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // A survey that was already collected must be neither signalled nor waited for again,
        // since its pid no longer belongs to it.
        if (!ended) {
            kill(survey, sig);
            status = wait_for(survey, 30);
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            GTEST_SKIP() << "the import finished before the stop came";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << strsignal(sig) << ": " << read_text(dir / "err");
        EXPECT_TRUE(json::parse(read_text(out + "/survey.json")).value("complete", false)) << strsignal(sig);
        const std::string err = read_text(dir / "err");
        // Which message appears depends on whether the signal landed while the files were being
        // written or while gnuplot was drawing; either is right.
        EXPECT_TRUE(err.find("stopped while writing; the files written are whole") != std::string::npos ||
                    err.find("stopped while drawing; no report page was written") != std::string::npos)
            << strsignal(sig) << ": " << err;
        EXPECT_FALSE(fs::exists(out + "/report.html")) << strsignal(sig) << ": a page after the stop";
        expect_no_hidden_files(out, "an import stopped while writing");
        // The loop above takes `survey.json` as the sign that writing has begun, so a folder left
        // from one signal would make the next one fire too early.
        fs::remove_all(out);
    }
}

TEST(hostile, all_stopped_between_studies_lists_what_it_did_not_run)
{
    temp_dir_t dir;
    // The first instrument run (of the sharing study) asks for a stop, as Ctrl-C would.
    NEED_USABLE_CORES(2);
    make_script(dir / "zarnith", "kill -INT $PPID\nexit 1\n");
    const survey_run_t r = run_survey(
        {"all", "--cores", usable_core_list(2), "--repeats", "1", "--zarnith", dir / "zarnith", "--out", dir / "out", "--quiet"});
    EXPECT_EQ(r.status, 130) << r.err;
    const json written = json::parse(read_text(dir / "out/survey.json"));
    EXPECT_FALSE(written["complete"].get<bool>()) << "a survey that skipped studies is marked complete";
    // The sharing study is not listed, because it was started: it appears among the studies with
    // "complete" false. Studies never begun belong in this list, and here that is hooks alone.
    EXPECT_EQ(written["not_run"], json({"hooks"}));
    EXPECT_FALSE(written["studies"]["sharing"]["complete"].get<bool>());
    EXPECT_TRUE(written["studies"]["pairs"]["complete"].get<bool>());
    // Drawing takes seconds a stop must not wait for: the plots are left to draw by hand.
    EXPECT_TRUE(fs::exists(dir / "out/pairs.gp"));
    EXPECT_FALSE(fs::exists(dir / "out/pairs.svg")) << "gnuplot was run after the stop";
    for (const char* file : {"out/report.txt", "out/report.html"})
        EXPECT_NE(read_text(dir / file).find("stopped before it finished; what was measured is kept. Not run: hooks."),
                  std::string::npos)
            << file << " says nothing of the studies not run";
}

TEST(hostile, all_ended_by_a_limit_keeps_the_studies_it_finished)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    // Descriptors the test runner left open would take the few the limit allows: they are closed.
    const int status = shell_status("for fd in {3..63}; do eval \"exec $fd>&-\"; done; ulimit -n 8; exec " +
                                    std::string(survey_binary()) + " all --cores " +
                                    usable_core_list(2) + " --repeats 1 --quiet --out " + dir / "out" + " >/dev/null 2>" +
                                    dir / "err");
    // How many descriptors are needed depends on the machine and its libraries. If 8 were enough,
    // nothing was cut short and there is nothing to check.
    if (status == 0)
        GTEST_SKIP() << "the survey needed no more than 8 descriptors here";
    EXPECT_EQ(status, 1) << read_text(dir / "err");
    const json written = json::parse(read_text(dir / "out/survey.json"));
    EXPECT_FALSE(written["complete"].get<bool>());
    // The limit struck after the first study. What was measured up to then must be in the file,
    // which is marked incomplete and lists the studies that are missing.
    EXPECT_TRUE(written["studies"].contains("pairs")) << "the finished study was lost";
    EXPECT_FALSE(written["not_run"].empty());
    EXPECT_NE(read_text(dir / "err").find("it finished are kept in"), std::string::npos) << read_text(dir / "err");
    expect_no_hidden_files(dir / "out", "a survey ended by a limit");
}

TEST(hostile, a_hostile_name_is_escaped_by_every_writer)
{
    temp_dir_t dir;
    const std::string hostile = "Evil\x1b]0;T\x07\r\nline2\xe2\x80\xae";
    // The hostile text is used twice, as part of the input's file name and as the value of
    // `--name`, because both may be repeated in messages and reports.
    const std::string file = dir / ("m" + hostile + ".gp");
    write_text(file, read_text(data_file("import/kvm-0-5.gp")));
    const survey_run_t r = run_survey({"import", file, "--name", hostile, "--out", dir / "out"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    // Pairs of a name for the failure message and the text to search. Files are added if they
    // exist, since the picture, for one, depends on gnuplot being installed.
    std::vector<std::pair<std::string, std::string>> outputs{{"standard output", r.out}, {"standard error", r.err}};
    for (const char* name : {"report.txt", "report.html", "pairs.csv", "survey.json", "pairs.gp", "pairs.dat", "pairs.svg"})
        if (fs::exists(dir / ("out/" + std::string(name))))
            outputs.push_back({name, read_text(dir / ("out/" + std::string(name)))});
    for (const auto& [name, text] : outputs) {
        for (const char* raw : {"\x1b", "\x07", "\r", "\xe2\x80\xae"})
            EXPECT_EQ(text.find(raw), std::string::npos) << name << " holds the raw byte " << printable(raw);
        // A raw newline cannot be forbidden as such, because the outputs consist of lines. Instead
        // the test looks for the part of the name after the newline at the start of a line, where
        // it could pass for a line of the report.
        EXPECT_EQ(text.find("\nline2"), std::string::npos) << name << ": the name starts a line of its own";
    }
    EXPECT_NE(r.out.find("Evil\\x1B]0;T\\x07\\r\\nline2\\u202E"), std::string::npos) << r.out;
    const json written = json::parse(read_text(dir / "out/survey.json"));
    EXPECT_EQ(written["studies"]["pairs"]["imported"]["name"], text_for_json(hostile)) << "the name is kept as given";
}

TEST(hostile, a_reader_that_stalls_holds_off_no_stop)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    const std::string stand_in = dir / "zarnith";
    make_script(stand_in, plausible_lines);
    const std::string cores = usable_core_list(2);
    // A command that will block on its output, with a file whose appearance shows that it is about
    // to write its report.
    struct stalled_t {
        const char* fault;
        std::vector<std::string> args;
        std::string written;  // the file whose writing comes before the report; "" for none
    };
    const stalled_t cases[] = {
        {"compare blocked on its report ignores a stop",
         {"compare", data_file("compare_a.json"), data_file("compare_b.json"), "--json", dir / "c.json"}, dir / "c.json"},
        {"import blocked on its report ignores a stop",
         {"import", data_file("import/kvm-0-5.gp"), "--json", dir / "i.json"}, dir / "i.json"},
        {"pairs blocked on its report ignores a stop",
         {"pairs", "--cores", cores, "--samples", "5", "--round-trips", "10", "--repeats", "1", "--json", dir / "p.json", "--quiet"},
         dir / "p.json"},
        {"all blocked on its report ignores a stop",
         {"all", "--cores", cores, "--repeats", "1", "--zarnith", stand_in, "--out", dir / "all", "--quiet"},
         dir / "all/report.html"},
        {"plot blocked on its list ignores a stop", {"plot", data_file("survey_small.json"), "--out", dir / "plots"},
         dir / "plots/report.html"},
        {"conditions blocked on its text ignore a stop", {"conditions"}, ""},
    };
    for (const stalled_t& c : cases) {
        // A pipe already full that nobody reads: the survey's first write to it blocks.
        int stalled[2];
        ASSERT_EQ(pipe(stalled), 0);
        // The pipe is filled in non-blocking mode, so that the write which finds it full fails and
        // ends the loop; in blocking mode the test itself would hang there.
        fcntl(stalled[1], F_SETFL, O_NONBLOCK);
        while (write(stalled[1], "x", 1) == 1) {
        }
        // Blocking again, so that a write to the full pipe waits for room instead of failing at
        // once.
        fcntl(stalled[1], F_SETFL, 0);
        // The survey's side opens the inherited write end through its /dev/fd path. The read end
        // stays open in this process although nothing is read from it: without a reader, writes
        // would fail instead of blocking and the case would test a broken pipe.
        const pid_t survey = start_survey(c.args, "/dev/fd/" + std::to_string(stalled[1]), dir / "err");
        // Waits up to 60 s for the file written before the report. The half second that follows
        // lets the survey get from there to the blocked write.
        for (int i = 0; i < 6000 && !c.written.empty() && !fs::exists(c.written); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(survey, SIGINT);
        // The pipe is still full at this point, so the survey can end within the 10 s only if the
        // signal gets it out of the write.
        const int status = wait_for(survey, 10);
        close(stalled[0]);
        close(stalled[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.fault << ": " << read_text(dir / "err");
        if (c.written.empty())
            continue;
        // For `all`, the file waited for is the page, and the JSON to check lies beside it:
        // "all/report.html" leads to "all/survey.json". `plot` uses the same page name, and if its
        // folder holds no such JSON the case ends at the next check.
        const std::string json_file = c.written.ends_with("report.html") ? (fs::path(c.written).parent_path() / "survey.json").string() : c.written;
        if (!fs::exists(json_file))
            continue;
        // Written whole before the report was held back: marked so.
        const json written = json::parse(read_text(json_file), nullptr, false);
        // The default is true here, so a file without a "complete" field passes and one that says
        // false fails: the stop came after the writing and must not be recorded in it.
        EXPECT_TRUE(written.is_object() && written.value("complete", true)) << c.fault << ": " << json_file;
    }
}

TEST(hostile, an_import_makes_no_silent_choice)
{
    temp_dir_t dir;
    const std::string plain = read_text(data_file("import/kvm-0-5.gp"));
    std::string asymmetric = plain;
    // CPUs 0 and 1: 20 ns one way, 200 the other.
    asymmetric.replace(asymmetric.find("  0    0  122"), 13, "  0    0   20");
    // Both replacements keep the length of 13 characters, so the columns stay aligned. The pair
    // read 122 in both rows before; now it reads 20 and 200, whose mean, 110, would look like an
    // ordinary figure if nothing were said about it.
    asymmetric.replace(asymmetric.find("  1  122    0"), 13, "  1  200    0");
    write_text(dir / "asymmetric.gp", asymmetric);
    write_text(dir / "two_blocks.gp", plain + "$other << EOD\nCPU 0 1\n0 0 5\n1 5 0\nEOD\n");
    write_text(dir / "bom.gp", "\xEF\xBB\xBF" + plain);
    std::string zero = plain;
    // The last of the 23 characters is the figure in row 1 for CPU 3, since the row's number comes
    // first and CPUs 0 to 3 follow. Its 10 becomes 0, while the 0 for CPU 1 itself is left alone
    // because it lies on the diagonal.
    zero.replace(zero.find("  1  122    0  121   10"), 23, "  1  122    0  121    0");
    write_text(dir / "zero.gp", zero);
    struct said_t {
        const char* fault;
        std::string file;
        int status;
        const char* said;  // on standard output or error
    };
    // Three inputs are accepted, two of them with a note on what was chosen, and the last is
    // refused. Status and text are checked together, so a silent success fails as much as a
    // needless refusal.
    const said_t cases[] = {
        {"an asymmetric matrix is shown as its mean with no flag", dir / "asymmetric.gp", 0,
         "the worst, CPUs 0 and 1, reads 20.0 ns in row 0 and 200 ns in row 1: each pair's figure is the mean of its two halves"},
        {"a gnuplot file with two data blocks uses the first without a note", dir / "two_blocks.gp", 0,
         "the script holds 2 data blocks; the matrix is read from the"},
        {"a matrix with a byte order mark is refused by import", dir / "bom.gp", 0, "handing a cache line between two of the cores 0-5"},
        {"an off-diagonal 0.0 ns figure is reported as the nearest pair", dir / "zero.gp", 1,
         "the figure 0 between two different CPUs: nothing was measured there"},
    };
    for (const said_t& c : cases) {
        const survey_run_t r = run_survey({"import", c.file, "--no-color"}, nullptr, 0, 60);
        EXPECT_EQ(r.signal, 0) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault << ": " << r.err;
        // Notes and errors may go to either stream, so the two are searched as one text.
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.fault << ": " << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("\xEF\xBB\xBF"), std::string::npos) << c.fault << ": the mark is shown raw";
    }
}

TEST(hostile, control_bytes_in_a_result_reach_no_page_raw)
{
    temp_dir_t dir;
    json doc = json::parse(read_text(data_file("survey_small.json")));
    const std::string hostile = "Evil\x1b]0;T\x07\r\nline2\xe2\x80\xae";
    doc["conditions"]["cpu_model"] = hostile;
    for (auto& [name, study] : doc["studies"].items())
        study["findings"] = {hostile + " finding"};
    write_text(dir / "hostile.json", doc.dump());
    const survey_run_t r = run_survey({"plot", dir / "hostile.json", "--out", dir / "plots"}, nullptr, 0, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(dir / "plots/report.html");
    // Checked first and with ASSERT: if the hostile text never got to the page, finding no raw
    // bytes in it would prove nothing.
    ASSERT_NE(page.find("line2"), std::string::npos) << "the text from the file is missing from the page";
    for (const char* raw : {"\x1b", "\x07", "\r", "\xe2\x80\xae"})
        EXPECT_EQ(page.find(raw), std::string::npos) << "the page holds the raw byte " << printable(raw);
}

TEST(hostile, a_full_file_system_is_found_before_measuring)
{
    NEED_USABLE_CORES(2);
    // A file system of 64 KiB of its own, in a mount namespace where this user may mount one.
    if (system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here (unshare -rm)";
    temp_dir_t dir;
    fs::create_directories(dir / "full");
    const std::string stand_in = dir / "zarnith";
    make_script(stand_in, "echo ran >> '" + (dir / "ran") + "'\n" + plausible_lines);
    // Runs inside the namespace. Status 99 is set aside for a mount that failed, so that it is not
    // mistaken for a result of the survey; `exec` then makes the survey's status that of the
    // script. The error file is outside the small file system, so the message cannot be lost to
    // the very lack of space it reports.
    make_script(dir / "run", "mount -t tmpfs -o size=64k full '" + (dir / "full") + "' || exit 99\nexec " +
                                 std::string(survey_binary()) + " all --cores " + usable_core_list(2) +
                                 " --repeats 1 --quiet --zarnith " + stand_in + " --out " + (dir / "full/out") +
                                 " >/dev/null 2>'" + (dir / "err") + "'\n");
    // `unshare -r` maps this user to root in a user namespace of its own and `-m` adds a mount
    // namespace. The mount disappears together with the namespace, so nothing has to be unmounted,
    // and the test sees `full` as the empty folder it created.
    const int status = system(("unshare -rm " + (dir / "run")).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 99)
        GTEST_SKIP() << "no file system can be mounted in the namespace";
    EXPECT_EQ(WEXITSTATUS(status), 1) << read_text(dir / "err");
    // The message must speak of the free space in the folder, which tells this refusal apart from
    // a write that failed halfway.
    EXPECT_NE(read_text(dir / "err").find("KiB free in"), std::string::npos) << read_text(dir / "err");
    EXPECT_FALSE(fs::exists(dir / "ran")) << "it measured before finding the file system full";
}
