// The contention study: what one contended operation costs as writers are added.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "contention_result.h"
#include "settings.h"
#include "study_entry.h"

namespace survey {

// `quiet` silences the progress line. A stop request (runner.h) kills the instrument run in
// flight; the result is then marked incomplete and lists what it did not measure.
contention_result run_contention_study(const contention_settings_t& s, const conditions_t& machine, bool quiet);

// The readable report (coloured with ANSI escapes when `color`), the CSV with a header line, and
// the drawing titled with `machine`.
std::string contention_text(const contention_result& study, bool color);
std::string contention_csv(const contention_result& study);
drawing_t contention_drawing(const contention_result& study, const std::string& machine);

study_entry_t contention_study_entry();

}  // namespace survey
