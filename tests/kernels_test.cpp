// The twelve kernels, called in-process on small areas.
//
// Every kernel runs on a thread of its own, and one more thread is the last party of the
// barrier, so a kernel that sweeps before the barrier opens is caught. Kernels that wait for
// a turn on a line never return when the fixture is wrong; a watchdog then ends the program.
//
// The order of accesses is observed exactly: the area lies alone on a page that is made
// inaccessible, every access faults, the fault handler records the offset and whether it was
// a write, opens the page and single-steps the access, and the step trap closes the page again.
// The stores to `global_value` are observed by single-stepping a whole sweep and recording
// every change of the byte.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zarnith_api.h"

namespace {

pid_t thread_id()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

struct kernel_t {
    const char* name;
    function_t f;
    bool stores_tid;  // puts its thread id into the block's value before the barrier
};

std::ostream& operator<<(std::ostream& os, const kernel_t& k)
{
    return os << k.name;
}

const kernel_t all_kernels[] = {
    {"reader", reader, false},
    {"writer", writer, true},
    {"reader_cross_access", reader_cross_access, false},
    {"reader_dependent_write", reader_dependent_write, false},
    {"writer_cross_access", writer_cross_access, true},
    {"writer_global_data", writer_global_data, true},
    {"writer_atomic_increment", writer_atomic_increment, false},
    {"writer_atomic_increment_aligned", writer_atomic_increment_aligned, false},
    {"writer_cas_increment", writer_cas_increment, false},
    {"writer_cas_increment_aligned", writer_cas_increment_aligned, false},
    {"writer_conditional_cas", writer_conditional_cas, false},
    {"writer_cas_condition", writer_cas_condition, false},
};

// A zero-filled area on a 64-byte boundary.
struct area_t {
    explicit area_t(size_t bytes) : p(static_cast<data_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))), n(bytes)
    {
        std::memset(p, 0, n);
    }
    ~area_t() { std::free(p); }
    area_t(const area_t&) = delete;
    area_t& operator=(const area_t&) = delete;
    std::vector<data_t> bytes() const { return std::vector<data_t>(p, p + n); }
    data_t* p;
    size_t n;
};

parameters_t* block_of(const task_t& t)
{
    return static_cast<parameters_t*>(t.parameters);
}

// What a run left. It owns the tasks' blocks and the results, and frees them with itself.
struct run_t {
    std::vector<measuring_result_t*> results;
    std::vector<pid_t> tids;  // kernel thread id of the thread that ran each task
    mtime_t opened = 0;       // clock read right before the last party arrived at the barrier
    std::vector<void*> blocks;

    run_t() = default;
    run_t(run_t&&) = default;
    run_t(const run_t&) = delete;
    ~run_t()
    {
        for (void* p : results)
            std::free(p);
        for (void* p : blocks)
            std::free(p);
    }
};

// Runs every task on a thread of its own, all meeting at one barrier that one more thread opens
// after `before_open`. Ends the program if they have not all returned after `limit`.
run_t run_kernels(std::vector<task_t>& tasks, const std::function<void()>& before_open = {},
                  std::chrono::seconds limit = std::chrono::seconds(60))
{
    const size_t n = tasks.size();
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(n + 1));
    for (task_t& t : tasks)
        block_of(t)->barrier = &barrier;
    run_t run;
    run.results.resize(n);
    run.tids.resize(n);
    for (task_t& t : tasks)
        run.blocks.push_back(t.parameters);
    std::mutex m;
    std::condition_variable cv;
    size_t done = 0;
    auto finish = [&] {
        std::lock_guard<std::mutex> g(m);
        ++done;
        cv.notify_one();
    };
    std::vector<std::thread> threads;
    for (size_t k = 0; k < n; ++k)
        threads.emplace_back([&, k] {
            run.tids[k] = thread_id();
            run.results[k] = static_cast<measuring_result_t*>(tasks[k].function(&tasks[k]));
            finish();
        });
    threads.emplace_back([&] {
        if (before_open)
            before_open();
        run.opened = mtime();
        pthread_barrier_wait(&barrier);
        finish();
    });
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, limit, [&] { return done == n + 1; })) {
        std::fprintf(stderr, "FAILED: %zu of %zu threads still running after %lld s: a kernel waits for a turn "
                     "that never comes, or the barrier never opens\n", n + 1 - done, n + 1,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    l.unlock();
    for (std::thread& t : threads)
        t.join();
    pthread_barrier_destroy(&barrier);
    return run;
}

// Checks what every kernel returns: its own task and two clock readings taken after the barrier.
void expect_results(const std::vector<task_t>& tasks, const run_t& run)
{
    for (size_t k = 0; k < tasks.size(); ++k) {
        measuring_result_t* r = run.results[k];
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->task, &tasks[k]);
        EXPECT_LE(run.opened, r->begin);
        EXPECT_LE(r->begin, r->end);
    }
}

