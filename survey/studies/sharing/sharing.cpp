// What sharing costs against a control that shares nothing: k readers on consecutive cores and,
// where named, one writer on the core after them, at sizes taken from the reported caches and at
// half a line, where nothing shared, true sharing and false sharing are measured side by side.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "counters.h"
#include "format.h"
#include "instrument_study.h"
#include "placement.h"
#include "sharing_result.h"
#include "stats.h"
#include "sharing_study.h"
#include "study_json.h"
#include "runner.h"
#include "survey_error.h"

namespace survey {

namespace {

struct size_choice_t {
    std::string name;
    std::string label;
    uint64_t bytes = 0;
};

// Where a configuration is measured: at the cache sizes, at half a line only, or at both (the two
// controls, which every other configuration is judged against, and true sharing, so that false
// sharing has it beside it at its own size).
enum class where_t { cache_sizes, half_line, everywhere };

struct configuration_t {
    std::string name;
    std::string label;
    bool readers = false;  // the k readers
    bool writer = false;   // one writer on the core after them
    bool slices = false;   // -j: one slice of the area per reader-writer pair
    where_t where = where_t::everywhere;
};

// The writer's ratio is taken against the writer alone at the same size and core: the readers'
// control has no writer to compare with.
const std::vector<configuration_t> configurations = {
    {"control", "readers alone", true, false, false, where_t::everywhere},
    {"true_sharing", "true sharing", true, true, false, where_t::everywhere},
    {"disjoint", "slices of their own (-j)", true, true, true, where_t::cache_sizes},
    {"false_sharing", "false sharing (-j, half a line each)", true, true, true, where_t::half_line},
    {"writer_alone", "writer alone", false, true, false, where_t::everywhere},
};

constexpr uint64_t line_bytes = 64;
constexpr const char* half_line = "half_line";

// Whole KiB where there is more than one, whole lines below: a round figure that still fits.
uint64_t round_size(uint64_t bytes)
{
    const uint64_t unit = bytes >= 1024 ? 1024 : line_bytes;
    return std::max(line_bytes, bytes / unit * unit);
}

// Half the first-level data cache and half the last level's share of one core; a size the topology
// does not report falls back to a common one and is flagged. Beyond the last level a sequential
// byte reader runs at first-level speed (the prefetcher keeps up), so that size shows nothing and
// is not measured. Every size is whole lines, so that slices of -j never share a line. False
// sharing needs half a line per slice and is measured at that one size.
std::vector<size_choice_t> choose_sizes(const conditions_t& machine, std::vector<flag_t>& flags)
{
    auto pick = [&](uint64_t reported, uint64_t fallback, const std::string& what) {
        if (reported > 0)
            return round_size(reported);
        flags.push_back(make_flag(flag_kind::sizes, "the topology reports no " + what + "; " + size_text(fallback) +
                                               " is used in its place"));
        return fallback;
    };
    return {
        {"l1", "fits L1d", pick(data_cache_size(machine, 1) / 2, 16 << 10, "first-level data cache")},
        {"llc_per_core", "fits the LLC per core", pick(llc_size_per_core(machine) / 2, 512 << 10, "last-level cache")},
        {half_line, "half a cache line", line_bytes / 2},
    };
}

bool measured_at(const configuration_t& c, const size_choice_t& size)
{
    if (c.where == where_t::everywhere)
        return true;
    return (c.where == where_t::half_line) == (size.name == half_line);
}

std::string key_of(const configuration_t& c, const size_choice_t& size)
{
    return c.name + "/" + size.name;
}

// Readers from the run's first core on, the writer on the core after them; the writer alone is
// placed where it sits beside the readers.
std::vector<std::string> args_of(const configuration_t& c, const size_choice_t& size, int k,
                                 const placement_run_t& run)
{
    std::vector<std::string> args = {"-r", std::to_string(c.readers ? k : 0), "-w", c.writer ? "1" : "0"};
    if (c.slices)
        args.push_back("-j");
    args.insert(args.end(), {"-m", std::to_string(size.bytes)});
    const std::vector<std::string> place = placement_args(run, c.readers ? 0 : k);
    args.insert(args.end(), place.begin(), place.end());
    return args;
}

// What reader i (in core order) shares with the writer: "bytes", "line" or "none". Without -j every
// thread sweeps the same bytes. With -j the instrument hands slices out in launch order counting
// down: the reader on the first core gets slice k-1, the last reader slice 0, and the one writer
// slice 0 as well; so the last reader shares the writer's bytes whatever the size.
std::string shares_with_writer(bool slices, int i, int k, uint64_t bytes)
{
    const uint64_t first = slices ? static_cast<uint64_t>(k - 1 - i) * bytes : 0;
    if (first < bytes)
        return "bytes";
    return first / line_bytes <= (bytes - 1) / line_bytes ? "line" : "none";
}

const char* share_label(const std::string& share)
{
    if (share == "bytes")
        return "on the writer's bytes";
    if (share == "line")
        return "on the writer's line, no byte shared";
    return "sharing nothing with the writer";
}

// The threads of a run in core order, with what each reader shares with the writer.
std::vector<sharing_thread_t> threads_of(const configuration_t& c, const zarnith_outcome_t& run, int k, uint64_t bytes)
{
    std::vector<sharing_thread_t> threads;
    int reader = 0;
    for (const zarnith_thread_t& t : run.threads) {
        sharing_thread_t thread{t.core, t.task, std::nullopt};
        if (t.task == "reader" && c.writer)
            thread.shares = shares_with_writer(c.slices, reader, k, bytes);
        reader += t.task == "reader";
        threads.push_back(thread);
    }
    return threads;
}

// Per repeat: the mean of the readers that share `share` with the writer.
std::vector<double> share_means(const measured_config_t& m, const std::vector<sharing_thread_t>& threads,
                                const std::string& share)
{
    std::vector<double> means;
    for (const zarnith_outcome_t& run : m.runs) {
        if (run.kind != outcome_kind_t::ok || run.threads.size() != threads.size())
            continue;
        double sum = 0;
        int count = 0;
        for (size_t t = 0; t < threads.size(); ++t)
            if (threads[t].shares == share) {
                sum += run.threads[t].ns_per_op;
                ++count;
            }
        if (count > 0)
            means.push_back(sum / count);
    }
    return means;
}

const zarnith_outcome_t* first_ok(const measured_config_t& m)
{
    for (const zarnith_outcome_t& run : m.runs)
        if (run.kind == outcome_kind_t::ok)
            return &run;
    return nullptr;
}

double spread_of(const std::vector<double>& values)
{
    return spread(summarize(values));
}

using points_t = std::vector<sharing_point_t>;

// The point of one configuration at one size, before ratios; none when no run succeeded.
std::optional<sharing_point_t> point_of(const configuration_t& c, const size_choice_t& size, int k,
                                        const measured_config_t& m)
{
    const zarnith_outcome_t* sample = first_ok(m);
    if (!m.calibration.ok || sample == nullptr)
        return std::nullopt;
    const auto readers = repeat_means(m, "reader");
    const auto writer = repeat_means(m, "writer");
    sharing_point_t p;
    for (size_t r = 0; r < readers.size(); ++r)
        if (readers[r] || writer[r])
            p.per_repeat.push_back({static_cast<int>(r + 1), readers[r], writer[r], std::nullopt, std::nullopt});
    p.threads = threads_of(c, *sample, k, size.bytes);
    if (c.readers && c.writer)
        for (const char* share : {"bytes", "line", "none"})
            if (std::vector<double> ns = share_means(m, p.threads, share); !ns.empty())
                p.readers_by_share[share] = {spread_over(ns), std::nullopt};
    const std::vector<double> r = values_present(readers), w = values_present(writer);
    p.configuration = c.name;
    p.size = size.name;
    p.bytes = static_cast<long long>(size.bytes);
    p.sweeps = m.calibration.sweeps;
    if (!r.empty())
        p.readers_ns = spread_over(r);
    if (!w.empty())
        p.writer_ns = spread_over(w);
    p.per_thread_ns = per_thread_ns(m);
    // The slowest reader of each run, beside the readers' mean: one loaded core cannot hide.
    if (c.readers) {
        std::vector<double> slowest;
        for (const zarnith_outcome_t& o : m.runs) {
            double most = 0;
            if (o.kind == outcome_kind_t::ok)
                for (const zarnith_thread_t& t : o.threads)
                    if (t.task == "reader")
                        most = std::max(most, t.ns_per_op);
            if (most > 0)
                slowest.push_back(most);
        }
        if (!slowest.empty())
            p.slowest_reader_ns = spread_over(slowest);
    }
    p.spread = std::max(spread_of(r), spread_of(w));
    p.unstable = unstable(summarize(r)) || unstable(summarize(w));
    p.failed_runs = failed_runs(m);
    return p;
}

const sharing_point_t* find_point(const points_t& points, const std::string& configuration, const std::string& size)
{
    for (const sharing_point_t& p : points)
        if (p.configuration == configuration && p.size == size)
            return &p;
    return nullptr;
}

std::optional<double> median_of(const std::optional<spread_t>& s)
{
    return s ? s->median : std::nullopt;
}

// a / b, or nothing when either is missing or b is not positive.
std::optional<double> ratio_of(const std::optional<double>& a, const std::optional<double>& b)
{
    if (!a || !b || *b <= 0)
        return std::nullopt;
    return *a / *b;
}

// Readers against the readers alone, the writer against the writer alone, at the same size; per
// repeat against the control's median. Computed once, here, for every writer to show.
void add_ratios(points_t& points)
{
    for (sharing_point_t& p : points) {
        const sharing_point_t* control_point = find_point(points, "control", p.size);
        const sharing_point_t* alone_point = find_point(points, "writer_alone", p.size);
        const std::optional<double> control = control_point ? median_of(control_point->readers_ns) : std::nullopt;
        const std::optional<double> alone = alone_point ? median_of(alone_point->writer_ns) : std::nullopt;
        p.readers_ratio = ratio_of(median_of(p.readers_ns), control);
        p.writer_ratio = ratio_of(median_of(p.writer_ns), alone);
        for (auto& [share, s] : p.readers_by_share)
            s.ratio = ratio_of(s.ns.median, control);
        for (sharing_repeat_t& r : p.per_repeat) {
            r.readers_ratio = ratio_of(r.readers_ns, control);
            r.writer_ratio = ratio_of(r.writer_ns, alone);
        }
    }
}

const configuration_t& configuration_named(const std::string& name)
{
    for (const configuration_t& c : configurations)
        if (c.name == name)
            return c;
    throw survey_error("no sharing configuration " + name);
}

const size_choice_t& size_named(const std::vector<size_choice_t>& sizes, const std::string& name)
{
    for (const size_choice_t& s : sizes)
        if (s.name == name)
            return s;
    throw survey_error("no sharing size " + name);
}

std::string where_label(const sharing_point_t& p, const std::vector<size_choice_t>& sizes)
{
    const size_choice_t& size = size_named(sizes, p.size);
    return configuration_named(p.configuration).label + ", " + size.label + " (" + size_text(size.bytes) + ")";
}

std::vector<figure_t> figures_of(const points_t& points, const std::vector<size_choice_t>& sizes)
{
    std::vector<figure_t> figures;
    for (const sharing_point_t& p : points) {
        const std::string key = p.configuration + "/" + p.size;
        const std::string label = where_label(p, sizes);
        if (p.readers_ns)
            figures.push_back({key + "/readers", label + ": readers", "ns/byte", *p.readers_ns});
        if (p.writer_ns)
            figures.push_back({key + "/writer", label + ": writer", "ns/byte", *p.writer_ns});
        // Readers on different terms with the writer get figures of their own.
        if (p.readers_by_share.size() > 1)
            for (const auto& [share, s] : p.readers_by_share)
                figures.push_back({key + "/readers_" + share, label + ": readers " + share_label(share), "ns/byte", s.ns});
    }
    return figures;
}

// How a figure compares with its control: a ratio only where their ranges are apart; otherwise
// that no difference was measured.
std::string ratio_phrase(const std::optional<double>& ratio, const std::optional<spread_t>& figure,
                         const std::optional<spread_t>& control, const std::string& against)
{
    if (!ratio)
        return "not compared (" + against + " was not measured)";
    if (figure && control && !ranges_apart(*figure, *control))
        return "no different from " + against + " (no difference was measured: " + spread_phrase(*figure) +
               " against " + spread_phrase(*control) + " ns/byte)";
    return times_phrase(*ratio, against);
}

// The controls of a point's size: the readers alone and the writer alone.
struct controls_t {
    std::optional<spread_t> readers;
    std::optional<spread_t> writer;
};

controls_t controls_at(const points_t& points, const std::string& size)
{
    controls_t c;
    if (const sharing_point_t* p = find_point(points, "control", size))
        c.readers = p->readers_ns;
    if (const sharing_point_t* p = find_point(points, "writer_alone", size))
        c.writer = p->writer_ns;
    return c;
}

std::string writer_clause(const sharing_point_t& p, const controls_t& c)
{
    return "; the writer is " + ratio_phrase(p.writer_ratio, p.writer_ns, c.writer, "alone");
}

std::string share_ratio_phrase(const sharing_point_t& p, const std::string& share, const controls_t& c)
{
    const auto it = p.readers_by_share.find(share);
    if (it == p.readers_by_share.end())
        return ratio_phrase(std::nullopt, std::nullopt, c.readers, "the control");
    return ratio_phrase(it->second.ratio, it->second.ns, c.readers, "the control");
}

std::string share_clause(const sharing_point_t& p, const std::string& share, const controls_t& c)
{
    int readers = 0;
    for (const sharing_thread_t& t : p.threads)
        readers += t.shares == share;
    return (readers == 1 ? "the reader " : "the readers ") + std::string(share_label(share)) +
           (readers == 1 ? " is " : " are ") + share_ratio_phrase(p, share, c);
}

// "false sharing cost 2.1 times as much as true sharing", or that no difference was measured.
std::string against_phrase(const std::string& what, const spread_t& a, const std::string& other, const spread_t& b)
{
    if (!ranges_apart(a, b) || !a.median || !b.median || *b.median <= 0)
        return what + " cost as much as " + other + " (no difference was measured)";
    const double ratio = *a.median / *b.median;
    return what + " cost " + decimals_text(ratio, ratio >= 1 ? 1 : 2) + " times as much as " + other;
}

// The three side by side at half a line, in one sentence with their figures: false sharing (the
// readers on the writer's line but not its bytes), true sharing, nothing shared.
std::string like_for_like_finding(const points_t& points, const std::vector<size_choice_t>& sizes)
{
    const sharing_point_t* none = find_point(points, "control", half_line);
    const sharing_point_t* truly = find_point(points, "true_sharing", half_line);
    const sharing_point_t* falsely = find_point(points, "false_sharing", half_line);
    if (none == nullptr || truly == nullptr || falsely == nullptr || !none->readers_ns || !truly->readers_ns)
        return "";
    const auto line = falsely->readers_by_share.find("line");
    const std::optional<spread_t> f = line != falsely->readers_by_share.end() ? std::optional<spread_t>(line->second.ns) : falsely->readers_ns;
    if (!f)
        return "";
    const size_choice_t& size = size_named(sizes, half_line);
    return "Readers beside one writer (read-mostly data next to data that is written): at " + size_text(size.bytes) +
           " (" + size.label + ") the readers took " + spread_phrase(*f) +
           " ns/byte with false sharing, " + spread_phrase(*truly->readers_ns) + " with true sharing and " +
           spread_phrase(*none->readers_ns) + " with nothing shared: " +
           against_phrase("false sharing", *f, "true sharing", *truly->readers_ns) + ", and " +
           against_phrase("it", *f, "nothing shared", *none->readers_ns) + ".";
}

std::vector<std::string> findings_of(const points_t& points, const std::vector<size_choice_t>& sizes)
{
    std::vector<std::string> findings;
    if (std::string headline = like_for_like_finding(points, sizes); !headline.empty())
        findings.push_back(headline);
    for (const size_choice_t& size : sizes) {
        const std::string at = " at " + size_text(size.bytes) + " (" + size.label + ")";
        const controls_t c = controls_at(points, size.name);
        if (const sharing_point_t* p = find_point(points, "true_sharing", size.name))
            findings.push_back("True sharing" + at + ": the readers are " +
                               ratio_phrase(p->readers_ratio, p->readers_ns, c.readers, "the control") + writer_clause(*p, c) + ".");
        if (const sharing_point_t* p = find_point(points, "disjoint", size.name)) {
            std::string text = "Slices of their own" + at + ": ";
            if (p->readers_by_share.count("none") > 0)
                text += share_clause(*p, "none", c) + ", ";
            findings.push_back(text + share_clause(*p, "bytes", c) + writer_clause(*p, c) + ".");
        }
        if (const sharing_point_t* p = find_point(points, "false_sharing", size.name)) {
            std::string text = "False sharing" + at + ": ";
            if (p->readers_by_share.count("line") > 0)
                text += share_clause(*p, "line", c) + " (the reader on the writer's slice is " +
                        share_ratio_phrase(*p, "bytes", c) + ")";
            else
                text += "no reader shares only the writer's line; " + share_clause(*p, "bytes", c);
            findings.push_back(text + writer_clause(*p, c) + ".");
        }
    }
    return findings;
}

std::vector<flag_t> notes_of(int k, const placement_run_t& run)
{
    std::vector<flag_t> flags;
    const int last_reader = run.first + (k - 1) * run.stride;
    flags.push_back(make_flag(flag_kind::scope, "false sharing is measured at one size only: slices of half a line (32 bytes) "
                                       "with -j, whatever the caches; nothing shared and true sharing are measured "
                                       "beside it at that size"));
    flags.push_back(make_flag(flag_kind::scope, "no size beyond the last-level cache: a sequential byte reader runs there at "
                                       "first-level speed (the prefetcher keeps up), so that size shows nothing"));
    flags.push_back(make_flag(
        flag_kind::scope, "with -j the instrument gives the writer the slice of the last reader (core " +
                     std::to_string(last_reader) +
                     "), which thus shares the writer's bytes; the readers' figures of the -j configurations "
                     "mix it with the others, and readers_by_share tells them apart"));
    if (k == 1)
        flags.push_back(make_flag(flag_kind::scope, "with one reader, slices of their own and false sharing put that reader "
                                           "on the writer's bytes: they measure true sharing"));
    return flags;
}

void add_unstable_flags(std::vector<flag_t>& flags, const points_t& points)
{
    for (const sharing_point_t& p : points)
        if (p.unstable)
            flags.push_back(unstable_flag(p.configuration + "/" + p.size, p.spread.value_or(0)));
}

// The least and most that sharing bytes with the writer costs the readers, as "1.8 to 3.0 times".
std::string sharing_range(const points_t& points)
{
    double lo = 0, hi = 0;
    for (const sharing_point_t& p : points)
        if (p.configuration == "true_sharing" && p.readers_ratio) {
            const double r = *p.readers_ratio;
            lo = lo == 0 ? r : std::min(lo, r);
            hi = std::max(hi, r);
        }
    if (hi == 0)
        return "";
    return " True sharing put the readers at " + decimals_text(lo, 2) + " to " + decimals_text(hi, 2) + " times the control's time per byte.";
}

std::string summary_of(const sharing_settings_t& s, const placement_run_t& run, const std::vector<size_choice_t>& sizes,
                       const points_t& points, const std::vector<measured_config_t>& measured)
{
    std::vector<int> cores = run_cores(run);
    const int writer_core = cores.back();
    cores.pop_back();
    std::vector<std::string> size_list;
    for (const size_choice_t& size : sizes)
        size_list.push_back(size_text(size.bytes));
    std::string text = counted(s.readers, "reader") + " on " + cores_phrase(cores) +
                       " and one writer on core " + std::to_string(writer_core) + " at " + and_list(size_list) + ", " +
                       counted(s.run.repeats, "interleaved repeat") + " of about " + decimals_text(s.run.target_ms, 0) +
                       " ms per thread." + sharing_range(points);
    const long unstable_points = std::count_if(points.begin(), points.end(), [](const sharing_point_t& p) { return p.unstable; });
    return text + summary_caveats(static_cast<int>(unstable_points), measured);
}

// The counters' thread counts: as asked, or 2, 4, 8 ... and all the chosen cores.
std::vector<int> counter_threads(const sharing_settings_t& s)
{
    if (!s.counters)
        return {};
    const int cores = static_cast<int>(s.run.cores.size());
    if (s.threads.empty())
        return counter_thread_counts(cores);
    return checked_thread_list(s.threads, 2, cores, "--threads");
}

// The counters part into the study: its points, flags, findings first (the largest cost leads),
// figures, summary and settings.
void add_counters(sharing_result& result, const counters_part_t& part)
{
    result.counters = part.points;
    result.common.flags.insert(result.common.flags.end(), part.flags.begin(), part.flags.end());
    result.common.findings.insert(result.common.findings.begin(), part.findings.begin(), part.findings.end());
    result.common.figures.insert(result.common.figures.end(), part.figures.begin(), part.figures.end());
    result.common.summary += part.summary;
    result.settings.counters = part.settings;
}

}  // namespace

sharing_result run_sharing_study(const sharing_settings_t& s, const conditions_t& machine, bool quiet)
{
    if (s.readers < 1)
        throw survey_error("--readers must be at least 1");
    check_run_settings(s.run);
    const std::vector<int> threads = counter_threads(s);
    const placement_run_t run = usable_placement(s.run.cores, s.readers + 1, "sharing");
    const std::string path = find_zarnith(s.run.zarnith);
    const uint64_t seed = resolve_seed(s.run.seed);

    std::vector<flag_t> flags;
    if (std::optional<flag_t> f = placement_flag(s.run.cores, run))
        flags.push_back(*f);
    const std::vector<size_choice_t> sizes = choose_sizes(machine, flags);
    std::vector<zarnith_config_t> plan;
    for (const size_choice_t& size : sizes)
        for (const configuration_t& c : configurations)
            if (measured_at(c, size))
                plan.push_back({key_of(c, size), args_of(c, size, s.readers, run), static_cast<double>(size.bytes)});

    const measured_plan_t measured = measure_plan("sharing", path, plan, s.run, seed, quiet);

    sharing_result result;
    points_t& points = result.points;
    for (const size_choice_t& size : sizes)
        for (const configuration_t& c : configurations)
            if (const measured_config_t* m = measured.find(key_of(c, size)))
                if (std::optional<sharing_point_t> p = point_of(c, size, s.readers, *m))
                    points.push_back(*p);
    add_ratios(points);

    result.settings.run = run_recorded(s.run, run, seed, path);
    result.settings.readers = s.readers;
    // The sizes come from the caches, so two machines may measure "fits L1d" at different sizes.
    for (const size_choice_t& size : sizes)
        result.settings.sizes[size.name] = static_cast<long long>(size.bytes);
    add_failure_flags(flags, measured);
    add_unstable_flags(flags, points);
    for (const flag_t& note : notes_of(s.readers, run))
        flags.push_back(note);
    result.common.study = "sharing";
    result.common.figures = figures_of(points, sizes);
    result.common.flags = flags;
    result.common.findings = findings_or_nothing(findings_of(points, sizes), measured);
    result.common.summary = summary_of(s, run, sizes, points, measured);
    for (const size_choice_t& size : sizes)
        result.sizes.push_back({size.name, size.label, static_cast<long long>(size.bytes)});
    for (const configuration_t& c : configurations) {
        result.configurations.push_back(c.name);
        result.configuration_labels[c.name] = c.label;
        // A control is what the others' ratios are taken against: it shares nothing with anyone.
        if (!(c.readers && c.writer))
            result.controls.push_back(c.name);
    }
    // A stop during the readers' runs leaves the counters unmeasured, and the study incomplete.
    bool counters_stopped = false;
    if (!threads.empty() && !stop_requested()) {
        const counters_part_t part = measure_counters(s.run.cores, threads, machine, s.run, seed, quiet);
        add_counters(result, part);
        counters_stopped = part.stopped;
    }
    result.common.settings = to_json(result.settings);
    add_run_record(result.common, result.instrument, measured);
    result.common.complete = result.common.complete && !counters_stopped;
    return result;
}

}  // namespace survey
