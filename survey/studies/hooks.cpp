// What each iteration hook costs per call: readers alone on one cache line, each thread count run
// with and without the hook; the difference per sweep is two hook calls.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "format.h"
#include "hooks_result.h"
#include "instrument_study.h"
#include "placement.h"
#include "stats.h"
#include "studies.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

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

// One line: the sweep itself is as short as it can be, so the hook's share of it is large.
constexpr int area_bytes = 64;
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

// The duration column is a thread's interval over bytes × sweeps, so ns per byte times the bytes
// of a sweep is the time of one sweep, whatever the sweep count: runs with and without the hook
// may be calibrated each on its own. What the hook adds to a sweep is two of its calls.
double hook_ns_per_call(double with_ns_per_byte, double without_ns_per_byte)
{
    return (with_ns_per_byte - without_ns_per_byte) * area_bytes / calls_per_sweep;
}

// Repeat r with the hook against repeat r without: one interleaving round, so drift hits both.
std::optional<hooks_point_t> point_of(const hook_t& hook, int threads, const measured_config_t& with,
                                      const measured_config_t& without)
{
    const auto w = repeat_means(with, "reader");
    const auto wo = repeat_means(without, "reader");
    hooks_point_t p;
    std::vector<double> per_call;
    for (size_t r = 0; r < std::min(w.size(), wo.size()); ++r)
        if (w[r] && wo[r]) {
            per_call.push_back(hook_ns_per_call(*w[r], *wo[r]));
            p.per_repeat.push_back({static_cast<int>(r + 1), per_call.back(), *w[r], *wo[r]});
        }
    if (per_call.empty())
        return std::nullopt;
    const summary_t sw = summarize(values_present(w)), swo = summarize(values_present(wo));
    p.hook = hook.name;
    p.threads = threads;
    p.ns_per_call = spread_over(per_call);
    p.with_ns = spread_over(values_present(w));
    p.without_ns = spread_over(values_present(wo));
    p.sweeps_with = with.calibration.sweeps;
    p.sweeps_without = without.calibration.sweeps;
    p.spread = std::max(spread(sw), spread(swo));
    p.unstable = unstable(sw) || unstable(swo);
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

// A difference at or below zero says that the hook costs less than the two runs' noise.
std::string cost_phrase(double ns)
{
    return ns > 0 ? cost_text(ns) : "no measurable cost (" + cost_text(ns) + ")";
}

// A ratio against a cost means something only when that cost stands clear of the noise: its
// repeats (two at least; one says nothing of the noise) range over less than the cost itself, so
// that every one of them is above zero and the ratio is known to within a factor of about three.
std::string ratio_clause(const hooks_point_t& base, const hooks_point_t& top)
{
    const double first = per_call(base), last = per_call(top);
    if (!(last > first))
        return "";
    const std::string with = "with " + threads_label(base.threads);
    if (base.per_repeat.size() < 2)
        return "; " + with + " there is one repeat, which tells nothing of the noise, so no ratio is given";
    const double min = *base.ns_per_call.min, max = *base.ns_per_call.max;
    if (!(max - min < first))
        return "; " + with + " the cost is within the noise (its repeats range over " +
               min_max_text(decimals_text(min, 1), decimals_text(max, 1)) + " ns per call, more than the cost itself), so no ratio is given";
    const double ratio = last / first;
    return " (" + decimals_text(ratio, ratio < 100 ? 1 : 0) + " times as much)";
}

// Whether a stop kept the point from being measured: its runs with or without the hook.
bool stopped_first(const json& not_measured, const std::string& hook, int threads)
{
    return listed(not_measured, key_of(hook, threads)) || listed(not_measured, key_of(no_hook, threads));
}

// How one hook's cost grows from the fewest threads measured to the most. Thread counts that a
// stop kept from being measured are named so.
std::string growth_finding(const hook_t& hook, const std::vector<int>& counts, const points_t& points,
                           const json& not_measured)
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
        costs.push_back(cost_phrase(per_call(*p)) + " with " + threads_label(p->threads));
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
                   cost_phrase(per_call(*dear)) + ", the cheapest " + cheap->hook + " at " +
                   cost_phrase(per_call(*cheap)) + ".";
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

void add_point_flags(json& flags, const points_t& points)
{
    for (const hooks_point_t& p : points)
        if (per_call(p) <= 0)
            flags.push_back(flag_json("doubtful", key_of(p.hook, p.threads) +
                                                      ": the runs with the hook were as fast or faster than those "
                                                      "without (" + cost_text(per_call(p)) +
                                                      "): its cost is below what the difference resolves"));
    for (const hooks_point_t& p : points)
        if (p.unstable)
            flags.push_back(unstable_flag(key_of(p.hook, p.threads), p.spread.value_or(0)));
}

std::string summary_of(const hooks_settings_t& s, const placement_run_t& run, const std::vector<int>& counts,
                       const points_t& points, const std::vector<measured_config_t>& measured)
{
    std::vector<std::string> count_list;
    for (int n : counts)
        count_list.push_back(std::to_string(n));
    std::string text = "Readers alone on one " + std::to_string(area_bytes) + "-byte line, " + and_list(count_list) +
                       " of them from core " + std::to_string(run.first) + (run.stride == 2 ? " on every second core" : "") +
                       ", each count with and without every hook, " + counted(s.run.repeats, "interleaved repeat") +
                       " of about " + decimals_text(s.run.target_ms, 0) + " ms per thread.";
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

json run_hooks_study(const hooks_settings_t& s, const conditions_t&, bool quiet)
{
    check_run_settings(s.run);
    const placement_run_t largest = largest_placement_run(s.run.cores);
    const placement_run_t run = usable_placement(s.run.cores, std::max(largest.count, 1), "hooks");
    const std::string path = find_zarnith(s.run.zarnith);
    const uint64_t seed = resolve_seed(s.run.seed);
    const std::vector<int> counts = thread_counts(run.count);

    std::vector<zarnith_config_t> plan;
    for (int n : counts) {
        plan.push_back(config_of(no_hook, n, run));
        for (const hook_t& h : hooks)
            plan.push_back(config_of(h.name, n, run));
    }
    const measured_plan_t measured = measure_plan("hooks", path, plan, s.run, seed, quiet);

    points_t points;
    for (const hook_t& h : hooks)
        for (int n : counts) {
            const measured_config_t* with = measured.find(key_of(h.name, n));
            const measured_config_t* without = measured.find(key_of(no_hook, n));
            if (with != nullptr && without != nullptr)
                if (std::optional<hooks_point_t> p = point_of(h, n, *with, *without))
                    points.push_back(*p);
        }

    json flags = json::array();
    if (json f = placement_flag(s.run.cores, run); !f.is_null())
        flags.push_back(f);
    add_failure_flags(flags, measured);
    add_point_flags(flags, points);
    const json not_measured = not_measured_json(measured);
    json findings = json::array();
    for (const hook_t& h : hooks)
        findings.push_back(growth_finding(h, counts, points, not_measured));
    if (std::string ranking = ranking_finding(counts, points); !ranking.empty())
        findings.push_back(ranking);

    json settings = run_settings_json(s.run, run, seed, path);
    settings["bytes"] = area_bytes;
    hooks_result r;
    r.common.study = "hooks";
    r.common.settings = settings;
    r.common.figures = figures_of(points);
    for (const json& f : flags)
        r.common.flags.push_back(flag_from_json({&f, "flags"}));
    r.common.findings = findings_or_nothing(findings, measured).get<std::vector<std::string>>();
    r.common.summary = summary_of(s, run, counts, points, measured);
    for (const hook_t& h : hooks)
        r.hooks.push_back(h.name);
    r.threads = counts;
    r.points = points;
    json study = to_json(r);
    add_run_record(study, measured);
    return study;
}

}  // namespace survey
