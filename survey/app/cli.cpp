#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "compare.h"
#include "conditions.h"
#include "cores.h"
#include "document.h"
#include "files.h"
#include "folder_lock.h"
#include "format.h"
#include "import.h"
#include "json_input.h"
#include "other_work.h"
#include "paths.h"
#include "plot.h"
#include "registry.h"
#include "report.h"
#include "runner.h"
#include "pairs_study.h"
#include "survey_error.h"
#include "text_table.h"
#include "zarnith_run.h"

namespace survey {

namespace {

// Everything the subcommands can be given; each subcommand binds the part it uses.
struct command_line_t : survey_options_t {
    std::vector<std::string> files;  // compare A B, plot RESULTS
    std::string plot_dir;
    std::string format;        // import --format
    std::string machine_name;  // import --name
    int max_input_mib = default_max_input_mib;  // import, compare, plot and place --from: the largest file read
    int sample_ms = 200;  // conditions: how long the busy cores are sampled, 0 for no sample
    bool by_cpu_number = false;  // compare: pair figures of two machines all the same
};

void add_output_options(CLI::App* app, command_line_t& c)
{
    app->add_option("--json", c.out.json_file, "write the results as JSON to FILE")
        ->type_name("FILE")
        ->check(output_path_value());
    app->add_option("--csv", c.out.csv_file, "write the results as CSV to FILE")
        ->type_name("FILE")
        ->check(output_path_value());
    app->add_option("--out", c.out.out_dir, "write survey.json, a CSV per study and report.txt into DIR")
        ->type_name("DIR")
        ->check(output_path_value());
    app->add_flag("--no-color", c.out.no_color, "no colours in the report, even on a terminal");
    app->add_flag("--quiet", c.out.quiet, "no progress line on standard error");
}

void add_core_options(CLI::App* app, command_line_t& c)
{
    app->add_option("--cores", c.cores.list, "cores to use, e.g. 0-3,8,10-11 (default: every allowed core)")
        ->type_name("LIST");
    app->add_option("--sample", c.cores.sample, "use N cores spread over the topology")
        ->type_name("N")
        ->check(whole_number_value(1, 1 << 20));
}

// An empty --zarnith would quietly mean the instrument beside this program.
CLI::Validator program_path_value()
{
    return CLI::Validator(
        [](std::string& value) -> std::string { return value.empty() ? "an empty name names no program" : ""; },
        "PATH", "program path");
}

// --name followed by an option would take the option for the name.
CLI::Validator name_value()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return looks_like_option(value) ? "'" + printable(value) + "' looks like an option, not a name" : "";
        },
        "NAME", "machine name");
}

void add_instrument_options(CLI::App* app, command_line_t& c)
{
    app->add_option("--zarnith", c.run.zarnith, "the zarnith program to run (default: the one beside this one)")
        ->type_name("PATH")
        ->check(program_path_value());
    app->add_option("--target-ms", c.run.target_ms, "timed interval per thread each run aims at, in ms")
        ->capture_default_str()
        ->check(decimal_value(0.01, 60000.0));
    app->add_option("--repeats", c.instrument_repeats, "runs of every configuration, interleaved")
        ->capture_default_str()
        ->check(whole_number_value(1, 1000));
    app->add_option("--seed", c.run.seed, "seed of the interleaving order (default: drawn and recorded)")
        ->check(seed_value());
}

// Measures one or more studies and writes the document's files. The report is printed only after
// them (print_report), so that a reader of standard output that goes away loses no measurement.
template <typename Measure>
survey_document_t measure_and_write(int argc, char** argv, const output_settings_t& out, conditions_t& machine,
                                    Measure measure)
{
    install_stop_handlers();
    survey_document_t document = new_document(std::vector<std::string>(argv, argv + argc));
    measure(document);
    finish_conditions(machine);
    finish_document(document, machine);
    try {
        write_files(document, out);
    } catch (const survey_error&) {
        // A file that fails to write after all (a full disk): what was measured is still shown.
        print_report(document_text(document, colour_allowed(out)));
        throw;
    }
    return document;
}

// The instrument runs of a study that failed; none for a study that runs no instrument.
size_t failures_of(const typed_study_t& study)
{
    const instrument_part_t* instrument = study.instrument();
    return instrument != nullptr ? instrument->failures.size() : 0;
}

