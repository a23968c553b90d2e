// A check by hand of the steady kernel: writers doing locked adds on one line for a fixed time,
// all running at once, written as plainly as it can be, then run_steady with atomic_add_line on
// the same cores right after; rounds alternate the two, so that both see the same machine. Prints
// each round's throughputs, their ratio and both shares of time in which all writers ran; and,
// for comparison, the instrument's run of as many writers (-r 0 -w n -a -l -m 1) with about as
// many operations per thread, read both as the contention study reads it now (the sum of each
// thread's own rate) and as all operations over the elapsed time, with its overlap.
//
//   contention_check [first core] [writers] [ms] [rounds]     (defaults: 1 8 200 7)
//   contention_check CORE,CORE,... [ms] [rounds]              (the cores a study chose, e.g. near or far;
//                                                              no instrument run: it takes a first core)
//
// The steady kernel should land within 0.8 to 1.25 of the hand-written loop, with all writers
// running for at least 90% of its window.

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

#include "other_work.h"
#include "steady.h"

namespace {

using clock_type = std::chrono::steady_clock;

alignas(64) std::atomic<uint8_t> hot_byte{0};
alignas(64) std::atomic<bool> go{false};
alignas(64) std::atomic<bool> stop{false};

struct alignas(64) writer_result_t {
    uint64_t ops = 0;
    clock_type::time_point begin, end;
};

void pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        fprintf(stderr, "contention_check: cannot pin to core %d\n", core);
        exit(1);
    }
}

void hand_writer(int core, writer_result_t& r)
{
    pin(core);
    while (!go.load(std::memory_order_acquire))
        __builtin_ia32_pause();
    r.begin = clock_type::now();
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        hot_byte.fetch_add(1, std::memory_order_seq_cst);
        ++n;
    }
    r.end = clock_type::now();
    r.ops = n;
}

struct hand_figures_t {
    double throughput;   // all operations over the time from the first start to the last end
    double all_running;  // latest start to earliest end, over that time
};

