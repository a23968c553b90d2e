// Every figure of the survey's fixed-time kernels beside a loop written by hand: each per-thread
// counters point (own_line, one_line, one_word x increment, locked_add, store x thread counts)
// and each contention operation (atomic_add_line, cas_line, writer, writer_global_data on 1 byte
// and 4 KiB x writer counts), on the same cores, the two run back to back and their order
// alternated round by round. The hand loop does the operation on the same words or bytes, 64 at a
// time between looks at a stop flag, and counts; its throughput is the sum of each thread's
// operations over its own run. Prints per point the medians of both throughputs and the survey's
// over the hand loop's (median and range over the rounds); every ratio should lie within 0.9 to
// 1.1. One-cycle loops move by a tenth with their layout: the hand loops are built with loops on
// 32-byte blocks as the survey's kernels are, and each is a function of its own (inside a larger
// one GCC split the stop test off the chunk, and stores to the global byte ran 15% slower).
//
// First, on one thread, what the survey's loop costs beyond its operation: its ns per operation
// over that of the hand loop that runs as many operations in the same chunks of 64 without
// looking at any flag, per operation; it should be below 1.01.
//
//   frame_check [CORES] [ms] [rounds] [WORD]   (defaults: up to 7 of the allowed cores, 100, 5;
//                                               WORD: only the points whose name holds it)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cores.h"
#include "counters.h"
#include "steady.h"
#include "survey_error.h"

namespace {

using clock_type = std::chrono::steady_clock;
using survey::counter_layout_t;
using survey::counter_op_t;
using survey::steady_op_t;

alignas(64) std::atomic<bool> go{false};
alignas(64) std::atomic<uint64_t> stop{0};
alignas(64) uint8_t global_byte[64];

struct alignas(64) result_t {
    uint64_t ops = 0;
    double ns = 0;
};

// The hand loop: 64 operations between looks at the stop flag, counting; `body(n, c)` does
// operation c of the chunk that follows n operations. With `counted` set it looks at no flag: it
// runs that many operations, in the same chunks, which shows what the looks cost. Each form is a
// function of its own, so that the one does not change how the other is laid out.
template <typename Body>
[[gnu::noinline]] uint64_t until_stopped(Body body)
{
    constexpr int chunk = 64;
    uint64_t n = 0;
    while (stop.load(std::memory_order_relaxed) == 0) {
        for (int c = 0; c < chunk; ++c)
            body(n, c);
        n += chunk;
    }
    return n;
}

template <typename Body>
[[gnu::noinline]] uint64_t without_looks(uint64_t counted, Body body)
{
    constexpr int chunk = 64;
    uint64_t n = 0;
    for (; n < counted; n += chunk)
        for (int c = 0; c < chunk; ++c)
            body(n, c);
    return n;
}

template <typename Body>
void hand_loop(result_t& r, uint64_t counted, Body body)
{
    while (!go.load(std::memory_order_acquire))
        __builtin_ia32_pause();
    const clock_type::time_point begin = clock_type::now();
    r.ops = counted > 0 ? without_looks(counted, body) : until_stopped(body);
    r.ns = std::chrono::duration<double, std::nano>(clock_type::now() - begin).count();
}

inline uint8_t* line_of(uint8_t* a)
{
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(a) & ~uintptr_t{63});
}

// One thread's hand loop of the counters operation on `word`.
void counter_by_hand(counter_op_t op, uint8_t* word, uint64_t counted, result_t& r)
{
    volatile uint64_t* w = reinterpret_cast<volatile uint64_t*>(word);
    uint64_t* a = reinterpret_cast<uint64_t*>(word);
    switch (op) {
    case counter_op_t::increment:
        return hand_loop(r, counted, [w](uint64_t, int) __attribute__((always_inline)) { *w = *w + 1; });
    case counter_op_t::locked_add:
        return hand_loop(r, counted, [a](uint64_t, int) __attribute__((always_inline)) {
            __atomic_fetch_add(a, 1, __ATOMIC_SEQ_CST);
        });
    case counter_op_t::store:
        return hand_loop(r, counted, [w](uint64_t n, int c) __attribute__((always_inline)) {
            *w = n + static_cast<uint64_t>(c) + 1;
        });
    }
}

