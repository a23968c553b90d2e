// What one contended operation costs as writers are added: four writing kernels, 1 to N writers
// on the chosen cores, on one byte (one hot line) and on a 4 KiB area (64 lines). Measured with
// the fixed-time kernel (measure/steady.h), so that every n-writer figure comes from a window in
// which all n ran; or, asked for, with the instrument's runs, whose threads each do a fixed amount
// of work and so overlap only in part (the overlap is recorded beside the figures).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "contention_result.h"
#include "format.h"
#include "instrument_study.h"
#include "near_far.h"
#include "placement.h"
#include "runner.h"
#include "steady.h"
#include "steady_record.h"
#include "stats.h"
#include "contention_study.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

namespace {

struct kernel_t {
    std::string name;
    std::string label;
    std::vector<std::string> args;
    bool one_target = false;  // every operation on one byte whatever the area
};

const std::vector<kernel_t> kernels = {
    {"atomic_add_line", "locked add", {"-a", "-l"}},
    {"cas_line", "CAS loop", {"-c", "-l"}},
    {"writer", "plain stores", {}},
    {"writer_global_data", "stores to one global byte", {"-W", "writer_global_data"}, true},
};

// One byte: every operation of every writer on one line. 4 KiB: the same writers spread over 64.
const std::vector<int> sizes = {1, 4096};

// A figure that doubles against one writer's marks where contention grows steeply.
constexpr double steep_factor = 2;
// Fairness is the slowest thread's rate over the fastest one's; below this it is worth a sentence.
constexpr double fair_limit = 0.67;
// A point whose writers all ran for less of the window than this is flagged: fewer competed.
constexpr double all_running_limit = 0.9;

// The writer counts measured, ascending from one, and the placement the findings speak of.
struct scope_t {
    std::vector<int> counts;
    std::string placement = "as_given";
};

// ", near" after a kernel's label where a placement is named.
std::string placement_words(const std::string& placement)
{
    return placement == "as_given" ? "" : ", " + placement;
}

std::string writers_label(int n)
{
    return counted(n, "writer");
}

std::vector<zarnith_config_t> plan(const placement_run_t& place, const std::vector<int>& counts)
{
    const std::vector<std::string> placed = placement_args(place, 0);
    std::vector<zarnith_config_t> configs;
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            for (int n : counts) {
                std::vector<std::string> args = {"-r", "0", "-w", std::to_string(n)};
                args.insert(args.end(), k.args.begin(), k.args.end());
                args.insert(args.end(), {"-m", std::to_string(size)});
                args.insert(args.end(), placed.begin(), placed.end());
                configs.push_back({contention_key(k.name, size, n), args, static_cast<double>(size)});
            }
    return configs;
}

// The figures of one instrument run, from its threads' ns per operation.
struct run_figures_t {
    double ns_per_op = 0;     // median over threads
    double fairness = 0;      // slowest thread's rate over the fastest one's
    double throughput = 0;    // the sum of the threads' own rates (each over its own interval)
    double slowest = 0;       // the slowest thread's ns per operation
};

run_figures_t run_figures(const std::vector<double>& ns)
{
    run_figures_t f;
    f.ns_per_op = median(ns);
    auto [lo, hi] = std::minmax_element(ns.begin(), ns.end());
    f.fairness = *hi > 0 ? *lo / *hi : 0;
    f.slowest = *hi;
    for (double x : ns)
        if (x > 0)
            f.throughput += 1e9 / x;
    return f;
}

// The share of an instrument run in which all its threads ran: the span from the latest begin to
// the earliest end over the span from the earliest begin to the latest end.
double overlap_of(const std::vector<zarnith_thread_t>& threads)
{
    if (threads.empty())
        return 0;
    long first = threads[0].begin_ns, last_begin = first, first_end = threads[0].end_ns, last = first_end;
    for (const zarnith_thread_t& t : threads) {
        first = std::min(first, t.begin_ns);
        last_begin = std::max(last_begin, t.begin_ns);
        first_end = std::min(first_end, t.end_ns);
        last = std::max(last, t.end_ns);
    }
    return last > first ? std::max(0.0, static_cast<double>(first_end - last_begin) / static_cast<double>(last - first)) : 0;
}

// What the study has to say about one configuration.
struct config_result_t {
    std::optional<contention_point_t> point;  // none when no run succeeded
    std::vector<flag_t> flags;
};

using points_t = std::vector<contention_point_t>;

config_result_t judge_config(const kernel_t& k, int size, int n, const measured_config_t& m)
{
    config_result_t r;
    if (std::optional<flag_t> f = failure_flag(m))
        r.flags.push_back(*f);
    if (!m.calibration.ok)
        return r;
    const std::vector<std::vector<double>> per_thread = per_thread_ns(m);
    contention_point_t point;
    std::vector<double> ns_runs, fairness_runs, throughput_runs, slowest_runs, overlap_runs;
    for (size_t i = 0; i < m.runs.size(); ++i) {
        if (m.runs[i].kind != outcome_kind_t::ok)
            continue;
        const run_figures_t f = run_figures(per_thread[i]);
        const double overlap = overlap_of(m.runs[i].threads);
        point.per_repeat.push_back({static_cast<int>(i + 1), f.ns_per_op, f.fairness, f.throughput, f.slowest, overlap});
        ns_runs.push_back(f.ns_per_op);
        fairness_runs.push_back(f.fairness);
        throughput_runs.push_back(f.throughput);
        slowest_runs.push_back(f.slowest);
        overlap_runs.push_back(overlap);
    }
    if (ns_runs.empty())
        return r;
    const summary_t ns = summarize(ns_runs);
    if (unstable(ns))
        r.flags.push_back(
            unstable_flag(m.config.key, spread(ns), short_number(ns.min) + " to " + short_number(ns.max) + " ns/op"));
    point.kernel = k.name;
    point.size = size;
    point.writers = n;
    point.sweeps = m.calibration.sweeps;
    point.ns_per_op = spread_over(ns_runs);
    point.fairness = spread_over(fairness_runs);
    point.throughput_ops = spread_over(throughput_runs);
    point.slowest_ns = spread_over(slowest_runs);
    point.all_running = spread_over(overlap_runs);
    point.per_thread_ns = per_thread;
    point.unstable = unstable(ns);
    point.failed_runs = failed_runs(m);
    r.point = point;
    return r;
}

// One configuration as the fixed-time kernel measured it: its runs in the order they were taken.
struct steady_measured_t {
    const kernel_t* kernel = nullptr;
    int size = 0;
    int writers = 0;
    placed_cores_t placed;  // where the writers ran
    std::vector<int> repeats;          // the round of each run
    std::vector<steady_run_t> runs;
    std::vector<std::string> failures;  // the message of each run that did not succeed
    bool stopped = false;              // a stop came before all its runs were done
};

std::string key_of(const steady_measured_t& m)
{
    return contention_key(m.kernel->name, m.size, m.writers, m.placed.placement);
}

// Every kernel, size, writer count and placement of `placed` (per count), `repeats` times,
// interleaved as the instrument's runs are, each run about `target_ms` long. Stops between runs
// when asked.
std::vector<steady_measured_t> measure_steady(const std::vector<std::vector<placed_cores_t>>& placed,
                                              const zarnith_settings_t& s, uint64_t seed, bool quiet)
{
    std::vector<steady_measured_t> measured;
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            for (const std::vector<placed_cores_t>& at_count : placed)
                for (const placed_cores_t& where : at_count)
                    measured.push_back({&k, size, static_cast<int>(where.cores.size()), where, {}, {}, {}, false});
    const bool done = run_rounds("contention", static_cast<int>(measured.size()), s.repeats, s.target_ms, seed, quiet,
                                 [&](int i, int round) {
                                     steady_measured_t& m = measured[static_cast<size_t>(i)];
                                     steady_settings_t settings;
                                     settings.cores = m.placed.cores;
                                     settings.op = steady_op_from_name(m.kernel->name);
                                     settings.size = static_cast<size_t>(m.size);
                                     settings.target = std::chrono::nanoseconds(static_cast<long long>(s.target_ms * 1e6));
                                     try {
                                         steady_run_t run = run_steady(settings);
                                         // A thread with no operation in the window has no figure.
                                         if (std::string idle = idle_thread(run); !idle.empty())
                                             throw survey_error(idle);
                                         m.runs.push_back(run);
                                         m.repeats.push_back(round);
                                     } catch (const survey_error& e) {
                                         m.failures.push_back(e.what());
                                     }
                                 });
    if (!done)
        for (steady_measured_t& left : measured)
            left.stopped = left.runs.size() + left.failures.size() < static_cast<size_t>(s.repeats);
    return measured;
}

// The raw record of one fixed-time run, from which its figures are drawn, with when each thread
// counted.
steady_run_record_t run_record(const steady_run_t& run, int repeat)
{
    steady_run_record_t record = steady_record(run, repeat);
    record.fairness = run.fairness;
    for (size_t i = 0; i < run.threads.size(); ++i) {
        record.threads[i].begin_ns = run.threads[i].begin_ns;
        record.threads[i].end_ns = run.threads[i].end_ns;
    }
    return record;
}

contention_steady_record_t steady_record_of(const steady_measured_t& m)
{
    contention_steady_record_t record{key_of(m), m.kernel->name, m.size, m.placed.cores,
                                      m.placed.placement, {}, m.failures, m.stopped};
    for (size_t i = 0; i < m.runs.size(); ++i)
        record.runs.push_back(run_record(m.runs[i], m.repeats[i]));
    return record;
}

// The point of one configuration from its fixed-time runs: ns per operation over every thread of
// every run, the slowest thread and the rest per run; none when no run succeeded.
config_result_t judge_steady(const steady_measured_t& m)
{
    config_result_t r;
    if (!m.failures.empty())
        r.flags.push_back(make_flag(flag_kind::failed_run, key_of(m) + ": " + counted(static_cast<long long>(m.failures.size()), "run") +
                                                       " did not succeed: " + m.failures.back()));
    if (m.runs.empty())
        return r;
    contention_point_t point;
    std::vector<double> all_threads, medians, fairness, throughput, slowest, running;
    for (size_t i = 0; i < m.runs.size(); ++i) {
        const steady_run_t& run = m.runs[i];
        std::vector<double> ns;
        for (const steady_thread_t& t : run.threads)
            ns.push_back(t.ns_per_op);
        all_threads.insert(all_threads.end(), ns.begin(), ns.end());
        medians.push_back(median(ns));
        slowest.push_back(*std::max_element(ns.begin(), ns.end()));
        fairness.push_back(run.fairness);
        throughput.push_back(run.throughput_ops);
        running.push_back(run.all_running);
        point.per_thread_ns.push_back(ns);
        point.per_repeat.push_back({m.repeats[i], medians.back(), run.fairness, run.throughput_ops, slowest.back(),
                                    run.all_running});
    }
    const summary_t spread_of_repeats = summarize(medians);
    point.kernel = m.kernel->name;
    point.size = m.size;
    point.writers = m.writers;
    point.placement = m.placed.placement;
    point.cores = m.placed.cores;
    point.sweeps = 0;  // no sweeps: each run lasts a fixed time
    point.ns_per_op = spread_over(all_threads);
    point.fairness = spread_over(fairness);
    point.throughput_ops = spread_over(throughput);
    point.slowest_ns = spread_over(slowest);
    point.all_running = spread_over(running);
    point.unstable = unstable(spread_of_repeats);
    point.failed_runs = static_cast<int>(m.failures.size());
    if (point.unstable)
        r.flags.push_back(unstable_flag(key_of(m), spread(spread_of_repeats),
                                        short_number(spread_of_repeats.min) + " to " + short_number(spread_of_repeats.max) +
                                            " ns/op"));
    // By the median: one run that lost a core for a moment is no reason to doubt the point.
    if (*point.all_running->median < all_running_limit)
    {
        flag_t flag = make_flag(flag_kind::not_all_running, key_of(m) + ": all writers ran during only " +
                                                      decimals_text(100 * *point.all_running->median, 0) +
                                                      "% of the window (median over the runs; the worst " +
                                                      decimals_text(100 * *point.all_running->min, 0) +
                                                      "%); fewer competed for the rest");
        flag.share = point.all_running->median;
        flag.worst_share = point.all_running->min;
        r.flags.push_back(flag);
    }
    r.point = point;
    return r;
}

double ns_median(const contention_point_t& point)
{
    return *point.ns_per_op.median;
}

double throughput_median(const contention_point_t& point)
{
    return *point.throughput_ops.median;
}

std::string rate(double ops)
{
    return short_number(ops / 1e6) + " million op/s";
}

// The writer counts from two on that have no point, by why: a stop came first, or they failed.
struct gaps_t {
    std::vector<int> stopped, failed;
};

gaps_t gaps_of(const kernel_t& k, int size, const scope_t& at, const points_t& points, const std::vector<std::string>& not_measured)
{
    gaps_t gaps;
    for (int n : at.counts)
        if (n >= 2 && find_contention_point(points, k.name, size, n, at.placement) == nullptr)
            (listed(not_measured, contention_key(k.name, size, n, at.placement)) ? gaps.stopped : gaps.failed).push_back(n);
    return gaps;
}

// "; the runs with 2 and 4 writers were not measured before the stop", and those that failed.
std::string gaps_clause(const gaps_t& gaps)
{
    const auto runs = [](const std::vector<int>& ns) {
        return std::string(ns.size() == 1 ? "the run with " : "the runs with ") + counts_phrase(ns, "writer");
    };
    std::string text;
    if (!gaps.failed.empty())
        text += "; " + runs(gaps.failed) + " did not succeed";
    if (!gaps.stopped.empty())
        text += "; " + runs(gaps.stopped) + (gaps.stopped.size() == 1 ? " was" : " were") + " not measured before the stop";
    return text;
}

// From what number of writers the cost grows steeply, and what all writers together achieve.
// Writer counts without a figure are named, and "from n on" is said only when none lies below n.
std::string growth_finding(const kernel_t& k, int size, const scope_t& at, const points_t& points, const std::vector<std::string>& not_measured)
{
    const std::string what = k.label + " on " + size_text(size) + placement_words(at.placement);
    const contention_point_t* alone = find_contention_point(points, k.name, size, 1, at.placement);
    if (alone == nullptr && listed(not_measured, contention_key(k.name, size, 1, at.placement)))
        return what + ": not judged, the study was stopped before the run with one writer.";
    if (alone == nullptr)
        return what + ": not judged, the run with one writer did not succeed.";
    if (at.counts.back() == 1)
        return what + ": " + short_number(ns_median(*alone)) + " ns/op with one writer; no more writers were measured.";
    const gaps_t gaps = gaps_of(k, size, at, points, not_measured);
    std::string text;
    bool gap_below = false;
    for (size_t i = 0; i < at.counts.size() && text.empty(); ++i) {
        const int n = at.counts[i];
        if (n < 2)
            continue;
        const contention_point_t* p = find_contention_point(points, k.name, size, n, at.placement);
        gap_below = gap_below || p == nullptr;
        if (p != nullptr && ns_median(*p) > steep_factor * ns_median(*alone) && ranges_apart(ns_over_repeats(*p), ns_over_repeats(*alone)))
            text = what + ": the cost grows steeply " + (gap_below ? "by " + writers_label(n) : "from " + writers_label(n) + " on") +
                   " (" + short_number(ns_median(*p)) + " ns/op against " + short_number(ns_median(*alone)) + " alone, " +
                   short_number(ns_median(*p) / ns_median(*alone)) + "x)";
    }
    const contention_point_t* most = nullptr;
    for (auto n = at.counts.rbegin(); n != at.counts.rend() && *n >= 2 && most == nullptr; ++n)
        most = find_contention_point(points, k.name, size, *n, at.placement);
    if (most == nullptr)
        return what + ": " + short_number(ns_median(*alone)) + " ns/op alone" + gaps_clause(gaps) + ".";
    if (text.empty())
        text = what + ": up to " + writers_label(most->writers) +
               " the cost stays within twice one writer's (" + short_number(ns_median(*alone)) + " to " +
               short_number(ns_median(*most)) + " ns/op)";
    // A throughput that changed is said only where the two ranges are apart.
    const std::string together = ranges_apart(most->throughput_ops, alone->throughput_ops)
                                     ? "; together " + rate(throughput_median(*most)) + " with " + writers_label(most->writers) +
                                           " against " + rate(throughput_median(*alone)) + " alone"
                                     : "; no difference in throughput was measured between one writer and " +
                                           writers_label(most->writers) + " (" + rate(throughput_median(*alone)) + " and " +
                                           rate(throughput_median(*most)) + ", their ranges overlap)";
    return text + together + gaps_clause(gaps) + ".";
}

// One hot line against many lines, at the most writers measured on both sizes.
std::string hot_line_finding(const kernel_t& k, const scope_t& at, const points_t& points, const std::vector<std::string>& not_measured)
{
    const std::string label = k.label + placement_words(at.placement);
    for (auto it = at.counts.rbegin(); it != at.counts.rend(); ++it) {
        const int n = *it;
        const contention_point_t* one = find_contention_point(points, k.name, sizes.front(), n, at.placement);
        const contention_point_t* many = find_contention_point(points, k.name, sizes.back(), n, at.placement);
        if (one == nullptr || many == nullptr || ns_median(*many) <= 0)
            continue;
        if (!ranges_apart(ns_over_repeats(*one), ns_over_repeats(*many)))
            return label + " with " + writers_label(n) + ": no difference was measured between one hot line (" +
                   spread_phrase(ns_over_repeats(*one)) + ") and a " + size_text(sizes.back()) + " area (" +
                   spread_phrase(ns_over_repeats(*many)) + " ns/op over the repeats); their ranges overlap.";
        std::string text = label + " with " + writers_label(n) + ": one hot line costs " +
                           short_number(ns_median(*one)) + " ns/op, a " + size_text(sizes.back()) + " area " +
                           short_number(ns_median(*many)) + " ns/op (" + short_number(ns_median(*one) / ns_median(*many)) + "x)";
        // This kernel hits the same byte on both areas: what differs is the sweep of a single byte.
        if (k.one_target)
            text += "; it stores to one byte on either area, so the difference comes from the length of the sweep, "
                    "not from the number of lines";
        return text + ".";
    }
    bool stopped = false;
    for (int size : sizes)
        for (int n : at.counts)
            stopped = stopped || listed(not_measured, contention_key(k.name, size, n, at.placement));
    return label + ": the hot line and the " + size_text(sizes.back()) + " area were not both measured" +
           (stopped ? " before the stop." : ".");
}

std::string label_of(const contention_point_t& point)
{
    for (const kernel_t& k : kernels)
        if (point.kernel == k.name)
            return k.label + ", " + size_text(point.size) + ", " + writers_label(point.writers) +
                   (point.placement == "as_given" ? "" : ", " + point.placement);
    return point.kernel;
}

// `every`: every configuration was measured; else the finding speaks of those that were.
std::string fairness_finding(const points_t& points, bool every)
{
    const contention_point_t* worst = nullptr;
    for (const contention_point_t& p : points)
        if (p.writers > 1 && (worst == nullptr || *p.fairness.median < *worst->fairness.median))
            worst = &p;
    if (worst == nullptr)
        return "";
    const double f = *worst->fairness.median;
    if (f >= fair_limit)
        return std::string(every ? "Every configuration" : "Every configuration measured") +
               " shared the work fairly: the slowest thread ran at " + short_number(fair_limit) +
               " of the fastest one's rate or more.";
    return std::string(every ? "Least fair: " : "Least fair of those measured: ") + label_of(*worst) +
           ", where the slowest thread ran at " + short_number(f) + " of the fastest one's rate (" +
           short_number(worst->slowest_ns.value_or(spread_t{}).median.value_or(0)) + " ns/op against a median of " +
           short_number(ns_median(*worst)) + ").";
}

std::vector<figure_t> figures_of(const points_t& points)
{
    std::vector<figure_t> figures;
    for (const contention_point_t& p : points)
        figures.push_back({contention_key(p.kernel, p.size, p.writers, p.placement), label_of(p), "ns/op", p.ns_per_op});
    // The slowest thread of its own: one loaded core moves it, where the median over threads hides it.
    for (const contention_point_t& p : points)
        if (p.slowest_ns && p.writers > 1)
            figures.push_back({contention_key(p.kernel, p.size, p.writers, p.placement) + "/slowest", label_of(p) + ", slowest thread", "ns/op",
                               *p.slowest_ns});
    return figures;
}

std::vector<flag_t> placement_flags(const std::vector<int>& chosen, const placement_run_t& place, int max_writers,
                                    const conditions_t& machine)
{
    std::vector<flag_t> flags;
    if (std::optional<flag_t> f = placement_flag(chosen, place))
        flags.push_back(*f);
    // Consecutive writers on hardware threads of one physical core share its L1 and L2.
    const std::vector<int> used = run_cores(place);
    for (int n = 2; n <= max_writers; ++n)
        for (const std::vector<int>& siblings : machine.smt_siblings) {
            int in = 0;
            for (int c : siblings)
                in += std::find(used.begin(), used.begin() + n, c) != used.begin() + n;
            if (in >= 2) {
                flags.push_back(make_flag(flag_kind::placement, "from " + writers_label(n) +
                                                           " on, some writers are hardware threads of one physical core (" +
                                                           format_core_list(siblings) + ")"));
                return flags;
            }
        }
    return flags;
}

std::string summary_of(const contention_settings_t& s, const std::vector<int>& cores, const std::vector<int>& counts,
                       const points_t& points, const std::string& caveats)
{
    const int n = counts.back();
    const bool every_count = static_cast<int>(counts.size()) == n;
    const std::string writers = n == 1 ? writers_label(1)
                                : every_count ? "1 to " + writers_label(n)
                                              : counts_phrase(counts, "writer");
    std::string text = "The cost of one contended operation with " + writers + " on " + cores_phrase(cores) + ", for " +
                       std::to_string(kernels.size()) + " kernels on a 1-byte and a " + size_text(sizes.back()) +
                       " area, " + counted(s.run.repeats, "interleaved repeat") + " of about " +
                       short_number(s.run.target_ms) +
                       (s.instrument ? " ms per thread, with the instrument's runs (each thread a fixed amount of work)."
                                     : " ms in which all writers run at once.");
    const contention_point_t* costly = nullptr;
    const contention_point_t* cheap = nullptr;
    size_t at_n = 0;
    // Of one placement: the first measured at n writers.
    const auto first_at_n = std::find_if(points.begin(), points.end(), [&](const auto& p) { return p.writers == n; });
    for (const contention_point_t& p : points)
        if (p.writers == n && p.placement == first_at_n->placement) {
            ++at_n;
            if (costly == nullptr || ns_median(p) > ns_median(*costly))
                costly = &p;
            if (cheap == nullptr || ns_median(p) < ns_median(*cheap))
                cheap = &p;
        }
    // The costliest and cheapest only of all of them: of some, the ranking would mislead.
    if (at_n == kernels.size() * sizes.size())
        text += " With " + writers_label(n) + " the costliest was " + label_of(*costly) + " at " +
                short_number(ns_median(*costly)) + " ns/op, the cheapest " + label_of(*cheap) + " at " +
                short_number(ns_median(*cheap)) + " ns/op.";
    return text + caveats;
}

// The caveats of the fixed-time runs, as summary_caveats words those of the instrument's.
std::string steady_caveats(int unstable_points, const std::vector<steady_measured_t>& measured,
                           const std::vector<std::string>& not_measured)
{
    std::string text;
    long failures = 0;
    bool stopped = false;
    for (const steady_measured_t& m : measured) {
        failures += static_cast<long>(m.failures.size());
        stopped = stopped || m.stopped;
    }
    if (failures > 0)
        text += " " + counted(failures, "run") + " did not succeed; " +
                (failures == 1 ? "its configuration is" : "their configurations are") + " flagged.";
    if (unstable_points > 0)
        text += " " + unstable_phrase(unstable_points) + ".";
    if (!stopped)
        return text;
    text += " Stopped before every run was done";
    if (!not_measured.empty())
        text += ": " + std::to_string(not_measured.size()) + " of " +
                counted(static_cast<long long>(measured.size()), "configuration") +
                (not_measured.size() == 1 ? " was" : " were") + " not measured, and nothing is concluded from them";
    return text + "; what was measured is kept.";
}

// Measures every configuration with the fixed-time kernel into `r`, with its flags.
void measure_steady_into(contention_result& r, std::vector<flag_t>& flags, const std::vector<int>& cores, const std::vector<int>& counts,
                         const std::vector<std::vector<placed_cores_t>>& placed, const contention_settings_t& s,
                         uint64_t seed, bool quiet)
{
    const std::vector<steady_measured_t> measured = measure_steady(placed, s.run, seed, quiet);
    bool stopped = false;
    for (const steady_measured_t& m : measured) {
        config_result_t judged = judge_steady(m);
        if (judged.point)
            r.points.push_back(*judged.point);
        flags.insert(flags.end(), judged.flags.begin(), judged.flags.end());
        r.instrument.runs.push_back(to_json(steady_record_of(m)));
        for (const std::string& message : m.failures)
            r.instrument.failures.push_back({key_of(m), "failed", message, {}});
        if (m.stopped && m.runs.empty() && m.failures.empty())
            r.instrument.not_measured.push_back(key_of(m));
        stopped = stopped || m.stopped;
    }
    r.common.complete = !stopped;
    const long unstable_points =
        std::count_if(r.points.begin(), r.points.end(), [](const contention_point_t& p) { return p.unstable; });
    r.common.summary = summary_of(s, cores, counts, r.points,
                                  steady_caveats(static_cast<int>(unstable_points), measured, r.instrument.not_measured));
    if (!measured.empty() && r.instrument.not_measured.size() == measured.size())
        r.common.findings = {"Nothing was measured: the study was stopped before its first configuration."};
}

// One kernel on the hot byte, inside one group against spread over the groups, at the most
// writers measured both ways; empty when no count was.
std::string near_far_finding(const kernel_t& k, const scope_t& at, const points_t& points, const std::string& split_name)
{
    for (auto n = at.counts.rbegin(); n != at.counts.rend() && *n >= 2; ++n) {
        const contention_point_t* near = find_contention_point(points, k.name, sizes.front(), *n, "near");
        const contention_point_t* far = find_contention_point(points, k.name, sizes.front(), *n, "far");
        if (near == nullptr || far == nullptr || ns_median(*near) <= 0)
            continue;
        const std::string text = k.label + " on one hot line with " + writers_label(*n) + ": " +
                                 spread_phrase(ns_over_repeats(*near)) + " ns/op " + placement_phrase("near", split_name) +
                                 ", " + spread_phrase(ns_over_repeats(*far)) + " " + placement_phrase("far", split_name);
        if (!ranges_apart(ns_over_repeats(*near), ns_over_repeats(*far)))
            return text + "; no difference was measured (their ranges overlap).";
        return text + " (" + short_number(ns_median(*far) / ns_median(*near)) + " times as much far as near).";
    }
    return "";
}

std::vector<std::string> findings_of(const std::vector<int>& counts, const std::vector<std::string>& placements,
                                     const std::string& split_name, const points_t& points, const std::vector<std::string>& not_measured)
{
    std::vector<std::string> findings;
    for (const kernel_t& k : kernels)
        if (std::string f = near_far_finding(k, {counts, "near"}, points, split_name); !f.empty())
            findings.push_back(f);
    for (const std::string& placement : placements) {
        const scope_t at{counts, placement};
        for (const kernel_t& k : kernels)
            for (int size : sizes)
                findings.push_back(growth_finding(k, size, at, points, not_measured));
        for (const kernel_t& k : kernels)
            findings.push_back(hot_line_finding(k, at, points, not_measured));
    }
    if (std::string fair = fairness_finding(points, not_measured.empty()); !fair.empty())
        findings.push_back(fair);
    return findings;
}

}  // namespace

