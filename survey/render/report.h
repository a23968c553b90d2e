// Writers that render a study as text or CSV from its typed result, so that a report can be drawn
// again from a saved file; and the document the writers take.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contention_result.h"
#include "hooks_result.h"
#include "place.h"
#include "sharing_result.h"
#include "typed_study.h"

namespace survey {

// A result document as the writers take it: the document itself (schema, command, conditions,
// and each study's object as it is written) and each study's typed result by its name, read once
// from its object.
struct survey_document_t {
    nlohmann::json json;
    std::map<std::string, typed_study_t> studies;
};

// Reads the study object `at`, kept under "studies" as `name`, through that study's typed reader;
// throws document_error for a member that is missing or of another type, for a study the survey
// does not know, and for an object that names another study than its key.
typed_study_t read_study(const std::string& name, const json_place_t& at);

// Per study: the readable report (coloured with ANSI escapes when `color`), and the CSV with a
// header line.
std::string pairs_text(const pairs_result& study, bool color);
std::string pairs_csv(const pairs_result& study);
std::string contention_text(const contention_result& study, bool color);
std::string contention_csv(const contention_result& study);
std::string sharing_text(const sharing_result& study, bool color);
std::string sharing_csv(const sharing_result& study);
std::string hooks_text(const hooks_result& study, bool color);
std::string hooks_csv(const hooks_result& study);
std::string place_text(const place_result& study, bool color);
std::string place_csv(const place_result& study);
// The place study's placements, a header row then one per placement (cores, from the map, as run
// here), for its text and its part of the page; just the header for a study without an answer.
std::vector<std::vector<std::string>> place_rows(const place_result& study);
std::string place_page_placements(const place_result& study);

// Through the registry (registry.h). A study without CSV gives "".
std::string study_text(const typed_study_t& study, bool color);
std::string study_csv(const typed_study_t& study);

// The whole document: a short conditions header, then every study's report in registry order.
std::string document_text(const survey_document_t& document, bool color);

// Why an incomplete document is so, for the text and the page alike: "the survey was stopped
// before it finished; what was measured is kept", then the studies it did not run (its "not_run").
std::string incomplete_text(const nlohmann::json& document);

}  // namespace survey
