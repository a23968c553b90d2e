// A producer and a consumer handing items through a bounded single-producer single-consumer ring:
// the kind of two-thread program `zarnith-survey place pair --run` is for. It prints the time
// one item took through the queue.
//
//   queue_pair [ITEMS] [CORES] [CAPACITY]
//
// ITEMS (default 1000000) pass through the queue. CORES ("3,7", as `{cores}` gives it; else
// ZARNITH_CORES) pins the producer to the first core and the consumer to the second when it
// names exactly two; a longer list (the unpinned placement) leaves both to the scheduler.
// CAPACITY (a power of two, default 1) is how many items the ring holds: at 1 every item waits
// for the one before to be taken, so an item costs a hand-off of its line there and back; a
// large ring lets the producer run ahead and the lines move several items at a time.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Head and tail on lines of their own, and the ring (allocated apart) on others: the only lines
// the two threads share are the ones a queue must share.
struct queue_t {
    alignas(64) std::atomic<uint64_t> head{0};  // written by the producer
    alignas(64) std::atomic<uint64_t> tail{0};  // written by the consumer
    alignas(64) uint64_t* items = nullptr;
    uint64_t mask = 0;  // capacity - 1: the index wraps with it
};

std::vector<int> cores_of(const char* text)
{
    std::vector<int> cores;
    if (text == nullptr)
        return cores;
    std::string s = text;
    size_t at = 0;
    while (at < s.size()) {
        const size_t end = s.find(',', at);
        const std::string part = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t dash = part.find('-');
        const int lo = std::atoi(part.c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
        for (int c = lo; c <= hi; ++c)
            cores.push_back(c);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return cores;
}

void pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t items = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::vector<int> cores = cores_of(argc > 2 ? argv[2] : std::getenv("ZARNITH_CORES"));
    const uint64_t capacity = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    if (items == 0 || capacity == 0 || (capacity & (capacity - 1)) != 0) {
        std::fprintf(stderr, "queue_pair: ITEMS must be above 0 and CAPACITY a power of two\n");
        return 2;
    }
    const bool pinned = cores.size() == 2;
    static queue_t q;
    std::vector<uint64_t> ring(capacity + 16);  // the ring, kept off the lines of the vector's neighbours
    q.items = ring.data() + 8;
    q.mask = capacity - 1;
    uint64_t sum = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread consumer([&] {
        if (pinned)
            pin(cores[1]);
        uint64_t tail = 0, local = 0;
        while (tail < items) {
            while (q.head.load(std::memory_order_acquire) == tail)
                ;
            local += q.items[tail & q.mask];
            q.tail.store(++tail, std::memory_order_release);
        }
        sum = local;
    });
    if (pinned)
        pin(cores[0]);
    for (uint64_t head = 0; head < items; ++head) {
        while (head - q.tail.load(std::memory_order_acquire) == capacity)
            ;
        q.items[head & q.mask] = head;
        q.head.store(head + 1, std::memory_order_release);
    }
    consumer.join();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (sum != items * (items - 1) / 2) {
        std::fprintf(stderr, "queue_pair: the consumer summed %llu, not %llu\n", (unsigned long long)sum,
                     (unsigned long long)(items * (items - 1) / 2));
        return 1;
    }
    std::printf("items: %llu\nns per item: %.3f\n", (unsigned long long)items, ns / double(items));
    return 0;
}
