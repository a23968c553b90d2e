#include "steady.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "cores.h"
#include "survey_error.h"

namespace survey {

namespace {

using clock_type = std::chrono::steady_clock;

// The run's phase, one word on a line of its own that the coordinator writes four times at most
// and the threads only read, so during the run it sits in every thread's cache.
enum : uint32_t { waiting, running, stopped, aborted };

// writer_global_data's byte, alone on its line as the instrument's global byte is.
alignas(64) uint8_t global_line[64];

// Operations between two looks at the phase. A look is one load from a line every core holds and
// one store of the count to the thread's own line: a cycle or two. A locked operation costs
// 5 ns and more even alone (5.7 ns here), so after 64 of them the look is under 0.5% of the time;
// a plain store can retire in a cycle (0.3 ns here), so those kernels look every 256, a cycle or
// two in 256. A stop is seen within one chunk: microseconds, against a window of milliseconds.
constexpr int locked_chunk = 64;
constexpr int store_chunk = 256;

// Start of the 64-byte line that holds a.
inline uint8_t* line_of(uint8_t* a)
{
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(a) & ~uintptr_t{63});
}

inline uint8_t load_byte(uint8_t* a)
{
    return std::atomic_ref<uint8_t>(*a).load(std::memory_order_relaxed);
}

inline void store_byte(uint8_t* a, uint8_t x)
{
    std::atomic_ref<uint8_t>(*a).store(x, std::memory_order_relaxed);
}

// One locked compare-and-swap of the byte from x to y; true if it held x.
inline bool cas_byte(uint8_t* a, uint8_t x, uint8_t y)
{
    return std::atomic_ref<uint8_t>(*a).compare_exchange_strong(x, y, std::memory_order_seq_cst);
}

// The frame of every kernel: chunks of `chunk` operations, operation c of a chunk on byte i of the
// area, until the phase is no longer `running`. After each chunk the running count is published
// on the thread's own line. Returns the operations done.
template <int chunk, typename Op>
[[gnu::always_inline]] inline uint64_t count_chunks(uint8_t* area, size_t size, const std::atomic<uint32_t>* phase,
                                                    std::atomic<uint64_t>* published, Op op)
{
    uint64_t ops = 0;
    size_t i = 0;
    do {
        for (int c = 0; c < chunk; ++c) {
            op(area + i, c);
            if (++i == size)
                i = 0;
        }
        ops += chunk;
        published->store(ops, std::memory_order_relaxed);
    } while (phase->load(std::memory_order_relaxed) == running);
    return ops;
}

using kernel_t = uint64_t (*)(uint8_t*, size_t, const std::atomic<uint32_t>*, std::atomic<uint64_t>*);

[[gnu::noinline, gnu::noclone]] uint64_t atomic_add_line_loop(uint8_t* area, size_t size,
                                                              const std::atomic<uint32_t>* phase,
                                                              std::atomic<uint64_t>* published)
{
    return count_chunks<locked_chunk>(area, size, phase, published, [](uint8_t* b, int) __attribute__((always_inline)) {
        std::atomic_ref<uint8_t>(*line_of(b)).fetch_add(1, std::memory_order_seq_cst);
    });
}

// As the instrument's: the expected value is loaded afresh before every attempt.
[[gnu::noinline, gnu::noclone]] uint64_t cas_line_loop(uint8_t* area, size_t size, const std::atomic<uint32_t>* phase,
                                                       std::atomic<uint64_t>* published)
{
    return count_chunks<locked_chunk>(area, size, phase, published, [](uint8_t* b, int) __attribute__((always_inline)) {
        uint8_t* a = line_of(b);
        uint8_t x;
        do {
            x = load_byte(a);
        } while (!cas_byte(a, x, static_cast<uint8_t>(x + 1)));
    });
}

[[gnu::noinline, gnu::noclone]] uint64_t writer_loop(uint8_t* area, size_t size, const std::atomic<uint32_t>* phase,
                                                     std::atomic<uint64_t>* published)
{
    return count_chunks<store_chunk>(area, size, phase, published, [](uint8_t* b, int c) __attribute__((always_inline)) {
        store_byte(b, static_cast<uint8_t>(c));
    });
}

[[gnu::noinline, gnu::noclone]] uint64_t writer_global_data_loop(uint8_t* area, size_t size,
                                                                 const std::atomic<uint32_t>* phase,
                                                                 std::atomic<uint64_t>* published)
{
    return count_chunks<store_chunk>(area, size, phase, published, [](uint8_t*, int c) __attribute__((always_inline)) {
        store_byte(&global_line[0], static_cast<uint8_t>(c));
    });
}

// The frame of the per-thread word kernels: as count_chunks, with operation c of a chunk on the
// thread's one word; `done` is the count before the operation.
template <int chunk, typename Op>
[[gnu::always_inline]] inline uint64_t count_word_chunks(uint8_t* word, const std::atomic<uint32_t>* phase,
                                                         std::atomic<uint64_t>* published, Op op)
{
    uint64_t* w = reinterpret_cast<uint64_t*>(word);
    uint64_t ops = 0;
    do {
        for (int c = 0; c < chunk; ++c)
            op(w, ops + static_cast<uint64_t>(c));
        ops += chunk;
        published->store(ops, std::memory_order_relaxed);
    } while (phase->load(std::memory_order_relaxed) == running);
    return ops;
}

[[gnu::noinline, gnu::noclone]] uint64_t counter_increment_loop(uint8_t* word, size_t, const std::atomic<uint32_t>* phase,
                                                                std::atomic<uint64_t>* published)
{
    return count_word_chunks<store_chunk>(word, phase, published, [](uint64_t* w, uint64_t) __attribute__((always_inline)) {
        std::atomic_ref<uint64_t> r(*w);
        r.store(r.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    });
}

[[gnu::noinline, gnu::noclone]] uint64_t counter_locked_add_loop(uint8_t* word, size_t, const std::atomic<uint32_t>* phase,
                                                                 std::atomic<uint64_t>* published)
{
    return count_word_chunks<locked_chunk>(word, phase, published, [](uint64_t* w, uint64_t) __attribute__((always_inline)) {
        std::atomic_ref<uint64_t>(*w).fetch_add(1, std::memory_order_seq_cst);
    });
}

// The value stored is the count so far, so the word ends holding the thread's operations.
[[gnu::noinline, gnu::noclone]] uint64_t counter_store_loop(uint8_t* word, size_t, const std::atomic<uint32_t>* phase,
                                                            std::atomic<uint64_t>* published)
{
    return count_word_chunks<store_chunk>(word, phase, published, [](uint64_t* w, uint64_t done) __attribute__((always_inline)) {
        std::atomic_ref<uint64_t>(*w).store(done + 1, std::memory_order_relaxed);
    });
}

struct op_entry_t {
    steady_op_t op;
    const char* name;
    kernel_t kernel;
};

const op_entry_t op_table[] = {
    {steady_op_t::atomic_add_line, "atomic_add_line", atomic_add_line_loop},
    {steady_op_t::cas_line, "cas_line", cas_line_loop},
    {steady_op_t::writer, "writer", writer_loop},
    {steady_op_t::writer_global_data, "writer_global_data", writer_global_data_loop},
};

const op_entry_t& entry_of(steady_op_t op)
{
    for (const op_entry_t& e : op_table)
        if (e.op == op)
            return e;
    throw survey_error("unknown steady operation " + std::to_string(static_cast<int>(op)));
}

// How long the coordinator waits for a thread outside the measured window before it gives up.
constexpr std::chrono::seconds thread_timeout{10};

enum : uint32_t { starting, pinned, failed };

// The count a thread publishes, alone on its line: the thread writes it, the coordinator reads it.
struct alignas(64) counter_line_t {
    std::atomic<uint64_t> published{0};
};

// The rest of a thread's record, written before and after its run, on lines of its own.
struct alignas(64) record_t {
    int core = 0;
    std::atomic<uint32_t> state{starting};
    std::string error;  // of pinning
    clock_type::time_point begin, end;
    uint64_t ops = 0;
};

struct worker_t {
    counter_line_t counter;
    record_t record;
};

struct alignas(64) phase_line_t {
    std::atomic<uint32_t> phase{waiting};
};

// A thread's life: pin, wait at the start with the others, run until the phase moves on.
void serve(worker_t& w, const phase_line_t& line, kernel_t kernel, uint8_t* target, size_t size)
{
    w.record.error = pin_self(w.record.core);
    const bool ok = w.record.error.empty();
    w.record.state.store(ok ? pinned : failed, std::memory_order_release);
    if (!ok)
        return;
    uint32_t p;
    while ((p = line.phase.load(std::memory_order_acquire)) == waiting)
        __builtin_ia32_pause();
    if (p != running)
        return;
    w.record.begin = clock_type::now();
    w.record.ops = kernel(target, size, &line.phase, &w.counter.published);
    w.record.end = clock_type::now();
}

// The shared area: whole lines, zero-filled, so that every page is touched before the run.
struct area_t {
    std::unique_ptr<uint8_t, decltype(&std::free)> bytes{nullptr, &std::free};
};

area_t allocate_area(size_t size)
{
    const size_t padded = (size + 63) & ~size_t{63};
    area_t a;
    a.bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(64, padded)));
    if (a.bytes == nullptr)
        throw survey_error("cannot allocate a shared area of " + std::to_string(size) + " bytes");
    std::memset(a.bytes.get(), 0, padded);
    return a;
}

