/*
 * Checks that the survey starts its instrument, reads the result lines, judges how a run ended,
 * calibrates the number of sweeps and measures configurations in shuffled rounds. Between the
 * parser tests and the tests of the real instrument, shell scripts with known figures play the
 * instrument; they leave pids, counts and logs in a temporary folder, and the tests compare these
 * with the outcomes returned. The stop request is shared by the whole process, so both fixtures
 * clear it before a test. A test that provokes SIGINT installs the stop handlers first, since the
 * signal's default action would end the test program.
 */
#include "zarnith_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "cores.h"
#include "runner.h"
#include "survey_error.h"
#include "test_files.h"

using namespace survey;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Result lines

TEST(parse_result_lines, reads_every_column_of_every_line)
{
    // The blank third line is skipped without an entry, so the line for core 12 becomes t[2].
    const std::string text = "00          reader  2.108    227937    443802\n"
                             "01          reader  1.665    204553    375043\n"
                             "\n"
                             "12          writer  1.212    222016    346109\n";
    std::vector<zarnith_thread_t> t = parse_result_lines(text);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].task, "reader");
    EXPECT_EQ(t[2].core, 12);
    EXPECT_EQ(t[2].task, "writer");
    EXPECT_DOUBLE_EQ(t[2].ns_per_op, 1.212);
    EXPECT_EQ(t[2].begin_ns, 222016);
    EXPECT_EQ(t[2].end_ns, 346109);
    // Empty text is no error to the parser. That a run without results has failed is decided by
    // run_zarnith, which reports "no result lines" in the classification test below.
    EXPECT_TRUE(parse_result_lines("").empty());
}

