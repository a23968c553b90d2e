// The steady kernel on real cores: every operation with 1, 2 and 4 threads, the window's figures
// tied to the counts, and the settings it refuses.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cores.h"
#include "other_work.h"
#include "run_survey.h"
#include "steady.h"
#include "survey_error.h"

using namespace survey;

namespace {

using namespace std::chrono_literals;
using survey::steady_op_t;

// The first n cores this process may run on; empty when there are fewer.
struct steady_case_t {
    steady_op_t op;
    size_t size;
    size_t threads;
};

void PrintTo(const steady_case_t& c, std::ostream* os)
{
    *os << survey::steady_op_name(c.op) << "/" << c.size << "/" << c.threads;
}

class steady_run : public testing::TestWithParam<steady_case_t> {};

TEST_P(steady_run, every_figure_comes_from_the_window_in_which_all_threads_counted)
{
    const steady_case_t& c = GetParam();
    const std::vector<int> cores = first_usable_cores(c.threads);
    if (cores.empty())
        GTEST_SKIP() << "needs " << c.threads << " cores, " << allowed_cores().size() << " online";
    const survey::steady_run_t r = survey::run_steady({cores, c.op, c.size, 50ms, 1ms});

    ASSERT_EQ(r.threads.size(), c.threads);
    EXPECT_GE(r.window_ns, 50e6);
    uint64_t all_ops = 0, sum_window = 0, least = UINT64_MAX, most = 0;
    for (size_t i = 0; i < c.threads; ++i) {
        const survey::steady_thread_t& t = r.threads[i];
        SCOPED_TRACE("core " + std::to_string(t.core));
        EXPECT_EQ(t.core, cores[i]);
        // Each thread counted throughout the window, and the window's count is part of its own.
        EXPECT_LE(t.begin_ns, r.window_begin_ns);
        EXPECT_GE(t.end_ns, r.window_end_ns);
        EXPECT_GT(t.window_ops, 0u);
        EXPECT_LE(t.window_ops, t.ops);
        EXPECT_NEAR(t.ns_per_op * static_cast<double>(t.window_ops), r.window_ns, 1e-6 * r.window_ns);
        all_ops += t.ops;
        sum_window += t.window_ops;
        least = std::min(least, t.window_ops);
        most = std::max(most, t.window_ops);
    }
    // Throughput is the window's operations over the window, not a sum of rates of other spans.
    EXPECT_EQ(r.window_ops, sum_window);
    EXPECT_NEAR(r.throughput_ops * r.window_ns * 1e-9, static_cast<double>(r.window_ops), 1e-6 * r.window_ops);
    // The threads start together and stop when told: little of their work lies outside.
    EXPECT_GT(static_cast<double>(r.window_ops), 0.5 * static_cast<double>(all_ops));
    // Fairness: the slowest thread's count in the window over the fastest one's.
    EXPECT_DOUBLE_EQ(r.fairness, static_cast<double>(least) / static_cast<double>(most));
    EXPECT_GE(r.all_running, 0.0);
    EXPECT_LE(r.all_running, 1.0);
}

std::vector<steady_case_t> all_cases()
{
    std::vector<steady_case_t> cases;
    for (steady_op_t op : {steady_op_t::atomic_add_line, steady_op_t::cas_line, steady_op_t::writer,
                           steady_op_t::writer_global_data})
        for (size_t size : {size_t{1}, size_t{4096}})
            for (size_t n : {1, 2, 4})
                cases.push_back({op, size, n});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ops, steady_run, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<steady_case_t>& p) {
                             return std::string(survey::steady_op_name(p.param.op)) + "_" +
                                    std::to_string(p.param.size) + "_bytes_" + std::to_string(p.param.threads) +
                                    "_threads";
                         });

