#include "pingpong.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "runner.h"
#include "survey_error.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Written by the initiator over the line the responder watches: the run is over.
constexpr uint64_t ended = ~uint64_t{0};

// How long a side waits for its partner outside the measured loops before it gives up.
constexpr std::chrono::seconds partner_timeout{10};

// One value alone on a cache line.
struct alignas(64) line_t {
    uint64_t value = 0;
};

// What the two threads share. Each member fills whole lines, so the status handshake never
// touches the lines being handed over.
struct shared_t {
    line_t line[2];         // cas: line[0] alone; load-store: [0] the initiator's, [1] the responder's
    line_t responder_state; // starting, or taken once the responder has taken its side
};

enum : uint64_t { starting, taken };

struct handoffs_t {
    uint64_t next;  // the value this side waits for next
    bool ended;     // the initiator ended the run while this side waited
};

// Both halves of cas mode are this one loop: the initiator starts at 0, the responder at 1, so
// each waits for the other's last value. `count` times: spin with a locked compare-and-swap until
// the line holds `next`, replacing it with next + 1.
[[gnu::noinline, gnu::noclone]] handoffs_t cas_handoffs(uint64_t* line, uint64_t next, long count)
{
    std::atomic_ref<uint64_t> shared(*line);
    for (long i = 0; i < count; ++i, next += 2) {
        uint64_t seen = next;
        while (!shared.compare_exchange_strong(seen, next + 1, std::memory_order_relaxed)) {
            if (seen == ended)
                return {next, true};
            seen = next;
        }
    }
    return {next, false};
}

// Both halves of load-store mode, likewise: `count` times, spin with plain loads until the other
// side's line holds `next`, then store next + 1 to this side's own line.
[[gnu::noinline, gnu::noclone]] handoffs_t load_store_handoffs(uint64_t* theirs, uint64_t* mine, uint64_t next,
                                                               long count)
{
    std::atomic_ref<uint64_t> in(*theirs);
    std::atomic_ref<uint64_t> out(*mine);
    for (long i = 0; i < count; ++i, next += 2) {
        uint64_t seen;
        while ((seen = in.load(std::memory_order_relaxed)) != next)
            if (seen == ended)
                return {next, true};
        out.store(next + 1, std::memory_order_relaxed);
    }
    return {next, false};
}

handoffs_t handoffs(pingpong_mode_t mode, shared_t& s, bool initiator, uint64_t next, long count)
{
    if (mode == pingpong_mode_t::cas)
        return cas_handoffs(&s.line[0].value, next, count);
    uint64_t* initiators = &s.line[0].value;
    uint64_t* responders = &s.line[1].value;
    return initiator ? load_store_handoffs(responders, initiators, next, count)
                     : load_store_handoffs(initiators, responders, next, count);
}

// Spins until `done()` holds, looking at the clock only every 1024 tries; false after the timeout.
template <typename F>
bool wait_until(F done)
{
    const clock_type::time_point give_up = clock_type::now() + partner_timeout;
    for (long tries = 1;; ++tries) {
        if (done())
            return true;
        if (tries % 1024 == 0 && clock_type::now() > give_up)
            return false;
    }
}

uint64_t load(line_t& l)
{
    return std::atomic_ref<uint64_t>(l.value).load(std::memory_order_acquire);
}

void store(line_t& l, uint64_t v)
{
    std::atomic_ref<uint64_t>(l.value).store(v, std::memory_order_release);
}

// Both modes' responder watches line[0], so `ended` there releases it from its loop.
void release_responder(shared_t& s)
{
    store(s.line[0], ended);
}

// Pins the calling thread; an empty string when it worked, else what went wrong.
std::string pin_self(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    return rc == 0 ? "" : "cannot pin a thread to core " + std::to_string(core) + ": " + strerror(rc);
}

enum class role_t { initiator, responder, quit };

// What the main thread hands a worker: written before `posted` is raised, read after.
struct job_t {
    role_t role = role_t::quit;
    int partner = 0;
    pingpong_mode_t mode = pingpong_mode_t::cas;
    int samples = 0;
    int round_trips = 0;
    shared_t* shared = nullptr;
};

// One pinned thread and its own record, on lines of its own.
struct alignas(64) worker_t {
    int core = 0;
    job_t job;
    std::atomic<uint32_t> posted{0};    // jobs handed to it
    std::atomic<uint32_t> finished{0};  // jobs it finished; pinning is the first
    pingpong_result_t result;           // as the initiator
    long handoffs = 0;                  // as the responder
    std::string error;                  // of the last job; empty when it went well
    std::thread thread;
};

void post(worker_t& w, const job_t& job)
{
    w.job = job;
    w.posted.fetch_add(1, std::memory_order_release);
    w.posted.notify_one();
}

void finish(worker_t& w)
{
    w.finished.fetch_add(1, std::memory_order_release);
    w.finished.notify_all();
}

// Sleeps until the worker has finished `jobs` jobs.
void wait_finished(worker_t& w, uint32_t jobs)
{
    for (uint32_t f; (f = w.finished.load(std::memory_order_acquire)) < jobs;)
        w.finished.wait(f, std::memory_order_acquire);
}