// The studies of `document` whose instrument runs failed so that not one figure came of them.
std::vector<std::string> studies_without_a_run(const survey_document_t& document)
{
    std::vector<std::string> names;
    for (const auto& [name, study] : document.studies) {
        const study_entry_t* entry = find_study(name);
        if ((failures_of(study) > 0 && common_of(study).figures.empty()) ||
            (entry != nullptr && entry->measured_nothing != nullptr && entry->measured_nothing(study)))
            names.push_back(name);
    }
    return names;
}

// The report, then the status: 130 when a stop request ended the run early; 1 when a study's every
// run failed, so that a script can tell that nothing was measured.
int report_and_status(const survey_document_t& document, const output_settings_t& out, bool stopped)
{
    print_report(document_text(document, colour_allowed(out)));
    // A stop while the report was held back by its reader ends the run too: the files stand as written.
    if (stopped || stop_requested()) {
        // A stop that came once everything was measured leaves complete results: said as such.
        fprintf(stderr, "zarnith-survey: stopped; %s\n",
                document.json.value("complete", false) ? "everything was measured before the stop, and the results are complete"
                                                  : "the results written are marked incomplete");
        return 130;
    }
    if (const std::vector<std::string> empty = studies_without_a_run(document); !empty.empty()) {
        fprintf(stderr, "zarnith-survey: every run of the %s %s failed, so %s nothing (see its failures)\n",
                and_list(empty).c_str(), empty.size() == 1 ? "study" : "studies",
                empty.size() == 1 ? "it measured" : "they measured");
        return 1;
    }
    return 0;
}

// A stop that came before anything was written.
int stopped_before_writing()
{
    fprintf(stderr, "zarnith-survey: stopped; nothing was written\n");
    return 130;
}

// 0, or 130 for a stop that came while the report was printed, after every file was written whole.
int status_after_report()
{
    if (!stop_requested())
        return 0;
    fprintf(stderr, "zarnith-survey: stopped while printing the report; the files written are complete\n");
    return 130;
}