// Hook that counts its calls and checks that it gets the calling thread's kernel thread id.
std::atomic<int> hook_calls{0};
std::atomic<int> hook_wrong_tid{0};

void counting_hook(int32_t tid)
{
    ++hook_calls;
    if (tid != thread_id())
        ++hook_wrong_tid;
}

// Single-stepping: the trap flag of the calling thread. The stack pointer is moved below the
// red zone first, since pushfq writes under it.
void set_trap_flag()
{
    asm volatile("sub $128, %%rsp\n\tpushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tadd $128, %%rsp" ::: "memory", "cc");
}

void clear_trap_flag()
{
    asm volatile("sub $128, %%rsp\n\tpushfq\n\tandq $-257, (%%rsp)\n\tpopfq\n\tadd $128, %%rsp" ::: "memory", "cc");
}

constexpr greg_t trap_flag = 0x100;

// State of the two signal handlers. Only the kernel's thread faults or steps while a run is traced.
struct access_t {
    size_t at;   // offset from the start of the traced page
    bool write;  // the page fault was a write
    bool operator==(const access_t&) const = default;
};

std::ostream& operator<<(std::ostream& os, const access_t& a)
{
    return os << (a.write ? "W" : "R") << a.at;
}

constexpr size_t trace_capacity = 4096;
data_t* traced_page = nullptr;
size_t page_bytes = 0;
access_t trace[trace_capacity];
volatile size_t trace_length = 0;
volatile bool step_closes_page = false;
data_t watched_last = 0;
data_t watched[trace_capacity];
volatile size_t watched_length = 0;