// Sample 0 is the warm-up. Every sample starts with one untimed hand-off, so that the timed
// interval runs from one of the initiator's hand-offs to the one `round_trips` round trips later.
void measure_samples(worker_t& w, const job_t& job)
{
    pingpong_result_t& out = w.result;
    out.one_way_ns.reserve(static_cast<size_t>(job.samples));
    shared_t& s = *job.shared;
    uint64_t next = 0;
    for (int k = 0; k <= job.samples; ++k) {
        if (stop_requested()) {
            out.complete = false;
            break;
        }
        next = handoffs(job.mode, s, true, next, 1).next;
        const clock_type::time_point t0 = clock_type::now();
        next = handoffs(job.mode, s, true, next, job.round_trips).next;
        const clock_type::time_point t1 = clock_type::now();
        if (k == 0)
            continue;
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        out.one_way_ns.push_back(ns / job.round_trips / 2);
        out.timed_s += ns * 1e-9;
    }
    // The responder's answer to the last hand-off, then the end.
    line_t& answers = s.line[job.mode == pingpong_mode_t::cas ? 0 : 1];
    if (!wait_until([&] { return load(answers) == next; }))
        w.error = "core " + std::to_string(job.partner) + " stopped answering";
    release_responder(s);
    out.initiator_handoffs = static_cast<long>(next / 2);
}

void initiate(worker_t& w, const job_t& job)
{
    w.result = {};
    if (!wait_until([&] { return load(job.shared->responder_state) == taken; })) {
        w.error = "the thread on core " + std::to_string(job.partner) + " did not take its side within " +
                  std::to_string(partner_timeout.count()) + " seconds";
        release_responder(*job.shared);
        return;
    }
    measure_samples(w, job);
}

void respond(worker_t& w, const job_t& job)
{
    store(job.shared->responder_state, taken);
    const handoffs_t h = handoffs(job.mode, *job.shared, false, 1, LONG_MAX);
    w.handoffs = static_cast<long>((h.next - 1) / 2);
}

// A worker's life: pin, then take one side after another until told to quit.
void serve(worker_t& w)
{
    w.error = pin_self(w.core);
    const bool pinned = w.error.empty();
    finish(w);
    if (!pinned)
        return;
    for (uint32_t taken_jobs = 0;;) {
        w.posted.wait(taken_jobs, std::memory_order_acquire);
        taken_jobs = w.posted.load(std::memory_order_acquire);
        const job_t job = w.job;
        if (job.role == role_t::quit)
            return;
        w.error.clear();
        if (job.role == role_t::initiator)
            initiate(w, job);
        else
            respond(w, job);
        finish(w);
    }
}

void check_core(int core)
{
    if (core < 0 || core >= CPU_SETSIZE)
        throw survey_error("core " + std::to_string(core) + " cannot be pinned (cores are 0 to " +
                           std::to_string(CPU_SETSIZE - 1) + ")");
}

}  // namespace

struct pingpong_crew_t {
    std::vector<std::unique_ptr<worker_t>> workers;
    shared_t shared;
};

void pingpong_crew_end_t::operator()(pingpong_crew_t* crew) const
{
    for (auto& w : crew->workers)
        if (w->thread.joinable()) {
            post(*w, job_t{});
            w->thread.join();
        }
    delete crew;
}

pingpong_crew start_crew(const std::vector<int>& cores)
{
    for (size_t i = 0; i < cores.size(); ++i) {
        check_core(cores[i]);
        if (std::find(cores.begin(), cores.begin() + static_cast<long>(i), cores[i]) != cores.begin() + static_cast<long>(i))
            throw survey_error("core " + std::to_string(cores[i]) + " is named twice");
    }
    pingpong_crew crew(new pingpong_crew_t);
    for (int core : cores) {
        crew->workers.push_back(std::make_unique<worker_t>());
        worker_t& w = *crew->workers.back();
        w.core = core;
        try {
            w.thread = std::thread(serve, std::ref(w));
        } catch (const std::system_error& e) {
            throw survey_error(std::string("cannot start a thread for core ") + std::to_string(core) + ": " + e.what());
        }
    }
    for (auto& w : crew->workers) {
        wait_finished(*w, 1);
        if (!w->error.empty())
            throw survey_error(w->error);
    }
    return crew;
}

pingpong_result_t measure_pair(pingpong_crew_t& crew, int initiator, int responder, pingpong_mode_t mode, int samples,
                               int round_trips)
{
    if (initiator == responder)
        throw survey_error("a pair needs two different cores, got core " + std::to_string(initiator) + " twice");
    if (samples < 1 || round_trips < 1)
        throw survey_error("a pair needs at least one sample of at least one round trip");
    const auto on = [&](int core) -> worker_t& {
        for (auto& w : crew.workers)
            if (w->core == core)
                return *w;
        throw survey_error("core " + std::to_string(core) + " has no thread of the crew");
    };
    worker_t& a = on(initiator);
    worker_t& b = on(responder);
    // Both threads are asleep: fresh lines for this pair.
    crew.shared = shared_t{};
    const uint32_t a_done = a.finished.load(std::memory_order_acquire) + 1;
    const uint32_t b_done = b.finished.load(std::memory_order_acquire) + 1;
    post(b, {role_t::responder, initiator, mode, samples, round_trips, &crew.shared});
    post(a, {role_t::initiator, responder, mode, samples, round_trips, &crew.shared});
    wait_finished(a, a_done);
    wait_finished(b, b_done);
    if (!a.error.empty())
        throw survey_error(a.error);
    pingpong_result_t result = std::move(a.result);
    result.responder_handoffs = b.handoffs;
    return result;
}

pingpong_result_t measure_pair(int initiator, int responder, pingpong_mode_t mode, int samples, int round_trips)
{
    if (initiator == responder)
        throw survey_error("a pair needs two different cores, got core " + std::to_string(initiator) + " twice");
    pingpong_crew crew = start_crew({initiator, responder});
    return measure_pair(*crew, initiator, responder, mode, samples, round_trips);
}

const char* mode_name(pingpong_mode_t mode)
{
    return mode == pingpong_mode_t::cas ? "cas" : "load-store";
}
