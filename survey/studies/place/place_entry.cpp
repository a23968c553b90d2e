// The place study's entry: its words, its options, how it runs, and its reader and writers.
#include <CLI/CLI.hpp>

#include "place_study.h"
#include "paths.h"
#include "runner.h"
#include "survey_error.h"
#include "cores.h"
#include "study_entry.h"

namespace survey {

namespace {

// Connects the place study to the command line and to the code that runs, reads, writes and
// compares studies. Parsed options land in the shared options object. The prepare step copies the
// place settings, resolves thread counts and cores, and throws on a bad combination before handing
// back a function that does the run. The entry built at the end binds these steps to the result's
// readers and writers and says when the study measures on this machine.
void place_options(CLI::App& app, survey_options_t& o)
{
    app.add_option("pattern", o.place.pattern, "pair: two threads handing a line back and forth; group: K threads on "
                                               "one line; apart: K threads that must not share; pipeline: K stages "
                                               "in a chain; services: services of A, B, ... threads kept apart")
        ->required()
        ->check(CLI::IsMember({"pair", "group", "apart", "pipeline", "services"}));
    app.add_option("--threads", o.place.threads_given, "threads of the pattern (pair: 2); services: of each, e.g. 3,3")
        ->type_name("N|LIST")
        ->check(CLI::Validator(
            [](const std::string& v) {
                // A CLI11 validator reports failure by returning a non-empty string, so the
                // parser's exception is turned into its message here. For example, 3,1 is refused
                // because 1 is below 2.
                try {
                    for (int n : thread_counts_of(v))
                        if (n < 2 || n > 4096)
                            return "--threads " + v + ": each count is 2 to 4096";
                } catch (const survey_error& e) {
                    return std::string(e.what());
                }
                return std::string();
            },
            ""));
    app.add_flag("--whole-cores", o.place.whole_cores, "no two threads on hardware-thread siblings");
    app.add_option("--level", o.place.level, "apart: the level of the hierarchy, innermost 0 (default: the outermost)")
        ->check(whole_number_value(0, 64));
    app.add_option("--mode", o.place.mode,
                   "hand-offs of the map: load-store for a queue (pair, apart and pipeline's default), cas for a lock or "
                   "counter (group's and services' default)")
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
    // The callback runs only when the option appears on the command line, so measuring_options
    // records what was typed, even if the value equals the default. The three options below do the
    // same.
    app.add_option("--samples", o.place.pairs.samples, "samples per pair and repeat")
        ->capture_default_str()
        ->check(whole_number_value(1, 100000))
        ->each([&o](const std::string&) { o.place.measuring_options.push_back("--samples"); });
    app.add_option("--round-trips", o.place.pairs.round_trips, "round trips per sample")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000000))
        ->each([&o](const std::string&) { o.place.measuring_options.push_back("--round-trips"); });
    app.add_option("--repeats", o.place.pairs.repeats, "whole matrices of the map, each in a fresh random pair order")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000))
        ->each([&o](const std::string&) { o.place.measuring_options.push_back("--repeats"); });
    app.add_option("--seed", o.place.pairs.seed, "seed of the pair order (default: drawn and recorded)")
        ->check(seed_value())
        ->each([&o](const std::string&) { o.place.measuring_options.push_back("--seed"); });
    add_program_options(app, o.place.program);
}

std::function<typed_study_t()> prepare_place_study(const survey_options_t& o, const conditions_t& machine, bool)
{
    // The options are const, so the resolved values go into a copy.
    place_settings_t s = o.place;
    if (!s.threads_given.empty()) {
        const std::vector<int> counts = thread_counts_of(s.threads_given);
        if (s.pattern == "services")
            s.services = counts;
        else if (counts.size() != 1)
            throw survey_error("place " + s.pattern + " --threads " + s.threads_given +
                               ": one count; a list is for services");
        // Cleared first because the field may already hold a default that would be added to the
        // sum. With 3,3 the services become {3, 3} and threads 6; a lone 4 gives 4.
        s.threads = 0;
        for (int n : counts)
            s.threads += n;
    } else if (s.pattern == "services") {
        throw survey_error("place services: --threads names the threads of each service, e.g. 3,3");
    }
    if (o.cores.sample > 0)
        s.measuring_options.push_back("--sample");
    // Without --from the cores come from this machine. With it, a given list selects CPUs of the
    // saved map, which may have numbers this machine lacks, so it is parsed without consulting the
    // machine.
    if (s.from.empty())
        s.pairs.cores = study_cores(o, machine, 2);
    else if (!o.cores.list.empty())
        s.from_cores = parse_core_list(o.cores.list, 1 << 20);
    // Must come before prepare_place, which receives these settings.
    s.program.log_file = program_log_path(s.program, o.out);
    // The run, with its map, is moved into the study when it runs: the study runs once.
    auto run = std::make_shared<place_run_t>(prepare_place(s, machine));
    check_program_settings(*run, s.from_document.get(), machine);
    // The function holds machine by reference, so the conditions must outlive it. Copies of it
    // share one run through the pointer, and the first call empties that run.
    return [run, &machine, quiet = o.out.quiet] {
        return typed_study_t(run_place_study(std::move(*run), machine, quiet));
    };
}

// A placement read from a file and not verified runs nothing here.
bool place_measures_here(const survey_options_t& o)
{
    // Any one of these is enough: no file to read the map from, a requested verification, or a
    // program to run.
    return o.place.from.empty() || o.place.verify || o.place.program.run;
}

}  // namespace

study_entry_t place_study_entry()
{
    // These values are matched to the entry's members by position, so their order must follow the
    // struct's declaration; the members below are set by name.
    study_entry_t entry{"place", "which cores to give the threads of a pattern (pair, group, apart), what a bad\n"
                  "              choice costs, verified by running the pattern",
         "which cores to give the threads of a pattern, and what a bad choice costs", "Placement",
         "Which cores should my threads get, and what does a bad choice cost?", false, place_options,
         prepare_place_study, json_as<place_result, to_json>, read_as<place_result, place_from_json>, text_as<place_result, place_text>,
         part_as<place_result, place_csv>, nullptr, part_as<place_result, place_page_placements>, false};
    entry.measures_here = place_measures_here;
    entry.reads_results = true;
    // A study of another type or a result without a program run gives false; otherwise the
    // program's own result decides.
    entry.measured_nothing = [](const typed_study_t& study) {
        const place_result* r = study.as<place_result>();
        return r != nullptr && r->program && program_measured_nothing(*r->program);
    };
    entry.compare_member = "place";
    // The text function reads the object this one builds, so the two are registered as a pair.
    entry.compare_extra = place_compare_extra;
    entry.compare_extra_text = place_compare_text;
    return entry;
}

}  // namespace survey
