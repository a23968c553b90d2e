// Small pieces of study objects that studies and writers share: a flag, and whether a
// list of keys holds one.
#pragma once

#include <string>
#include <vector>

#include "study_result.h"

namespace survey {

// Whether a list of keys (such as a study's "not_measured") holds `key`.
bool listed(const std::vector<std::string>& keys, const std::string& key);

// A flag of `kind` that says `text`, recording nothing beside.
flag_t make_flag(const std::string& kind, const std::string& text);

}  // namespace survey
