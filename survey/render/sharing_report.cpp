// The sharing study as text and CSV, drawn from its typed result alone.
#include <algorithm>
#include <string>
#include <vector>

#include "cores.h"
#include "csv.h"
#include "format.h"
#include "instrument_study.h"
#include "report.h"
#include "sharing_result.h"
#include "stats.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// A configuration the result holds no label for is shown under its own key, so its row still says
// which one it is.
std::string configuration_label(const sharing_result& r, const sharing_point_t& p)
{
    const auto label = r.configuration_labels.find(p.configuration);
    return label == r.configuration_labels.end() ? p.configuration : label->second;
}

// Searches the sizes in order and takes the first whose name matches; a size not listed there is
// shown by the name the point carries.
std::string size_label(const sharing_result& r, const sharing_point_t& p)
{
    for (const sharing_size_t& s : r.sizes)
        if (s.name == p.size)
            return s.label;
    return p.size;
}

// The title line, then one on how the figures were taken, which names the cores only when the
// saved settings account for each thread.
std::string heading(const sharing_result& r, bool color)
{
    const json& settings = r.common.settings;
    // The defaults stand in for missing keys only: with no placement and no reader count, the core
    // list is empty and readers is 0, so the test below compares 0 with 1 and the clause on cores
    // is left out.
    const json cores = settings.value("placement", json::object()).value("cores", json::array());
    const int readers = settings.value("readers", 0);
    std::string line = paint("Sharing: what a writer costs readers, against readers alone", "1", color) + "\n";
    // The list must hold one core per reader and one more, since the readers are taken from its
    // front and the writer from its end: 3 readers on [2, 4, 6, 8] read on 2, 4 and 6, and the
    // writer is on 8.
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

// A spread that is absent and one with no figure in it both come out as "-".
std::string spread_text(const std::optional<spread_t>& s, int decimals)
{
    return s ? summary_text(*s, decimals) : "-";
}

// One row per point, in the result's order. The letters passed to table_text stand for these ten
// columns in turn, so a column added here needs its letter at the same position. The last column
// has no title and holds only the unstable mark.
std::string points_table(const sharing_result& r, bool color)
{
    std::vector<std::vector<std::string>> rows = {
        {"configuration", "size", "bytes", "sweeps", "readers", "slowest reader", "x control", "writer", "x alone", ""}};
    for (const sharing_point_t& p : r.points) {
        // The slowest reader may be missing as a whole or lack just its median; both end as
        // nullopt, which number_text prints as "-".
        const std::optional<double> slowest = p.slowest_reader_ns ? p.slowest_reader_ns->median : std::nullopt;
        rows.push_back({configuration_label(r, p), size_label(r, p), size_text(static_cast<uint64_t>(p.bytes)),
                        decimals_text(static_cast<double>(p.sweeps), 0), spread_text(p.readers_ns, 3),
                        number_text(slowest, 3), number_text(p.readers_ratio, 2), spread_text(p.writer_ns, 3),
                        number_text(p.writer_ratio, 2), p.unstable ? "unstable" : ""});
    }
    // A header over no rows says nothing the tail does not say better.
    return rows.size() > 1 ? "\n" + table_text(rows, "llrrrrrrrl", color) : "";
}

// Readers that stand differently to the writer in one configuration, each group on its own.
std::string share_table(const sharing_result& r, bool color)
{
    std::vector<std::vector<std::string>> rows = {{"configuration", "size", "readers", "ns per byte", "x control"}};
    for (const sharing_point_t& p : r.points) {
        // A single group leaves nothing to compare, so the point gets no row here.
        if (p.readers_by_share.size() < 2)
            continue;
        // A fixed order, from the closest sharing to none, whatever order the map keeps; a group
        // the point lacks is passed over. The comparisons below wrap share in std::string because
        // == on two char pointers would compare addresses, not text.
        for (const char* share : {"bytes", "line", "none"})
            if (const auto s = p.readers_by_share.find(share); s != p.readers_by_share.end())
                rows.push_back({configuration_label(r, p), size_label(r, p),
                                share == std::string("bytes")  ? "on the writer's bytes"
                                : share == std::string("line") ? "on its line, no byte"
                                                               : "apart",
                                summary_text(s->second.ns, 3), number_text(s->second.ratio, 2)});
    }
    // Only the header is there, so the title is dropped along with the table.
    if (rows.size() == 1)
        return "";
    return "\n" + paint("Readers by what they share with the writer", "1", color) + "\n" + table_text(rows, "lllrr", color);
}

// The per-thread counters: a row per point, in the order measured.
std::string counters_table(const sharing_result& r, bool color)
{
    std::vector<std::vector<std::string>> rows = {{"threads", "placement", "operation", "layout", "cores", "ns/op",
                                                   "slowest ns/op", "Mop/s in all", "x own_line", ""}};
    for (const counter_point_t& p : r.counters) {
        // Scaling inside the formatter leaves the stored spread as it is and applies to median,
        // min and max alike: 250000000 reaches short_number as 250.
        const auto mops = [](double ops) { return short_number(ops / 1e6); };
        rows.push_back({std::to_string(p.threads), p.placement, p.operation, p.layout, format_core_list(p.cores),
                        summary_text(p.ns_per_op, 2), summary_text(p.slowest_ns, 2),
                        summary_text(p.throughput_ops, mops), p.factor ? summary_text(*p.factor, 1) : "-",
                        p.unstable ? "unstable" : ""});
    }
    if (rows.size() == 1)
        return "";
    return "\n" + paint("Per-thread counters: each thread updates its own word (one_word: all the same one)", "1", color) +
           "\nmedian [min, max] over the runs; ns/op of the median and of the slowest thread\n" +
           table_text(rows, "rllllrrrrl", color);
}

// With counters, the CSV gains their columns, empty in the readers' rows, and a row for each of
// their runs: configuration "counters", the thread count, placement, operation and layout, the
// median and the slowest thread's ns per operation and the throughput. Without, it stays as it was.
std::string with_counters_csv(const std::string& base, const sharing_result& r)
{
    if (r.counters.empty())
        return base;
    std::string csv;
    // Copies base line by line and lengthens each line. Only the header starts at offset 0, so it
    // gets the seven new names and every later line seven commas, which keeps all lines at fifteen
    // columns. Text after the last newline would not be copied, so base must end with one.
    for (size_t at = 0, end; (end = base.find('\n', at)) != std::string::npos; at = end + 1)
        csv += base.substr(at, end - at) + (at == 0 ? ",threads,placement,operation,layout,ns_per_op,slowest_ns,throughput_ops"
                                                    : ",,,,,,,") + "\n";
    for (const counter_point_t& p : r.counters)
        for (const json& run : p.runs) {
            // The figures of one run's threads: with 2, 5 and 3 ns the row gets median 3 and
            // slowest 5. A thread without the key counts as 0. A run with no threads leaves the
            // list empty, which the tests below catch before max_element's result is dereferenced.
            std::vector<double> ns;
            for (const json& t : run.value("threads", json::array()))
                ns.push_back(t.value("ns_per_op", 0.0));
            // Typed as json so that both branches of the conditionals below have one type, and so
            // that value() hands back json, null when the run has no throughput.
            const json none = nullptr;
            // The cells must follow the widened header: eight for the readers' columns, of which
            // only the configuration and the repeat are filled, then the seven for counters.
            csv += csv_row({"counters", none, none, run.value("repeat", 0), none, none, none, none, p.threads,
                            p.placement, p.operation, p.layout, csv_figure(ns.empty() ? none : json(median(ns))),
                            csv_figure(ns.empty() ? none : json(*std::max_element(ns.begin(), ns.end()))),
                            csv_figure(run.value("throughput_ops", none))});
        }
    return csv;
}

}  // namespace

