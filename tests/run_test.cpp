// The measurement run through the built program: the result table and totals, the placement of
// readers and writers on cores, and the ways a run is refused or ends early.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "run_program.h"

namespace {

constexpr int echo_lines = 20;
const char* const table_header = "core    | task   | duration | begin   | end       ";

std::vector<std::string> words(const std::string& command)
{
    std::vector<std::string> out;
    std::istringstream in(command);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

struct result_line_t {
    int core;
    std::string task;
    std::string duration;
    int64_t begin;
    int64_t end;
};

// A %9ld field: at least 9 characters, padded with leading blanks only when shorter.
void expect_width9(const std::string& field, const std::string& line)
{
    EXPECT_GE(field.size(), 9u) << line;
    if (field.size() > 9) {
        EXPECT_NE(field[0], ' ') << line;
    }
}

// Checks a complete run's output: one table line per thread in ascending core order, each line's
// duration the per-operation quotient of its own begin and end, and totals that add up.
// Returns the parsed lines.
std::vector<result_line_t> check_table(const run_result_t& r, size_t threads, uint64_t operations)
{
    static const std::regex line_form(
        R"(^(\d{2,}) {10}(reader|writer|unknown) {2}(\d{1,}\.\d{3}|inf|-?nan) ( *-?\d+) ( *-?\d+)$)");
    std::vector<result_line_t> lines;
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
    for (const std::string& text : split_lines(r.out)) {
        std::smatch m;
        if (!std::regex_match(text, m, line_form)) {
            ADD_FAILURE() << "not a result line: \"" << text << "\"";
            continue;
        }
        result_line_t l{std::stoi(m[1]), m[2], m[3], std::stoll(m[4]), std::stoll(m[5])};
        char core_text[16];
        snprintf(core_text, sizeof(core_text), "%02d", l.core);
        EXPECT_EQ(m[1].str(), core_text) << text;
        expect_width9(m[4], text);
        expect_width9(m[5], text);
        EXPECT_GE(l.begin, 0) << "every kernel starts after the run's start reading: " << text;
        EXPECT_LE(l.begin, l.end) << text;
        char duration[64];
        snprintf(duration, sizeof(duration), "%03.3f",
                 static_cast<double>(static_cast<uint64_t>(l.end - l.begin)) / static_cast<double>(operations));
        EXPECT_EQ(l.duration, duration) << "duration is (end - begin) / operations: " << text;
        if (!lines.empty()) {
            EXPECT_LT(lines.back().core, l.core) << "lines go by ascending core";
        }
        lines.push_back(l);
    }
    EXPECT_EQ(lines.size(), threads) << r.out;

    std::vector<std::string> err = split_lines(r.err);
    if (err.size() != echo_lines + 5) {
        ADD_FAILURE() << "standard error should hold the echo, the header and the totals:\n" << r.err;
        return lines;
    }
    EXPECT_EQ(err[echo_lines - 1], "-------");
    EXPECT_EQ(err[echo_lines], table_header);
    uint64_t sum = 0;
    int64_t last_end = 0;
    for (const result_line_t& l : lines) {
        sum += static_cast<uint64_t>(l.end - l.begin);
        last_end = std::max(last_end, l.end);
    }
    long long total = -1, avg = -1, time = -1;
    EXPECT_EQ(sscanf(err[echo_lines + 1].c_str(), "total: %lld", &total), 1) << err[echo_lines + 1];
    EXPECT_EQ(err[echo_lines + 1], "total: " + std::to_string(total));
    EXPECT_EQ(sscanf(err[echo_lines + 2].c_str(), "avg:   %lld", &avg), 1) << err[echo_lines + 2];
    EXPECT_EQ(err[echo_lines + 2], "avg:   " + std::to_string(avg));
    EXPECT_EQ(err[echo_lines + 3], "");
    EXPECT_EQ(sscanf(err[echo_lines + 4].c_str(), "Time = %lld", &time), 1) << err[echo_lines + 4];
    EXPECT_EQ(err[echo_lines + 4], "Time = " + std::to_string(time));
    EXPECT_EQ(static_cast<uint64_t>(total), sum) << "total is the sum of every line's end - begin";
    if (threads > 0) {
        EXPECT_EQ(static_cast<uint64_t>(avg), sum / threads);
    }
    EXPECT_GE(time, last_end) << "the run's end reading follows every kernel's";
    return lines;
}

// The echo line that starts with `prefix`, or an empty text.
std::string echo_line(const run_result_t& r, const std::string& prefix)
{
    std::vector<std::string> err = split_lines(r.err);
    for (int i = 0; i < echo_lines && i < static_cast<int>(err.size()); ++i)
        if (err[i].rfind(prefix, 0) == 0)
            return err[i];
    return "";
}

bool has_echo(const run_result_t& r)
{
    return r.err.find("data size:") != std::string::npos;
}

// ---------------------------------------------------------------------------------------------

// On cores 0 to 2 where they are allowed; shifted onto the first three consecutive allowed cores
// where not.
TEST(run, default_run_reports_three_threads_on_cores_0_to_2)
{
    NEED_CORES(3);
    const int first = allowed_shift(3);
    run_result_t r = run_zarnith(on_allowed_cores(3, {}));
    std::vector<result_line_t> lines = check_table(r, 3, 1024 * 100);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].core, first);
    EXPECT_EQ(lines[0].task, "reader");
    EXPECT_EQ(lines[1].core, first + 1);
    EXPECT_EQ(lines[1].task, "reader");
    EXPECT_EQ(lines[2].core, first + 2);
    EXPECT_EQ(lines[2].task, "writer");
}

