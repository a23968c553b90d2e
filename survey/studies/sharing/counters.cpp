/*
 * Measures what threads pay for updating counters that sit on separate lines, packed in one line
 * or merged into one word, and turns the runs into points, flags, sentences and figures.
 * measure_counters plans one configuration per thread count, placement, operation and layout, and
 * collects their runs in rounds. Only when the rounds are over does point_of reduce a
 * configuration's runs to one point. add_counter_factors then sets each point against its own_line
 * counterpart, which has to happen before counter_findings, since the sentences read those
 * factors. Comparisons rest on throughput; the ns per operation are reported beside them.
 */
#include "counters.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "format.h"
#include "instrument_study.h"
#include "near_far.h"
#include "placement.h"
#include "stats.h"
#include "steady.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

namespace {

// With the operations below, this gives nine configurations per thread count and placement. The
// order here is the order of the points, and so of the figures.
const counter_layout_t layouts[] = {counter_layout_t::own_line, counter_layout_t::one_line, counter_layout_t::one_word};
const counter_op_t operations[] = {counter_op_t::increment, counter_op_t::locked_add, counter_op_t::store};

// A point whose threads all ran for less of the window than this is flagged: fewer competed.
constexpr double all_running_limit = 0.9;

// One layout, operation, thread count and placement, as measured: its runs in the order taken.
struct counter_config_t {
    // Thread count, placement, operation and layout together identify a configuration: they are
    // what key_of writes and find_point matches.
    int threads = 0;
    std::string placement;
    std::vector<int> cores;
    counter_layout_t layout = counter_layout_t::own_line;
    counter_op_t op = counter_op_t::increment;
    // Parallel to runs: repeats[i] is the round that produced runs[i]. Both grow together and only
    // on success, so a gap in the rounds marks a failed or skipped run.
    std::vector<int> repeats;  // the round of each run
    std::vector<counters_run_t> runs;
    // One message per run that threw; these runs have no entry in runs or repeats.
    std::vector<std::string> failures;
};

// For example "counters/near/locked_add/one_line/4". Flags and figures both use this key, so a
// flag can be matched to the figure it concerns.
std::string key_of(const std::string& placement, const std::string& op, const std::string& layout, int threads)
{
    return "counters/" + placement + "/" + op + "/" + layout + "/" + std::to_string(threads);
}

std::string key_of(const counter_point_t& p)
{
    return key_of(p.placement, p.operation, p.layout, p.threads);
}

// Adds to the steady record what only the counters know: where each thread's word lay and what it
// held at the end. Offsets and final words are matched to threads by index, so both must be in the
// order of the record's threads and at least as long.
counter_run_t run_record(const counters_run_t& r, int repeat)
{
    counter_run_t record = steady_record(r.run, repeat);
    for (size_t i = 0; i < record.threads.size(); ++i) {
        record.threads[i].offset = static_cast<long long>(r.offsets[i]);
        record.threads[i].word = static_cast<long long>(r.final_words[i]);
    }
    return record;
}

// The point of one configuration: per run the median and the slowest thread's ns per operation
// and the throughput of all; none when no run succeeded.
std::optional<counter_point_t> point_of(const counter_config_t& c, std::vector<flag_t>& flags)
{
    // Identity and failures are copied first, because the key and the failure flag are needed even
    // when no run succeeded and no point comes out.
    counter_point_t p;
    p.threads = c.threads;
    p.cores = c.cores;
    p.layout = counter_layout_name(c.layout);
    p.operation = counter_op_name(c.op);
    p.placement = c.placement;
    p.failures = c.failures;
    // One entry per successful run in each list, so the spreads below describe variation between
    // runs, not between threads.
    std::vector<double> medians, slowest, throughput, running;
    for (size_t i = 0; i < c.runs.size(); ++i) {
        const steady_run_t& run = c.runs[i].run;
        std::vector<double> ns;
        for (const steady_thread_t& t : run.threads)
            ns.push_back(t.ns_per_op);
        medians.push_back(median(ns));
        // A run must have at least one thread: max_element of an empty range gives the end
        // iterator, which must not be dereferenced. The slowest thread is kept beside the median
        // so that one starved thread stays visible.
        slowest.push_back(*std::max_element(ns.begin(), ns.end()));
        throughput.push_back(run.throughput_ops);
        running.push_back(run.all_running);
        p.runs.push_back(run_record(c.runs[i], c.repeats[i]));
    }
    const std::string key = key_of(p);
    // Comes before the return below, so that a configuration whose runs all failed still leaves a
    // trace in the flags. Only the last message is quoted; the point carries the full list.
    if (!p.failures.empty())
        flags.push_back(make_flag("failed_run", key + ": " + counted(static_cast<long long>(p.failures.size()), "run") +
                                                    " did not succeed: " + p.failures.back()));
    if (medians.empty())
        return std::nullopt;
    p.ns_per_op = spread_over(medians);
    p.slowest_ns = spread_over(slowest);
    p.throughput_ops = spread_over(throughput);
    // Stability is judged on throughput, the same figure that the factors and differs compare, not
    // on the ns per operation.
    const summary_t over_runs = summarize(throughput);
    p.unstable = unstable(over_runs);
    if (p.unstable)
        flags.push_back(unstable_flag(key, spread(over_runs)));
    if (std::optional<flag_t> flag = not_all_running_flag(key, running))
        flags.push_back(*flag);
    return p;
}

// The pointer leads into the vector passed in and holds only until that vector grows or is
// destroyed. Callers must handle nullptr: a configuration without a successful run has no point.
const counter_point_t* find_point(const std::vector<counter_point_t>& points, const std::string& placement,
                                  const std::string& op, const std::string& layout, int threads)
{
    for (const counter_point_t& p : points)
        if (p.placement == placement && p.operation == op && p.layout == layout && p.threads == threads)
            return &p;
    return nullptr;
}

// ---- Sentences

const char* layout_words(const std::string& layout)
{
    // Any name but the two tested here reads as own_line; a new layout would need its own branch
    // here and in pattern_words.
    if (layout == "one_line")
        return "with their counters on one line";
    if (layout == "one_word")
        return "on one shared counter";
    return "with a line each";
}

// The pattern of programs each layout models.
const char* pattern_words(const std::string& layout)
{
    if (layout == "one_line")
        return "per-thread data packed into one line, the most common false sharing";
    if (layout == "one_word")
        return "one counter for all threads, true sharing";
    return "per-thread data padded to a line each";
}

// What each thread does, on its own counter or, for one_word, on the one they all share.
std::string operation_words(const std::string& op, const std::string& layout)
{
    const std::string whose = layout == "one_word" ? "the shared " : "its own ";
    if (op == "locked_add")
        return "a locked add to " + whose + "counter";
    if (op == "store")
        return "a plain store to " + whose + "word (no read)";
    return "a plain increment of " + whose + "counter (load, add, store)";
}

// "110 times (90 to 130) slower"; a factor below one reads as faster, its range turned over.
std::string factor_words(const spread_t& f)
{
    // Median, min and max must all be set. A factor of 0.5 (0.4 to 0.8) becomes "2 times (1.25 to
    // 2.5) faster", before rounding: inverting swaps the ends, so the low end is 1/0.8 and the
    // high end 1/0.4.
    const bool slower = *f.median >= 1;
    const double m = slower ? *f.median : 1 / *f.median;
    const double lo = slower ? *f.min : 1 / *f.max;
    const double hi = slower ? *f.max : 1 / *f.min;
    return decimals_text(m, figure_decimals(m)) + " times (" + short_number(lo) + " to " + short_number(hi) + ") " +
           (slower ? "slower" : "faster");
}

// Its cost shows only where its throughput's range lies apart from that of a line each: the
// difference exceeds the spread of both. The throughputs are all threads' operations in the
// window in which all of them ran, from loops that do nothing but the operation and a look at
// the run's phase every 64 operations. So measured (7 cores of a KVM guest), plain stores cost
// the same on a line each, packed in one line or on one word, at 2, 4 and 7 threads, and plain
// increments and locked adds of a shared line cost 3 to 30 times a line each's; a store of the
// count beside each chunk had made packed stores look 1.2 times slower.
bool differs(const counter_point_t& p, const std::vector<counter_point_t>& points)
{
    // False for own_line points, which get no factor. It is true for a layout that ran faster as
    // well as slower, so a caller interested in cost must also test that the factor exceeds 1.
    const counter_point_t* own = find_point(points, p.placement, p.operation, "own_line", p.threads);
    return p.factor && p.factor->median && own != nullptr && ranges_apart(own->throughput_ops, p.throughput_ops);
}

std::string where_words(const counter_point_t& p, const std::string& split_name)
{
    return cores_phrase(p.cores) + (p.placement == "as_given" ? "" : ", " + placement_phrase(p.placement, split_name));
}

std::string headline(const std::vector<counter_point_t>& points, const std::string& split_name)
{
    // The strict comparison keeps the first of equal factors, so a tie goes to the point measured
    // under the earlier configuration.
    const counter_point_t* worst = nullptr;
    for (const counter_point_t& p : points)
        if (differs(p, points) && *p.factor->median > 1 && (worst == nullptr || *p.factor->median > *worst->factor->median))
            worst = &p;
    if (worst == nullptr)
        return "Per-thread counters: no layout cost more than a line each beyond the spread of the figures.";
    // Cannot be null here: differs accepted the worst point only after finding this same own_line
    // point.
    const counter_point_t* own = find_point(points, worst->placement, worst->operation, "own_line", worst->threads);
    std::string text = std::to_string(worst->threads) + " threads " + layout_words(worst->layout) + " ran " +
                       factor_words(*worst->factor) + " than with a line each, each thread doing " +
                       operation_words(worst->operation, worst->layout) + " on " + where_words(*worst, split_name) +
                       ": " + pattern_words(worst->layout) + ". The slowest thread took " +
                       spread_phrase(worst->slowest_ns) + " ns per operation against " + spread_phrase(own->slowest_ns) +
                       "; in all " + short_number(*worst->throughput_ops.median / 1e6) + " against " +
                       short_number(*own->throughput_ops.median / 1e6) + " million operations per second.";
    // False sharing has its figure beside the worst, whichever layout that was.
    if (worst->layout == "one_line")
        return text;
    // Reached when the worst case is the shared word. The packed point may be absent, or lack a
    // factor, if its runs failed; the headline then ends without the comparison.
    const counter_point_t* packed = find_point(points, worst->placement, worst->operation, "one_line", worst->threads);
    if (packed == nullptr || !packed->factor || !packed->factor->median)
        return text;
    return text + " With their own counters packed in one line instead (" + pattern_words("one_line") + ") they ran " +
           (differs(*packed, points) ? factor_words(*packed->factor) + " than with a line each."
                                     : "no slower than with a line each beyond the spread of the figures.");
}

// One operation at one placement: each layout's factor at every thread count.
std::string operation_finding(const std::vector<counter_point_t>& points, const std::string& op,
                              const std::string& placement, const std::string& split_name)
{
    // One clause per layout, each listing its thread counts in the order of the points, which is
    // that of the thread list.
    std::vector<std::string> clauses;
    for (const char* layout : {"one_line", "one_word"}) {
        std::vector<std::string> at;
        for (const counter_point_t& p : points)
            if (p.operation == op && p.placement == placement && p.layout == layout) {
                const std::string with = std::to_string(p.threads) + " threads";
                // Tested before differs, which is also false without a factor: otherwise a missing
                // baseline would be reported as "no difference".
                if (!p.factor || !p.factor->median)
                    at.push_back("not compared with " + with + " (a line each was not measured)");
                else if (!differs(p, points))
                    at.push_back("no difference with " + with + " (the ranges overlap)");
                else
                    at.push_back(factor_words(*p.factor) + " with " + with);
            }
        // Comparing with a std::string compares the characters; two const char* would compare
        // addresses. A layout without points adds no clause.
        if (!at.empty())
            clauses.push_back(std::string(layout == std::string("one_line") ? "packed in one line (" : "one shared word (") +
                              pattern_words(layout) + "): " + joined(at, ", "));
    }
    // Tells counter_findings to leave the sentence out.
    if (clauses.empty())
        return "";
    std::string what = operation_words(op, "own_line");
    // The cast to unsigned char is required, since toupper is undefined for a negative char other
    // than EOF.
    what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
    const std::string where = placement == "as_given" ? "" : ", " + placement_phrase(placement, split_name);
    return what + where + ", against a counter on a line each: " + joined(clauses, "; ") + ".";
}

// The leading space is deliberate: this text is appended to the summary the study has already
// written.
std::string summary_of(const std::vector<int>& threads, const std::vector<std::string>& placements,
                       const std::string& split_name, const zarnith_settings_t& s)
{
    std::vector<std::string> counts, where;
    for (int n : threads)
        counts.push_back(std::to_string(n));
    for (const std::string& p : placements)
        where.push_back(placement_phrase(p, split_name));
    return " Per-thread counters: " + and_list(counts) + " threads, each on a core of its own, " + and_list(where) +
           ", with the counters on a line each, packed in one line or all one word, by plain increments, locked adds "
           "and plain stores; " +
           counted(s.repeats, "interleaved repeat") + " of about " + decimals_text(s.target_ms, 0) +
           " ms in which all threads run at once.";
}

// Gives only the median thread's time; the slowest thread and the throughput stay in the points.
std::vector<figure_t> figures_of(const std::vector<counter_point_t>& points, const std::string& split_name)
{
    std::vector<figure_t> figures;
    for (const counter_point_t& p : points)
        figures.push_back({key_of(p),
                           std::to_string(p.threads) + " threads " + layout_words(p.layout) + ", " + p.operation +
                               (p.placement == "as_given" ? "" : ", " + placement_phrase(p.placement, split_name)) +
                               ": median thread",
                           "ns/op", p.ns_per_op});
    return figures;
}

}  // namespace

