#include "document.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "checked_json.h"
#include "partial_json.h"
#include "files.h"
#include "import.h"
#include "json_input.h"
#include "paths.h"
#include "registry.h"
#include "report.h"
#include "runner.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

survey_document_t new_document(const std::vector<std::string>& command_line)
{
    // The command line may hold any bytes (a file's name): kept as text JSON can hold.
    json command = json::array();
    for (const std::string& word : command_line)
        command.push_back(text_for_json(word));
    return {json{{"schema", schema_name},
                 {"schema_version", schema_version},
                 {"complete", true},
                 {"command", command},
                 {"studies", json::object()}},
            {}};
}

std::string json_text(const json& value)
{
    // Anything not UTF-8 that still reached the document (a path in the settings) is replaced,
    // never a reason to lose what was measured.
    // The matrices of a pairs study a row per line: a 4,096-core matrix is 16.7 million figures.
    std::string text = json_document_text(value, {"figure_ns", "min_ns", "median_ns"});
    text += '\n';
    return text;
}

// By value: a study handed over is moved in, not copied (an imported one holds millions of cells).
void add_study(survey_document_t& document, typed_study_t study)
{
    const std::string name = study.common().study;
    document.json["studies"][name] = find_study(name)->write(study);
    document.studies.insert_or_assign(name, std::move(study));
}

