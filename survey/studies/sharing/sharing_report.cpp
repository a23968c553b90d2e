// The sharing study as text and CSV, drawn from its typed result alone.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cores.h"
#include "csv.h"
#include "format.h"
#include "instrument_study.h"
#include "sharing_study.h"
#include "sharing_result.h"
#include "stats.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// Falls back to the configuration's raw name when the map has no label for it, so an unlabelled
// point can still be told from its neighbours.
std::string configuration_label(const sharing_result& r, const sharing_point_t& p)
{
    const auto label = r.configuration_labels.find(p.configuration);
    return label == r.configuration_labels.end() ? p.configuration : label->second;
}

std::string size_label(const sharing_result& r, const sharing_point_t& p)
{
    // Takes the first entry whose name matches; a point whose size is not in r.sizes shows that
    // raw name instead.
    for (const sharing_size_t& s : r.sizes)
        if (s.name == p.size)
            return s.label;
    return p.size;
}

std::string heading(const sharing_result& r, bool color)
{
    const sharing_recorded_t& settings = r.settings;
    const std::vector<int> cores = settings.run.placement ? settings.run.placement->cores : std::vector<int>{};
    const int readers = settings.readers;
    std::string line = paint("Sharing: what a writer costs readers, against readers alone", "1", color) + "\n";
    // The cores are named only when the placement holds exactly one more than there are readers,
    // because the last core is taken as the writer's. With 3 readers on cores {0, 1, 2, 3} the
    // line puts the readers on 0-2 and the writer on 3. Without a placement the list is empty and
    // the clause is left out.
    if (cores.size() == static_cast<size_t>(readers) + 1) {
        std::vector<int> reader_cores;
        for (int i = 0; i < readers; ++i)
            reader_cores.push_back(cores[static_cast<size_t>(i)]);
        line += counted(readers, "reader") + " on " + cores_phrase(reader_cores) + ", the writer on core " +
                std::to_string(cores.back()) + "; ";
    }
    return line + counted(settings.run.repeats, "repeat") + " of about " +
           decimals_text(settings.run.target_ms, 0) +
           " ms per thread, median [min, max] in ns per byte; slowest reader: the median over repeats of each run's slowest reader\n";
}

std::string spread_text(const std::optional<spread_t>& s, int decimals)
{
    // A spread that is absent prints as a dash, which keeps it apart from a measured zero.
    return s ? summary_text(*s, decimals) : "-";
}

std::string points_table(const sharing_result& r, bool color)
{
    // Ten cells per row, matched by the ten letters of the alignment string below, so a new column
    // has to be added to the header, the rows and the alignment together. The last header is blank
    // because its cells hold only the unstable mark.
    std::vector<std::vector<std::string>> rows = {
        {"configuration", "size", "bytes", "sweeps", "readers", "slowest reader", "x control", "writer", "x alone", ""}};
    for (const sharing_point_t& p : r.points) {
        // Empty both when the point has no slowest-reader spread and when that spread has no
        // median of its own.
        const std::optional<double> slowest = p.slowest_reader_ns ? p.slowest_reader_ns->median : std::nullopt;
        rows.push_back({configuration_label(r, p), size_label(r, p), size_text(static_cast<uint64_t>(p.bytes)),
                        decimals_text(static_cast<double>(p.sweeps), 0), spread_text(p.readers_ns, 3),
                        number_text(slowest, 3), number_text(p.readers_ratio, 2), spread_text(p.writer_ns, 3),
                        number_text(p.writer_ratio, 2), p.unstable ? "unstable" : ""});
    }
    // A header over no rows says nothing the tail does not say better.
    return rows.size() > 1 ? "\n" + table_text(rows, "llrrrrrrrl", color) : "";
}

// What a group of readers shares with the writer, in the report's words.
std::string share_label(const std::string& share)
{
    // Any name but "bytes" and "line" reads as "apart", so "none" and a name not known here come
    // out alike.
    return share == "bytes" ? "on the writer's bytes" : share == "line" ? "on its line, no byte" : "apart";
}

