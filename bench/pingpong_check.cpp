// A check by hand of the pairs study's cas figure, alone and with pairs at once: the same
// hand-off written out plainly, so that the survey's serial and concurrent figures can be set
// beside it, back to back.
//
//   pingpong_check [samples] [round_trips] a:b [c:d ...]
//
// Every pair listed runs at the same moment (one pair: alone), two threads pinned to its cores
// handing one line back and forth with a locked compare-and-swap that expects the other side's
// last value; the initiator (the first core) times `samples` samples of `round_trips` round
// trips after one warm-up sample and prints its fastest sample / round trips / 2 in ns.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t ended = ~uint64_t{0};

struct alignas(64) hand_pair_t {
    int a = 0, b = 0;
    std::atomic<uint64_t> line{0};
    alignas(64) double best_ns = 1e300;
};

alignas(64) std::atomic<int> ready{0};
alignas(64) std::atomic<bool> go{false};

void pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
        fprintf(stderr, "pingpong_check: cannot pin to core %d\n", core);
        std::exit(1);
    }
}

void wait_for_go()
{
    ready.fetch_add(1);
    while (!go.load())
        __builtin_ia32_pause();
}

// Waits until the line holds `expect`, then writes expect + 1; false when the run ended.
bool hand_off(std::atomic<uint64_t>& line, uint64_t expect)
{
    for (uint64_t seen = expect; !line.compare_exchange_strong(seen, expect + 1, std::memory_order_relaxed);
         seen = expect)
        if (seen == ended)
            return false;
    return true;
}

void initiator(hand_pair_t& p, int samples, int round_trips)
{
    pin(p.a);
    wait_for_go();
    uint64_t next = 0;
    for (int s = 0; s <= samples; ++s) {
        hand_off(p.line, next);
        next += 2;
        const auto t0 = clock_type::now();
        for (int i = 0; i < round_trips; ++i, next += 2)
            hand_off(p.line, next);
        const auto t1 = clock_type::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / round_trips / 2;
        if (s > 0)
            p.best_ns = std::min(p.best_ns, ns);
    }
    // The responder's answer to the last hand-off, then the end.
    while (p.line.load() != next)
        __builtin_ia32_pause();
    p.line.store(ended);
}

void responder(hand_pair_t& p)
{
    pin(p.b);
    wait_for_go();
    for (uint64_t next = 1; hand_off(p.line, next); next += 2) {
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: pingpong_check samples round_trips a:b [c:d ...]\n");
        return 2;
    }
    const int samples = std::atoi(argv[1]), round_trips = std::atoi(argv[2]);
    std::vector<std::unique_ptr<hand_pair_t>> pairs;
    for (int i = 3; i < argc; ++i) {
        auto p = std::make_unique<hand_pair_t>();
        if (std::sscanf(argv[i], "%d:%d", &p->a, &p->b) != 2 || samples < 1 || round_trips < 1) {
            fprintf(stderr, "pingpong_check: bad argument %s\n", argv[i]);
            return 2;
        }
        pairs.push_back(std::move(p));
    }
    std::vector<std::thread> threads;
    for (auto& p : pairs) {
        threads.emplace_back(responder, std::ref(*p));
        threads.emplace_back(initiator, std::ref(*p), samples, round_trips);
    }
    while (ready.load() != static_cast<int>(threads.size()))
        std::this_thread::yield();
    go.store(true);
    for (auto& t : threads)
        t.join();
    for (const auto& p : pairs)
        printf("%d %d %.3f\n", p->a, p->b, p->best_ns);
    return 0;
}
