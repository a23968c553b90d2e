// The ping-pong kernel: two threads, pinned to two cores, hand a cache line back and forth, and
// the initiating side times samples of round trips.
//
// cas:        one line; each side spins with a locked compare-and-swap that expects the other
//             side's last value and replaces it with its own.
// load-store: two lines, one per side; each side spins with plain loads on the other's line, then
//             stores to its own.
//
// Each line handed over starts a 128-byte aligned block of its own, so that adjacent-line
// prefetching never couples load-store's two lines.
//
// The initiator's values are odd, the responder's even: every value on a line is one hand-off,
// so the last value a side saw counts the hand-offs that happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace survey {

// The ping-pong handoff of one cache line between two cores.
enum class pingpong_mode_t { cas, load_store };

struct pingpong_result_t {
    std::vector<double> one_way_ns;  // per kept sample: sample time / round trips / 2
    double timed_s = 0;              // the kept samples' timed intervals, summed
    bool complete = true;            // false when a stop request (runner.h) ended it between samples
    // Untimed samples made after the kept ones while other pairs of a round still measured
    // (measure_rounds), so that every pair's kept samples ran with all of the round at work.
    long filler_samples = 0;
    // Hand-offs each side made, read back from the values on the line(s). With `samples` kept
    // samples each is (samples + 1 + filler_samples) × (round trips + 1): a warm-up sample is
    // measured and thrown away, and every sample starts with one untimed hand-off that lines the
    // two sides up.
    long initiator_handoffs = 0;
    long responder_handoffs = 0;
};

// A thread pinned to each of a set of cores, asleep until it takes a side in a pair. Starting and
// pinning threads costs far more than a sample, so a study pins once and measures every pair with
// the same threads.
struct pingpong_crew_t;
struct pingpong_crew_end_t {
    void operator()(pingpong_crew_t* crew) const;  // wakes, ends and joins every thread
};
using pingpong_crew = std::unique_ptr<pingpong_crew_t, pingpong_crew_end_t>;

// Starts and pins one thread per core. Throws survey_error naming the first core that cannot be
// pinned, or when threads cannot be started; no thread is left running then.
pingpong_crew start_crew(const std::vector<int>& cores);

// Measures the pairs of `order` (initiator, responder) one after another, each `samples` samples
// of `round_trips` round trips between the crew's threads on its two cores. The pairs run as a
// chain through the crew, each pair's initiator starting the next and waking its threads shortly
// before, so that no time is lost waiting for sleeping cores; waking and hand-over are not timed.
// Calls `pair_done` on the calling thread once for every pair finished, for a progress line.
// Checks stop_requested() before every sample: a stop ends the chain, and the last result is then
// marked incomplete. Returns one result per pair started. Never hangs: a partner that does not
// take its side within 10 seconds ends the chain. Throws survey_error for cores outside the crew,
// equal cores, counts below one, or a partner that did not show up. One caller at a time.
std::vector<pingpong_result_t> measure_pairs(pingpong_crew_t& crew, const std::vector<std::pair<int, int>>& order,
                                             pingpong_mode_t mode, int samples, int round_trips,
                                             const std::function<void()>& pair_done);

// One round of measure_rounds: a result per pair, in the round's order, and the wall time from
// handing out its jobs to the end of its last pair.
struct round_result_t {
    std::vector<pingpong_result_t> pairs;
    double wall_s = 0;
};

// Measures `rounds` one after another, the pairs of a round all at once: no core may be in two
// pairs of one round. Each pair makes `samples` samples of `round_trips` round trips as
// measure_pairs does; the pairs of a round start their samples together, once every thread of the
// round has taken its side, and stop together: a pair done with its samples goes on handing the
// line over, untimed, until the last pair of the round is done. The round's last pair hands out
// the next round. A stop request ends every pair of the round before its next sample and ends the
// run; the round's results are then marked incomplete. Returns one result per round started.
// Calls `pair_done` on the calling thread once for every pair finished. Never hangs (as
// measure_pairs); throws survey_error as measure_pairs does and for a core twice in one round.
std::vector<round_result_t> measure_rounds(pingpong_crew_t& crew,
                                           const std::vector<std::vector<std::pair<int, int>>>& rounds,
                                           pingpong_mode_t mode, int samples, int round_trips,
                                           const std::function<void()>& pair_done);

// One pair with the crew.
pingpong_result_t measure_pair(pingpong_crew_t& crew, int initiator, int responder, pingpong_mode_t mode, int samples,
                               int round_trips);

// What runs beside one pair while it measures, for a study of other threads' traffic: `begin` is
// called on the calling thread once the pair's lines are in place and before its warm-up sample,
// with the neighbour line and the pair's line beside it: the line the responder writes (cas: the
// one line; load-store: the responder's own) and `neighbour`, the other 64-byte line of the same
// 128-byte aligned block, which nothing of the measurement touches and which shares no line with
// the pair's bookkeeping. `end` is called once the pair is done, before its lines are freed. Either
// may be empty. What `begin` throws ends the call before the pair starts; `end` must not throw.
struct beside_pair_t {
    std::function<void(uint64_t* neighbour, const uint64_t* pair_line)> begin;
    std::function<void()> end;
};

// One pair with the crew, with `beside` around it.
pingpong_result_t measure_pair_beside(pingpong_crew_t& crew, int initiator, int responder, pingpong_mode_t mode,
                                      int samples, int round_trips, const beside_pair_t& beside);

// The same with a crew of just these two cores, started and ended around the measurement.
pingpong_result_t measure_pair(int initiator, int responder, pingpong_mode_t mode, int samples, int round_trips);

// "cas" or "load-store", as the command line and the study JSON spell them.
const char* mode_name(pingpong_mode_t mode);

}  // namespace survey
