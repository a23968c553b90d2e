// Where the instrument studies put their threads and the settings they record: the run of cores
// the instrument's placement can express, its options, and the seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "cores.h"
#include "settings.h"
#include "study_result.h"

namespace survey {

// The first `needed` cores of the largest run inside `cores` that the instrument's placement can
// express. Throws survey_error naming `study` when that run is shorter than `needed`.
placement_run_t usable_placement(const std::vector<int>& cores, int needed, const std::string& study);

// The instrument's options that put its first thread on core `offset` of the run: -s and, for every
// second core, -t.
std::vector<std::string> placement_args(const placement_run_t& run, int offset);

// A flag when some chosen cores lie outside the run (the placement cannot reach them); else none.
std::optional<flag_t> placement_flag(const std::vector<int>& chosen, const placement_run_t& run);

// The seed itself, or one drawn from the clock (never 0, below 2^53) when it is 0.
uint64_t resolve_seed(uint64_t seed);

// Throws survey_error for fewer than one repeat or a target that is not above 0.
void check_run_settings(const zarnith_settings_t& s);

// The thread counts the user gave (--threads), ascending. Throws survey_error naming `option` for
// a count below `least`, above `cores` (the cores the study may use) or named twice.
std::vector<int> checked_thread_list(std::vector<int> threads, int least, int cores, const std::string& option);

// The placement an instrument study records: the run its threads were put on and its cores (an
// older file names none).
struct placement_recorded_t {
    int first = 0;
    int stride = 1;
    int count = 0;
    std::vector<int> cores;
};

// The settings every instrument study records of how it ran; "zarnith" is the instrument as found
// (find_zarnith). An older file may lack any of them: none, 0 or empty then.
struct run_recorded_t {
    std::vector<int> cores;
    std::optional<placement_recorded_t> placement;
    int repeats = 0;
    double target_ms = 0;
    uint64_t seed = 0;
    std::string zarnith;
};

// The groups near and far were chosen from: the name of what splits them ("last-level cache") and
// the cores of each.
struct groups_recorded_t {
    std::string from;
    std::vector<std::vector<int>> groups;
};

run_recorded_t run_recorded(const zarnith_settings_t& s, const placement_run_t& run, uint64_t seed,
                            const std::string& zarnith);

// {"cores", "placement", "repeats", "target_ms", "seed", "zarnith"}: the object each study adds its
// own settings to; and back from a settings object, throwing document_error for a mistyped one.
nlohmann::json to_json(const run_recorded_t& r);
run_recorded_t run_recorded_from_json(const json_place_t& settings);

// {"from", "groups"}; and back from the member `key`, none where it is missing.
nlohmann::json to_json(const groups_recorded_t& g);
std::optional<groups_recorded_t> optional_groups_of(const json_place_t& settings, const std::string& key);

}  // namespace survey
