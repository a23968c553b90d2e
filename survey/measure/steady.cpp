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

// The run's phase, one word on a line of its own that only the coordinator writes and the
// threads read: waiting before the start, then the number of the coordinator's latest tick (1,
// 2, ...), then stopped. During the run it sits in every thread's cache; each tick costs each
// thread one miss on it.
constexpr uint64_t waiting = 0;
constexpr uint64_t stopped = UINT64_MAX;

// writer_global_data's byte, alone on its line as the instrument's global byte is.
alignas(64) uint8_t global_line[64];

// Operations between two looks at the phase, for every kernel. A look is one load from a line
// the thread holds, a compare and a branch once per chunk; the chunk's own loop is the loop a
// program would write around its operation. bench/frame_check measured it per operation on one
// thread against the same chunks run without any look, medians of 7 rounds: 0.997 to 1.005 for
// 0.22-0.25 ns plain stores and increments and 5 ns locked adds and compare-and-swaps, 1.022
// (1.004 to 1.028; 0.999 and 1.014 in other runs) for 0.76 ns stores walking the area, where the
// two loops are not quite the same instructions. Larger chunks are not the same operation: plain
// increments of one shared line ran 10-15% slower in chunks of 4096 than in chunks of 64. A tick
// is seen within one chunk, nanoseconds to microseconds, against a window of milliseconds; and
// the thread's count at the tick is the one it has when it sees it, at both ends of the window.
constexpr int chunk = 64;

// Start of the 64-byte line that holds a.
inline uint8_t* line_of(uint8_t* a)
{
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(a) & ~uintptr_t{63});
}

inline uint8_t load_byte(uint8_t* a)
{
    return std::atomic_ref<uint8_t>(*a).load(std::memory_order_relaxed);
}

// A plain byte store. Through a volatile pointer GCC stores at the address as computed, as a
// loop written by hand does; a relaxed atomic_ref gets the indexed form (`mov %dl,(%rdi,%rax,1)`),
// which measured slower here. ThreadSanitizer counts volatile stores of two threads as a race, so
// its builds keep the atomic form, which it understands.
inline void store_byte(uint8_t* a, uint8_t x)
{
#if defined(__SANITIZE_THREAD__)
    std::atomic_ref<uint8_t>(*a).store(x, std::memory_order_relaxed);
#else
    *static_cast<volatile uint8_t*>(a) = x;
#endif
}

// One locked compare-and-swap of the byte from x to y; true if it held x.
inline bool cas_byte(uint8_t* a, uint8_t x, uint8_t y)
{
    return std::atomic_ref<uint8_t>(*a).compare_exchange_strong(x, y, std::memory_order_seq_cst);
}

// The measured loop of every kernel: chunks of operations, operation c of a chunk on byte
// i of the area (i goes on from `ops`, the thread's count so far), until the phase is no longer
// `seen`. Nothing but the operations and the look: the thread notes its count outside, when the
// loop returns it.
template <typename Op>
[[gnu::always_inline]] inline uint64_t until_phase_moves(uint8_t* area, size_t size, const std::atomic<uint64_t>* phase,
                                                         uint64_t seen, uint64_t ops, Op op)
{
    size_t i = ops % size;
    do {
        for (int c = 0; c < chunk; ++c) {
            op(area + i, c);
            if (++i == size)
                i = 0;
        }
        ops += chunk;
    } while (phase->load(std::memory_order_relaxed) == seen);
    return ops;
}

// Runs a kernel's operations from the count `ops` until the phase moves on from `seen`; returns
// the count then.
using kernel_t = uint64_t (*)(uint8_t*, size_t, const std::atomic<uint64_t>*, uint64_t seen, uint64_t ops);

[[gnu::noinline, gnu::noclone]] uint64_t atomic_add_line_loop(uint8_t* area, size_t size,
                                                              const std::atomic<uint64_t>* phase, uint64_t seen,
                                                              uint64_t ops)
{
    return until_phase_moves(area, size, phase, seen, ops, [](uint8_t* b, int) __attribute__((always_inline)) {
        std::atomic_ref<uint8_t>(*line_of(b)).fetch_add(1, std::memory_order_seq_cst);
    });
}

