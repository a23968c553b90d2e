// The pairs study: the one-way latency of handing a cache line between every pair of cores, and
// the groups and levels of sharing it shows; also the study of a matrix another tool measured.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "groups.h"
#include "pair_schedule.h"
#include "pairs_result.h"
#include "settings.h"
#include "study_entry.h"

namespace survey {

// `quiet` silences the progress line. A stop request (runner.h) ends the study after its current
// sample; the result is then marked incomplete.
pairs_result run_pairs_study(const pairs_settings_t& s, const conditions_t& machine, bool quiet);

// The cas study of `all` with the same pairs measured in load-store mode added under
// "other_modes", and a finding that says which mode models which code, with both modes' figures.
pairs_result with_load_store_mode(pairs_result cas, const pairs_result& load_store);

// The pairs study of a matrix that another tool measured (app/import.h): the same hierarchy,
// groups and findings as a measured one, marked imported with its source, without repeats,
// timing, or checks against a system; the matrix's three figures are the file's one figure.
// `notes` are what reading the file had to decide (halves that disagree, which block was read),
// kept among the study's flags.
pairs_result imported_pairs_study(const latency_matrix_t& m, const import_source_t& source,
                                  const std::vector<flag_t>& notes = {});

// The readable report (coloured with ANSI escapes when `color`), the CSV with a header line, the
// drawing titled with `machine`, and its own part of the page: the groups found and how they
// compare.
// The schedule's estimates of a full map of larger machines from what the run measured (its
// model and model_basis), and the finding that gives them with their basis.
void model_times(pairs_schedule_t& p, int repeats);
std::string schedule_finding(const pairs_schedule_t& p, int repeats);

std::string pairs_text(const pairs_result& study, bool color);
std::string pairs_csv(const pairs_result& study);
drawing_t pairs_drawing(const pairs_result& study, const std::string& machine);
std::string pairs_page_groups(const pairs_result& pairs);

// Compare's member "levels" (study_entry.h compare_extra): on one machine, where both studies
// record levels, the levels over the cores both matrices hold, matched by the groups they make;
// across two, where either does, the levels matched by kind and position; else null. And its
// lines in compare's text.
nlohmann::json pairs_compare_extra(const typed_study_t& a, const typed_study_t& b, bool one_machine);
std::string pairs_compare_text(const nlohmann::json& levels, bool color);

// The check of one round size from what it measured: undisturbed unless more than a quarter of
// the check pairs were slower in their rounds beyond the spread, and holding when undisturbed and
// a round saved at least half the time its pairs at once could.
schedule_check_t check_record(int round_size, const check_run_t& run);

// Where no round size's check held: the undisturbed size that saved the most time, if any saved
// time at all; 0 to measure the pairs one at a time.
int fallback_round_size(const std::vector<schedule_check_t>& checks);

study_entry_t pairs_study_entry();

}  // namespace survey
