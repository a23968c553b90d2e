// Where the instrument studies put their threads and the settings they record: the run of cores
// the instrument's placement can express, its options, and the seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// {"first", "stride", "count", "cores"}.
nlohmann::json placement_json(const placement_run_t& run);

// A flag when some chosen cores lie outside the run (the placement cannot reach them); else none.
std::optional<flag_t> placement_flag(const std::vector<int>& chosen, const placement_run_t& run);

// The seed itself, or one drawn from the clock (never 0, below 2^53) when it is 0.
uint64_t resolve_seed(uint64_t seed);

// Throws survey_error for fewer than one repeat or a target that is not above 0.
void check_run_settings(const zarnith_settings_t& s);

// The thread counts the user gave (--threads), ascending. Throws survey_error naming `option` for
// a count below `least`, above `cores` (the cores the study may use) or named twice.
std::vector<int> checked_thread_list(std::vector<int> threads, int least, int cores, const std::string& option);

// {"cores", "placement", "repeats", "target_ms", "seed", "zarnith"}, the keys every instrument
// study's settings share; "zarnith" is the instrument as found (find_zarnith).
nlohmann::json run_settings_json(const zarnith_settings_t& s, const placement_run_t& run, uint64_t seed,
                                 const std::string& zarnith);

}  // namespace survey
