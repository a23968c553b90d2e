// The per-thread word kernels run: each thread's word lies where its layout says, the words hold
// what the operations counted, and the figures follow from the counts and the window.
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "cores.h"
#include "steady.h"
#include "survey_error.h"

namespace {

using namespace survey;

// One case of the suite. Both members go straight into the run's settings, and together they
// choose the check below: the layout fixes how many distinct lines and words to expect, the
// operation what a shared word may end up holding.
struct case_t {
    counter_layout_t layout;
    counter_op_t op;
};

void PrintTo(const case_t& c, std::ostream* os)
{
    *os << counter_layout_name(c.layout) << "/" << counter_op_name(c.op);
}

class counters_run : public testing::TestWithParam<case_t> {};

TEST_P(counters_run, words_lie_where_the_layout_says_and_hold_the_counted_operations)
{
    std::vector<int> cores = allowed_cores();
    // A single thread would use one line and one word under any of the three layouts, so the
    // checks below could not tell them apart.
    if (cores.size() < 2)
        GTEST_SKIP() << "needs two allowed cores, the process may use " << cores.size();
    // Never grows the list: eight allowed cores become the first three, two stay two.
    cores.resize(std::min<size_t>(cores.size(), 3));
    counters_settings_t s;
    s.cores = cores;
    s.layout = GetParam().layout;
    s.op = GetParam().op;
    s.target = std::chrono::milliseconds(20);
    const counters_run_t r = run_counters(s);
    // These sizes must be fatal when wrong, because the loop over the final words indexes both
    // lists by core position.
    ASSERT_EQ(r.offsets.size(), cores.size());
    ASSERT_EQ(r.final_words.size(), cores.size());
    ASSERT_EQ(r.run.threads.size(), cores.size());

    std::set<size_t> lines, words;
    for (size_t offset : r.offsets) {
        lines.insert(offset / 64);
        words.insert(offset);
    }
    const size_t expected_lines = s.layout == counter_layout_t::own_line ? cores.size() : 1;
    const size_t expected_words = s.layout == counter_layout_t::one_word ? 1 : cores.size();
    EXPECT_EQ(lines.size(), expected_lines) << "the words' cache lines";
    EXPECT_EQ(words.size(), expected_words) << "the words";
    for (size_t offset : r.offsets)
        EXPECT_EQ(offset % 8, 0u) << "a word is not aligned";

    // A word of its own ends holding its thread's operations; the shared one, by the operation.
    uint64_t all_ops = 0, most = 0;
    for (const steady_thread_t& t : r.run.threads) {
        all_ops += t.ops;
        most = std::max(most, t.ops);
        // The figures further down divide by this count, and the window is a part of the thread's
        // whole run, so it cannot hold more than the total.
        EXPECT_GT(t.window_ops, 0u);
        EXPECT_LE(t.window_ops, t.ops);
    }
    // With threads that counted 100 and 120, a shared word must end at exactly 220 under locked
    // additions, which lose nothing. Plain increments can overwrite each other, so 220 is just the
    // ceiling. For stores the ceiling is the larger single count, 120.
    for (size_t i = 0; i < cores.size(); ++i) {
        if (s.layout != counter_layout_t::one_word)
            EXPECT_EQ(r.final_words[i], r.run.threads[i].ops) << "thread " << i;
        else if (s.op == counter_op_t::locked_add)
            EXPECT_EQ(r.final_words[i], all_ops);
        else if (s.op == counter_op_t::increment)
            EXPECT_LE(r.final_words[i], all_ops);
        else
            EXPECT_LE(r.final_words[i], most);
    }

    // The figures follow from the counts in the window.
    uint64_t window_ops = 0;
    // A window of 20,000,000 ns with 4,000,000 operations must give that thread 5 ns per
    // operation.
    for (const steady_thread_t& t : r.run.threads) {
        window_ops += t.window_ops;
        EXPECT_DOUBLE_EQ(t.ns_per_op, r.run.window_ns / static_cast<double>(t.window_ops));
    }
    EXPECT_EQ(r.run.window_ops, window_ops);
    // The factor 1e-9 turns the window into seconds: 8,000,000 operations in 20,000,000 ns are
    // 400,000,000 per second.
    EXPECT_DOUBLE_EQ(r.run.throughput_ops, static_cast<double>(window_ops) / (r.run.window_ns * 1e-9));
    // The same 20 ms as the target set above, in nanoseconds: a window may run over but not fall
    // short.
    EXPECT_GE(r.run.window_ns, 20e6);
}

INSTANTIATE_TEST_SUITE_P(
    layouts, counters_run,
    testing::Values(case_t{counter_layout_t::own_line, counter_op_t::increment},
                    case_t{counter_layout_t::own_line, counter_op_t::locked_add},
                    case_t{counter_layout_t::own_line, counter_op_t::store},
                    case_t{counter_layout_t::one_line, counter_op_t::increment},
                    case_t{counter_layout_t::one_line, counter_op_t::store},
                    case_t{counter_layout_t::one_word, counter_op_t::increment},
                    case_t{counter_layout_t::one_word, counter_op_t::locked_add},
                    case_t{counter_layout_t::one_word, counter_op_t::store}),
    [](const testing::TestParamInfo<case_t>& p) {
        // Google Test allows letters, digits and underscores in a test name, so the parts are not
        // joined with the slash that PrintTo uses.
        return std::string(counter_layout_name(p.param.layout)) + "_" + counter_op_name(p.param.op);
    });

TEST(counter_offsets, packed_words_fill_a_line_eight_at_a_time_and_own_words_a_line_each)
{
    EXPECT_EQ(counter_offset(counter_layout_t::one_line, 7) / 64, 0u);
    EXPECT_EQ(counter_offset(counter_layout_t::one_line, 8) / 64, 1u);
    EXPECT_EQ(counter_offset(counter_layout_t::own_line, 1) - counter_offset(counter_layout_t::own_line, 0), 64u);
    EXPECT_EQ(counter_offset(counter_layout_t::one_word, 5), 0u);
}

TEST(counters_refusal, bad_cores_and_times_are_refused_before_any_thread_starts)
{
    counters_settings_t s;
    EXPECT_THROW(run_counters(s), survey_error);
    s.cores = {0, 0};
    EXPECT_THROW(run_counters(s), survey_error);
    s.cores = {-1};
    EXPECT_THROW(run_counters(s), survey_error);
    // The core list is plausible again, so the zero time is what this last call has to be refused
    // for.
    s.cores = {0};
    s.target = std::chrono::nanoseconds(0);
    EXPECT_THROW(run_counters(s), survey_error);
}

}  // namespace
