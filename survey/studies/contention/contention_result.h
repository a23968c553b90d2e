// The typed result of the contention study: per kernel, area size and writer count the cost of
// one operation, the fairness and the throughput over the repeats. to_json and from_json are the
// schema of its study object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "placement.h"
#include "steady_record.h"
#include "study_result.h"

namespace survey {

struct contention_kernel_t {
    std::string name;  // "atomic_add_line", ...
    std::string label;
    std::vector<std::string> args;
};

// One repeat of a point: the median over threads of ns per operation, the slowest thread's rate
// over the fastest one's (0 to 1), all writers' operations per second, the slowest thread's ns per
// operation, and the share of the run in which all writers ran (all_running for the fixed-time
// kernel, the overlap of the threads' intervals for the instrument).
struct contention_repeat_t {
    int repeat = 1;
    double ns_per_op = 0;
    double fairness = 0;
    double throughput_ops = 0;
    std::optional<double> slowest_ns;
    std::optional<double> all_running;
};

struct contention_point_t {
    std::string kernel;
    int size = 0;
    int writers = 0;
    std::string placement = "as_given";  // "near", "far" or "as_given" (an older file: as given)
    std::vector<int> cores;              // the CPU numbers used; an older file names none
    long sweeps = 0;
    spread_t ns_per_op;
    spread_t fairness;
    spread_t throughput_ops;
    // Over repeats: the slowest thread's ns per operation, and the share of the window in which
    // every writer ran (an older file has neither).
    std::optional<spread_t> slowest_ns;
    std::optional<spread_t> all_running;
    bool unstable = false;  // the repeats spread by more than 10%
    int failed_runs = 0;
    std::vector<std::vector<double>> per_thread_ns;
    std::vector<contention_repeat_t> per_repeat;
};

// The settings the study records. An older file may lack any: "threads" (1 to max_writers then),
// "placements" (as given), "method" (the instrument, with fairness as the slowest thread's time
// over the fastest one's); "groups" is there only where near and far were measured.
struct contention_recorded_t {
    run_recorded_t run;
    int max_writers = 0;
    std::optional<std::vector<int>> threads;
    std::vector<std::string> placements;
    std::optional<groups_recorded_t> groups;
    std::vector<int> sizes;
    std::optional<std::string> method;  // "instrument" or "steady"
};

struct contention_result {
    study_common_t common;
    contention_recorded_t settings;  // common.settings is made from it
    std::vector<contention_kernel_t> kernels;
    std::vector<int> sizes;
    std::vector<contention_point_t> points;
    instrument_part_t instrument;
};

// A point's ns per operation as it varies between repeats: each repeat's median over threads (its
// ns_per_op when it has no repeats recorded). Findings compare points by it: the range over
// threads as well would count unfairness as noise and hide real differences under it.
spread_t ns_over_repeats(const contention_point_t& p);

// The point of `kernel` at `size` with `writers` at `placement` among `points`, or nullptr.
const contention_point_t* find_contention_point(const std::vector<contention_point_t>& points, const std::string& kernel,
                                                int size, int writers, const std::string& placement = "as_given");

// The key of that point's figure and of its configuration in "not_measured" ("cas_line/1/4"). Near
// and far points carry their placement ("cas_line/1/4/near"); the cores as chosen keep the plain key.
std::string contention_key(const std::string& kernel, int size, int writers, const std::string& placement = "as_given");

// The writer counts a study measured (its threads; an older file: 1 to max_writers), and its
// placements (an older file: as given).
std::vector<int> contention_counts(const contention_result& r);
std::vector<std::string> contention_placements(const contention_result& r);

// One configuration as the fixed-time kernel measured it, kept with the study's "runs" as the
// instrument's processes are: its runs in the order taken, the message of each that did not
// succeed, and whether a stop came before all were done.
struct contention_steady_record_t {
    std::string key;
    std::string kernel;
    int size = 0;
    std::vector<int> cores;
    std::string placement;
    std::vector<steady_run_record_t> runs;
    std::vector<std::string> failures;
    bool stopped = false;
};

nlohmann::json to_json(const contention_steady_record_t& r);
nlohmann::json to_json(const contention_recorded_t& s);
nlohmann::json to_json(const contention_result& r);
contention_result contention_from_json(const json_place_t& at);

// The cores it ran on, as its settings record them (typed_study.h).
inline std::vector<int> recorded_cores(const contention_result& r)
{
    return r.settings.run.cores;
}

// The label the study gives a kernel ("locked add"), else its name.
std::string kernel_title(const std::vector<contention_kernel_t>& kernels, const std::string& name);

}  // namespace survey
