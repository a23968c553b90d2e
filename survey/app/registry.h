// The one list of studies, in the order `all` runs them and the reports show them. The command
// line, `all`, the reports, the plots, the page and the reader of saved files loop over it; a
// study not listed here is unknown to all of them. Each entry is its study's module's
// (study_entry.h).
#pragma once

#include <string>
#include <vector>

#include "study_entry.h"

namespace survey {

const std::vector<study_entry_t>& registered_studies();

// The entry named `name`, or nullptr for a study the survey does not know.
const study_entry_t* find_study(const std::string& name);

}  // namespace survey
