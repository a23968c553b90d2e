// A check by hand of the sharing study's per-thread counters: k threads, each pinned, each
// incrementing its own 8-byte counter (a volatile load, add one, a volatile store) for a fixed
// time, the counters a line each or packed in one line, written as plainly as it can be; then the
// study's own measurement (measure_counters) of the same k on the same cores right after. Rounds
// alternate the two, so that both see the same machine. Prints, per round and layout, both total
// throughputs and slowest threads, and the study's throughput over the hand loop's.
//
//   counters_check CORES [ms] [rounds]     (defaults: 0-6 200 5; threads: 2 and all of CORES)
//
// The study should land within 0.8 to 1.25 of the hand loop.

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
#include "counters.h"
#include "survey_error.h"

namespace {

using clock_type = std::chrono::steady_clock;

alignas(64) std::atomic<bool> go{false};
alignas(64) std::atomic<bool> stop{false};
// Eight counters of one line, and eight on lines of their own.
alignas(64) volatile uint64_t packed[8];
struct alignas(64) own_t {
    volatile uint64_t word = 0;
};
own_t own[64];

struct alignas(64) result_t {
    uint64_t ops = 0;
    double ns = 0;
};

void hand_thread(int core, volatile uint64_t* counter, result_t& r)
{
    if (!survey::pin_self(core).empty()) {
        fprintf(stderr, "counters_check: cannot pin to core %d\n", core);
        exit(1);
    }
    while (!go.load(std::memory_order_acquire))
        __builtin_ia32_pause();
    const clock_type::time_point begin = clock_type::now();
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        *counter = *counter + 1;
        ++n;
    }
    r.ns = std::chrono::duration<double, std::nano>(clock_type::now() - begin).count();
    r.ops = n;
}

struct figures_t {
    double throughput = 0;  // operations per second, all threads
    double slowest_ns = 0;
};

figures_t hand_loop(const std::vector<int>& cores, bool one_line, int ms)
{
    std::vector<result_t> results(cores.size());
    std::vector<std::thread> threads;
    go = false;
    stop = false;
    for (size_t i = 0; i < cores.size(); ++i)
        threads.emplace_back(hand_thread, cores[i], one_line ? &packed[i] : &own[i].word, std::ref(results[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    figures_t f;
    for (const result_t& r : results) {
        f.throughput += static_cast<double>(r.ops) / (r.ns * 1e-9);
        f.slowest_ns = std::max(f.slowest_ns, r.ns / static_cast<double>(r.ops));
    }
    return f;
}

figures_t study_figures(const survey::counters_part_t& part, const char* layout)
{
    for (const survey::counter_point_t& p : part.points)
        if (p.operation == "increment" && p.layout == layout)
            return {*p.throughput_ops.median, *p.slowest_ns.median};
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<int> all = survey::parse_core_list(argc > 1 ? argv[1] : "0-6");
        const int ms = argc > 2 ? std::atoi(argv[2]) : 200;
        const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
        if (all.size() < 2 || all.size() > 8 || ms < 1 || rounds < 1) {
            fprintf(stderr, "usage: counters_check CORES (2 to 8 cores) [ms] [rounds]\n");
            return 2;
        }
        survey::zarnith_settings_t s;
        s.target_ms = ms;
        s.repeats = 1;
        printf("threads layout   round  hand Mop/s  study Mop/s  study/hand  hand slowest ns  study slowest ns\n");
        for (size_t k : {size_t{2}, all.size()}) {
            const std::vector<int> cores(all.begin(), all.begin() + static_cast<long>(k));
            for (int round = 1; round <= rounds; ++round) {
                const figures_t hand_own = hand_loop(cores, false, ms);
                const figures_t hand_packed = hand_loop(cores, true, ms);
                const survey::counters_part_t part =
                    survey::measure_counters(cores, {static_cast<int>(k)}, survey::conditions_t{}, s,
                                             static_cast<uint64_t>(round), true);
                for (const auto& [layout, hand] : {std::pair{"own_line", hand_own}, std::pair{"one_line", hand_packed}}) {
                    const figures_t study = study_figures(part, layout);
                    printf("%7zu %-8s %5d %11.1f %12.1f %11.2f %16.2f %17.2f\n", k, layout, round, hand.throughput / 1e6,
                           study.throughput / 1e6, study.throughput / hand.throughput, hand.slowest_ns,
                           study.slowest_ns);
                }
            }
        }
    } catch (const survey::survey_error& e) {
        fprintf(stderr, "counters_check: %s\n", e.what());
        return 1;
    }
    return 0;
}
