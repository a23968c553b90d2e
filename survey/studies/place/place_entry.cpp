// The place study's entry: its words, its options, how it runs, and its reader and writers.
#include <CLI/CLI.hpp>

#include "place_study.h"
#include "paths.h"
#include "runner.h"
#include "study_entry.h"

namespace survey {

namespace {

void place_options(CLI::App& app, survey_options_t& o)
{
    app.add_option("pattern", o.place.pattern, "pair: two threads handing a line back and forth; group: K threads on "
                                               "one line; apart: K threads that must not share")
        ->required()
        ->check(CLI::IsMember({"pair", "group", "apart"}));
    app.add_option("--threads", o.place.threads, "threads of the pattern (pair: 2)")
        ->capture_default_str()
        ->check(whole_number_value(2, 4096));
    app.add_option("--level", o.place.level, "apart: the level of the hierarchy, innermost 0 (default: the outermost)")
        ->check(whole_number_value(0, 64));
    app.add_option("--mode", o.place.mode,
                   "hand-offs of the map: load-store for a queue (pair and apart's default), cas for a lock or "
                   "counter (group's default)")
        ->check(CLI::IsMember({"cas", "load-store"}));
    // An empty name would quietly mean a map measured now.
    app.add_option("--from", o.place.from, "read the map from a saved result or a matrix file that import reads")
        ->type_name("FILE")
        ->check(CLI::Validator([](const std::string& v) { return v.empty() ? std::string("the file's name is empty") : ""; },
                               ""));
    app.add_flag("--verify", o.place.verify, "with --from: run the pattern on this machine all the same");
    app.add_option("--verify-repeats", o.place.verify_repeats, "interleaved rounds of the verification")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000));
    app.add_option("--samples", o.place.pairs.samples, "samples per pair and repeat")
        ->capture_default_str()
        ->check(whole_number_value(1, 100000));
    app.add_option("--round-trips", o.place.pairs.round_trips, "round trips per sample")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000000));
    app.add_option("--repeats", o.place.pairs.repeats, "whole matrices of the map, each in a fresh random pair order")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000));
    app.add_option("--seed", o.place.pairs.seed, "seed of the pair order (default: drawn and recorded)")->check(seed_value());
    add_program_options(app, o.place.program);
}

std::function<typed_study_t()> prepare_place_study(const survey_options_t& o, const conditions_t& machine, bool)
{
    place_settings_t s = o.place;
    if (s.from.empty())
        s.pairs.cores = study_cores(o, machine, 2);
    s.program.log_file = program_log_path(s.program, o.out);
    const place_run_t run = prepare_place(s, machine);
    check_program_settings(run, machine);
    return [run, &machine, quiet = o.out.quiet] {
        return typed_study_t(run_place_study(run, machine, quiet));
    };
}

// A placement read from a file and not verified runs nothing here.
bool place_measures_here(const survey_options_t& o)
{
    return o.place.from.empty() || o.place.verify || o.place.program.run;
}

}  // namespace

study_entry_t place_study_entry()
{
    study_entry_t entry{"place", "which cores to give the threads of a pattern (pair, group, apart), what a bad\n"
                  "              choice costs, verified by running the pattern",
         "which cores to give the threads of a pattern, and what a bad choice costs", "Placement",
         "Which cores should my threads get, and what does a bad choice cost?", false, place_options,
         prepare_place_study, json_as<place_result, to_json>, read_as<place_result, place_from_json>, text_as<place_result, place_text>,
         part_as<place_result, place_csv>, nullptr, part_as<place_result, place_page_placements>, false};
    entry.measures_here = place_measures_here;
    entry.reads_results = true;
    entry.compare_member = "place";
    entry.compare_extra = place_compare_extra;
    entry.compare_extra_text = place_compare_text;
    return entry;
}

}  // namespace survey
