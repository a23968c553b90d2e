// A check by hand of the loaded study's figures: a load-store ping-pong written out plainly, alone
// and beside threads that stream memory, so that the study's points can be set beside it, back to
// back.
//
//   loaded_check samples round_trips rounds a:b stream_cores bytes_per_thread
//
// stream_cores is a comma list ("2,3,4") or "none". Each round measures the pair alone, then with
// one thread pinned to each stream core reading and writing back the first word of every 64-byte
// line of its own `bytes_per_thread` area in turn, started before the pair's warm-up sample and
// stopped after its last. The pair: the initiator (core a) and the responder (core b) each spin
// with plain loads on the other's line until it holds the value awaited, then store the next
// value to their own line. A round's figure is the median over `samples` samples (after one
// warm-up) of sample time / round trips / 2. Prints, for alone and loaded, every round's figure
// and their median, and the stream threads' bytes per second over the loaded samples.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t ended = ~uint64_t{0};

// Each side's line starts a 128-byte block of its own, as the survey lays them out, so that an
// adjacent-line prefetch of one never brings the other.
struct alignas(128) line_t {
    std::atomic<uint64_t> v{0};
};

struct pair_lines_t {
    line_t mine[2];  // [0] the initiator's, [1] the responder's
};

struct alignas(64) stream_count_t {
    std::atomic<uint64_t> bytes{0};
};

alignas(64) std::atomic<bool> stop_streams{false};
alignas(64) std::atomic<int> streams_running{0};

void pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
        fprintf(stderr, "loaded_check: cannot pin to core %d\n", core);
        std::exit(1);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void stream(int core, size_t bytes, stream_count_t& count)
{
    pin(core);
    const size_t lines = bytes / 64;
    std::vector<uint64_t> area(lines * 8, 0);
    volatile uint64_t* a = area.data();
    streams_running.fetch_add(1);
    uint64_t done = 0;
    for (size_t i = 0; !stop_streams.load(std::memory_order_relaxed);) {
        size_t k = 0;
        for (; k < 1024 && i < lines; ++k, ++i)
            a[i * 8] = a[i * 8] + 1;
        done += k * 64;
        if (i == lines)
            i = 0;
        count.bytes.store(done, std::memory_order_relaxed);
    }
}

void responder(int core, pair_lines_t& p)
{
    pin(core);
    for (uint64_t next = 0;; next += 2) {
        uint64_t seen;
        while ((seen = p.mine[0].v.load(std::memory_order_relaxed)) != next)
            if (seen == ended)
                return;
        p.mine[1].v.store(next + 1, std::memory_order_relaxed);
    }
}

// One pair run: its per-sample one-way figures.
std::vector<double> ping_pong(int a, int b, int samples, int round_trips)
{
    pair_lines_t p;
    p.mine[0].v.store(ended - 1);  // nothing the responder waits for yet
    std::thread r(responder, b, std::ref(p));
    pin(a);
    std::vector<double> out;
    uint64_t next = 0;
    const auto hand = [&] {
        p.mine[0].v.store(next, std::memory_order_relaxed);
        while (p.mine[1].v.load(std::memory_order_relaxed) != next + 1)
            ;
        next += 2;
    };
    for (int s = 0; s <= samples; ++s) {
        hand();
        const auto t0 = clock_type::now();
        for (int i = 0; i < round_trips; ++i)
            hand();
        const auto t1 = clock_type::now();
        if (s > 0)
            out.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / round_trips / 2);
    }
    p.mine[0].v.store(ended);
    r.join();
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: loaded_check samples round_trips rounds a:b stream_cores bytes_per_thread\n");
        return 2;
    }
    const int samples = std::atoi(argv[1]), round_trips = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    int a = 0, b = 0;
    if (std::sscanf(argv[4], "%d:%d", &a, &b) != 2 || samples < 1 || round_trips < 1 || rounds < 1) {
        fprintf(stderr, "loaded_check: bad arguments\n");
        return 2;
    }
    std::vector<int> cores;
    if (std::strcmp(argv[5], "none") != 0)
        for (char* c = std::strtok(argv[5], ","); c != nullptr; c = std::strtok(nullptr, ","))
            cores.push_back(std::atoi(c));
    const size_t bytes = std::strtoull(argv[6], nullptr, 10);
    std::vector<double> alone, loaded, rates;
    for (int round = 0; round < rounds; ++round) {
        alone.push_back(median(ping_pong(a, b, samples, round_trips)));
        if (cores.empty())
            continue;
        stop_streams.store(false);
        streams_running.store(0);
        std::vector<std::unique_ptr<stream_count_t>> counts;
        std::vector<std::thread> threads;
        for (int c : cores) {
            counts.push_back(std::make_unique<stream_count_t>());
            threads.emplace_back(stream, c, bytes, std::ref(*counts.back()));
        }
        while (streams_running.load() != int(cores.size()))
            std::this_thread::yield();
        uint64_t before = 0, after = 0;
        for (auto& c : counts)
            before += c->bytes.load();
        const auto t0 = clock_type::now();
        loaded.push_back(median(ping_pong(a, b, samples, round_trips)));
        const auto t1 = clock_type::now();
        for (auto& c : counts)
            after += c->bytes.load();
        stop_streams.store(true);
        for (auto& t : threads)
            t.join();
        rates.push_back(double(after - before) / std::chrono::duration<double>(t1 - t0).count());
    }
    printf("alone ");
    for (double v : alone)
        printf(" %.1f", v);
    printf("  median %.1f\n", median(alone));
    if (!loaded.empty()) {
        printf("loaded");
        for (double v : loaded)
            printf(" %.1f", v);
        printf("  median %.1f  streams %.1f GB/s\n", median(loaded), median(rates) / 1e9);
    }
    return 0;
}