void check_cores(const std::vector<int>& cores)
{
    if (cores.empty())
        throw survey_error("a steady run needs at least one core");
    for (size_t i = 0; i < cores.size(); ++i) {
        const int core = cores[i];
        if (core < 0 || core >= CPU_SETSIZE)
            throw survey_error("core " + std::to_string(core) + " cannot be pinned (cores are 0 to " +
                               std::to_string(CPU_SETSIZE - 1) + ")");
        if (std::find(cores.begin(), cores.begin() + static_cast<long>(i), core) !=
            cores.begin() + static_cast<long>(i))
            throw survey_error("core " + std::to_string(core) + " is named twice");
    }
}

void check_timing(std::chrono::nanoseconds target, std::chrono::nanoseconds sample_every)
{
    if (target <= std::chrono::nanoseconds::zero())
        throw survey_error("a steady run needs a target time above zero");
    if (sample_every <= std::chrono::nanoseconds::zero())
        throw survey_error("a steady run needs a sampling interval above zero");
}

void check_settings(const steady_settings_t& s)
{
    check_cores(s.cores);
    if (s.size < 1)
        throw survey_error("a steady run needs an area of at least one byte");
    check_timing(s.target, s.sample_every);
    entry_of(s.op);
}

// The threads of one run; ending it gives the phase `final` and joins every thread.
struct crew_t {
    phase_line_t line;
    std::vector<std::unique_ptr<worker_t>> workers;
    std::vector<std::thread> threads;

