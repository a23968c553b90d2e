// The survey's result document: schema, command line, conditions and the studies, and writing it
// out in every form the command line asks for.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "json_input.h"
#include "paths.h"
#include "report.h"
#include "settings.h"

namespace survey {

// Name and version of the layout; a file of another schema, or of a version outside these, is
// refused. Version 2 stores each pairs map once, as its lower triangle; version 1 files, which
// hold the whole square, read as before.
inline constexpr const char* schema_name = "zarnith-survey";
inline constexpr int schema_version = 2;
inline constexpr int oldest_schema_version = 1;

// A new document for the command line that made it.
survey_document_t new_document(const std::vector<std::string>& command_line);

// `value` as the survey writes JSON files: indented, and never failing on text that is not UTF-8.
std::string json_text(const nlohmann::json& value);

// Adds a study's typed result and, under "studies" by its name, its object.
void add_study(survey_document_t& document, typed_study_t study);

// Records the conditions (after finish_conditions) and whether every study is complete.
void finish_document(survey_document_t& document, const conditions_t& machine);

// The files a plot of each of `studies` and the page add to `dir` (--out): its .dat, .gp, .svg and
// .png, and report.html.
std::vector<named_path_t> picture_outputs(const std::string& dir, const std::vector<std::string>& studies);

// Every file the outputs of `out` will hold for `studies` (the CSVs, and in --out DIR survey.json,
// report.txt, and with `pictures` each study's plot files and report.html), each with its option.
std::vector<named_path_t> output_files(const output_settings_t& out, const std::vector<std::string>& studies,
                                       bool pictures);

// Checks before anything is measured that every output file can be written and replaces nothing
// but a regular file, and that no two are one file (paths.h). Creates the --out folder.
void check_outputs(const output_settings_t& out, const std::vector<std::string>& studies, bool pictures);

// Colour on standard output: a terminal, no --no-color, no NO_COLOR, and TERM not "dumb".
bool colour_allowed(const output_settings_t& out);

// Writes the JSON, the CSV and the output folder that `out` names, each file whole or not at all.
// `stoppable`: a stop request ends the writing between two files, and false says so (the files
// written are whole, the others not written).
bool write_files(const survey_document_t& document, const output_settings_t& out, bool stoppable = false);

// Prints `text` on standard output after the files are written; a reader that has gone (a broken
// pipe) cuts only the report short, with a note on standard error; so does a stop request, even
// while a reader that stalls holds the report back. False when it was cut short.
bool print_report(const std::string& text);

// Checks the schema's name and version and that there are studies; throws survey_error naming
// `name` and the problem.
void check_schema(const nlohmann::json& document, const std::string& name);

// Reads a document ("-": standard input) within `limits` (json_input.h: a regular file, its size,
// depth and counts bounded), checks its schema and reads every study through its typed reader;
// throws survey_error "FILE: PLACE: problem" for the first field that is missing or of another
// type, and for a study the survey does not know.
survey_document_t read_document(const std::string& path, const input_limits_t& limits = {});

}  // namespace survey
