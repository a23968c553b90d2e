#include "document.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "checked_json.h"
#include "files.h"
#include "registry.h"
#include "report.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

json new_document(const std::vector<std::string>& command_line)
{
    return json{{"schema", schema_name},      {"schema_version", schema_version}, {"complete", true},
                {"command", command_line},    {"studies", json::object()}};
}

void add_study(json& document, const json& study)
{
    document["studies"][study.at("study").get<std::string>()] = study;
}

void finish_document(json& document, const conditions_t& machine)
{
    document["conditions"] = conditions_json(machine);
    bool complete = true;
    for (const auto& [name, study] : document["studies"].items())
        complete = complete && study.value("complete", false);
    document["complete"] = complete;
}

// With one study, the CSV goes to FILE; with several, each to FILE's name with the study before
// its extension (results.csv: results-pairs.csv, results-contention.csv, ...).
static std::string csv_path_for(const std::string& file, const std::string& study, bool several)
{
    if (!several)
        return file;
    std::filesystem::path p(file);
    return (p.parent_path() / (p.stem().string() + "-" + study + p.extension().string())).string();
}

void check_outputs(const output_settings_t& out)
{
    if (!out.json_file.empty() && out.json_file == out.csv_file)
        throw survey_error("--json and --csv name the same file " + out.json_file);
    if (!out.json_file.empty())
        check_writable_file(out.json_file);
    if (!out.csv_file.empty())
        check_writable_file(out.csv_file);
    if (!out.out_dir.empty())
        prepare_output_dir(out.out_dir);
}

bool colour_allowed(const output_settings_t& out)
{
    const char* term = getenv("TERM");
    return !out.no_color && isatty(STDOUT_FILENO) && getenv("NO_COLOR") == nullptr &&
           !(term != nullptr && std::string(term) == "dumb");
}

void write_outputs(const json& document, const output_settings_t& out)
{
    // The report first: should a file fail to write after all, what was measured is on screen.
    std::string report = document_text(document, colour_allowed(out));
    fwrite(report.data(), 1, report.size(), stdout);
    fflush(stdout);
    const std::string text = document.dump(1) + "\n";
    const json& studies = document.at("studies");
    const bool several = studies.size() > 1;
    if (!out.json_file.empty())
        write_file_atomically(out.json_file, text);
    if (!out.csv_file.empty())
        for (const auto& [name, study] : studies.items())
            if (const std::string csv = study_csv(study); !csv.empty())
                write_file_atomically(csv_path_for(out.csv_file, name, several), csv);
    if (!out.out_dir.empty()) {
        write_file_atomically(out.out_dir + "/survey.json", text);
        for (const auto& [name, study] : studies.items())
            if (const std::string csv = study_csv(study); !csv.empty())
                write_file_atomically(out.out_dir + "/" + name + ".csv", csv);
        write_file_atomically(out.out_dir + "/report.txt", document_text(document, false));
    }
}

void check_schema(const json& document, const std::string& name)
{
    if (!document.is_object() || !document.contains("schema"))
        throw survey_error(name + " is not a survey result: it has no schema");
    if (document["schema"] != schema_name)
        throw survey_error(name + " is of another schema (" + document["schema"].dump() + "), not " + schema_name);
    if (!document.contains("schema_version") || document["schema_version"] != schema_version)
        throw survey_error(name + " is of schema version " + document.value("schema_version", json()).dump() +
                           "; this survey reads version " + std::to_string(schema_version));
    if (!document.contains("studies") || !document["studies"].is_object())
        throw survey_error(name + " holds no studies");
}

// Every study through its typed reader: a field missing or of another type is one error naming
// its place, before any writer reads the document.
static void check_studies(const json& document)
{
    const json_place_t studies = member_of({&document, ""}, "studies");
    for (const auto& [name, body] : studies.value->items()) {
        const json_place_t at{&body, "studies." + name};
        const study_entry_t* entry = find_study(name);
        if (entry == nullptr)
            throw document_error(at.path + ": unknown study \"" + name + "\"");
        entry->check(at);
        if (text_of(member_of(at, "study")) != name)
            throw document_error(at.path + ".study: names another study, \"" + body["study"].get<std::string>() + "\"");
    }
}

json read_document(const std::string& path)
{
    const std::string text = read_file(path);
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        throw survey_error(path + " is not JSON: " + e.what());
    }
    check_schema(document, path);
    try {
        check_studies(document);
    } catch (const document_error& e) {
        throw survey_error(path + ": " + e.what());
    }
    return document;
}

}  // namespace survey
