#include "report.h"

#include <sstream>

#include "survey_error.h"

namespace survey {

using nlohmann::json;

std::string study_text(const json& study, bool color)
{
    const std::string name = study.value("study", "");
    if (name == "pairs")
        return pairs_text(study, color);
    if (name == "contention")
        return contention_text(study, color);
    if (name == "sharing")
        return sharing_text(study, color);
    if (name == "hooks")
        return hooks_text(study, color);
    throw survey_error("unknown study \"" + name + "\"");
}

std::string study_csv(const json& study)
{
    const std::string name = study.value("study", "");
    if (name == "pairs")
        return pairs_csv(study);
    if (name == "contention")
        return contention_csv(study);
    if (name == "sharing")
        return sharing_csv(study);
    if (name == "hooks")
        return hooks_csv(study);
    throw survey_error("unknown study \"" + name + "\"");
}

static std::string load_text(const json& load)
{
    if (!load.is_array() || load.empty())
        return "?";
    std::ostringstream s;
    s.precision(2);
    s << std::fixed << load[0].get<double>();
    return s.str();
}

// One line on the machine, enough to tell two reports apart; `conditions` has the whole record.
static std::string machine_line(const json& c)
{
    std::ostringstream s;
    s << "machine: " << c.value("cpu_model", "unknown cpu") << ", " << c.value("online", json::array()).size()
      << " cores online, " << c.value("allowed", json::array()).size() << " allowed";
    std::string hypervisor = c.value("hypervisor", "");
    s << (hypervisor.empty() ? ", no hypervisor" : ", under " + hypervisor);
    s << "; load " << load_text(c.value("load_start", json())) << " before, " << load_text(c.value("load_end", json()))
      << " after\n";
    return s.str();
}

std::string document_text(const json& document, bool color)
{
    std::string text;
    if (document.contains("conditions"))
        text += machine_line(document["conditions"]);
    if (!document.value("complete", true))
        text += "INCOMPLETE: the survey was stopped before it finished; what was measured is kept.\n";
    // In the order `all` runs them, not the alphabetical order the document keeps its keys in.
    const json& studies = document.at("studies");
    for (const char* name : {"pairs", "contention", "sharing", "hooks"})
        if (studies.contains(name))
            text += "\n" + study_text(studies[name], color);
    return text;
}

}  // namespace survey
