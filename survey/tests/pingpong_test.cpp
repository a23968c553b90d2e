// The ping-pong kernel in process, on two cores of this machine: every hand-off happens, the
// figures are sane (each one-way figure half of a timed round trip), bad cores are refused without
// a hang, and a stop ends it between samples.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <thread>

#include "cores.h"
#include "pingpong.h"
#include "run_survey.h"
#include "runner.h"
#include "stats.h"
#include "survey_error.h"

using namespace survey;

namespace {

#define NEED_TWO_CORES(cores)                                                                          \
    const std::vector<int> cores = first_usable_cores(2);                                                      \
    if (cores.empty())                                                                               \
    GTEST_SKIP() << "needs 2 online cores, this machine has " << allowed_cores().size()

// A core number below CPU_SETSIZE that this machine does not have (one past its possible cores),
// which no thread can be pinned to; -1 when there is none. A core that is merely outside the
// allowed set can be pinned to, and one the online count leaves out may still exist.
int missing_core()
{
    std::ifstream in("/sys/devices/system/cpu/possible");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    const std::vector<int> possible = parse_core_list(line);
    const int next = possible.empty() ? -1 : possible.back() + 1;
    return next < CPU_SETSIZE ? next : -1;
}

class pingpong : public testing::TestWithParam<pingpong_mode_t> {};

TEST_P(pingpong, every_hand_off_happens_and_the_figures_are_sane)
{
    NEED_TWO_CORES(cores);
    const int samples = 20, round_trips = 50;
    const pingpong_result_t r = measure_pair(cores[0], cores[1], GetParam(), samples, round_trips);
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.one_way_ns.size(), static_cast<size_t>(samples));
    const summary_t s = summarize(r.one_way_ns);
    EXPECT_GT(s.min, 0);
    EXPECT_LE(s.min, s.median);
    EXPECT_GT(r.timed_s, 0);
    // Each side's hand-offs, from the values it saw: the warm-up sample and the untimed opening
    // hand-off of every sample included.
    const long expected = (samples + 1L) * (round_trips + 1L);
    EXPECT_EQ(r.initiator_handoffs, expected);
    EXPECT_EQ(r.responder_handoffs, expected);
}

// The neighbour line given beside a pair is the other line of the 128-byte block of the line the
// responder writes, the pair never touches it, and writing it disturbs none of the pair's records.
TEST_P(pingpong, the_neighbour_line_is_the_block_mate_of_the_pairs_line)
{
    NEED_TWO_CORES(cores);
    const uint64_t mark = 0x5a5a5a5a;
    uint64_t* neighbour = nullptr;
    const uint64_t* pair_line = nullptr;
    uint64_t neighbour_after = 0, line_after = 0;
    const beside_pair_t beside{[&](uint64_t* n, const uint64_t* line) {
                                   neighbour = n;
                                   pair_line = line;
                                   *n = mark;
                               },
                               [&] {
                                   neighbour_after = *neighbour;
                                   line_after = *pair_line;
                               }};
    const pingpong_crew crew = start_crew({cores[0], cores[1]});
    const pingpong_result_t r = measure_pair_beside(*crew, cores[0], cores[1], GetParam(), 5, 20, beside);
    ASSERT_NE(neighbour, nullptr);
    const uintptr_t n = reinterpret_cast<uintptr_t>(neighbour), line = reinterpret_cast<uintptr_t>(pair_line);
    EXPECT_EQ(n / 128, line / 128) << "not in one 128-byte aligned block: " << n << " and " << line;
    EXPECT_EQ(n ^ line, 64u) << "not the other line of the block";
    EXPECT_EQ(neighbour_after, mark) << "the pair wrote the neighbour line";
    // The line is the one the pair hands over: it holds the responder's last value (cas: the mark
    // that ended the run), and every hand-off happened.
    const uint64_t last = GetParam() == pingpong_mode_t::cas ? ~uint64_t{0} : 2 * uint64_t(r.responder_handoffs);
    EXPECT_EQ(line_after, last);
    EXPECT_EQ(r.responder_handoffs, 6L * 21);
    EXPECT_EQ(r.initiator_handoffs, 6L * 21);
}

