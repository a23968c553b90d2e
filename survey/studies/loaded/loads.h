// The traffic the loaded study puts beside a pair: threads pinned to other cores, each running one
// load until told to stop, counting what it did. They start before the pair's first sample and
// stop after its last (beside_pair_t), and their rate is taken over just that window.
//
// compute:        a dependent multiply-add chain in a register; no memory access at all.
// private:        a stream over a working set of its own that fits the core's own caches.
// shared-cache:   the same over a share of half the shared cache (together they stay in it).
// memory:         the same over several times the last-level cache per thread, 1 GiB in all at
//                 least: a guest may be told of one cache where its cores sit under several.
// atomics:        a locked 64-bit add on one line that all the load threads share, and no one
//                 else (contended atomics elsewhere).
// neighbour-line: plain 64-bit stores of a running count to the pair's neighbour line: the other
//                 64-byte line of the 128-byte block of the pair's line that its responder
//                 writes (beside_pair_t).
//
// A stream is, for every 64-byte line of the thread's working set in turn, a plain 64-bit load of
// its first word and a plain store of that word plus one: every line is read and written back,
// one line at a time, so that it moves through the caches (or to memory) on each pass. Its rate
// counts 64 bytes for every line touched; the other loads count operations (multiply-adds,
// locked adds, stores).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conditions.h"

namespace survey {

enum class load_kind_t { compute, private_set, shared_cache, memory, atomics, neighbour_line };

// Every load, in the order the study lists them.
const std::vector<load_kind_t>& all_loads();

// "compute", "private", "shared-cache", "memory", "atomics", "neighbour-line".
const char* load_name(load_kind_t kind);

// The load of that name; throws survey_error naming the unknown one and the known ones.
load_kind_t load_from_name(const std::string& name);

// What a load's rate counts: "bytes/s" for the streams (64 per line), "ops/s" otherwise.
const char* load_unit(load_kind_t kind);

// The working set of one thread of a stream among `threads` load threads, from what the machine
// reports (private: half the core's L2, else half its L1; shared-cache: half the last-level cache
// over the threads, at least twice the L2 each; memory: four times the last-level cache each,
// and at least 1 GiB over all of them), in whole KiB (whole MiB from 1 MiB), at least 4 KiB; 0
// for the loads without one.
size_t working_set_bytes(load_kind_t kind, const conditions_t& machine, size_t threads);

// What the system has available (MemAvailable), in bytes; 0 where it does not say.
uint64_t available_memory();

// One load thread over the window: its core, where it found itself at its start and its end
// (sched_getcpu), and what it did inside the window.
struct load_thread_t {
    int core = 0;
    int ran_on_first = -1;
    int ran_on_last = -1;
    uint64_t units = 0;  // bytes or operations inside the window
    double rate = 0;     // units per second of window
};

struct load_window_t {
    double window_s = 0;
    std::vector<load_thread_t> threads;  // in the order of the cores
    double rate = 0;  // all threads together, units per second
};

// What is wrong with a window in which a load thread did nothing or ran elsewhere than on its
// core, naming it; "" for one without.
std::string idle_load(const load_window_t& w);

// A load on a set of cores, started and ended around one pair's samples.
struct load_crew_t;
struct load_crew_end_t {
    void operator()(load_crew_t* crew) const;  // stops and joins every thread
};
using load_crew = std::unique_ptr<load_crew_t, load_crew_end_t>;

// Starts one thread per core, pinned, each with its working set written once, and waits until
// they are all ready; they do nothing until `start_load`. Throws survey_error for no cores, a core
// named twice, working sets that together leave less than 512 MiB of the memory available, one
// that cannot be allocated, a core that cannot be pinned, or a thread that is not ready within 10
// seconds (no thread is left running then).
load_crew prepare_load(load_kind_t kind, const std::vector<int>& cores, size_t working_set);

// Sets them going (neighbour-line: on `neighbour`, which must stay valid until end_load) and
// returns once every thread has done some work, so the window opens with all of them at it.
// Throws survey_error, after stopping them, for a thread that did not start within 10 seconds.
void start_load(load_crew_t& crew, uint64_t* neighbour);

// Closes the window, stops and joins the threads, and returns what each did inside it.
load_window_t end_load(load_crew_t& crew);

}  // namespace survey
