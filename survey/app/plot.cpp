#include "plot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "files.h"
#include "format.h"
#include "partial_json.h"
#include "process.h"
#include "registry.h"
#include "runner.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

namespace {

// How long one gnuplot run may take. A plot of a few hundred points draws in well under a second.
constexpr double gnuplot_limit_s = 15;

// The text at j[key] (a number as written), "" for anything else: a document may be partial.
std::string text_at(const nlohmann::json& j, const char* key)
{
    const nlohmann::json& v = json_member(j, key);
    if (v.is_string())
        return v.get<std::string>();
    return v.is_number() ? v.dump() : "";
}

// ---- Running gnuplot

// The executable `name` in a folder of PATH (an empty entry is the current folder), or "".
std::string find_on_path(const std::string& name)
{
    const char* path = getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // The end of a long message says what went wrong.
    if (text.size() > 1500)
        text = "..." + text.substr(text.size() - 1500);
    return text;
}

struct gnuplot_run_t {
    std::string failure;  // empty when it succeeded, else what went wrong with gnuplot's own message
    bool timed_out = false;
};

// Runs `gnuplot script` in `dir`, without a shell, for at most `limit_s` seconds, or until a stop
// request (`all` clears the stop that ended its measuring before it draws).
gnuplot_run_t run_gnuplot(const std::string& gnuplot, const std::string& dir, const std::string& script, double limit_s)
{
    process_result_t r;
    try {
        r = run_process({{gnuplot, script}, dir, limit_s, true});
    } catch (const survey_error& e) {
        return {e.what(), false};
    }
    const std::string message = trimmed(r.err);
    const std::string said = message.empty() ? "" : ": " + message;
    switch (r.ending) {
    case process_ending_t::timed_out:
        return {"gnuplot did not finish within " + gp_number(limit_s) + " s and was stopped", true};
    case process_ending_t::stopped:
        return {"gnuplot was stopped by request", false};
    case process_ending_t::signalled:
        return {"gnuplot was ended by signal " + std::to_string(r.signal) + said, false};
    case process_ending_t::exited:
        break;
    }
    if (r.status != 0)
        return {"gnuplot failed (status " + std::to_string(r.status) + ")" + said, false};
    return {};
}

bool non_empty_file(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0;
}

void remove_pictures(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    std::filesystem::remove(dir + "/" + name + ".svg", ec);
    std::filesystem::remove(dir + "/" + name + ".png", ec);
}

// What a file lacking some of the studies `all` runs gave: what was plotted, and that a study of
// its own question (place) has no picture.
std::string plotted_note(const plot_outcome_t& outcome, const std::vector<std::string>& without_plot)
{
    std::string note = "the result file holds no " + and_list(outcome.missing) +
                       (outcome.missing.size() == 1 ? " study" : " studies");
    const bool plotted = !outcome.drawn.empty() || !outcome.written.empty();
    if (plotted)
        note += "; plotted what it has";
    if (!without_plot.empty())
        note += std::string(plotted ? ", and " : "; ") + "its " + and_list(without_plot) +
                (without_plot.size() == 1 ? " study has" : " studies have") + " no plot";
    else if (!plotted)
        note += "; nothing to plot";
    return note;
}

}  // namespace

plot_outcome_t write_plots(const survey_document_t& typed, const std::string& dir, bool draw, bool note_missing)
{
    const json& document = typed.json;
    // A folder that the run prepared is not checked for free space again: after measuring, each
    // file that fits is written and one that does not fails alone.
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec))
        prepare_output_dir(dir);
    plot_outcome_t outcome;
    const std::string gnuplot = draw ? find_on_path("gnuplot") : "";
    outcome.gnuplot_found = !gnuplot.empty();
    const std::string machine = text_at(json_member(document, "conditions"), "cpu_model");
    std::vector<std::string> notes;
    bool gnuplot_hung = false;
    std::vector<std::string> without_plot;  // studies in the file that have no picture

    for (const study_entry_t& entry : registered_studies()) {
        const std::string& name = entry.name;
        if (stop_requested()) {
            outcome.stopped = true;
            break;
        }
        const auto it = typed.studies.find(name);
        if (it == typed.studies.end()) {
            // A study that asks a question of its own is no gap in a survey.
            if (entry.in_all)
                outcome.missing.push_back(name);
            continue;
        }
        // Pictures of an earlier run must not pass for this one's.
        remove_pictures(dir, name);
        if (entry.draw == nullptr) {
            without_plot.push_back(name);
            continue;
        }
        // The data of a large matrix takes seconds to make: a stop must not wait for it.
        const std::optional<drawing_t> drawn = unless_stopped<drawing_t>(
            [draw = entry.draw, study = it->second, machine] { return draw(study, machine); });
        if (!drawn) {
            outcome.stopped = true;
            break;
        }
        const drawing_t& d = *drawn;
        if (!d.empty.empty()) {
            notes.push_back(name + ": nothing to plot (" + d.empty + ")");
            continue;
        }
        // A file that does not fit (a full disk) costs its own plot, not the plots after it.
        try {
            write_file_atomically(dir + "/" + d.name + ".dat", d.data);
            write_file_atomically(dir + "/" + d.name + ".gp", d.script);
        } catch (const survey_error& e) {
            outcome.failed.push_back(e.what());
            notes.push_back(e.what());
            continue;
        }
        if (gnuplot.empty() || gnuplot_hung) {
            outcome.written.push_back(d.name);
            continue;
        }
        if (stop_requested()) {
            outcome.written.push_back(d.name);
            outcome.stopped = true;
            break;
        }
        const gnuplot_run_t run = run_gnuplot(gnuplot, dir, d.name + ".gp", gnuplot_limit_s);
        if (stop_requested()) {
            // gnuplot was ended mid-drawing: no half-written picture is left.
            remove_pictures(dir, d.name);
            outcome.stopped = true;
            break;
        }
        std::string failure = run.failure;
        if (failure.empty() &&
            !(non_empty_file(dir + "/" + d.name + ".svg") && non_empty_file(dir + "/" + d.name + ".png")))
            failure = "gnuplot wrote no " + d.name + ".svg or " + d.name + ".png";
        if (failure.empty()) {
            outcome.drawn.push_back(d.name);
            continue;
        }
        remove_pictures(dir, d.name);
        outcome.written.push_back(d.name);
        notes.push_back("could not draw " + d.name + ": " + failure);
        outcome.failed.push_back(notes.back());
        // A gnuplot that hangs on one plot would hang on every other.
        gnuplot_hung = run.timed_out;
    }

    if (note_missing && !outcome.missing.empty())
        notes.push_back(plotted_note(outcome, without_plot));
    if (!draw && !outcome.written.empty())
        notes.push_back("the survey was stopped, so nothing was drawn: the data and scripts of " + and_list(outcome.written) +
                        " are in " + dir + "; draw them with: cd " + dir + " && gnuplot " + outcome.written.front() +
                        ".gp (likewise for the others)");
    else if (!outcome.gnuplot_found && !outcome.written.empty())
        notes.push_back("gnuplot was not found on PATH, so nothing was drawn: the data and scripts of " +
                        and_list(outcome.written) + " are in " + dir + "; install gnuplot and draw them with: cd " + dir +
                        " && gnuplot " + outcome.written.front() + ".gp (likewise for the others)");
    else if (gnuplot_hung)
        notes.push_back("gnuplot was not run for the remaining plots; draw them by hand with: cd " + dir +
                        " && gnuplot NAME.gp");
    for (size_t i = 0; i < notes.size(); ++i)
        outcome.note += (i ? "\n" : "") + notes[i];
    return outcome;
}

}  // namespace survey