// ---------------------------------------------------------------------------------------------
// Placement: which core every reader and writer ran on, for the host's core count n.

struct placement_case_t {
    const char* name;
    int min_cores;
    std::function<std::string(int n)> command;
    std::function<std::vector<std::pair<int, std::string>>(int n)> cores;  // core and role
    const char* echo = nullptr;                                             // an echo line the run must show
};

std::ostream& operator<<(std::ostream& os, const placement_case_t& c)
{
    return os << c.name;
}

class placement : public testing::TestWithParam<placement_case_t> {};

// The command with `shift` added to its own -s, or given as one.
std::vector<std::string> shifted_by(std::vector<std::string> args, int shift)
{
    for (size_t k = 0; k + 1 < args.size(); ++k)
        if (args[k] == "-s") {
            args[k + 1] = std::to_string(std::stoi(args[k + 1]) + shift);
            return args;
        }
    args.insert(args.begin(), {"-s", std::to_string(shift)});
    return args;
}

// A placement runs where its cores are allowed, else moved by the smallest shift that puts them
// all on allowed cores; one that wraps around to core 0 fits only where it stands.
TEST_P(placement, tasks_run_on_the_planned_cores)
{
    const placement_case_t& c = GetParam();
    NEED_ONLINE_CORES(c.min_cores);
    const int n = online_cores();
    std::vector<std::pair<int, std::string>> want = c.cores(n);
    std::sort(want.begin(), want.end());
    std::vector<int> planned;
    for (const auto& [core, role] : want)
        planned.push_back(core);
    const int shift = allowed_shift(planned);
    if (shift < 0) {
        std::string list;
        for (int core : planned)
            list += (list.empty() ? "" : ",") + std::to_string(core);
        GTEST_SKIP() << "plans cores " << list << ", which no shift puts on the allowed cores " << allowed_list();
    }
    for (auto& [core, role] : want)
        core += shift;
    const std::vector<std::string> args = shifted_by(words(c.command(n) + " -X 2"), shift);
    SCOPED_TRACE(joined(args));

    run_result_t r = run_zarnith(args);
    std::vector<result_line_t> lines = check_table(r, want.size(), 1024 * 2);
    std::vector<std::pair<int, std::string>> got;
    for (const result_line_t& l : lines)
        got.emplace_back(l.core, l.task);
    EXPECT_EQ(got, want);
    if (c.echo != nullptr) {
        EXPECT_EQ(echo_line(r, std::string(c.echo).substr(0, std::string(c.echo).find(':') + 1)), c.echo);
    }
}

