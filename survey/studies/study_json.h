// Small pieces of study objects that studies and writers share: a flag as JSON, and whether a
// list of keys holds one.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace survey {

// Whether a list of keys (such as a study's "not_measured") holds `key`.
bool listed(const nlohmann::json& keys, const std::string& key);

// {"kind", "text"}.
nlohmann::json flag_json(const std::string& kind, const std::string& text);

}  // namespace survey
