// The text report of a whole document and the reading of a study object, through the registry:
// a report can be drawn again from a saved file.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "typed_study.h"

namespace survey {

// Reads the study object `at`, kept under "studies" as `name`, through that study's typed reader;
// throws document_error for a member that is missing or of another type, for a study the survey
// does not know, and for an object that names another study than its key.
typed_study_t read_study(const std::string& name, const json_place_t& at);

// Through the registry (registry.h). A study without CSV gives "".
std::string study_text(const typed_study_t& study, bool color);
std::string study_csv(const typed_study_t& study);

// The whole document: a short conditions header, then every study's report in registry order.
std::string document_text(const survey_document_t& document, bool color);

// Why an incomplete document is so, for the text and the page alike: "the survey was stopped
// before it finished; what was measured is kept", then the studies it did not run (its "not_run").
std::string incomplete_text(const nlohmann::json& document);

}  // namespace survey
