// What the runner gives every subcommand, seen from outside: a hang-up stops like SIGTERM, a
// reader that goes away or stalls neither kills the survey nor holds off a stop, and a file size
// limit is a message rather than a signal.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "files.h"
#include "runner.h"
#include "run_survey.h"
#include "test_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(runner, a_hang_up_stops_like_sigterm_and_leaves_no_child)
{
    temp_dir_t dir;
    // The shell writes its own pid and then execs sleep, which keeps that pid, so the file names
    // the very process that must be gone later.
    const std::string zarnith = stand_in(dir.path, "zarnith", "echo $$ >> '" + (dir / "pids") + "'\nexec sleep 1000\n");
    const pid_t survey =
        start_survey({"hooks", "--cores", usable_core_list(1), "--zarnith", zarnith, "--json", dir / "r.json", "--quiet"}, dir / "out", dir / "err");
    const std::vector<pid_t> pids = pids_in(dir / "pids");
    kill(survey, SIGHUP);
    const int status = wait_for(survey, 30);
    // An unhandled SIGHUP would end the process by signal and make WIFEXITED false. The status is
    // 130 as for SIGINT, not 129 (128 + 1).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "SIGHUP is not handled: " << read_text(dir / "err");
    // With exceptions off, a missing or cut file parses to a discarded value, which is no object,
    // so the next check fails with its message instead of a throw.
    const json written = json::parse(read_text(dir / "r.json"), nullptr, false);
    // The default is true, so a result that lacks "complete" fails as well.
    EXPECT_TRUE(written.is_object() && written.value("complete", true) == false) << "no incomplete result was written";
    expect_no_orphans(pids, "the pinned child runs on after a hang-up");
}

TEST(runner, a_broken_pipe_ends_only_the_report)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    const pid_t survey = start_survey({"pairs", "--cores", usable_core_list(2), "--samples", "5", "--round-trips", "10", "--repeats", "1",
                                       "--json", dir / "r.json", "--out", dir / "out", "--quiet"},
                                      "", dir / "err");
    const int status = wait_for(survey, 60);
    // WTERMSIG means something only for a process ended by a signal; the message is evaluated only
    // when the check fails, which is just that case.
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << " with the files unwritten";
    // Losing the reader is no failure of the survey: the status stays 0 and a note on standard
    // error tells of it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(dir / "err");
    for (const char* file : {"r.json", "out/survey.json", "out/pairs.csv", "out/report.txt"})
        EXPECT_TRUE(fs::exists(dir / file)) << file << " is lost to a broken pipe";
    EXPECT_NE(read_text(dir / "err").find("standard output was closed"), std::string::npos) << read_text(dir / "err");
}

TEST(runner, a_file_size_limit_is_a_message_not_a_signal)
{
    NEED_USABLE_CORES(2);
    if (SURVEY_THREAD_SANITIZED)
        GTEST_SKIP() << "ThreadSanitizer's runtime lets SIGXFSZ end a process that ignores it";
    temp_dir_t dir;
    fs::create_directories(dir / "out");
    const std::string survey = survey_binary();
    // One command to run under the limit, with the folder that is searched for leftovers
    // afterwards.
    struct limited_t {
        const char* fault;
        std::string command;
        std::string folder;
        int kib = 2;  // the limit: past a few blocks, so that a cut file would be left
    };
    fs::create_directories(dir / "plots");
    fs::create_directories(dir / "all");
    const std::string zarnith = stand_in(dir.path, "zarnith", plausible_lines);
    const std::string two_cores = usable_core_list(2);
    // Rows that give no limit take the default of 2; conditions sets 0, so its first byte to a
    // file already fails. In the commands / binds tighter than +, so each path is built before it
    // is appended.
    const limited_t cases[] = {
        {"import --out is killed by SIGXFSZ", survey + " import " + data_file("import/kvm-0-5.gp") + " --out " + dir / "out",
         dir / "out"},
        {"pairs --json is killed by SIGXFSZ",
         survey + " pairs --cores " + two_cores + " --samples 5 --round-trips 10 --repeats 1 --quiet --json " + dir / "p.json",
         dir.path.string()},
        {"all is killed by SIGXFSZ",
         survey + " all --cores " + two_cores + " --repeats 1 --quiet --zarnith " + zarnith + " --out " + dir / "all",
         dir / "all"},
        {"plot is killed by SIGXFSZ", survey + " plot " + data_file("survey_small.json") + " --out " + dir / "plots",
         dir / "plots"},
        // The conditions of a machine of one or two cores take about 1 KiB.
        {"conditions --json is killed by SIGXFSZ", survey + " conditions --json " + dir / "cond.json", dir.path.string(), 0},
        {"compare --json is killed by SIGXFSZ",
         survey + " compare " + data_file("compare_a.json") + " " + data_file("compare_b.json") + " --json " + dir / "c.json",
         dir.path.string()},
    };
    // In each command 2>&1 stands before >/dev/null: the other order would send the message to
    // /dev/null too. The limit is set inside the parentheses, so cat can write the err file
    // freely.
    for (const limited_t& c : cases) {
        // Standard error goes through a pipe, which the limit does not cover, so that the message
        // is not cut by it; pipefail gives the survey's status.
        const int status = shell_status("set -o pipefail; (ulimit -f " + std::to_string(c.kib) + "; exec " + c.command +
                                        " 2>&1 >/dev/null) | cat >" + dir / "err");
        // Death by SIGXFSZ would give 128 plus the signal's number, 153 on Linux, so 1 shows that
        // the survey ended by itself.
        EXPECT_EQ(status, 1) << c.fault;
        // This is the system's text for EFBIG, the error a write gets at the limit once the signal
        // is ignored.
        EXPECT_NE(read_text(dir / "err").find("File too large"), std::string::npos) << c.fault << ": " << read_text(dir / "err");
        expect_no_hidden_files(c.folder, c.fault);
    }
    EXPECT_FALSE(fs::exists(dir / "out/survey.json")) << "a file cut at the limit was left";
}

