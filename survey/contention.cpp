// What one contended operation costs as writers are added: four writing kernels, 1 to N writers
// on consecutive cores, on one byte (one hot line) and on a 4 KiB area (64 lines).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cores.h"
#include "stats.h"
#include "studies.h"
#include "survey_error.h"
#include "zarnith_run.h"

using nlohmann::json;

namespace {

// The args alone select the kernel; plan() places them between the writer count and the size. The
// name goes into keys and is what find_point() matches on, while the label is the wording used in
// findings.
struct kernel_t {
    std::string name;
    std::string label;
    std::vector<std::string> args;
    bool one_target = false;  // every operation on one byte whatever the area
};

// Order matters: a measured configuration's kernel is found again from its position in the list,
// so plan() and run_contention_study() must both follow this table. An empty args list means the
// instrument gets no kernel option.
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

// Gives for example "cas_line/4096/3". The same key names a configuration in its failures, flags
// and figures, so those entries can be matched with each other.
std::string key_of(const std::string& kernel, int size, int writers)
{
    return kernel + "/" + std::to_string(size) + "/" + std::to_string(writers);
}

// 4096 becomes "4 KiB", while a size that is not a whole number of KiB, such as 1536, stays in
// bytes.
std::string size_label(int size)
{
    if (size == 1)
        return "1 byte";
    if (size % 1024 == 0)
        return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " bytes";
}

std::string writers_label(int n)
{
    return std::to_string(n) + (n == 1 ? " writer" : " writers");
}

// Drops decimals as the value grows: 9.87 stays "9.87", 42.26 gives "42.3" and 1234.6 gives
// "1235". The format is picked before rounding, so 9.996 prints as "10.00".
std::string number(double x)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, x < 10 ? "%.2f" : x < 100 ? "%.1f" : "%.0f", x);
    return buffer;
}

