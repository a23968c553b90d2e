// Where one run's files go, so that nothing earlier is lost to it: a result file or folder is
// replaced only by a result that holds at least what it held, and a folder holds one run.
//
// A complete result replaces what its paths hold; in an --out folder the files of an earlier run
// (another study's CSV, plots, a page) are first set aside in a hidden folder, and removed once the
// new run's files stand, so that the folder never mixes two runs. An incomplete result (a stop)
// never replaces a file or folder that this run did not write: when nothing was measured it writes
// nothing there; otherwise it writes beside it (FILE.incomplete.json, DIR.incomplete) and says so.
#pragma once

#include <map>
#include <set>
#include <string>

#include "settings.h"
#include "typed_study.h"

namespace survey {

struct run_files_t {
    std::set<std::string> written;               // every file this run wrote
    std::map<std::string, std::string> beside;   // an output holding an earlier result: where this run's go
    output_settings_t placed;                    // where the last write went
};

// True when no study of `document` holds a figure: a stop before anything was measured.
bool measured_nothing(const survey_document_t& document);

// `out` as this run writes `document` now (see above), with a note on standard error for every
// output that keeps an earlier result; an empty path is not written. Decisions hold for the run.
output_settings_t placed_outputs(const survey_document_t& document, const output_settings_t& out, run_files_t& run);

// Every file name a run may leave in the folder `dir`: survey.json, report.txt, report.html and
// each study's .csv, .dat, .gp, .svg and .png.
std::set<std::string> run_file_names(const std::string& dir);

// Moves the files of an earlier run (run_file_names that this run did not write) out of `dir`
// into a new hidden folder in it, and returns that folder ("" when there were none).
std::string set_aside_earlier_run(const std::string& dir, const run_files_t& run);

// Removes what set_aside_earlier_run moved, and this run's own files left beside outputs that now
// hold its complete result.
void discard_superseded(const std::string& aside, run_files_t& run);

}  // namespace survey
