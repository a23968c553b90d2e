// The loaded study's entry: its words, its options, how it runs, and its reader and writers.
#include <CLI/CLI.hpp>

#include "loaded_study.h"
#include "paths.h"
#include "runner.h"
#include "study_entry.h"

namespace survey {

namespace {

void loaded_options(CLI::App& app, survey_options_t& o)
{
    // A reference into the caller's options: CLI11 writes the parsed values there later, so `o`
    // has to outlive the parse.
    loaded_options_t& l = o.loaded;
    app.add_option("--pair", l.pair, "the pair's two cores, initiator first (default: the nearest and a far pair of a quick map)")
        ->type_name("A,B");
    app.add_option("--load", l.loads,
                   "loads to run beside the pair, of compute, private, shared-cache, memory, atomics, neighbour-line "
                   "(default: all)")
        ->type_name("KIND,...");
    app.add_option("--where", l.where,
                   "where the loads run: siblings, cache-group, other-group, all-others, or lists of cores such as 4-7 "
                   "(default: the four places the hierarchy gives)")
        ->type_name("LIST");
    app.add_option("--mode", l.mode, "load-store: a queue's two lines; cas: a lock's one line")
        ->capture_default_str()
        ->check(CLI::IsMember({"cas", "load-store"}));
    // Limits on samples, round trips and repeats are enforced while parsing. prepare_loaded checks
    // the lower bound again for options that did not come through here.
    app.add_option("--samples", l.samples, "samples per configuration and round")
        ->capture_default_str()
        ->check(whole_number_value(1, 100000));
    app.add_option("--round-trips", l.round_trips, "round trips per sample")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000000));
    app.add_option("--repeats", l.repeats, "interleaved rounds of alone and every load")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000));
    app.add_option("--seed", l.seed, "seed of each round's order (default: drawn and recorded)")->check(seed_value());
}

// Does the checking now and returns a function that does the measuring, so a bad option is refused
// before the study starts.
std::function<typed_study_t()> prepare_loaded_study(const survey_options_t& o, const conditions_t& machine, bool in_all)
{
    loaded_options_t l = o.loaded;
    // `all` gives every study its one seed, and asks no third core of a machine of two.
    if (in_all)
        l.seed = o.run.seed;
    const std::vector<int> cores = study_cores(o, machine, in_all ? 2 : 3);
    // As part of `all`, too few cores give a result that says so instead of an error.
    // conclude_loaded turns the note into a finding, and no pair or point is added. Outside `all`
    // this branch is not taken, and prepare_loaded refuses fewer than 3 cores.
    if (in_all && cores.size() < 3) {
        loaded_result r;
        r.common.study = "loaded";
        r.settings.cores = cores;
        r.settings.short_form = true;
        r.mode = l.mode;
        r.notes.push_back("not measured: a pair and a load need at least 3 cores, " + std::to_string(cores.size()) +
                          " to use");
        conclude_loaded(r);
        // Captured by value, because `r` is gone by the time the function is called.
        return [r] { return typed_study_t(r); };
    }
    const loaded_run_t run = prepare_loaded(l, cores, machine, in_all);
    // The run and the quiet setting are copied in, so the function depends neither on this scope
    // nor on the options it was built from.
    return [run, quiet = o.out.quiet] { return typed_study_t(run_loaded_study(run, quiet)); };
}

}  // namespace

// The members are filled by position, so their order has to follow the declaration of
// study_entry_t. The wrappers at the end tie the entry to the readers and writers for
// loaded_result.
study_entry_t loaded_study_entry()
{
    study_entry_t entry{"loaded",
         "what the neighbours' traffic (compute, caches, memory, atomics, the next\n"
         "              line) does to a pair's hand-off, and what to keep away from it",
         "a pair's hand-off while other cores compute, stream or contend", "Under load",
         "How much slower is a pair's hand-off while other cores are busy, and which traffic must be kept away?",
         false, loaded_options, prepare_loaded_study, json_as<loaded_result, to_json>,
         read_as<loaded_result, loaded_from_json>, text_as<loaded_result, loaded_text>,
         part_as<loaded_result, loaded_csv>, drawing_as<loaded_result, loaded_drawing>,
         part_as<loaded_result, loaded_page>};
    return entry;
}

}  // namespace survey
