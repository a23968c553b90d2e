// The sharing study as text and CSV, drawn from its JSON alone.
#include <string>
#include <vector>

#include "csv.h"
#include "format.h"
#include "instrument_study.h"
#include "partial_json.h"
#include "report.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

std::string configuration_label(const json& study, const json& point)
{
    const std::string name = point.value("configuration", "");
    return study.value("configuration_labels", json::object()).value(name, name);
}

std::string size_label(const json& study, const json& point)
{
    for (const json& s : study.value("sizes", json::array()))
        if (s.value("name", "") == point.value("size", ""))
            return s.value("label", "");
    return point.value("size", "");
}

std::string heading(const json& study, bool color)
{
    const json settings = study.value("settings", json::object());
    const json cores = settings.value("placement", json::object()).value("cores", json::array());
    const int readers = settings.value("readers", 0);
    std::string line = paint("Sharing: what a writer costs readers, against readers alone", "1", color) + "\n";
    if (cores.size() == static_cast<size_t>(readers) + 1) {
        std::vector<int> reader_cores;
        for (int i = 0; i < readers; ++i)
            reader_cores.push_back(cores[i].get<int>());
        line += counted(readers, "reader") + " on " + cores_phrase(reader_cores) + ", the writer on core " +
                cores.back().dump() + "; ";
    }
    return line + counted(settings.value("repeats", 0), "repeat") + " of about " +
           decimals_text(settings.value("target_ms", 0.0), 0) +
           " ms per thread, median [min, max] in ns per byte; slowest reader: the median over repeats of each run's slowest reader\n";
}

std::string points_table(const json& study, bool color)
{
    std::vector<std::vector<std::string>> rows = {
        {"configuration", "size", "bytes", "sweeps", "readers", "slowest reader", "x control", "writer", "x alone", ""}};
    for (const json& p : study.value("points", json::array())) {
        const json& slowest = json_member(json_member(p, "slowest_reader_ns"), "median");
        rows.push_back({configuration_label(study, p), size_label(study, p), size_text(p.value("bytes", uint64_t{0})),
                        number_text(json_member(p, "sweeps"), 0), summary_text(json_member(p, "readers_ns"), 3),
                        slowest.is_number() ? decimals_text(slowest.get<double>(), 3) : "-",
                        number_text(json_member(p, "readers_ratio"), 2), summary_text(json_member(p, "writer_ns"), 3),
                        number_text(json_member(p, "writer_ratio"), 2), p.value("unstable", false) ? "unstable" : ""});
    }
    // A header over no rows says nothing the tail does not say better.
    return rows.size() > 1 ? "\n" + table_text(rows, "llrrrrrrrl", color) : "";
}

// Readers that stand differently to the writer in one configuration, each group on its own.
std::string share_table(const json& study, bool color)
{
    std::vector<std::vector<std::string>> rows = {{"configuration", "size", "readers", "ns per byte", "x control"}};
    for (const json& p : study.value("points", json::array())) {
        const json by_share = p.value("readers_by_share", json::object());
        if (by_share.size() < 2)
            continue;
        for (const char* share : {"bytes", "line", "none"})
            if (by_share.contains(share))
                rows.push_back({configuration_label(study, p), size_label(study, p),
                                share == std::string("bytes")  ? "on the writer's bytes"
                                : share == std::string("line") ? "on its line, no byte"
                                                               : "apart",
                                summary_text(by_share[share], 3), number_text(json_member(by_share[share], "ratio"), 2)});
    }
    if (rows.size() == 1)
        return "";
    return "\n" + paint("Readers by what they share with the writer", "1", color) + "\n" + table_text(rows, "lllrr", color);
}

}  // namespace

std::string sharing_text(const json& study, bool color)
{
    return heading(study, color) + points_table(study, color) + share_table(study, color) +
           study_tail_text(study, color);
}

std::string sharing_csv(const json& study)
{
    std::string csv = "configuration,size,bytes,repeat,readers_ns,writer_ns,readers_ratio,writer_ratio\n";
    for (const json& p : study.value("points", json::array()))
        for (const json& r : p.value("per_repeat", json::array()))
            csv += csv_row({json_member(p, "configuration"), json_member(p, "size"), json_member(p, "bytes"), json_member(r, "repeat"),
                            csv_figure(json_member(r, "readers_ns")), csv_figure(json_member(r, "writer_ns")),
                            csv_figure(json_member(r, "readers_ratio")), csv_figure(json_member(r, "writer_ratio"))});
    return csv;
}

}  // namespace survey
