// The studies. Each measures what its settings ask for and returns its data as a JSON object of
// the layout below; none prints or writes files (the writers in report.h and document.h do).
//
// Every study object holds:
//   "study":    its name ("pairs", "contention", "sharing", "hooks")
//   "complete": false when a stop request ended it early (what was measured is kept)
//   "settings": what it was asked for, resolved (cores, repeats, sizes, seeds ...)
//   "figures":  the headline figures, for `compare`: objects with "key" (unique in the study),
//               "label", "unit", "median", "min", "max" and "better" ("lower" or "higher")
//   "flags":    objects with "kind" and "text": unstable figures, refusals, anything doubtful
//   "findings": sentences that answer the study's question
//   "summary":  one paragraph
// and its own results. The schema of each is its typed result (pairs_result.h,
// contention_result.h, sharing_result.h, hooks_result.h), through which a saved object is read.
#pragma once

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "groups.h"
#include "pairs_result.h"
#include "settings.h"

namespace survey {

// `quiet` silences the progress line. A stop request (runner.h) ends a study after its current
// sample, or kills the instrument run in flight; the returned object then has "complete": false,
// and the instrument's studies list what they did not measure under "not_measured".
nlohmann::json run_pairs_study(const pairs_settings_t& s, const conditions_t& machine, bool quiet);
nlohmann::json run_contention_study(const contention_settings_t& s, const conditions_t& machine, bool quiet);
nlohmann::json run_sharing_study(const sharing_settings_t& s, const conditions_t& machine, bool quiet);
nlohmann::json run_hooks_study(const hooks_settings_t& s, const conditions_t& machine, bool quiet);

// The cas study of `all` with the same pairs measured in load-store mode added under
// "other_modes", and a finding that says which mode models which code, with both modes' figures.
nlohmann::json with_load_store_mode(const nlohmann::json& cas, const nlohmann::json& load_store);

// The pairs study of a matrix that another tool measured (app/import.h): the same hierarchy,
// groups and findings as a measured one, marked imported with its source, without repeats,
// timing, or checks against a system; the matrix's three figures are the file's one figure.
// `notes` are what reading the file had to decide (halves that disagree, which block was read),
// kept among the study's flags.
nlohmann::json imported_pairs_study(const latency_matrix_t& m, const pairs_import_t& source,
                                    const std::vector<flag_t>& notes = {});

}  // namespace survey