// Reads the study once and joins the parts without separators: each table brings its own leading
// blank line and is empty when it has no rows.
std::string sharing_text(const json& study, bool color)
{
    const sharing_result r = sharing_from_partial_json(study);
    return heading(r, color) + points_table(r, color) + share_table(r, color) + counters_table(r, color) +
           study_tail_text(r.common, r.instrument, color);
}

// One row per repeat of each point, not per point, so a point without repeats leaves no row; the
// medians of the text report are not written.
std::string sharing_csv(const json& study)
{
    const sharing_result result = sharing_from_partial_json(study);
    // These eight names fix the order of the cells below and the number of leading cells in the
    // rows that with_counters_csv adds.
    std::string csv = "configuration,size,bytes,repeat,readers_ns,writer_ns,readers_ratio,writer_ratio\n";
    for (const sharing_point_t& p : result.points)
        for (const sharing_repeat_t& r : p.per_repeat)
            csv += csv_row({p.configuration, p.size, p.bytes, r.repeat, csv_figure(json_or_null(r.readers_ns)),
                            csv_figure(json_or_null(r.writer_ns)), csv_figure(json_or_null(r.readers_ratio)),
                            csv_figure(json_or_null(r.writer_ratio))});
    // Comes last because the header and the rows already written have to be widened when there are
    // counters.
    return with_counters_csv(csv, result);
}

}  // namespace survey