// all_running from recorded readings, so that the rule holds on any machine: the intervals in
// which every counter moved over the window from the first reading to the last, however late
// after the start that window begins and however uneven its intervals.
TEST(steady_all_running, is_the_share_of_the_window_in_which_every_counter_moved)
{
    using reading = survey::counter_reading_t;
    const struct {
        const char* what;
        std::vector<reading> readings;
        double share;
    } cases[] = {
        {"every counter moved throughout", {{5e6, {0, 0}}, {6e6, {10, 12}}, {7e6, {20, 25}}, {8e6, {31, 36}}}, 1.0},
        {"one stalled for 1 of 4 ms",
         {{5e6, {0, 0}}, {6e6, {10, 12}}, {7e6, {20, 25}}, {8e6, {31, 25}}, {9e6, {40, 30}}},
         0.75},
        {"one stalled for an interval twice as long as the others",
         {{5e6, {0, 0}}, {6e6, {10, 12}}, {8e6, {30, 12}}, {9e6, {40, 20}}},
         0.5},
        {"one reading only", {{5e6, {0, 0}}}, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(survey::all_running_share(c.readings), c.share) << c.what;
}

// With nothing else on the cores every thread moves in every interval of the window, and the
// intervals make up the window exactly: all_running is 1. Cores that other programs keep busy
// (other tests, builds) make that unknowable, so the run is skipped then; and as other work can
// come and go between the samples, the best of ten short runs is judged.
TEST(steady_all_running, is_one_when_nothing_else_runs_on_the_cores)
{
    const std::vector<int> cores = first_usable_cores(2);
    if (cores.empty())
        GTEST_SKIP() << "needs 2 cores, " << allowed_cores().size() << " online";
    const std::vector<survey::other_work_t> before = survey::sample_other_work(cores, 100ms);
    double best = 0;
    for (int attempt = 0; attempt < 10 && best < 1; ++attempt)
        best = std::max(best, survey::run_steady({cores, steady_op_t::atomic_add_line, 1, 20ms, 1ms}).all_running);
    const std::vector<survey::other_work_t> after = survey::sample_other_work(cores, 100ms);
    const std::vector<int> busy = survey::busy_cores(survey::larger_of(before, after));
    if (!busy.empty())
        GTEST_SKIP() << "cores " << format_core_list(busy) << " were busy with other work";
    EXPECT_EQ(best, 1.0);
}

// Another thread spinning on one of the cores takes about half of that core's time from the
// steady thread, in slices of milliseconds: all_running must see it.
TEST(steady_all_running, drops_when_another_thread_shares_a_core)
{
    const std::vector<int> cores = first_usable_cores(2);
    if (cores.empty())
        GTEST_SKIP() << "needs 2 cores, " << allowed_cores().size() << " online";
    std::atomic<bool> done{false};
    std::thread other([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cores[1], &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        while (!done.load(std::memory_order_relaxed))
            __builtin_ia32_pause();
    });
    std::this_thread::sleep_for(20ms);
    const survey::steady_run_t r = survey::run_steady({cores, steady_op_t::atomic_add_line, 1, 200ms, 1ms});
    done = true;
    other.join();
    EXPECT_LT(r.all_running, 0.8);
    EXPECT_GT(r.window_ops, 0u);
}

TEST(steady_op, names_round_trip_and_an_unknown_one_is_refused_with_the_known_ones)
{
    for (steady_op_t op :
         {steady_op_t::atomic_add_line, steady_op_t::cas_line, steady_op_t::writer, steady_op_t::writer_global_data})
        EXPECT_EQ(survey::steady_op_from_name(survey::steady_op_name(op)), op);
    try {
        survey::steady_op_from_name("atomic_add");
        ADD_FAILURE() << "accepted atomic_add";
    } catch (const survey_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"atomic_add\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("writer_global_data"), std::string::npos) << e.what();
    }
}

// The worker pinned to this core (when one is set) sleeps 12 seconds in its first look at the
// clock, before it begins counting: a thread that never starts, as far as the run can tell.
std::atomic<int> stalled_core{-1};

}  // namespace

// Not in sanitized builds, whose runtimes intercept the clock themselves.
#if !SURVEY_SANITIZED
extern "C" int clock_gettime(clockid_t id, struct timespec* ts)
{
    using real_t = int (*)(clockid_t, struct timespec*);
    static const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "clock_gettime"));
    static thread_local bool stalled = false;
    const int core = stalled_core.load(std::memory_order_relaxed);
    if (core >= 0 && !stalled && gettid() != getpid() && sched_getcpu() == core) {
        stalled = true;
        sleep(12);
    }
    return real(id, ts);
}
#endif

