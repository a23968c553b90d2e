// The survey's result document: schema, command line, conditions and the studies, and writing it
// out in every form the command line asks for.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "settings.h"

namespace survey {

// Name and version of the layout; a file of another schema or version is refused.
inline constexpr const char* schema_name = "zarnith-survey";
inline constexpr int schema_version = 1;

// A new document for the command line that made it.
nlohmann::json new_document(const std::vector<std::string>& command_line);

// Adds a study object under "studies" by its name.
void add_study(nlohmann::json& document, const nlohmann::json& study);

// Records the conditions (after finish_conditions) and whether every study is complete.
void finish_document(nlohmann::json& document, const conditions_t& machine);

// Checks before anything is measured that every output the settings name can be written.
void check_outputs(const output_settings_t& out);

// Colour on standard output: a terminal, no --no-color, no NO_COLOR, and TERM not "dumb".
bool colour_allowed(const output_settings_t& out);

// Writes the JSON, the CSV and the output folder that `out` names, each file whole or not at all,
// and prints the text report on standard output (coloured when it is a terminal and allowed).
void write_outputs(const nlohmann::json& document, const output_settings_t& out);

// Checks the schema's name and version and that there are studies; throws survey_error naming
// `name` and the problem.
void check_schema(const nlohmann::json& document, const std::string& name);

// Reads a document, checks its schema and reads every study through its typed reader; throws
// survey_error "FILE: PLACE: problem" for the first field that is missing or of another type, and
// for a study the survey does not know.
nlohmann::json read_document(const std::string& path);

}  // namespace survey