// Readers that stand differently to the writer in one configuration, each group on its own.
std::string share_table(const sharing_result& r, bool color)
{
    std::vector<std::vector<std::string>> rows = {{"configuration", "size", "readers", "ns per byte", "x control"}};
    for (const sharing_point_t& p : r.points) {
        // With fewer than two groups there is no split to show beyond the readers' column of the
        // points table. reader_rows applies the same threshold, so a change to it belongs in both
        // places.
        if (p.readers_by_share.size() < 2)
            continue;
        // The fixed list sets the order, closest sharing first, and passes over groups under any
        // other name; reader_rows walks the whole map instead.
        for (const char* share : {"bytes", "line", "none"})
            if (const auto s = p.readers_by_share.find(share); s != p.readers_by_share.end())
                rows.push_back({configuration_label(r, p), size_label(r, p), share_label(share),
                                summary_text(s->second.ns, 3), number_text(s->second.ratio, 2)});
    }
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
        // Operations per second become millions per second, as the column header says: 2.5e8 is
        // shown as 250.
        const auto mops = [](double ops) { return short_number(ops / 1e6); };
        rows.push_back({std::to_string(p.threads), p.placement, p.operation, p.layout, format_core_list(p.cores),
                        summary_text(p.ns_per_op, 2), summary_text(p.slowest_ns, 2),
                        summary_text(p.throughput_ops, mops), p.factor ? summary_text(*p.factor, 1) : "-",
                        p.unstable ? "unstable" : ""});
    }
    // With only the header row, the title and the legend are dropped too, so a study without
    // counters shows no trace of them.
    if (rows.size() == 1)
        return "";
    return "\n" + paint("Per-thread counters: each thread updates its own word (one_word: all the same one)", "1", color) +
           "\nmedian [min, max] over the runs; ns/op of the median and of the slowest thread\n" +
           table_text(rows, "rllllrrrrl", color);
}

// The CSV's columns: a reading point's key, one repeat's figures, and the point's figures as the
// text gives them (a group of readers by what it shares has a row of its own, its figures in the
// readers' columns); with counters, their columns follow, empty in the readers' rows.
const char* const reader_columns =
    "configuration,configuration_label,size,size_label,bytes,repeat,readers_ns_per_byte,writer_ns_per_byte,"
    "readers_ratio,writer_ratio,sweeps,readers_share,readers_share_label,point_readers_ns_per_byte_median,"
    "point_readers_ns_per_byte_min,point_readers_ns_per_byte_max,point_slowest_reader_ns_per_byte_median,"
    "point_slowest_reader_ns_per_byte_min,point_slowest_reader_ns_per_byte_max,point_readers_ratio,"
    "point_writer_ns_per_byte_median,point_writer_ns_per_byte_min,point_writer_ns_per_byte_max,point_writer_ratio";
// Has to equal the number of names in reader_columns: 5 for the key, 5 for the repeat and 14 for
// the point. The compiler does not compare the two, and counter_rows pads up to this count, so a
// mismatch would shift the counter figures away from their headers.
constexpr size_t reader_column_count = 24;
const char* const counter_columns =
    "threads,placement,operation,layout,ns_per_op_median,slowest_ns_per_op,throughput_ops_per_s,cores,"
    "point_ns_per_op_median,point_ns_per_op_min,point_ns_per_op_max,point_slowest_ns_per_op_median,"
    "point_slowest_ns_per_op_min,point_slowest_ns_per_op_max,point_throughput_ops_per_s_median,"
    "point_throughput_ops_per_s_min,point_throughput_ops_per_s_max,own_line_throughput_ratio_median,"
    "own_line_throughput_ratio_min,own_line_throughput_ratio_max";
// Seven columns for the run, then thirteen for the point: its cores and four spreads of three
// fields.
constexpr size_t counter_column_count = 20;

std::vector<json> nulls(size_t n)
{
    // The parentheses matter: with braces this would be a list of two values, n and null, instead
    // of n nulls.
    return std::vector<json>(n, nullptr);
}