void on_fault(int, siginfo_t* info, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    auto* at = static_cast<data_t*>(info->si_addr);
    if (traced_page == nullptr || at < traced_page || at >= traced_page + page_bytes) {
        signal(SIGSEGV, SIG_DFL);  // a real fault: let it end the program
        return;
    }
    if (trace_length < trace_capacity)
        trace[trace_length] = access_t{static_cast<size_t>(at - traced_page), (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0};
    trace_length = trace_length + 1;
    mprotect(traced_page, page_bytes, PROT_READ | PROT_WRITE);
    step_closes_page = true;
    uc->uc_mcontext.gregs[REG_EFL] |= trap_flag;
}

void on_step(int, siginfo_t*, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    if (step_closes_page) {
        step_closes_page = false;
        mprotect(traced_page, page_bytes, PROT_NONE);
        uc->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
        return;
    }
    const data_t v = *static_cast<volatile data_t*>(&global_value);
    if (v != watched_last) {
        if (watched_length < trace_capacity)
            watched[watched_length] = v;
        watched_length = watched_length + 1;
        watched_last = v;
    }
}

// Installs the two handlers for the life of a test and owns one page for the traced area.
class access_tracer {
public:
    access_tracer()
    {
        page_bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* page = mmap(nullptr, page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(page, MAP_FAILED);
        traced_page = static_cast<data_t*>(page);
        struct sigaction sa {};
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = on_fault;
        sigaction(SIGSEGV, &sa, &old_segv_);
        sa.sa_sigaction = on_step;
        sigaction(SIGTRAP, &sa, &old_trap_);
    }
    ~access_tracer()
    {
        sigaction(SIGSEGV, &old_segv_, nullptr);
        sigaction(SIGTRAP, &old_trap_, nullptr);
        munmap(traced_page, page_bytes);
        traced_page = nullptr;
    }
    access_tracer(const access_tracer&) = delete;
    access_tracer& operator=(const access_tracer&) = delete;

    data_t* page() const { return traced_page; }

    // Runs one task with the page closed and returns every access to the page, in order.
    std::vector<access_t> trace_run(std::vector<task_t>& tasks)
    {
        trace_length = 0;
        mprotect(traced_page, page_bytes, PROT_NONE);
        run_kernels(tasks);
        mprotect(traced_page, page_bytes, PROT_READ | PROT_WRITE);
        const size_t length = trace_length;
        EXPECT_LE(length, trace_capacity);
        return std::vector<access_t>(trace, trace + std::min(length, trace_capacity));
    }

private:
    struct sigaction old_segv_ {};
    struct sigaction old_trap_ {};
};

// Hook that looks at the area after every sweep and can change the block before the first one.
struct sweep_observer_t {
    parameters_t* block = nullptr;
    const data_t* area = nullptr;
    size_t bytes = 0;
    int64_t forced_value = 0;     // if not 0, put into the block's value by the first call
    bool step_first_sweep = false;  // single-step sweep 0, recording every change of global_value
    int calls = 0;
    std::vector<std::vector<data_t>> area_after;  // the area after sweep j
    std::vector<data_t> global_after;             // global_value after sweep j
} observer;

void observe(parameters_t* block, const area_t& area, int64_t forced_value, bool step_first_sweep = false)
{
    observer = sweep_observer_t{};
    observer.block = block;
    observer.area = area.p;
    observer.bytes = area.n;
    observer.forced_value = forced_value;
    observer.step_first_sweep = step_first_sweep;
}

void observing_hook(int32_t)
{
    const int call = observer.calls++;
    if (call % 2 == 0) {
        if (call == 0 && observer.forced_value != 0)
            observer.block->value = observer.forced_value;
        if (call == 0 && observer.step_first_sweep)
            set_trap_flag();
        return;
    }
    if (call == 1 && observer.step_first_sweep)
        clear_trap_flag();
    observer.area_after.emplace_back(observer.area, observer.area + observer.bytes);
    observer.global_after.push_back(global_value);
}

// The bytes of `area` that a run of increments leaves: `updates` added once for every byte of
// the block at `offset`, to the byte itself or to the start of its line.
std::vector<data_t> increments_model(size_t area_bytes, size_t offset, size_t size, bool on_line_start,
                                     int updates, data_t first = 0)
{
    std::vector<unsigned> sum(area_bytes, 0);
    sum[0] = first;
    for (size_t i = 0; i < size; ++i) {
        size_t at = offset + i;
        sum[on_line_start ? at & ~size_t{63} : at] += static_cast<unsigned>(updates);
    }
    std::vector<data_t> bytes(area_bytes);
    std::transform(sum.begin(), sum.end(), bytes.begin(), [](unsigned s) { return static_cast<data_t>(s); });
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The frame

TEST(kernel_frame, no_sweep_or_empty_range_touches_nothing)
{
    struct shape_t {
        size_t size;
        int repeat;
    };
    const shape_t shapes[] = {{64, 0}, {64, -1}, {64, INT32_MIN}, {0, 3}};
    synchronize = counting_hook;
    for (const kernel_t& k : all_kernels)
        for (const shape_t& s : shapes) {
            SCOPED_TRACE(testing::Message() << k << " size " << s.size << " repeat " << s.repeat);
            area_t area(128);
            for (size_t i = 0; i < area.n; ++i)
                area.p[i] = static_cast<data_t>(i * 37 + 11);
            const std::vector<data_t> before = area.bytes();
            global_value = 0;
            hook_calls = 0;
            hook_wrong_tid = 0;
            std::vector<task_t> tasks{{k.f, create_writer_params(area.p + 64, nullptr, s.repeat, s.size), 1}};
            run_t run = run_kernels(tasks);
            expect_results(tasks, run);
            EXPECT_EQ(area.bytes(), before);
            EXPECT_EQ(global_value, 0);
            EXPECT_EQ(hook_calls, 2 * std::max(s.repeat, 0));
            EXPECT_EQ(hook_wrong_tid, 0);
            EXPECT_EQ(block_of(tasks[0])->value, k.stores_tid ? run.tids[0] : 0);
        }
    synchronize = nop;
}

TEST(kernel_frame, sweeps_begin_after_the_barrier_and_call_the_hook_twice_each)
{
    synchronize = counting_hook;
    for (const kernel_t& k : all_kernels) {
        SCOPED_TRACE(k.name);
        // One byte and one sweep: even a lone parity writer on an even core takes its turn.
        const int repeat = (k.f == writer_conditional_cas || k.f == writer_cas_condition) ? 1 : 5;
        area_t area(64);
        hook_calls = 0;
        hook_wrong_tid = 0;
        int calls_before_open = -1;
        data_t byte_before_open = 1;
        std::vector<task_t> tasks{{k.f, create_reader_params(area.p, nullptr, repeat, 1), 0}};
        run_t run = run_kernels(tasks, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            calls_before_open = hook_calls;
            byte_before_open = area.p[0];
        });
        expect_results(tasks, run);
        EXPECT_EQ(calls_before_open, 0);
        EXPECT_EQ(byte_before_open, 0);
        EXPECT_EQ(hook_calls, 2 * repeat);
        EXPECT_EQ(hook_wrong_tid, 0);
    }
    synchronize = nop;
}

// ---------------------------------------------------------------------------------------------
// Plain and scattered kernels

TEST(writer_kernels, sweep_j_fills_the_range_with_value_plus_j)
{
    struct case_t {
        kernel_t k;
        int repeat;
        int64_t forced;  // 0: the kernel's own thread id
    };
    const case_t cases[] = {
        {all_kernels[1], 3, 0},
        {all_kernels[4], 3, 0},
        {all_kernels[1], 257, 300},
        {all_kernels[4], 257, 300},
    };
    synchronize = observing_hook;
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << " forced value " << c.forced);
        area_t area(128);  // the block is the first 64 bytes; the rest stays 0
        std::vector<task_t> tasks{{c.k.f, create_writer_params(area.p, nullptr, c.repeat, 64), 0}};
        observe(block_of(tasks[0]), area, c.forced);
        run_t run = run_kernels(tasks);
        expect_results(tasks, run);
        const int64_t base = c.forced != 0 ? c.forced : run.tids[0];
        EXPECT_EQ(block_of(tasks[0])->value, base);
        ASSERT_EQ(observer.area_after.size(), static_cast<size_t>(c.repeat));
        for (int j = 0; j < c.repeat; ++j) {
            std::vector<data_t> expected(128, 0);
            std::fill(expected.begin(), expected.begin() + 64, static_cast<data_t>(base + j));
            ASSERT_EQ(observer.area_after[j], expected) << "after sweep " << j;
        }
        if (c.forced == 300) {
            EXPECT_EQ(observer.area_after[0][0], 44);
            EXPECT_EQ(observer.area_after[1][63], 45);
            EXPECT_EQ(observer.area_after[256][0], 44);
        }
    }
    synchronize = nop;
}