std::optional<flag_t> not_all_running_flag(const std::string& key, const std::vector<double>& shares)
{
    // The empty test comes first so that no median is taken of nothing. Using the median means one
    // disturbed run does not raise the flag: shares of 0.95, 0.92 and 0.5 pass at 0.92, while
    // 0.95, 0.85 and 0.8 are flagged at 85%. Exactly 0.9 passes.
    if (shares.empty() || median(shares) >= all_running_limit)
        return std::nullopt;
    flag_t flag = make_flag("not_all_running", key + ": all threads ran during only " + decimals_text(100 * median(shares), 0) +
                                                   "% of the window (median over the runs); fewer competed for the rest");
    flag.share = median(shares);
    return flag;
}

// Stopping below the core count keeps it from appearing twice: 8 cores give 2, 4, 8, and 7 give 2,
// 4, 7. Two cores give just 2, and fewer give an empty list, as one thread has nobody to compete
// with.
std::vector<int> counter_thread_counts(int cores)
{
    std::vector<int> counts;
    for (int n = 2; n < cores; n *= 2)
        counts.push_back(n);
    if (cores >= 2)
        counts.push_back(cores);
    return counts;
}

void add_counter_factors(std::vector<counter_point_t>& points)
{
    for (counter_point_t& p : points) {
        // Cleared first, so that a point skipped below cannot keep a factor from an earlier call.
        p.factor.reset();
        // Points into the vector being walked, which is fine because the loop changes only factors
        // and never the number of points.
        const counter_point_t* own = find_point(points, p.placement, p.operation, "own_line", p.threads);
        if (p.layout == "own_line" || own == nullptr)
            continue;
        const spread_t& a = own->throughput_ops;
        const spread_t& b = p.throughput_ops;
        // Both divisors, the median and the minimum of this point's throughput, must be positive.
        // The maximum then is too, as it is no smaller than the minimum.
        if (!a.median || !b.median || !a.min || !a.max || !b.min || !b.max || *b.median <= 0 || *b.min <= 0)
            continue;
        // Above 1 means slower than a line each. With 300 (280 to 320) for own_line against 100
        // (80 to 140), the factor is 3, from 280/140 = 2 to 320/80 = 4: the range pairs opposite
        // ends, so it covers the most and least favourable combinations.
        p.factor = spread_t{*a.median / *b.median, *a.min / *b.max, *a.max / *b.min};
    }
}