// As the instrument's: the expected value is loaded afresh before every attempt.
[[gnu::noinline, gnu::noclone]] uint64_t cas_line_loop(uint8_t* area, size_t size, const std::atomic<uint64_t>* phase,
                                                       uint64_t seen, uint64_t ops)
{
    return until_phase_moves(area, size, phase, seen, ops, [](uint8_t* b, int) __attribute__((always_inline)) {
        uint8_t* a = line_of(b);
        uint8_t x;
        do {
            x = load_byte(a);
        } while (!cas_byte(a, x, static_cast<uint8_t>(x + 1)));
    });
}

[[gnu::noinline, gnu::noclone]] uint64_t writer_loop(uint8_t* area, size_t size, const std::atomic<uint64_t>* phase,
                                                     uint64_t seen, uint64_t ops)
{
    return until_phase_moves(area, size, phase, seen, ops, [](uint8_t* b, int c) __attribute__((always_inline)) {
        store_byte(b, static_cast<uint8_t>(c));
    });
}

[[gnu::noinline, gnu::noclone]] uint64_t writer_global_data_loop(uint8_t* area, size_t size,
                                                                 const std::atomic<uint64_t>* phase, uint64_t seen,
                                                                 uint64_t ops)
{
    // The atomic form here: it stores at the code-relative address itself, as the instrument does.
    return until_phase_moves(area, size, phase, seen, ops, [](uint8_t*, int c) __attribute__((always_inline)) {
        std::atomic_ref<uint8_t>(global_line[0]).store(static_cast<uint8_t>(c), std::memory_order_relaxed);
    });
}

// The measured loop of the per-thread word kernels: as until_phase_moves, with operation c of a
// chunk on the thread's one word; `done` is the count before the operation.
template <typename Op>
[[gnu::always_inline]] inline uint64_t word_until_phase_moves(uint8_t* word, const std::atomic<uint64_t>* phase,
                                                              uint64_t seen, uint64_t ops, Op op)
{
    uint64_t* w = reinterpret_cast<uint64_t*>(word);
    do {
        for (int c = 0; c < chunk; ++c)
            op(w, ops + static_cast<uint64_t>(c));
        ops += chunk;
    } while (phase->load(std::memory_order_relaxed) == seen);
    return ops;
}

