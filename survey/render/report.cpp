#include "report.h"

#include <sstream>

#include "conditions.h"
#include "format.h"
#include "json_input.h"
#include "partial_json.h"
#include "registry.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

// The entry of the study the object names; throws survey_error for one the survey does not know.
static const study_entry_t& entry_of(const json& study)
{
    const json& name = json_member(study, "study");
    const study_entry_t* entry = name.is_string() ? find_study(name.get<std::string>()) : nullptr;
    if (entry == nullptr)
        throw survey_error("unknown study " + (name.is_string() ? "\"" + name.get<std::string>() + "\"" : name.dump()));
    return *entry;
}

std::string study_text(const json& study, bool color)
{
    return entry_of(study).text(study, color);
}

std::string study_csv(const json& study)
{
    const study_entry_t& entry = entry_of(study);
    return entry.csv != nullptr ? entry.csv(study) : "";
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
    // A loaded core's figures are suspect, and no load average shows it.
    try {
        if (const std::string warning = other_work_warning(other_work_from_json(c)); !warning.empty())
            s << "OTHER WORK: " << warning << ".\n";
    } catch (const survey_error&) {
    }
    return s.str();
}

std::string incomplete_text(const json& document)
{
    std::string text = "the survey was stopped before it finished; what was measured is kept";
    std::vector<std::string> not_run;
    if (const json& names = json_member(document, "not_run"); names.is_array())
        for (const json& name : names)
            if (name.is_string())
                not_run.push_back(name.get<std::string>());
    if (!not_run.empty())
        text += ". Not run: " + and_list(not_run);
    return text;
}

std::string document_text(const json& document, bool color)
{
    std::string text;
    if (document.contains("conditions"))
        text += machine_line(document["conditions"]);
    if (!document.value("complete", true))
        text += "INCOMPLETE: " + printable(incomplete_text(document)) + ".\n";
    // In the order `all` runs them, not the alphabetical order the document keeps its keys in.
    const json& studies = document.at("studies");
    for (const study_entry_t& entry : registered_studies())
        if (studies.contains(entry.name))
            text += "\n" + entry.text(studies[entry.name], color);
    return text;
}

}  // namespace survey
