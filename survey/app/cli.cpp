#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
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
#include "registry.h"
#include "runner.h"
#include "studies.h"
#include "survey_error.h"
#include "text_table.h"
#include "zarnith_run.h"

namespace survey {

namespace {

// Everything the subcommands can be given; each subcommand binds the part it uses.
struct command_line_t : survey_options_t {
    std::vector<std::string> files;  // compare A B, plot RESULTS
    std::string plot_dir;
};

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

// The study measured between two samples of how busy its cores are with other work, noted in the
// machine's conditions; `cores` empty: every core the process may run on.
nlohmann::json measured_amid_other_work(const std::function<nlohmann::json()>& measure, const std::vector<int>& cores,
                                        conditions_t& machine)
{
    const std::vector<int>& sampled = cores.empty() ? machine.allowed : cores;
    note_other_work(machine, sample_other_work(sampled));
    nlohmann::json study = measure();
    note_other_work(machine, sample_other_work(sampled));
    return study;
}

// The cores the studies may use, for the samples of other work; every allowed core where they
// cannot be told (the study itself then refuses its settings).
std::vector<int> chosen_cores(const survey_options_t& o, const conditions_t& machine)
{
    try {
        return study_cores(o, machine, 1);
    } catch (const survey_error&) {
        return machine.allowed;
    }
}

// An empty --cores would quietly mean every core.
void check_core_option(const CLI::App* app, const command_line_t& c)
{
    if (app->count("--cores") > 0 && c.cores.list.empty())
        throw survey_error("--cores: the core list is empty");
}

int run_all(int argc, char** argv, command_line_t& c, conditions_t& machine)
{
    // One seed for every study, drawn when not given, so that the whole survey can be repeated.
    if (c.run.seed == 0) {
        std::random_device random;
        c.run.seed = ((uint64_t{random()} << 21) ^ random()) % ((uint64_t{1} << 53) - 1) + 1;
    }
    // Every study's settings are resolved, and refused where they must be, before any is measured.
    std::vector<std::function<nlohmann::json()>> steps;
    for (const study_entry_t& entry : registered_studies())
        steps.push_back(entry.prepare(c, machine, true));
    const std::vector<int> cores = chosen_cores(c, machine);
    int status = measure_and_write(argc, argv, c.out, machine, [&](nlohmann::json& document) {
        for (size_t i = 0; i < steps.size(); ++i) {
            if (i > 0 && stop_requested())
                break;
            add_study(document, measured_amid_other_work(steps[i], cores, machine));
        }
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

// What `zarnith-survey` alone prints: every study, then the other subcommands.
std::string overview()
{
    std::string text = "zarnith-survey: studies that turn zarnith's measurements into answers.\n\n";
    for (const study_entry_t& entry : registered_studies())
        text += "  " + align_left(entry.name, 12) + entry.overview + "\n";
    return text +
           "  all         every study at once, with plots and a report page (--out DIR)\n"
           "  compare     two surveys side by side\n"
           "  plot        plots and a report page from a result file\n"
           "  conditions  the machine's conditions, as every result records them\n"
           "\n"
           "Each subcommand takes --help.\n";
}

}  // namespace

int run_cli(int argc, char** argv)
{
    CLI::App app{"zarnith-survey: studies that turn zarnith's measurements into answers", "zarnith-survey"};
    app.require_subcommand(0, 1);
    command_line_t c;

    std::vector<std::pair<CLI::App*, const study_entry_t*>> study_commands;
    for (const study_entry_t& entry : registered_studies()) {
        CLI::App* sub = app.add_subcommand(entry.name, entry.description);
        add_core_options(sub, c);
        if (entry.drives_instrument)
            add_instrument_options(sub, c);
        add_output_options(sub, c);
        if (entry.add_options != nullptr)
            entry.add_options(*sub, c);
        study_commands.emplace_back(sub, &entry);
    }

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
            printf("%s", overview().c_str());
            return 0;
        }
        for (CLI::App* sub : app.get_subcommands())
            if (sub->get_option_no_throw("--cores") != nullptr)
                check_core_option(sub, c);
        conditions_t machine = read_conditions();
        for (const auto& [sub, entry] : study_commands)
            if (*sub) {
                const std::function<nlohmann::json()> measure = entry->prepare(c, machine, false);
                return measure_and_write(argc, argv, c.out, machine,
                                         [&](nlohmann::json& d) {
                                             add_study(d, measured_amid_other_work(measure, chosen_cores(c, machine), machine));
                                         });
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
