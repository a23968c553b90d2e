// The place study as text and CSV, drawn from its result alone.
#include <string>
#include <vector>

#include "cores.h"
#include "csv.h"
#include "json_input.h"
#include "page_parts.h"
#include "place.h"
#include "place_study.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// An empty list is a normal case here, such as the typical placement, which has no cores of its
// own; it becomes "-" so the cell is never blank.
std::string list_or_dash(const std::vector<int>& cores)
{
    return cores.empty() ? "-" : format_core_list(cores);
}

// The figure of `placement` run here; none where it was not run.
const spread_t* run_here(const place_result& study, const std::string& placement)
{
    // Null covers two cases alike: nothing was run at all, or runs exist but none bears this name.
    // The pointer leads into `study`, so it is good only as long as that object lives.
    if (study.verified)
        for (const verified_t& v : *study.verified)
            if (v.placement == placement)
                return &v.ns;
    return nullptr;
}

std::string run_here_text(const place_result& study, const char* placement)
{
    const spread_t* ns = run_here(study, placement);
    return ns != nullptr ? summary_text(*ns, 1) : "-";
}

}  // namespace

std::vector<std::vector<std::string>> place_rows(const place_result& study)
{
    // The map's figure and the pattern run here are different measurements: each in its own unit.
    std::string unit = "ns";
    // The column has a single heading, so one unit stands for all its rows: the last run that
    // names a unit decides, and "ns" stays where none does.
    if (study.verified)
        for (const verified_t& v : *study.verified)
            if (!v.unit.empty())
                unit = v.unit;
    const std::string figure = study.answer && !study.answer->figure.empty() ? study.answer->figure + ", " : "";
    std::vector<std::vector<std::string>> rows{{"placement", "cores", "map: " + figure + "ns", "run here: " + unit}};
    // The heading row is returned even without an answer; place_page_placements counts on that
    // when it takes fewer than two rows to mean an empty table.
    if (!study.answer)
        return rows;
    const place_answer_t& a = *study.answer;
    rows.push_back({"advised", list_or_dash(a.cores), summary_text(a.predicted_ns, 1), run_here_text(study, "advised")});
    // Services are numbered from 1, as in the findings. The answer's figures belong to the whole
    // placement, so a single service shows dashes.
    for (size_t i = 0; i < a.services.size(); ++i)
        rows.push_back({"service " + std::to_string(i + 1), list_or_dash(a.services[i]), "-", "-"});
    if (!a.worst_cores.empty())
        rows.push_back({"worst", list_or_dash(a.worst_cores), summary_text(a.worst_ns, 1), run_here_text(study, "worst")});
    // This row stands for many placements, so the cores column gives their number instead, for
    // example "median of 200". It is not something that can be run.
    if (a.typical_placements > 0)
        rows.push_back({"typical", "median of " + std::to_string(a.typical_placements), summary_text(a.typical_ns, 1), "-"});
    // The map knows nothing of unpinned threads, so this row appears only when such a run exists.
    if (run_here(study, "unpinned") != nullptr)
        rows.push_back({"unpinned", "scheduler's", "-", run_here_text(study, "unpinned")});
    return rows;
}

std::string place_text(const place_result& study, bool color)
{
    std::string text = paint("Place: which cores to give " + study.pattern + " threads, and what a bad choice costs", "1",
                             color) +
                       "\n" + std::to_string(study.threads) + " threads, map " + study.source +
                       (study.mode ? ", " + *study.mode + " mode" : ", mode unknown") + "; ns: median [min, max]\n" +
                       // The machine line above is where this ran; the map may be of another.
                       (study.map_machine.empty() ? "" : "map of: " + printable(study.map_machine) + "\n");
    if (study.answer) {
        text += "\n" + table_text(place_rows(study), "llrr", color);
        // The table is printed even when the verdict is negative; this line under it is what tells
        // the reader not to follow the advised row.
        if (!study.answer->holds)
            text += paint("DOES NOT HOLD: ", "31", color) + study.answer->reason + "\n";
    }
    // Kept outside the answer's block, so a program run is reported even when the map gave no
    // placement.
    if (study.program)
        text += program_run_text(*study.program, color);
    return text + study_tail_text(study.common, {}, color);
}

std::string place_csv(const place_result& study)
{
    // The typical figure is the median over many placements: their count stands beside it.
    // Whether the answer holds, and why not, on every row: a program reading one row needs it.
    std::string out = csv_row({"placement", "source", "cores", "median_ns", "min_ns", "max_ns", "placements_in_median",
                               "holds", "reason"});
    if (!study.answer)
        return out;
    const place_answer_t& a = *study.answer;
    // The fields must follow the heading's order: three here, three from the spread, then the
    // count, the verdict and the reason, nine in all. `placements` defaults to null because only
    // the typical row is a median over placements.
    auto row = [&](const std::string& placement, const std::string& source, const std::vector<int>& cores,
                   const spread_t& ns, const json& placements = nullptr) {
        std::vector<json> fields{placement, source, list_or_dash(cores)};
        append(fields, spread_fields(ns));
        fields.push_back(placements);
        fields.push_back(a.holds);
        fields.push_back(a.reason);
        out += csv_row(fields);
    };
    row("advised", "map", a.cores, a.predicted_ns);
    row("worst", "map", a.worst_cores, a.worst_ns);
    row("typical", "map", {}, a.typical_ns, a.typical_placements);
    // A placement can have two rows, one from the map and one from the run, so placement and
    // source together identify a row. An unpinned run has no cores of its own and gets "-".
    if (study.verified)
        for (const verified_t& v : *study.verified)
            row(v.placement, "run",
                v.placement == "advised" ? a.cores : v.placement == "worst" ? a.worst_cores : std::vector<int>{}, v.ns);
    return study.program ? with_program_csv(out, *study.program) : out;
}

std::string place_page_placements(const place_result& study)
{
    const std::vector<std::vector<std::string>> rows = place_rows(study);
    const std::string program = study.program ? program_run_page(*study.program) : "";
    if (rows.size() < 2)
        return program;
    return "<h3>Placements</h3>\n" + figures_table(rows) + program;
}

}  // namespace survey