TEST(writer_kernels, global_data_stores_value_plus_i_into_global_value_only)
{
    access_tracer tracer;  // handles the single-step traps; the area is not traced here
    synchronize = observing_hook;
    for (int64_t forced : {int64_t{0}, int64_t{300}}) {
        SCOPED_TRACE(testing::Message() << "forced value " << forced);
        area_t area(1024 + 64);
        global_value = 0;
        watched_last = 0;
        watched_length = 0;
        std::vector<task_t> tasks{{writer_global_data, create_writer_params(area.p, nullptr, 3, 1024), 0}};
        observe(block_of(tasks[0]), area, forced, true);
        run_t run = run_kernels(tasks);
        expect_results(tasks, run);
        const int64_t base = forced != 0 ? forced : run.tids[0];
        // Within sweep 0 the byte takes every value from base to base + 1023 in turn.
        std::vector<data_t> expected_stream(1024);
        for (size_t i = 0; i < 1024; ++i)
            expected_stream[i] = static_cast<data_t>(base + static_cast<int64_t>(i));
        ASSERT_EQ(watched_length, 1024u);
        EXPECT_EQ(std::vector<data_t>(watched, watched + 1024), expected_stream);
        EXPECT_EQ(observer.global_after, std::vector<data_t>(3, static_cast<data_t>(base + 1023)));
        ASSERT_EQ(observer.area_after.size(), 3u);
        for (const std::vector<data_t>& a : observer.area_after)
            EXPECT_EQ(a, std::vector<data_t>(area.n, 0));
        if (forced == 300) {
            EXPECT_EQ(watched[0], 44);
            EXPECT_EQ(watched[1], 45);
            EXPECT_EQ(watched[1023], 43);
        }
    }
    synchronize = nop;
}