TEST(runner, a_reader_that_stalls_holds_off_no_stop)
{
    NEED_USABLE_CORES(2);
    temp_dir_t dir;
    const std::string zarnith = stand_in(dir.path, "zarnith", plausible_lines);
    const std::string cores = usable_core_list(2);
    struct stalled_t {
        const char* fault;
        std::vector<std::string> args;
        std::string written;  // the file whose writing comes before the report; "" for none
    };
    // The file named in each row signals that the command has come as far as its report;
    // conditions writes none and is given only the fixed pause.
    const stalled_t cases[] = {
        {"compare blocked on its report ignores a stop",
         {"compare", data_file("compare_a.json"), data_file("compare_b.json"), "--json", dir / "c.json"}, dir / "c.json"},
        {"import blocked on its report ignores a stop",
         {"import", data_file("import/kvm-0-5.gp"), "--json", dir / "i.json"}, dir / "i.json"},
        {"pairs blocked on its report ignores a stop",
         {"pairs", "--cores", cores, "--samples", "5", "--round-trips", "10", "--repeats", "1", "--json", dir / "p.json", "--quiet"},
         dir / "p.json"},
        {"all blocked on its report ignores a stop",
         {"all", "--cores", cores, "--repeats", "1", "--zarnith", zarnith, "--out", dir / "all", "--quiet"},
         dir / "all/report.html"},
        {"plot blocked on its list ignores a stop", {"plot", data_file("survey_small.json"), "--out", dir / "plots"},
         dir / "plots/report.html"},
        {"conditions blocked on its text ignore a stop", {"conditions"}, ""},
    };
    for (const stalled_t& c : cases) {
        // A pipe already full that nobody reads: the survey's first write to it blocks.
        int stalled[2];
        ASSERT_EQ(pipe(stalled), 0);
        // Filling must not block the test itself: on a full pipe the write now returns -1, which
        // ends the loop.
        fcntl(stalled[1], F_SETFL, O_NONBLOCK);
        // Single bytes leave no room for even a short write.
        while (write(stalled[1], "x", 1) == 1) {
        }
        // Blocking again, since a nonblocking end would hand the writer an error instead of
        // holding it.
        fcntl(stalled[1], F_SETFL, 0);
        const pid_t survey = start_survey(c.args, "/dev/fd/" + std::to_string(stalled[1]), dir / "err");
        // Waits at most 6000 times 10 ms, a minute, and not at all where no file is named.
        for (int i = 0; i < 6000 && !c.written.empty() && !fs::exists(c.written); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The file appears before the report is written; the pause lets the survey reach the write
        // that blocks.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(survey, SIGINT);
        const int status = wait_for(survey, 10);
        // The read end stays open until the survey has ended: closed earlier, it would turn the
        // stall into a broken pipe.
        close(stalled[0]);
        close(stalled[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.fault << ": " << read_text(dir / "err");
        if (c.written.empty())
            continue;
        // A report.html is judged by the survey.json beside it: all/report.html leads to
        // all/survey.json.
        const std::string json_file = c.written.ends_with("report.html") ? (fs::path(c.written).parent_path() / "survey.json").string() : c.written;
        if (!fs::exists(json_file))
            continue;
        // Written whole before the report was held back: marked so.
        const json written = json::parse(read_text(json_file), nullptr, false);
        // Only an explicit false fails here; a file without "complete" passes.
        EXPECT_TRUE(written.is_object() && written.value("complete", true)) << c.fault << ": " << json_file;
    }
}

// Work a stop left running is recorded, so that the program ends without the teardown at exit
// running under it; work that finished is not.
TEST(runner, work_a_stop_leaves_running_is_recorded_as_abandoned)
{
    // The stop request outlives a test, so it is cleared before and after.
    survey::clear_stop();
    // This half comes first, while nothing has been abandoned yet.
    EXPECT_TRUE(survey::finished_unless_stopped([] {}));
    EXPECT_FALSE(survey::work_abandoned());
    // Held by shared pointers that the work copies, so the flags live as long as the work does,
    // even past the end of this test.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        survey::request_stop();
    });
    // The work ends only on release, which is set after this call: a call that waited for it would
    // never return.
    const bool finished = survey::finished_unless_stopped([release, ended] {
        while (!release->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended->store(true);
    });
    stopper.join();
    EXPECT_FALSE(finished);
    EXPECT_TRUE(survey::work_abandoned());
    // Lets the abandoned work end and waits for its last store, so that it does not spin on into
    // later tests.
    release->store(true);
    while (!ended->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    survey::clear_stop();
}
