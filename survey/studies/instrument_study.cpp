/*
 * Runs a plan of configurations and turns the outcomes into figures, failure records, flags and
 * sentences. measure_plan produces the measured configurations, and most of the other functions
 * only read them, so a study can call those in any order afterwards. They share one rule: a run
 * ended by a stop is neither a figure nor a failure, while a failed run keeps its place among the
 * repeats. run_rounds is a separate path that takes its runs through a callback and leaves the
 * results to the caller.
 */
#include "instrument_study.h"

#include <algorithm>

#include "cores.h"
#include "format.h"
#include "runner.h"
#include "study_json.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

// Searches in plan order and returns a pointer into this vector, so the pointer is good only while
// the plan lives and is not resized.
const measured_config_t* measured_plan_t::find(const std::string& key) const
{
    for (const measured_config_t& m : *this)
        if (m.config.key == key)
            return &m;
    return nullptr;
}

measured_plan_t measure_plan(const std::string& study, const std::string& zarnith,
                             const std::vector<zarnith_config_t>& plan, const zarnith_settings_t& s, uint64_t seed,
                             bool quiet)
{
    // Results are looked up by key and find stops at the first match, so a second configuration
    // with the same key could never be reached. The check comes before anything is run.
    for (size_t i = 0; i < plan.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (plan[i].key == plan[j].key)
                throw survey_error(study + ": the plan gives the configuration " + plan[i].key + " twice");
    // A sweep takes about a nanosecond per byte; calibration adds a few runs per configuration,
    // and every run a little over its time.
    double estimate_s = 0;
    // The longer of the target time and one sweep counts, since a run cannot be shorter than a
    // sweep. With 5 repeats, a 200 ms target and 1,000,000 operations per sweep (1 ms), a
    // configuration adds 8 * 210 / 1000 = 1.68 s; with 1,000,000,000 operations it adds 8 * 1010 /
    // 1000 = 8.08 s.
    for (const zarnith_config_t& c : plan)
        estimate_s += (s.repeats + 3) * (std::max(s.target_ms, c.operations_per_sweep * 1e-6) + 10) / 1000;
    announce_estimate(study, estimate_s, quiet);
    // A step per calibration and per run: the calibrations alone take seconds on a large machine.
    progress_t progress = start_progress(study, static_cast<long>(plan.size()) * (s.repeats + 1), quiet);
    measured_plan_t measured;
    // The measurement comes back as a plain vector, which cannot be assigned to the derived type,
    // so it is assigned to the base part.
    static_cast<std::vector<measured_config_t>&>(measured) =
        measure_interleaved(zarnith, plan, s.repeats, s.target_ms, seed, progress);
    progress_end(progress);
    return measured;
}

void add_run_record(study_common_t& common, instrument_part_t& part, const measured_plan_t& measured)
{
    // Completeness and the list of unmeasured keys answer different questions: a stop after some
    // of a configuration's runs makes the study incomplete without putting that key on the list.
    common.complete = all_measured(measured);
    part.not_measured = not_measured_keys(measured);
    part.runs = runs_json(measured);
    part.failures = failures_of(measured);
}

std::vector<std::vector<double>> per_thread_ns(const measured_config_t& m)
{
    std::vector<std::vector<double>> repeats;
    for (const zarnith_outcome_t& run : m.runs) {
        if (run.kind == outcome_kind_t::stopped)
            continue;
        // The entry is added before the outcome is looked at, so a failed run leaves an empty list
        // and later repeats keep their positions. Runs that go ok, failed, ok on two threads give
        // lists of 2, 0 and 2 values.
        repeats.emplace_back();
        if (run.kind == outcome_kind_t::ok)
            for (const zarnith_thread_t& t : run.threads)
                repeats.back().push_back(t.ns_per_op);
    }
    return repeats;
}

std::vector<std::optional<double>> repeat_means(const measured_config_t& m, const std::string& task)
{
    std::vector<std::optional<double>> means;
    for (const zarnith_outcome_t& run : m.runs) {
        if (run.kind == outcome_kind_t::stopped)
            continue;
        double sum = 0;
        int count = 0;
        for (const zarnith_thread_t& t : run.threads)
            if (t.task == task) {
                sum += t.ns_per_op;
                ++count;
            }
        // The count is tested as well because a successful run may have no thread of this task,
        // and the mean would then divide by zero. For "reader", threads at 1.0 and 3.0 beside a
        // writer at 9.0 give 2.0.
        if (run.kind == outcome_kind_t::ok && count > 0)
            means.emplace_back(sum / count);
        else
            means.emplace_back(std::nullopt);
    }
    return means;
}

// Positions are lost here: 1.5, nothing, 2.0 becomes two values, so the result can no longer be
// matched to repeat numbers.
std::vector<double> values_present(const std::vector<std::optional<double>>& values)
{
    std::vector<double> out;
    for (const auto& v : values)
        if (v)
            out.push_back(*v);
    return out;
}

int failed_runs(const measured_config_t& m)
{
    int failed = 0;
    for (const zarnith_outcome_t& run : m.runs)
        failed += is_failure(run.kind);
    return failed;
}

bool all_measured(const std::vector<measured_config_t>& measured)
{
    // One stopped configuration is enough for false; an empty list counts as fully measured.
    return std::none_of(measured.begin(), measured.end(), [](const measured_config_t& m) { return m.stopped; });
}

std::vector<std::string> not_measured_keys(const std::vector<measured_config_t>& measured)
{
    std::vector<std::string> keys;
    for (const measured_config_t& m : measured)
        if (not_measured(m))
            keys.push_back(m.config.key);
    return keys;
}

json runs_json(const std::vector<measured_config_t>& measured)
{
    json runs = json::array();
    for (const measured_config_t& m : measured)
        runs.push_back(measured_json(m));
    return runs;
}

std::vector<failure_t> failures_of(const std::vector<measured_config_t>& measured)
{
    const auto failure = [](const std::string& key, const zarnith_outcome_t& o) {
        return failure_t{key, outcome_name(o.kind), o.message, o.command};
    };
    std::vector<failure_t> failures;
    for (const measured_config_t& m : measured) {
        // The last probe stands for the whole calibration, so a calibration that counts as failed
        // must hold at least one probe.
        if (calibration_failed(m.calibration))
            failures.push_back(failure(m.config.key, m.calibration.probes.back()));
        for (const zarnith_outcome_t& run : m.runs)
            if (is_failure(run.kind))
                failures.push_back(failure(m.config.key, run));
    }
    return failures;
}

std::optional<flag_t> failure_flag(const measured_config_t& m)
{
    // A failed calibration is reported first and alone, as no runs follow it that could be
    // counted.
    if (calibration_failed(m.calibration)) {
        const zarnith_outcome_t& probe = m.calibration.probes.back();
        return make_flag(flag_kind::failed_run, m.config.key + ": the calibration run " + outcome_name(probe.kind) + " (" +
                                           probe.message + "); not measured");
    }
    const int failed = failed_runs(m);
    if (failed == 0)
        return std::nullopt;
    // Each failure overwrites the one before, so the flag quotes the latest. If 2 of 3 finished
    // runs failed, it says "2 of 3 runs did not succeed" with the second failure's message.
    std::string last;
    for (const zarnith_outcome_t& run : m.runs)
        if (is_failure(run.kind))
            last = std::string(outcome_name(run.kind)) + ": " + run.message;
    // "1 of 2 runs", "1 of 1 run": the noun goes with the whole.
    return make_flag(flag_kind::failed_run, m.config.key + ": " + std::to_string(failed) + " of " +
                                       counted(finished_runs(m), "run") + " did not succeed (" + last + ")");
}

void add_failure_flags(std::vector<flag_t>& flags, const std::vector<measured_config_t>& measured)
{
    for (const measured_config_t& m : measured)
        if (std::optional<flag_t> f = failure_flag(m))
            flags.push_back(*f);
}

std::vector<std::string> findings_or_nothing(std::vector<std::string> findings,
                                             const std::vector<measured_config_t>& measured)
{
    // all_of is true for an empty list, so without the first test a study with no measured
    // configurations would lose its findings.
    if (!measured.empty() && std::all_of(measured.begin(), measured.end(), not_measured))
        return {"Nothing was measured: the study was stopped before its first configuration."};
    return findings;
}

flag_t unstable_flag(const std::string& key, double spread, const std::string& range)
{
    // The spread is a fraction: 0.12 reads as "12%" in the text, while the flag's own field keeps
    // 0.12.
    flag_t flag = make_flag(flag_kind::unstable, key + ": repeats spread by " + decimals_text(100 * spread, 0) + "%" +
                                          (range.empty() ? "" : " (" + range + ")"));
    flag.spread = spread;
    return flag;
}

std::string unstable_phrase(int configurations)
{
    return counted(configurations, "configuration") + " spread by more than 10% over their repeats";
}

std::string summary_caveats(int unstable_count, const std::vector<measured_config_t>& measured)
{
    // Each sentence begins with a space so that the result can be appended directly to a summary,
    // and an empty result adds nothing.
    std::string text;
    // The summary stands above or below the lists depending on the writer: point at the flags.
    if (const size_t failures = failures_of(measured).size(); failures > 0)
        text += " " + counted(static_cast<long long>(failures), "run") + " did not succeed; " +
                (failures == 1 ? "its configuration is" : "their configurations are") + " flagged.";
    if (unstable_count > 0)
        text += " " + unstable_phrase(unstable_count) + ".";
    if (all_measured(measured))
        return text;
    // Reached only after a stop. If every configuration was still measured in part, missing is 0
    // and the count is left out; with 1 of 5 missing the text says "1 of 5 configurations was not
    // measured".
    const size_t missing = not_measured_keys(measured).size();
    text += " Stopped before every run was done";
    if (missing > 0)
        text += ": " + std::to_string(missing) + " of " + counted(static_cast<long long>(measured.size()), "configuration") +
                (missing == 1 ? " was" : " were") + " not measured, and nothing is concluded from them";
    return text + "; what was measured is kept.";
}

std::string cores_phrase(const std::vector<int>& cores)
{
    return (cores.size() == 1 ? "core " : "cores ") + format_core_list(cores);
}

bool run_rounds(const std::string& what, int configs, int repeats, double target_ms, uint64_t seed, bool quiet,
                const std::function<void(int config, int round)>& run)
{
    // Widened before multiplying, so that the product is not computed in int.
    const long total = static_cast<long>(configs) * repeats;
    // Each run takes its window and a few ms to start and end its threads.
    announce_estimate(what, static_cast<double>(total) * (target_ms + 2) / 1000, quiet);
    progress_t progress = start_progress(what, total, quiet);
    const auto rounds = interleaved_order(configs, repeats, seed);
    for (size_t round = 0; round < rounds.size(); ++round)
        for (int i : rounds[round]) {
            // Checked before each run, so a run already under way finishes first. A stop that
            // arrives during the very last run still ends in true, since nothing was left undone.
            if (stop_requested()) {
                progress_end(progress);
                return false;
            }
            // The index counts from 0, but callers are given rounds from 1.
            run(i, static_cast<int>(round + 1));
            progress_step(progress);
        }
    progress_end(progress);
    return true;
}

std::string times_phrase(double ratio, const std::string& against)
{
    // Within 5% either way the difference is below what repeats of one run usually spread by.
    if (ratio > 1.05)
        return decimals_text(ratio, 1) + " times slower than " + against;
    // The mirror of the slower case: the bound is about 0.952, and a ratio of 0.5 reads as "2.0
    // times faster". Testing for above zero first keeps 1 / ratio from dividing by zero.
    if (ratio > 0 && ratio < 1 / 1.05)
        return decimals_text(1 / ratio, 1) + " times faster than " + against;
    return "about as fast as " + against;
}

}  // namespace survey