contention_result run_contention_study(const contention_settings_t& s, const conditions_t& machine, bool quiet)
{
    check_run_settings(s.run);
    if (s.max_writers < 0)
        throw survey_error("--max-writers must not be negative");
    const placement_run_t place = largest_placement_run(s.run.cores);
    if (place.count < 1)
        throw survey_error("contention needs at least one core");
    // Near and far need the fixed-time kernel, which pins each thread where it is told; the
    // instrument places its threads on a run of cores.
    const core_split_t split = s.instrument ? core_split_t{} : placement_groups(machine, s.run.cores);
    // Without groups the writers take the run the instrument can place on, for either method, so
    // that the two measure the same placement; with them, near and far choose among all chosen.
    const std::vector<int> usable = split.groups.empty() ? run_cores(place) : s.run.cores;
    const int most = static_cast<int>(usable.size());
    if (s.max_writers > most)
        throw survey_error("--max-writers " + std::to_string(s.max_writers) + " exceeds the " + std::to_string(most) +
                           (split.groups.empty() ? " cores the instrument can place on (" : " cores chosen (") +
                           format_core_list(usable) + ")");
    std::vector<int> counts;
    if (!s.threads.empty()) {
        counts = checked_thread_list(s.threads, 1, most, "--threads");
        // One writer alone is what every other count is judged against.
        if (counts.front() != 1)
            counts.insert(counts.begin(), 1);
    } else {
        for (int n = 1; n <= (s.max_writers == 0 ? most : s.max_writers); ++n)
            counts.push_back(n);
    }
    const int max_writers = counts.back();
    placement_run_t used = place;
    used.count = std::min(max_writers, place.count);
    const std::vector<int> cores(usable.begin(), usable.begin() + max_writers);
    std::vector<std::vector<placed_cores_t>> placed;
    std::vector<std::string> placements;
    for (int n : counts) {
        placed.push_back(placements_of(n, usable, split.groups, machine.smt_siblings));
        for (const placed_cores_t& p : placed.back())
            if (std::find(placements.begin(), placements.end(), p.placement) == placements.end())
                placements.push_back(p.placement);
    }
    const std::string path = find_zarnith(s.run.zarnith);
    const uint64_t seed = resolve_seed(s.run.seed);

    contention_result r;
    r.common.study = "contention";
    r.settings.run = run_recorded(s.run, used, seed, path);
    r.settings.max_writers = max_writers;
    r.settings.threads = counts;
    r.settings.placements = placements;
    if (!split.groups.empty())
        r.settings.groups = groups_recorded_t{split.name, split.groups};
    r.settings.sizes = sizes;
    r.settings.method = s.instrument ? "instrument" : "steady";
    r.common.settings = to_json(r.settings);
    for (const kernel_t& k : kernels)
        r.kernels.push_back({k.name, k.label, k.args});
    r.sizes = sizes;
    std::vector<flag_t> flags =
        split.groups.empty() ? placement_flags(s.run.cores, used, max_writers, machine) : std::vector<flag_t>{};
    if (s.instrument && !placement_groups(machine, s.run.cores).groups.empty())
        flags.push_back(make_flag(flag_kind::scope, "near and far are measured only with the fixed-time kernel (without "
                                           "--instrument): the instrument's runs take consecutive cores"));

    if (!s.instrument) {
        measure_steady_into(r, flags, cores, counts, placed, s, seed, quiet);
        if (r.common.findings.empty())
            r.common.findings = findings_of(counts, placements, split.name, r.points, r.instrument.not_measured);
        r.common.figures = figures_of(r.points);
        r.common.flags = flags;
        return r;
    }

    const measured_plan_t measured = measure_plan("contention", path, plan(place, counts), s.run, seed, quiet);
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            for (int n : counts) {
                config_result_t judged = judge_config(k, size, n, *measured.find(contention_key(k.name, size, n)));
                if (judged.point) {
                    judged.point->cores.assign(cores.begin(), cores.begin() + n);
                    r.points.push_back(*judged.point);
                }
                flags.insert(flags.end(), judged.flags.begin(), judged.flags.end());
            }
    const std::vector<std::string> findings =
        findings_of(counts, placements, split.name, r.points, not_measured_keys(measured));
    r.common.figures = figures_of(r.points);
    r.common.flags = flags;
    r.common.findings = findings_or_nothing(findings, measured);
    const long unstable_points =
        std::count_if(r.points.begin(), r.points.end(), [](const contention_point_t& p) { return p.unstable; });
    r.common.summary = summary_of(s, cores, counts, r.points, summary_caveats(static_cast<int>(unstable_points), measured));
    add_run_record(r.common, r.instrument, measured);
    return r;
}

}  // namespace survey