// Gives one row per repeat, then one per share group when there are at least two. A point with 3
// repeats and 2 groups makes 5 rows, all opening with the same five key fields.
std::string reader_rows(const sharing_result& r, const sharing_point_t& p, size_t width)
{
    const std::vector<json> key{p.configuration, label_of(r.configuration_labels, p.configuration), p.size,
                                size_label(r, p), p.bytes};
    // The order follows reader_columns from "sweeps" on. The two nulls keep the places of the
    // share name and its label, which only the group rows fill.
    std::vector<json> figures{p.sweeps, nullptr, nullptr};
    append(figures, spread_fields(p.readers_ns));
    append(figures, spread_fields(p.slowest_reader_ns));
    figures.push_back(csv_figure(json_or_null(p.readers_ratio)));
    append(figures, spread_fields(p.writer_ns));
    figures.push_back(csv_figure(json_or_null(p.writer_ratio)));
    auto row = [&](const std::vector<json>& repeat, const std::vector<json>& point) {
        std::vector<json> fields = key;
        append(fields, repeat);
        append(fields, point);
        // Fills the row up to the header's width. The subtraction is unsigned, so the fields must
        // not outnumber width; they come to at most 24, and width is 24 or 44.
        append(fields, nulls(width - fields.size()));
        return csv_row(fields);
    };
    std::string csv;
    // A point whose repeats were not kept (an older file) still has its figures.
    if (p.per_repeat.empty())
        csv += row(nulls(5), figures);
    // The point's figures are repeated on each repeat's row, so averaging a point_ column over the
    // rows weights a point by its number of repeats.
    for (const sharing_repeat_t& rep : p.per_repeat)
        csv += row({rep.repeat, csv_figure(json_or_null(rep.readers_ns)), csv_figure(json_or_null(rep.writer_ns)),
                    csv_figure(json_or_null(rep.readers_ratio)), csv_figure(json_or_null(rep.writer_ratio))},
                   figures);
    if (p.readers_by_share.size() < 2)
        return csv;
    for (const auto& [share, group] : p.readers_by_share) {
        // Laid out like figures above: the group's spread falls in the readers' columns, three
        // nulls skip the slowest reader, and the ratio lands under point_readers_ratio. The
        // writer's four columns are left to the padding in row.
        std::vector<json> point{p.sweeps, share, share_label(share)};
        append(point, spread_fields(group.ns));
        append(point, nulls(3));
        point.push_back(csv_figure(json_or_null(group.ratio)));
        csv += row(nulls(5), point);
    }
    return csv;
}

// A counters row per run, each with its point's figures as the text gives them.
std::string counter_rows(const counter_point_t& p)
{
    std::vector<json> figures{format_core_list(p.cores)};
    append(figures, spread_fields(p.ns_per_op));
    append(figures, spread_fields(p.slowest_ns));
    append(figures, spread_fields(p.throughput_ops));
    append(figures, spread_fields(p.factor));
    // A named json null, so that both arms of the conditionals below have the type json.
    const json none = nullptr;
    auto row = [&](const json& repeat, const json& median_ns, const json& slowest_ns, const json& ops) {
        // Fixed text in the first two columns marks the row as a counters row. The repeat goes in
        // the sixth column, the same one the readers' repeats use.
        std::vector<json> fields{"counters", "per-thread counters", none, none, none, repeat};
        append(fields, nulls(reader_column_count - fields.size()));
        append(fields, {p.threads, p.placement, p.operation, p.layout, median_ns, slowest_ns, ops});
        append(fields, figures);
        return csv_row(fields);
    };
    if (p.runs.empty())
        return row(none, none, none, none);
    std::string csv;
    // The run's figures are taken over its threads: at 4, 5 and 9 ns per operation the median is 5
    // and the slowest 9.
    for (const counter_run_t& run : p.runs) {
        std::vector<double> ns;
        for (const counter_thread_t& t : run.threads)
            ns.push_back(t.ns_per_op);
        // A run with no thread records leaves both fields empty; the check must come first, since
        // max_element on an empty range gives an iterator that may not be dereferenced.
        csv += row(run.repeat, csv_figure(ns.empty() ? none : json(median(ns))),
                   csv_figure(ns.empty() ? none : json(*std::max_element(ns.begin(), ns.end()))),
                   csv_figure(run.throughput_ops));
    }
    return csv;
}

}  // namespace

std::string sharing_text(const sharing_result& r, bool color)
{
    // The three tables each open with their own newline and are empty without rows, so they are
    // joined with no separators.
    return heading(r, color) + points_table(r, color) + share_table(r, color) + counters_table(r, color) +
           study_tail_text(r.common, r.instrument, color);
}

std::string sharing_csv(const sharing_result& result)
{
    const bool counters = !result.counters.empty();
    std::string csv = std::string(reader_columns) + (counters ? std::string(",") + counter_columns : "") + "\n";
    // Reader rows are padded to 44 fields when counters follow and stay at 24 otherwise, which
    // keeps every row as long as the header.
    const size_t width = reader_column_count + (counters ? counter_column_count : 0);
    for (const sharing_point_t& p : result.points)
        csv += reader_rows(result, p, width);
    for (const counter_point_t& p : result.counters)
        csv += counter_rows(p);
    return csv;
}

}  // namespace survey