namespace {

// The run gives up on the thread after 10 seconds and ends the others, which stop at once: none
// runs on after the abort, so the join does not hang. In a child, so that a hang can be ended.
TEST(steady_abort, a_thread_that_never_begins_ends_the_run_with_a_message_not_a_hang)
{
    if (SURVEY_SANITIZED)
        GTEST_SKIP() << "the sanitizers intercept the clock that this test replaces";
    const std::vector<int> cores = first_usable_cores(2);
    if (cores.empty())
        GTEST_SKIP() << "needs 2 cores, " << allowed_cores().size() << " online";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        stalled_core = cores[1];
        try {
            survey::run_steady({cores, steady_op_t::atomic_add_line, 1, 50ms, 1ms});
        } catch (const survey_error& e) {
            _exit(std::string(e.what()).find("did not begin within 10 seconds") != std::string::npos ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    for (int waited_ms = 0; waitpid(child, &status, WNOHANG) == 0; waited_ms += 50) {
        if (waited_ms > 60000) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the run did not end 60 seconds after its start: threads run on after the abort";
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the run ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "the run went on without the thread"
                                                                  : "the run failed with another message");
}

struct refusal_t {
    const char* name;
    survey::steady_settings_t settings;
    const char* says;
};

void PrintTo(const refusal_t& r, std::ostream* os)
{
    *os << r.name;
}

class steady_refusal : public testing::TestWithParam<refusal_t> {};

TEST_P(steady_refusal, names_the_problem)
{
    const refusal_t& r = GetParam();
    try {
        survey::run_steady(r.settings);
        ADD_FAILURE() << "ran";
    } catch (const survey_error& e) {
        EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
}

survey::steady_settings_t on(std::vector<int> cores)
{
    survey::steady_settings_t s;
    s.cores = std::move(cores);
    s.target = 10ms;
    return s;
}

survey::steady_settings_t with(survey::steady_settings_t s, void (*change)(survey::steady_settings_t&))
{
    change(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    cases, steady_refusal,
    testing::Values(refusal_t{"no_cores", on({}), "at least one core"},
                    refusal_t{"a_core_named_twice", on({0, 0}), "core 0 is named twice"},
                    refusal_t{"a_negative_core", on({-1}), "core -1 cannot be pinned"},
                    refusal_t{"a_core_beyond_any_cpu_set", on({0, 5000}), "core 5000 cannot be pinned"},
                    // Within the range of a CPU set but not on this machine: found when pinning,
                    // and the thread already started on an allowed core is ended.
                    refusal_t{"a_core_that_is_not_online", on({allowed_cores().front(), 1000}),
                              "cannot pin a thread to core 1000"},
                    refusal_t{"zero_target", with(on({0}), [](auto& s) { s.target = 0ms; }), "target time"},
                    refusal_t{"zero_size", with(on({0}), [](auto& s) { s.size = 0; }), "at least one byte"},
                    refusal_t{"zero_sampling_interval", with(on({0}), [](auto& s) { s.sample_every = 0ms; }),
                              "sampling interval"},
                    refusal_t{"an_operation_out_of_range",
                              with(on({0}), [](auto& s) { s.op = static_cast<steady_op_t>(9); }), "unknown"}),
    [](const testing::TestParamInfo<refusal_t>& p) { return std::string(p.param.name); });

}  // namespace
