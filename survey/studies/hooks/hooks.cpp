// What each iteration hook costs per call: readers alone on one byte, so that the hook's calls
// dominate each sweep, every thread count run many times with and without the hook, each run with
// the hook beside one without; the difference per sweep is two hook calls (hook_cost.h).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "format.h"
#include "hook_cost.h"
#include "hooks_result.h"
#include "instrument_study.h"
#include "placement.h"
#include "stats.h"
#include "hooks_study.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

namespace {

struct hook_t {
    std::string name;
    std::string label;
};

const std::vector<hook_t> hooks = {
    {"lock", "global mutex"},
    {"spin", "spin lock"},
    {"counter", "shared counter"},
    {"barrier", "full fence"},
};

// One byte: the sweep itself is as short as it can be, so the hook's share of it is large; on 64
// bytes the uncontended costs of counter, spin and lock drowned in the sweep's noise.
constexpr int area_bytes = 1;
// Pairs of runs with and without each hook: enough for quartiles that one stray pair does not move.
constexpr int least_pairs = 15;
constexpr int calls_per_sweep = 2;  // before and after every sweep
constexpr const char* no_hook = "none";

// 1, 2, half and all of the usable cores, each once.
std::vector<int> thread_counts(int usable)
{
    std::vector<int> counts;
    for (int n : {1, 2, usable / 2, usable})
        if (n >= 1 && n <= usable && std::find(counts.begin(), counts.end(), n) == counts.end())
            counts.push_back(n);
    std::sort(counts.begin(), counts.end());
    return counts;
}

std::string key_of(const std::string& hook, int threads)
{
    return hook + "/" + std::to_string(threads);
}

zarnith_config_t config_of(const std::string& hook, int threads, const placement_run_t& run)
{
    std::vector<std::string> args = {"-r", std::to_string(threads), "-w", "0", "-m", std::to_string(area_bytes)};
    const std::vector<std::string> place = placement_args(run, 0);
    args.insert(args.end(), place.begin(), place.end());
    if (hook != no_hook)
        args.insert(args.end(), {"-b", hook});
    return {key_of(hook, threads), args, static_cast<double>(area_bytes)};
}

// Repeat r with the hook against repeat r without: one interleaving round, so drift hits both.
// The duration column is a thread's interval over bytes × sweeps, so runs with and without the
// hook may be calibrated each on its own (hook_cost).
std::optional<hooks_point_t> point_of(const hook_t& hook, int threads, const measured_config_t& with,
                                      const measured_config_t& without)
{
    const auto w = repeat_means(with, "reader");
    const auto wo = repeat_means(without, "reader");
    hooks_point_t p;
    std::vector<double> with_ns, without_ns;
    for (size_t r = 0; r < std::min(w.size(), wo.size()); ++r)
        if (w[r] && wo[r]) {
            with_ns.push_back(*w[r]);
            without_ns.push_back(*wo[r]);
            const hook_cost_t one = hook_cost({*w[r]}, {*wo[r]}, area_bytes, calls_per_sweep);
            p.per_repeat.push_back({static_cast<int>(r + 1), one.median, *w[r], *wo[r]});
        }
    if (with_ns.empty())
        return std::nullopt;
    const hook_cost_t cost = hook_cost(with_ns, without_ns, area_bytes, calls_per_sweep);
    p.hook = hook.name;
    p.threads = threads;
    p.ns_per_call = {cost.median, cost.min, cost.max};
    p.low = cost.low;
    p.high = cost.high;
    p.resolved = cost.resolved;
    p.with_ns = spread_over(values_present(w));
    p.without_ns = spread_over(values_present(wo));
    p.sweeps_with = with.calibration.sweeps;
    p.sweeps_without = without.calibration.sweeps;
    // The quartiles, not the extremes: a run that lost its core for a moment widens only the latter.
    p.spread = cost.median != 0 ? (cost.high - cost.low) / std::abs(cost.median) : 0;
    p.unstable = *p.spread > 0.1;
    p.failed_runs = failed_runs(with) + failed_runs(without);
    return p;
}

using points_t = std::vector<hooks_point_t>;

const hooks_point_t* find_point(const points_t& points, const std::string& hook, int threads)
{
    for (const hooks_point_t& p : points)
        if (p.hook == hook && p.threads == threads)
            return &p;
    return nullptr;
}

double per_call(const hooks_point_t& p)
{
    return *p.ns_per_call.median;
}

std::string threads_label(int n)
{
    return counted(n, "thread");
}

std::string cost_text(double ns)
{
    return decimals_text(ns, std::abs(ns) < 10 ? 1 : 0) + " ns per call";
}

bool resolved(const hooks_point_t& p)
{
    return p.resolved.value_or(per_call(p) > 0);
}

// A cost whose lower quartile is not above zero is not told apart from the noise between runs.
std::string cost_phrase(const hooks_point_t& p)
{
    const std::string range = p.low && p.high ? " [" + decimals_text(*p.low, 1) + ", " + decimals_text(*p.high, 1) + "]" : "";
    return resolved(p) ? cost_text(per_call(p)) + range
                       : "no cost resolved (" + cost_text(per_call(p)) + range + ")";
}

// A ratio against a cost means something only when both costs are resolved and their ranges are
// apart; otherwise no difference was measured.
std::string ratio_clause(const hooks_point_t& base, const hooks_point_t& top)
{
    const std::string with = "with " + threads_label(base.threads);
    if (!resolved(base))
        return "; " + with + " no cost was resolved, so no ratio is given";
    if (!ranges_apart(base.ns_per_call, top.ns_per_call))
        return "; no difference was measured between " + threads_label(base.threads) + " and " +
               threads_label(top.threads) + " (their ranges overlap)";
    const double ratio = per_call(top) / per_call(base);
    return " (" + decimals_text(ratio, ratio < 100 ? 1 : 0) + " times as much)";
}

// Whether a stop kept the point from being measured: its runs with or without the hook.
bool stopped_first(const std::vector<std::string>& not_measured, const std::string& hook, int threads)
{
    return listed(not_measured, key_of(hook, threads)) || listed(not_measured, key_of(no_hook, threads));
}

// How one hook's cost grows from the fewest threads measured to the most. Thread counts that a
// stop kept from being measured are named so.
std::string growth_finding(const hook_t& hook, const std::vector<int>& counts, const points_t& points,
                           const std::vector<std::string>& not_measured)
{
    const std::string what = hook.name + " (" + hook.label + ")";
    std::vector<const hooks_point_t*> found;
    std::vector<int> stopped;
    for (int n : counts) {
        if (const hooks_point_t* p = find_point(points, hook.name, n))
            found.push_back(p);
        else if (stopped_first(not_measured, hook.name, n))
            stopped.push_back(n);
    }
    if (found.empty() && stopped.size() == counts.size())
        return what + ": not measured; the study was stopped first.";
    if (found.empty())
        return what + ": not measured; its runs did not succeed" + (stopped.empty() ? "" : " or came after the stop") + ".";
    std::vector<std::string> costs;
    for (const hooks_point_t* p : found)
        costs.push_back(cost_phrase(*p) + " with " + threads_label(p->threads));
    std::string text = what + ": " + and_list(costs);
    if (found.size() > 1)
        text += ratio_clause(*found.front(), *found.back());
    if (!stopped.empty())
        text += "; with " + counts_phrase(stopped, "thread") + " it was not measured before the stop";
    return text + ".";
}

// The dearest and the cheapest hook at the most threads where every hook was measured: a ranking
// of some of them would mislead.
std::string ranking_finding(const std::vector<int>& counts, const points_t& points)
{
    for (auto n = counts.rbegin(); n != counts.rend(); ++n) {
        const hooks_point_t *dear = nullptr, *cheap = nullptr;
        size_t measured = 0;
        for (const hook_t& h : hooks)
            if (const hooks_point_t* p = find_point(points, h.name, *n)) {
                ++measured;
                if (dear == nullptr || per_call(*p) > per_call(*dear))
                    dear = p;
                if (cheap == nullptr || per_call(*p) < per_call(*cheap))
                    cheap = p;
            }
        if (measured == hooks.size())
            return "With " + threads_label(*n) + " the dearest hook is " + dear->hook + " at " +
                   cost_phrase(*dear) + ", the cheapest " + cheap->hook + " at " + cost_phrase(*cheap) +
                   (ranges_apart(dear->ns_per_call, cheap->ns_per_call) ? "." : "; their ranges overlap, so no difference was measured.");
    }
    return "";
}

std::vector<figure_t> figures_of(const points_t& points)
{
    std::vector<figure_t> figures;
    for (const hooks_point_t& p : points)
        figures.push_back({key_of(p.hook, p.threads), p.hook + " hook, " + threads_label(p.threads), "ns/call", p.ns_per_call});
    return figures;
}

void add_point_flags(std::vector<flag_t>& flags, const points_t& points)
{
    for (const hooks_point_t& p : points)
        if (!resolved(p))
            flags.push_back(make_flag(flag_kind::doubtful, key_of(p.hook, p.threads) + ": " +
                                                      "a quarter or more of the runs with the hook were as fast or faster "
                                                      "than those beside them without (" + cost_phrase(p) +
                                                      "): its cost is below what the difference resolves"));
    for (const hooks_point_t& p : points)
        if (p.unstable)
            flags.push_back(unstable_flag(key_of(p.hook, p.threads), p.spread.value_or(0)));
}

std::string summary_of(const zarnith_settings_t& s, const placement_run_t& run, const std::vector<int>& counts,
                       const points_t& points, const std::vector<measured_config_t>& measured)
{
    std::vector<std::string> count_list;
    for (int n : counts)
        count_list.push_back(std::to_string(n));
    std::string text = "Readers alone on one byte, " + and_list(count_list) +
                       " of them from core " + std::to_string(run.first) + (run.stride == 2 ? " on every second core" : "") +
                       ", each count with and without every hook, " + counted(s.repeats, "interleaved repeat") +
                       " of about " + decimals_text(s.target_ms, 0) + " ms per thread.";
    std::string costs;
    for (const hook_t& h : hooks)
        if (const hooks_point_t* p = find_point(points, h.name, counts.back()))
            costs += (costs.empty() ? "" : ", ") + h.name + " " + cost_text(per_call(*p));
    if (!costs.empty())
        text += " With " + threads_label(counts.back()) + ": " + costs + ".";
    const long unstable_points = std::count_if(points.begin(), points.end(), [](const hooks_point_t& p) { return p.unstable; });
    return text + summary_caveats(static_cast<int>(unstable_points), measured);
}

}  // namespace

