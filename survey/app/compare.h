// Comparing two surveys: the same figures side by side, their ratio, and a mark where the
// difference is beyond both spreads.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace survey {

// Matches the "figures" of every study that both documents hold, by study and key. Adds "notes"
// on what makes the comparison unfair: for the documents, one that is incomplete or studies only
// one holds; for each study, settings that differ (key by key; seeds and the instrument's path
// aside) and a study that is incomplete. Throws survey_error when either is not a survey
// document of this schema, or they share no study.
nlohmann::json compare_documents(const nlohmann::json& a, const nlohmann::json& b, const std::string& name_a,
                                 const std::string& name_b);

// The readable table of a comparison.
std::string compare_text(const nlohmann::json& comparison, bool color);

}  // namespace survey