// One thread's hand loop of the contention operation on the area, walking it byte by byte (the
// loop owns its index, so that it stays in a register).
void steady_by_hand(steady_op_t op, uint8_t* area, size_t size, uint64_t counted, result_t& r)
{
    switch (op) {
    case steady_op_t::atomic_add_line:
        return hand_loop(r, counted, [area, size, i = size_t{0}](uint64_t, int) mutable __attribute__((always_inline)) {
            __atomic_fetch_add(line_of(area + i), 1, __ATOMIC_SEQ_CST);
            if (++i == size)
                i = 0;
        });
    case steady_op_t::cas_line:
        return hand_loop(r, counted, [area, size, i = size_t{0}](uint64_t, int) mutable __attribute__((always_inline)) {
            uint8_t* a = line_of(area + i);
            uint8_t x;
            do {
                x = __atomic_load_n(a, __ATOMIC_RELAXED);
            } while (!__atomic_compare_exchange_n(a, &x, static_cast<uint8_t>(x + 1), false, __ATOMIC_SEQ_CST,
                                                  __ATOMIC_SEQ_CST));
            if (++i == size)
                i = 0;
        });
    case steady_op_t::writer:
        return hand_loop(r, counted, [area, size, i = size_t{0}](uint64_t, int c) mutable __attribute__((always_inline)) {
            *static_cast<volatile uint8_t*>(area + i) = static_cast<uint8_t>(c);
            if (++i == size)
                i = 0;
        });
    case steady_op_t::writer_global_data:
        return hand_loop(r, counted, [](uint64_t, int c) __attribute__((always_inline)) {
            __atomic_store_n(&global_byte[0], static_cast<uint8_t>(c), __ATOMIC_RELAXED);
        });
    }
}

// Runs thread i of `cores` on `run(i, result)` for `ms`; the sum of the threads' rates.
double by_hand(const std::vector<int>& cores, int ms, const std::function<void(size_t, result_t&)>& run)
{
    std::vector<result_t> results(cores.size());
    std::vector<std::thread> threads;
    go = false;
    stop = 0;
    for (size_t i = 0; i < cores.size(); ++i)
        threads.emplace_back([&, i] {
            if (const std::string e = survey::pin_self(cores[i]); !e.empty()) {
                fprintf(stderr, "frame_check: %s\n", e.c_str());
                exit(1);
            }
            run(i, results[i]);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time to pin
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = 1;
    for (std::thread& t : threads)
        t.join();
    double rate = 0;
    for (const result_t& r : results)
        rate += static_cast<double>(r.ops) / (r.ns * 1e-9);
    return rate;
}

// An area of whole 128-byte blocks, zeroed, as the survey's: the processor fetches lines in
// aligned pairs, and the line a pair shares with a contended one changes how it contends.
struct area_t {
    std::vector<uint8_t> bytes;
    uint8_t* start;
    explicit area_t(size_t size) : bytes(size + 256, 0)
    {
        start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes.data()) + 127) & ~uintptr_t{127});
    }
};

// One point: how to run it by hand with a chunk of 64 or of 2^20, and by the survey.
struct point_t {
    std::string name;
    std::vector<int> cores;
    // Operations per second; with `counted`, of that many operations without looking at a flag.
    std::function<double(int ms, uint64_t counted)> hand;
    std::function<double(int ms)> survey;
};

point_t counters_point(counter_layout_t layout, counter_op_t op, const std::vector<int>& cores)
{
    point_t p;
    p.name = std::string("counters ") + survey::counter_op_name(op) + " " + survey::counter_layout_name(layout);
    p.cores = cores;
    p.hand = [=](int ms, uint64_t counted) {
        area_t area(survey::counter_offset(layout, cores.size()) + 64);
        return by_hand(cores, ms, [&](size_t i, result_t& r) {
            counter_by_hand(op, area.start + survey::counter_offset(layout, i), counted, r);
        });
    };
    p.survey = [=](int ms) {
        survey::counters_settings_t s;
        s.cores = cores;
        s.layout = layout;
        s.op = op;
        s.target = std::chrono::milliseconds(ms);
        return survey::run_counters(s).run.throughput_ops;
    };
    return p;
}

point_t contention_point(steady_op_t op, size_t size, const std::vector<int>& cores)
{
    point_t p;
    p.name = std::string("contention ") + survey::steady_op_name(op) + " " + std::to_string(size) + " B";
    p.cores = cores;
    p.hand = [=](int ms, uint64_t counted) {
        area_t area(size);
        return by_hand(cores, ms, [&](size_t, result_t& r) { steady_by_hand(op, area.start, size, counted, r); });
    };
    p.survey = [=](int ms) {
        survey::steady_settings_t s;
        s.cores = cores;
        s.op = op;
        s.size = size;
        s.target = std::chrono::milliseconds(ms);
        return survey::run_steady(s).throughput_ops;
    };
    return p;
}

