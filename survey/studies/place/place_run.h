// place --run: the user's own program run under the placements of an answer (advised, worst,
// typical, unpinned), interleaved over rounds, its figure read from each run, and a verdict that
// states a difference only beyond both spreads.
//
// The placements come in as plain lists (program_placement_t), so that a pattern that places
// stages or services hands its own lists over without this file knowing the pattern.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "conditions.h"
#include "settings.h"
#include "study_result.h"

namespace CLI {
class App;
}  // namespace CLI

namespace survey {

struct place_result;
struct place_run_t;
struct place_answer_t;
struct pairs_result;

// One placement a program runs under. `cores` is in the answer's order (stage order for a
// pipeline); `services` holds one list per service where the pattern places services, else it
// is empty. The child's affinity is every core of the placement.
struct program_placement_t {
    std::string name;  // "advised", "worst", "typical", "unpinned"
    std::vector<int> cores;
    std::vector<std::vector<int>> services;
};

// A run that gave no figure: where, in which round, how it ended, the end of its error output.
struct program_failure_t {
    std::string placement;
    int round = 0;  // from 1
    std::string status;
    std::string stderr_tail;
};

struct program_placement_run_t {
    program_placement_t placement;
    std::vector<double> values;  // in the order of the rounds that gave one
    spread_t figure;
    int failures = 0;
    spread_t map_ns;  // what the map predicts for the placement; none for unpinned
};

// The advised placement against another one: how many times better (above 1: the advised one is
// better in the direction of `better`), and whether the two ranges are apart.
struct program_comparison_t {
    std::string against;
    std::optional<double> factor;
    bool beyond_spread = false;
};

struct program_run_t {
    std::vector<std::string> command;  // as given, {cores} not replaced
    std::string metric;                // the regex; empty: wall time in seconds
    std::string better = "lower";
    int repeats = 0;
    int rounds_done = 0;
    uint64_t seed = 0;                           // of the rounds' orders
    std::vector<std::vector<std::string>> orders;  // each round's order of placements
    std::vector<program_placement_run_t> placements;  // advised, worst, typical, unpinned
    std::vector<program_failure_t> failed;
    std::vector<program_comparison_t> against;  // worst, typical, unpinned
    std::string verdict;
    std::optional<bool> agrees_with_map;  // the medians in the order the map predicts; none without all three
    std::string log;   // where the command's output went; empty: discarded
    std::string note;  // why something was not run or kept
    bool complete = true;
};

// Whether the program ran and not one of its runs gave a figure.
bool program_measured_nothing(const program_run_t& r);

// The placements of an answer: its advised and worst cores, a typical placement (one at the
// median of the map's figures), and every core in `allowed` as unpinned; one the map cannot
// give (no typical figure) is left out.
std::vector<program_placement_t> program_placements(const place_answer_t& a, const pairs_result& map,
                                                    const std::vector<int>& allowed);

// The placement of `threads` cores from the map's whose figure (its median pair) is nearest the
// median over every placement: every one where they are few, a fixed sample else.
std::vector<int> typical_cores(const pairs_result& map, int threads, double median_ns);

// {cores} in each argument replaced by the comma list.
std::vector<std::string> program_arguments(const std::vector<std::string>& command, const program_placement_t& p);

// ZARNITH_CORES (and ZARNITH_SERVICES where the placement has services: "0,1,2;8,9,10"), and
// ZARNITH_PLACEMENT with its name, as NAME=VALUE.
std::vector<std::string> program_environment(const program_placement_t& p);

// The command's path: as given where it names a folder, else found on PATH. Throws survey_error.
std::string program_path(const std::string& name);

// Checks what can be known before anything runs: the command, the regex, the map (none imported,
// none saved on another machine) and, for a map read from a file, that every core of the
// placements may be used here. Throws survey_error.
// `from_document`: the document read --from, whose conditions say which machine saved it.
void check_program_settings(const place_run_t& run, const survey_document_t* from_document, const conditions_t& machine);

// --run and its options, and the command after --.
void add_program_options(CLI::App& app, place_program_settings_t& s);

// Where the command's output goes: --run-log, else beside the result (--out, --json, --csv),
// else nowhere.
std::string program_log_path(const place_program_settings_t& s, const output_settings_t& out);

// Runs the program under each placement, `s.repeats` rounds each in a fresh random order, until
// done or a stop; the figures and verdict, with a progress line unless `quiet`. Never throws for
// what the program does.
program_run_t run_program_placements(const place_program_settings_t& s, const std::vector<program_placement_t>& placements,
                                     const std::string& log_path, bool quiet);

// The comparisons, verdict and order against the map of a run's placements.
void judge_program_run(program_run_t& r);

// The run put into the place study: its figures, its verdict as a finding, its failures as a
// flag. Nothing when the study has no answer (it says why).
void add_program_run(place_result& study, const place_program_settings_t& s, const conditions_t& machine,
                     const std::string& log_path, bool quiet);

nlohmann::json to_json(const program_run_t& r);
program_run_t program_run_from_json(const json_place_t& at);

// The report's section; the CSV with the program's columns added; the page's section.
std::string program_run_text(const program_run_t& r, bool color);
std::string with_program_csv(const std::string& place_csv, const program_run_t& r);
std::string program_run_page(const program_run_t& r);

// Compare's view of two runs: each placement's figure side by side for one command; null where
// either has no run.
nlohmann::json program_compare(const program_run_t* a, const program_run_t* b);
std::string program_compare_text(const nlohmann::json& run, bool color);

}  // namespace survey
