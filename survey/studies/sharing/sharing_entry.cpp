// The sharing study's entry: its words, its options, how it runs, and its reader and writers.
#include <CLI/CLI.hpp>

#include "sharing_study.h"
#include "cores.h"
#include "paths.h"
#include "runner.h"
#include "study_entry.h"

namespace survey {

using nlohmann::json;

namespace {

// CLI11 keeps references to the fields of `o` and writes them while parsing, so `o` must outlive
// the parse.
void sharing_options(CLI::App& app, survey_options_t& o)
{
    // The default shown in the help is whatever `o.readers` holds at this call, so it must be set
    // before.
    app.add_option("--readers", o.readers, "readers beside the one writer")
        ->capture_default_str()
        ->check(whole_number_value(1, 4096));
    add_threads_option(app, o, "thread counts of the per-thread counters, e.g. 2,4,7 (default: 2, 4, 8 ... and "
                               "every chosen core)");
    app.add_flag("--no-counters", o.no_counters, "leave out the per-thread counters");
}

std::function<typed_study_t()> prepare_sharing(const survey_options_t& o, const conditions_t& machine, bool in_all)
{
    // The writer needs a core too: 3 readers ask for 4. Under `all` the request is only 2, and the
    // readers are then cut to fit `s.run.cores`: 7 wanted with a largest run of 4 gives 3.
    sharing_settings_t s{instrument_settings(o, machine, in_all ? 2 : o.readers + 1), o.readers, !o.no_counters,
                         thread_counts_of(o.threads)};
    // The readers and one writer; on a small machine `all` takes fewer readers.
    if (in_all)
        s.readers = std::min(o.readers, static_cast<int>(largest_placement_run(s.run.cores).count) - 1);
    // Settings and `quiet` are copied, but `machine` is held by reference and must live until the
    // returned function has run.
    return [s, &machine, quiet = o.out.quiet] { return run_sharing_study(s, machine, quiet); };
}

}  // namespace

study_entry_t sharing_study_entry()
{
    return {"sharing", "what true and false sharing cost against readers that share nothing",
         "cost of true and false sharing against a control", "Sharing",
         "What do true and false sharing cost against readers that share nothing?", true, sharing_options,
         prepare_sharing, json_as<sharing_result, to_json>, read_as<sharing_result, sharing_from_json>, text_as<sharing_result, sharing_text>,
         part_as<sharing_result, sharing_csv>, drawing_as<sharing_result, sharing_drawing>, nullptr};
}

}  // namespace survey
