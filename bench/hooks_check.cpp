// A check by hand of what each iteration hook costs alone on one core, against the same hooks
// measured through the instrument, so that the hooks study can adopt the way that resolves them.
//
//   hooks_check [core] [pairs]     (defaults: 2 15)
//
// By hand: each hook's work called back to back on one pinned core, in the instrument's sense of a
// call: the barrier hook is one MFENCE, the counter hook one locked add on a shared counter, and
// the lock and spin hooks take their lock on one call and release it on the next, so a lock and
// unlock pair is two calls.
//
// Through the instrument: one reader on the core sweeping a short area (-r 1 -w 0 -m bytes)
// many times, with the hook (-b) and without, each run with the hook right after or before one
// without (the order alternates), `pairs` pairs. The hook is called before and after every sweep,
// so per call it costs (with - without) ns/byte × bytes / 2; hook_cost() turns the pairs into a
// median with quartiles. The procedure is run with a 64-byte sweep (the hooks study's now) and a
// 1-byte one, where the calls are most of the sweep.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hook_cost.h"

namespace {

using clock_type = std::chrono::steady_clock;

alignas(64) int64_t counter_word = 0;
alignas(64) int64_t spin_word = 0;
alignas(64) pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

void pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        fprintf(stderr, "hooks_check: cannot pin to core %d\n", core);
        exit(1);
    }
}

constexpr long calls = 2'000'000;

// ns per call of `calls` calls of `hook`, the best of five (the machine is shared).
template <typename F>
double per_call_ns(F hook)
{
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        const clock_type::time_point t0 = clock_type::now();
        for (long i = 0; i < calls; i += 2) {
            hook(0);
            hook(1);
        }
        const clock_type::time_point t1 = clock_type::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / calls);
    }
    return best;
}

// Like the instrument's spin hook: the first of two calls takes the lock with locked
// compare-and-swaps from 0, the second gives it back with a plain store.
void spin_call(int second)
{
    std::atomic_ref<int64_t> word(spin_word);
    if (second) {
        word.store(0, std::memory_order_release);
        return;
    }
    int64_t expected;
    do {
        expected = 0;
    } while (!word.compare_exchange_strong(expected, 1, std::memory_order_seq_cst));
}

void lock_call(int second)
{
    if (second)
        pthread_mutex_unlock(&mutex);
    else
        pthread_mutex_lock(&mutex);
}

struct hook_t {
    const char* name;  // as -b spells it
    double by_hand;    // ns per call
};

// ns per byte of the reader in one instrument run, from its result line.
double instrument_ns_per_byte(int core, int bytes, long sweeps, const char* hook)
{
    std::string command = std::string(ZARNITH_BINARY) + " -r 1 -w 0 -m " + std::to_string(bytes) + " -X " +
                          std::to_string(sweeps) + " -s " + std::to_string(core) +
                          (hook ? std::string(" -b ") + hook : std::string()) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fprintf(stderr, "hooks_check: cannot run %s\n", command.c_str());
        exit(1);
    }
    char line[256];
    double ns = -1;
    while (fgets(line, sizeof line, pipe) != nullptr) {
        int c;
        char task[16];
        double v;
        if (sscanf(line, "%d %15s %lf", &c, task, &v) == 3 && std::string(task) == "reader")
            ns = v;
    }
    if (pclose(pipe) != 0 || ns < 0) {
        fprintf(stderr, "hooks_check: no result from %s\n", command.c_str());
        exit(1);
    }
    return ns;
}

survey::hook_cost_t through_instrument(int core, int bytes, long sweeps, const char* hook, int pairs)
{
    std::vector<double> with, without;
    for (int p = 0; p < pairs; ++p) {
        if (p % 2 == 0) {
            without.push_back(instrument_ns_per_byte(core, bytes, sweeps, nullptr));
            with.push_back(instrument_ns_per_byte(core, bytes, sweeps, hook));
        } else {
            with.push_back(instrument_ns_per_byte(core, bytes, sweeps, hook));
            without.push_back(instrument_ns_per_byte(core, bytes, sweeps, nullptr));
        }
    }
    return survey::hook_cost(with, without, bytes);
}

}  // namespace

int main(int argc, char** argv)
{
    const int core = argc > 1 ? atoi(argv[1]) : 2;
    const int pairs = argc > 2 ? atoi(argv[2]) : 15;
    if (pairs < 1) {
        fprintf(stderr, "hooks_check: pairs must be at least 1\n");
        return 1;
    }
    pin(core);
    const double fence_lock_or = per_call_ns([](int) { std::atomic_thread_fence(std::memory_order_seq_cst); });
    std::vector<hook_t> hooks = {
        {"barrier", per_call_ns([](int) { __builtin_ia32_mfence(); })},
        {"counter",
         per_call_ns([](int i) { std::atomic_ref<int64_t>(counter_word).fetch_add(i, std::memory_order_seq_cst); })},
        {"spin", per_call_ns(spin_call)},
        {"lock", per_call_ns(lock_call)},
    };
    printf("core %d; by hand, ns per call (best of 5 x %ld calls); std::atomic_thread_fence(seq_cst), a locked or "
           "on the stack here: %.1f\n",
           core, calls, fence_lock_or);
    printf("through the instrument: %d pairs of runs with and without the hook, ns per call as median [quartiles] "
           "(min to max)\n\n",
           pairs);
    // Sweeps per run: a few milliseconds without the hook.
    const struct {
        int bytes;
        long sweeps;
    } sweeps_of[] = {{64, 100'000}, {1, 1'000'000}};
    printf("%-8s %8s", "hook", "by hand");
    for (const auto& s : sweeps_of)
        printf("   %-40s", (std::to_string(s.bytes) + "-byte sweeps x " + std::to_string(s.sweeps)).c_str());
    printf("\n");
    for (const hook_t& h : hooks) {
        printf("%-8s %8.1f", h.name, h.by_hand);
        for (const auto& s : sweeps_of) {
            const survey::hook_cost_t c = through_instrument(core, s.bytes, s.sweeps, h.name, pairs);
            char cell[96];
            snprintf(cell, sizeof cell, "%6.1f [%5.1f, %5.1f] (%5.1f to %5.1f) %4.2fx%s", c.median, c.low, c.high, c.min,
                     c.max, c.median / h.by_hand, c.resolved ? "" : " ?");
            printf("   %-40s", cell);
        }
        printf("\n");
    }
    printf("\nx: the instrument's median over the hand-timed call; ?: the lower quartile is not above zero.\n");
    return 0;
}