TEST(parse_result_lines, names_the_first_line_that_is_no_result)
{
    // The bad line stands between two good ones, so the number in the message must be 2: neither a
    // fixed 1 nor the count of lines passes.
    const std::string good = "00          writer  1.212    222016    346109\n";
    // `fault` says what has gone wrong if the line is accepted; it is printed only when a check
    // fails.
    struct bad_case {
        const char* fault;
        std::string line;
    };
    // Several lines are wrong by one detail that a lenient number reader lets through: strtod
    // takes "nan" as a number and stops quietly at the x of "1.2x", and an integer read of "10.5"
    // stops at the point.
    const bad_case cases[] = {
        {"a sixth column is accepted", "01 writer 1.2 10 20 30"},
        {"a missing column is accepted", "01 writer 1.2 10"},
        {"a duration with trailing text is read", "01 writer 1.2x 10 20"},
        {"an unknown task is taken", "01 sleeper 1.2 10 20"},
        {"the header line passes for a result", "core    | task   | duration | begin   | end"},
        {"a negative core is taken", "-1 writer 1.2 10 20"},
        {"an end before the begin is taken", "01 writer 1.2 20 10"},
        {"a non-finite duration is taken", "01 writer nan 10 20"},
        {"a fractional begin is taken", "01 writer 1.2 10.5 20"},
    };
    for (const bad_case& c : cases) {
        // Caught by hand rather than with EXPECT_THROW, because the message must give both the
        // line's number and its text.
        try {
            parse_result_lines(good + c.line + "\n" + good);
            ADD_FAILURE() << c.fault;
        } catch (const survey_error& e) {
            EXPECT_NE(std::string(e.what()).find("result line 2"), std::string::npos) << c.fault << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << c.fault << ": " << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stand-ins: small scripts in a fresh folder, run in place of the instrument

class run_stand_in : public ::testing::Test {
protected:
    // `dir` refers into `temp`, so `temp` has to be declared first: members are initialised in
    // order of declaration. GoogleTest builds a new fixture for each test, so files of one test
    // are not seen by the next.
    temp_dir_t temp;
    const fs::path& dir = temp.path;

    void SetUp() override
    {
        // Some tests here raise SIGINT on purpose. A request still standing would stop the next
        // test's first run before it had shown anything.
        clear_stop();
    }
    void TearDown() override { clear_stop(); }

    std::string script(const std::string& name, const std::string& body)
    {
        return stand_in(dir, name, body);
    }

    // Only forms the path and creates nothing, so it also serves to name a file that must be
    // missing.
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// A file that does not exist gives an empty list, the same as an empty file.
static std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Running, not a zombie: a process killed but not yet reaped by whoever inherited it does not count.
static bool running(pid_t pid)
{
    // The kernel writes this line as "pid (name) state ...". Once the process has been reaped the
    // file is gone, and the failed read below counts as not running.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The name may itself hold spaces and parentheses, so the search is for the last ")". In "42
    // (a) b) S 1" that is the one before " S", and the state letter stands two places after it.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// A killed process may take a moment to go; give it up to five seconds.
static bool gone_soon(pid_t pid)
{
    // At most 500 waits of 10 ms, which makes the five seconds; the loop ends early once the
    // process is gone.
    for (int i = 0; i < 500 && running(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !running(pid);
}

// Gives 0 while the file is missing or still empty, which callers read as "not written yet".
static pid_t read_pid(const std::string& path)
{
    // The 0 is needed: if the file cannot be opened, the extraction fails before it touches `pid`.
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

// The script writes its own pid and that of a child it waits on: both must be gone after the run.
static const char* hang_body = "echo $$ > \"$1\"\nsleep 1000 &\necho $! > \"$2\"\nwait\n";

// Takes the two files that hang_body writes and must be called after the run has returned.
static void expect_gone(const std::string& shell_file, const std::string& sleeper_file)
{
    pid_t shell = read_pid(shell_file);
    pid_t sleeper = read_pid(sleeper_file);
    // A pid of 0 must not get further: kill(0, 0) addresses the caller's own process group and
    // would succeed. A failed ASSERT leaves this function only, not the test that called it.
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // Reaped by the survey itself: not even a zombie is left, and it is no child of ours any more.
    EXPECT_EQ(kill(shell, 0), -1);
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH tells "no such
    // process" from a refusal for lack of permission; a zombie would still have made the call
    // succeed.
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), -1);
    // The sleeper is the shell's child, not the test's. After the shell's death another process
    // inherits and reaps it, at a time the survey does not control, hence the wait.
    EXPECT_TRUE(gone_soon(sleeper)) << "the script's own child " << sleeper << " was left running";
}

TEST_F(run_stand_in, a_run_past_its_limit_is_ended_with_its_children_and_reaped)
{
    const std::string hang = script("hang", hang_body);
    // The two file names become $1 and $2 of hang_body. The script would wait 1000 s, so only the
    // limit can end it; with no exit of its own, its status stays -1.
    zarnith_outcome_t o = run_zarnith(hang, {file("shell"), file("sleeper")}, 1.5);
    EXPECT_EQ(o.kind, outcome_kind_t::timed_out);
    EXPECT_EQ(o.message, "did not finish within 1.5 s; ended");
    EXPECT_EQ(o.status, -1);
    expect_gone(file("shell"), file("sleeper"));
}

TEST_F(run_stand_in, a_stop_request_ends_the_run_at_once)
{
    const std::string hang = script("hang", hang_body);
    // Before the thread starts: without a handler the SIGINT would kill the test program itself.
    install_stop_handlers();
    // Interrupts once the script is under way, as Ctrl-C would.
    std::thread interrupt([this] {
        // A thread of its own is needed because run_zarnith blocks until the run is over. The
        // sleeper's pid is written last, so once it can be read both files are there for
        // expect_gone. After about ten seconds the signal is sent anyway, so the test cannot wait
        // here for ever.
        for (int i = 0; i < 1000 && read_pid(file("sleeper")) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(getpid(), SIGINT);
    });
    // The limit of 120 s lies far beyond the interrupt, so an ending by time cannot be mistaken
    // for the stop.
    zarnith_outcome_t o = run_zarnith(hang, {file("shell"), file("sleeper")}, 120);
    // A std::thread destroyed while still joinable terminates the program.
    interrupt.join();
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(o.kind, outcome_kind_t::stopped);
    EXPECT_FALSE(is_failure(o.kind)) << "a run the stop ended is no failure of the configuration";
    EXPECT_EQ(o.message, "stopped by request; ended");
    expect_gone(file("shell"), file("sleeper"));
}

TEST_F(run_stand_in, outcomes_are_classified_by_how_the_child_ended)
{
    // `status` is -1 where a signal ended the child, and `signal` is 0 where it exited by itself.
    // `message` is the expected beginning; an empty one demands an empty message.
    struct outcome_case {
        const char* fault;
        std::string body;
        outcome_kind_t kind;
        int status;
        int signal;
        std::string message;
    };
    // Neither half of the evidence is enough alone. Status 0 still fails if the lines do not fit
    // the planned threads, and status 255 is a refusal only with an error message on standard
    // error, not with the settings echo alone. Times are held against each other as well: 1e308 ns
    // per operation cannot fit an interval of 900 - 100 = 800 ns, and an interval of 1e15 ns is
    // 1e6 s, far more than the script ran.
    const outcome_case cases[] = {
        {"a crash is not named", "kill -SEGV $$\n", outcome_kind_t::failed, -1, SIGSEGV,
         "ended by signal 11 (Segmentation fault)"},
        {"garbage output passes", "echo '00 writer 1.5 10 20'\necho 'hello there'\n", outcome_kind_t::failed, 0, 0,
         "result line 2 does not parse: \"hello there\""},
        {"another status is taken for a refusal", "echo 'out of luck' >&2\nexit 3\n", outcome_kind_t::failed, 3, 0,
         "exit status 3: out of luck"},
        {"an empty success passes", "exit 0\n", outcome_kind_t::failed, 0, 0, "no result lines"},
        {"the instrument's own error line is not its message",
         "echo 'cores: 15' >&2\necho '-------' >&2\necho 'error: -1: two tasks would run on core 3' >&2\nexit 255\n",
         outcome_kind_t::refused, 255, 0, "error: -1: two tasks would run on core 3"},
        {"a system error in perror's form is not a refusal",
         "echo 'cores: 15' >&2\necho 'set cpu affinity: Invalid argument' >&2\nexit 255\n", outcome_kind_t::refused,
         255, 0, "set cpu affinity: Invalid argument"},
        {"status 255 after the settings echo alone passes for a refusal", "echo 'cores: 15' >&2\nexit 255\n",
         outcome_kind_t::failed, 255, 0, "exit status 255: cores: 15"},
        // Every case runs with -r 1 -w 1: a reader on core 0 and a writer on core 1.
        {"results are not read",
         "echo '00          reader  2.500     100     900'\necho '01          writer  2.500     100     900'\n",
         outcome_kind_t::ok, 0, 0, ""},
        {"a line for a core the run never used passes",
         "echo '00          reader  2.500     100     900'\necho '07          writer  2.500     100     900'\n",
         outcome_kind_t::failed, 0, 0, "result line 2 is for core 7, which the run did not use (or had already reported)"},
        {"more lines than threads pass",
         "for c in 00 01 02 03; do echo \"$c          reader  2.500     100     900\"; done\n", outcome_kind_t::failed, 0,
         0, "4 result lines for a run of 2 threads"},
        {"a thread in another role than planned passes",
         "echo '00          writer  2.500     100     900'\necho '01          reader  2.500     100     900'\n",
         outcome_kind_t::failed, 0, 0, "result line 1 reports a writer on core 0, where the run placed a reader"},
        {"a figure no run can measure becomes inf in the report",
         "echo '00          reader  1e308     100     900'\necho '01          writer  2.500     100     900'\n",
         outcome_kind_t::failed, 0, 0, "core 0 claims 1e+308 ns per operation, more than its timed interval of 800 ns"},
        {"a run that claims more time than it took sets a limit of days",
         "echo '00          reader  1.000       0 1000000000000000'\necho '01          writer  2.500     100     900'\n",
         outcome_kind_t::failed, 0, 0, "core 0 claims a timed interval of 1e+06 s in a run that took "},
        {"bytes that are not UTF-8 end the study", "printf '00 reader 1.0 0 100\\377\\n'\n", outcome_kind_t::failed, 0, 0,
         "result line 1 does not parse: \"00 reader 1.0 0 100\\xFF\""},
        {"a refusal's bytes that are not UTF-8 reach the terminal", "printf 'error: \\033[2J\\377\\n' >&2\nexit 255\n",
         outcome_kind_t::refused, 255, 0, "error: \\x1B[2J\\xFF"},
    };
    int i = 0;
    for (const outcome_case& c : cases) {
        // The arguments matter though the scripts ignore them: run_zarnith derives from them which
        // core should report which role. The counter gives each case a script file of its own.
        zarnith_outcome_t o = run_zarnith(script("case" + std::to_string(i++), c.body), {"-r", "1", "-w", "1"}, 30);
        EXPECT_EQ(o.kind, c.kind) << c.fault << ": " << o.message;
        EXPECT_EQ(o.status, c.status) << c.fault;
        EXPECT_EQ(o.signal, c.signal) << c.fault;
        // The message starts with the expected text (a run's wall time may follow).
        if (c.message.empty())
            EXPECT_EQ(o.message, "") << c.fault;
        else
            EXPECT_EQ(o.message.rfind(c.message, 0), 0u) << c.fault << ": " << o.message;
        // nlohmann::json throws from dump() on a string that is not valid UTF-8, so this fails if
        // the raw byte \377 of the last cases gets into the record unescaped.
        EXPECT_NO_THROW(outcome_json(o).dump()) << c.fault << ": the record cannot be written";
    }
}

TEST_F(run_stand_in, a_program_that_cannot_be_started_is_an_error_not_an_outcome)
{
    EXPECT_THROW(run_zarnith(file("missing"), {}, 5), survey_error);
    // This file exists and is executable, so a look at the file alone would pass it; the failure
    // comes from the system when it tries to start the named interpreter.
    const std::string bad = file("bad-interpreter");
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the program is started.
    std::ofstream(bad) << "#!/nonexistent/shell\n";
    fs::permissions(bad, fs::perms::owner_all);
    EXPECT_THROW(run_zarnith(bad, {}, 5), survey_error);
}

TEST_F(run_stand_in, find_zarnith_takes_only_an_executable_file)
{
    const std::string tool = script("tool", "exit 0\n");
    EXPECT_EQ(find_zarnith(tool), tool);
    const std::string plain = file("plain");
    std::ofstream(plain) << "data\n";
    // Three different reasons to refuse: no execute permission, no such file, and a directory,
    // whose execute bit means only that it may be entered.
    for (const std::string& bad : {plain, file("missing"), dir.string()})
        EXPECT_THROW(find_zarnith(bad), survey_error) << bad;
    // The test program's folder holds no instrument: the search beside it must say so.
    try {
        find_zarnith("");
        ADD_FAILURE() << "found a zarnith beside the test program";
    } catch (const survey_error& e) {
        // The message has to name the option with which the user can give the path.
        EXPECT_NE(std::string(e.what()).find("--zarnith"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------------------------
// Calibration and interleaving, with a stand-in whose figures are known

// Prints two writers: thread 0 takes 0.1 ms per sweep, thread 1 half that; every call appends
// "<key> <sweeps>" to a log, the key being the argument after -k.
static std::string fixed_body(const std::string& log)
{
    // With -X 10 thread 0 reports 10 x 100000 ns = 1 ms, thread 1 reports 0.5 ms, and the script
    // sleeps 0.001 s. The call is logged before the sleep. The log's path stands in single quotes
    // in the script, so it must not contain one.
    return "x=0; key=; prev=\n"
           "for a in \"$@\"; do\n"
           "  [ \"$prev\" = -X ] && x=$a\n"
           "  [ \"$prev\" = -k ] && key=$a\n"
           "  prev=$a\n"
           "done\n"
           "echo \"$key $x\" >> '" + log + "'\n"
           // As long as it claims: the survey bounds what it expects by the wall time it measured.
           "sleep $(awk -v x=$x 'BEGIN { print x * 0.0001 }')\n"
           "echo \"00          writer  1.000         0 $((x * 100000))\"\n"
           "echo \"01          writer  0.500         0 $((x * 50000))\"\n";
}

TEST_F(run_stand_in, calibration_reaches_the_target_from_the_slowest_thread)
{
    const std::string fixed = script("fixed", fixed_body(file("log")));
    struct calibration_case {
        double target_ms;
        long sweeps;
    };
    // 0.1 ms per sweep for the slowest thread.
    for (calibration_case c : {calibration_case{20, 200}, {1, 10}, {2.05, 21}, {0.01, 1}}) {
        // The script appends to its log, so the calls of the previous target must go first.
        fs::remove(file("log"));
        calibration_t cal = calibrate(fixed, {"k", {"-r", "0", "-w", "2", "-k", "k"}, 64}, c.target_ms);
        ASSERT_FALSE(cal.probes.empty());
        ASSERT_TRUE(cal.ok) << cal.probes.back().message;
        EXPECT_EQ(cal.sweeps, c.sweeps) << "target " << c.target_ms << " ms";
        // A lower bound, as the expectation may exceed the claimed time; 1e-9 allows for rounding.
        EXPECT_GE(cal.expected_ms, 0.1 * static_cast<double>(cal.sweeps) - 1e-9);
        // Three seconds plus ten times the expected duration, turned from ms into s: an expected
        // 20 ms gives 3.2 s.
        EXPECT_DOUBLE_EQ(cal.timeout_s, 3 + 10 * cal.expected_ms / 1000);
        // Every probe is kept, in order, each with ten times the sweeps of the one before: as
        // many as the stand-in saw started.
        std::vector<std::string> logged;
        long sweeps = 10;
        for (const zarnith_outcome_t& probe : cal.probes) {
            // Guards the index below, which would wrap round for a command of fewer than two
            // parts.
            ASSERT_GE(probe.command.size(), 2u);
            EXPECT_EQ(probe.command[probe.command.size() - 2], "-X");
            EXPECT_EQ(probe.command.back(), std::to_string(sweeps));
            logged.push_back("k " + std::to_string(sweeps));
            sweeps *= 10;
        }
        EXPECT_EQ(read_lines(file("log")), logged) << "target " << c.target_ms << " ms";
    }
}

TEST_F(run_stand_in, a_probe_that_claims_more_time_than_it_took_does_not_stretch_the_limit)
{
    // 90 ms per sweep claimed at once: within the second of grace, so the run counts, but the
    // limit follows the few milliseconds the probe took, not the 900 ms it claimed.
    const std::string liar = script("liar", "echo \"00          writer  1.000         0 900000000\"\n");
    // The script ignores -X and claims 900 ms each time; over the first probe's 10 sweeps that
    // makes the 90 ms per sweep.
    const calibration_t cal = calibrate(liar, {"k", {"-r", "0", "-w", "1"}, 64}, 1);
    ASSERT_TRUE(cal.ok) << cal.probes.back().message;
    EXPECT_LE(cal.expected_ms, cal.probes.back().wall_ms);
    // An expectation of the full 900 ms would give 3 + 9 = 12 s; the bound here is 3 + 4.5 = 7.5
    // s.
    EXPECT_LT(cal.timeout_s, 3 + 10 * 0.9 * 0.5) << "the limit believes the claimed interval";
}

TEST_F(run_stand_in, a_hanging_calibration_run_is_ended)
{
    const std::string hang = script("hang", hang_body);
    // calibrate puts -X and the sweeps after the configuration's own arguments, so the two files
    // are still $1 and $2. A probe that times out ends the calibration: no second one is tried
    // with more sweeps.
    calibration_t cal = calibrate(hang, {"k", {file("shell"), file("sleeper")}, 1}, 20);
    EXPECT_FALSE(cal.ok);
    ASSERT_EQ(cal.probes.size(), 1u);
    EXPECT_EQ(cal.probes.back().kind, outcome_kind_t::timed_out);
    EXPECT_TRUE(calibration_failed(cal));
    expect_gone(file("shell"), file("sleeper"));
}

TEST(interleaved_order, every_round_is_a_fresh_permutation_fixed_by_the_seed)
{
    const auto order = interleaved_order(10, 4, 42);
    ASSERT_EQ(order.size(), 4u);
    std::vector<int> all(10);
    std::iota(all.begin(), all.end(), 0);
    for (const auto& round : order) {
        std::vector<int> sorted = round;
        std::sort(sorted.begin(), sorted.end());
        // Equal to 0 ... 9 once sorted: each configuration comes exactly once in a round, none
        // left out or doubled.
        EXPECT_EQ(sorted, all);
    }
    // A chance draw could repeat an order, but the seed is fixed, so this check and the next give
    // the same answer every time.
    EXPECT_EQ(std::set<std::vector<int>>(order.begin(), order.end()).size(), 4u) << "rounds repeat an order";
    EXPECT_NE(order[0], all) << "the first round is not shuffled";
    EXPECT_EQ(interleaved_order(10, 4, 42), order);
    EXPECT_NE(interleaved_order(10, 4, 43), order);
}

TEST_F(run_stand_in, measurement_calibrates_first_then_runs_the_rounds_in_their_order)
{
    const std::string fixed = script("fixed", fixed_body(file("log")));
    std::vector<zarnith_config_t> configs;
    for (std::string key : {"a", "b", "c", "d"})
        configs.push_back({key, {"-r", "0", "-w", "2", "-k", key}, 64});
    // Four calibrations and 4 x 3 measured runs make the 16 steps.
    progress_t progress = start_progress("test", 16, true);
    std::vector<measured_config_t> m = measure_interleaved(fixed, configs, 3, 1, 9, progress);
    EXPECT_EQ(progress.done, 16) << "a step per calibration and per run";
    ASSERT_EQ(m.size(), 4u);
    for (const measured_config_t& c : m) {
        ASSERT_EQ(c.runs.size(), 3u) << c.config.key;
        for (const zarnith_outcome_t& o : c.runs) {
            EXPECT_EQ(o.kind, outcome_kind_t::ok);
            // The sweeps are the last argument, so this shows that each run used the figure its
            // own calibration found.
            EXPECT_EQ(o.command.back(), std::to_string(c.calibration.sweeps));
            EXPECT_EQ(o.threads.size(), 2u);
        }
    }
    // The log's last twelve calls are the measured runs, round after round in the drawn order.
    std::vector<std::string> log = read_lines(file("log"));
    // Needed before `log.end() - 12` below, which is undefined for a shorter log.
    ASSERT_GE(log.size(), 12u);
    std::vector<std::string> expected;
    // The same count, rounds and seed as in the measurement give the same order again, so it can
    // be drawn anew here. The 10 is the 1 ms target at 0.1 ms per sweep.
    for (const auto& round : interleaved_order(4, 3, 9))
        for (int i : round)
            expected.push_back(configs[static_cast<size_t>(i)].key + " 10");
    EXPECT_EQ(std::vector<std::string>(log.end() - 12, log.end()), expected);

    // The results keep the order of `configs`, not the shuffled one, so m[0] is "a".
    nlohmann::json j = measured_json(m[0]);
    EXPECT_EQ(j["key"], "a");
    EXPECT_EQ(j["sweeps"], 10);
    EXPECT_EQ(j["runs"].size(), 3u);
    EXPECT_EQ(j["runs"][0]["outcome"], "ok");
    // Thread 1 takes 50000 ns per sweep, times 10 sweeps.
    EXPECT_EQ(j["runs"][0]["threads"][1]["end_ns"], 500000);
    EXPECT_NE(j["runs"][0]["result_lines"].get<std::string>().find("writer"), std::string::npos);
}

TEST_F(run_stand_in, a_stop_during_measurement_keeps_what_was_measured)
{
    // Every call at -X 10 counts: the first two are calibration probes (each configuration then
    // probes at -X 100), the next ones measured runs. On its fourth measured run the stand-in asks
    // the survey to stop, then hangs.
    const std::string body = "n=$(cat '" + file("count") + "' 2>/dev/null || echo 0)\n"
                             "for a in \"$@\"; do last=$a; done\n"
                             "if [ \"$last\" = 10 ]; then\n"
                             "  n=$((n + 1)); echo $n > '" + file("count") + "'\n"
                             "  if [ $n = 6 ]; then echo $$ > '" + file("shell") + "'; sleep 1000 &"
                             " echo $! > '" + file("sleeper") + "'; kill -INT $PPID; wait; fi\n"
                             "fi\n"
                             "echo \"00          writer  1.000         0 $((last * 100000))\"\n";
    // $PPID is the test program, since run_zarnith starts the script as its child. Both pids are
    // written before the signal goes out, so expect_gone finds them however fast the run is ended.
    const std::string stopper = script("stopper", body);
    install_stop_handlers();
    std::vector<zarnith_config_t> configs = {{"a", {"-r", "0", "-w", "1", "-k", "a"}, 64},
                                             {"b", {"-r", "0", "-w", "1", "-k", "b"}, 64}};
    progress_t progress = start_progress("test", 6, true);
    // Round one gives two finished runs, round two one more and then the interrupted one. So one
    // configuration has two finished runs and the other has one finished and one stopped.
    std::vector<measured_config_t> m = measure_interleaved(stopper, configs, 3, 1, 1, progress);
    EXPECT_TRUE(stop_requested());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(finished_runs(m[0]) + finished_runs(m[1]), 3) << "the earlier runs are kept";
    int stopped = 0;
    for (const measured_config_t& c : m) {
        // Holds for both, including the configuration that was not running when the stop came: its
        // third run is missing too.
        EXPECT_TRUE(c.stopped) << c.config.key << ": the stop came before its third run";
        EXPECT_FALSE(not_measured(c)) << c.config.key << ": it has finished runs";
        for (const zarnith_outcome_t& o : c.runs) {
            stopped += o.kind == outcome_kind_t::stopped;
            // Compares addresses, not contents: an outcome that is not ok may only be the last
            // element of its own list.
            EXPECT_TRUE(o.kind == outcome_kind_t::ok || &o == &c.runs.back()) << "only the last run is cut short";
        }
    }
    EXPECT_EQ(stopped, 1) << "the interrupted run is kept, marked stopped";
    EXPECT_EQ(progress.done, 2 + 3) << "two calibrations and three finished runs";
    expect_gone(file("shell"), file("sleeper"));
}

// Logs its arguments on every start, takes `-p` ns per sweep (so that calibration needs one, two
// or three probes), refuses `-q`, and on start number `stop_at` asks the survey to stop, then hangs.
static std::string logging_body(const std::string& dir, int stop_at)
{
    // Counting and logging come before anything else, so starts that are refused or hang are in
    // the log too. `exec` puts sleep in place of the shell, so ending that one process leaves no
    // child behind.
    return "n=$(cat '" + dir + "/count' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + dir + "/count'\n" +
           "echo \"$*\" >> '" + dir + "/log'\n" +
           "x=0; p=100000; prev=\n"
           "for a in \"$@\"; do\n"
           "  [ \"$prev\" = -X ] && x=$a\n"
           "  [ \"$prev\" = -p ] && p=$a\n"
           "  [ \"$a\" = -q ] && { echo 'error: -1: unknown argument' >&2; exit 255; }\n"
           "  prev=$a\n"
           "done\n"
           "if [ $n = " + std::to_string(stop_at) + " ]; then kill -INT $PPID; exec sleep 1000; fi\n"
           "echo \"00          writer  1.000         0 $((x * p))\"\n";
}

TEST_F(run_stand_in, every_process_started_is_recorded_with_its_command_line)
{
    install_stop_handlers();
    // At 10 sweeps the three claim 3 ms, 0.3 ms and 0.03 ms against a target of 1 ms. Each further
    // probe has ten times the sweeps, so they reach 3 ms at their first, second and third probe.
    const std::vector<zarnith_config_t> configs = {{"one_probe", {"-r", "0", "-w", "1", "-k", "a", "-p", "300000"}, 64},
                                                   {"two_probes", {"-r", "0", "-w", "1", "-k", "b", "-p", "30000"}, 64},
                                                   {"three_probes", {"-r", "0", "-w", "1", "-k", "c", "-p", "3000"}, 64},
                                                   {"refused", {"-k", "d", "-q"}, 64}};
    struct count_case {
        const char* fault;
        int stop_at;  // the start that asks for a stop; 0: none
    };
    // Without a stop: 1 + 2 + 3 + 1 probes and 3 x 2 runs, 13 starts (fewer probes if a probe's
    // shell is slow to start, but never fewer than 10 starts).
    const count_case cases[] = {
        {"calibration runs are dropped", 0},
        {"the probe in flight at a stop is dropped", 4},
        {"the run in flight at a stop is dropped", 9},
    };
    for (const count_case& c : cases) {
        // The previous case left its stop request standing, which would keep this one from
        // starting anything.
        clear_stop();
        // A folder for each case, so that the start count and the log begin afresh.
        const fs::path sub = dir / std::to_string(c.stop_at);
        fs::create_directory(sub);
        const std::string stand_in = script("logging" + std::to_string(c.stop_at), logging_body(sub.string(), c.stop_at));
        progress_t progress = start_progress("test", 16, true);
        const std::vector<measured_config_t> m = measure_interleaved(stand_in, configs, 2, 1, 4, progress);
        ASSERT_EQ(m.size(), configs.size()) << c.fault << ": every configuration has an entry";

        // Every command line of the JSON, probes and runs, against what the stand-in saw started.
        std::multiset<std::string> recorded;
        int stopped = 0;
        for (const measured_config_t& config : m) {
            // Goes through the JSON rather than the structs, so that a process lost only on
            // writing is noticed as well.
            const nlohmann::json j = measured_json(config);
            for (const char* list : {"probes", "runs"})
                for (const nlohmann::json& o : j[list]) {
                    const auto command = o["command"].get<std::vector<std::string>>();
                    std::string args;
                    // Starts at 1 because command[0] is the program, which the script's "$*"
                    // leaves out. Joined with single spaces, as the shell joins them.
                    for (size_t i = 1; i < command.size(); ++i)
                        args += (i > 1 ? " " : "") + command[i];
                    recorded.insert(args);
                    stopped += o["outcome"] == "stopped";
                }
        }
        const std::vector<std::string> log = read_lines((sub / "log").string());
        EXPECT_EQ(recorded.size(), log.size()) << c.fault;
        // A multiset, because the two measured runs of a configuration have the same command line
        // and each must be counted; the order of starting is not compared.
        EXPECT_EQ(recorded, std::multiset<std::string>(log.begin(), log.end())) << c.fault;
        if (c.stop_at == 0) {
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(m[i].runs.size(), 2u) << c.fault << ": " << m[i].config.key;
            EXPECT_EQ(stopped, 0) << c.fault;
        } else {
            // The start that asked for the stop is itself logged, so the log holds exactly
            // `stop_at` lines if nothing follows it.
            EXPECT_EQ(log.size(), static_cast<size_t>(c.stop_at)) << c.fault << ": nothing starts after the stop";
            EXPECT_EQ(stopped, 1) << c.fault;
        }
        EXPECT_EQ(std::any_of(m.begin(), m.end(), [](const measured_config_t& x) { return x.stopped; }), c.stop_at != 0)
            << c.fault;
        // The configuration with -q either had its refused probe or, if the stop came earlier, was
        // never probed.
        EXPECT_TRUE(calibration_failed(m[3].calibration) || m[3].calibration.probes.empty()) << c.fault;
    }
}

// ---------------------------------------------------------------------------------------------
// The real instrument

class run_instrument : public ::testing::Test {
protected:
    // The run of cores the tests may use: threads go on `first` and the core after it, so a stride
    // other than 1 will not do.
    placement_run_t cores;
    void SetUp() override
    {
        clear_stop();
        cores = largest_placement_run(allowed_cores());
        // A skip in SetUp also keeps the test body from running, so the tests may rely on both
        // cores.
        if (cores.count < 2 || cores.stride != 1)
            GTEST_SKIP() << "needs two consecutive cores this process may run on; it has "
                         << format_core_list(allowed_cores());
    }
    // Works on its own copy of the arguments and adds -s with the first usable core, as the
    // process may not be allowed on core 0.
    std::vector<std::string> at_first(std::vector<std::string> args) const
    {
        args.insert(args.end(), {"-s", std::to_string(cores.first)});
        return args;
    }
};

TEST_F(run_instrument, a_small_run_gives_one_thread_per_line)
{
    zarnith_outcome_t o = run_zarnith(ZARNITH_BINARY, at_first({"-r", "1", "-w", "1", "-m", "64", "-X", "10"}), 60);
    ASSERT_EQ(o.kind, outcome_kind_t::ok) << o.message;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.command.front(), ZARNITH_BINARY);
    ASSERT_EQ(o.threads.size(), 2u);
    EXPECT_EQ(o.threads[0].task, "reader");
    EXPECT_EQ(o.threads[1].task, "writer");
    EXPECT_EQ(o.threads[0].core, cores.first);
    EXPECT_EQ(o.threads[1].core, cores.first + 1);
    for (const zarnith_thread_t& t : o.threads)
        EXPECT_GT(t.ns_per_op, 0);
}

TEST_F(run_instrument, refusals_carry_the_instruments_message)
{
    // One writer with -f is an odd number, which the instrument itself turns down; the text is
    // compared in full, without the settings it prints besides.
    zarnith_outcome_t odd = run_zarnith(ZARNITH_BINARY, at_first({"-r", "0", "-w", "1", "-f", "-X", "10"}), 60);
    EXPECT_EQ(odd.kind, outcome_kind_t::refused);
    EXPECT_EQ(odd.status, 255);
    EXPECT_EQ(odd.message, "error: -1: conditional cas requires even amount of writers");
    EXPECT_TRUE(odd.threads.empty());

    zarnith_outcome_t unknown = run_zarnith(ZARNITH_BINARY, {"-q"}, 60);
    EXPECT_EQ(unknown.kind, outcome_kind_t::refused);
    EXPECT_EQ(unknown.message, "error: -1: unknown argument");
    EXPECT_NE(unknown.result_lines.find("Zarnith"), std::string::npos) << "the usage text goes to standard output";

    // A refusal ends the calibration at its first probe, since more sweeps would not make the
    // arguments acceptable.
    calibration_t cal = calibrate(ZARNITH_BINARY, {"odd", at_first({"-r", "0", "-w", "1", "-f"}), 1024}, 1);
    EXPECT_FALSE(cal.ok);
    ASSERT_EQ(cal.probes.size(), 1u);
    EXPECT_EQ(cal.probes.back().kind, outcome_kind_t::refused);
}

TEST_F(run_instrument, sweeps_grow_with_the_target)
{
    const zarnith_config_t config{"w", at_first({"-r", "0", "-w", "1", "-m", "1024"}), 1024};
    calibration_t short_run = calibrate(ZARNITH_BINARY, config, 1);
    calibration_t long_run = calibrate(ZARNITH_BINARY, config, 20);
    ASSERT_TRUE(short_run.ok) << short_run.probes.back().message;
    ASSERT_TRUE(long_run.ok) << long_run.probes.back().message;
    // The target is twenty times as long, but only more than twice the sweeps is asked for, as
    // timings on a real machine vary from run to run.
    EXPECT_GT(long_run.sweeps, 2 * short_run.sweeps);
    EXPECT_GT(long_run.expected_ms, short_run.expected_ms);
}