void finish_document(survey_document_t& typed, const conditions_t& machine)
{
    json& document = typed.json;
    document["conditions"] = conditions_json(machine);
    bool complete = true;
    for (const auto& [name, study] : typed.studies)
        complete = complete && study.common().complete;
    // Studies still to run (a survey under way, or stopped between studies) leave it incomplete.
    document["complete"] = complete && document.value("not_run", json::array()).empty();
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

std::vector<named_path_t> picture_outputs(const std::string& dir, const std::vector<std::string>& studies)
{
    std::vector<named_path_t> files{{"--out", dir + "/report.html"}};
    for (const std::string& study : studies)
        for (const char* extension : {".dat", ".gp", ".svg", ".png"})
            files.push_back({"--out", dir + "/" + study + extension});
    return files;
}

std::vector<named_path_t> output_files(const output_settings_t& out, const std::vector<std::string>& studies,
                                       bool pictures)
{
    std::vector<named_path_t> files;
    if (!out.json_file.empty())
        files.push_back({"--json", out.json_file});
    for (const std::string& study : studies)
        if (!out.csv_file.empty())
            files.push_back({"--csv", csv_path_for(out.csv_file, study, studies.size() > 1)});
    if (out.out_dir.empty())
        return files;
    const std::string dir = out.out_dir + "/";
    files.push_back({"--out", dir + "survey.json"});
    files.push_back({"--out", dir + "report.txt"});
    for (const std::string& study : studies)
        files.push_back({"--out", dir + study + ".csv"});
    if (pictures)
        for (const named_path_t& file : picture_outputs(out.out_dir, studies))
            files.push_back(file);
    return files;
}

void check_outputs(const output_settings_t& out, const std::vector<std::string>& studies, bool pictures)
{
    if (!out.out_dir.empty())
        prepare_output_dir(out.out_dir);
    check_output_files(output_files(out, studies, pictures));
}

bool colour_allowed(const output_settings_t& out)
{
    const char* term = getenv("TERM");
    return !out.no_color && isatty(STDOUT_FILENO) && getenv("NO_COLOR") == nullptr &&
           !(term != nullptr && std::string(term) == "dumb");
}

bool print_report(const std::string& text)
{
    // A reader that went away (`| head`, `| true`) ends only the report: SIGPIPE is ignored.
    const written_t written = fflush(stdout) == 0 ? write_unless_stopped(STDOUT_FILENO, text) : written_t::failed;
    if (written == written_t::failed && errno == EPIPE)
        fprintf(stderr, "zarnith-survey: standard output was closed; the report is cut short\n");
    return written == written_t::whole;
}

bool write_files(const survey_document_t& typed, const output_settings_t& out, bool stoppable)
{
    const json& document = typed.json;
    // Each file is made and written in turn, so that a stop between them waits for one file only.
    const auto stopped = [&] { return stoppable && stop_requested(); };
    const auto put = [](const std::string& path, const std::string& text) {
        if (!text.empty())
            write_file_atomically(path, text);
    };
    // The text of a large document takes a while to build: only when a file holds it.
    const std::string text = out.json_file.empty() && out.out_dir.empty() ? std::string() : json_text(document);
    const bool several = typed.studies.size() > 1;
    if (!out.json_file.empty()) {
        if (stopped())
            return false;
        put(out.json_file, text);
    }
    if (!out.csv_file.empty())
        for (const auto& [name, study] : typed.studies) {
            if (stopped())
                return false;
            put(csv_path_for(out.csv_file, name, several), study_csv(study));
        }
    if (out.out_dir.empty())
        return true;
    if (stopped())
        return false;
    put(out.out_dir + "/survey.json", text);
    for (const auto& [name, study] : typed.studies) {
        if (stopped())
            return false;
        put(out.out_dir + "/" + name + ".csv", study_csv(study));
    }
    if (stopped())
        return false;
    put(out.out_dir + "/report.txt", document_text(typed, false));
    return true;
}

void check_schema(const json& document, const std::string& name)
{
    if (!document.is_object() || !document.contains("schema"))
        throw survey_error(name + " is not a survey result: it has no schema");
    if (document["schema"] != schema_name)
        throw survey_error(name + " is of another schema (" + printable(document["schema"].dump()) + "), not " +
                           schema_name);
    const json& version = json_member(document, "schema_version");
    if (!version.is_number_integer() || version.get<int64_t>() < oldest_schema_version ||
        version.get<int64_t>() > schema_version)
        throw survey_error(name + " is of schema version " + printable(version.dump()) + "; this survey reads versions " +
                           std::to_string(oldest_schema_version) + " to " + std::to_string(schema_version));
    if (!document.contains("studies") || !document["studies"].is_object())
        throw survey_error(name + " holds no studies");
}

// Every study through its typed reader: a field missing or of another type is one error naming
// its place, before any writer reads the document.
static std::map<std::string, typed_study_t> read_studies(const json& document)
{
    std::map<std::string, typed_study_t> typed;
    const json_place_t studies = member_of({&document, ""}, "studies");
    for (const auto& [name, body] : studies.value->items())
        typed.emplace(name, read_study(name, {&body, "studies." + name}));
    return typed;
}

// A figure's numbers in order and of a size a survey can have; a matrix's pairs no faster than a
// tenth of a nanosecond and no slower than a second (import.h). Compared or drawn, such figures
// would be shown as findings.
static void check_figure_values(const json& document, const std::string& name)
{
    static const json empty_list = json::array();
    for (const auto& [study_name, study] : document["studies"].items()) {
        const std::string at = "studies." + printable(study_name);
        for (const json& f : study.value("figures", json::array())) {
            const std::string key = at + ".figures " + printable(f.value("key", "?"));
            auto number = [&](const char* member) { return f.contains(member) && f[member].is_number(); };
            for (const char* member : {"median", "min", "max"})
                if (number(member) && std::abs(f[member].get<double>()) > max_figure)
                    throw survey_error(name + ": " + key + ": " + member + " " + printable(f[member].dump()) +
                                       " is larger than any figure a survey measures");
            if (number("min") && number("median") && number("max") &&
                !(f["min"] <= f["median"] && f["median"] <= f["max"]))
                throw survey_error(name + ": " + key + ": min " + f["min"].dump() + ", median " + f["median"].dump() +
                                   " and max " + f["max"].dump() + " are out of order");
        }
        const json& matrix = json_member(study, "matrix");
        // By reference: a conditional of a member and a new empty array would copy the matrix.
        const auto out_of_bounds = [&](const char* table, const std::string& cell) {
            throw survey_error(name + ": " + at + ".matrix." + table + " holds " + cell +
                               " ns, outside what any machine takes between two cores (0.1 ns to 1 s)");
        };
        for (const char* table : {"figure_ns", "min_ns", "median_ns"}) {
            if (const std::optional<packed_table_t> packed = packed_table(json_member(matrix, table))) {
                for (size_t i = 0; i < packed->rows(); ++i)
                    for (size_t j = 0; j < packed->row_size(i); ++j)
                        if (const double v = packed->cell(i, j); v < min_pair_ns || v > max_pair_ns)
                            out_of_bounds(table, json(v).dump());
                continue;
            }
            for (const json& row : json_array_at(matrix, table))
                for (const json& cell : row.is_array() ? row : empty_list)
                    if (cell.is_number() && (cell.get<double>() < min_pair_ns || cell.get<double>() > max_pair_ns))
                        out_of_bounds(table, cell.dump());
        }
    }
}

survey_document_t read_document(const std::string& path, const input_limits_t& limits)
{
    const std::string name = path == "-" ? "standard input" : path;
    survey_document_t document{read_input_json(path, limits), {}};
    check_schema(document.json, name);
    check_counts(document.json, name);
    try {
        document.studies = read_studies(document.json);
    } catch (const document_error& e) {
        throw survey_error(name + ": " + e.what());
    }
    check_figure_values(document.json, name);
    return document;
}

}  // namespace survey
