// The studies a test expects, taken from the registry rather than spelled out, so that a study
// added to `all` changes no test: the ones `all` runs that a document lacks, or that come after
// a given one.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry.h"

namespace survey {

// The studies `all` runs, in the registry's order, that `document` holds no object of: what the
// page and the plots name as missing (a study of its own question, such as place, is no gap).
inline std::vector<std::string> absent_from(const nlohmann::json& document)
{
    std::vector<std::string> absent;
    for (const study_entry_t& entry : registered_studies())
        if (entry.in_all && !document.at("studies").contains(entry.name))
            absent.push_back(entry.name);
    return absent;
}

// The studies `all` runs after `study`, in its order: what a stop during `study` leaves unrun.
inline std::vector<std::string> run_after(const std::string& study)
{
    const std::vector<study_entry_t>& studies = registered_studies();
    const auto at = std::find_if(studies.begin(), studies.end(), [&](const study_entry_t& e) { return e.name == study; });
    std::vector<std::string> after;
    for (auto it = at == studies.end() ? at : at + 1; it != studies.end(); ++it)
        if (it->in_all)
            after.push_back(it->name);
    return after;
}

}  // namespace survey