struct spread_t {
    double median, min, max;
};

spread_t spread_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

const char* only = "";

// Both ways of `p`, back to back, the order alternated; the survey's over the hand loop's.
void compare(const point_t& p, int ms, int rounds, bool rare_looks)
{
    if (p.name.find(only) == std::string::npos)
        return;
    std::vector<double> hand, mine, ratio;
    for (int r = 0; r < rounds; ++r) {
        double h, s;
        // As many operations as the survey's run does in `ms`, at the last rate seen.
        const auto counted = [&] {
            const double rate = mine.empty() ? p.survey(ms) : mine.back();
            return rare_looks ? static_cast<uint64_t>(rate * ms * 1e-3) / 64 * 64 + 64 : 0;
        };
        if (r % 2 == 0) {
            h = p.hand(ms, counted());
            s = p.survey(ms);
        } else {
            s = p.survey(ms);
            h = p.hand(ms, counted());
        }
        hand.push_back(h);
        mine.push_back(s);
        ratio.push_back(s / h);
    }
    const spread_t q = spread_of(ratio);
    if (rare_looks)
        printf("%-36s  %11.3f ns  %9.3f ns  %6.3f (%.3f-%.3f)\n", p.name.c_str(), 1e9 / spread_of(hand).median,
               1e9 / spread_of(mine).median, 1 / q.median, 1 / q.max, 1 / q.min);
    else
        printf("%-36s %2zu  %11.1f  %11.1f  %6.3f (%.3f-%.3f)%s\n", p.name.c_str(), p.cores.size(),
               spread_of(hand).median / 1e6, spread_of(mine).median / 1e6, q.median, q.min, q.max,
               q.median < 0.9 || q.median > 1.1 ? "  OUT" : "");
    fflush(stdout);
}

const counter_layout_t layouts[] = {counter_layout_t::own_line, counter_layout_t::one_line, counter_layout_t::one_word};
const counter_op_t counter_ops[] = {counter_op_t::increment, counter_op_t::locked_add, counter_op_t::store};
const steady_op_t steady_ops[] = {steady_op_t::atomic_add_line, steady_op_t::cas_line, steady_op_t::writer,
                                  steady_op_t::writer_global_data};

}  // namespace

int main(int argc, char** argv)
{
    try {
        std::vector<int> cores = argc > 1 ? survey::parse_core_list(argv[1]) : survey::allowed_cores();
        if (argc <= 1 && cores.size() > 7)
            cores.resize(7);
        const int ms = argc > 2 ? std::atoi(argv[2]) : 100;
        const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
        only = argc > 4 ? argv[4] : "";
        if (cores.size() < 2 || ms < 1 || rounds < 1) {
            fprintf(stderr, "usage: frame_check [CORES (at least 2)] [ms] [rounds]\n");
            return 2;
        }
        const auto first = [&](int k) { return std::vector<int>(cores.begin(), cores.begin() + k); };

        printf("What the survey's loop costs beyond its operation, one thread on core %d, %d rounds of %d ms\n",
               cores[0], rounds, ms);
        printf("%-36s  %14s  %12s  %s\n", "operation", "hand, no looks", "survey", "survey/hand (range)");
        for (counter_op_t op : counter_ops)
            compare(counters_point(counter_layout_t::own_line, op, first(1)), ms, rounds, true);
        for (steady_op_t op : steady_ops)
            compare(contention_point(op, 1, first(1)), ms, rounds, true);

        printf("\nThe survey beside the hand loop on cores %s, %d rounds of %d ms each way\n",
               survey::format_core_list(cores).c_str(), rounds, ms);
        printf("%-36s %2s  %11s  %11s  %s\n", "point", "k", "hand Mop/s", "survey Mop/s", "survey/hand (range)");
        for (int k : survey::counter_thread_counts(static_cast<int>(cores.size())))
            for (counter_op_t op : counter_ops)
                for (counter_layout_t layout : layouts)
                    compare(counters_point(layout, op, first(k)), ms, rounds, false);
        std::vector<int> writers = {1};
        for (int k : survey::counter_thread_counts(static_cast<int>(cores.size())))
            writers.push_back(k);
        for (steady_op_t op : steady_ops)
            for (size_t size : {size_t{1}, size_t{4096}})
                for (int k : writers)
                    compare(contention_point(op, size, first(k)), ms, rounds, false);
    } catch (const survey::survey_error& e) {
        fprintf(stderr, "frame_check: %s\n", e.what());
        return 1;
    }
    return 0;
}