std::string hook_label(const std::string& hook)
{
    for (const hook_t& h : hooks)
        if (h.name == hook)
            return h.label;
    return hook;
}

hooks_result run_hooks_study(const hooks_settings_t& s, const conditions_t&, bool quiet)
{
    check_run_settings(s.run);
    const placement_run_t largest = largest_placement_run(s.run.cores);
    const placement_run_t run = usable_placement(s.run.cores, std::max(largest.count, 1), "hooks");
    const std::string path = find_zarnith(s.run.zarnith);
    const uint64_t seed = resolve_seed(s.run.seed);
    const std::vector<int> counts =
        s.threads.empty() ? thread_counts(run.count) : checked_thread_list(s.threads, 1, run.count, "--threads");

    std::vector<zarnith_config_t> plan;
    for (int n : counts) {
        plan.push_back(config_of(no_hook, n, run));
        for (const hook_t& h : hooks)
            plan.push_back(config_of(h.name, n, run));
    }
    // Many short runs: each pair of runs is one difference, and the quartiles need many of them.
    zarnith_settings_t runs = s.run;
    runs.repeats = std::max(s.run.repeats, least_pairs);
    runs.target_ms = s.run.target_ms / 2;
    const measured_plan_t measured = measure_plan("hooks", path, plan, runs, seed, quiet);

    points_t points;
    for (const hook_t& h : hooks)
        for (int n : counts) {
            const measured_config_t* with = measured.find(key_of(h.name, n));
            const measured_config_t* without = measured.find(key_of(no_hook, n));
            if (with != nullptr && without != nullptr)
                if (std::optional<hooks_point_t> p = point_of(h, n, *with, *without))
                    points.push_back(*p);
        }

    std::vector<flag_t> flags;
    if (std::optional<flag_t> f = placement_flag(s.run.cores, run))
        flags.push_back(*f);
    add_failure_flags(flags, measured);
    add_point_flags(flags, points);
    const std::vector<std::string> not_measured = not_measured_keys(measured);
    std::vector<std::string> findings;
    for (const hook_t& h : hooks)
        findings.push_back(growth_finding(h, counts, points, not_measured));
    if (std::string ranking = ranking_finding(counts, points); !ranking.empty())
        findings.push_back(ranking);

    hooks_result r;
    r.common.study = "hooks";
    r.settings = {run_recorded(runs, run, seed, path), area_bytes};
    r.common.settings = to_json(r.settings);
    r.common.figures = figures_of(points);
    r.common.flags = flags;
    r.common.findings = findings_or_nothing(findings, measured);
    r.common.summary = summary_of(runs, run, counts, points, measured);
    for (const hook_t& h : hooks)
        r.hooks.push_back(h.name);
    r.threads = counts;
    r.points = points;
    add_run_record(r.common, r.instrument, measured);
    return r;
}

}  // namespace survey
