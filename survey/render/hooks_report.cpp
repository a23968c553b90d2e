// The hooks study as text and CSV, drawn from its typed result alone.
#include <string>
#include <vector>

#include "csv.h"
#include "format.h"
#include "hooks_result.h"
#include "report.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

// Builds a heading, a table with one row per point and the study's tail. The study may be partial,
// so a figure that is absent gets a placeholder or a default and the rest is still drawn.
std::string hooks_text(const json& study, bool color)
{
    const hooks_result r = hooks_from_partial_json(study);
    // Refers into r, which has to outlive it. Without "bytes" the heading says "short sweeps";
    // absent repeats or target_ms count as 0. value() throws if the settings are not a JSON
    // object.
    const json& settings = r.common.settings;
    std::string text = paint("Hooks: what one call of each iteration hook costs", "1", color) + "\n" +
                       "readers alone on " +
                       (settings.contains("bytes") ? settings["bytes"].dump() + "-byte sweeps" : std::string("short sweeps")) +
                       ", each run with the hook beside one without; " +
                       counted(settings.value("repeats", 0), "pair") + " of runs of about " +
                       decimals_text(settings.value("target_ms", 0.0), 0) +
                       " ms per thread; ns per call: median [min, max] over the pairs' differences, quartiles beside\n";
    // Row 0 is the heading, so more than one row means there is a point to show. Its seven cells
    // have to match the rows pushed below and the seven letters of "lrrrrrl".
    std::vector<std::vector<std::string>> rows = {
        {"hook", "threads", "ns per call", "quartiles", "with: ns/byte", "without: ns/byte", ""}};
    for (const hooks_point_t& p : r.points) {
        const std::string quartiles =
            p.low && p.high ? min_max_text(decimals_text(*p.low, 1), decimals_text(*p.high, 1)) : "-";
        std::string note = p.unstable ? "unstable" : "";
        // Both notes can apply, giving "unstable, not resolved".
        if (p.resolved == false)
            note += std::string(note.empty() ? "" : ", ") + "not resolved";
        rows.push_back({p.hook, decimals_text(p.threads, 0), summary_text(p.ns_per_call, 1), quartiles,
                        summary_text(p.with_ns, 3), summary_text(p.without_ns, 3), note});
    }
    // A header over no rows says nothing the tail does not say better.
    return text + (rows.size() > 1 ? "\n" + table_text(rows, "lrrrrrl", color) : "") +
           study_tail_text(r.common, r.instrument, color);
}

// Writes one row per repeat, not per point: a point without repeats adds nothing, and a study
// without points leaves the header alone.
std::string hooks_csv(const json& study)
{
    std::string csv = "hook,threads,repeat,ns_per_call\n";
    for (const hooks_point_t& p : hooks_from_partial_json(study).points)
        for (const hooks_repeat_t& r : p.per_repeat)
            csv += csv_row({p.hook, p.threads, r.repeat, csv_figure(r.ns_per_call)});
    return csv;
}

}  // namespace survey
