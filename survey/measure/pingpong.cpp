#include "pingpong.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "runner.h"
#include "cores.h"
#include "survey_error.h"

namespace survey {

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

// Two lines on a 128-byte boundary: adjacent-line prefetchers fetch (and hand over) such a block
// whole, so a line's block-mate is where writes beside it show as adjacent-line effects.
struct alignas(128) block_t {
    line_t line;   // handed over
    line_t spare;  // never touched by the pair
};

// What the two threads share. Each line the pair hands over starts a block of its own, so that
// the two sides' lines of load-store never share a block (nor a prefetched pair of lines), and the
// status handshake has a block of its own too.
struct shared_t {
    block_t block[2];                    // cas: block[0].line alone; load-store: [0] the initiator's, [1] the responder's
    alignas(128) line_t responder_state; // starting, or taken once the responder has taken its side
};

// The block of the line the responder writes (cas: the one line; load-store: its own).
block_t& answer_block(pingpong_mode_t mode, shared_t& s)
{
    return s.block[mode == pingpong_mode_t::cas ? 0 : 1];
}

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
        return cas_handoffs(&s.block[0].line.value, next, count);
    uint64_t* initiators = &s.block[0].line.value;
    uint64_t* responders = &s.block[1].line.value;
    return initiator ? load_store_handoffs(responders, initiators, next, count)
                     : load_store_handoffs(initiators, responders, next, count);
}

