// The pairs study's entry: its words, its options, how it runs, and its reader and writers.
#include <CLI/CLI.hpp>

#include "pairs_study.h"
#include "paths.h"
#include "runner.h"
#include "study_entry.h"

namespace survey {

using nlohmann::json;

namespace {

// Each option writes straight into `o`, so `o` must outlive the parse. `capture_default_str` takes
// the value held at this moment for the help text, so the defaults have to be in `o` before this
// is called.
void pairs_options(CLI::App& app, survey_options_t& o)
{
    app.add_option("--mode", o.mode, "cas: one line, locked compare-and-swap; load-store: two lines")
        ->capture_default_str()
        ->check(CLI::IsMember({"cas", "load-store"}));
    app.add_option("--samples", o.pairs.samples, "samples per pair and repeat")
        ->capture_default_str()
        ->check(whole_number_value(1, 100000));
    app.add_option("--round-trips", o.pairs.round_trips, "round trips per sample")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000000));
    app.add_option("--repeats", o.pairs.repeats, "whole matrices, each in a fresh random pair order")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000));
    // The seed and the schedule capture no default, since theirs depend on the run; their help
    // text describes it instead.
    app.add_option("--seed", o.pairs.seed, "seed of the pair order (default: drawn and recorded)")->check(seed_value());
    app.add_option("--schedule", o.pairs.schedule,
                   "serial: one pair at a time; concurrent: rounds of pairs that share no core, at once "
                   "(default: concurrent above 32 cores)")
        ->check(CLI::IsMember({"serial", "concurrent"}));
}

// Settles the settings now and returns a function that measures when called. The settings and
// `quiet` are copied into it, but `machine` is held by reference and must outlive the returned
// function.
std::function<typed_study_t()> prepare_pairs(const survey_options_t& o, const conditions_t& machine, bool in_all)
{
    pairs_settings_t s = o.pairs;
    // Any word but "load-store" becomes cas here, so a new mode needs a case here as well as in
    // the option's check. Under `all` this choice is overridden below.
    s.mode = o.mode == "load-store" ? pingpong_mode_t::load_store : pingpong_mode_t::cas;
    // `all` gives every study its one seed.
    if (in_all)
        s.seed = o.run.seed;
    s.cores = study_cores(o, machine, 2);
    if (!in_all)
        return [s, &machine, quiet = o.out.quiet] { return run_pairs_study(s, machine, quiet); };
    // `all` measures both ping-pong modes: cas as the study, load-store beside it.
    return [s, &machine, quiet = o.out.quiet] {
        // Both copies keep the same seed, cores and counts, so the two runs differ only in mode.
        pairs_settings_t cas = s, load_store = s;
        cas.mode = pingpong_mode_t::cas;
        load_store.mode = pingpong_mode_t::load_store;
        pairs_result first = run_pairs_study(cas, machine, quiet);
        // After a stop request the second matrix is not started, and the cas result is returned
        // without a load-store part.
        if (stop_requested())
            return first;
        return with_load_store_mode(std::move(first), run_pairs_study(load_store, machine, quiet));
    };
}

}  // namespace

study_entry_t pairs_study_entry()
{
    // These values are matched by position, so they must keep the order that `study_entry_t`
    // expects.
    study_entry_t entry{"pairs",
         "which cores share a cache: the one-way latency of handing a cache line\n"
         "              between every pair of cores, with the groups it shows",
         "one-way latency of handing a cache line between every pair of cores", "Core pairs",
         "Which cores share a cache, and what does handing a cache line between two cores cost?", false,
         pairs_options, prepare_pairs, json_as<pairs_result, to_json>, read_as<pairs_result, pairs_from_json>, text_as<pairs_result, pairs_text>,
         part_as<pairs_result, pairs_csv>, drawing_as<pairs_result, pairs_drawing>,
         part_as<pairs_result, pairs_page_groups>};
    entry.compare_member = "levels";
    entry.compare_extra = pairs_compare_extra;
    entry.compare_extra_text = pairs_compare_text;
    return entry;
}

}  // namespace survey
