// The hooks study's entry: its words, its options, how it runs, and its reader and writers.
#include <CLI/CLI.hpp>

#include "hooks_study.h"
#include "paths.h"
#include "runner.h"
#include "study_entry.h"

namespace survey {

using nlohmann::json;

namespace {

void hooks_options(CLI::App& app, survey_options_t& o)
{
    // The example in the help text shows the comma-separated list that ends up in o.threads.
    add_threads_option(app, o, "thread counts to measure, e.g. 2,4,7 (default: 1, 2, half and all)");
}

// Settles the settings now and measures only when the returned function is called. The unnamed
// flag is ignored.
std::function<typed_study_t()> prepare_hooks(const survey_options_t& o, const conditions_t& machine, bool)
{
    const hooks_settings_t s{instrument_settings(o, machine, 1), thread_counts_of(o.threads)};
    // The settings and the quiet flag are copied into the closure, but machine is held by
    // reference, so the conditions object must outlive the returned function.
    return [s, &machine, quiet = o.out.quiet] { return run_hooks_study(s, machine, quiet); };
}

}  // namespace

study_entry_t hooks_study_entry()
{
    // The values are positional, so their order must follow the fields of study_entry_t.
    return {"hooks", "what each iteration hook (lock, spin, counter, barrier) costs per call",
         "cost per call of each iteration hook", "Iteration hooks",
         "What does each iteration hook cost per call as threads are added?", true, hooks_options, prepare_hooks,
         json_as<hooks_result, to_json>, read_as<hooks_result, hooks_from_json>, text_as<hooks_result, hooks_text>, part_as<hooks_result, hooks_csv>,
         drawing_as<hooks_result, hooks_drawing>, nullptr};
}

}  // namespace survey
