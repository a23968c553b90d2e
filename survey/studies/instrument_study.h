// What the studies that drive the instrument share: measuring a plan, the figures of its repeats,
// what failed or was not measured, and the sentences that say so.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "study_result.h"
#include "zarnith_run.h"

namespace survey {

// The runner of the instrument studies. A study gives its plan (configurations, each with a key
// unique in the plan) and judges the measured configurations, which it finds by key: the runner
// calibrates, interleaves the repeats, enforces the limits and records every process.

// Every configuration of a plan as measured, in plan order.
struct measured_plan_t : std::vector<measured_config_t> {
    // The configuration of `key`; nullptr for a key the plan does not hold.
    const measured_config_t* find(const std::string& key) const;
};

// Announces how long it will take, then calibrates every configuration of `plan` and runs it
// `s.repeats` times, interleaved (measure_interleaved), with a progress line named `study` that
// counts calibrations and runs. Throws survey_error for a plan that gives a key twice.
measured_plan_t measure_plan(const std::string& study, const std::string& zarnith,
                             const std::vector<zarnith_config_t>& plan, const zarnith_settings_t& s, uint64_t seed,
                             bool quiet);

// What every instrument study records of its measuring: whether it is complete (no stop cut it
// short), and what it did not measure, every process and every failure.
void add_run_record(study_common_t& common, instrument_part_t& part, const measured_plan_t& measured);

// Per finished repeat in repeat order (a run ended by a stop is left out): every thread's ns per
// byte operation in core order; empty for a run that did not succeed.
std::vector<std::vector<double>> per_thread_ns(const measured_config_t& m);

// Per finished repeat in repeat order (as per_thread_ns): the mean ns per byte operation of the
// threads whose task is `task` ("reader" or "writer"); empty for a run that did not succeed or has
// no such thread.
std::vector<std::optional<double>> repeat_means(const measured_config_t& m, const std::string& task);

// The values that are there.
std::vector<double> values_present(const std::vector<std::optional<double>>& values);

// The repeats that were refused, failed or timed out (a failed calibration is flagged on its own;
// nothing then runs; a run ended by a stop is no failure).
int failed_runs(const measured_config_t& m);

// False when a stop cut the measurement short (some configuration is marked stopped).
bool all_measured(const std::vector<measured_config_t>& measured);

// The keys of the configurations that a stop kept from being measured at all (not_measured), in
// plan order.
std::vector<std::string> not_measured_keys(const std::vector<measured_config_t>& measured);

// Every configuration as measured (measured_json).
nlohmann::json runs_json(const std::vector<measured_config_t>& measured);

// Every run of the study that was refused, failed or timed out, failed calibrations included
// (runs ended by a stop are not failures).
std::vector<failure_t> failures_of(const std::vector<measured_config_t>& measured);

// The "failed_run" flag of a configuration whose calibration or some run did not succeed, quoting
// the last message; null when every run succeeded.
std::optional<flag_t> failure_flag(const measured_config_t& m);

// failure_flag of every configuration that has one, in order.
void add_failure_flags(std::vector<flag_t>& flags, const std::vector<measured_config_t>& measured);

// The findings of a study that a stop ended before any configuration was measured: that one
// sentence in place of `findings`; `findings` itself otherwise.
std::vector<std::string> findings_or_nothing(std::vector<std::string> findings,
                                             const std::vector<measured_config_t>& measured);

// The "unstable" flag of one configuration, in the one wording all studies use: "KEY: repeats
// spread by 12%", with ` (RANGE)` after it when `range` is not empty.
flag_t unstable_flag(const std::string& key, double spread, const std::string& range = "");

// "3 configurations spread by more than 10% over their repeats".
std::string unstable_phrase(int configurations);

// The sentences a study's summary ends with: runs that did not succeed, points marked "unstable",
// and a stop that cut the study short, with the configurations it left unmeasured; empty when
// there is nothing to say.
std::string summary_caveats(int unstable_points, const std::vector<measured_config_t>& measured);

// The rounds of runs measured in the process (the fixed-time kernels): every configuration of
// `configs` once per round, in an order shuffled per round from `seed`, `repeats` rounds, with a
// progress line named `what`; `run(config, round)` takes one run (round from 1). Returns false
// when a stop request came first: no run is started after it.
bool run_rounds(const std::string& what, int configs, int repeats, double target_ms, uint64_t seed, bool quiet,
                const std::function<void(int config, int round)>& run);

// "core 3", "cores 0-2,5".
std::string cores_phrase(const std::vector<int>& cores);

// How a ratio of times reads against `against`: "2.3 times slower than the control", "1.5 times
// faster than ...", "about as fast as ...".
std::string times_phrase(double ratio, const std::string& against);

}  // namespace survey
