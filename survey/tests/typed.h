// A study object read as the program reads one from a file: strictly, through its study's typed
// reader, so that a writer under test gets what it gets in use.
#pragma once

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

}  // namespace survey
