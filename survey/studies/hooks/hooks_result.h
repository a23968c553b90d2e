// The typed result of the hooks study: per hook and thread count the cost of one call, from the
// readers' ns per byte with and without it. to_json and from_json are the schema of its study
// object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "placement.h"
#include "study_result.h"

namespace survey {

struct hooks_repeat_t {
    int repeat = 1;
    double ns_per_call = 0;
    std::optional<double> with_ns;  // the readers' ns per byte with the hook; an older file may lack them
    std::optional<double> without_ns;
};

struct hooks_point_t {
    std::string hook;
    int threads = 0;
    spread_t ns_per_call;  // over the pairs of runs with and without the hook
    // The quartiles of the pairs' differences, and whether the lower one is above zero (the cost
    // stands clear of the noise between runs); an older file has none.
    std::optional<double> low;
    std::optional<double> high;
    std::optional<bool> resolved;
    spread_t with_ns;     // readers' ns per byte with the hook; an older file may hold one number
    spread_t without_ns;  // and without it
    std::optional<double> spread;  // the wider of the two spreads over the repeats
    bool unstable = false;
    int failed_runs = 0;
    std::vector<hooks_repeat_t> per_repeat;
    std::optional<long> sweeps_with;
    std::optional<long> sweeps_without;
};

// The settings the study records; "bytes", the size the readers sweep, an older file lacks.
struct hooks_recorded_t {
    run_recorded_t run;
    std::optional<int> bytes;
};

struct hooks_result {
    study_common_t common;
    hooks_recorded_t settings;  // common.settings is made from it
    std::vector<std::string> hooks;
    std::vector<int> threads;
    std::vector<hooks_point_t> points;
    instrument_part_t instrument;
};

nlohmann::json to_json(const hooks_recorded_t& s);
nlohmann::json to_json(const hooks_result& r);
hooks_result hooks_from_json(const json_place_t& at);

// The cores it ran on, as its settings record them (typed_study.h).
inline std::vector<int> recorded_cores(const hooks_result& r)
{
    return r.settings.run.cores;
}

// What the study calls a hook in words ("global mutex"), or the name itself for one it does not know.
std::string hook_label(const std::string& hook);

}  // namespace survey
