// Every record a thread touches around its timed sweeps lies on cache lines of its own: a run's
// parameter blocks, tasks and result records start a 64-byte line and fill whole lines, and share
// no line with each other, with the shared area or with the hooks' words. Records that land on
// one line would make threads that only read slow each other down.

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "zarnith_api.h"

namespace {

struct record_t {
    std::string what;
    uintptr_t first;  // first byte
    size_t bytes;     // bytes it must own
};

uintptr_t address(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// A heap record must start a line, and its allocation must fill whole lines, so that no other
// allocation can begin on its last line.
void expect_own_lines(const record_t& r, const void* p)
{
    EXPECT_EQ(r.first % 64, 0u) << r.what << " does not start a cache line";
    EXPECT_GE(malloc_usable_size(const_cast<void*>(p)), (r.bytes + 63) / 64 * 64)
        << r.what << " does not fill its last cache line";
}

void expect_disjoint_lines(const std::vector<record_t>& records)
{
    for (size_t a = 0; a < records.size(); ++a) {
        for (size_t b = a + 1; b < records.size(); ++b) {
            const record_t &r = records[a], &s = records[b];
            uintptr_t r_lo = r.first / 64, r_hi = (r.first + r.bytes - 1) / 64;
            uintptr_t s_lo = s.first / 64, s_hi = (s.first + s.bytes - 1) / 64;
            EXPECT_TRUE(r_hi < s_lo || s_hi < r_lo) << r.what << " and " << s.what << " share a cache line";
        }
    }
}

// Sets the settings of a run, shifted onto consecutive allowed cores, and restores them afterwards.
struct run_settings_t {
    int32_t readers, writers, disjunct, shift;
    run_settings_t(int32_t r, int32_t w, int32_t j)
        : readers(readers_size), writers(writers_size), disjunct(disjunct_data), shift(core_shift)
    {
        readers_size = r;
        writers_size = w;
        disjunct_data = j;
        core_shift = std::max(allowed_shift(r + w), 0);
        init_pinmap_cores(online_cores());
    }
    ~run_settings_t()
    {
        readers_size = readers;
        writers_size = writers;
        disjunct_data = disjunct;
        core_shift = shift;
    }
};

}  // namespace

TEST(record_layout, the_records_of_every_thread_of_a_run_own_their_cache_lines)
{
    NEED_CORES(3);
    // Two readers and a writer, the default run, on three allowed cores; the main thread's task is
    // built as the run builds it, the others come from start_thread. Blocks of 40 bytes, results
    // of 24 and tasks of 24 would all fit one line between them if nothing kept them apart.
    const size_t size = 64;
    run_settings_t settings(2, 1, 0);
    data_t* area = allocate_area(size);
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 3);

    std::vector<record_t> records{{"the area", address(area), size},
                                  {"global_value", address(&global_value), 1},
                                  {"shared_counter_lock", address(&shared_counter_lock), 8},
                                  {"mutex_holder", address(&mutex_holder), 4}};
    task_t* main_task = static_cast<task_t*>(line_calloc(sizeof(task_t)));
    main_task->function = reader;
    main_task->parameters = create_reader_params(area, &barrier, 1, size);
    main_task->core = next_reader_core();
    parameters_t* reader_block = create_reader_params(area, &barrier, 1, size);
    parameters_t* writer_block = create_writer_params(area, &barrier, 1, size);
    pthread_t threads[2];
    start_thread(&threads[0], next_reader_core(), reader, reader_block);
    start_thread(&threads[1], next_writer_core(), writer, writer_block);

    std::vector<measuring_result_t*> results{static_cast<measuring_result_t*>(task_exec(main_task))};
    for (pthread_t t : threads) {
        void* r = nullptr;
        pthread_join(t, &r);
        results.push_back(static_cast<measuring_result_t*>(r));
    }
    ASSERT_EQ(results.size(), 3u);
    for (measuring_result_t* r : results) {
        ASSERT_NE(r, nullptr);
        const std::string core = std::to_string(r->task->core);
        record_t result{"the result of core " + core, address(r), sizeof(*r)};
        record_t task{"the task of core " + core, address(r->task), sizeof(task_t)};
        record_t block{"the block of core " + core, address(r->task->parameters), sizeof(parameters_t)};
        expect_own_lines(result, r);
        expect_own_lines(task, r->task);
        expect_own_lines(block, r->task->parameters);
        records.insert(records.end(), {result, task, block});
    }
    expect_disjoint_lines(records);
    pthread_barrier_destroy(&barrier);
}

TEST(record_layout, an_allocation_made_after_the_area_never_lands_on_its_last_line)
{
    // A new thread gets a fresh heap arena, which hands out memory in order from its top, in
    // 16-byte steps: allocations in front move the area through every position relative to a
    // line, and the allocation right after it must never reach into its last line.
    std::thread([] {
        for (size_t size : {1, 32, 48, 63, 64, 65, 100, 4096}) {
            for (size_t shift = 0; shift < 8; ++shift) {
                ASSERT_NE(malloc(1100 + 16 * shift), nullptr);
                data_t* area = allocate_area(size);
                void* after = malloc(1100);
                ASSERT_NE(after, nullptr);
                EXPECT_EQ(address(area) % 64, 0u) << size;
                expect_disjoint_lines({{"the area of " + std::to_string(size) + " bytes", address(area), size},
                                       {"the next allocation", address(after), 1}});
            }
        }
    }).join();
}
