// The one list of studies: for each its name, its question, its own command-line options, how it
// runs, how a saved study object is read, and its writers (text, CSV, drawing, page). The command
// line, `all`, the reports, the plots, the page and the reader of saved files loop over it; a
// study not listed here is unknown to all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "conditions.h"
#include "paths.h"
#include "plot.h"
#include "settings.h"
#include "typed_study.h"

namespace survey {

struct study_entry_t {
    std::string name;         // the subcommand and the key under "studies"
    std::string overview;     // its lines in the overview that `zarnith-survey` alone prints
    std::string description;  // its subcommand's --help line
    std::string heading;      // its section of the page
    std::string question;     // the question the page puts above the section
    bool drives_instrument = false;  // takes --zarnith, --target-ms, --repeats and --seed
    // The study's own options on its subcommand (the cores, outputs and instrument options are
    // the command line's); nullptr for none.
    void (*add_options)(CLI::App& subcommand, survey_options_t& options) = nullptr;
    // Resolves and checks the settings from the options before anything is measured (`in_all`: as
    // part of `all`, which may ask less of a small machine), and returns the measuring, which gives
    // the study object (studies.h). Throws survey_error for settings it refuses.
    std::function<nlohmann::json()> (*prepare)(const survey_options_t& options, const conditions_t& machine,
                                               bool in_all) = nullptr;
    // Reads a study object into its typed result, which the writers below take; throws
    // document_error.
    typed_study_t (*read)(const json_place_t& at) = nullptr;
    std::string (*text)(const typed_study_t& study, bool color) = nullptr;  // required
    std::string (*csv)(const typed_study_t& study) = nullptr;              // nullptr: no CSV
    drawing_t (*draw)(const typed_study_t& study, const std::string& machine) = nullptr;  // nullptr: no plot
    std::string (*page_extra)(const typed_study_t& study) = nullptr;  // its own part of the page; may be nullptr
    bool in_all = true;  // `all` runs it; a study that asks a question of its own (place) it does not
};

// Seeds are kept below 2^53, so that they survive JSON readers that hold numbers as doubles; 0
// would mean "draw one". Decimal digits only (paths.h).
inline CLI::Validator seed_value()
{
    return whole_number_value(1, (1LL << 53) - 1);
}

// Every study, in the order `all` runs them and the reports show them.
const std::vector<study_entry_t>& registered_studies();

// The entry named `name`, or nullptr for a study the survey does not know.
const study_entry_t* find_study(const std::string& name);

// The cores a study may use from the options: at least `at_least`, --sample spread over the
// last-level caches (or the NUMA nodes when there is one cache). Throws survey_error.
std::vector<int> study_cores(const survey_options_t& o, const conditions_t& machine, int at_least);

}  // namespace survey