    void end(uint32_t final)
    {
        line.phase.store(final, std::memory_order_release);
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
        threads.clear();
    }
    ~crew_t() { end(aborted); }
};

// Sleeps in short steps until `done()` holds; false after thread_timeout.
template <typename F>
bool wait_for(F done)
{
    const clock_type::time_point give_up = clock_type::now() + thread_timeout;
    while (!done()) {
        if (clock_type::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

struct reading_t {
    clock_type::time_point at;
    std::vector<uint64_t> counts;
};

reading_t read_counters(const crew_t& crew)
{
    reading_t r;
    r.at = clock_type::now();
    for (const auto& w : crew.workers)
        r.counts.push_back(w->counter.published.load(std::memory_order_relaxed));
    return r;
}

double ns_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::nano>(b - a).count();
}

steady_run_t figures_of(const crew_t& crew, clock_type::time_point go, const std::vector<reading_t>& readings)
{
    steady_run_t run;
    const reading_t& first = readings.front();
    const reading_t& last = readings.back();
    run.window_begin_ns = ns_between(go, first.at);
    run.window_end_ns = ns_between(go, last.at);
    run.window_ns = run.window_end_ns - run.window_begin_ns;
    std::vector<counter_reading_t> recorded;
    for (const reading_t& r : readings)
        recorded.push_back({ns_between(go, r.at), r.counts});
    run.all_running = all_running_share(recorded);
    double slowest = 0, fastest = 0;
    for (size_t i = 0; i < crew.workers.size(); ++i) {
        const record_t& r = crew.workers[i]->record;
        steady_thread_t t;
        t.core = r.core;
        t.ops = r.ops;
        t.begin_ns = ns_between(go, r.begin);
        t.end_ns = ns_between(go, r.end);
        t.window_ops = last.counts[i] - first.counts[i];
        t.ns_per_op = t.window_ops > 0 ? run.window_ns / static_cast<double>(t.window_ops) : 0;
        const double rate = static_cast<double>(t.window_ops);
        slowest = i == 0 ? rate : std::min(slowest, rate);
        fastest = std::max(fastest, rate);
        run.window_ops += t.window_ops;
        run.threads.push_back(t);
    }
    run.fairness = fastest > 0 ? slowest / fastest : 0;
    run.throughput_ops = run.window_ns > 0 ? static_cast<double>(run.window_ops) / (run.window_ns * 1e-9) : 0;
    return run;
}

}  // namespace

const char* steady_op_name(steady_op_t op)
{
    return entry_of(op).name;
}

steady_op_t steady_op_from_name(const std::string& name)
{
    std::string known;
    for (const op_entry_t& e : op_table) {
        if (name == e.name)
            return e.op;
        known += std::string(known.empty() ? "" : ", ") + e.name;
    }
    throw survey_error("unknown operation \"" + name + "\": use " + known);
}

namespace {

// One thread on cores[i] runs `kernel` on targets[i] (and `size`) for at least `target`.
steady_run_t run_crew(const std::vector<int>& cores, kernel_t kernel, const std::vector<uint8_t*>& targets, size_t size,
                      std::chrono::nanoseconds target, std::chrono::nanoseconds sample_every)
{
    crew_t crew;
    for (int core : cores) {
        crew.workers.push_back(std::make_unique<worker_t>());
        crew.workers.back()->record.core = core;
    }
    for (size_t i = 0; i < crew.workers.size(); ++i) {
        worker_t* w = crew.workers[i].get();
        try {
            crew.threads.emplace_back(serve, std::ref(*w), std::cref(crew.line), kernel, targets[i], size);
        } catch (const std::system_error& e) {
            crew.end(aborted);
            throw survey_error("cannot start a thread for core " + std::to_string(w->record.core) + ": " + e.what());
        }
    }
    const bool all_pinned = wait_for([&] {
        return std::all_of(crew.workers.begin(), crew.workers.end(),
                           [](const auto& w) { return w->record.state.load(std::memory_order_acquire) != starting; });
    });
    for (auto& w : crew.workers)
        if (w->record.state.load(std::memory_order_acquire) == failed) {
            crew.end(aborted);
            throw survey_error(w->record.error);
        }
    if (!all_pinned) {
        crew.end(aborted);
        throw survey_error("a thread of the steady run did not start within " + std::to_string(thread_timeout.count()) +
                           " seconds");
    }

    // The start: every thread leaves its wait at once. The window opens once each has published a
    // chunk, so that all of them are known to be running.
    const clock_type::time_point go = clock_type::now();
    crew.line.phase.store(running, std::memory_order_release);
    const bool all_counting = wait_for([&] {
        return std::all_of(crew.workers.begin(), crew.workers.end(),
                           [](const auto& w) { return w->counter.published.load(std::memory_order_relaxed) > 0; });
    });
    if (!all_counting) {
        crew.end(aborted);
        throw survey_error("a thread of the steady run did not begin within " + std::to_string(thread_timeout.count()) +
                           " seconds");
    }
    std::vector<reading_t> readings = {read_counters(crew)};
    const clock_type::time_point until = readings.front().at + target;
    while (readings.back().at < until) {
        std::this_thread::sleep_until(std::min(readings.back().at + sample_every, until));
        readings.push_back(read_counters(crew));
    }
    crew.end(stopped);
    return figures_of(crew, go, readings);
}

struct counter_entry_t {
    counter_op_t op;
    const char* name;
    kernel_t kernel;
};

const counter_entry_t counter_table[] = {
    {counter_op_t::increment, "increment", counter_increment_loop},
    {counter_op_t::locked_add, "locked_add", counter_locked_add_loop},
    {counter_op_t::store, "store", counter_store_loop},
};

const counter_entry_t& counter_entry_of(counter_op_t op)
{
    for (const counter_entry_t& e : counter_table)
        if (e.op == op)
            return e;
    throw survey_error("unknown counter operation " + std::to_string(static_cast<int>(op)));
}

}  // namespace

double all_running_share(const std::vector<counter_reading_t>& readings)
{
    if (readings.size() < 2)
        return 0;
    const auto all_moved = [](const counter_reading_t& a, const counter_reading_t& b) {
        for (size_t i = 0; i < a.counts.size(); ++i)
            if (b.counts[i] == a.counts[i])
                return false;
        return true;
    };
    double moving_ns = 0;
    for (size_t k = 1; k < readings.size(); ++k)
        if (all_moved(readings[k - 1], readings[k]))
            moving_ns += readings[k].at_ns - readings[k - 1].at_ns;
    const double window_ns = readings.back().at_ns - readings.front().at_ns;
    return window_ns > 0 ? moving_ns / window_ns : 0;
}

steady_run_t run_steady(const steady_settings_t& s)
{
    check_settings(s);
    area_t area = allocate_area(s.size);
    const std::vector<uint8_t*> targets(s.cores.size(), area.bytes.get());
    return run_crew(s.cores, entry_of(s.op).kernel, targets, s.size, s.target, s.sample_every);
}

std::string idle_thread(const steady_run_t& run)
{
    for (const steady_thread_t& t : run.threads)
        if (t.window_ops == 0)
            return "the thread on core " + std::to_string(t.core) + " did no operation inside the window";
    return "";
}

const char* counter_layout_name(counter_layout_t layout)
{
    switch (layout) {
    case counter_layout_t::own_line:
        return "own_line";
    case counter_layout_t::one_line:
        return "one_line";
    case counter_layout_t::one_word:
        return "one_word";
    }
    throw survey_error("unknown counter layout " + std::to_string(static_cast<int>(layout)));
}

const char* counter_op_name(counter_op_t op)
{
    return counter_entry_of(op).name;
}

size_t counter_offset(counter_layout_t layout, size_t thread)
{
    switch (layout) {
    case counter_layout_t::own_line:
        return thread * 64;
    case counter_layout_t::one_line:
        return thread * sizeof(uint64_t);
    case counter_layout_t::one_word:
        return 0;
    }
    throw survey_error("unknown counter layout " + std::to_string(static_cast<int>(layout)));
}

counters_run_t run_counters(const counters_settings_t& s)
{
    check_cores(s.cores);
    check_timing(s.target, s.sample_every);
    const kernel_t kernel = counter_entry_of(s.op).kernel;
    counters_run_t out;
    for (size_t i = 0; i < s.cores.size(); ++i)
        out.offsets.push_back(counter_offset(s.layout, i));
    // Whole lines, the words and nothing else on them.
    area_t area = allocate_area(*std::max_element(out.offsets.begin(), out.offsets.end()) + sizeof(uint64_t));
    std::vector<uint8_t*> targets;
    for (size_t offset : out.offsets)
        targets.push_back(area.bytes.get() + offset);
    out.run = run_crew(s.cores, kernel, targets, sizeof(uint64_t), s.target, s.sample_every);
    for (uint8_t* t : targets)
        out.final_words.push_back(std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(t)).load());
    return out;
}

}  // namespace survey
