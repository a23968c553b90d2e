// Reading result documents that may be partial (a stopped run, an older file, a hand edit): any
// field can be missing, null or of another type, and a reader must never throw for it.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace survey {

// j[key], or null when j is no object or lacks it.
inline const nlohmann::json& json_member(const nlohmann::json& j, const char* key)
{
    static const nlohmann::json none;
    if (!j.is_object())
        return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// The array at j[key], or an empty array when there is none.
inline const nlohmann::json& json_array_at(const nlohmann::json& j, const char* key)
{
    static const nlohmann::json empty = nlohmann::json::array();
    const nlohmann::json& v = json_member(j, key);
    return v.is_array() ? v : empty;
}

// The integers of a list, skipping anything else.
inline std::vector<int> ints_in(const nlohmann::json& list)
{
    std::vector<int> out;
    if (list.is_array())
        for (const nlohmann::json& v : list)
            if (v.is_number_integer())
                out.push_back(v.get<int>());
    return out;
}

}  // namespace survey
