/*
 * Holds the table of studies and the functions its entries point to, so that callers can treat
 * studies with different result types alike. A study goes through three steps: its options
 * function binds command-line options to fields of the shared survey_options_t, its prepare
 * function turns the parsed values into settings, and the function that returns does the measuring
 * when called. Bad thread counts therefore fail in preparation, before that study measures. The
 * returned functions copy their settings but keep a reference to the machine's conditions, which
 * must outlive them. The small templates near the end hide each result type behind typed_study_t.
 */
#include "registry.h"

#include <algorithm>
#include <charconv>

#include "contention_result.h"
#include "cores.h"
#include "hooks_result.h"
#include "pairs_result.h"
#include "place.h"
#include "report.h"
#include "runner.h"
#include "sharing_result.h"
#include "studies.h"
#include "survey_error.h"
#include "zarnith_run.h"

namespace survey {

using nlohmann::json;

namespace {

// Starts from a copy of the shared run settings and replaces three fields: the instrument as
// find_zarnith resolves it, the repeats, which come from instrument_repeats, and the chosen cores.
// The caller's options stay untouched, so several studies can prepare from the same ones. at_least
// goes on to the core choice as the number of cores the study needs.
zarnith_settings_t instrument_settings(const survey_options_t& o, const conditions_t& machine, int at_least)
{
    zarnith_settings_t run = o.run;
    run.zarnith = find_zarnith(o.run.zarnith);
    run.repeats = o.instrument_repeats;
    run.cores = study_cores(o, machine, at_least);
    return run;
}

// CLI11 keeps references to the fields bound here and writes them while parsing, so o must stay
// alive and in place until parsing is over, and the values may be read only after that.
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
    app.add_option("--seed", o.pairs.seed, "seed of the pair order (default: drawn and recorded)")->check(seed_value());
    app.add_option("--schedule", o.pairs.schedule,
                   "serial: one pair at a time; concurrent: rounds of pairs that share no core, at once "
                   "(default: concurrent above 32 cores)")
        ->check(CLI::IsMember({"serial", "concurrent"}));
}

// Chooses the cores now and leaves the measuring to the returned function. Alone, the study runs
// in the mode asked for; under `all` it runs twice and the two results are joined.
std::function<json()> prepare_pairs(const survey_options_t& o, const conditions_t& machine, bool in_all)
{
    pairs_settings_t s = o.pairs;
    // Any text other than load-store becomes cas; the check on --mode lets no third word through.
    // Under `all` this value is overwritten in both copies below.
    s.mode = o.mode == "load-store" ? pingpong_mode_t::load_store : pingpong_mode_t::cas;
    // `all` gives every study its one seed.
    if (in_all)
        s.seed = o.run.seed;
    // A pair needs two cores, hence the minimum of 2.
    s.cores = study_cores(o, machine, 2);
    // quiet is copied into the capture so that the function doesn't depend on o once it is
    // returned.
    if (!in_all)
        return [s, &machine, quiet = o.out.quiet] { return run_pairs_study(s, machine, quiet); };
    // `all` measures both ping-pong modes: cas as the study, load-store beside it.
    return [s, &machine, quiet = o.out.quiet] {
        // The captured s is const inside the lambda, so each mode gets its own copy. The copies
        // differ in mode alone: same cores, same seed and same sample counts, which keeps the two
        // matrices comparable.
        pairs_settings_t cas = s, load_store = s;
        cas.mode = pingpong_mode_t::cas;
        load_store.mode = pingpong_mode_t::load_store;
        const json first = run_pairs_study(cas, machine, quiet);
        // A stop asked for during the first matrix skips the second, and the cas result is
        // returned by itself, without a load-store part. Code that reads the result has to cope
        // with that part being absent.
        if (stop_requested())
            return first;
        return with_load_store_mode(first, run_pairs_study(load_store, machine, quiet));
    };
}

// --threads 2,4,7: thread counts instead of the study's own.
CLI::Option* add_threads_option(CLI::App& app, survey_options_t& o, const std::string& what)
{
    // Stores the raw text, which thread_counts_of splits later. The option is returned so that a
    // caller can tie it to others, as contention does with excludes.
    return app.add_option("--threads", o.threads, what)->type_name("LIST");
}

// The counts of --threads; an empty entry or one that is no whole number is refused here, the
// counts against the cores by the study.
std::vector<int> thread_counts_of(const std::string& text)
{
    // Empty text gives an empty list, which stands for the study's own counts.
    std::vector<int> counts;
    if (text.empty())
        return counts;
    size_t at = 0;
    while (true) {
        // find gives npos when no comma is left, and min turns that into the text's length, so the
        // last entry is cut like the others. For "2,4,7", end is 1, 3 and then 5, and the pieces
        // are "2", "4" and "7".
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string piece = text.substr(at, end - at);
        int n = 0;
        // from_chars skips no spaces and takes no plus sign, and it reports a number too large for
        // int as an error. Comparing stop with the end of the piece refuses trailing text such as
        // "4x". A negative number does parse here and is left to the study. "2," fails too,
        // because its last piece is empty.
        const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (piece.empty() || error != std::errc() || stop != piece.data() + piece.size())
            throw survey_error("--threads \"" + text + "\": " +
                               (piece.empty() ? std::string("an empty entry") : "\"" + piece + "\" is not a whole number"));
        counts.push_back(n);
        // This test has to come before at moves on: past the last entry, at would be one beyond
        // the text's length, and substr would throw std::out_of_range.
        if (end == text.size())
            return counts;
        at = end + 1;
    }
}

void contention_options(CLI::App& app, survey_options_t& o)
{
    // Kept in a variable so that --threads can exclude it: CLI11 then refuses a command line that
    // gives both, since each of them decides which writer counts are measured.
    CLI::Option* most = app.add_option("--max-writers", o.max_writers, "most writers (default: every usable core)")
        ->check(whole_number_value(1, 1 << 20));
    add_threads_option(app, o, "writer counts to measure, e.g. 2,4,7 (default: 1 to --max-writers); one writer is "
                               "always measured, as what the others are compared with")
        ->excludes(most);
    app.add_flag("--instrument", o.contention_instrument,
                 "measure with the instrument's runs (each thread a fixed amount of work) instead of the "
                 "fixed-time kernel; shows how long all writers overlapped");
}

// The unnamed flag is ignored: under `all` the study is prepared just as it is alone.
std::function<json()> prepare_contention(const survey_options_t& o, const conditions_t& machine, bool)
{
    // The settings are filled by position, so the order here must follow the fields of
    // contention_settings_t. One core is enough, as the counts start at a single writer.
    const contention_settings_t s{instrument_settings(o, machine, 1), o.max_writers, o.contention_instrument,
                                  thread_counts_of(o.threads)};
    return [s, &machine, quiet = o.out.quiet] { return run_contention_study(s, machine, quiet); };
}

void sharing_options(CLI::App& app, survey_options_t& o)
{
    app.add_option("--readers", o.readers, "readers beside the one writer")
        ->capture_default_str()
        ->check(whole_number_value(1, 4096));
    add_threads_option(app, o, "thread counts of the per-thread counters, e.g. 2,4,7 (default: 2, 4, 8 ... and "
                               "every chosen core)");
    app.add_flag("--no-counters", o.no_counters, "leave out the per-thread counters");
}

void hooks_options(CLI::App& app, survey_options_t& o)
{
    add_threads_option(app, o, "thread counts to measure, e.g. 2,4,7 (default: 1, 2, half and all)");
}

std::function<json()> prepare_sharing(const survey_options_t& o, const conditions_t& machine, bool in_all)
{
    // Alone, the study asks for a core for each reader and one for the writer, so 4 readers need 5
    // cores. Under `all` it asks for just 2, one reader and one writer, so that a small machine
    // isn't turned away for the default number of readers. The --no-counters flag is inverted
    // here, as the settings say whether to measure the counters.
    sharing_settings_t s{instrument_settings(o, machine, in_all ? 2 : o.readers + 1), o.readers, !o.no_counters,
                         thread_counts_of(o.threads)};
    // The readers and one writer; on a small machine `all` takes fewer readers.
    if (in_all)
        s.readers = std::min(o.readers, static_cast<int>(largest_placement_run(s.run.cores).count) - 1);
    // s is captured after the readers are adjusted; with a largest run of 4 cores and 7 readers
    // asked for, the study gets min(7, 4 - 1) = 3.
    return [s, &machine, quiet = o.out.quiet] { return run_sharing_study(s, machine, quiet); };
}

std::function<json()> prepare_hooks(const survey_options_t& o, const conditions_t& machine, bool)
{
    const hooks_settings_t s{instrument_settings(o, machine, 1), thread_counts_of(o.threads)};
    return [s, &machine, quiet = o.out.quiet] { return run_hooks_study(s, machine, quiet); };
}

void place_options(CLI::App& app, survey_options_t& o)
{
    // The name has no dashes, so CLI11 takes the pattern as a positional argument.
    app.add_option("pattern", o.place.pattern, "pair: two threads handing a line back and forth; group: K threads on "
                                               "one line; apart: K threads that must not share")
        ->required()
        ->check(CLI::IsMember({"pair", "group", "apart"}));
    // A single number in the place settings, unlike the comma-separated --threads text of the
    // other studies, so it doesn't pass through thread_counts_of.
    app.add_option("--threads", o.place.threads, "threads of the pattern (pair: 2)")
        ->capture_default_str()
        ->check(whole_number_value(2, 4096));
    // No default is captured for the help here or for --mode, because the default depends on the
    // pattern or the hierarchy and is given in words instead.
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
}

std::function<json()> prepare_place_study(const survey_options_t& o, const conditions_t& machine, bool)
{
    // Cores are chosen only when the map is to be measured on this machine. With --from the choice
    // is skipped, so a saved map can be used without the core options having to suit this machine.
    place_settings_t s = o.place;
    if (s.from.empty())
        s.pairs.cores = study_cores(o, machine, 2);
    // Runs before the function is returned, so whatever prepare_place refuses surfaces in
    // preparation; the function carries the prepared run rather than the raw settings.
    const place_run_t run = prepare_place(s, machine);
    return [run, &machine, quiet = o.out.quiet] { return run_place_study(run, machine, quiet); };
}

// A study's own reader and writers, each of its own result type, as the entries take them.
template <typename T, T (*read)(const json_place_t&)>
typed_study_t read_as(const json_place_t& at)
{
    // The study's own type converts to typed_study_t on return, which gives the readers one
    // signature.
    return read(at);
}

// The writer is a template argument, not a captured value, so each instance is a plain function
// that the table can point to. result_of<T> takes the concrete result back out, so T must be the
// type that the same entry's read_as put in; mixing types within an entry would compile but not
// match the study.
template <typename T, std::string (*write)(const T&, bool)>
std::string text_as(const typed_study_t& study, bool color)
{
    return write(result_of<T>(study), color);
}

// The same adapter for writers that take no colour: it serves both the CSV text and the extra page
// part.
template <typename T, std::string (*write)(const T&)>
std::string part_as(const typed_study_t& study)
{
    return write(result_of<T>(study));
}

template <typename T, drawing_t (*draw)(const T&, const std::string&)>
drawing_t drawing_as(const typed_study_t& study, const std::string& machine)
{
    return draw(result_of<T>(study), machine);
}

}  // namespace

