// What one contended operation costs as writers are added: four writing kernels, 1 to N writers
// on consecutive cores, on one byte (one hot line) and on a 4 KiB area (64 lines).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "contention_result.h"
#include "format.h"
#include "instrument_study.h"
#include "placement.h"
#include "stats.h"
#include "studies.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

namespace {

// One way of writing to the contended area. The name goes into configuration keys and saved
// points, the label into sentences, and the args to the instrument.
struct kernel_t {
    std::string name;
    std::string label;
    std::vector<std::string> args;
    bool one_target = false;  // every operation on one byte whatever the area
};

// This order is the order of the plan, the points and the findings. The names must differ, since
// find_point and the keys tell kernels apart by them.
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
// Threads whose costs differ by more than this are worth a sentence.
constexpr double unfair_limit = 1.5;

// CAS loop on 4096 bytes with 3 writers is "cas_line/4096/3". The plan, the lookup of measured
// results, the list of unmeasured ones and the figures all meet through this key, so it must be
// built here and nowhere else.
std::string key_of(const std::string& kernel, int size, int writers)
{
    return kernel + "/" + std::to_string(size) + "/" + std::to_string(writers);
}

std::string writers_label(int n)
{
    return counted(n, "writer");
}

// One configuration per kernel, size and writer count: 4 kernels, 2 sizes and up to 8 writers make
// 64. run_contention_study walks the same three ranges to collect the results, so a change to the
// loops here needs the same change there.
std::vector<zarnith_config_t> plan(const placement_run_t& place, int max_writers)
{
    const std::vector<std::string> placed = placement_args(place, 0);
    std::vector<zarnith_config_t> configs;
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            for (int n = 1; n <= max_writers; ++n) {
                // For the CAS loop with 3 writers on 4096 bytes this becomes -r 0 -w 3 -c -l -m
                // 4096, followed by the placement arguments, which are the same for all writer
                // counts.
                std::vector<std::string> args = {"-r", "0", "-w", std::to_string(n)};
                args.insert(args.end(), k.args.begin(), k.args.end());
                args.insert(args.end(), {"-m", std::to_string(size)});
                args.insert(args.end(), placed.begin(), placed.end());
                configs.push_back({key_of(k.name, size, n), args, static_cast<double>(size)});
            }
    return configs;
}

// The three figures of one run, from its threads' ns per operation.
struct run_figures_t {
    double ns_per_op = 0;     // median over threads
    double fairness = 0;      // slowest thread over fastest
    double throughput = 0;    // operations per second of all threads together
};

// Threads at 10, 20 and 40 ns give a median of 20 ns, a fairness of 4 and a throughput of 100 + 50
// + 25 = 175 million operations per second. The list must not be empty, because the fastest and
// slowest entries are dereferenced.
run_figures_t run_figures(const std::vector<double>& ns)
{
    run_figures_t f;
    f.ns_per_op = median(ns);
    auto [lo, hi] = std::minmax_element(ns.begin(), ns.end());
    // A fastest thread at 0 ns has no meaningful ratio; 0 stands for that and ranks below any real
    // ratio, which is at least 1.
    f.fairness = *lo > 0 ? *hi / *lo : 0;
    // A thread without a positive time is left out of the sum rather than dividing by zero.
    for (double x : ns)
        if (x > 0)
            f.throughput += 1e9 / x;
    return f;
}

// What the study has to say about one configuration.
struct config_result_t {
    std::optional<contention_point_t> point;  // none when no run succeeded
    json flags = json::array();
};

using points_t = std::vector<contention_point_t>;

// Returns a pointer into `points`, good until that vector grows. nullptr means the configuration
// has no figure, and it is then up to the caller to find out whether a stop or a failure is the
// reason.
const contention_point_t* find_point(const points_t& points, const std::string& kernel, int size, int writers)
{
    for (const contention_point_t& p : points)
        if (p.kernel == kernel && p.size == size && p.writers == writers)
            return &p;
    return nullptr;
}

// Reduces the repeats of one configuration to a point with spreads, plus the flags it earns. The
// failure flag is taken before the early returns, so a configuration that yields no point can
// still be reported.
config_result_t judge_config(const kernel_t& k, int size, int n, const measured_config_t& m)
{
    config_result_t r;
    if (json f = failure_flag(m); !f.is_null())
        r.flags.push_back(f);
    // Without a calibration there are no figures to judge, so the result carries flags at most.
    if (!m.calibration.ok)
        return r;
    const std::vector<std::vector<double>> per_thread = per_thread_ns(m);
    contention_point_t point;
    std::vector<double> ns_runs, fairness_runs, throughput_runs;
    for (size_t i = 0; i < m.runs.size(); ++i) {
        // A failed repeat is left out of the spreads but keeps its number: if the second of three
        // fails, per_repeat holds repeats 1 and 3.
        if (m.runs[i].kind != outcome_kind_t::ok)
            continue;
        const run_figures_t f = run_figures(per_thread[i]);
        point.per_repeat.push_back({static_cast<int>(i + 1), f.ns_per_op, f.fairness, f.throughput});
        ns_runs.push_back(f.ns_per_op);
        fairness_runs.push_back(f.fairness);
        throughput_runs.push_back(f.throughput);
    }
    // Everything below needs at least one figure, and so do the readers of a point, which
    // dereference its medians unchecked.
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
    // The per-thread times of the whole measurement, not just those of the repeats counted in the
    // spreads above.
    point.per_thread_ns = per_thread;
    // The same test that raised the flag above; summary_of counts these marks, so the two must
    // agree.
    point.unstable = unstable(ns);
    point.failed_runs = failed_runs(m);
    r.point = point;
    return r;
}

double ns_median(const contention_point_t& point)
{
    // Dereferenced unchecked: judge_config makes a point only from at least one successful run, so
    // its spreads have a median. A point made any other way must keep to that.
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

gaps_t gaps_of(const kernel_t& k, int size, int max_writers, const points_t& points, const json& not_measured)
{
    gaps_t gaps;
    // Starts at two because growth_finding deals with a missing single writer itself, before it
    // asks for gaps.
    for (int n = 2; n <= max_writers; ++n)
        if (find_point(points, k.name, size, n) == nullptr)
            (listed(not_measured, key_of(k.name, size, n)) ? gaps.stopped : gaps.failed).push_back(n);
    return gaps;
}

// "; the runs with 2 and 4 writers were not measured before the stop", and those that failed.
std::string gaps_clause(const gaps_t& gaps)
{
    // The verb after the phrase has to agree with the number of runs, which is why the caller
    // chooses between "was" and "were" for the stopped ones.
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
std::string growth_finding(const kernel_t& k, int size, int max_writers, const points_t& points, const json& not_measured)
{
    // One writer's cost is the yardstick for all that follows, so without it nothing is judged,
    // and the sentence says whether a stop or a failure took it away. With it, the search for a
    // steep rise comes first, then the total throughput, then the gaps.
    const std::string what = k.label + " on " + size_text(size);
    const contention_point_t* alone = find_point(points, k.name, size, 1);
    if (alone == nullptr && listed(not_measured, key_of(k.name, size, 1)))
        return what + ": not judged, the study was stopped before the run with one writer.";
    if (alone == nullptr)
        return what + ": not judged, the run with one writer did not succeed.";
    if (max_writers == 1)
        return what + ": " + short_number(ns_median(*alone)) + " ns/op with one writer; no more writers were measured.";
    const gaps_t gaps = gaps_of(k, size, max_writers, points, not_measured);
    std::string text;
    // Set once a lower writer count has no figure. If 2 writers failed and 3 are steep, the rise
    // may already have begun at 2, so the text says "by 3 writers" instead of "from 3 writers on".
    bool gap_below = false;
    for (int n = 2; n <= max_writers && text.empty(); ++n) {
        const contention_point_t* p = find_point(points, k.name, size, n);
        gap_below = gap_below || p == nullptr;
        // The comparison is strict: with 10 ns alone, 20 ns still counts as within twice the cost
        // and 21 ns is steep. The first such count fills the text, which ends the loop.
        if (p != nullptr && ns_median(*p) > steep_factor * ns_median(*alone))
            text = what + ": the cost grows steeply " + (gap_below ? "by " + writers_label(n) : "from " + writers_label(n) + " on") +
                   " (" + short_number(ns_median(*p)) + " ns/op against " + short_number(ns_median(*alone)) + " alone, " +
                   short_number(ns_median(*p) / ns_median(*alone)) + "x)";
    }
    // The largest count above one that has a figure, which lies below max_writers when the top
    // runs are missing. Throughput is quoted for this count, so the sentence names it rather than
    // max_writers.
    const contention_point_t* most = nullptr;
    for (int n = max_writers; n >= 2 && most == nullptr; --n)
        most = find_point(points, k.name, size, n);
    if (most == nullptr)
        return what + ": " + short_number(ns_median(*alone)) + " ns/op alone" + gaps_clause(gaps) + ".";
    // Still empty here means that no measured count was steep. The range quoted runs from one
    // writer to the most measured, and counts missing in between are named by gaps_clause.
    if (text.empty())
        text = what + ": up to " + writers_label(most->writers) +
               " the cost stays within twice one writer's (" + short_number(ns_median(*alone)) + " to " +
               short_number(ns_median(*most)) + " ns/op)";
    return text + "; together " + rate(throughput_median(*most)) + " with " +
           writers_label(most->writers) + " against " + rate(throughput_median(*alone)) + " alone" +
           gaps_clause(gaps) + ".";
}

// One hot line against many lines, at the most writers measured on both sizes.
std::string hot_line_finding(const kernel_t& k, int max_writers, const points_t& points, const json& not_measured)
{
    // Both areas must be compared at the same writer count, so the search goes down from the top
    // until both have a figure. If 8 writers were measured on one size alone, 7 is tried next. It
    // relies on `sizes` running from the single byte to the large area.
    for (int n = max_writers; n >= 1; --n) {
        const contention_point_t* one = find_point(points, k.name, sizes.front(), n);
        const contention_point_t* many = find_point(points, k.name, sizes.back(), n);
        // The large area's cost is the divisor of the ratio below, so a zero there counts as not
        // measured.
        if (one == nullptr || many == nullptr || ns_median(*many) <= 0)
            continue;
        std::string text = k.label + " with " + writers_label(n) + ": one hot line costs " +
                           short_number(ns_median(*one)) + " ns/op, a " + size_text(sizes.back()) + " area " +
                           short_number(ns_median(*many)) + " ns/op (" + short_number(ns_median(*one) / ns_median(*many)) + "x)";
        // This kernel hits the same byte on both areas: what differs is the sweep of a single byte.
        if (k.one_target)
            text += "; it stores to one byte on either area, so the difference comes from the length of the sweep, "
                    "not from the number of lines";
        return text + ".";
    }
    // No writer count has usable figures on both areas. One configuration of this kernel on the
    // stop's list, of either size, is enough to mention the stop.
    bool stopped = false;
    for (int size : sizes)
        for (int n = 1; n <= max_writers; ++n)
            stopped = stopped || listed(not_measured, key_of(k.name, size, n));
    return k.label + ": the hot line and the " + size_text(sizes.back()) + " area were not both measured" +
           (stopped ? " before the stop." : ".");
}

std::string label_of(const contention_point_t& point)
{
    for (const kernel_t& k : kernels)
        if (point.kernel == k.name)
            return k.label + ", " + size_text(point.size) + ", " + writers_label(point.writers);
    // Reached for a kernel name that is not in the table; the bare name is then the label.
    return point.kernel;
}

// `every`: every configuration was measured; else the finding speaks of those that were.
std::string fairness_finding(const points_t& points, bool every)
{
    // Looks for the highest median fairness, that is, the widest gap between slowest and fastest
    // thread. On a tie the earlier point stays. With no points the result is "", which the caller
    // leaves out of the findings.
    const contention_point_t* worst = nullptr;
    for (const contention_point_t& p : points)
        if (worst == nullptr || *p.fairness.median > *worst->fairness.median)
            worst = &p;
    if (worst == nullptr)
        return "";
    const double f = *worst->fairness.median;
    // A ratio of exactly 1.5 still counts as fair, in line with the sentence's "no thread took
    // more than".
    if (f <= unfair_limit)
        return std::string(every ? "Every configuration" : "Every configuration measured") +
               " shared the work fairly: no thread took more than " + short_number(unfair_limit) +
               "x the fastest one's time per operation.";
    return std::string(every ? "Least fair: " : "Least fair of those measured: ") + label_of(*worst) +
           ", where the slowest thread took " + short_number(f) + "x the fastest one's time per operation.";
}

std::vector<figure_t> figures_of(const points_t& points)
{
    std::vector<figure_t> figures;
    for (const contention_point_t& p : points)
        figures.push_back({key_of(p.kernel, p.size, p.writers), label_of(p), "ns/op", p.ns_per_op});
    return figures;
}

json placement_flags(const std::vector<int>& chosen, const placement_run_t& place, int max_writers,
                     const conditions_t& machine)
{
    json flags = json::array();
    if (json f = placement_flag(chosen, place); !f.is_null())
        flags.push_back(f);
    // Consecutive writers on hardware threads of one physical core share its L1 and L2.
    const std::vector<int> used = run_cores(place);
    // Finds the smallest writer count at which two writers share a physical core. With cores 0, 1,
    // 2, 3 and sibling pairs 0,2 and 1,3, two writers sit apart, and the third joins core 0 on its
    // pair: "from 3 writers on". Larger counts include the same cores, so one flag covers them and
    // the function returns. `place` must hold at least max_writers cores.
    for (int n = 2; n <= max_writers; ++n)
        for (const std::vector<int>& siblings : machine.smt_siblings) {
            int in = 0;
            for (int c : siblings)
                in += std::find(used.begin(), used.begin() + n, c) != used.begin() + n;
            if (in >= 2) {
                flags.push_back(flag_json("placement", "from " + writers_label(n) +
                                                           " on, some writers are hardware threads of one physical core (" +
                                                           format_core_list(siblings) + ")"));
                return flags;
            }
        }
    return flags;
}

std::string summary_of(const contention_settings_t& s, const placement_run_t& used, int n, const points_t& points,
                       const std::vector<measured_config_t>& measured)
{
    const std::string writers = n == 1 ? writers_label(1) : "1 to " + writers_label(n);
    std::string text = "The cost of one contended operation with " + writers + " on " +
                       cores_phrase(run_cores(used)) + ", for " + std::to_string(kernels.size()) +
                       " kernels on a 1-byte and a " + size_text(sizes.back()) + " area, " +
                       counted(s.run.repeats, "interleaved repeat") + " of about " + short_number(s.run.target_ms) +
                       " ms per thread.";
    const contention_point_t* costly = nullptr;
    const contention_point_t* cheap = nullptr;
    // Counts the points at the full number of writers. All 4 x 2 = 8 have to be there before a
    // costliest and a cheapest are named, which also ensures that both pointers are set.
    size_t at_n = 0;
    for (const contention_point_t& p : points)
        if (p.writers == n) {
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
    const long unstable_points =
        std::count_if(points.begin(), points.end(), [](const contention_point_t& p) { return p.unstable; });
    return text + summary_caveats(static_cast<int>(unstable_points), measured);
}

}  // namespace

// Settings are checked and the cores, the instrument and the seed settled before anything is
// measured, so a refusal costs no measuring time. The plan is then measured as a whole, judged one
// configuration at a time, and put into words from the collected points.
json run_contention_study(const contention_settings_t& s, const conditions_t& machine, bool quiet)
{
    check_run_settings(s.run);
    if (s.max_writers < 0)
        throw survey_error("--max-writers must not be negative");
    const placement_run_t place = largest_placement_run(s.run.cores);
    // Has to precede the limit below: a max_writers of 0 passes that check and would then become a
    // study of no writers.
    if (place.count < 1)
        throw survey_error("contention needs at least one core");
    if (s.max_writers > place.count)
        throw survey_error("--max-writers " + std::to_string(s.max_writers) + " exceeds the " +
                           std::to_string(place.count) + " cores the instrument can place on (" +
                           format_core_list(run_cores(place)) + ")");
    // 0 stands for as many writers as the placement has cores.
    const int max_writers = s.max_writers == 0 ? place.count : s.max_writers;
    // The cores the writers actually take: the first max_writers of the run.
    placement_run_t used = place;
    // With 8 cores and --max-writers 4, the settings, the placement flags and the summary speak of
    // the first 4 cores alone.
    used.count = max_writers;
    const std::string path = find_zarnith(s.run.zarnith);
    // Resolved once, so that the seed recorded in the settings is the one the measurement gets.
    const uint64_t seed = resolve_seed(s.run.seed);

    contention_result r;
    r.common.study = "contention";
    r.common.settings = run_settings_json(s.run, used, seed, path);
    r.common.settings["max_writers"] = max_writers;
    r.common.settings["sizes"] = sizes;
    for (const kernel_t& k : kernels)
        r.kernels.push_back({k.name, k.label, k.args});
    r.sizes = sizes;

    const std::vector<zarnith_config_t> configs = plan(place, max_writers);
    const measured_plan_t measured = measure_plan("contention", path, configs, s.run, seed, quiet);

    // A reference into the result: points added in the loop below are stored in r at once. No
    // pointer from find_point may be held across that loop.
    points_t& points = r.points;
    json flags = placement_flags(s.run.cores, used, max_writers, machine);
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            for (int n = 1; n <= max_writers; ++n) {
                // The lookup is dereferenced unchecked, which holds because the plan was built
                // from the same kernels, sizes and max_writers. A configuration judged here but
                // left out of the plan would break it.
                config_result_t judged = judge_config(k, size, n, *measured.find(key_of(k.name, size, n)));
                if (judged.point)
                    points.push_back(*judged.point);
                flags.insert(flags.end(), judged.flags.begin(), judged.flags.end());
            }

    // Lets the findings tell a run that a stop prevented from one that failed; without it, both
    // would just be missing points.
    const json not_measured = not_measured_json(measured);
    json findings = json::array();
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            findings.push_back(growth_finding(k, size, max_writers, points, not_measured));
    // Findings are grouped by question, not by kernel: 8 on growth, then 4 on the hot line, then
    // at most one on fairness.
    for (const kernel_t& k : kernels)
        findings.push_back(hot_line_finding(k, max_writers, points, not_measured));
    if (std::string fair = fairness_finding(points, not_measured.empty()); !fair.empty())
        findings.push_back(fair);

    r.common.figures = figures_of(points);
    // Flags are gathered as JSON, the form the helpers return, and turned into their typed form
    // here, placement flags first.
    for (const json& f : flags)
        r.common.flags.push_back(flag_from_json({&f, "flags"}));
    r.common.findings = findings_or_nothing(findings, measured).get<std::vector<std::string>>();
    r.common.summary = summary_of(s, used, max_writers, points, measured);
    json study = to_json(r);
    // The run record is added to the finished object, not to the typed result, so it has to follow
    // to_json.
    add_run_record(study, measured);
    return study;
}

}  // namespace survey
