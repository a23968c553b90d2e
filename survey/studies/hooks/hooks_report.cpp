// The hooks study as text and CSV, drawn from its typed result alone.
#include <string>
#include <vector>

#include "checked_json.h"
#include "csv.h"
#include "format.h"
#include "hooks_result.h"
#include "hooks_study.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

std::string hooks_text(const hooks_result& r, bool color)
{
    const hooks_recorded_t& settings = r.settings;
    std::string text = paint("Hooks: what one call of each iteration hook costs", "1", color) + "\n" +
                       "readers alone on " +
                       (settings.bytes ? std::to_string(*settings.bytes) + "-byte sweeps" : std::string("short sweeps")) +
                       ", each run with the hook beside one without; " +
                       counted(settings.run.repeats, "pair") + " of runs of about " +
                       decimals_text(settings.run.target_ms, 0) +
                       " ms per thread; ns per call: median [min, max] over the pairs' differences, quartiles beside\n";
    std::vector<std::vector<std::string>> rows = {
        {"hook", "threads", "ns per call", "quartiles", "with: ns/byte", "without: ns/byte", ""}};
    for (const hooks_point_t& p : r.points) {
        const std::string quartiles =
            p.low && p.high ? min_max_text(decimals_text(*p.low, 1), decimals_text(*p.high, 1)) : "-";
        std::string note = p.unstable ? "unstable" : "";
        if (p.resolved == false)
            note += std::string(note.empty() ? "" : ", ") + "not resolved";
        rows.push_back({p.hook, decimals_text(p.threads, 0), summary_text(p.ns_per_call, 1), quartiles,
                        summary_text(p.with_ns, 3), summary_text(p.without_ns, 3), note});
    }
    // A header over no rows says nothing the tail does not say better.
    return text + (rows.size() > 1 ? "\n" + table_text(rows, "lrrrrrl", color) : "") +
           study_tail_text(r.common, r.instrument, color);
}

// A row per pair of runs, and beside it the point's figures as the text gives them: the cost over
// the pairs with its quartiles, and the readers' ns per byte with and without the hook.
std::string hooks_csv(const hooks_result& r)
{
    std::string csv = "hook,hook_label,threads,repeat,ns_per_call,with_ns_per_byte,without_ns_per_byte,"
                      "point_ns_per_call_median,point_ns_per_call_min,point_ns_per_call_max,ns_per_call_low_quartile,"
                      "ns_per_call_high_quartile,resolved,point_with_ns_per_byte_median,point_with_ns_per_byte_min,"
                      "point_with_ns_per_byte_max,point_without_ns_per_byte_median,point_without_ns_per_byte_min,"
                      "point_without_ns_per_byte_max\n";
    for (const hooks_point_t& p : r.points) {
        std::vector<json> figures = spread_fields(p.ns_per_call);
        append(figures, {csv_figure(json_or_null(p.low)), csv_figure(json_or_null(p.high)),
                         p.resolved ? json(*p.resolved) : json(nullptr)});
        append(figures, spread_fields(p.with_ns));
        append(figures, spread_fields(p.without_ns));
        auto row = [&](const std::vector<json>& repeat) {
            std::vector<json> fields{p.hook, hook_label(p.hook), p.threads};
            append(fields, repeat);
            append(fields, figures);
            return csv_row(fields);
        };
        // A point whose pairs were not kept (an older file) still has its figures.
        if (p.per_repeat.empty())
            csv += row({nullptr, nullptr, nullptr, nullptr});
        for (const hooks_repeat_t& r : p.per_repeat)
            csv += row({r.repeat, csv_figure(r.ns_per_call), csv_figure(json_or_null(r.with_ns)), csv_figure(json_or_null(r.without_ns))});
    }
    return csv;
}

}  // namespace survey
