// The contention study's entry: its words, its options, how it runs, and its reader and writers.
#include <CLI/CLI.hpp>

#include "contention_study.h"
#include "paths.h"
#include "runner.h"
#include "study_entry.h"

namespace survey {

using nlohmann::json;

namespace {

// Covers the path from command line to running study: the options function binds flags to the
// shared options object, the prepare function turns the parsed values into settings and returns a
// closure that measures, and the entry record ties both to the result's readers and writers.
// Parsing must come before preparing, since the settings are copied out of the options at that
// moment.
void contention_options(CLI::App& app, survey_options_t& o)
{
    CLI::Option* most = app.add_option("--max-writers", o.max_writers, "most writers (default: every usable core)")
        ->check(whole_number_value(1, 1 << 20));
    // An explicit list already fixes the writer counts, so giving it together with --max-writers
    // is a parse error.
    add_threads_option(app, o, "writer counts to measure, e.g. 2,4,7 (default: 1 to --max-writers); one writer is "
                               "always measured, as what the others are compared with")
        ->excludes(most);
    app.add_flag("--instrument", o.contention_instrument,
                 "measure with the instrument's runs (each thread a fixed amount of work) instead of the "
                 "fixed-time kernel; shows how long all writers overlapped");
}

std::function<typed_study_t()> prepare_contention(const survey_options_t& o, const conditions_t& machine, bool)
{
    const contention_settings_t s{instrument_settings(o, machine, 1), o.max_writers, o.contention_instrument,
                                  thread_counts_of(o.threads)};
    // The settings and the quiet flag are copied, but machine is held by reference, so it must
    // outlive the returned function.
    return [s, &machine, quiet = o.out.quiet] { return run_contention_study(s, machine, quiet); };
}

}  // namespace

study_entry_t contention_study_entry()
{
    return {"contention", "what one contended operation costs as writers are added",
         "cost of one contended operation as writers are added", "Contention",
         "What does one contended operation cost as writers are added?", true, contention_options,
         prepare_contention, json_as<contention_result, to_json>, read_as<contention_result, contention_from_json>,
         text_as<contention_result, contention_text>, part_as<contention_result, contention_csv>,
         drawing_as<contention_result, contention_drawing>, nullptr};
}

}  // namespace survey
