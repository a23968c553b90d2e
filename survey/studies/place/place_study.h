// The place study: which cores to give the threads of a pattern, and what a bad choice costs
// (the advice itself: place.h).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "place.h"
#include "study_entry.h"

namespace survey {

// The readable report (coloured with ANSI escapes when `color`) and the CSV with a header line.
std::string place_text(const place_result& study, bool color);
std::string place_csv(const place_result& study);
// The placements, a header row then one per placement (cores, from the map, as run here), for its
// text and its part of the page; just the header for a study without an answer.
std::vector<std::vector<std::string>> place_rows(const place_result& study);
std::string place_page_placements(const place_result& study);

// Compare's member "place" (study_entry.h compare_extra): where both studies advise one pattern,
// the cores each advised and whether they agree; null otherwise. And its lines in compare's text.
nlohmann::json place_compare_extra(const typed_study_t& a, const typed_study_t& b, bool one_machine);
std::string place_compare_text(const nlohmann::json& place, bool color);

study_entry_t place_study_entry();

}  // namespace survey