using cores_t = std::vector<std::pair<int, std::string>>;
const std::string R = "reader", W = "writer";

INSTANTIATE_TEST_SUITE_P(
    run, placement,
    testing::Values(
        placement_case_t{"four_readers_two_writers", 6, [](int) { return "-r 4 -w 2"; },
                         [](int) { return cores_t{{0, R}, {1, R}, {2, R}, {3, R}, {4, W}, {5, W}}; }},
        placement_case_t{"readers_only", 3, [](int) { return "-r 3 -w 0"; },
                         [](int) { return cores_t{{0, R}, {1, R}, {2, R}}; }, "writer function: writer"},
        placement_case_t{"writers_only", 3, [](int) { return "-r 0 -w 3"; },
                         [](int) { return cores_t{{0, W}, {1, W}, {2, W}}; }},
        placement_case_t{"every_second_core", 5, [](int) { return "-t"; },
                         [](int) { return cores_t{{0, R}, {2, R}, {4, W}}; }},
        placement_case_t{"shift", 4, [](int) { return "-s 1"; },
                         [](int) { return cores_t{{1, R}, {2, R}, {3, W}}; }},
        placement_case_t{"gap", 5, [](int) { return "-g 2"; },
                         [](int) { return cores_t{{0, R}, {1, R}, {4, W}}; }},
        placement_case_t{"writers_only_shift_and_gap", 4, [](int) { return "-r 0 -w 2 -s 1 -g 1"; },
                         [](int) { return cores_t{{2, W}, {3, W}}; }},
        placement_case_t{"pairs_two_two", 4, [](int) { return "-p -r 2 -w 2"; },
                         [](int) { return cores_t{{0, R}, {1, W}, {2, R}, {3, W}}; }, "pairing: 2"},
        placement_case_t{"pairs_three_readers_one_writer", 4, [](int) { return "-p -r 3 -w 1"; },
                         [](int) { return cores_t{{0, R}, {1, W}, {2, R}, {3, R}}; }, "pairing: 1"},
        placement_case_t{"pairs_three_two", 5, [](int) { return "-p -r 3 -w 2"; },
                         [](int) { return cores_t{{0, R}, {1, W}, {2, R}, {3, W}, {4, R}}; }},
        placement_case_t{"pairs_two_three_gap", 7, [](int) { return "-p -r 2 -w 3 -g 2"; },
                         [](int) { return cores_t{{0, R}, {1, W}, {2, R}, {3, W}, {6, W}}; }},
        placement_case_t{"pairs_every_second_core", 7, [](int) { return "-p -t -r 2 -w 2"; },
                         [](int) { return cores_t{{0, R}, {2, W}, {4, R}, {6, W}}; }},
        placement_case_t{"pairs_without_readers", 2, [](int) { return "-p -r 0 -w 2"; },
                         [](int) { return cores_t{{0, W}, {1, W}}; }, "pairing: 0"},
        placement_case_t{"shift_wraps_readers", 2,
                         [](int n) { return "-s " + std::to_string(n - 1) + " -r 2 -w 0"; },
                         [](int n) { return cores_t{{n - 1, R}, {0, R}}; }},
        placement_case_t{"shift_wraps_pair", 2,
                         [](int n) { return "-p -s " + std::to_string(n - 1) + " -r 1 -w 1"; },
                         [](int n) { return cores_t{{n - 1, R}, {0, W}}; }},
        placement_case_t{"shift_wraps_writers", 4,
                         [](int n) { return "-s " + std::to_string(n - 2) + " -r 1 -w 3"; },
                         [](int n) { return cores_t{{n - 2, R}, {n - 1, W}, {0, W}, {1, W}}; }}),
    [](const testing::TestParamInfo<placement_case_t>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Core-count checks: as many threads as cores, and threads plus gap equal to the cores, pass.

// The runs that complete take every online core: they run only where all are allowed.
TEST(run, core_count_checks_pass_at_equality_and_refuse_one_more)
{
    const int n = online_cores();
    ASSERT_GE(n, 2);
    const bool all_allowed = allowed_shift(n) == 0;
    const std::string cheap = " -m 64 -X 1";
    const std::string too_many = "error: -1: requested amount of threads exceeds amount of cores\n";
    const std::string no_gap = "error: -1: requested gap between readers and writers not possible\n";
    auto cmd = [&](int readers, int writers, int gap) {
        return "-r " + std::to_string(readers) + " -w " + std::to_string(writers) + " -g " + std::to_string(gap) +
               cheap;
    };
    struct {
        std::string command;
        const char* refusal;  // null: the run completes with every thread
        size_t threads;
    } cases[] = {
        {cmd(n - 1, 1, 0), nullptr, static_cast<size_t>(n)},
        {cmd(n, 0, 0), nullptr, static_cast<size_t>(n)},
        {cmd(n - 1, 2, 0), too_many.c_str(), 0},
        {cmd(n + 1, 0, 0), too_many.c_str(), 0},
        {cmd(n - 2, 1, 1), nullptr, static_cast<size_t>(n - 1)},
        {cmd(n - 2, 1, 2), no_gap.c_str(), 0},
        {cmd(n, 1, 5), too_many.c_str(), 0},  // the thread count is checked first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (c.refusal == nullptr && !all_allowed)
            continue;
        run_result_t r = run_zarnith(words(c.command));
        if (c.refusal == nullptr) {
            check_table(r, c.threads, 64);
        } else {
            EXPECT_EQ(r.status, 255) << describe(r);
            EXPECT_EQ(r.err, c.refusal) << "refused before the echo";
            EXPECT_EQ(r.out, "");
        }
    }
    if (!all_allowed)
        GTEST_SKIP() << "the refusals hold; the runs on all " << n << " online cores need them all, it may run on "
                     << allowed_list();
}

// ---------------------------------------------------------------------------------------------
// Failures of the platform calls: pinning to a core that is not online, and a barrier for no
// thread at all. Both come after the echo.

TEST(run, pinning_to_a_core_that_is_not_online_fails)
{
    const int n = online_cores();
    ASSERT_GE(n, 2);
    // The writer behind the reader on the last core lands on core n, which is handed out unreduced.
    for (const std::string& command :
         {"-s " + std::to_string(n - 1) + " -r 1 -w 1", std::string("-s 1024 -r 1 -w 0"),
          std::string("-s -1 -r 1 -w 0"), std::string("-r 0 -w 1 -s 5000")}) {
        SCOPED_TRACE(command);
        run_result_t r = run_zarnith(words(command + " -X 1"), 20);
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has_echo(r)) << r.err;
        const std::string tail = "set cpu affinity: Invalid argument\n";
        EXPECT_TRUE(r.err.size() >= tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
            << r.err;
    }
}

TEST(run, no_threads_at_all_fail_at_the_barrier_set_up)
{
    // With no task at all, a placement plan that drew writer cores without a bound would grow
    // until memory ran out. The limit makes such a fault end in a second instead of taking the
    // machine's memory.
    if (!ZARNITH_SANITIZED) {
        rlimit limit{1ul << 30, 1ul << 30};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    }
    for (const char* command : {"-r 0 -w 0 -X 1", "-r 0 -w 0", "-r 0 -w 0 -p -j"}) {
        SCOPED_TRACE(command);
        run_result_t r = run_zarnith(words(command), 20);
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> err = split_lines(r.err);
        if (err.size() != echo_lines + 1u) {
            ADD_FAILURE() << "standard error should hold the echo and the failure:\n" << describe(r);
            continue;
        }
        EXPECT_EQ(err[2], "readers: 0");
        EXPECT_EQ(err[4], "writers: 0");
        EXPECT_EQ(err[echo_lines], "pthread_barrier_init: Invalid argument");
    }
}

// ---------------------------------------------------------------------------------------------
// Settings that no run can have, refused before anything is allocated or echoed.

TEST(run, negative_thread_counts_are_refused)
{
    for (const char* command : {"-r -1", "-w -1", "-r -1 -w 3", "-r 4 -w -2", "-r -2147483648"}) {
        SCOPED_TRACE(command);
        run_result_t r = run_zarnith(words(std::string(command) + " -X 1"), 20);
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(has_echo(r)) << r.err;
        EXPECT_NE(r.err.find("error: -1: "), std::string::npos) << r.err;
    }
}

TEST(run, data_area_that_cannot_be_allocated_is_refused)
{
    // The size is judged before the core counts: a run that also asks for more threads than
    // there are cores is still refused for its size, on any machine.
    for (const char* command : {
             "-m -1",                                // 2^64 - 1 bytes: the 64 extra bytes overflow
             "-m -64",                               // 2^64 - 64 + 64 wraps to 0
             "-m 9223372036854775807",               // 2^63 - 1 bytes fit in 64 bits but not in memory
             "-j -r 3 -w 3 -m 9223372036854775807",  // three slices overflow
             "-j -r 4 -w 0 -m 4611686018427387904",  // four slices of 2^62 wrap to exactly 0
         }) {
        SCOPED_TRACE(command);
        run_result_t r = run_zarnith(words(std::string(command) + " -X 1"), 20);
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(has_echo(r)) << "refused before the echo: " << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.find("requested"), std::string::npos) << "not a core-count refusal: " << r.err;
    }
}

// Two tasks on one core: every second core wraps around onto core 0.
TEST(run, two_tasks_on_one_core_are_refused)
{
    const int n = online_cores();
    std::string command;
    if (n % 2 == 0) {
        // Readers on 0, 2, ..., n - 2, and the next one on n mod n = 0.
        command = "-t -r " + std::to_string(n / 2 + 1) + " -w 0";
    } else {
        // An odd count never repeats a core with a step of 2 alone; a gap of 1 puts the writers
        // on the odd cores 3, 5, ..., n - 2 and the next one on n mod n = 0, where the reader is.
        if (n < 5)
            GTEST_SKIP() << "no placement on " << n << " cores puts two tasks on one core before one lands beyond";
        command = "-t -r 1 -w " + std::to_string((n - 1) / 2) + " -g 1";
    }
    SCOPED_TRACE(command);
    run_result_t r = run_zarnith(words(command + " -X 1"), 20);
    EXPECT_EQ(r.status, 255) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(table_header), std::string::npos) << "no table: " << r.err;
    EXPECT_NE(r.err.find("core 0"), std::string::npos) << "the message names the core: " << r.err;
}

