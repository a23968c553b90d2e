#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "compare.h"
#include "conditions.h"
#include "cores.h"
#include "document.h"
#include "files.h"
#include "plot.h"
#include "runner.h"
#include "studies.h"
#include "survey_error.h"
#include "zarnith_run.h"

namespace survey {

namespace {

// Everything the subcommands can be given; each subcommand binds the part it uses.
struct command_line_t {
    output_settings_t out;
    core_choice_t cores;
    pairs_settings_t pairs;
    std::string mode = "cas";
    zarnith_settings_t run;
    int instrument_repeats = 5;
    int max_writers = 0;
    int readers = 2;
    std::vector<std::string> files;  // compare A B, plot RESULTS
    std::string plot_dir;
};

// Seeds are kept below 2^53, so that they survive JSON readers that hold numbers as doubles; 0
// would mean "draw one".
const CLI::Range seed_range(uint64_t{1}, (uint64_t{1} << 53) - 1);

void add_output_options(CLI::App* app, command_line_t& c)
{
    app->add_option("--json", c.out.json_file, "write the results as JSON to FILE")->type_name("FILE");
    app->add_option("--csv", c.out.csv_file, "write the results as CSV to FILE")->type_name("FILE");
    app->add_option("--out", c.out.out_dir, "write survey.json, a CSV per study and report.txt into DIR")
        ->type_name("DIR");
    app->add_flag("--no-color", c.out.no_color, "no colours in the report, even on a terminal");
    app->add_flag("--quiet", c.out.quiet, "no progress line on standard error");
}

void add_core_options(CLI::App* app, command_line_t& c)
{
    app->add_option("--cores", c.cores.list, "cores to use, e.g. 0-3,8,10-11 (default: every allowed core)")
        ->type_name("LIST");
    app->add_option("--sample", c.cores.sample, "use N cores spread over the topology")
        ->type_name("N")
        ->check(CLI::Range(1, 1 << 20));
}

void add_instrument_options(CLI::App* app, command_line_t& c)
{
    app->add_option("--zarnith", c.run.zarnith, "the zarnith program to run (default: the one beside this one)")
        ->type_name("PATH");
    app->add_option("--target-ms", c.run.target_ms, "timed interval per thread each run aims at, in ms")
        ->capture_default_str()
        ->check(CLI::Range(0.01, 60000.0));
    app->add_option("--repeats", c.instrument_repeats, "runs of every configuration, interleaved")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app->add_option("--seed", c.run.seed, "seed of the interleaving order (default: drawn and recorded)")
        ->check(seed_range);
}

std::vector<std::vector<int>> sample_groups(const conditions_t& machine)
{
    std::vector<std::vector<int>> groups = llc_groups(machine);
    return groups.size() > 1 ? groups : machine.numa_nodes;
}

// Measures one or more studies and writes the document; the common path of every study command.
template <typename Measure>
int measure_and_write(int argc, char** argv, const output_settings_t& out, conditions_t& machine, Measure measure)
{
    check_outputs(out);
    install_stop_handlers();
    nlohmann::json document = new_document(std::vector<std::string>(argv, argv + argc));
    measure(document);
    finish_conditions(machine);
    finish_document(document, machine);
    write_outputs(document, out);
    if (stop_requested()) {
        fprintf(stderr, "zarnith-survey: stopped; the results written are marked incomplete\n");
        return 130;
    }
    return 0;
}

// An empty --cores would quietly mean every core.
void check_core_option(const CLI::App* app, const command_line_t& c)
{
    if (app->count("--cores") > 0 && c.cores.list.empty())
        throw survey_error("--cores: the core list is empty");
}

zarnith_settings_t instrument_settings(const command_line_t& c, const conditions_t& machine, int at_least)
{
    zarnith_settings_t run = c.run;
    run.zarnith = find_zarnith(c.run.zarnith);
    run.repeats = c.instrument_repeats;
    run.cores = choose_cores(c.cores.list, c.cores.sample, at_least, sample_groups(machine));
    return run;
}

pairs_settings_t pairs_settings(const command_line_t& c, const conditions_t& machine)
{
    pairs_settings_t s = c.pairs;
    s.mode = c.mode == "load-store" ? pingpong_mode_t::load_store : pingpong_mode_t::cas;
    s.cores = choose_cores(c.cores.list, c.cores.sample, 2, sample_groups(machine));
    return s;
}

int run_all(int argc, char** argv, command_line_t& c, conditions_t& machine)
{
    // One seed for every study, drawn when not given, so that the whole survey can be repeated.
    if (c.run.seed == 0) {
        std::random_device random;
        c.run.seed = ((uint64_t{random()} << 21) ^ random()) % ((uint64_t{1} << 53) - 1) + 1;
    }
    c.pairs.seed = c.run.seed;
    pairs_settings_t pairs = pairs_settings(c, machine);
    contention_settings_t contention{instrument_settings(c, machine, 1), c.max_writers};
    // Sharing needs the readers and one writer; on a small machine `all` takes fewer readers.
    zarnith_settings_t sharing_run = instrument_settings(c, machine, 2);
    const int fit = static_cast<int>(largest_placement_run(sharing_run.cores).count) - 1;
    sharing_settings_t sharing{sharing_run, std::min(c.readers, fit)};
    hooks_settings_t hooks{instrument_settings(c, machine, 1)};
    const bool quiet = c.out.quiet;
    int status = measure_and_write(argc, argv, c.out, machine, [&](nlohmann::json& document) {
        add_study(document, run_pairs_study(pairs, machine, quiet));
        if (!stop_requested())
            add_study(document, run_contention_study(contention, machine, quiet));
        if (!stop_requested())
            add_study(document, run_sharing_study(sharing, machine, quiet));
        if (!stop_requested())
            add_study(document, run_hooks_study(hooks, machine, quiet));
    });
    plot_outcome_t plots = write_plots(read_document(c.out.out_dir + "/survey.json"), c.out.out_dir);
    write_html_report(read_document(c.out.out_dir + "/survey.json"), c.out.out_dir);
    if (!plots.note.empty())
        fprintf(stderr, "%s\n", plots.note.c_str());
    fprintf(stderr, "report page: %s/report.html\n", c.out.out_dir.c_str());
    return status;
}

int run_compare(const command_line_t& c)
{
    nlohmann::json a = read_document(c.files[0]);
    nlohmann::json b = read_document(c.files[1]);
    nlohmann::json comparison = compare_documents(a, b, c.files[0], c.files[1]);
    if (!c.out.json_file.empty())
        write_file_atomically(c.out.json_file, comparison.dump(1) + "\n");
    std::string text = compare_text(comparison, colour_allowed(c.out));
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int run_plot(const command_line_t& c)
{
    nlohmann::json document = read_document(c.files[0]);
    prepare_output_dir(c.plot_dir);
    plot_outcome_t plots = write_plots(document, c.plot_dir);
    write_html_report(document, c.plot_dir);
    for (const std::string& name : plots.drawn)
        printf("drew %s/%s.svg and %s.png\n", c.plot_dir.c_str(), name.c_str(), name.c_str());
    if (!plots.note.empty())
        fprintf(stderr, "%s\n", plots.note.c_str());
    printf("report page: %s/report.html\n", c.plot_dir.c_str());
    return 0;
}

const char* overview =
    "zarnith-survey: studies that turn zarnith's measurements into answers.\n"
    "\n"
    "  pairs       which cores share a cache: the one-way latency of handing a cache line\n"
    "              between every pair of cores, with the groups it shows\n"
    "  contention  what one contended operation costs as writers are added\n"
    "  sharing     what true and false sharing cost against readers that share nothing\n"
    "  hooks       what each iteration hook (lock, spin, counter, barrier) costs per call\n"
    "  all         every study at once, with plots and a report page (--out DIR)\n"
    "  compare     two surveys side by side\n"
    "  plot        plots and a report page from a result file\n"
    "  conditions  the machine's conditions, as every result records them\n"
    "\n"
    "Each subcommand takes --help.\n";

}  // namespace

int run_cli(int argc, char** argv)
{
    CLI::App app{"zarnith-survey: studies that turn zarnith's measurements into answers", "zarnith-survey"};
    app.require_subcommand(0, 1);
    command_line_t c;

    CLI::App* pairs = app.add_subcommand("pairs", "one-way latency of handing a cache line between every pair of cores");
    add_core_options(pairs, c);
    add_output_options(pairs, c);
    pairs->add_option("--mode", c.mode, "cas: one line, locked compare-and-swap; load-store: two lines")
        ->capture_default_str()
        ->check(CLI::IsMember({"cas", "load-store"}));
    pairs->add_option("--samples", c.pairs.samples, "samples per pair and repeat")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    pairs->add_option("--round-trips", c.pairs.round_trips, "round trips per sample")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    pairs->add_option("--repeats", c.pairs.repeats, "whole matrices, each in a fresh random pair order")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    pairs->add_option("--seed", c.pairs.seed, "seed of the pair order (default: drawn and recorded)")
        ->check(seed_range);

    CLI::App* contention = app.add_subcommand("contention", "cost of one contended operation as writers are added");
    add_core_options(contention, c);
    add_instrument_options(contention, c);
    add_output_options(contention, c);
    contention->add_option("--max-writers", c.max_writers, "most writers (default: every usable core)")
        ->check(CLI::Range(1, 1 << 20));

    CLI::App* sharing = app.add_subcommand("sharing", "cost of true and false sharing against a control");
    add_core_options(sharing, c);
    add_instrument_options(sharing, c);
    add_output_options(sharing, c);
    sharing->add_option("--readers", c.readers, "readers beside the one writer")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));

