/*
 * Decides where a run's output goes by asking whether something stands at a path that the run's
 * own `written` set lacks. For an incomplete document placed_outputs redirects or drops such paths
 * and remembers each redirection in `run.beside`, so that later calls give the same place. In a
 * folder, set_aside_earlier_run moves the old files away before the new ones are written, and
 * discard_superseded deletes them once the complete result stands. Nothing here adds to `written`:
 * the caller must, or the run's own files count as an earlier run's.
 */
#include "run_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "document.h"
#include "json_input.h"
#include "registry.h"
#include "survey_error.h"

namespace survey {

namespace fs = std::filesystem;

bool measured_nothing(const survey_document_t& document)
{
    for (const auto& [name, study] : document.studies)
        if (!study.common().figures.empty())
            return false;
    return true;
}

namespace {

// A name (file or symbolic link) stands at `path`.
bool stands(const std::string& path)
{
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // standing.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool earlier(const std::string& path, const run_files_t& run)
{
    // The match is by exact text, so `written` must spell a path as it is built here:
    // "out/survey.json" and "./out/survey.json" are two different files to it.
    return stands(path) && run.written.count(path) == 0;
}

// "results.json" -> "results.incomplete.json", then "results.incomplete-2.json", ...: the first
// name that nothing stands at.
std::string free_file_beside(const std::string& path)
{
    const fs::path p(path);
    for (int n = 1;; ++n) {
        const std::string tag = n == 1 ? ".incomplete" : ".incomplete-" + std::to_string(n);
        // The tag goes before the last extension: "a.b.json" gives "a.b.incomplete.json", and a
        // name without an extension gets it at the end.
        const std::string candidate = (p.parent_path() / (p.stem().string() + tag + p.extension().string())).string();
        if (!stands(candidate))
            return candidate;
    }
}

// "out" -> "out.incomplete", "out.incomplete-2", ...: a new folder, made here so that the name is
// this run's (mkdir makes it or fails, never shares it).
std::string free_folder_beside(const std::string& dir)
{
    std::error_code ec;
    // "." has no name to add a tag to, so the folder's real path is worked out first: "." inside
    // /data/out leads to /data/out.incomplete. A trailing slash can leave an empty last part,
    // which is dropped below.
    fs::path real = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (real.filename().empty())
        real = real.parent_path();
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate = real.string() + (n == 1 ? ".incomplete" : ".incomplete-" + std::to_string(n));
        if (fs::create_directory(candidate, ec))
            return candidate;
        // A folder of that name gives false without an error and a file of that name gives
        // file_exists; both go on to the next number, while another error ends the search.
        if (ec && ec != std::errc::file_exists)
            throw survey_error("cannot make a folder beside " + dir + " for the incomplete results: " + ec.message() +
                               "; " + dir + " is kept as it was");
    }
    throw survey_error("no free name beside " + dir + " for the incomplete results; " + dir + " is kept as it was");
}

bool folder_holds_earlier_run(const std::string& dir, const run_files_t& run)
{
    for (const std::string& name : run_file_names(dir))
        if (earlier(name, run))
            return true;
    return false;
}

void note(const std::string& text)
{
    fprintf(stderr, "zarnith-survey: %s\n", printable(text).c_str());
}

}  // namespace

std::set<std::string> run_file_names(const std::string& dir)
{
    std::set<std::string> names{dir + "/survey.json", dir + "/report.txt", dir + "/report.html"};
    for (const study_entry_t& entry : registered_studies())
        for (const char* extension : {".csv", ".dat", ".gp", ".svg", ".png"})
            names.insert(dir + "/" + entry.name + extension);
    return names;
}

output_settings_t placed_outputs(const survey_document_t& document, const output_settings_t& out, run_files_t& run)
{
    output_settings_t placed = out;
    // A document that lacks "complete" is taken as incomplete, so it cannot replace an earlier
    // file.
    if (document.json.value("complete", false)) {
        run.placed = placed;
        return placed;
    }
    const bool nothing = measured_nothing(document);
    const auto place = [&](std::string& path, bool holds_earlier, bool folder) {
        if (path.empty())
            return;
        // This comes before the test of what stands there, so repeated partial writes of one run
        // share one place instead of taking a new number each time.
        if (const auto it = run.beside.find(path); it != run.beside.end()) {
            path = it->second;
            return;
        }
        if (!holds_earlier)
            return;
        // This choice is not put in `run.beside`, so a later call, once there are figures, can
        // still place the output beside.
        if (nothing) {
            note(path + " is kept as it was: nothing was measured to put in its place");
            path.clear();
            return;
        }
        const std::string where = folder ? free_folder_beside(path) : free_file_beside(path);
        note(path + " holds an earlier result, which an incomplete one does not replace; this run's " +
             (folder ? "files are written to " + where + " until it is complete" : "is written to " + where));
        run.beside[path] = where;
        path = where;
    };
    place(placed.json_file, earlier(out.json_file, run), false);
    bool csv_earlier = false;
    // One earlier file among the studies' CSV names is enough to redirect the common base path,
    // which keeps the CSVs of a run together.
    for (const auto& [name, study] : document.studies)
        csv_earlier = csv_earlier || earlier(csv_path_for(out.csv_file, name, document.studies.size() > 1), run);
    place(placed.csv_file, csv_earlier, false);
    place(placed.out_dir, !out.out_dir.empty() && folder_holds_earlier_run(out.out_dir, run), true);
    run.placed = placed;
    return placed;
}

std::string set_aside_earlier_run(const std::string& dir, const run_files_t& run)
{
    std::string aside;
    for (const std::string& path : run_file_names(dir)) {
        if (!earlier(path, run))
            continue;
        // Made only when the first earlier file turns up, so "" tells the caller there was none.
        // It lies inside `dir` so that the renames need not cross file systems, and mkdtemp writes
        // the final name into `aside` itself.
        if (aside.empty()) {
            aside = dir + "/.earlier-run-XXXXXX";
            if (mkdtemp(aside.data()) == nullptr)
                throw survey_error("cannot set aside the files of the earlier run in " + dir + ": " + strerror(errno));
        }
        if (rename(path.c_str(), (aside + "/" + fs::path(path).filename().string()).c_str()) != 0)
            throw survey_error("cannot set aside " + path + " of the earlier run: " + strerror(errno) +
                               "; the earlier run's files moved so far are in " + aside);
    }
    return aside;
}

void discard_superseded(const std::string& aside, run_files_t& run)
{
    std::error_code ec;
    if (!aside.empty())
        fs::remove_all(aside, ec);
    // Errors land in `ec` and are passed over, since the complete result already stands.
    for (const auto& [path, where] : run.beside) {
        // A folder beside was made by this run and holds only its files; a file beside is its own.
        fs::remove_all(where, ec);
    }
    run.beside.clear();
}

}  // namespace survey