std::vector<std::string> counter_findings(const std::vector<counter_point_t>& points, const std::string& split_name)
{
    if (points.empty())
        return {};
    std::vector<std::string> findings = {headline(points, split_name)};
    // Placements are taken from the points in order of first appearance, so one whose runs all
    // failed gets no sentence.
    std::vector<std::string> placements;
    for (const counter_point_t& p : points)
        if (std::find(placements.begin(), placements.end(), p.placement) == placements.end())
            placements.push_back(p.placement);
    for (counter_op_t op : operations)
        for (const std::string& placement : placements)
            if (std::string f = operation_finding(points, counter_op_name(op), placement, split_name); !f.empty())
                findings.push_back(f);
    return findings;
}

counters_part_t measure_counters(const std::vector<int>& cores, const std::vector<int>& threads,
                                 const conditions_t& machine, const zarnith_settings_t& s, uint64_t seed, bool quiet)
{
    // Called for its check alone; the list it returns is not used.
    checked_thread_list(threads, 2, static_cast<int>(cores.size()), "--threads");
    const core_split_t split = placement_groups(machine, cores);
    std::vector<counter_config_t> configs;
    std::vector<std::string> placements;
    for (int k : threads)
        for (const placed_cores_t& placed : placements_of(k, cores, split.groups, machine.smt_siblings)) {
            // Collects each placement name once, in order of appearance, for the summary and the
            // recorded settings. A name may occur for some thread counts only.
            if (std::find(placements.begin(), placements.end(), placed.placement) == placements.end())
                placements.push_back(placed.placement);
            // If 2 and 4 threads can be placed near and far but 7 in one way only, the plan holds
            // 9 x (2 + 2 + 1) = 45 configurations.
            for (counter_op_t op : operations)
                for (counter_layout_t layout : layouts)
                    configs.push_back({k, placed.placement, placed.cores, layout, op, {}, {}, {}});
        }

    counters_part_t part;
    // Milliseconds to whole nanoseconds: 20 ms becomes 20,000,000, and a fraction of a nanosecond
    // is dropped.
    const auto target = std::chrono::nanoseconds(static_cast<long long>(s.target_ms * 1e6));
    // The callback gets an index into configs, which must not change size while the rounds run. A
    // false result means the rounds were cut short; what was collected until then is still
    // evaluated below.
    part.stopped = !run_rounds("sharing (counters)", static_cast<int>(configs.size()), s.repeats, s.target_ms, seed, quiet,
                               [&](int i, int round) {
                                   counter_config_t& c = configs[static_cast<size_t>(i)];
                                   try {
                                       counters_run_t run = run_counters({c.cores, c.layout, c.op, target});
                                       // A run in which a thread was idle is thrown into the
                                       // handler below and counted as a failure, so its figures
                                       // never reach the medians.
                                       if (std::string idle = idle_thread(run.run); !idle.empty())
                                           throw survey_error(idle);
                                       c.runs.push_back(run);
                                       c.repeats.push_back(round);
                                   } catch (const survey_error& e) {
                                       // A failed run costs only itself and the rounds go on.
                                       // Exceptions of other types are not caught here and end the
                                       // measurement.
                                       c.failures.push_back(e.what());
                                   }
                               });
    // After a stop, configurations may have fewer runs than repeats, or none; those without any
    // give no point.
    for (const counter_config_t& c : configs)
        if (std::optional<counter_point_t> p = point_of(c, part.flags))
            part.points.push_back(*p);
    // Needs the complete list, since a point's own_line counterpart is looked up among all points.
    add_counter_factors(part.points);

    // Near and far need two groups; a machine of one group says so rather than leave it unsaid.
    if (split.groups.empty())
        part.flags.push_back(make_flag("scope", "the chosen cores share one last-level cache and one NUMA node, so "
                                                "the counters are measured on them as chosen, with no near or far"));
    // A missing near point alone proves nothing, as its runs may simply have failed. Requiring a
    // single placement as well limits this flag to thread counts that no group can hold.
    for (int k : threads)
        if (!split.groups.empty() && !find_point(part.points, "near", "increment", "own_line", k) &&
            placements_of(k, cores, split.groups, machine.smt_siblings).size() == 1)
            part.flags.push_back(make_flag("scope", "no " + split.name + " holds " + std::to_string(k) +
                                                        " chosen cores: " + std::to_string(k) +
                                                        " threads are measured far only"));
    part.findings = counter_findings(part.points, split.name);
    part.figures = figures_of(part.points, split.name);
    part.summary = summary_of(threads, placements, split.name, s) +
                   (part.stopped ? " The counters were stopped before every run was done; what was measured is kept." : "");
    // The groups stay unset unless the cores fall into some, so a reader of the settings can tell
    // that near and far did not apply.
    part.settings = {threads, placements, std::nullopt};
    if (!split.groups.empty())
        part.settings.groups = groups_recorded_t{split.name, split.groups};
    return part;
}

}  // namespace survey