TEST(reader_kernels, value_sums_every_byte_loaded_over_all_sweeps)
{
    enum fill_t { zeros, index, index_plus_1 };
    struct case_t {
        const char* name;
        function_t k;
        bool writer_block;  // block from the writer factory
        size_t size;
        int repeat;
        fill_t fill;
        int64_t sum;
    };
    const case_t cases[] = {
        // bytes 0..255, 0..43: 32640 + 946 per sweep
        {"reader", reader, false, 300, 3, index, 3 * 33586},
        {"reader on a writer block", reader, true, 300, 3, index, 3 * 33586},
        {"reader of an untouched area", reader, false, 64, 4, zeros, 0},
        {"reader_cross_access 64", reader_cross_access, false, 64, 2, index, 2 * 2016},
        // steps visit bytes 0..7, then 1 and 2 again; bytes 8 and 9 are never loaded
        {"reader_cross_access 10", reader_cross_access, false, 10, 2, index_plus_1, 2 * (36 + 2 + 3)},
        // every step loads byte 0
        {"reader_cross_access 5", reader_cross_access, true, 5, 3, index_plus_1, 3 * 5},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        area_t area(512);
        for (size_t i = 0; i < area.n; ++i)
            area.p[i] = c.fill == zeros ? 0 : static_cast<data_t>(c.fill == index ? i : i + 1);
        const std::vector<data_t> before = area.bytes();
        parameters_t* p = c.writer_block ? create_writer_params(area.p, nullptr, c.repeat, c.size)
                                         : create_reader_params(area.p, nullptr, c.repeat, c.size);
        std::vector<task_t> tasks{{c.k, p, 0}};
        run_t run = run_kernels(tasks);
        expect_results(tasks, run);
        EXPECT_EQ(p->value, c.sum);
        EXPECT_EQ(area.bytes(), before);
    }
}