TEST_P(pingpong, either_side_may_initiate)
{
    NEED_TWO_CORES(cores);
    const pingpong_result_t r = measure_pair(cores[1], cores[0], GetParam(), 3, 10);
    EXPECT_EQ(r.one_way_ns.size(), 3u);
    EXPECT_EQ(r.responder_handoffs, 4L * 11);
}

TEST_P(pingpong, a_stop_before_the_first_sample_measures_nothing)
{
    NEED_TWO_CORES(cores);
    request_stop();
    const pingpong_result_t r = measure_pair(cores[0], cores[1], GetParam(), 100, 100);
    clear_stop();
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(r.one_way_ns.empty());
    EXPECT_EQ(r.responder_handoffs, 0);
}

TEST_P(pingpong, a_stop_during_the_samples_keeps_what_was_measured)
{
    NEED_TWO_CORES(cores);
    // Far more samples than 50 ms can hold, even at the fastest hand-off a core pair can make.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        request_stop();
    });
    const pingpong_result_t r = measure_pair(cores[0], cores[1], GetParam(), 1000000, 1000);
    stopper.join();
    clear_stop();
    EXPECT_FALSE(r.complete);
    EXPECT_LT(r.one_way_ns.size(), 1000000u);
    // The sides still agree on what happened: whole samples only.
    EXPECT_EQ(r.responder_handoffs, r.initiator_handoffs);
    EXPECT_EQ(r.initiator_handoffs % 1001, 0);
}

TEST_P(pingpong, a_chain_hands_each_pair_on_to_the_next)
{
    NEED_TWO_CORES(cores);
    // Every ordered pair of up to four cores: the next pair often reuses a core of this one, in
    // the same role or the other, and a pair can follow itself.
    std::vector<int> chosen = allowed_cores();
    chosen.resize(std::min<size_t>(chosen.size(), 4));
    std::vector<std::pair<int, int>> order;
    for (int a : chosen)
        for (int b : chosen)
            if (a != b)
                order.emplace_back(a, b);
    order.push_back(order.back());
    const pingpong_crew crew = start_crew(chosen);
    int reported = 0;
    const std::vector<pingpong_result_t> r =
        measure_pairs(*crew, order, GetParam(), 20, 50, [&] { ++reported; });
    ASSERT_EQ(r.size(), order.size());
    EXPECT_EQ(reported, static_cast<int>(order.size()));
    for (size_t k = 0; k < r.size(); ++k) {
        EXPECT_TRUE(r[k].complete) << "pair " << k;
        EXPECT_EQ(r[k].one_way_ns.size(), 20u) << "pair " << k;
        EXPECT_EQ(r[k].initiator_handoffs, 21L * 51) << "pair " << k;
        EXPECT_EQ(r[k].responder_handoffs, 21L * 51) << "pair " << k;
    }
}

