// Writers that render a study object (studies.h) as text or CSV. They read only the JSON, so a
// report can be drawn again from a saved file.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace survey {

// Per study: the readable report (coloured with ANSI escapes when `color`), and the CSV with a
// header line.
std::string pairs_text(const nlohmann::json& study, bool color);
std::string pairs_csv(const nlohmann::json& study);
std::string contention_text(const nlohmann::json& study, bool color);
std::string contention_csv(const nlohmann::json& study);
std::string sharing_text(const nlohmann::json& study, bool color);
std::string sharing_csv(const nlohmann::json& study);
std::string hooks_text(const nlohmann::json& study, bool color);
std::string hooks_csv(const nlohmann::json& study);
std::string place_text(const nlohmann::json& study, bool color);
std::string place_csv(const nlohmann::json& study);
// The place study's placements, a header row then one per placement (cores, from the map, as run
// here), for its text and its part of the page; just the header for a study without an answer.
std::vector<std::vector<std::string>> place_rows(const nlohmann::json& study);
std::string place_page_placements(const nlohmann::json& study);

// By the study's "study" name, through the registry (registry.h); throws survey_error for a study
// it does not list. A study without CSV gives "".
std::string study_text(const nlohmann::json& study, bool color);
std::string study_csv(const nlohmann::json& study);

// The whole document: a short conditions header, then every study's report in registry order.
std::string document_text(const nlohmann::json& document, bool color);

}  // namespace survey