    CLI::App* hooks = app.add_subcommand("hooks", "cost per call of each iteration hook");
    add_core_options(hooks, c);
    add_instrument_options(hooks, c);
    add_output_options(hooks, c);

    CLI::App* all = app.add_subcommand("all", "every study, with plots and a report page");
    add_core_options(all, c);
    add_instrument_options(all, c);
    all->add_option("--out", c.out.out_dir, "folder for survey.json, the CSVs, plots and report.html")
        ->type_name("DIR")
        ->required();
    all->add_flag("--no-color", c.out.no_color, "no colours in the report, even on a terminal");
    all->add_flag("--quiet", c.out.quiet, "no progress line on standard error");

    CLI::App* compare = app.add_subcommand("compare", "two surveys side by side");
    compare->add_option("files", c.files, "A.json B.json")->required()->expected(2)->check(CLI::ExistingFile);
    compare->add_option("--json", c.out.json_file, "also write the comparison as JSON to FILE")->type_name("FILE");
    compare->add_flag("--no-color", c.out.no_color, "no colours");

    CLI::App* plot = app.add_subcommand("plot", "plots and a report page from a result file");
    plot->add_option("results", c.files, "RESULTS.json")->required()->expected(1)->check(CLI::ExistingFile);
    plot->add_option("--out", c.plot_dir, "folder for the plots and report.html")->type_name("DIR")->required();