[[gnu::noinline, gnu::noclone]] uint64_t counter_increment_loop(uint8_t* word, size_t, const std::atomic<uint64_t>* phase,
                                                                uint64_t seen, uint64_t ops)
{
    return word_until_phase_moves(word, phase, seen, ops, [](uint64_t* w, uint64_t) __attribute__((always_inline)) {
        std::atomic_ref<uint64_t> r(*w);
        r.store(r.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    });
}

[[gnu::noinline, gnu::noclone]] uint64_t counter_locked_add_loop(uint8_t* word, size_t, const std::atomic<uint64_t>* phase,
                                                                 uint64_t seen, uint64_t ops)
{
    return word_until_phase_moves(word, phase, seen, ops, [](uint64_t* w, uint64_t) __attribute__((always_inline)) {
        std::atomic_ref<uint64_t>(*w).fetch_add(1, std::memory_order_seq_cst);
    });
}

// The value stored is the count so far, so the word ends holding the thread's operations.
[[gnu::noinline, gnu::noclone]] uint64_t counter_store_loop(uint8_t* word, size_t, const std::atomic<uint64_t>* phase,
                                                            uint64_t seen, uint64_t ops)
{
    return word_until_phase_moves(word, phase, seen, ops, [](uint64_t* w, uint64_t done) __attribute__((always_inline)) {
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

// The most ticks of one run; a longer run is ticked less often (100 s at the default 1 ms).
constexpr size_t max_ticks = 100000;

enum : uint32_t { starting, pinned, failed };

// What one thread counted: counts[k] is its count of operations at the moment it first saw tick
// k (unseen until then). A thread that was kept off its core across several ticks sees only the
// latest one and notes its count for each it missed: it did nothing in between. Written only by
// its thread, a few times a second, and read by the coordinator once the thread has noted the
// last tick; on lines of its own.
struct tick_log_t {
    static constexpr uint64_t unseen = UINT64_MAX;
    std::unique_ptr<std::atomic<uint64_t>[]> counts;
    size_t size = 0;
    uint64_t last = 0;  // the latest tick noted, by the thread alone

    explicit tick_log_t(size_t ticks) : counts(new std::atomic<uint64_t>[ticks + 1]), size(ticks + 1)
    {
        for (size_t k = 0; k < size; ++k)
            counts[k].store(unseen, std::memory_order_relaxed);
    }
    void note(uint64_t tick, uint64_t ops)
    {
        for (uint64_t k = last + 1; k <= tick && k < size; ++k)
            counts[k].store(ops, std::memory_order_release);
        last = tick;
    }
    bool has(uint64_t tick) const { return counts[tick].load(std::memory_order_acquire) != unseen; }
    uint64_t at(uint64_t tick) const { return counts[tick].load(std::memory_order_acquire); }
};

// A thread's record, written before and after its run, on lines of its own.
struct alignas(64) worker_t {
    int core = 0;
    std::atomic<uint32_t> state{starting};
    std::string error;  // of pinning
    clock_type::time_point begin, end;
    uint64_t ops = 0;
    alignas(64) tick_log_t log;

    worker_t(int c, size_t ticks) : core(c), log(ticks) {}
};

struct alignas(64) phase_line_t {
    std::atomic<uint64_t> phase{waiting};
};

// A thread's life: pin, wait at the start with the others, then run the kernel, which returns
// whenever the coordinator ticks, note the count at the tick, and run on until the stop.
void serve(worker_t& w, const phase_line_t& line, kernel_t kernel, uint8_t* target, size_t size)
{
    w.error = pin_self(w.core);
    const bool ok = w.error.empty();
    w.state.store(ok ? pinned : failed, std::memory_order_release);
    if (!ok)
        return;
    uint64_t seen;
    while ((seen = line.phase.load(std::memory_order_acquire)) == waiting)
        __builtin_ia32_pause();
    if (seen == stopped)
        return;
    w.begin = clock_type::now();
    uint64_t ops = 0;
    for (;;) {
        w.log.note(seen, ops);
        ops = kernel(target, size, &line.phase, seen, ops);
        seen = line.phase.load(std::memory_order_acquire);
        if (seen == stopped)
            break;
    }
    w.end = clock_type::now();
    w.ops = ops;
}

// The shared area: whole lines, zero-filled, so that every page is touched before the run. It
// takes whole 128-byte blocks: the processor fetches lines in aligned pairs, so a line of the
// area never pairs with one that something else (a thread's log, the allocator's own words)
// writes during the run.
struct area_t {
    std::unique_ptr<uint8_t, decltype(&std::free)> bytes{nullptr, &std::free};
};

area_t allocate_area(size_t size)
{
    constexpr size_t block = 128;
    const size_t padded = (size + block - 1) & ~(block - 1);
    area_t a;
    a.bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(block, padded)));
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

// The threads of one run; ending it stops the phase and joins every thread.
struct crew_t {
    phase_line_t line;
    std::vector<std::unique_ptr<worker_t>> workers;
    std::vector<std::thread> threads;

    void end()
    {
        line.phase.store(stopped, std::memory_order_release);
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
        threads.clear();
    }
    ~crew_t() { end(); }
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

// Every thread has noted the tick.
bool all_noted(const crew_t& crew, uint64_t tick)
{
    return std::all_of(crew.workers.begin(), crew.workers.end(), [&](const auto& w) { return w->log.has(tick); });
}

double ns_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::nano>(b - a).count();
}

// The figures of the window from tick `open` to tick `close`, whose times are ticked[k].
steady_run_t figures_of(const crew_t& crew, clock_type::time_point go, const std::vector<clock_type::time_point>& ticked,
                        uint64_t open, uint64_t close)
{
    steady_run_t run;
    run.window_begin_ns = ns_between(go, ticked[open]);
    run.window_end_ns = ns_between(go, ticked[close]);
    run.window_ns = run.window_end_ns - run.window_begin_ns;
    std::vector<counter_reading_t> recorded;
    for (uint64_t k = open; k <= close; ++k) {
        counter_reading_t r{ns_between(go, ticked[k]), {}};
        for (const auto& w : crew.workers)
            r.counts.push_back(w->log.at(k));
        recorded.push_back(r);
    }
    run.all_running = all_running_share(recorded);
    double slowest = 0, fastest = 0;
    for (size_t i = 0; i < crew.workers.size(); ++i) {
        const worker_t& w = *crew.workers[i];
        steady_thread_t t;
        t.core = w.core;
        t.ops = w.ops;
        t.begin_ns = ns_between(go, w.begin);
        t.end_ns = ns_between(go, w.end);
        t.window_ops = w.log.at(close) - w.log.at(open);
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
    // Tick 1 starts the threads, tick 2 opens the window, one every sample_every after it, and
    // the last one, at the target, closes it.
    const size_t intervals = static_cast<size_t>(std::clamp<int64_t>((target.count() + sample_every.count() - 1) /
                                                                         sample_every.count(),
                                                                     1, max_ticks));
    const std::chrono::nanoseconds every = std::max(sample_every, target / static_cast<int64_t>(intervals));
    const uint64_t open = 2, last = open + intervals;
    crew_t crew;
    for (int core : cores)
        crew.workers.push_back(std::make_unique<worker_t>(core, last));
    for (size_t i = 0; i < crew.workers.size(); ++i) {
        worker_t* w = crew.workers[i].get();
        try {
            crew.threads.emplace_back(serve, std::ref(*w), std::cref(crew.line), kernel, targets[i], size);
        } catch (const std::system_error& e) {
            crew.end();
            throw survey_error("cannot start a thread for core " + std::to_string(w->core) + ": " + e.what());
        }
    }
    const bool all_pinned = wait_for([&] {
        return std::all_of(crew.workers.begin(), crew.workers.end(),
                           [](const auto& w) { return w->state.load(std::memory_order_acquire) != starting; });
    });
    for (auto& w : crew.workers)
        if (w->state.load(std::memory_order_acquire) == failed) {
            crew.end();
            throw survey_error(w->error);
        }
    if (!all_pinned) {
        crew.end();
        throw survey_error("a thread of the steady run did not start within " + std::to_string(thread_timeout.count()) +
                           " seconds");
    }

    // The start: every thread leaves its wait at once. The window opens once each has noted the
    // start, so that all of them are known to be running.
    std::vector<clock_type::time_point> ticked(last + 1);
    const auto tick = [&](uint64_t k) {
        ticked[k] = clock_type::now();
        crew.line.phase.store(k, std::memory_order_release);
    };
    tick(1);
    const clock_type::time_point go = ticked[1];
    if (!wait_for([&] { return all_noted(crew, 1); })) {
        crew.end();
        throw survey_error("a thread of the steady run did not begin within " + std::to_string(thread_timeout.count()) +
                           " seconds");
    }
    tick(open);
    const clock_type::time_point until = ticked[open] + target;
    uint64_t k = open;
    while (ticked[k] < until && k < last) {
        std::this_thread::sleep_until(k + 1 == last ? until : std::min(ticked[k] + every, until));
        tick(++k);
    }
    // Every thread runs on until it has noted the closing tick, so each counted throughout.
    if (!wait_for([&] { return all_noted(crew, k); })) {
        crew.end();
        throw survey_error("a thread of the steady run did not see the end of its window within " +
                           std::to_string(thread_timeout.count()) + " seconds");
    }
    crew.end();
    return figures_of(crew, go, ticked, open, k);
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