// The study measured between two samples of how busy its cores are with other work, noted in the
// machine's conditions; `cores` empty: every core the process may run on.
typed_study_t measured_amid_other_work(const std::function<typed_study_t()>& measure, const std::vector<int>& cores,
                                       conditions_t& machine)
{
    const std::vector<int>& sampled = cores.empty() ? machine.allowed : cores;
    note_other_work(machine, sample_other_work(sampled));
    typed_study_t study = measure();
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

int run_study(int argc, char** argv, const command_line_t& c, conditions_t& machine, const study_entry_t& entry)
{
    const std::function<typed_study_t()> measure = entry.prepare(c, machine, false);
    check_outputs(c.out, {entry.name}, false);
    // Another survey writing into the same --out folder would mix its files with these.
    const folder_lock_t lock = c.out.out_dir.empty() ? folder_lock_t{} : lock_output_folder(c.out.out_dir);
    const bool runs_here = entry.measures_here == nullptr || entry.measures_here(c);
    const survey_document_t document =
        measure_and_write(argc, argv, c.out, machine, [&](survey_document_t& d) {
            add_study(d, runs_here ? measured_amid_other_work(measure, chosen_cores(c, machine), machine) : measure());
        });
    return report_and_status(document, c.out, stop_requested());
}

void add_input_limit_option(CLI::App* app, command_line_t& c)
{
    app->add_option("--max-input-mib", c.max_input_mib, "largest file read (a result or a matrix), in MiB")
        ->capture_default_str()
        ->check(whole_number_value(1, 1 << 20));
}

// The bounds of a file that `c` reads: `what` names it in messages ("result file", "matrix file").
input_limits_t input_limits(const command_line_t& c, const std::string& what = "result file")
{
    input_limits_t limits;
    limits.max_bytes = size_t(c.max_input_mib) << 20;
    limits.raised_by = "--max-input-mib";
    limits.what = what;
    return limits;
}

// An empty --cores would quietly mean every core.
void check_core_option(const CLI::App* app, const command_line_t& c)
{
    if (app->count("--cores") > 0 && c.cores.list.empty())
        throw survey_error("--cores: the core list is empty");
}

std::vector<std::string> registered_names(bool only_in_all = false)
{
    std::vector<std::string> names;
    for (const study_entry_t& entry : registered_studies())
        if (entry.in_all || !only_in_all)
            names.push_back(entry.name);
    return names;
}

std::string input_name(const std::string& path)
{
    return path == "-" ? "standard input" : path;
}

// The plots and then the page of `document` in `dir`. The page of an earlier run goes first, so
// that it never stands beside newer plots. A stop request ends the drawing (what was drawn stays,
// no page is written): returns false then. `listed`: the drawn files are listed on standard output.
// Without `draw`, gnuplot is not run: the plots' data and scripts are written for drawing by hand.
bool draw_and_page(const survey_document_t& document, const std::string& dir, bool listed, bool draw = true)
{
    std::error_code ec;
    std::filesystem::remove(dir + "/report.html", ec);
    // What a file lacks is news to one who plots it, not to one who asked for one study.
    const plot_outcome_t plots = write_plots(document, dir, draw, listed);
    if (!plots.note.empty())
        fprintf(stderr, "%s\n", plots.note.c_str());
    // The page embeds every picture: one of a large matrix takes a while to write.
    if (plots.stopped || stop_requested())
        return false;
    // Each picture once: the page holds the SVG, so the file gnuplot drew it into goes (the PNG
    // stays as a picture on its own, and `gnuplot NAME.gp` draws both again).
    const std::vector<std::string> embedded = write_html_report(document, dir);
    for (const std::string& name : embedded)
        std::filesystem::remove(dir + "/" + name + ".svg", ec);
    std::string list;
    for (const std::string& name : plots.drawn)
        list += "drew " + dir + "/" + name + ".png" +
                (std::find(embedded.begin(), embedded.end(), name) != embedded.end() ? ", its SVG inside the page"
                                                                                       : " and " + name + ".svg") +
                "\n";
    if (listed)
        print_report(list + "report page: " + dir + "/report.html\n");
    return true;
}

// The files of a survey still under way: what is finished, marked incomplete with the studies
// still to run, so that whatever ends the survey later (a signal, a limit, a failure) keeps them.
void write_interim(const survey_document_t& document, const output_settings_t& out, conditions_t machine)
{
    survey_document_t interim = document;
    finish_conditions(machine);
    finish_document(interim, machine);
    write_files(interim, out);
}

int run_all(int argc, char** argv, command_line_t& c, conditions_t& machine)
{
    // One seed for every study, drawn when not given, so that the whole survey can be repeated.
    if (c.run.seed == 0) {
        std::random_device random;
        c.run.seed = ((uint64_t{random()} << 21) ^ random()) % ((uint64_t{1} << 53) - 1) + 1;
    }
    // Every study's settings are resolved, and refused where they must be, before any is measured.
    std::vector<std::function<typed_study_t()>> steps;
    for (const study_entry_t& entry : registered_studies())
        if (entry.in_all)
            steps.push_back(entry.prepare(c, machine, true));
    check_outputs(c.out, registered_names(true), true);
    // Held until the page is written: another survey into this folder would mix its files in.
    const folder_lock_t lock = lock_output_folder(c.out.out_dir);
    const std::vector<int> cores = chosen_cores(c, machine);
    const std::vector<std::string> names = registered_names(true);
    std::vector<std::string> kept;
    const auto measure_all = [&](survey_document_t& d) {
        for (size_t i = 0; i < steps.size(); ++i) {
            d.json["not_run"] = std::vector<std::string>(names.begin() + static_cast<long>(i), names.end());
            if (i > 0 && stop_requested())
                return;
            add_study(d, measured_amid_other_work(steps[i], cores, machine));
            d.json["not_run"] = std::vector<std::string>(names.begin() + static_cast<long>(i) + 1, names.end());
            if (i + 1 < steps.size() && !stop_requested()) {
                write_interim(d, c.out, machine);
                kept.push_back(names[i]);
            }
        }
        d.json.erase("not_run");
    };
    survey_document_t document;
    try {
        document = measure_and_write(argc, argv, c.out, machine, measure_all);
    } catch (const survey_error& e) {
        if (kept.empty())
            throw;
        throw survey_error(std::string(e.what()) + "; the " + and_list(kept) + " " +
                           (kept.size() == 1 ? "study it finished is" : "studies it finished are") + " kept in " +
                           printable(c.out.out_dir) + ", marked incomplete");
    }
    const bool stopped = stop_requested();
    // After a stop, the data and scripts of the plots of what was measured are written and the
    // page too, but gnuplot is not run: a stop must end the survey within a second. A further stop
    // ends the writing.
    clear_stop();
    const bool drawn = draw_and_page(document, c.out.out_dir, false, !stopped);
    if (drawn)
        fprintf(stderr, "report page: %s/report.html\n", c.out.out_dir.c_str());
    else
        fprintf(stderr, "zarnith-survey: stopped while drawing; no report page was written in %s\n",
                c.out.out_dir.c_str());
    return report_and_status(document, c.out, stopped || !drawn);
}

int run_compare(const command_line_t& c)
{
    const input_limits_t limits = input_limits(c);
    std::vector<named_path_t> outputs;
    if (!c.out.json_file.empty())
        outputs.push_back({"--json", c.out.json_file});
    if (!c.out.out_dir.empty()) {
        prepare_output_dir(c.out.out_dir);
        outputs.push_back({"--out", c.out.out_dir + "/compare.json"});
        outputs.push_back({"--out", c.out.out_dir + "/compare.txt"});
    }
    if (!outputs.empty())
        check_output_files(outputs, {{"A", c.files[0]}, {"B", c.files[1]}});
    const std::string a_path = c.files[0], b_path = c.files[1];
    const compare_options_t options{c.by_cpu_number};
    // The two documents live only inside the worker: the comparison holds what it needs of them.
    const std::optional<nlohmann::json> done = unless_stopped<nlohmann::json>([a_path, b_path, limits, options] {
        const survey_document_t a = read_document(a_path, limits);
        const survey_document_t b = read_document(b_path, limits);
        return compare_documents(a, b, text_for_json(input_name(a_path)), text_for_json(input_name(b_path)), options);
    });
    if (!done)
        return stopped_before_writing();
    const nlohmann::json& comparison = *done;
    if (!c.out.json_file.empty())
        write_file_atomically(c.out.json_file, json_text(comparison));
    if (!c.out.out_dir.empty()) {
        write_file_atomically(c.out.out_dir + "/compare.json", json_text(comparison));
        write_file_atomically(c.out.out_dir + "/compare.txt", compare_text(comparison, false));
    }
    print_report(compare_text(comparison, colour_allowed(c.out)));
    return status_after_report();
}

// The file is read and refused before any output is touched: a bad file writes nothing. The file
// read is an input like a compare's, so no output may be it.
int run_import(int argc, char** argv, const command_line_t& c)
{
    const std::string file = c.files[0], format = c.format;
    const input_limits_t limits = input_limits(c, "matrix file");
    std::optional<imported_matrix> read =
        unless_stopped<imported_matrix>([file, format, limits] { return import_matrix_file(file, format, limits); });
    if (!read)
        return stopped_before_writing();
    const imported_matrix& m = *read;
    const bool pictures = !c.out.out_dir.empty();
    check_outputs(c.out, {"pairs"}, pictures);
    check_output_files(output_files(c.out, {"pairs"}, pictures), {{"FILE", c.files[0]}});
    folder_lock_t lock = pictures ? lock_output_folder(c.out.out_dir) : folder_lock_t{};
    survey_document_t document = new_document(std::vector<std::string>(argv, argv + argc));
    // A name or path of bytes that are not UTF-8 must still go to JSON.
    const import_source_t source{text_for_json(m.source), m.format, m.checksum, text_for_json(c.machine_name)};
    const auto matrix = std::make_shared<const latency_matrix_t>(std::move(read->matrix));
    const std::vector<flag_t> notes = m.notes;
    std::optional<typed_study_t> study = unless_stopped<typed_study_t>(
        [matrix, source, notes] { return typed_study_t(imported_pairs_study(*matrix, source, notes)); });
    if (!study)
        return stopped_before_writing();
    add_study(document, std::move(*study));
    if (!write_files(document, c.out, true)) {
        fprintf(stderr, "zarnith-survey: stopped while writing; the files written are whole, the others were not "
                        "written\n");
        return 130;
    }
    const bool drawn = !pictures || draw_and_page(document, c.out.out_dir, false);
    if (pictures && drawn)
        fprintf(stderr, "report page: %s/report.html\n", c.out.out_dir.c_str());
    else if (pictures)
        fprintf(stderr, "zarnith-survey: stopped while drawing; no report page was written in %s\n",
                c.out.out_dir.c_str());
    const int status = report_and_status(document, c.out, !drawn);
    // Freeing a 4,096-CPU document and matrix cell by cell takes most of a second that the process
    // ending does at once: the lock is let go and the output flushed, then the process ends here.
    lock = folder_lock_t{};
    fflush(nullptr);
    std::quick_exit(status);
}

int run_plot(const command_line_t& c)
{
    const std::string file = c.files[0];
    const input_limits_t limits = input_limits(c);
    const std::optional<survey_document_t> read =
        unless_stopped<survey_document_t>([file, limits] { return read_document(file, limits); });
    if (!read)
        return stopped_before_writing();
    const survey_document_t& document = *read;
    prepare_output_dir(c.plot_dir);
    check_output_files(picture_outputs(c.plot_dir, registered_names()), {{"RESULTS", c.files[0]}});
    const folder_lock_t lock = lock_output_folder(c.plot_dir);
    if (!draw_and_page(document, c.plot_dir, true)) {
        fprintf(stderr, "zarnith-survey: stopped; the plots drawn are kept, no report page was written\n");
        return 130;
    }
    return status_after_report();
}

// place --from: read here, where documents and matrix files are known, before anything runs. A
// file whose first character is not "{" is taken for a matrix that `import` reads.
void read_place_source(command_line_t& c)
{
    const std::string& path = c.place.from;
    if (path.empty())
        return;
    // Only a regular file is opened here: the reader of documents refuses a FIFO without waiting on it.
    std::error_code ec;
    const bool regular = path != "-" && std::filesystem::is_regular_file(path, ec);
    std::ifstream in;
    if (regular)
        in.open(path, std::ios::binary);
    char first = 0;
    while (regular && in.get(first) && std::isspace(static_cast<unsigned char>(first)))
        ;
    if (!regular || first == '{') {
        c.place.from_document = std::make_shared<survey_document_t>(read_document(path, input_limits(c)));
        return;
    }
    const imported_matrix m = import_matrix_file(path, "", input_limits(c, "matrix file"));
    c.place.from_document = std::make_shared<survey_document_t>();
    c.place.from_document->studies.emplace(
        "pairs", imported_pairs_study(m.matrix, {text_for_json(m.source), m.format, m.checksum, ""}, m.notes));
}

// What `zarnith-survey` alone prints: every study, then the other subcommands.
std::string overview()
{
    std::string text = "zarnith-survey: studies that turn zarnith's measurements into answers.\n\n";
    for (const study_entry_t& entry : registered_studies())
        text += "  " + align_left(entry.name, 12) + entry.overview + "\n";
    return text +
           "  all         every study at once, with plots and a report page (--out DIR)\n"
           "  import      a core-to-core latency matrix another tool wrote, as a pairs study\n"
           "  compare     two surveys side by side\n"
           "  plot        plots and a report page from a result file\n"
           "  conditions  the machine's conditions, as every result records them\n"
           "\n"
           "Each subcommand takes --help.\n";
}

}  // namespace

