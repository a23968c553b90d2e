#include "study_json.h"

#include <algorithm>

#include "stats.h"

namespace survey {

using nlohmann::json;

bool listed(const json& keys, const std::string& key)
{
    return keys.is_array() && std::find(keys.begin(), keys.end(), key) != keys.end();
}

json summary_json(const std::vector<double>& values)
{
    if (values.empty())
        return nullptr;
    const summary_t s = summarize(values);
    return {{"median", s.median}, {"min", s.min}, {"max", s.max}};
}

json figure_json(const std::string& key, const std::string& label, const std::string& unit, const json& summary)
{
    return {{"key", key},
            {"label", label},
            {"unit", unit},
            {"median", summary["median"]},
            {"min", summary["min"]},
            {"max", summary["max"]},
            {"better", "lower"}};
}

json flag_json(const std::string& kind, const std::string& text)
{
    return {{"kind", kind}, {"text", text}};
}

json ratio_json(const json& a, const json& b)
{
    if (!a.is_number() || !b.is_number() || b.get<double>() <= 0)
        return nullptr;
    return a.get<double>() / b.get<double>();
}

}  // namespace survey
