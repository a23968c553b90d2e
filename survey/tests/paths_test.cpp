// Checks of what the command line names: outputs that are not regular files or that are another
// output or an input under another spelling, values that look like options, numbers that are
// not plain decimal, and a folder another survey is writing.
#include "paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "files.h"
#include "folder_lock.h"
#include "refusal.h"
#include "run_survey.h"
#include "survey_error.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace survey;

namespace {

// Parses `args` (after the program's name) with one option `--value` checked by `check`; returns
// CLI11's message, or "" and the value in `value`.
template <typename T>
std::string parse_option(const std::vector<std::string>& args, const CLI::Validator& check, T& value)
{
    // A new CLI::App for each call, so no option or value carries over from one case to the next.
    // An empty return means the words parsed and passed the check.
    CLI::App app;
    app.add_option("--value", value)->check(check);
    std::vector<std::string> rest;
    // Takes the words that belong to no option. Without it CLI11 would refuse `-odd.json` after
    // `--` as an extra argument, and the case could not tell that error from one raised by the
    // check on `--value`.
    app.add_option("rest", rest);
    // CLI11 skips the first entry as the program's name. The other pointers refer to the strings
    // in `args`, which outlive the parse.
    std::vector<const char*> argv{"survey"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    try {
        // ParseError is the base of CLI11's parsing and validation errors, so a refused value and
        // a malformed command line both come back as text. Another exception type would leave this
        // function and fail the test.
        app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    } catch (const CLI::ParseError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Calls the check directly, with no survey run. `x.json` is never created here, so the pairs of
// outputs must be matched as names of a file that does not exist yet, while inputs can be matched
// as existing files.
TEST(paths, outputs_that_are_not_regular_files_or_repeat_a_file_are_refused)
{
    temp_dir_t dir;
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "a.json") << "{}";
    std::ofstream(dir / "other.json") << "{}";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The two names share one inode and neither path leads to the other, so comparing resolved
    // paths would not show that they are one file.
    ASSERT_EQ(link((dir / "a.json").c_str(), (dir / "hard.json").c_str()), 0);
    fs::create_symlink(dir / "a.json", dir / "soft.json");
    // The link in `sub` points back to its parent, so `sub/up/x.json` is `x.json` in the temporary
    // folder. Removing `.` and `..` from the text does not reveal this; the link has to be
    // followed.
    fs::create_directory_symlink(dir.path, dir / "sub/up");
    const fs::path was = fs::current_path();
    // The current folder belongs to the whole process, so it must be put back for the tests that
    // follow. The ASSERTs, which would return early, come before this line; after it there are
    // just EXPECTs, so a failed check still reaches the restore at the end.
    fs::current_path(dir.path);  // for the relative spellings
    struct case_t {
        const char* fault;
        std::vector<named_path_t> outputs;
        std::vector<named_path_t> inputs;
        const char* message;
    };
    // `fault` names the wrong behaviour a case would expose and is printed when it fails.
    // `message` is a fragment of the refusal, long enough to tell which rule refused.
    const case_t cases[] = {
        {"--json /dev/null replaces a device", {{"--json", "/dev/null"}}, {}, "it is not a regular file"},
        {"a FIFO is replaced by a file", {{"--json", dir / "fifo"}}, {}, "it is not a regular file"},
        {"an empty --json counts as not given", {{"--json", ""}}, {}, "--json: an empty name names no file"},
        {"--json X --csv ./X passes the same-file check", {{"--json", "x.json"}, {"--csv", "./x.json"}}, {},
         "--json x.json and --csv ./x.json are the same file"},
        {"a path through .. passes as another file", {{"--json", dir / "sub/../x.json"}, {"--csv", dir / "x.json"}}, {},
         "are the same file"},
        {"a folder reached through a link passes", {{"--json", dir / "sub/up/x.json"}, {"--csv", dir / "x.json"}}, {},
         "are the same file"},
        {"compare A B --json A overwrites input A", {{"--json", dir / "a.json"}}, {{"A", dir / "a.json"}},
         "is the input"},
        {"a hard link to an input is written over it", {{"--json", dir / "hard.json"}}, {{"A", "a.json"}},
         "is the input a.json"},
        {"a symbolic link to an input is written over it", {{"--json", "soft.json"}}, {{"B", dir / "a.json"}},
         "is the input"},
    };
    for (const case_t& c : cases) {
        const std::string message = refusal([&] { check_output_files(c.outputs, c.inputs); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << ": " << message;
    }
    // Guards against refusing too much. `x.json` and `sub/x.json` share their last part but lie in
    // different folders, so a check on bare file names would fail here.
    EXPECT_EQ(refusal([&] {
                  check_output_files({{"--json", "x.json"}, {"--csv", "x.csv"}, {"--out", dir / "sub/x.json"}},
                                     {{"A", "a.json"}, {"B", "other.json"}});
              }),
              "")
        << "distinct outputs beside distinct inputs are refused";
    // Both files hold `{}`, so equal contents must not count as the same file.
    EXPECT_FALSE(same_file("a.json", "other.json"));
    EXPECT_TRUE(same_file("sub/../a.json", "a.json"));
    fs::current_path(was);
}

// The rule is on the value, however it was joined to its option: `--value --quiet` as two words
// and `--value=--help` as one are both refused. The last case shows the limit of the rule, since a
// dashed word after `--` is no value of `--value`.
TEST(paths, path_values_that_look_like_options_or_are_empty_are_refused)
{
    struct case_t {
        const char* fault;
        std::vector<std::string> args;
        const char* message;  // "" for accepted
    };
    const case_t cases[] = {
        {"--json --quiet writes a file named --quiet", {"--value", "--quiet"}, "'--quiet' looks like an option"},
        {"--out --help makes a folder --help", {"--value=--help"}, "for a file of that name write ./--help"},
        {"--json - writes a file named -", {"--value", "-"}, "looks like an option"},
        {"--json \"\" counts as not given", {"--value", ""}, "--value: an empty name names no file"},
        {"an ordinary name is refused", {"--value", "r.json"}, ""},
        {"a name after -- is checked as an option's value", {"--value", "r.json", "--", "-odd.json"}, ""},
    };
    for (const case_t& c : cases) {
        std::string value;
        const std::string message = parse_option(c.args, output_path_value(), value);
        // An empty fragment is found in any string, so searching for it would pass even on a
        // refusal. Accepted cases therefore compare the whole message with the empty string.
        if (*c.message == '\0')
            EXPECT_EQ(message, "") << c.fault;
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << c.fault << ": " << message;
    }
}

// Each text goes through whole_number itself and then through the CLI11 validator, which must
// agree. 0 can stand for refused in the table because the range starts at 1.
TEST(paths, whole_numbers_are_plain_decimal_within_their_range)
{
    struct case_t {
        const char* fault;
        std::string text;
        long long value;  // 0: refused
    };
    // Several refused texts would land inside 1 to 1000 if read leniently: 0x10 is 16, 1e3 is
    // 1000, 5.0 is 5, and 010 is 8 in octal or 10 in decimal. A range check alone would let them
    // through, so the spelling itself has to be checked.
    const case_t cases[] = {
        {"the smallest is refused", "1", 1},
        {"the largest is refused", "1000", 1000},
        {"hex is accepted", "0x10", 0},
        {"an exponent is accepted", "1e3", 0},
        {"a leading zero is read as octal", "010", 0},
        {"a plus sign is accepted", "+5", 0},
        {"space around the number is accepted", " 5", 0},
        {"space after the number is accepted", "5 ", 0},
        {"a fraction is truncated", "5.0", 0},
        {"one past the range is accepted", "1001", 0},
        {"zero is accepted", "0", 0},
        {"a negative number wraps", "-5", 0},
        {"an overflowing number wraps", "99999999999999999999", 0},
        {"an empty value is read as 0", "", 0},
        {"full-width digits are read as digits", "\xEF\xBC\x95", 0},
        {"a word is accepted", "abc", 0},
    };
    for (const case_t& c : cases) {
        std::string message = refusal([&] { whole_number(c.text, 1, 1000, "--repeats"); });
        if (c.value != 0) {
            EXPECT_EQ(message, "") << c.fault;
            EXPECT_EQ(whole_number(c.text, 1, 1000, "--repeats"), c.value) << c.fault;
        } else {
            // rfind with position 0 matches at the start of the message or not at all, so this
            // checks a prefix. Text may follow it, such as the hint about leading zeros.
            EXPECT_EQ(message.rfind("--repeats: expected a whole number from 1 to 1000, got '" + c.text + "'", 0), 0u)
                << c.fault << ": " << message;
        }
        // -1 lies outside the range, so an accepted case in which CLI11 never stored the number
        // fails the comparison below.
        int value = -1;
        message = parse_option({"--value", c.text}, whole_number_value(1, 1000), value);
        if (c.value != 0)
            EXPECT_EQ(value, c.value) << c.fault << ": CLI11 reads it otherwise: " << message;
        else
            EXPECT_NE(message.find("--value: expected a whole number from 1 to 1000"), std::string::npos)
                << c.fault << ": " << message;
    }
    // A minus sign is refused above because -5 is below 1, not for its spelling. With a range from
    // -5 to 5 the same form is read.
    EXPECT_EQ(whole_number("-3", -5, 5, "--shift"), -3) << "a negative number in range is refused";
    // 2^53 - 1 is the end of the range in which a double holds each whole number exactly. Reading
    // the text through a type with fewer digits would miss this value.
    EXPECT_EQ(whole_number("9007199254740991", 1, (1LL << 53) - 1, "--seed"), (1LL << 53) - 1)
        << "the largest seed is refused";
    // The escape byte starts a terminal control sequence, so the message must show it as the four
    // characters `\x1B`. The full-width digit in the table, also outside ASCII, is expected back
    // unchanged.
    EXPECT_NE(refusal([] { whole_number("x\x1B[2J", 1, 5, "--repeats"); }).find("got 'x\\x1B[2J'"), std::string::npos)
        << "the value is echoed raw to the terminal";
}

// Here the spelling 1e3 is fine, unlike for whole numbers. nan needs a rule of its own: it
// compares false with both bounds, so a test for "below the minimum or above the maximum" does not
// catch it. 1e400 is too large for a double and would turn into infinity.
TEST(paths, decimal_numbers_refuse_what_a_range_check_lets_through)
{
    struct case_t {
        const char* fault;
        std::string text;
        bool accepted;
    };
    const case_t cases[] = {
        {"a plain number is refused", "20", true},
        {"a fraction is refused", "0.5", true},
        {"an exponent is refused", "1e3", true},
        {"nan passes a range check", "nan", false},
        {"inf is taken as a number", "inf", false},
        {"a hex float is taken as a number", "0x1p3", false},
        {"a plus sign is accepted", "+1", false},
        {"a number past a double becomes inf", "1e400", false},
        {"below the range is accepted", "0.001", false},
        {"space is accepted", " 1", false},
        {"an empty value is read as 0", "", false},
    };
    for (const case_t& c : cases) {
        // The value is not compared in this test; a case is judged by the message alone.
        double value = -1;
        const std::string message = parse_option({"--value", c.text}, decimal_value(0.01, 60000), value);
        if (c.accepted)
            EXPECT_EQ(message, "") << c.fault;
        else
            EXPECT_NE(message.find("--value: expected a decimal number from 0.01 to 60000"), std::string::npos)
                << c.fault << ": " << message;
    }
}

// Goes through the life of a lock in order: held, not passed on to a started program, released at
// the end of its scope, and freed when its holder is killed. Each stage needs the folder left
// unlocked by the one before.
TEST(paths, a_folder_another_survey_writes_is_refused_until_it_ends)
{
    temp_dir_t dir;
    {
        // The inner block sets how long this lock lasts; its destructor runs at the closing brace,
        // before the checks on release.
        folder_lock_t held = lock_output_folder(dir.path.string());
        // The second attempt comes from the same process and must still fail, with this process's
        // own number in the message. A lock owned by the process, such as an fcntl record lock,
        // would be granted again here.
        const std::string message = refusal([&] { lock_output_folder(dir.path.string()); });
        EXPECT_NE(message.find("is being written by another survey (process " + std::to_string(getpid()) + ")"),
                  std::string::npos)
            << "a second survey into one folder mixes their runs: " << message;
        // A child the survey starts (the instrument) must not hold the lock after the survey ends.
        const pid_t child = fork();
        // The child replaces itself with `sleep`, as the survey does when it starts a program. If
        // that fails, _exit ends it at once, without running the parent's destructors or the rest
        // of the tests in a second process.
        if (child == 0) {
            execl("/bin/sleep", "sleep", "5", nullptr);
            _exit(127);
        }
        // Descriptors marked close-on-exec stay open between fork and exec. Looking before the
        // child has reached exec would show the lock file although it is about to be closed.
        usleep(100000);
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
            // A descriptor may close while the folder is being listed. The error code keeps
            // read_symlink from throwing, and the empty path it then returns does not equal the
            // lock's path.
            std::error_code ec;
            EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), dir / ".zarnith-survey.lock")
                << "the lock is inherited by a child";
        }
        // Ends the child without waiting out its five seconds, and waitpid collects it so that no
        // zombie is left.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // The file has to be gone for the next stage too, which takes its appearance as the sign that
    // the child has started locking.
    EXPECT_FALSE(fs::exists(dir / ".zarnith-survey.lock")) << "the lock file is left behind";
    // The lock taken here is a temporary, destroyed as soon as the call is done, so the folder is
    // free again for the child below.
    EXPECT_EQ(refusal([&] { lock_output_folder(dir.path.string()); }), "") << "a released lock stays taken";

    // A survey killed while it holds the lock frees it.
    const pid_t holder = fork();
    // The child holds the lock until it is killed. pause returns only after a signal handler has
    // run, so _exit is there to keep the child out of the rest of the test.
    if (holder == 0) {
        folder_lock_t lock = lock_output_folder(dir.path.string());
        pause();
        _exit(0);
    }
    while (!fs::exists(dir / ".zarnith-survey.lock"))
        usleep(1000);
    // The file's existence does not prove that the lock on it is taken, so the child gets another
    // 50 ms to finish.
    usleep(50000);
    EXPECT_NE(refusal([&] { lock_output_folder(dir.path.string()); }), "") << "the child's lock is not seen";
    // SIGKILL cannot be handled, so the child's destructor does not run and the lock file stays on
    // disk. The next attempt must succeed all the same: a file left behind is not a held lock.
    // waitpid comes first so that the process is surely gone.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(refusal([&] { lock_output_folder(dir.path.string()); }), "") << "a killed survey's lock stays taken";
    EXPECT_NE(refusal([] { lock_output_folder("/nonexistent-folder"); }).find("cannot lock folder /nonexistent-folder"),
              std::string::npos);
}

namespace {

// A character device to aim writers at: a copy of /dev/null (minor 3) or /dev/full (minor 7) made
// in `dir` where this process may make device nodes, else the system's own, which only root could
// replace. The copy keeps a survey with this very fault from replacing the machine's /dev/null.
std::string device_node(const temp_dir_t& dir, unsigned minor)
{
    // The minor number is part of the name, so one folder can hold both copies.
    const std::string copy = dir / ("device-" + std::to_string(minor));
    // Major number 1 is Linux's group of memory devices. mknod fails without the privilege to make
    // device nodes, and the system's own device is used then.
    if (mknod(copy.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0)
        return copy;
    return minor == 7 ? "/dev/full" : "/dev/null";
}

// A file written over the path would be a regular file, which S_ISCHR tells apart. The ASSERT
// returns from this helper alone; the calling test goes on.
void expect_device(const std::string& path)
{
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " was replaced";
}

}  // namespace

// Gives whole command lines, with two things to verify: the refusal names the right reason, and
// afterwards the targets are still what they were.
TEST(paths, outputs_that_must_not_be_replaced_are_refused_before_measuring)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_file_atomically(dir / "plain", "a file");
    const std::string null_device = device_node(dir, 3), full_device = device_node(dir, 7);
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "all");
    // The command line of `all` names just the folder, so this FIFO is met only if the files to be
    // written inside it are checked as well.
    ASSERT_EQ(mkfifo((dir / "all/report.html").c_str(), 0600), 0);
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
    // Run after all the cases, because a command could report a refusal and still have replaced
    // its target.
    struct stat st {};
    ASSERT_EQ(stat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    ASSERT_EQ(stat((dir / "all/report.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO in the folder of all was replaced";
    expect_device(null_device);
    expect_device(full_device);
    EXPECT_EQ(read_text(dir / "plain"), "a file");
    // Three cases name `r`, in different spellings, and none of them may leave it behind, not even
    // as an empty file.
    EXPECT_FALSE(fs::exists(dir / "r"));
}

TEST(paths, compare_replaces_no_device_and_no_input)
{
    temp_dir_t dir;
    // Works on a copy, so a failing case damages the temporary file and not the test data that
    // other tests read. `b` is never named as an output and can be used in place.
    write_file_atomically(dir / "a.json", read_text(data_file("compare_a.json")));
    const std::string b = data_file("compare_b.json");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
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
    // Compares with the untouched test data. The hard link and the symbolic link both lead to the
    // inode of `a.json`, so a write in place through either of them would show here.
    EXPECT_EQ(read_text(dir / "a.json"), read_text(data_file("compare_a.json"))) << "an input was overwritten";
    struct stat st {};
    ASSERT_EQ(stat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    expect_device(null_device);
}

// Needs no minimum of cores, since these values have to be refused before a command looks at the
// machine. Where a command needs input files it gets valid ones, so the refusal can come only from
// the value under test.
TEST(paths, command_line_values_that_mean_nothing_are_refused_before_anything_runs)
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
    // Both names are relative, so a command that took them as paths would have written into the
    // folder the tests run in, not into `dir`.
    EXPECT_FALSE(fs::exists("--quiet")) << "a file named --quiet was written";
    EXPECT_FALSE(fs::exists("--help")) << "a folder named --help was made";
}

TEST(paths, a_folder_another_survey_writes_is_refused)
{
    NEED_USABLE_CORES(2);  // with fewer, all is refused for its cores before it looks at the folder
    temp_dir_t dir;
    fs::create_directories(dir / "out");
    // Held by a named variable to the end of the test, so both commands below meet it. It is
    // declared after `dir` and so is destroyed before it.
    const survey::folder_lock_t lock = survey::lock_output_folder(dir / "out");
    const refused_t c{"two surveys into one folder mix their runs", {"all", "--out", dir / "out", "--quiet"},
                      "is being written by another survey"};
    expect_refused(c);
    // Checked between the two commands, so that a file found here is the work of `all` and not of
    // `import`.
    EXPECT_FALSE(fs::exists(dir / "out/survey.json")) << "it measured and wrote beside the other survey";
    // `import` is given a file, not a folder, so the lock has to be looked for in the folder that
    // file lies in.
    expect_refused({"a file is written into a folder another survey fills",
                    {"import", data_file("import/kvm-0-5.gp"), "--json", dir / "out/survey.json"},
                    "is being written by another survey"});
    EXPECT_FALSE(fs::exists(dir / "out/survey.json")) << "import wrote into the folder another survey fills";
}
