// Reading result documents that may be partial (a stopped run, an older file, a hand edit): any
// field can be missing, null or of another type, and a reader must never throw for it.
#pragma once

#include <nlohmann/json.hpp>

// j[key], or null when j is no object or lacks it.
inline const nlohmann::json& field(const nlohmann::json& j, const char* key)
{
    static const nlohmann::json none;
    if (!j.is_object())
        return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// The array at j[key], or an empty array when there is none.
inline const nlohmann::json& list_at(const nlohmann::json& j, const char* key)
{
    static const nlohmann::json empty = nlohmann::json::array();
    const nlohmann::json& v = field(j, key);
    return v.is_array() ? v : empty;
}
