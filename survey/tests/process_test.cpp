// A child program is ended for sure: at its limit with its whole group, with whatever it left
// behind outside the group, with its output bounded; and a program that cannot start is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "files.h"
#include "process.h"
#include "runner.h"
#include "run_survey.h"
#include "survey_error.h"
#include "test_files.h"

using namespace survey;

namespace fs = std::filesystem;

namespace {

struct process_test : ::testing::Test {
    temp_dir_t temp;
    const fs::path& dir = temp.path;
    void TearDown() override { clear_stop(); }
    process_result_t shell(const std::string& script, double timeout_s)
    {
        return run_process({{"/bin/sh", "-c", script}, dir.string(), timeout_s, true});
    }
    // The pid the script wrote to `name`, after the run.
    pid_t pid_in(const std::string& name) { return static_cast<pid_t>(std::stol(read_file((dir / name).string()))); }
};

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid)
{
    // A process that is gone has no stat file, so the text stays empty and the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the program's name, which stands in brackets and may itself contain
    // brackets or spaces. Only the last one is sure to end it: in "7 (a) b) S 1" the letter is two
    // places after the second closing bracket.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

TEST_F(process_test, captures_both_streams_and_the_status_in_the_folder_asked_for)
{
    const process_result_t r = shell("pwd; echo oops >&2; exit 3", 10);
    EXPECT_EQ(r.ending, process_ending_t::exited);
    EXPECT_EQ(r.status, 3);
    // The folder is compared in canonical form, since the temporary path may lead through a
    // symbolic link.
    EXPECT_EQ(r.out, fs::canonical(dir).string() + "\n");
    EXPECT_EQ(r.err, "oops\n");
}

TEST_F(process_test, a_child_past_its_limit_is_killed_with_its_whole_group)
{
    // A shell without job control keeps its background processes in its own group, so killing the
    // group must reach the first sleep too. The limit leaves the shell 0.3 seconds to write the
    // pid.
    const process_result_t r = shell("sleep 600 & echo $! > sleeper; exec sleep 600", 0.3);
    EXPECT_EQ(r.ending, process_ending_t::timed_out);
    EXPECT_FALSE(running(pid_in("sleeper"))) << "a process of the group outlived the run";
}

TEST_F(process_test, a_descendant_that_left_the_group_is_ended_after_the_run)
{
    // setsid moves the sleep into a new session and group, out of reach of a signal to the old
    // group. Its streams are redirected so that it does not hold the captured output open.
    const process_result_t r = shell("setsid sleep 600 >/dev/null 2>&1 </dev/null & echo $! > stray; exit 0", 10);
    EXPECT_EQ(r.ending, process_ending_t::exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(running(pid_in("stray"))) << "a descendant in a session of its own outlived the run";
}

TEST_F(process_test, a_stop_request_ends_it_unless_it_is_told_to_finish)
{
    request_stop();
    // The limit is 30 seconds, so an ending of `stopped` shows that the request ended the run and
    // not the clock.
    EXPECT_EQ(shell("exec sleep 600", 30).ending, process_ending_t::stopped);
    // The request still stands here; only the last field, now false, lets the program finish.
    const process_result_t r = run_process({{"/bin/sh", "-c", "echo done"}, "", 30, false});
    EXPECT_EQ(r.ending, process_ending_t::exited);
    EXPECT_EQ(r.out, "done\n");
}

TEST_F(process_test, output_beyond_the_bound_is_dropped_and_said_so)
{
    // Works only while max_captured is below 3,000,000 bytes. Just one stream overflows, which
    // shows that each has its own flag.
    const process_result_t r = shell("head -c 3000000 /dev/zero", 30);
    EXPECT_EQ(r.out.size(), max_captured);
    EXPECT_TRUE(r.out_truncated);
    EXPECT_FALSE(r.err_truncated);
}

TEST_F(process_test, a_program_that_cannot_start_is_refused_with_what_was_wrong)
{
    const std::string plain = (dir / "plain").string();
    write_file_atomically(plain, "echo never\n");
    // With no execute bit set at all, even root is refused.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    struct case_t {
        const char* fault;
        process_request_t request;
        const char* message;
    } cases[] = {
        {"no such program", {{(dir / "missing").string()}, "", 5, true}, "No such file"},
        {"no such folder", {{"/bin/true"}, (dir / "missing").string(), 5, true}, "in "},
        {"not executable", {{plain}, "", 5, true}, "Permission denied"},
    };
    for (const case_t& c : cases) {
        try {
            run_process(c.request);
            // ADD_FAILURE does not leave the test, so the remaining cases are still tried.
            ADD_FAILURE() << c.fault << ": started";
        } catch (const survey_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.fault << ": " << e.what();
        }
    }
}

TEST_F(process_test, a_child_dies_with_the_survey_that_started_it)
{
    const fs::path pid_file = dir / "child";
    const pid_t survey = fork();
    if (survey == 0) {
        // A survey that is killed while its child runs.
        run_process({{"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 600"}, "", 600, false});
        // _exit leaves the forked copy at once, so it runs no TearDown and does not remove the
        // folder the parent still uses.
        _exit(0);
    }
    ASSERT_GT(survey, 0);
    // Waits up to 5 seconds, 500 times 10 ms. The size is checked too, because the shell creates
    // the file before it writes the pid.
    for (int i = 0; i < 500 && (!fs::exists(pid_file) || fs::file_size(pid_file) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file)) << "the child never started";
    const pid_t child = pid_in("child");
    // SIGKILL cannot be caught, so the survey gets no chance to end its child itself.
    kill(survey, SIGKILL);
    waitpid(survey, nullptr, 0);
    bool ended = false;
    // The child's end may come a moment after the survey's, so it is given up to 3 seconds.
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = !running(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the child outlived the survey";
    // This process may be a subreaper: the child's remains are its own to reap.
    waitpid(child, nullptr, WNOHANG);
}

using nlohmann::json;

TEST_F(process_test, children_that_leave_their_group_are_ended)
{
    temp_dir_t dir;
    // Each start leaves a sleep in a session of its own, holding the output pipe open.
    const std::string zarnith = stand_in(dir.path, "zarnith", "setsid sleep 1000 &\necho $! >> '" + (dir / "pids") + "'\n" + plausible_lines);
    const survey_run_t r =
        run_survey({"hooks", "--cores", usable_core_list(1), "--zarnith", zarnith, "--repeats", "1", "--json", dir / "r.json", "--quiet"}, nullptr,
                   0, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    const json written = json::parse(read_text(dir / "r.json"));
    EXPECT_TRUE(written["studies"]["hooks"]["failures"].empty()) << written["studies"]["hooks"]["failures"].dump();
    expect_no_orphans(pids_in(dir / "pids"), "a child that left the group is left behind");
}

TEST_F(process_test, a_child_that_never_exits_is_ended_at_its_limit)
{
    temp_dir_t dir;
    const std::string zarnith = stand_in(dir.path, "zarnith", "echo $$ >> '" + (dir / "pids") + "'\n" + plausible_lines + "exec sleep 1000\n");
    const survey_run_t r =
        run_survey({"hooks", "--cores", usable_core_list(1), "--zarnith", zarnith, "--repeats", "1", "--json", dir / "r.json", "--quiet"}, nullptr,
                   0, 120);
    // Every run timed out: nothing was measured, which the status says.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("every run of the hooks study failed"), std::string::npos) << r.err;
    const json written = json::parse(read_text(dir / "r.json"));
    for (const json& config : written["studies"]["hooks"]["runs"])
        for (const json& probe : config["probes"]) {
            EXPECT_EQ(probe["outcome"], "timed_out") << config["key"];
            // The probe's limit is a few seconds and the child sleeps 1,000: a run that lasted
            // anywhere near that was waited for, not ended (the bound leaves room for a loaded machine).
            EXPECT_LT(probe["wall_ms"].get<double>(), 60000) << config["key"] << ": not ended at its limit";
        }
    expect_no_orphans(pids_in(dir / "pids"), "a child that never exits outlives the survey");
}
