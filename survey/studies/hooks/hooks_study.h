// The hooks study: what each iteration hook (lock, spin, counter, barrier) costs per call.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "hooks_result.h"
#include "settings.h"
#include "study_entry.h"

namespace survey {

// `quiet` silences the progress line. A stop request (runner.h) kills the instrument run in
// flight; the result is then marked incomplete and lists what it did not measure.
hooks_result run_hooks_study(const hooks_settings_t& s, const conditions_t& machine, bool quiet);

// The readable report (coloured with ANSI escapes when `color`), the CSV with a header line, and
// the drawing titled with `machine`.
std::string hooks_text(const hooks_result& study, bool color);
std::string hooks_csv(const hooks_result& study);
drawing_t hooks_drawing(const hooks_result& study, const std::string& machine);

study_entry_t hooks_study_entry();

}  // namespace survey
