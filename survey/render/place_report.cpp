// The place study as text and CSV, drawn from its object alone.
#include <string>
#include <vector>

#include "checked_json.h"
#include "cores.h"
#include "csv.h"
#include "partial_json.h"
#include "place.h"
#include "report.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// A value that is no array, such as null, gives the same dash as an empty array. Elements of a
// filled array must be numbers, because the conversion to int throws on anything else.
std::string list_or_dash(const json& cores)
{
    return cores.is_array() && !cores.empty() ? format_core_list(cores.get<std::vector<int>>()) : "-";
}

std::string run_here(const json& verified, const char* placement)
{
    return verified.is_object() && verified.contains(placement) ? summary_text(verified[placement]["ns"], 1) : "-";
}

}  // namespace

// Without an answer object the result is the header alone. Otherwise advised, worst and typical
// get a row even where a figure is lacking. Each row must keep four cells, since place_text aligns
// them with the four letters of "llrr".
std::vector<std::vector<std::string>> place_rows(const json& study)
{
    std::vector<std::vector<std::string>> rows{{"placement", "cores", "map: ns", "run here: ns"}};
    const json& a = json_member(study, "answer");
    if (!a.is_object())
        return rows;
    const json& verified = json_member(a, "verified");
    rows.push_back({"advised", list_or_dash(json_member(a, "cores")), summary_text(json_member(a, "predicted_ns"), 1),
                    run_here(verified, "advised")});
    rows.push_back({"worst", list_or_dash(json_member(a, "worst_cores")), summary_text(json_member(a, "worst_ns"), 1),
                    run_here(verified, "worst")});
    // A median over many placements has no core list of its own, so the cell gives their count:
    // 200 reads "median of 200".
    rows.push_back({"typical", "median of " + json_member(a, "typical_placements").dump(),
                    summary_text(json_member(a, "typical_ns"), 1), "-"});
    // This row has no map figure, so it appears only when a run measured it.
    if (verified.is_object() && verified.contains("unpinned"))
        rows.push_back({"unpinned", "scheduler's", "-", run_here(verified, "unpinned")});
    return rows;
}

std::string place_text(const json& study, bool color)
{
    const json& a = json_member(study, "answer");
    // The type is tested before indexing because operator[] on a const json is undefined for an
    // absent key.
    const std::string pattern = json_member(study, "pattern").is_string() ? study["pattern"].get<std::string>() : "?";
    const json& mode = json_member(study, "mode");
    std::string text = paint("Place: which cores to give " + pattern + " threads, and what a bad choice costs", "1", color) +
                       "\n" + json_member(study, "threads").dump() + " threads, map " +
                       (json_member(study, "source").is_string() ? study["source"].get<std::string>() : "?") +
                       (mode.is_string() ? ", " + mode.get<std::string>() + " mode" : ", mode unknown") +
                       "; ns: median [min, max]\n";
    if (a.is_object()) {
        text += "\n" + table_text(place_rows(study), "llrr", color);
        // Only an explicit false prints the warning; a missing or non-boolean value stays silent.
        const json& holds = json_member(a, "holds");
        if (holds.is_boolean() && !holds.get<bool>())
            text += paint("DOES NOT HOLD: ", "31", color) + json_member(a, "reason").get<std::string>() + "\n";
    }
    // If common_from_json throws a survey_error, the assignment never happens: the tail is then
    // built from the default values and the report still comes out. Other exceptions pass through.
    study_common_t common;
    try {
        common = common_from_json({&study, ""});
    } catch (const survey_error&) {
    }
    return text + study_tail_text(common, {}, color);
}

std::string place_csv(const json& study)
{
    // The typical figure is the median over many placements: their count stands beside it.
    std::string out = csv_row({"placement", "source", "cores", "median_ns", "min_ns", "max_ns", "placements_in_median"});
    const json& a = json_member(study, "answer");
    if (!a.is_object())
        return out;
    // Appends one line to out; the count cell is null unless the caller passes one, as only the
    // typical row does.
    auto row = [&](const std::string& placement, const std::string& source, const json& cores, const json& ns,
                   const json& placements = nullptr) {
        out += csv_row({placement, source, list_or_dash(cores), csv_figure(json_member(ns, "median")),
                        csv_figure(json_member(ns, "min")), csv_figure(json_member(ns, "max")), placements});
    };
    row("advised", "map", json_member(a, "cores"), json_member(a, "predicted_ns"));
    row("worst", "map", json_member(a, "worst_cores"), json_member(a, "worst_ns"));
    row("typical", "map", json(nullptr), json_member(a, "typical_ns"), json_member(a, "typical_placements"));
    const json& verified = json_member(a, "verified");
    // Unlike place_rows, this writes a line for every key in verified, in the order items()
    // yields. A placement can therefore appear twice, told apart by source: "map" for the
    // prediction, "run" for the measurement. Names other than advised and worst get a dash for
    // cores.
    if (verified.is_object())
        for (const auto& [placement, v] : verified.items())
            row(placement, "run",
                placement == "advised" ? json_member(a, "cores")
                : placement == "worst" ? json_member(a, "worst_cores")
                                       : json(nullptr),
                json_member(v, "ns"));
    return out;
}

}  // namespace survey
