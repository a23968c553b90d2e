// A check by hand of what `place` verifies with: the pair's ping-pong in load-store mode and the
// group's compare-and-swap on one line, each written as plainly as it can be, run back to back
// with the survey's measure_pair and run_steady (cas_line) on the same cores; rounds alternate the
// two, so that both see the same machine. Prints each round and the medians with their ranges.
//
//   place_check PAIR GROUP [rounds]      e.g. place_check 1,3 0-3 7
//
// The survey's figure should lie within the hand loop's range, or the two ranges overlap.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cores.h"
#include "pingpong.h"
#include "steady.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int samples = 100, round_trips = 100;

struct alignas(64) line_t {
    std::atomic<uint64_t> value{0};
};
line_t ping, pong, hot;
alignas(64) std::atomic<bool> stop{false};
alignas(64) std::atomic<int> ready{0};

void pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        fprintf(stderr, "place_check: cannot pin to core %d\n", core);
        exit(1);
    }
}

// The fastest one-way figure of `samples` samples of `round_trips` round trips: the initiator
// stores odd values to its line and waits for them on the other's, the responder answers each.
double hand_pair(int a, int b)
{
    ping.value = 0;
    pong.value = 0;
    const uint64_t total = uint64_t(samples + 1) * round_trips;
    std::thread responder([&] {
        pin(b);
        for (uint64_t i = 1; i <= total; ++i) {
            while (ping.value.load(std::memory_order_relaxed) != 2 * i - 1)
                ;
            pong.value.store(2 * i, std::memory_order_relaxed);
        }
    });
    pin(a);
    double best = 1e30;
    uint64_t v = 0;
    for (int s = 0; s <= samples; ++s) {
        const auto start = clock_type::now();
        for (int r = 0; r < round_trips; ++r) {
            ++v;
            ping.value.store(2 * v - 1, std::memory_order_relaxed);
            while (pong.value.load(std::memory_order_relaxed) != 2 * v)
                ;
        }
        const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
        if (s > 0)  // the first is a warm-up, as the kernel's
            best = std::min(best, ns / round_trips / 2);
    }
    responder.join();
    return best;
}

// ns per successful compare-and-swap of all threads together on one line, for `ms`.
double hand_group(const std::vector<int>& cores, int ms)
{
    stop = false;
    ready = 0;
    std::vector<uint64_t> ops(cores.size() * 8, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cores.size(); ++i)
        threads.emplace_back([&, i] {
            pin(cores[i]);
            ready.fetch_add(1);
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                uint64_t v = hot.value.load(std::memory_order_relaxed);
                if (hot.value.compare_exchange_strong(v, v + 1, std::memory_order_relaxed))
                    ++n;
            }
            ops[i * 8] = n;
        });
    while (ready.load() < int(cores.size()))
        ;
    const auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = true;
    const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
    uint64_t all = 0;
    for (size_t i = 0; i < cores.size(); ++i) {
        threads[i].join();
        all += ops[i * 8];
    }
    return ns / double(all);
}

double survey_pair(int a, int b)
{
    const survey::pingpong_result_t r = survey::measure_pair(a, b, survey::pingpong_mode_t::load_store, samples, round_trips);
    return *std::min_element(r.one_way_ns.begin(), r.one_way_ns.end());
}

double survey_group(const std::vector<int>& cores, int ms)
{
    survey::steady_settings_t s;
    s.cores = cores;
    s.op = survey::steady_op_t::cas_line;
    s.target = std::chrono::milliseconds(ms);
    const survey::steady_run_t r = survey::run_steady(s);
    return r.window_ns / double(r.window_ops);
}

void report(const char* what, std::vector<double> hand, std::vector<double> kernel)
{
    std::sort(hand.begin(), hand.end());
    std::sort(kernel.begin(), kernel.end());
    printf("%s: by hand %.1f ns [%.1f, %.1f], survey %.1f ns [%.1f, %.1f], survey/hand %.2f\n", what,
           hand[hand.size() / 2], hand.front(), hand.back(), kernel[kernel.size() / 2], kernel.front(), kernel.back(),
           kernel[kernel.size() / 2] / hand[hand.size() / 2]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: place_check PAIR GROUP [rounds], e.g. place_check 1,3 0-3 7\n");
        return 2;
    }
    const std::vector<int> pair = survey::parse_core_list(argv[1]);
    const std::vector<int> group = survey::parse_core_list(argv[2]);
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    if (pair.size() != 2 || group.size() < 2) {
        fprintf(stderr, "place_check: PAIR is two cores, GROUP at least two\n");
        return 2;
    }
    std::vector<double> hand_p, survey_p, hand_g, survey_g;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first.
        const bool hand_first = round % 2 == 0;
        for (int step = 0; step < 2; ++step) {
            if ((step == 0) == hand_first) {
                hand_p.push_back(hand_pair(pair[0], pair[1]));
                hand_g.push_back(hand_group(group, 50));
            } else {
                survey_p.push_back(survey_pair(pair[0], pair[1]));
                survey_g.push_back(survey_group(group, 50));
            }
        }
        printf("round %d: pair by hand %.1f, survey %.1f; group by hand %.1f, survey %.1f ns\n", round + 1,
               hand_p.back(), survey_p.back(), hand_g.back(), survey_g.back());
    }
    report("pair, load-store one-way", hand_p, survey_p);
    report("group, cas on one line per operation", hand_g, survey_g);
    return 0;
}