// ---------------------------------------------------------------------------------------------
// Runs that complete with unusual settings.

// One reader and one writer: the thread counts play no part in these.

TEST(run, zero_operations_print_the_quotient_of_a_division_by_zero)
{
    NEED_CORES(2);
    for (const char* command : {"-X 0", "-m 0", "-m 0 -X 0"}) {
        SCOPED_TRACE(command);
        run_result_t r = run_zarnith(on_allowed_cores(2, words(std::string(command) + " -r 1 -w 1")));
        std::vector<result_line_t> lines = check_table(r, 2, 0);
        for (const result_line_t& l : lines)
            EXPECT_TRUE(l.duration == "inf" || l.duration == "nan" || l.duration == "-nan") << l.duration;
    }
}

TEST(run, one_kernel_for_both_roles_names_every_line_reader)
{
    NEED_CORES(2);
    for (const char* command : {"-R reader -W reader", "-R writer"}) {
        SCOPED_TRACE(command);
        run_result_t r = run_zarnith(on_allowed_cores(2, words(std::string(command) + " -r 1 -w 1 -X 2")));
        std::vector<result_line_t> lines = check_table(r, 2, 1024 * 2);
        for (const result_line_t& l : lines)
            EXPECT_EQ(l.task, "reader");
    }
}

}  // namespace
