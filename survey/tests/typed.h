// A study object read as the program reads one from a file: strictly, through its study's typed
// reader, so that a writer under test gets what it gets in use.
#pragma once

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "report.h"

namespace survey {

inline typed_study_t typed(const nlohmann::json& study)
{
    return read_study(study.at("study").get<std::string>(), {&study, ""});
}

template <typename T>
T typed_as(const nlohmann::json& study)
{
    return result_of<T>(typed(study));
}

// A whole document so read: every study under "studies" through its reader.
inline survey_document_t typed_document(const nlohmann::json& document)
{
    survey_document_t d{document, {}};
    for (const auto& [name, study] : document.at("studies").items())
        d.studies.emplace(name, read_study(name, {&study, "studies." + name}));
    return d;
}

// A cell of a stored pairs map in either shape: the lower triangle the survey writes (row i: cores
// 0 … i-1) or the whole square of older files; null on the diagonal.
inline const nlohmann::json& map_cell(const nlohmann::json& table, size_t i, size_t j)
{
    static const nlohmann::json none;
    if (i == j)
        return none;
    const bool triangle = !table.empty() && table[0].empty();
    return triangle ? table[std::max(i, j)][std::min(i, j)] : table[i][j];
}

// A stored lower triangle as the whole square that older files held, null on the diagonal.
inline nlohmann::json as_square(const nlohmann::json& triangle)
{
    nlohmann::json square = nlohmann::json::array();
    for (size_t i = 0; i < triangle.size(); ++i) {
        square.push_back(nlohmann::json::array());
        for (size_t j = 0; j < triangle.size(); ++j)
            square[i].push_back(map_cell(triangle, i, j));
    }
    return square;
}

// `value` with every square pairs map under it (a "matrix" object's figure_ns, min_ns and
// median_ns) as the lower triangle the survey writes today: an older stored document as it is
// written back.
inline nlohmann::json with_maps_stored_once(nlohmann::json value)
{
    if (value.is_array())
        for (nlohmann::json& v : value)
            v = with_maps_stored_once(std::move(v));
    if (!value.is_object())
        return value;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        nlohmann::json& v = it.value();
        const bool table = key == "figure_ns" || key == "min_ns" || key == "median_ns";
        if (table && v.is_array() && !v.empty() && v[0].size() == v.size()) {
            for (size_t i = 0; i < v.size(); ++i)
                v[i].erase(v[i].begin() + static_cast<long>(i), v[i].end());
        } else {
            v = with_maps_stored_once(std::move(v));
        }
    }
    return value;
}

}  // namespace survey
