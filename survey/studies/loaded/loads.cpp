#include "loads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <system_error>
#include <thread>

#include "cores.h"
#include "format.h"
#include "survey_error.h"

namespace survey {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::chrono::seconds ready_limit{10};
constexpr size_t line = 64;

// What the memory load streams in all, at least: past any cache of current machines.
constexpr size_t memory_floor = size_t(1) << 30;

// What a load leaves free of the memory the system has available.
constexpr uint64_t memory_margin = uint64_t(512) << 20;

// Work done between two looks at the stop line and two updates of the thread's count: a few
// microseconds, so that the window's edges cut off little of it.
constexpr long compute_batch = 4096;
constexpr size_t stream_batch_lines = 1024;
constexpr long op_batch = 1024;

struct load_entry_t {
    load_kind_t kind;
    const char* name;
};

const load_entry_t load_table[] = {
    {load_kind_t::compute, "compute"},         {load_kind_t::private_set, "private"},
    {load_kind_t::shared_cache, "shared-cache"}, {load_kind_t::memory, "memory"},
    {load_kind_t::atomics, "atomics"},         {load_kind_t::neighbour_line, "neighbour-line"},
};

// The chain's constants are an LCG's, so the compiler cannot fold many steps into one; the empty
// asm keeps each step, one at a time.
[[gnu::noinline]] uint64_t compute_steps(uint64_t x, long count)
{
    for (long i = 0; i < count; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        asm volatile("" : "+r"(x));
    }
    return x;
}

// Lines [from, from + count) of the working set: a load of each line's first word, then a store
// of it plus one.
[[gnu::noinline]] void stream_lines(uint64_t* area, size_t from, size_t count)
{
    for (size_t i = from; i < from + count; ++i) {
        std::atomic_ref<uint64_t> word(area[i * (line / sizeof(uint64_t))]);
        word.store(word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

[[gnu::noinline]] void locked_adds(uint64_t* target, long count)
{
    std::atomic_ref<uint64_t> word(*target);
    for (long i = 0; i < count; ++i)
        word.fetch_add(1, std::memory_order_relaxed);
}

[[gnu::noinline]] uint64_t neighbour_stores(uint64_t* target, uint64_t count_so_far, long count)
{
    std::atomic_ref<uint64_t> word(*target);
    for (long i = 0; i < count; ++i)
        word.store(++count_so_far, std::memory_order_relaxed);
    return count_so_far;
}

// One thread's count, alone on its line: the thread writes it after every batch, the coordinator
// reads it.
struct alignas(64) count_t {
    std::atomic<uint64_t> units{0};
};

// The rest of a thread's record, written by it only before the window and after it.
struct alignas(64) slot_t {
    int core = 0;
    int ran_on_first = -1;
    int ran_on_last = -1;
    std::string error;
    std::thread thread;
};

// What the coordinator writes and every load thread reads: each on a line of its own.
struct alignas(64) control_t {
    std::atomic<uint32_t> ready{0};
    alignas(64) std::atomic<bool> go{false};
    alignas(64) std::atomic<bool> stop{false};
    alignas(64) uint64_t* neighbour = nullptr;  // written before `go`
};

// The line that the atomics load's threads share, with nothing else on it.
struct alignas(64) shared_line_t {
    uint64_t value = 0;
};

}  // namespace

// The coordinator's reading at the window's start, written while the load threads run: on a line
// of its own, apart from what they read.
struct alignas(64) window_open_t {
    clock_type::time_point opened;
    std::vector<uint64_t> at_open;
};

struct load_crew_t {
    load_kind_t kind = load_kind_t::compute;  // these two are only read once the threads run
    size_t working_set = 0;
    control_t control;
    shared_line_t atomics_line;
    std::vector<std::unique_ptr<count_t>> counts;
    std::vector<std::unique_ptr<slot_t>> slots;
    window_open_t open;
};

namespace {

struct area_end_t {
    void operator()(uint64_t* p) const { ::operator delete(p, std::align_val_t{line}); }
};

void run_load(load_crew_t& crew, slot_t& slot, count_t& count)
{
    control_t& c = crew.control;
    slot.error = pin_self(slot.core);
    std::unique_ptr<uint64_t, area_end_t> area;
    const size_t lines = crew.working_set / line;
    if (slot.error.empty() && lines > 0) {
        try {
            area.reset(static_cast<uint64_t*>(::operator new(lines * line, std::align_val_t{line})));
            // Written once here, on its own core, so that its pages are in place before the window.
            std::fill(area.get(), area.get() + lines * (line / sizeof(uint64_t)), uint64_t{0});
        } catch (const std::bad_alloc&) {
            slot.error = "no memory for the working set of the load on core " + std::to_string(slot.core);
        }
    }
    c.ready.fetch_add(1);
    if (!slot.error.empty())
        return;
    while (!c.go.load(std::memory_order_acquire) && !c.stop.load(std::memory_order_relaxed))
        __builtin_ia32_pause();
    slot.ran_on_first = sched_getcpu();
    uint64_t done = 0, x = uint64_t(slot.core), stores = 0;
    size_t at = 0;
    while (!c.stop.load(std::memory_order_relaxed)) {
        switch (crew.kind) {
        case load_kind_t::compute:
            x = compute_steps(x, compute_batch);
            done += compute_batch;
            break;
        case load_kind_t::private_set:
        case load_kind_t::shared_cache:
        case load_kind_t::memory: {
            const size_t n = std::min(stream_batch_lines, lines - at);
            stream_lines(area.get(), at, n);
            at = at + n == lines ? 0 : at + n;
            done += n * line;
            break;
        }
        case load_kind_t::atomics:
            locked_adds(&crew.atomics_line.value, op_batch);
            done += op_batch;
            break;
        case load_kind_t::neighbour_line:
            stores = neighbour_stores(c.neighbour, stores, op_batch);
            done += op_batch;
            break;
        }
        count.units.store(done, std::memory_order_relaxed);
    }
    slot.ran_on_last = sched_getcpu();
    // The chain's result, so that it is computed (and kept) at all.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    asm volatile("" : : "r"(x));
}

template <typename F>
bool wait_for(F done)
{
    const clock_type::time_point give_up = clock_type::now() + ready_limit;
    while (!done()) {
        if (clock_type::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

void stop_all(load_crew_t& crew)
{
    crew.control.stop.store(true);
    for (auto& s : crew.slots)
        if (s->thread.joinable())
            s->thread.join();
}

}  // namespace

const std::vector<load_kind_t>& all_loads()
{
    static const std::vector<load_kind_t> loads = [] {
        std::vector<load_kind_t> v;
        for (const load_entry_t& e : load_table)
            v.push_back(e.kind);
        return v;
    }();
    return loads;
}

const char* load_name(load_kind_t kind)
{
    for (const load_entry_t& e : load_table)
        if (e.kind == kind)
            return e.name;
    return "?";
}

load_kind_t load_from_name(const std::string& name)
{
    std::string known;
    for (const load_entry_t& e : load_table) {
        if (name == e.name)
            return e.kind;
        known += std::string(known.empty() ? "" : ", ") + e.name;
    }
    throw survey_error("unknown load '" + name + "' (loads: " + known + ")");
}

const char* load_unit(load_kind_t kind)
{
    switch (kind) {
    case load_kind_t::private_set:
    case load_kind_t::shared_cache:
    case load_kind_t::memory:
        return "bytes/s";
    default:
        return "ops/s";
    }
}

size_t working_set_bytes(load_kind_t kind, const conditions_t& machine, size_t threads)
{
    const size_t n = std::max<size_t>(threads, 1);
    // Where the system reports no cache, sizes common on current machines.
    const size_t l2 = data_cache_size(machine, 2) ? data_cache_size(machine, 2) : 1 << 20;
    const size_t l1 = data_cache_size(machine, 1) ? data_cache_size(machine, 1) : 32 << 10;
    const size_t llc = llc_size(machine) ? llc_size(machine) : 32 << 20;
    size_t bytes = 0;
    switch (kind) {
    case load_kind_t::private_set:
        bytes = data_cache_size(machine, 2) ? l2 / 2 : l1 / 2;
        break;
    case load_kind_t::shared_cache:
        // Half the level in all: a set the level's full size streamed round and round spills to
        // memory in part. Each thread's share passes its own L2.
        bytes = std::max(llc / 2 / n, 2 * l2);
        break;
    case load_kind_t::memory:
        // A guest may be told of one cache of the host's several (and threads spread over them
        // have one each): each thread streams several times the reported size, and all of them
        // together at least memory_floor.
        bytes = std::max(4 * llc, (memory_floor + n - 1) / n);
        break;
    default:
        return 0;
    }
    // Whole KiB (MiB from one MiB up), so that the report names the size as it is.
    const size_t unit = bytes >= (1 << 20) ? 1 << 20 : 1 << 10;
    return std::max<size_t>((bytes + unit - 1) / unit * unit, 4096);
}

uint64_t available_memory()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit)
        if (key == "MemAvailable:")
            return kib << 10;
    return 0;
}

std::string idle_load(const load_window_t& w)
{
    for (const load_thread_t& t : w.threads) {
        if (t.units == 0)
            return "the load thread on core " + std::to_string(t.core) + " did no work while the pair measured";
        if (t.ran_on_first != t.core || t.ran_on_last != t.core)
            return "the load thread for core " + std::to_string(t.core) + " ran on core " +
                   std::to_string(t.ran_on_first != t.core ? t.ran_on_first : t.ran_on_last);
    }
    return "";
}

void load_crew_end_t::operator()(load_crew_t* crew) const
{
    stop_all(*crew);
    delete crew;
}

load_crew prepare_load(load_kind_t kind, const std::vector<int>& cores, size_t working_set)
{
    if (cores.empty())
        throw survey_error("a load needs at least one core");
    for (size_t i = 0; i < cores.size(); ++i)
        if (std::count(cores.begin(), cores.end(), cores[i]) > 1)
            throw survey_error("core " + std::to_string(cores[i]) + " is named twice for one load");
    const bool streams = std::string(load_unit(kind)) == "bytes/s";
    if (streams && working_set < line)
        throw survey_error(std::string("the ") + load_name(kind) + " load needs a working set of at least one line");
    // Written in full before the window, a set past what the system has would end in the kernel's
    // out-of-memory killer, not in a failed allocation.
    const uint64_t needed = streams ? uint64_t(working_set) * cores.size() : 0;
    if (const uint64_t available = available_memory(); needed > 0 && available > 0 && needed + memory_margin > available)
        throw survey_error(std::string("the ") + load_name(kind) + " load needs " + std::to_string(cores.size()) + " x " +
                           size_text(working_set) + " of memory and the system has " + size_text(available >> 20 << 20) +
                           " available (" + size_text(memory_margin) + " kept free)");
    load_crew crew(new load_crew_t);
    crew->kind = kind;
    crew->working_set = streams ? working_set : 0;
    for (int core : cores) {
        crew->counts.push_back(std::make_unique<count_t>());
        crew->slots.push_back(std::make_unique<slot_t>());
        crew->slots.back()->core = core;
    }
    for (size_t i = 0; i < cores.size(); ++i) {
        try {
            crew->slots[i]->thread = std::thread(run_load, std::ref(*crew), std::ref(*crew->slots[i]), std::ref(*crew->counts[i]));
        } catch (const std::system_error& e) {
            throw survey_error("cannot start a load thread for core " + std::to_string(cores[i]) + ": " + e.what());
        }
    }
    if (!wait_for([&] { return crew->control.ready.load() == cores.size(); }))
        throw survey_error("the load threads were not ready within " + std::to_string(ready_limit.count()) + " seconds");
    for (auto& s : crew->slots)
        if (!s->error.empty())
            throw survey_error(s->error);
    return crew;
}

void start_load(load_crew_t& crew, uint64_t* neighbour)
{
    if (crew.kind == load_kind_t::neighbour_line && neighbour == nullptr)
        throw survey_error("the neighbour-line load needs the pair's neighbour line");
    crew.control.neighbour = neighbour;
    crew.control.go.store(true, std::memory_order_release);
    for (size_t i = 0; i < crew.slots.size(); ++i)
        if (!wait_for([&] { return crew.counts[i]->units.load(std::memory_order_relaxed) > 0; })) {
            stop_all(crew);
            throw survey_error("the load thread on core " + std::to_string(crew.slots[i]->core) + " did not start within " +
                               std::to_string(ready_limit.count()) + " seconds");
        }
    crew.open.at_open.clear();
    for (auto& c : crew.counts)
        crew.open.at_open.push_back(c->units.load(std::memory_order_relaxed));
    crew.open.opened = clock_type::now();
}

load_window_t end_load(load_crew_t& crew)
{
    std::vector<uint64_t> at_close;
    for (auto& c : crew.counts)
        at_close.push_back(c->units.load(std::memory_order_relaxed));
    const clock_type::time_point closed = clock_type::now();
    stop_all(crew);
    load_window_t w;
    w.window_s = std::chrono::duration<double>(closed - crew.open.opened).count();
    for (size_t i = 0; i < crew.slots.size(); ++i) {
        const slot_t& s = *crew.slots[i];
        load_thread_t t{s.core, s.ran_on_first, s.ran_on_last, 0, 0};
        if (i < crew.open.at_open.size())
            t.units = at_close[i] - crew.open.at_open[i];
        t.rate = w.window_s > 0 ? double(t.units) / w.window_s : 0;
        w.rate += t.rate;
        w.threads.push_back(t);
    }
    return w;
}

}  // namespace survey
