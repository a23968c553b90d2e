// The iteration hooks: name lookup, the toggles of `lock` and `spin` as kernels drive them, the
// running sum of `counter`, and mutual exclusion of whole sweeps under `lock` and `spin`.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "zarnith_api.h"

namespace {

// Ends the test program with a failure if it is still alive after `seconds`, so that a hook
// that blocks for good fails the test instead of hanging it.
class watchdog_t {
public:
    watchdog_t(int seconds, const char* what)
        : thread_([this, seconds, what] {
              std::unique_lock<std::mutex> held(m_);
              if (!cv_.wait_for(held, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "%s did not finish within %d s\n", what, seconds);
                  fflush(stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~watchdog_t()
    {
        {
            std::lock_guard<std::mutex> held(m_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct thread_run_t {
    function_t kernel;
    int32_t repeat;
};

// Runs every kernel on a thread of its own over one zero-filled, line-aligned area of `size`
// bytes, all meeting at one barrier as in a run, and returns each thread's kernel thread id.
std::vector<int32_t> run_kernels(const std::vector<thread_run_t>& runs, size_t size)
{
    const size_t n = runs.size();
    const size_t bytes = (size + 63) / 64 * 64 + 64;
    data_t* area = static_cast<data_t*>(aligned_alloc(64, bytes));
    memset(area, 0, bytes);
    pthread_barrier_t barrier;
    EXPECT_EQ(pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(n)), 0);
    std::vector<parameters_t> blocks(n);
    std::vector<task_t> tasks(n);
    std::vector<int32_t> tids(n);
    for (size_t k = 0; k < n; ++k) {
        blocks[k] = parameters_t{area, size, 0, runs[k].repeat, &barrier};
        tasks[k] = task_t{runs[k].kernel, &blocks[k], static_cast<int32_t>(k)};
    }
    {
        watchdog_t dog(120, "the kernel threads");
        std::vector<std::thread> threads;
        for (size_t k = 0; k < n; ++k)
            threads.emplace_back([&, k] {
                tids[k] = sys_gettid();
                free(tasks[k].function(&tasks[k]));
            });
        for (std::thread& t : threads)
            t.join();
    }
    pthread_barrier_destroy(&barrier);
    free(area);
    return tids;
}

// Whether another thread can take the mutex right now (it lets go of it again at once).
bool mutex_is_free()
{
    int rc = -1;
    std::thread([&] {
        rc = pthread_mutex_trylock(mutex);
        if (rc == 0)
            pthread_mutex_unlock(mutex);
    }).join();
    EXPECT_TRUE(rc == 0 || rc == EBUSY) << strerror(rc);
    return rc == 0;
}

// A hook that calls the real one and notes, after every call, what the hook's state shows.
// Used by one thread at a time.
struct call_seen_t {
    int32_t tid;
    int64_t word;      // mutex_holder or shared_counter_lock after the call
    bool mutex_free;   // lock hook only: another thread could take the mutex after the call
};
sync_func_t recorded_hook = nop;
std::vector<call_seen_t> calls_seen;

void recording_hook(int32_t tid)
{
    recorded_hook(tid);
    if (recorded_hook == lock)
        calls_seen.push_back({tid, mutex_holder, mutex_is_free()});
    else
        calls_seen.push_back({tid, shared_counter_lock, false});
}

// A hook that calls the real one and counts the threads between a before-sweep call and its
// after-sweep call: it enters after acquiring and leaves before releasing. On entering one of its
// first sweeps a thread waits a little (yielding) for another thread to enter too, so that sweeps
// the real hook fails to keep apart are seen even with few cores. Only the first sweeps wait:
// under `spin` with fewer free cores than threads every wait lets the spinning waiters burn
// whole time slices.
struct probe_t {
    sync_func_t real = nop;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> entries{0};
    std::atomic<int> exits{0};
};
probe_t probe;
thread_local bool probe_in_sweep = false;
thread_local int probe_sweeps = 0;
constexpr int probe_waiting_sweeps = 20;

// Raises most_inside to the number of threads inside now.
void note_inside()
{
    int now = probe.inside.load();
    int most = probe.most_inside.load();
    while (now > most && !probe.most_inside.compare_exchange_weak(most, now)) {
    }
}

void probing_hook(int32_t tid)
{
    if (!probe_in_sweep) {
        probe.real(tid);
        probe_in_sweep = true;
        probe.entries++;
        probe.inside++;
        note_inside();
        if (probe_sweeps++ < probe_waiting_sweeps) {
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (probe.inside.load() == 1 && std::chrono::steady_clock::now() < until)
                sched_yield();
            note_inside();
        }
    } else {
        probe.exits++;
        probe.inside--;
        probe_in_sweep = false;
        probe.real(tid);
    }
}

void reset_probe(sync_func_t real)
{
    probe.real = real;
    probe.inside = 0;
    probe.most_inside = 0;
    probe.entries = 0;
    probe.exits = 0;
}

class hooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        place_mutex();
        mutex_holder = 0;
        shared_counter_lock = 0;
        synchronize = nop;
    }
    void TearDown() override { synchronize = nop; }
};

TEST_F(hooks, names_decode_exactly)
{
    struct case_t {
        const char* name;
        sync_func_t hook;
    };
    const case_t cases[] = {
        {"lock", lock}, {"spin", spin}, {"counter", counter}, {"barrier", barrier},
        {"nop", nullptr}, {"", nullptr}, {"Lock", nullptr}, {"lock ", nullptr},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(decode_sync_func(c.name), c.hook) << "name \"" << c.name << "\"";
}

// One thread, four sweeps: every call before a sweep takes the lock (the state shows the
// caller's id, and for `lock` no other thread can take the mutex), every call after a sweep
// lets go of it (state 0, mutex free). A toggle that blocks ends in the watchdog.
TEST_F(hooks, one_thread_takes_and_releases_lock_and_spin_once_per_sweep)
{
    for (sync_func_t hook : {lock, spin}) {
        SCOPED_TRACE(hook == lock ? "lock" : "spin");
        recorded_hook = hook;
        calls_seen.clear();
        synchronize = recording_hook;
        const int32_t tid = run_kernels({{reader, 4}}, 64)[0];
        synchronize = nop;
        ASSERT_EQ(calls_seen.size(), 8u);
        for (size_t c = 0; c < calls_seen.size(); ++c) {
            const bool before_sweep = c % 2 == 0;
            SCOPED_TRACE("call " + std::to_string(c));
            EXPECT_EQ(calls_seen[c].tid, tid);
            EXPECT_EQ(calls_seen[c].word, before_sweep ? tid : 0);
            if (hook == lock) {
                EXPECT_EQ(calls_seen[c].mutex_free, !before_sweep);
            }
        }
        EXPECT_EQ(mutex_holder, 0);
        EXPECT_EQ(shared_counter_lock, 0);
        EXPECT_TRUE(mutex_is_free());
    }
}

// Each thread adds its id twice per sweep: the word ends at the sum of 2 x repeat x id.
TEST_F(hooks, counter_sums_twice_repeat_times_thread_id)
{
    const std::vector<std::vector<thread_run_t>> cases = {
        {{reader, 7}},
        {{reader, 3}, {writer, 11}, {writer_atomic_increment, 5}, {reader_cross_access, 1}},
    };
    for (const auto& runs : cases) {
        SCOPED_TRACE(std::to_string(runs.size()) + " thread(s)");
        shared_counter_lock = 0;
        synchronize = counter;
        std::vector<int32_t> tids = run_kernels(runs, 256);
        synchronize = nop;
        int64_t expected = 0;
        for (size_t k = 0; k < runs.size(); ++k)
            expected += 2 * int64_t{runs[k].repeat} * tids[k];
        EXPECT_EQ(shared_counter_lock, expected);
    }
}

// Four threads with different kernels, 200 sweeps each: under `lock` and `spin` never two
// threads inside a sweep at once, every sweep is run, and nothing is held at the end.
TEST_F(hooks, lock_and_spin_run_sweeps_one_at_a_time)
{
    const std::vector<thread_run_t> runs = {
        {reader, 200}, {writer, 200}, {writer_atomic_increment, 200}, {writer_cas_increment_aligned, 200}};
    for (sync_func_t hook : {lock, spin}) {
        SCOPED_TRACE(hook == lock ? "lock" : "spin");
        reset_probe(hook);
        synchronize = probing_hook;
        run_kernels(runs, 64);
        synchronize = nop;
        EXPECT_EQ(probe.most_inside.load(), 1);
        EXPECT_EQ(probe.entries.load(), 800);
        EXPECT_EQ(probe.exits.load(), 800);
        EXPECT_EQ(mutex_holder, 0);
        EXPECT_EQ(shared_counter_lock, 0);
        EXPECT_TRUE(mutex_is_free());
    }
}

// The same probe under `nop` does see sweeps of different threads overlap, so the test above
// can fail. The probe's wait on entry yields, so this holds even with a single free core.
TEST_F(hooks, probe_sees_overlapping_sweeps_without_a_lock)
{
    reset_probe(nop);
    synchronize = probing_hook;
    run_kernels({{reader, 200}, {reader, 200}, {reader, 200}, {reader, 200}}, 64);
    synchronize = nop;
    EXPECT_GT(probe.most_inside.load(), 1);
    EXPECT_EQ(probe.entries.load(), 800);
    EXPECT_EQ(probe.exits.load(), 800);
}

}  // namespace