TEST(reader_kernels, dependent_write_doubles_every_byte)
{
    struct case_t {
        std::vector<data_t> bytes;
        int repeat;
        std::vector<data_t> after;
    };
    const case_t cases[] = {
        {{200, 128, 0, 3, 255, 1}, 1, {144, 0, 0, 6, 254, 2}},
        {{200, 128, 0, 3, 255, 1}, 2, {32, 0, 0, 12, 252, 4}},
        {std::vector<data_t>(64, 0), 5, std::vector<data_t>(64, 0)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes, repeat " << c.repeat);
        area_t area(c.bytes.size() + 64);
        std::copy(c.bytes.begin(), c.bytes.end(), area.p);
        std::vector<task_t> tasks{{reader_dependent_write, create_reader_params(area.p, nullptr, c.repeat, c.bytes.size()), 0}};
        run_t run = run_kernels(tasks);
        expect_results(tasks, run);
        std::vector<data_t> expected = c.after;
        expected.resize(area.n, 0);
        EXPECT_EQ(area.bytes(), expected);
        EXPECT_EQ(block_of(tasks[0])->value, 0);
    }
}

TEST(access_order, each_kernel_makes_exactly_its_listed_byte_accesses_in_order)
{
    enum kind_t { load, store, load_then_store };
    struct case_t {
        const char* name;
        function_t k;
        bool reader_block;
        size_t size;
        int32_t slice;  // with disjunct data, the block's slice of the area; -1 without
        std::vector<size_t> order;
        kind_t kind;
    };
    const std::vector<size_t> order16{0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};
    const std::vector<size_t> order10{0, 1, 2, 3, 4, 5, 6, 7, 1, 2};
    const std::vector<size_t> order5{0, 0, 0, 0, 0};
    const std::vector<size_t> plain8{0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<size_t> plain10{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const case_t cases[] = {
        {"reader_cross_access 16", reader_cross_access, true, 16, -1, order16, load},
        {"writer_cross_access 16", writer_cross_access, false, 16, -1, order16, store},
        {"reader_cross_access 8", reader_cross_access, true, 8, -1, plain8, load},
        {"writer_cross_access 8", writer_cross_access, false, 8, -1, plain8, store},
        {"reader_cross_access 10", reader_cross_access, true, 10, -1, order10, load},
        {"writer_cross_access 10", writer_cross_access, false, 10, -1, order10, store},
        {"reader_cross_access 5", reader_cross_access, true, 5, -1, order5, load},
        {"writer_cross_access 5", writer_cross_access, false, 5, -1, order5, store},
        {"reader_cross_access 16 in slice 2", reader_cross_access, true, 16, 2, order16, load},
        {"writer_cross_access 10 in slice 3", writer_cross_access, false, 10, 3, order10, store},
        {"reader 10", reader, true, 10, -1, plain10, load},
        {"writer 10 in slice 1", writer, false, 10, 1, plain10, store},
        {"reader_dependent_write 4", reader_dependent_write, true, 4, -1, {0, 1, 2, 3}, load_then_store},
        {"writer_global_data 16", writer_global_data, false, 16, -1, {}, store},
    };
    access_tracer tracer;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(tracer.page(), 0, page_bytes);
        disjunct_data = c.slice >= 0;
        pinmap.remaining_readers = pinmap.remaining_writers = c.slice + 1;
        parameters_t* p = c.reader_block ? create_reader_params(tracer.page(), nullptr, 2, c.size)
                                         : create_writer_params(tracer.page(), nullptr, 2, c.size);
        disjunct_data = 0;
        const size_t base = c.slice >= 0 ? static_cast<size_t>(c.slice) * c.size : 0;
        ASSERT_EQ(p->data, tracer.page() + base);
        std::vector<access_t> expected;
        for (int sweep = 0; sweep < 2; ++sweep)
            for (size_t k : c.order) {
                if (c.kind != store)
                    expected.push_back({base + k, false});
                if (c.kind != load)
                    expected.push_back({base + k, true});
            }
        std::vector<task_t> tasks{{c.k, p, 0}};
        EXPECT_EQ(tracer.trace_run(tasks), expected);
    }
    pinmap = pinmap_t{};
}

// ---------------------------------------------------------------------------------------------
// Increments on real threads

struct increment_case_t {
    const char* name;
    function_t k;
    bool on_line_start;
    std::vector<int32_t> cores;  // one writer per core; the parity kernels take turns by its low bit
    int repeat;
    size_t offset;  // of the block in the area
    size_t size;
    data_t first = 0;  // initial value of the area's first byte
};

void run_increments(const increment_case_t& c)
{
    SCOPED_TRACE(c.name);
    const size_t area_bytes = 1024 + 128;
    area_t area(area_bytes);
    area.p[0] = c.first;
    std::vector<task_t> tasks;
    for (int32_t core : c.cores)
        tasks.push_back({c.k, create_writer_params(area.p + c.offset, nullptr, c.repeat, c.size), core});
    run_t run = run_kernels(tasks);
    expect_results(tasks, run);
    const int updates = static_cast<int>(c.cores.size()) * c.repeat;
    EXPECT_EQ(area.bytes(), increments_model(area_bytes, c.offset, c.size, c.on_line_start, updates, c.first));
    for (const task_t& t : tasks)
        EXPECT_EQ(block_of(t)->value, 0);
}

TEST(increment_kernels, every_update_of_every_writer_lands_on_its_byte)
{
    const increment_case_t cases[] = {
        // 4 × 70 = 280 updates per byte: 24 after the wrap
        {"atomic, 4 writers", writer_atomic_increment, false, {0, 1, 2, 3}, 70, 0, 200},
        {"cas, 4 writers", writer_cas_increment, false, {0, 1, 2, 3}, 70, 0, 200},
        {"atomic, block mid-line", writer_atomic_increment, false, {0, 1}, 3, 40, 100},
        {"cas, block mid-line", writer_cas_increment, false, {0, 1}, 3, 40, 100},
        // lines 0, 64, 128 full (64 × 3 = 192), line 192 holds 8 bytes of the block (24)
        {"atomic aligned, partial last line", writer_atomic_increment_aligned, true, {0, 1, 2}, 1, 0, 200},
        {"cas aligned, partial last line", writer_cas_increment_aligned, true, {0, 1, 2}, 1, 0, 200},
        // bytes 40..139: line 0 takes 24 updates, line 64 takes 64, line 128 takes 12
        {"atomic aligned, block mid-line", writer_atomic_increment_aligned, true, {0}, 1, 40, 100},
        {"cas aligned, block mid-line", writer_cas_increment_aligned, true, {0, 1}, 1, 40, 100},
        {"atomic aligned, block under a line", writer_atomic_increment_aligned, true, {0, 1}, 1, 0, 10},
        {"cas aligned, block under a line", writer_cas_increment_aligned, true, {0, 1}, 1, 0, 10},
        // Heavy contention on one line: 80000 updates per byte, 128 after the wrap. A lost update
        // leaves a byte off by its count, unless 256 of them were lost on every one of 64 bytes.
        {"cas, 4 writers on one line", writer_cas_increment, false, {0, 1, 2, 3}, 20000, 0, 64},
        {"atomic, 4 writers on one line", writer_atomic_increment, false, {0, 1, 2, 3}, 20000, 0, 64},
    };
    for (const increment_case_t& c : cases)
        run_increments(c);
}

// The parity writers wait for each other's turns without yielding: with more writers than
// processors every turn waits for a time slice, so these runs need a processor per writer.
int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

TEST(parity_kernels, one_writer_of_each_parity_take_turns_on_every_line)
{
    if (usable_cores() < 2)
        GTEST_SKIP() << "two parity writers need 2 processors, this process may use " << usable_cores();
    const increment_case_t cases[] = {
        // 64 × 2 updates on every line byte per sweep: 128 after one sweep, 384 = 128 after three
        {"conditional cas, cores 0 and 1", writer_conditional_cas, true, {0, 1}, 1, 0, 1024},
        {"cas condition, cores 1 and 0", writer_cas_condition, true, {1, 0}, 1, 0, 1024},
        // parity comes from the core number, not from the position of the writer
        {"conditional cas, cores 7 and 4", writer_conditional_cas, true, {7, 4}, 3, 0, 256},
        {"cas condition, cores 9 and 2", writer_cas_condition, true, {9, 2}, 3, 0, 256},
        // last line of 36 bytes: 2 × 36 × 3 = 216
        {"conditional cas, partial last line", writer_conditional_cas, true, {0, 1}, 3, 0, 100},
        {"cas condition, partial last line", writer_cas_condition, true, {0, 1}, 3, 0, 100},
        // an odd-core writer alone moves 255 on to 0
        {"conditional cas, odd core on 255", writer_conditional_cas, true, {1}, 1, 0, 1, 255},
        {"cas condition, odd core on 255", writer_cas_condition, true, {1}, 1, 0, 1, 255},
    };
    for (const increment_case_t& c : cases)
        run_increments(c);
}

TEST(parity_kernels, four_writers_two_of_each_parity_take_turns_on_every_line)
{
    if (usable_cores() < 4)
        GTEST_SKIP() << "four parity writers need 4 processors, this process may use " << usable_cores();
    const increment_case_t cases[] = {
        // 256 updates per full line and sweep (0); the last line of 8 bytes ends at 32
        {"conditional cas", writer_conditional_cas, true, {0, 1, 2, 3}, 1, 0, 200},
        {"cas condition", writer_cas_condition, true, {3, 2, 1, 0}, 1, 0, 200},
    };
    for (const increment_case_t& c : cases)
        run_increments(c);
}

}  // namespace