// Rounds of pairs at once on up to eight cores (rounds of one pair on two or three): every pair
// keeps its samples, the pairs that finished early went on handing over until the last was done,
// and both sides agree on every hand-off; a stop in the middle of a round ends every pair of it on
// a whole sample.
TEST_P(pingpong, the_pairs_of_a_round_measure_at_once_and_stop_together)
{
    NEED_TWO_CORES(two);
    std::vector<int> chosen = allowed_cores();
    chosen.resize(std::min<size_t>(chosen.size(), 8) / 2 * 2);
    std::vector<std::pair<int, int>> first, second;
    for (size_t i = 0; i < chosen.size(); i += 2) {
        first.emplace_back(chosen[i], chosen[i + 1]);
        second.emplace_back(chosen[i + 1], chosen[(i + 2) % chosen.size()]);
    }
    const pingpong_crew crew = start_crew(chosen);
    int reported = 0;
    const std::vector<round_result_t> r =
        measure_rounds(*crew, {first, second}, GetParam(), 20, 50, [&] { ++reported; });
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(reported, static_cast<int>(first.size() + second.size()));
    for (const round_result_t& round : r) {
        EXPECT_GT(round.wall_s, 0);
        for (const pingpong_result_t& p : round.pairs) {
            EXPECT_TRUE(p.complete);
            EXPECT_EQ(p.one_way_ns.size(), 20u);
            EXPECT_EQ(p.initiator_handoffs, (21L + p.filler_samples) * 51);
            EXPECT_EQ(p.responder_handoffs, p.initiator_handoffs);
        }
    }

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        request_stop();
    });
    const std::vector<round_result_t> stopped = measure_rounds(*crew, {first, second}, GetParam(), 1000000, 1000, {});
    stopper.join();
    clear_stop();
    ASSERT_EQ(stopped.size(), 1u) << "the stop ends the run with its round";
    for (const pingpong_result_t& p : stopped.front().pairs) {
        EXPECT_FALSE(p.complete);
        EXPECT_LT(p.one_way_ns.size(), 1000000u);
        EXPECT_EQ(p.responder_handoffs, p.initiator_handoffs);
        EXPECT_EQ(p.initiator_handoffs % 1001, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(modes, pingpong, testing::Values(pingpong_mode_t::cas, pingpong_mode_t::load_store),
                         [](const testing::TestParamInfo<pingpong_mode_t>& p) {
                             return p.param == pingpong_mode_t::cas ? "cas" : "load_store";
                         });

TEST(pingpong_refusals, bad_cores_end_with_a_message_not_a_hang)
{
    NEED_TWO_CORES(cores);
    const int missing = missing_core();
    if (missing < 0)
        GTEST_SKIP() << "every core number below CPU_SETSIZE is possible here";
    struct {
        int initiator, responder;
        const char* says;
    } cases[] = {
        {cores[0], cores[0], "two different cores"},
        {-1, cores[0], "core -1 cannot be pinned"},
        {cores[0], CPU_SETSIZE, "cannot be pinned"},
        // Cores that pass the range check but that the machine does not have: each side fails alone.
        {missing, cores[0], "cannot pin a thread to core"},
        {cores[0], missing, "cannot pin a thread to core"},
    };
    for (const auto& c : cases) {
        try {
            measure_pair(c.initiator, c.responder, pingpong_mode_t::cas, 5, 5);
            ADD_FAILURE() << "cores " << c.initiator << " and " << c.responder << " were accepted";
        } catch (const survey_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    const pingpong_crew crew = start_crew(cores);
    try {
        measure_rounds(*crew, {{{cores[0], cores[1]}, {cores[1], cores[0]}}}, pingpong_mode_t::cas, 5, 5, {});
        ADD_FAILURE() << "a core in two pairs of one round was accepted";
    } catch (const survey_error& e) {
        EXPECT_NE(std::string(e.what()).find("in two pairs of one round"), std::string::npos) << e.what();
    }
    EXPECT_THROW(measure_rounds(*crew, {{}}, pingpong_mode_t::cas, 5, 5, {}), survey_error);
    EXPECT_THROW(measure_pair(cores[0], cores[1], pingpong_mode_t::cas, 0, 5), survey_error);
    EXPECT_THROW(measure_pair(cores[0], cores[1], pingpong_mode_t::load_store, 5, 0), survey_error);
}

}  // namespace

// ---- A pair's one-way figure is half the round trip it timed

namespace {

TEST_P(pingpong, round_trip_reported_as_one_way_breaks_the_sum_of_kept_samples)
{
    NEED_TWO_CORES(cores);
    const int samples = 25, round_trips = 40;
    const pingpong_result_t r = measure_pair(cores[0], cores[1], GetParam(), samples, round_trips);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.one_way_ns.size(), static_cast<size_t>(samples));
    ASSERT_GT(r.timed_s, 0);
    // Each kept figure is its sample's time / round trips / 2, so the figures give back the timed
    // interval: reported round trips would give twice it.
    const double sum_ns = std::accumulate(r.one_way_ns.begin(), r.one_way_ns.end(), 0.0);
    EXPECT_NEAR(sum_ns * 2 * round_trips * 1e-9, r.timed_s, r.timed_s * 1e-9);
}

}  // namespace