// Spins until `done()` holds, looking at the clock only every 1024 tries; false after `limit`.
template <typename F>
bool wait_until(F done, clock_type::duration limit = partner_timeout)
{
    const clock_type::time_point give_up = clock_type::now() + limit;
    for (long tries = 1;; ++tries) {
        if (done())
            return true;
        if (tries % 1024 == 0 && clock_type::now() > give_up)
            return false;
        __builtin_ia32_pause();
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

// Both modes' responder watches block[0]'s line, so `ended` there releases it from its loop.
void release_responder(shared_t& s)
{
    store(s.block[0].line, ended);
}

// Waking a sleeping core can take a millisecond and more (under a hypervisor its virtual core may
// have to be scheduled first): as long as a pair's samples. So the pairs run as a chain through
// the crew, each pair's initiator starting the next, and the threads of the next pair are woken
// this long before the current pair should end; they wait for their job spinning on lines of
// their own.
constexpr std::chrono::microseconds wake_lead{300};
constexpr std::chrono::milliseconds stand_by_limit{10};

struct worker_t;

// Memory on whole lines of its own: the pairs of a round keep their samples while the others time
// theirs, so no two may share a line.
template <typename T>
struct line_allocator {
    using value_type = T;
    line_allocator() = default;
    template <typename U>
    line_allocator(const line_allocator<U>&) {}
    T* allocate(size_t n)
    {
        const size_t bytes = (n * sizeof(T) + 63) / 64 * 64;
        return static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
    }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
    bool operator==(const line_allocator&) const = default;
};

// One pair of a chain and its outcome. The initiator writes the result, the responder its count
// on a line of its own, each after the measurement.
struct alignas(128) pair_record_t {
    shared_t shared;
    pingpong_result_t result;
    std::vector<double, line_allocator<double>> round_samples;  // a pair of a round keeps them here
    std::string error;
    alignas(64) long responder_handoffs = 0;
};

// How the calling thread learns of a run's progress and end.
struct ending_t {
    alignas(64) std::atomic<uint32_t> done{0};  // pairs whose initiator has finished
    std::mutex mutex;
    std::condition_variable ended;
    bool over = false;  // under `mutex`: no further pair will start
};

// A chain of pairs measured one after another.
struct chain_t {
    std::vector<std::pair<worker_t*, worker_t*>> pairs;  // initiator, responder
    pingpong_mode_t mode = pingpong_mode_t::cas;
    int samples = 0;
    int round_trips = 0;
    std::vector<std::unique_ptr<pair_record_t>> records;  // one per pair
    ending_t end;
};

// One round of a run of rounds. Each counter has a line of its own; none is touched inside a
// timed sample.
struct round_state_t {
    std::vector<std::pair<worker_t*, worker_t*>> pairs;
    std::vector<std::unique_ptr<pair_record_t>> records;
    clock_type::time_point handed_out;
    double wall_s = 0;
    alignas(64) std::atomic<uint32_t> arrived{0};   // initiators whose responder has taken its side
    alignas(64) std::atomic<uint32_t> kept{0};      // initiators done with their kept samples
    alignas(64) std::atomic<uint32_t> finished{0};  // initiators done
    alignas(64) std::atomic<bool> failed{false};    // a partner did not show up
};

// Rounds measured one after another, the pairs of each at once.
struct rounds_t {
    std::vector<std::unique_ptr<round_state_t>> rounds;
    pingpong_mode_t mode = pingpong_mode_t::cas;
    int samples = 0;
    int round_trips = 0;
    ending_t end;
    size_t started = 0;  // rounds handed out; written by the last pair of the one before
};

enum class role_t { initiator, round_initiator, responder, quit };

// What a worker is handed: written before `posted` is raised, read after.
struct job_t {
    role_t role = role_t::quit;
    chain_t* chain = nullptr;    // initiator
    rounds_t* rounds = nullptr;  // round initiator
    size_t round = 0;
    size_t pair = 0;
    pair_record_t* record = nullptr;  // responder
    pingpong_mode_t mode = pingpong_mode_t::cas;
};

// One pinned thread and its own record, on lines of its own.
struct alignas(64) worker_t {
    int core = 0;
    job_t job;
    std::atomic<uint32_t> bell{0};      // rung for every job and every early wake
    std::atomic<uint32_t> posted{0};    // jobs handed to it
    std::atomic<uint32_t> finished{0};  // jobs it finished; pinning is the first
    std::string error;                  // of pinning
    std::thread thread;
};

void ring(worker_t& w)
{
    w.bell.fetch_add(1);
    w.bell.notify_one();
}

// A worker only gets a new job once it has taken the last, so `job` is never written while read.
void post(worker_t& w, const job_t& job)
{
    w.job = job;
    w.posted.fetch_add(1);
    ring(w);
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

void post_responder(worker_t& w, pair_record_t& rec, pingpong_mode_t mode)
{
    job_t job;
    job.role = role_t::responder;
    job.record = &rec;
    job.mode = mode;
    post(w, job);
}

void start_pair(chain_t& c, size_t k)
{
    post_responder(*c.pairs[k].second, *c.records[k], c.mode);
    job_t job;
    job.role = role_t::initiator;
    job.chain = &c;
    job.pair = k;
    post(*c.pairs[k].first, job);
}

// Every responder of the round first, so that the initiators find them at work sooner.
void start_round(rounds_t& rs, size_t k)
{
    round_state_t& st = *rs.rounds[k];
    rs.started = k + 1;
    st.handed_out = clock_type::now();
    for (size_t p = 0; p < st.pairs.size(); ++p)
        post_responder(*st.pairs[p].second, *st.records[p], rs.mode);
    for (size_t p = 0; p < st.pairs.size(); ++p) {
        job_t job;
        job.role = role_t::round_initiator;
        job.rounds = &rs;
        job.round = k;
        job.pair = p;
        post(*st.pairs[p].first, job);
    }
}

// The next pair's threads that are not this pair's, woken ahead of their turn.
void wake_next(chain_t& c, size_t k)
{
    if (k + 1 >= c.pairs.size())
        return;
    for (worker_t* w : {c.pairs[k + 1].first, c.pairs[k + 1].second})
        if (w != c.pairs[k].first && w != c.pairs[k].second)
            ring(*w);
}

// One sample: an untimed hand-off, so that the timed interval runs from one of the initiator's
// hand-offs to the one `round_trips` round trips later, then those round trips. Its time in ns.
double sample_ns(pingpong_mode_t mode, shared_t& s, uint64_t& next, int round_trips)
{
    next = handoffs(mode, s, true, next, 1).next;
    const clock_type::time_point t0 = clock_type::now();
    next = handoffs(mode, s, true, next, round_trips).next;
    const clock_type::time_point t1 = clock_type::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

template <typename V>
void keep_sample(V& one_way_ns, double& timed_s, double ns, int round_trips)
{
    one_way_ns.push_back(ns / round_trips / 2);
    timed_s += ns * 1e-9;
}

// The responder's answer to the last hand-off, then the count of the initiator's.
void await_last_answer(pingpong_mode_t mode, pair_record_t& rec, uint64_t next, int responder_core)
{
    line_t& answers = answer_block(mode, rec.shared).line;
    if (!wait_until([&] { return load(answers) == next; }))
        rec.error = "core " + std::to_string(responder_core) + " stopped answering";
    rec.result.initiator_handoffs = static_cast<long>(next / 2);
}

// Sample 0 is the warm-up.
void measure_samples(chain_t& c, size_t pair)
{
    pair_record_t& rec = *c.records[pair];
    pingpong_result_t& out = rec.result;
    out.one_way_ns.reserve(static_cast<size_t>(c.samples));
    const double lead_s = std::chrono::duration<double>(wake_lead).count();
    bool woken = false;
    uint64_t next = 0;
    for (int k = 0; k <= c.samples; ++k) {
        // From the mean of the k - 1 samples so far: the time the rest should take.
        if (!woken && k > 1 && (c.samples - k + 1) * out.timed_s / (k - 1) <= lead_s) {
            wake_next(c, pair);
            woken = true;
        }
        if (stop_requested()) {
            out.complete = false;
            break;
        }
        const double ns = sample_ns(c.mode, rec.shared, next, c.round_trips);
        if (k > 0)
            keep_sample(out.one_way_ns, out.timed_s, ns, c.round_trips);
    }
    await_last_answer(c.mode, rec, next, c.pairs[pair].second->core);
}

std::string absent_partner(int core)
{
    return "the thread on core " + std::to_string(core) + " did not take its side within " +
           std::to_string(partner_timeout.count()) + " seconds";
}

void end_run(ending_t& end)
{
    std::lock_guard<std::mutex> lock(end.mutex);
    end.over = true;
    end.ended.notify_one();
}

// Measures the pair, then starts the next one unless this was the last, a stop or a failure.
void initiate(chain_t& c, size_t pair)
{
    pair_record_t& rec = *c.records[pair];
    if (wait_until([&] { return load(rec.shared.responder_state) == taken; }))
        measure_samples(c, pair);
    else
        rec.error = absent_partner(c.pairs[pair].second->core);
    release_responder(rec.shared);
    const bool last = pair + 1 == c.pairs.size() || !rec.result.complete || !rec.error.empty();
    if (!last)
        start_pair(c, pair + 1);
    c.end.done.fetch_add(1);
    if (last)
        end_run(c.end);
}

// The kept samples of one pair of a round, started with the others, then untimed samples until
// the last pair of the round has its own; at a stop, none of either.
void measure_in_round(rounds_t& rs, round_state_t& st, pair_record_t& rec, int responder)
{
    const uint32_t size = static_cast<uint32_t>(st.pairs.size());
    pingpong_result_t& out = rec.result;
    uint64_t next = 0;
    for (int k = 0; k <= rs.samples; ++k) {
        if (stop_requested()) {
            out.complete = false;
            break;
        }
        const double ns = sample_ns(rs.mode, rec.shared, next, rs.round_trips);
        if (k > 0)
            keep_sample(rec.round_samples, out.timed_s, ns, rs.round_trips);
    }
    st.kept.fetch_add(1);
    while (st.kept.load() < size && !stop_requested() && !st.failed.load()) {
        sample_ns(rs.mode, rec.shared, next, rs.round_trips);
        ++out.filler_samples;
    }
    await_last_answer(rs.mode, rec, next, responder);
}

// Whether the run ends with this round: its last, a stop or a failure.
bool ends_run(const rounds_t& rs, const round_state_t& st, size_t round)
{
    if (round + 1 == rs.rounds.size() || st.failed.load())
        return true;
    for (const auto& rec : st.records)
        if (!rec->result.complete || !rec->error.empty())
            return true;
    return false;
}

void initiate_in_round(rounds_t& rs, size_t round, size_t pair)
{
    round_state_t& st = *rs.rounds[round];
    pair_record_t& rec = *st.records[pair];
    const uint32_t size = static_cast<uint32_t>(st.pairs.size());
    const int responder = st.pairs[pair].second->core;
    rec.round_samples.reserve(static_cast<size_t>(rs.samples));
    if (!wait_until([&] { return load(rec.shared.responder_state) == taken; })) {
        rec.error = absent_partner(responder);
        st.failed = true;
    }
    st.arrived.fetch_add(1);
    // Longer than a partner may take, so that the pair whose partner is missing says so first.
    if (!wait_until([&] { return st.arrived.load() == size; }, 2 * partner_timeout)) {
        rec.error = "a pair of the round did not start within " + std::to_string(2 * partner_timeout.count()) +
                    " seconds";
        st.failed = true;
    }
    if (st.failed.load()) {
        st.kept.fetch_add(1);
        rec.result.complete = false;
    } else {
        measure_in_round(rs, st, rec, responder);
    }
    release_responder(rec.shared);
    rs.end.done.fetch_add(1);
    if (st.finished.fetch_add(1) + 1 != size)
        return;
    // The round's last pair: the others have written their records.
    st.wall_s = std::chrono::duration<double>(clock_type::now() - st.handed_out).count();
    if (ends_run(rs, st, round))
        end_run(rs.end);
    else
        start_round(rs, round + 1);
}

void respond(pair_record_t& rec, pingpong_mode_t mode)
{
    store(rec.shared.responder_state, taken);
    const handoffs_t h = handoffs(mode, rec.shared, false, 1, LONG_MAX);
    rec.responder_handoffs = static_cast<long>((h.next - 1) / 2);
}

// Stays awake until the next job is posted, at most stand_by_limit.
void stand_by(worker_t& w, uint32_t taken_jobs)
{
    wait_until([&] { return w.posted.load() != taken_jobs; }, stand_by_limit);
}

// A worker's life: pin, then take one side after another until told to quit. Between jobs it
// sleeps; woken without a job, it spins for the job that is about to come.
void serve(worker_t& w)
{
    w.error = pin_self(w.core);
    const bool pinned = w.error.empty();
    finish(w);
    if (!pinned)
        return;
    for (uint32_t taken_jobs = 0;;) {
        const uint32_t rung = w.bell.load();
        if (w.posted.load() == taken_jobs) {
            w.bell.wait(rung);
            stand_by(w, taken_jobs);
            continue;
        }
        ++taken_jobs;
        const job_t job = w.job;
        if (job.role == role_t::quit)
            return;
        if (job.role == role_t::initiator)
            initiate(*job.chain, job.pair);
        else if (job.role == role_t::round_initiator)
            initiate_in_round(*job.rounds, job.round, job.pair);
        else
            respond(*job.record, job.mode);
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
};

namespace {

worker_t& worker_on(pingpong_crew_t& crew, int core)
{
    for (auto& w : crew.workers)
        if (w->core == core)
            return *w;
    throw survey_error("core " + std::to_string(core) + " has no thread of the crew");
}

void check_counts(int samples, int round_trips)
{
    if (samples < 1 || round_trips < 1)
        throw survey_error("a pair needs at least one sample of at least one round trip");
}

void check_pair(int a, int b)
{
    if (a == b)
        throw survey_error("a pair needs two different cores, got core " + std::to_string(a) + " twice");
}

// The run goes by itself; this thread looks in now and then for the progress line.
void watch(ending_t& end, const std::function<void()>& pair_done)
{
    uint32_t seen = 0;
    for (bool over = false; !over;) {
        {
            std::unique_lock<std::mutex> lock(end.mutex);
            end.ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return end.over; });
            over = end.over;
        }
        for (const uint32_t done = end.done.load(); seen < done; ++seen)
            if (pair_done)
                pair_done();
    }
}

// A pair's result with the responder's count; throws the pair's error.
pingpong_result_t outcome(pair_record_t& rec)
{
    if (!rec.error.empty())
        throw survey_error(rec.error);
    rec.result.responder_handoffs = rec.responder_handoffs;
    if (!rec.round_samples.empty())
        rec.result.one_way_ns.assign(rec.round_samples.begin(), rec.round_samples.end());
    return std::move(rec.result);
}

// Sleeps until every worker has finished every job it was given.
void wait_idle(pingpong_crew_t& crew)
{
    for (auto& w : crew.workers)
        wait_finished(*w, w->posted.load() + 1);
}

}  // namespace

void pingpong_crew_end_t::operator()(pingpong_crew_t* crew) const
{
    // All are told first, so that they wake and end together.
    for (auto& w : crew->workers)
        if (w->thread.joinable())
            post(*w, job_t{});
    for (auto& w : crew->workers)
        if (w->thread.joinable())
            w->thread.join();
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

namespace {

// The chain of `order`; with `beside`, its begin and end around a chain of one pair.
std::vector<pingpong_result_t> run_chain(pingpong_crew_t& crew, const std::vector<std::pair<int, int>>& order,
                                         pingpong_mode_t mode, int samples, int round_trips,
                                         const std::function<void()>& pair_done, const beside_pair_t* beside)
{
    check_counts(samples, round_trips);
    chain_t c;
    c.mode = mode;
    c.samples = samples;
    c.round_trips = round_trips;
    for (const auto& [a, b] : order) {
        check_pair(a, b);
        c.pairs.emplace_back(&worker_on(crew, a), &worker_on(crew, b));
        c.records.push_back(std::make_unique<pair_record_t>());
    }
    if (order.empty())
        return {};
    if (beside != nullptr && beside->begin) {
        block_t& b = answer_block(mode, c.records.front()->shared);
        beside->begin(&b.spare.value, &b.line.value);
    }
    start_pair(c, 0);
    watch(c.end, pair_done);
    wait_idle(crew);
    if (beside != nullptr && beside->end)
        beside->end();
    std::vector<pingpong_result_t> results;
    for (size_t k = 0; k < c.end.done.load(); ++k)
        results.push_back(outcome(*c.records[k]));
    return results;
}

}  // namespace

std::vector<pingpong_result_t> measure_pairs(pingpong_crew_t& crew, const std::vector<std::pair<int, int>>& order,
                                             pingpong_mode_t mode, int samples, int round_trips,
                                             const std::function<void()>& pair_done)
{
    return run_chain(crew, order, mode, samples, round_trips, pair_done, nullptr);
}

std::vector<round_result_t> measure_rounds(pingpong_crew_t& crew,
                                           const std::vector<std::vector<std::pair<int, int>>>& rounds,
                                           pingpong_mode_t mode, int samples, int round_trips,
                                           const std::function<void()>& pair_done)
{
    check_counts(samples, round_trips);
    rounds_t rs;
    rs.mode = mode;
    rs.samples = samples;
    rs.round_trips = round_trips;
    for (const auto& round : rounds) {
        auto& st = rs.rounds.emplace_back(std::make_unique<round_state_t>());
        std::set<int> busy;
        for (const auto& [a, b] : round) {
            check_pair(a, b);
            for (int core : {a, b})
                if (!busy.insert(core).second)
                    throw survey_error("core " + std::to_string(core) + " is in two pairs of one round");
            st->pairs.emplace_back(&worker_on(crew, a), &worker_on(crew, b));
            st->records.push_back(std::make_unique<pair_record_t>());
        }
        if (round.empty())
            throw survey_error("a round needs at least one pair");
    }
    if (rounds.empty())
        return {};
    start_round(rs, 0);
    watch(rs.end, pair_done);
    wait_idle(crew);
    std::vector<round_result_t> results;
    for (size_t k = 0; k < rs.started; ++k) {
        round_result_t& r = results.emplace_back();
        r.wall_s = rs.rounds[k]->wall_s;
        for (auto& rec : rs.rounds[k]->records)
            r.pairs.push_back(outcome(*rec));
    }
    return results;
}

pingpong_result_t measure_pair(pingpong_crew_t& crew, int initiator, int responder, pingpong_mode_t mode, int samples,
                               int round_trips)
{
    std::vector<pingpong_result_t> r = measure_pairs(crew, {{initiator, responder}}, mode, samples, round_trips, {});
    return std::move(r.front());
}

pingpong_result_t measure_pair_beside(pingpong_crew_t& crew, int initiator, int responder, pingpong_mode_t mode,
                                      int samples, int round_trips, const beside_pair_t& beside)
{
    std::vector<pingpong_result_t> r = run_chain(crew, {{initiator, responder}}, mode, samples, round_trips, {}, &beside);
    return std::move(r.front());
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

}  // namespace survey
