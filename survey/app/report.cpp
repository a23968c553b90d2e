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

typed_study_t read_study(const std::string& name, const json_place_t& at)
{
    const study_entry_t* entry = find_study(name);
    if (entry == nullptr)
        throw document_error(printable(at.path) + ": unknown study \"" + printable(name) + "\"");
    typed_study_t study = entry->read(at);
    if (study.common().study != name)
        throw document_error(at.path + ".study: names another study, \"" + printable(study.common().study) + "\"");
    return study;
}

// The entry of a typed result's study.
static const study_entry_t& entry_of(const typed_study_t& study)
{
    return *find_study(common_of(study).study);
}

std::string study_text(const typed_study_t& study, bool color)
{
    return entry_of(study).text(study, color);
}

std::string study_csv(const typed_study_t& study)
{
    const study_entry_t& entry = entry_of(study);
    return entry.csv != nullptr ? entry.csv(study) : "";
}

// The one-minute load average of a recorded load, "?" where none was recorded.
static std::string first_load_text(const json& load)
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
    s << "; load " << first_load_text(c.value("load_start", json())) << " before, " << first_load_text(c.value("load_end", json()))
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

std::string document_text(const survey_document_t& typed, bool color)
{
    const json& document = typed.json;
    std::string text;
    if (document.contains("conditions"))
        text += machine_line(document["conditions"]);
    if (!document.value("complete", true))
        text += "INCOMPLETE: " + printable(incomplete_text(document)) + ".\n";
    // In the order `all` runs them, not the alphabetical order the document keeps its keys in.
    for (const study_entry_t& entry : registered_studies())
        if (const auto it = typed.studies.find(entry.name); it != typed.studies.end())
            text += "\n" + entry.text(it->second, color);
    return text;
}

}  // namespace survey