// Builds one instrument command per kernel, size and writer count, with the writers varying
// fastest and the kernel slowest. The study decodes list positions by this nesting, so a change to
// the loops needs the same change in its index arithmetic. With max_writers 8 there are 4 x 2 x 8
// = 64 entries.
std::vector<zarnith_config_t> plan(const placement_run_t& place, int max_writers)
{
    std::vector<zarnith_config_t> configs;
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            for (int n = 1; n <= max_writers; ++n) {
                std::vector<std::string> args = {"-r", "0", "-w", std::to_string(n)};
                args.insert(args.end(), k.args.begin(), k.args.end());
                args.insert(args.end(), {"-m", std::to_string(size), "-s", std::to_string(place.first)});
                // The -s option carries only the first core, so a run on every second core needs
                // this extra option.
                if (place.stride == 2)
                    args.push_back("-t");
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

run_figures_t run_figures(const std::vector<double>& ns)
{
    run_figures_t f;
    f.ns_per_op = median(ns);
    auto [lo, hi] = std::minmax_element(ns.begin(), ns.end());
    // A fastest time of zero gives 0 instead of a division by zero. Real ratios are at least 1, so
    // a 0 ranks below them when the least fair configuration is sought.
    f.fairness = *lo > 0 ? *hi / *lo : 0;
    for (double x : ns)
        if (x > 0)
            f.throughput += 1e9 / x;
    return f;
}

// The mean and the count are left out; the findings and figures read only these three.
json summary_json(const summary_t& s)
{
    return {{"median", s.median}, {"min", s.min}, {"max", s.max}};
}

json failure_json(const std::string& key, const zarnith_outcome_t& o)
{
    return {{"key", key}, {"command", o.command}, {"kind", outcome_name(o.kind)}, {"message", o.message}};
}

// Everything the study has to say about one configuration.
struct config_result_t {
    json point;  // null when no run succeeded
    // One entry per failed run, or a single one for a failed calibration.
    json failures = json::array();
    // At most one "failed_run" and one "unstable" entry, however many repeats failed.
    json flags = json::array();
};

// Reduces in two stages: run_figures() condenses the threads of each successful run, then
// summarize() condenses those figures over the repeats. Failed runs are recorded but kept out of
// the statistics, so a point may rest on fewer repeats than were asked for; its failed_runs field
// tells how many are lacking for that reason.
config_result_t judge_config(const kernel_t& k, int size, int n, const measured_config_t& m)
{
    config_result_t r;
    // Without a calibration there is no sweep count to report, so the point stays null and the
    // failed probe itself is recorded as the failure.
    if (!m.calibration.ok) {
        r.failures.push_back(failure_json(m.config.key, m.calibration.probe));
        r.flags.push_back({{"kind", "failed_run"},
                           {"text", m.config.key + ": the calibration run " + outcome_name(m.calibration.probe.kind) +
                                        " (" + m.calibration.probe.message + "); not measured"}});
        return r;
    }
    // The two arrays are indexed differently. per_thread keeps an empty entry for a failed run, so
    // its position is the repeat; per_repeat skips failures and carries the repeat number instead.
    // With the second of three runs failed, per_thread has three entries and per_repeat has
    // repeats 1 and 3.
    json per_thread = json::array();
    json per_repeat = json::array();
    std::vector<double> ns_runs, fairness_runs, throughput_runs;
    int failed = 0;
    std::string last_message;
    for (size_t i = 0; i < m.runs.size(); ++i) {
        const zarnith_outcome_t& o = m.runs[i];
        if (o.kind != outcome_kind_t::ok) {
            ++failed;
            // Only the last failure is quoted in the flag; the failures array keeps each one with
            // its command.
            last_message = std::string(outcome_name(o.kind)) + ": " + o.message;
            r.failures.push_back(failure_json(m.config.key, o));
            per_thread.push_back(json::array());
            continue;
        }
        std::vector<double> ns;
        for (const zarnith_thread_t& t : o.threads)
            ns.push_back(t.ns_per_op);
        run_figures_t f = run_figures(ns);
        per_thread.push_back(ns);
        per_repeat.push_back({{"repeat", i + 1}, {"ns_per_op", f.ns_per_op}, {"fairness", f.fairness},
                              {"throughput_ops", f.throughput}});
        ns_runs.push_back(f.ns_per_op);
        fairness_runs.push_back(f.fairness);
        throughput_runs.push_back(f.throughput);
    }
    if (failed > 0)
        r.flags.push_back({{"kind", "failed_run"},
                           {"text", m.config.key + ": " + std::to_string(failed) + " of " +
                                        std::to_string(m.runs.size()) + " runs did not succeed (" + last_message + ")"}});
    // Reached with no figures when every run failed or none was made. The null point keeps the
    // configuration out of points, while its failures and flags are still returned.
    if (ns_runs.empty())
        return r;
    const summary_t ns = summarize(ns_runs);
    // Judged on the per-run medians with the default limit of 10%: runs from 10 to 11.2 ns/op
    // spread by (11.2 - 10) / 10, reported as 12.0%.
    if (unstable(ns))
        r.flags.push_back({{"kind", "unstable"},
                           {"text", m.config.key + ": repeats spread by " + number(100 * spread(ns)) + "% (" +
                                        number(ns.min) + " to " + number(ns.max) + " ns/op)"}});
    r.point = {{"kernel", k.name},
               {"size", size},
               {"writers", n},
               {"sweeps", m.calibration.sweeps},
               {"ns_per_op", summary_json(ns)},
               {"fairness", summary_json(summarize(fairness_runs))},
               {"throughput_ops", summary_json(summarize(throughput_runs))},
               {"per_thread_ns", per_thread},
               {"per_repeat", per_repeat},
               {"unstable", unstable(ns)},
               {"failed_runs", failed}};
    return r;
}

// Null means that the configuration has no successful run, and callers must check for it. The
// pointer refers into points, so it holds only as long as that array is not changed.
const json* find_point(const json& points, const std::string& kernel, int size, int n)
{
    for (const json& p : points)
        if (p["kernel"] == kernel && p["size"] == size && p["writers"] == n)
            return &p;
    return nullptr;
}

double ns_median(const json& point)
{
    return point["ns_per_op"]["median"].get<double>();
}

double throughput_median(const json& point)
{
    return point["throughput_ops"]["median"].get<double>();
}

// Takes operations per second: 1.5e8 becomes "150 million op/s".
std::string rate(double ops)
{
    return number(ops / 1e6) + " million op/s";
}

// From what number of writers the cost grows steeply, and what all writers together achieve.
std::string growth_finding(const kernel_t& k, int size, int max_writers, const json& points)
{
    const std::string what = k.label + " on " + size_label(size);
    // The run with one writer is the baseline of every comparison below, so without it no verdict
    // is given.
    const json* alone = find_point(points, k.name, size, 1);
    if (alone == nullptr)
        return what + ": not judged, the run with one writer did not succeed.";
    if (max_writers == 1)
        return what + ": " + number(ns_median(*alone)) + " ns/op with one writer; no more writers were measured.";
    std::string text;
    // Stops at the first writer count above the factor and ignores what happens beyond it; counts
    // without a point are skipped. With 5 ns alone, 9 with two writers and 12 with three, two stay
    // under the limit of 10 and the text says "from 3 writers on", 2.40x.
    for (int n = 2; n <= max_writers && text.empty(); ++n) {
        const json* p = find_point(points, k.name, size, n);
        if (p != nullptr && ns_median(*p) > steep_factor * ns_median(*alone))
            text = what + ": the cost grows steeply from " + writers_label(n) + " on (" + number(ns_median(*p)) +
                   " ns/op against " + number(ns_median(*alone)) + " alone, " +
                   number(ns_median(*p) / ns_median(*alone)) + "x)";
    }
    // The largest writer count that has a point, which is below max_writers when the runs at the
    // top failed.
    const json* most = nullptr;
    for (int n = max_writers; n >= 2 && most == nullptr; --n)
        most = find_point(points, k.name, size, n);
    if (text.empty() && most == nullptr)
        return what + ": " + number(ns_median(*alone)) + " ns/op alone; no run with more writers succeeded.";
    // The word "twice" in this text repeats steep_factor, so the two must change together. The
    // figures in brackets are those of one writer and of the largest measured count, not the
    // lowest and highest seen.
    if (text.empty())
        text = what + ": up to " + writers_label(most->at("writers").get<int>()) +
               " the cost stays within twice one writer's (" + number(ns_median(*alone)) + " to " +
               number(ns_median(*most)) + " ns/op)";
    // most cannot be null here: a steep text came from a point with at least two writers, and the
    // case with neither has already returned.
    return text + "; together " + rate(throughput_median(*most)) + " with " +
           writers_label(most->at("writers").get<int>()) + " against " + rate(throughput_median(*alone)) + " alone.";
}

// One hot line against many lines, at the most writers measured on both sizes.
std::string hot_line_finding(const kernel_t& k, int max_writers, const json& points)
{
    // Goes down from the most writers and reports the first count measured on both sizes, so both
    // costs belong to the same number of writers. It relies on sizes holding the single byte first
    // and the large area last. With 60 ns/op on one byte and 4 on the area the ratio reads 15.0x.
    for (int n = max_writers; n >= 1; --n) {
        const json* one = find_point(points, k.name, sizes.front(), n);
        const json* many = find_point(points, k.name, sizes.back(), n);
        // An area cost of zero is passed over as well, since it is the divisor of the ratio.
        if (one == nullptr || many == nullptr || ns_median(*many) <= 0)
            continue;
        std::string text = k.label + " with " + writers_label(n) + ": one hot line costs " +
                           number(ns_median(*one)) + " ns/op, a " + size_label(sizes.back()) + " area " +
                           number(ns_median(*many)) + " ns/op (" + number(ns_median(*one) / ns_median(*many)) + "x)";
        // This kernel hits the same byte on both areas: what differs is the sweep of a single byte.
        if (k.one_target)
            text += "; it stores to one byte on either area, so the difference comes from the length of the sweep, "
                    "not from the number of lines";
        return text + ".";
    }
    return k.label + ": the hot line and the " + size_label(sizes.back()) + " area were not both measured.";
}

// Gives for example "CAS loop, 4 KiB, 3 writers"; a kernel name that is not in the table is
// returned as it is.
std::string label_of(const json& point)
{
    for (const kernel_t& k : kernels)
        if (point["kernel"] == k.name)
            return k.label + ", " + size_label(point["size"].get<int>()) + ", " +
                   writers_label(point["writers"].get<int>());
    return point["kernel"].get<std::string>();
}

// Picks the point with the largest fairness ratio; on a tie the earlier one in plan order stays.
// The ratio is the median over repeats, so one lopsided run out of three does not decide it. An
// empty string means there were no points, and the caller then adds no finding.
std::string fairness_finding(const json& points)
{
    const json* worst = nullptr;
    for (const json& p : points)
        if (worst == nullptr || p["fairness"]["median"].get<double>() > (*worst)["fairness"]["median"].get<double>())
            worst = &p;
    if (worst == nullptr)
        return "";
    const double f = (*worst)["fairness"]["median"].get<double>();
    if (f <= unfair_limit)
        return "Every configuration shared the work fairly: no thread took more than " + number(unfair_limit) +
               "x the fastest one's time per operation.";
    return "Least fair: " + label_of(*worst) + ", where the slowest thread took " + number(f) +
           "x the fastest one's time per operation.";
}

// Flattens the points into one list of labelled values in a common form. The key is rebuilt from
// the point's own fields and equals the configuration's key from plan().
json figures_of(const json& points)
{
    json figures = json::array();
    for (const json& p : points)
        figures.push_back({{"key", key_of(p["kernel"].get<std::string>(), p["size"].get<int>(), p["writers"].get<int>())},
                           {"label", label_of(p)},
                           {"unit", "ns/op"},
                           {"median", p["ns_per_op"]["median"]},
                           {"min", p["ns_per_op"]["min"]},
                           {"max", p["ns_per_op"]["max"]},
                           {"better", "lower"}});
    return figures;
}

// Returns at most two flags: one when cores were left out of the run, one for the smallest writer
// count at which two writers share a physical core. The prefix search below needs max_writers to
// stay within the run, which the study checks before calling.
json placement_flags(const std::vector<int>& chosen, const placement_run_t& place, int max_writers,
                     const conditions_t& machine)
{
    json flags = json::array();
    const std::vector<int> used = run_cores(place);
    if (used.size() != chosen.size())
        flags.push_back({{"kind", "placement"},
                         {"text", "the chosen cores " + format_core_list(chosen) +
                                      " are not a run the instrument can place; measured on " +
                                      format_core_list(used) + (place.stride == 2 ? " (every second core)" : "")}});
    // Consecutive writers on hardware threads of one physical core share its L1 and L2.
    for (int n = 2; n <= max_writers; ++n)
        for (const std::vector<int>& siblings : machine.smt_siblings) {
            int in = 0;
            // Counts how many of these siblings are among the first n cores used. With cores 0, 1,
            // 2, 3 and siblings 0 and 2, two writers give a count of 1 and three give 2, so the
            // flag says "from 3 writers on".
            for (int c : siblings)
                in += std::find(used.begin(), used.begin() + n, c) != used.begin() + n;
            if (in >= 2) {
                flags.push_back({{"kind", "placement"},
                                 {"text", "from " + writers_label(n) +
                                              " on, some writers are hardware threads of one physical core (" +
                                              format_core_list(siblings) + ")"}});
                // Larger writer counts include the same pair, so the first hit says enough.
                return flags;
            }
        }
    return flags;
}

std::string summary_text(const contention_settings_t& s, const placement_run_t& place, int n, const json& points,
                         size_t failures, int unstable_count, bool complete)
{
    std::string text = "The cost of one contended operation with 1 to " + std::to_string(n) + " writers on cores " +
                       format_core_list(run_cores(place)) + ", for " + std::to_string(kernels.size()) +
                       " kernels on a 1-byte and a " + size_label(sizes.back()) +
                       " area, " + std::to_string(s.run.repeats) + " interleaved repeats of about " +
                       number(s.run.target_ms) + " ms per thread.";
    // Only points at the full writer count compete, so costs are compared under equal contention.
    // The first such point sets both pointers, which is why testing costly alone is enough before
    // both are used.
    const json* costly = nullptr;
    const json* cheap = nullptr;
    for (const json& p : points)
        if (p["writers"] == n) {
            if (costly == nullptr || ns_median(p) > ns_median(*costly))
                costly = &p;
            if (cheap == nullptr || ns_median(p) < ns_median(*cheap))
                cheap = &p;
        }
    if (costly != nullptr)
        text += " With " + writers_label(n) + " the costliest was " + label_of(*costly) + " at " +
                number(ns_median(*costly)) + " ns/op, the cheapest " + label_of(*cheap) + " at " +
                number(ns_median(*cheap)) + " ns/op.";
    if (failures > 0)
        text += " " + std::to_string(failures) + " runs did not succeed (listed below).";
    if (unstable_count > 0)
        text += " " + std::to_string(unstable_count) + " configurations spread by more than 10% over their repeats.";
    if (!complete)
        text += " Stopped before every run was done; what was measured is kept.";
    return text;
}

// A seed of 0 stands for "choose one"; any other value is used unchanged, so that a run order can
// be asked for again.
uint64_t seed_or_clock(uint64_t seed)
{
    if (seed != 0)
        return seed;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // 53 bits: the seed survives any JSON reader that holds numbers as doubles.
    auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // Setting the lowest bit keeps the result from being 0, which would read as "choose one" if
    // the recorded seed were passed back in.
    return (ns & ((uint64_t{1} << 53) - 1)) | 1;
}

}  // namespace

// Checks the settings, plans the configurations, has them measured, then judges each one and
// derives findings from the collected points. Bad settings throw survey_error before anything is
// measured. Failed runs do not throw here: they become failures and flags in the returned study.
json run_contention_study(const contention_settings_t& s, const conditions_t& machine, bool quiet)
{
    if (s.run.repeats < 1)
        throw survey_error("--repeats must be at least 1");
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(s.run.target_ms > 0))
        throw survey_error("--target-ms must be more than 0");
    if (s.max_writers < 0)
        throw survey_error("--max-writers must not be negative");
    const placement_run_t place = largest_placement_run(s.run.cores);
    if (place.count < 1)
        throw survey_error("contention needs at least one core");
    // The limit is the number of cores in the placeable run, which can be smaller than the number
    // chosen.
    if (s.max_writers > place.count)
        throw survey_error("--max-writers " + std::to_string(s.max_writers) + " exceeds the " +
                           std::to_string(place.count) + " cores the instrument can place on (" +
                           format_core_list(run_cores(place)) + ")");
    const int max_writers = s.max_writers == 0 ? place.count : s.max_writers;
    const std::string path = find_zarnith(s.run.zarnith);
    // Settled before the settings are written, so the study records the seed in use even when the
    // clock supplied it.
    const uint64_t seed = seed_or_clock(s.run.seed);

    json kernel_list = json::array();
    for (const kernel_t& k : kernels)
        kernel_list.push_back({{"name", k.name}, {"label", k.label}, {"args", k.args}});
    json study = {{"study", "contention"},
                  {"settings",
                   {{"cores", s.run.cores},
                    {"placement", {{"first", place.first}, {"stride", place.stride}, {"count", place.count}}},
                    {"max_writers", max_writers},
                    {"repeats", s.run.repeats},
                    {"target_ms", s.run.target_ms},
                    {"seed", seed},
                    {"zarnith", path}}},
                  {"kernels", kernel_list},
                  {"sizes", sizes}};

    const std::vector<zarnith_config_t> configs = plan(place, max_writers);
    // One progress step per repeat: 64 configurations with 5 repeats make 320. The estimate adds
    // three calibration runs for each configuration, so at a target of 100 ms it is (320 + 192) x
    // 0.11 = 56.32 s, and nothing is announced because that is not over a minute.
    const long total = static_cast<long>(configs.size()) * s.run.repeats;
    // Calibration takes a few short runs per configuration; every repeat a little over the target.
    announce_estimate("contention", static_cast<double>(total + 3 * configs.size()) * (s.run.target_ms + 10) / 1000,
                      quiet);
    progress_t progress = start_progress("contention", total, quiet);
    const std::vector<measured_config_t> measured =
        measure_interleaved(path, configs, s.run.repeats, s.run.target_ms, seed, progress);
    progress_end(progress);

    json points = json::array(), runs = json::array(), failures = json::array();
    json flags = placement_flags(s.run.cores, place, max_writers, machine);
    // Fewer measured entries than planned ones already make the study incomplete; the loop then
    // looks for missing repeats.
    bool complete = measured.size() == configs.size();
    int unstable_count = 0;
    for (size_t i = 0; i < measured.size(); ++i) {
        const measured_config_t& m = measured[i];
        // Configurations follow the plan's order: kernel, then size, then writers.
        const kernel_t& k = kernels[i / (sizes.size() * max_writers)];
        // With max_writers 8, entry 29 is kernel 29 / 16 = 1 (cas_line), size index 29 / 8 % 2 = 1
        // (4096 bytes) and 29 % 8 + 1 = 6 writers. This holds only while measured keeps the order
        // of configs, whatever order the runs were made in.
        const int size = sizes[i / max_writers % sizes.size()];
        const int n = static_cast<int>(i % max_writers) + 1;
        // A failed calibration does not count as incomplete, since no repeats are due after it.
        // Failed runs are entries in m.runs too, so they count as done.
        complete = complete && (!m.calibration.ok || static_cast<int>(m.runs.size()) == s.run.repeats);
        config_result_t r = judge_config(k, size, n, m);
        if (!r.point.is_null()) {
            unstable_count += r.point["unstable"].get<bool>();
            points.push_back(r.point);
        }
        // Inserting the elements keeps one flat list; push_back would nest each configuration's
        // array inside it.
        failures.insert(failures.end(), r.failures.begin(), r.failures.end());
        flags.insert(flags.end(), r.flags.begin(), r.flags.end());
        // Added even when there is no point, so the record of a failed configuration is kept.
        runs.push_back(measured_json(m));
    }

    // Derived only after all points are in, since each finding compares several of them: eight on
    // growth, four on the hot line and at most one on fairness.
    json findings = json::array();
    for (const kernel_t& k : kernels)
        for (int size : sizes)
            findings.push_back(growth_finding(k, size, max_writers, points));
    for (const kernel_t& k : kernels)
        findings.push_back(hot_line_finding(k, max_writers, points));
    if (std::string fair = fairness_finding(points); !fair.empty())
        findings.push_back(fair);

    study["complete"] = complete;
    study["points"] = points;
    study["runs"] = runs;
    study["failures"] = failures;
    study["figures"] = figures_of(points);
    study["flags"] = flags;
    study["findings"] = findings;
    // The failure count passed here includes failed calibrations, as each of them added one entry
    // to failures.
    study["summary"] = summary_text(s, place, max_writers, points, failures.size(), unstable_count, complete);
    return study;
}
