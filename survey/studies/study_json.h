// The pieces every study object is made of (studies.h): figures, flags, summaries of repeats.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace survey {

// Whether a list of keys (such as a study's "not_measured") holds `key`.
bool listed(const nlohmann::json& keys, const std::string& key);

// {"median", "min", "max"}, or null for no values.
nlohmann::json summary_json(const std::vector<double>& values);

// A figure for compare (studies.h): key, label, unit, median, min, max, better "lower".
nlohmann::json figure_json(const std::string& key, const std::string& label, const std::string& unit,
                           const nlohmann::json& summary);

nlohmann::json flag_json(const std::string& kind, const std::string& text);

// a / b, or null when either is missing or b is not positive.
nlohmann::json ratio_json(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace survey