// Shared by the preparers, so that the studies apply the core options in the same way.
std::vector<int> study_cores(const survey_options_t& o, const conditions_t& machine, int at_least)
{
    std::vector<std::vector<int>> groups = llc_groups(machine);
    // With two or more last-level cache groups the choice works on those. A single group, or none,
    // doesn't divide the machine, so the NUMA nodes are used in its place.
    return choose_cores(o.cores.list, o.cores.sample, at_least, groups.size() > 1 ? groups : machine.numa_nodes);
}

const std::vector<study_entry_t>& registered_studies()
{
    // Built once, on the first call, and kept until the program ends, so references and pointers
    // to entries stay valid. Entries are filled by position and must follow the field order of
    // study_entry_t. The flag after the question is true for the three studies prepared through
    // instrument_settings. A nullptr marks a part the study lacks: place has no drawing, and
    // contention, sharing and hooks have no extra page part, so callers must test before calling.
    // The line breaks and spaces inside some texts indent their second line in the help.
    static const std::vector<study_entry_t> studies = {
        {"pairs",
         "which cores share a cache: the one-way latency of handing a cache line\n"
         "              between every pair of cores, with the groups it shows",
         "one-way latency of handing a cache line between every pair of cores", "Core pairs",
         "Which cores share a cache, and what does handing a cache line between two cores cost?", false,
         pairs_options, prepare_pairs, read_as<pairs_result, pairs_from_json>, text_as<pairs_result, pairs_text>,
         part_as<pairs_result, pairs_csv>, drawing_as<pairs_result, pairs_drawing>,
         part_as<pairs_result, pairs_page_groups>},
        {"contention", "what one contended operation costs as writers are added",
         "cost of one contended operation as writers are added", "Contention",
         "What does one contended operation cost as writers are added?", true, contention_options,
         prepare_contention, read_as<contention_result, contention_from_json>,
         text_as<contention_result, contention_text>, part_as<contention_result, contention_csv>,
         drawing_as<contention_result, contention_drawing>, nullptr},
        {"sharing", "what true and false sharing cost against readers that share nothing",
         "cost of true and false sharing against a control", "Sharing",
         "What do true and false sharing cost against readers that share nothing?", true, sharing_options,
         prepare_sharing, read_as<sharing_result, sharing_from_json>, text_as<sharing_result, sharing_text>,
         part_as<sharing_result, sharing_csv>, drawing_as<sharing_result, sharing_drawing>, nullptr},
        {"hooks", "what each iteration hook (lock, spin, counter, barrier) costs per call",
         "cost per call of each iteration hook", "Iteration hooks",
         "What does each iteration hook cost per call as threads are added?", true, hooks_options, prepare_hooks,
         read_as<hooks_result, hooks_from_json>, text_as<hooks_result, hooks_text>, part_as<hooks_result, hooks_csv>,
         drawing_as<hooks_result, hooks_drawing>, nullptr},
        {"place", "which cores to give the threads of a pattern (pair, group, apart), what a bad\n"
                  "              choice costs, verified by running the pattern",
         "which cores to give the threads of a pattern, and what a bad choice costs", "Placement",
         "Which cores should my threads get, and what does a bad choice cost?", false, place_options,
         prepare_place_study, read_as<place_result, place_from_json>, text_as<place_result, place_text>,
         part_as<place_result, place_csv>, nullptr, part_as<place_result, place_page_placements>, false},
    };
    return studies;
}

// Compares the whole name, case included, and gives nullptr for an unknown one, which the caller
// must test. The pointer leads into the static table, so it needs no freeing.
const study_entry_t* find_study(const std::string& name)
{
    for (const study_entry_t& s : registered_studies())
        if (s.name == name)
            return &s;
    return nullptr;
}

}  // namespace survey
