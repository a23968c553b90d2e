/*
 * The search is linear, and a made flag starts with empty details and no numbers.
 */
#include "study_json.h"

#include <algorithm>

namespace survey {

bool listed(const std::vector<std::string>& keys, const std::string& key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

flag_t make_flag(const std::string& kind, const std::string& text)
{
    return {kind, text};
}

}  // namespace survey
