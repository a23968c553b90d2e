// The sharing study: what true and false sharing cost readers, against readers that share nothing,
// and per-thread counters at steady concurrency.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "settings.h"
#include "sharing_result.h"
#include "study_entry.h"

namespace survey {

// `quiet` silences the progress line. A stop request (runner.h) kills the instrument run in
// flight; the result is then marked incomplete and lists what it did not measure.
sharing_result run_sharing_study(const sharing_settings_t& s, const conditions_t& machine, bool quiet);

// The readable report (coloured with ANSI escapes when `color`), the CSV with a header line, and
// the drawing titled with `machine`.
std::string sharing_text(const sharing_result& study, bool color);
std::string sharing_csv(const sharing_result& study);
drawing_t sharing_drawing(const sharing_result& study, const std::string& machine);

study_entry_t sharing_study_entry();

}  // namespace survey
