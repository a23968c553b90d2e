// What every study is to the rest of the survey: its name and words, its own command-line options,
// how it runs, how its saved object is read into its typed result, and its writers (text, CSV,
// drawing, page part). Each study's module makes its entry; the registry (app/registry.h) lists
// them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "conditions.h"
#include "gnuplot_script.h"
#include "settings.h"
#include "typed_study.h"
#include "zarnith_run.h"

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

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
    // the study's typed result. Throws survey_error for settings it refuses.
    std::function<typed_study_t()> (*prepare)(const survey_options_t& options, const conditions_t& machine,
                                              bool in_all) = nullptr;
    // The study's object (the file format, study_result.h) from its typed result, and its typed
    // result from an object, which throws document_error.
    nlohmann::json (*write)(const typed_study_t& study) = nullptr;
    typed_study_t (*read)(const json_place_t& at) = nullptr;
    std::string (*text)(const typed_study_t& study, bool color) = nullptr;  // required
    std::string (*csv)(const typed_study_t& study) = nullptr;              // nullptr: no CSV
    drawing_t (*draw)(const typed_study_t& study, const std::string& machine) = nullptr;  // nullptr: no plot
    std::string (*page_extra)(const typed_study_t& study) = nullptr;  // its own part of the page; may be nullptr
    bool in_all = true;  // `all` runs it; a study that asks a question of its own (place) it does not
    // Whether it measures on this machine with these options (nullptr: always): a study that only
    // reads a file needs no sample of this machine's other work, which says nothing of its figures.
    bool (*measures_here)(const survey_options_t& options) = nullptr;
    bool reads_results = false;  // reads a result file (--from), as plot and compare do: takes --max-input-mib
    // Whether what it set out to measure failed every time beyond its instrument runs (place --run:
    // every run of the user's program failed), so that the status says nothing was measured;
    // nullptr: only failed instrument runs count.
    bool (*measured_nothing)(const typed_study_t& study) = nullptr;
    // What two documents' studies of this kind say together beyond their figures (pairs: the levels
    // of sharing), written as the member `compare_member` of compare's JSON; null for nothing. And
    // its lines in compare's text.
    std::string compare_member = "";  // "" for none
    nlohmann::json (*compare_extra)(const typed_study_t& a, const typed_study_t& b, bool one_machine) = nullptr;
    std::string (*compare_extra_text)(const nlohmann::json& section, bool color) = nullptr;
};

// Seeds are kept below 2^53, so that they survive JSON readers that hold numbers as doubles; 0
// would mean "draw one". Decimal digits only (paths.h).
CLI::Validator seed_value();

// The cores a study may use from the options: at least `at_least`, --sample spread over the
// last-level caches (or the NUMA nodes when there is one cache). Throws survey_error.
std::vector<int> study_cores(const survey_options_t& o, const conditions_t& machine, int at_least);

// The instrument's settings of a study that drives it, on at least `at_least` of the study's cores.
zarnith_settings_t instrument_settings(const survey_options_t& o, const conditions_t& machine, int at_least);

// --threads 2,4,7: thread counts instead of the study's own; and the counts it gives. An empty
// entry or one that is no whole number is refused (survey_error), the counts against the cores
// by the study.
CLI::Option* add_threads_option(CLI::App& app, survey_options_t& o, const std::string& what);
std::vector<int> thread_counts_of(const std::string& text);

// A study's own reader and writers, each of its own result type, as its entry takes them.
template <typename T, T (*read)(const json_place_t&)>
typed_study_t read_as(const json_place_t& at)
{
    return read(at);
}

template <typename T, nlohmann::json (*write)(const T&)>
nlohmann::json json_as(const typed_study_t& study)
{
    return write(result_of<T>(study));
}

template <typename T, std::string (*write)(const T&, bool)>
std::string text_as(const typed_study_t& study, bool color)
{
    return write(result_of<T>(study), color);
}

template <typename T, std::string (*write)(const T&)>
std::string part_as(const typed_study_t& study)
{
    return write(result_of<T>(study));
}

template <typename T, drawing_t (*draw)(const T&, const std::string&)>
drawing_t drawing_as(const typed_study_t& study, const std::string& machine)
{
    return draw(result_of<T>(study), machine);
}

}  // namespace survey