hand_figures_t run_by_hand(const std::vector<int>& cores, int ms)
{
    std::vector<writer_result_t> results(cores.size());
    std::vector<std::thread> threads;
    go = false;
    stop = false;
    for (size_t i = 0; i < cores.size(); ++i)
        threads.emplace_back(hand_writer, cores[i], std::ref(results[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // time to pin
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    clock_type::time_point first = results[0].begin, latest = results[0].begin;
    clock_type::time_point earliest = results[0].end, last = results[0].end;
    uint64_t ops = 0;
    for (const writer_result_t& r : results) {
        first = std::min(first, r.begin);
        latest = std::max(latest, r.begin);
        earliest = std::min(earliest, r.end);
        last = std::max(last, r.end);
        ops += r.ops;
    }
    const double span = std::chrono::duration<double>(last - first).count();
    const double overlap = std::chrono::duration<double>(earliest - latest).count();
    return {static_cast<double>(ops) / span, std::max(0.0, overlap / span)};
}

struct instrument_figures_t {
    double sum_of_rates;  // the contention study's throughput now
    double throughput;    // all operations over the first begin to the last end
    double all_running;   // latest begin to earliest end, over that time
};

// One instrument run; its result lines are "core writer ns/op begin end".
instrument_figures_t run_instrument(int first, int writers, long sweeps)
{
    const std::string command = std::string(ZARNITH_BINARY) + " -r 0 -w " + std::to_string(writers) +
                                " -a -l -m 1 -s " + std::to_string(first) + " -X " + std::to_string(sweeps) +
                                " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fprintf(stderr, "contention_check: cannot run %s\n", command.c_str());
        exit(1);
    }
    instrument_figures_t f{0, 0, 0};
    double first_begin = 1e300, latest_begin = 0, earliest_end = 1e300, last_end = 0;
    int seen = 0;
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        int core;
        char task[16];
        double ns, begin, end;
        if (sscanf(line, "%d %15s %lf %lf %lf", &core, task, &ns, &begin, &end) != 5 || std::string(task) != "writer")
            continue;
        ++seen;
        f.sum_of_rates += 1e9 / ns;
        first_begin = std::min(first_begin, begin);
        latest_begin = std::max(latest_begin, begin);
        earliest_end = std::min(earliest_end, end);
        last_end = std::max(last_end, end);
    }
    if (pclose(pipe) != 0 || seen != writers) {
        fprintf(stderr, "contention_check: no result from %s\n", command.c_str());
        exit(1);
    }
    const double span = last_end - first_begin;
    f.throughput = static_cast<double>(writers) * static_cast<double>(sweeps) / (span * 1e-9);
    f.all_running = std::max(0.0, (earliest_end - latest_begin) / span);
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // A list of cores checks the very cores a study's near or far point ran on.
    const bool listed = argc > 1 && std::string(argv[1]).find(',') != std::string::npos;
    std::vector<int> cores;
    if (listed)
        for (const char* p = argv[1]; *p; p += *p == ',')
            cores.push_back(static_cast<int>(strtol(p, const_cast<char**>(&p), 10)));
    const int shift = listed ? 1 : 0;
    const int first = listed ? cores.front() : argc > 1 ? atoi(argv[1]) : 1;
    const int writers = listed ? static_cast<int>(cores.size()) : argc > 2 ? atoi(argv[2]) : 8;
    const int ms = argc > 3 - shift ? atoi(argv[3 - shift]) : 200;
    const int rounds = argc > 4 - shift ? atoi(argv[4 - shift]) : 7;
    if (writers < 1 || ms < 1 || rounds < 1) {
        fprintf(stderr, "contention_check: writers, ms and rounds must be at least 1\n");
        return 1;
    }
    for (int i = 0; !listed && i < writers; ++i)
        cores.push_back(first + i);
    printf("%d writers, locked adds on one line, cores %s, %d ms per run\n", writers,
           listed ? argv[1] : (std::to_string(first) + "-" + std::to_string(cores.back())).c_str(), ms);
    printf("round  by hand Mop/s  all ran  steady Mop/s  all_running  fairness  steady/hand"
           "  | instrument: sum of rates  ops/elapsed  all ran  sum/hand\n");
    std::vector<double> ratios, hand_rates, steady_rates, runnings, instrument_ratios;
    const std::vector<survey::other_work_t> before = survey::sample_other_work(cores);
    for (int r = 0; r < rounds; ++r) {
        const hand_figures_t hand = run_by_hand(cores, ms);
        survey::steady_settings_t s;
        s.cores = cores;
        s.op = survey::steady_op_t::atomic_add_line;
        s.size = 1;
        s.target = std::chrono::milliseconds(ms);
        const survey::steady_run_t steady = survey::run_steady(s);
        const double ratio = steady.throughput_ops / hand.throughput;
        const long sweeps = static_cast<long>(hand.throughput * ms * 1e-3 / writers);
        const instrument_figures_t inst = listed ? instrument_figures_t{} : run_instrument(first, writers, sweeps);
        printf("%5d  %13.2f  %7.3f  %12.2f  %11.3f  %8.3f  %11.3f  | %24.2f  %11.2f  %7.3f  %8.3f\n", r + 1,
               hand.throughput / 1e6, hand.all_running, steady.throughput_ops / 1e6, steady.all_running, steady.fairness,
               ratio, inst.sum_of_rates / 1e6, inst.throughput / 1e6, inst.all_running, inst.sum_of_rates / hand.throughput);
        instrument_ratios.push_back(inst.sum_of_rates / hand.throughput);
        ratios.push_back(ratio);
        hand_rates.push_back(hand.throughput);
        steady_rates.push_back(steady.throughput_ops);
        runnings.push_back(steady.all_running);
    }
    printf("median %13.2f  %7s  %12.2f  %11.3f  %8s  %11.3f  (steady/hand %.3f to %.3f; instrument sum/hand median %.3f)\n",
           median(hand_rates) / 1e6, "", median(steady_rates) / 1e6, median(runnings), "", median(ratios),
           *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
           median(instrument_ratios));
    // Rounds where all_running fell short are explained by other work on the cores, if any.
    const std::vector<survey::other_work_t> work = survey::larger_of(before, survey::sample_other_work(cores));
    printf("other work on the cores, larger of before and after:");
    for (const survey::other_work_t& w : work)
        printf(" %d:%.2f", w.core, w.share.value_or(-1));
    printf("\n");
    return 0;
}