    CLI::App* conditions = app.add_subcommand("conditions", "print the machine's conditions and nothing else");
    conditions->add_option("--json", c.out.json_file, "write them as JSON to FILE instead")->type_name("FILE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        printf("%s", app.help("", CLI::AppFormatMode::All).c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "zarnith-survey: %s\n", e.what());
        return 2;
    }

    try {
        if (app.get_subcommands().empty()) {
            printf("%s", overview);
            return 0;
        }
        for (CLI::App* sub : app.get_subcommands())
            if (sub->get_option_no_throw("--cores") != nullptr)
                check_core_option(sub, c);
        conditions_t machine = read_conditions();
        const bool quiet = c.out.quiet;
        if (*pairs) {
            pairs_settings_t s = pairs_settings(c, machine);
            return measure_and_write(argc, argv, c.out, machine, [&](nlohmann::json& d) { add_study(d, run_pairs_study(s, machine, quiet)); });
        }
        if (*contention) {
            contention_settings_t s{instrument_settings(c, machine, 1), c.max_writers};
            return measure_and_write(argc, argv, c.out, machine, [&](nlohmann::json& d) { add_study(d, run_contention_study(s, machine, quiet)); });
        }
        if (*sharing) {
            sharing_settings_t s{instrument_settings(c, machine, c.readers + 1), c.readers};
            return measure_and_write(argc, argv, c.out, machine, [&](nlohmann::json& d) { add_study(d, run_sharing_study(s, machine, quiet)); });
        }
        if (*hooks) {
            hooks_settings_t s{instrument_settings(c, machine, 1)};
            return measure_and_write(argc, argv, c.out, machine, [&](nlohmann::json& d) { add_study(d, run_hooks_study(s, machine, quiet)); });
        }
        if (*all)
            return run_all(argc, argv, c, machine);
        if (*compare)
            return run_compare(c);
        if (*plot)
            return run_plot(c);
        if (*conditions) {
            finish_conditions(machine);
            if (!c.out.json_file.empty()) {
                write_file_atomically(c.out.json_file, conditions_json(machine).dump(1) + "\n");
                return 0;
            }
            printf("%s", conditions_text(machine).c_str());
            return 0;
        }
    } catch (const survey_error& e) {
        fprintf(stderr, "zarnith-survey: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "zarnith-survey: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace survey
