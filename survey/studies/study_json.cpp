#include "study_json.h"

#include <algorithm>

namespace survey {

using nlohmann::json;

bool listed(const json& keys, const std::string& key)
{
    return keys.is_array() && std::find(keys.begin(), keys.end(), key) != keys.end();
}

flag_t make_flag(const std::string& kind, const std::string& text)
{
    return {kind, text};
}

}  // namespace survey
