// The hooks study as text and CSV, drawn from its JSON alone.
#include <string>
#include <vector>

#include "csv.h"
#include "format.h"
#include "partial_json.h"
#include "report.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

std::string hooks_text(const json& study, bool color)
{
    const json settings = study.value("settings", json::object());
    std::string text = paint("Hooks: what one call of each iteration hook costs", "1", color) + "\n" +
                       "readers alone on " +
                       (settings.contains("bytes") ? json_member(settings, "bytes").dump() + "-byte sweeps" : std::string("short sweeps")) +
                       ", each run with the hook beside one without; " +
                       counted(settings.value("repeats", 0), "pair") + " of runs of about " +
                       decimals_text(settings.value("target_ms", 0.0), 0) +
                       " ms per thread; ns per call: median [min, max] over the pairs' differences, quartiles beside\n";
    std::vector<std::vector<std::string>> rows = {
        {"hook", "threads", "ns per call", "quartiles", "with: ns/byte", "without: ns/byte", ""}};
    for (const json& p : study.value("points", json::array())) {
        const json& low = json_member(p, "low");
        const json& high = json_member(p, "high");
        const std::string quartiles =
            low.is_number() && high.is_number() ? min_max_text(decimals_text(low.get<double>(), 1), decimals_text(high.get<double>(), 1)) : "-";
        std::string note = p.value("unstable", false) ? "unstable" : "";
        if (json_member(p, "resolved") == false)
            note += std::string(note.empty() ? "" : ", ") + "not resolved";
        rows.push_back({p.value("hook", ""), number_text(json_member(p, "threads"), 0), summary_text(json_member(p, "ns_per_call"), 1),
                        quartiles, summary_text(json_member(p, "with_ns"), 3), summary_text(json_member(p, "without_ns"), 3), note});
    }
    // A header over no rows says nothing the tail does not say better.
    return text + (rows.size() > 1 ? "\n" + table_text(rows, "lrrrrrl", color) : "") + study_tail_text(study, color);
}

std::string hooks_csv(const json& study)
{
    std::string csv = "hook,threads,repeat,ns_per_call\n";
    for (const json& p : study.value("points", json::array()))
        for (const json& r : p.value("per_repeat", json::array()))
            csv += csv_row({json_member(p, "hook"), json_member(p, "threads"), json_member(r, "repeat"), csv_figure(json_member(r, "ns_per_call"))});
    return csv;
}

}  // namespace survey