int run_cli(int argc, char** argv)
{
    ignore_broken_pipes();
    ignore_file_size_limit();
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
        if (entry.reads_results)
            add_input_limit_option(sub, c);
        study_commands.emplace_back(sub, &entry);
    }

    CLI::App* all = app.add_subcommand("all", "every study, with plots and a report page");
    add_core_options(all, c);
    add_instrument_options(all, c);
    all->add_option("--out", c.out.out_dir, "folder for survey.json, the CSVs, plots and report.html")
        ->type_name("DIR")
        ->required()
        ->check(output_path_value());
    all->add_flag("--no-color", c.out.no_color, "no colours in the report, even on a terminal");
    all->add_flag("--quiet", c.out.quiet, "no progress line on standard error");

    CLI::App* import = app.add_subcommand("import", "a latency matrix another tool wrote, read as a pairs study");
    import->add_option("file", c.files, "the matrix file")->required()->expected(1);
    import->add_option("--format", c.format, "its format (default: recognised from the content)")
        ->check(CLI::IsMember(matrix_formats()));
    import->add_option("--name", c.machine_name, "the machine's name, kept with the figures")
        ->type_name("NAME")
        ->check(name_value());
    add_output_options(import, c);
    add_input_limit_option(import, c);

    CLI::App* compare = app.add_subcommand("compare", "two surveys side by side");
    // Result files are checked as they are read (json_input.h): "-" is standard input.
    compare->add_option("files", c.files, "A.json B.json (- for standard input)")->required()->expected(2);
    compare->add_option("--json", c.out.json_file, "also write the comparison as JSON to FILE")
        ->type_name("FILE")
        ->check(output_path_value());
    compare->add_option("--out", c.out.out_dir, "also write compare.json and compare.txt into DIR")
        ->type_name("DIR")
        ->check(output_path_value());
    compare->add_flag("--no-color", c.out.no_color, "no colours");
    compare->add_flag("--by-cpu-number", c.by_cpu_number,
                      "compare the pair figures of two different machines by CPU number all the same");
    add_input_limit_option(compare, c);

    CLI::App* plot = app.add_subcommand("plot", "plots and a report page from a result file");
    plot->add_option("results", c.files, "RESULTS.json (- for standard input)")->required()->expected(1);
    plot->add_option("--out", c.plot_dir, "folder for the plots and report.html")
        ->type_name("DIR")
        ->required()
        ->check(output_path_value());
    add_input_limit_option(plot, c);

    CLI::App* conditions = app.add_subcommand("conditions", "print the machine's conditions and nothing else");
    conditions->add_option("--json", c.out.json_file, "write them as JSON to FILE instead")
        ->type_name("FILE")
        ->check(output_path_value());
    conditions->add_option("--sample-ms", c.sample_ms, "sample which cores are busy with other work for N ms (0: none)")
        ->type_name("N")
        ->capture_default_str()
        ->check(whole_number_value(0, 60000));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        printf("%s", app.help("", CLI::AppFormatMode::All).c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "zarnith-survey: %s\n", printable(e.what()).c_str());
        return 2;
    }

    // Every subcommand honours a stop; one that has nothing to keep checks for it where it waits.
    install_stop_handlers();
    try {
        if (app.get_subcommands().empty()) {
            printf("%s", overview().c_str());
            return 0;
        }
        for (CLI::App* sub : app.get_subcommands())
            if (sub->get_option_no_throw("--cores") != nullptr)
                check_core_option(sub, c);
        read_place_source(c);
        conditions_t machine = read_conditions();
        for (const auto& [sub, entry] : study_commands)
            if (*sub)
                return run_study(argc, argv, c, machine, *entry);
        if (*all)
            return run_all(argc, argv, c, machine);
        if (*import)
            return run_import(argc, argv, c);
        if (*compare)
            return run_compare(c);
        if (*plot)
            return run_plot(c);
        if (*conditions) {
            if (!c.out.json_file.empty())
                check_output_files({{"--json", c.out.json_file}});
            // "Is it quiet now?": every core this process may use, sampled before the rest is read.
            const std::vector<other_work_t> busy =
                c.sample_ms > 0 ? sample_other_work(machine.allowed, std::chrono::milliseconds(c.sample_ms))
                                : std::vector<other_work_t>{};
            finish_conditions(machine);
            if (stop_requested())
                return stopped_before_writing();
            if (!c.out.json_file.empty()) {
                note_other_work(machine, busy);
                write_file_atomically(c.out.json_file, json_text(conditions_json(machine)));
                return 0;
            }
            print_report(conditions_text(machine) +
                         (c.sample_ms > 0 ? "busy cores:     " + busy_now_text(busy, c.sample_ms) + "\n" : ""));
            return status_after_report();
        }
    } catch (const survey_error& e) {
        // Paths and values in the message may hold anything: one line, nothing a terminal obeys.
        fprintf(stderr, "zarnith-survey: %s\n", printable(e.what()).c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "zarnith-survey: out of memory\n");
        return 1;
    } catch (const std::system_error& e) {
        // Its code says what the system refused; the library's own text is not for the user.
        fprintf(stderr, "zarnith-survey: %s\n", e.code().message().c_str());
        return 1;
    } catch (const std::exception&) {
        fprintf(stderr, "zarnith-survey: an unexpected internal failure ended the run (a fault of the survey; please report it)\n");
        return 1;
    }
    return 0;
}

}  // namespace survey
