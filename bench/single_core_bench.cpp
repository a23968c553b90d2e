// Runs `reader` and `writer` alone on one core and, beside them, hand-written loops that make
// the same accesses (the block's size, data and value read on every byte, one plain byte access
// to the area through a volatile pointer, as one writes it by hand), alternating round by round,
// and prints nanoseconds per byte for each, the best and the median of the rounds: the kernels
// should cost no more than the hand-written loops (within 1.03).
//
//   single_core_bench [core] [bytes] [sweeps] [rounds]

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zarnith_api.h"

namespace {

using block_t = volatile parameters_t;

// Reads the same monotonic clock as the kernels' mtime(), so both sides of the comparison are
// timed alike. Only differences between two calls mean anything.
double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

[[gnu::noinline]] void hand_reader(block_t* p)
{
    for (int j = 0; j < p->repeat; ++j) {
        synchronize(0);
        for (size_t i = 0; i < p->size; ++i) {
            int64_t v = p->value;
            data_t* d = p->data;
            data_t x = *static_cast<volatile data_t*>(d + i);
            p->value = v + x;
        }
        synchronize(0);
    }
}

[[gnu::noinline]] void hand_writer(block_t* p)
{
    for (int j = 0; j < p->repeat; ++j) {
        synchronize(0);
        for (size_t i = 0; i < p->size; ++i) {
            int64_t v = p->value;
            data_t* d = p->data;
            *static_cast<volatile data_t*>(d + i) = static_cast<data_t>(v + j);
        }
        synchronize(0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int core = argc > 1 ? atoi(argv[1]) : 0;
    size_t bytes = argc > 2 ? strtoull(argv[2], nullptr, 10) : 16384;
    int sweeps = argc > 3 ? atoi(argv[3]) : 2000;
    int rounds = argc > 4 ? atoi(argv[4]) : 15;

    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
        fprintf(stderr, "cannot pin to core %d\n", core);
        return 1;
    }
    data_t* area = static_cast<data_t*>(aligned_alloc(64, (bytes + 63) / 64 * 64));
    std::fill(area, area + bytes, data_t{0});
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 1);

    struct candidate_t {
        const char* name;
        function_t kernel;
        void (*hand)(block_t*);
    };
    const candidate_t candidates[] = {{"reader", reader, hand_reader}, {"writer", writer, hand_writer}};
    const double ops = static_cast<double>(bytes) * sweeps;
    printf("core %d, %zu bytes, %d sweeps, %d alternating rounds (ns per byte)\n", core, bytes, sweeps, rounds);
    for (const candidate_t& c : candidates) {
        std::vector<double> kernel_ns, hand_ns;
        for (int r = 0; r < rounds; ++r) {
            parameters_t* p = create_writer_params(area, &barrier, sweeps, bytes);
            task_t task{c.kernel, p, core};
            auto* result = static_cast<measuring_result_t*>(c.kernel(&task));
            kernel_ns.push_back(static_cast<double>(result->end - result->begin) / ops);

            parameters_t q{area, bytes, 0, sweeps, &barrier};
            double t0 = now_ns();
            c.hand(&q);
            hand_ns.push_back((now_ns() - t0) / ops);
        }
        std::sort(kernel_ns.begin(), kernel_ns.end());
        std::sort(hand_ns.begin(), hand_ns.end());
        const double best_kernel = kernel_ns.front(), best_hand = hand_ns.front();
        const double median_kernel = kernel_ns[kernel_ns.size() / 2], median_hand = hand_ns[hand_ns.size() / 2];
        printf("%-7s kernel best %.4f median %.4f  hand-written best %.4f median %.4f  ratio best %.3f median %.3f\n",
               c.name, best_kernel, median_kernel, best_hand, median_hand, best_kernel / best_hand,
               median_kernel / median_hand);
    }
    return 0;
}
