// Contention at steady concurrency: n threads, pinned one per core, start together and run one
// operation until told to stop, each counting what it did. Every figure comes from a window in
// which all n were counting, so no thread's rate is taken while others had already finished.
//
// The operations are the contention study's four, on the same targets as the instrument's kernels
// with `-m size`: operation i of a thread touches byte i mod size of an area that all threads
// share (every thread walks the whole area, in the same order).
//
// atomic_add_line:    a locked byte add on the first byte of the line that holds byte i
//                     (the instrument's -a -l).
// cas_line:           on that byte, a plain load and a locked byte compare-and-swap to the value
//                     plus one, repeated until it succeeds (-c -l); one operation per success.
// writer:             a plain store to byte i itself (the instrument's default writer).
// writer_global_data: a plain store to one global byte on a line of its own, whatever the size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace survey {

enum class steady_op_t { atomic_add_line, cas_line, writer, writer_global_data };

// The name the contention study's JSON gives the operation ("atomic_add_line", ...).
const char* steady_op_name(steady_op_t op);

// The operation of that name; throws survey_error naming the unknown one and the known ones.
steady_op_t steady_op_from_name(const std::string& name);

struct steady_settings_t {
    std::vector<int> cores;  // one thread per core
    steady_op_t op = steady_op_t::atomic_add_line;
    size_t size = 1;         // bytes of the shared area, as the instrument's -m
    std::chrono::nanoseconds target = std::chrono::milliseconds(100);  // the counted window, at least
    // How often the coordinator ticks: each thread notes its count when it sees a tick (outside
    // its measured loop), which shows the window's counts and which threads made progress.
    std::chrono::nanoseconds sample_every = std::chrono::milliseconds(1);
};

struct steady_thread_t {
    int core = 0;
    // Its own run, on the steady clock since the start was given: it began counting at `begin_ns`
    // and stopped at `end_ns`, having done `ops` operations in between.
    uint64_t ops = 0;
    double begin_ns = 0;
    double end_ns = 0;
    uint64_t window_ops = 0;  // those of its operations that fell inside the run's window
    double ns_per_op = 0;     // window / window_ops
};

struct steady_run_t {
    std::vector<steady_thread_t> threads;  // in the order of the cores
    // The window: from the coordinator's first tick after every thread had begun to its last
    // one, each thread's count taken at the moment it saw each of the two; every thread runs on
    // until all have seen the last, so every thread counted throughout. It lies inside
    // [latest begin, earliest end].
    double window_begin_ns = 0;
    double window_end_ns = 0;
    double window_ns = 0;
    uint64_t window_ops = 0;    // all threads' operations inside the window
    double throughput_ops = 0;  // window_ops per second of window
    double fairness = 0;        // slowest thread's rate over the fastest one's, 0 to 1
    // The share of the window in which every thread made progress: the coordinator's ticks cut
    // the window into intervals of about sample_every, and an interval counts when every
    // thread's count moved in it. A thread descheduled for an interval or more (another program
    // on its core, the hypervisor) lowers it; shorter gaps pass unseen, so a core shared half and
    // half with another program in the scheduler's slices of a few ms reads about 0.65, not 0.5.
    double all_running = 0;
};

// Every thread's count at one of the coordinator's ticks, `at_ns` after the start was given.
struct counter_reading_t {
    double at_ns = 0;
    std::vector<uint64_t> counts;
};

// all_running from the readings of a window (the first to the last): the intervals between two
// readings in which every counter moved, over the whole window; 0 for a window of no length.
double all_running_share(const std::vector<counter_reading_t>& readings);

// Runs the operation on every core for at least `target` and returns the figures. The threads
// are started, pinned and ended within the call; one caller at a time (writer_global_data's byte
// is one per process). Throws survey_error, before any thread starts, for no cores, a core named
// twice or out of range, a size or target or sampling interval of zero or less; and after ending
// every thread, for a core that cannot be pinned or a thread that did not start running within
// 10 seconds. Never hangs.
steady_run_t run_steady(const steady_settings_t& s);

// What is wrong with a run that has a thread which did no operation inside the window (it has no
// figure: descheduled throughout, or starved), naming its core; "" for a run without one.
std::string idle_thread(const steady_run_t& run);

// Per-thread data as programs keep it: k threads, pinned one per core, each updating a 64-bit word
// of its own (or, for one_word, all the same word) until told to stop, with the same start,
// window and figures as the steady run above.
//
// own_line: thread i's word at byte 64 i of a line-aligned area, so no two share a line.
// one_line: thread i's word at byte 8 i: packed as in an array of counters, 8 to a line (beyond
//           8 threads the words fill the next lines, 8 to each).
// one_word: every thread's operations on the word at byte 0 (true sharing).
//
// increment:  a plain 64-bit load of the word, then a plain store of the value plus one.
// locked_add: one locked 64-bit add of one to the word.
// store:      one plain 64-bit store of the thread's running count of operations.
enum class counter_layout_t { own_line, one_line, one_word };
enum class counter_op_t { increment, locked_add, store };

const char* counter_layout_name(counter_layout_t layout);  // "own_line", "one_line", "one_word"
const char* counter_op_name(counter_op_t op);              // "increment", "locked_add", "store"

// The byte offset of thread i's word from the start of the area.
size_t counter_offset(counter_layout_t layout, size_t thread);

struct counters_settings_t {
    std::vector<int> cores;  // one thread per core; thread i is the one on cores[i]
    counter_layout_t layout = counter_layout_t::own_line;
    counter_op_t op = counter_op_t::increment;
    std::chrono::nanoseconds target = std::chrono::milliseconds(100);
    std::chrono::nanoseconds sample_every = std::chrono::milliseconds(1);
};

struct counters_run_t {
    steady_run_t run;
    std::vector<size_t> offsets;       // per thread, the offset of the word its kernel was given
    std::vector<uint64_t> final_words; // per thread, its word as the run left it
};

// As run_steady, with the same checks and errors (a core list of one is allowed). Each thread's
// own word ends holding its operation count (a plain increment or store of its own word, a
// locked add of its own or the shared one, added up over the threads that share it); plain
// increments of one shared word lose updates, by design of the pattern they model.
counters_run_t run_counters(const counters_settings_t& s);

}  // namespace survey
