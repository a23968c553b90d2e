// The contention study as text and CSV, drawn from its typed result alone.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "contention_result.h"
#include "csv.h"
#include "format.h"
#include "instrument_study.h"
#include "contention_study.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// ANSI colour codes (paint).
const char* bold = "1";
const char* red = "31";
const char* yellow = "33";

const char* range_heading = "ns/op [min, max]";

std::string size_title(int size)
{
    if (size == 1)
        return "one byte (-m 1): every operation on one cache line";
    return std::to_string(size) + " bytes (-m " + std::to_string(size) + "): " + std::to_string((size + 63) / 64) +
           " cache lines";
}

std::string optional_median(const std::optional<spread_t>& s, const std::function<std::string(double)>& format)
{
    return s && s->median ? format(*s->median) : "-";
}

std::string median_text(const spread_t& s, double scale)
{
    return s.median ? short_number(*s.median * scale) : "-";
}

// One figure of a point, as the text's table and the CSV both give it: the table's column head and
// cell (no head: not in the table), and the CSV's columns of it, named, beside each repeat's row
// (none: the CSV has it per repeat). A figure added here reaches both.
struct point_column_t {
    std::string head;
    std::function<std::string(const contention_point_t&)> cell;
    std::vector<std::string> csv_names = {};
    std::function<std::vector<json>(const contention_point_t&)> csv_fields = nullptr;
};

const std::vector<point_column_t>& point_columns()
{
    static const std::vector<point_column_t> columns = {
        {range_heading,
         [](const contention_point_t& p) { return summary_text(p.ns_per_op, short_number) + (p.unstable ? " *" : ""); },
         {"point_ns_per_op_median", "point_ns_per_op_min", "point_ns_per_op_max"},
         [](const contention_point_t& p) {
             return std::vector<json>{csv_figure(json_or_null(p.ns_per_op.median)), csv_figure(json_or_null(p.ns_per_op.min)),
                                      csv_figure(json_or_null(p.ns_per_op.max))};
         }},
        {"slowest", [](const contention_point_t& p) { return optional_median(p.slowest_ns, short_number); }},
        {"fair", [](const contention_point_t& p) { return median_text(p.fairness, 1); }},
        {"Mop/s", [](const contention_point_t& p) { return median_text(p.throughput_ops, 1e-6); }},
        {"all ran",
         [](const contention_point_t& p) {
             return optional_median(p.all_running, [](double v) { return decimals_text(100 * v, 0) + "%"; });
         }},
    };
    return columns;
}

// One figure of each repeat, a column of the CSV's row of that repeat.
struct repeat_column_t {
    std::string name;
    std::function<json(const contention_repeat_t&)> field;
};

const std::vector<repeat_column_t>& repeat_columns()
{
    static const std::vector<repeat_column_t> columns = {
        {"repeat", [](const contention_repeat_t& r) { return json(r.repeat); }},
        {"ns_per_op_median", [](const contention_repeat_t& r) { return csv_figure(r.ns_per_op); }},
        {"fairness", [](const contention_repeat_t& r) { return csv_figure(r.fairness); }},
        {"throughput_ops_per_s", [](const contention_repeat_t& r) { return csv_figure(r.throughput_ops); }},
        {"slowest_ns_per_op", [](const contention_repeat_t& r) { return csv_figure(json_or_null(r.slowest_ns)); }},
        {"all_running_share", [](const contention_repeat_t& r) { return csv_figure(json_or_null(r.all_running)); }},
    };
    return columns;
}

// The heads of the table's columns.
std::vector<std::string> column_heads()
{
    std::vector<std::string> heads;
    for (const point_column_t& c : point_columns())
        if (!c.head.empty())
            heads.push_back(c.head);
    return heads;
}

// The cells of one kernel in one row, one per column of the table.
struct cells_t {
    std::vector<std::string> cells;
    bool unstable = false;
    bool failed = false;
};

// A point that is missing failed, unless a stop came before it was measured.
cells_t cells_of(const contention_point_t* p, bool stopped_first)
{
    cells_t c;
    if (p == nullptr) {
        c.cells.assign(column_heads().size(), "");
        c.cells[0] = stopped_first ? "not measured" : "failed";
        c.failed = !stopped_first;
        return c;
    }
    c.unstable = p->unstable;
    for (const point_column_t& column : point_columns())
        if (!column.head.empty())
            c.cells.push_back(column.cell(*p));
    return c;
}

std::string size_table(const contention_result& r, int size, const std::string& placement, bool color)
{
    const std::vector<contention_kernel_t>& kernels = r.kernels;
    const std::vector<std::string>& not_measured = r.instrument.not_measured;
    const std::vector<int> counts = contention_counts(r);
    std::vector<std::vector<cells_t>> rows;  // [count][kernel]
    for (int n : counts) {
        rows.emplace_back();
        for (const contention_kernel_t& k : kernels) {
            const std::string key = contention_key(k.name, size, n, placement);
            const bool stopped = std::find(not_measured.begin(), not_measured.end(), key) != not_measured.end();
            // A count near cannot take (no group holds it) has no row there.
            const contention_point_t* p = find_contention_point(r.points, k.name, size, n, placement);
            rows.back().push_back(cells_of(p, stopped));
        }
    }
    // Widths per kernel and column; the kernel's label spans its columns.
    const std::vector<std::string> heads = column_heads();
    const size_t columns = heads.size();
    std::vector<std::vector<size_t>> widths(kernels.size());
    for (size_t k = 0; k < kernels.size(); ++k) {
        for (size_t c = 0; c < columns; ++c) {
            size_t w = heads[c].size();
            for (const auto& row : rows)
                w = std::max(w, row[k].cells[c].size());
            widths[k].push_back(w);
        }
        const std::string& label = kernels[k].label;
        size_t all = 2 * (columns - 1);
        for (size_t w : widths[k])
            all += w;
        if (label.size() > all)
            widths[k][0] += label.size() - all;
    }
    auto span = [&](size_t k) {
        size_t all = 2 * (columns - 1);
        for (size_t w : widths[k])
            all += w;
        return all;
    };
    std::string text =
        paint("Area of " + size_title(size) + (placement == "as_given" ? "" : ", writers " + placement), bold, color) + "\n";
    std::string head1 = align_left("", 8), head2 = align_left("writers", 8);
    for (size_t k = 0; k < kernels.size(); ++k) {
        head1 += "  " + align_left(kernels[k].label, span(k));
        for (size_t c = 0; c < columns; ++c)
            head2 += "  " + align_left(heads[c], widths[k][c]);
    }
    text += paint(trim_end(head1), bold, color) + "\n" + paint(trim_end(head2), bold, color) + "\n";
    for (size_t n = 0; n < rows.size(); ++n) {
        std::string line = align_left(std::to_string(counts[n]), 8);
        for (size_t k = 0; k < kernels.size(); ++k) {
            const cells_t& c = rows[n][k];
            const char* colour = c.failed ? red : c.unstable ? yellow : nullptr;
            for (size_t i = 0; i < columns; ++i) {
                std::string cell = align_left(c.cells[i], widths[k][i]);
                line += "  " + (i == 0 && colour ? paint(cell, colour, color) : cell);
            }
        }
        text += trim_end(line) + "\n";
    }
    return text;
}

// The common part with its unstable flags folded into one: the tables mark each of them already.
study_common_t with_unstable_counted(study_common_t c)
{
    std::vector<flag_t> flags;
    int unstable = 0;
    for (const flag_t& f : c.flags) {
        if (f.kind == flag_kind::unstable)
            ++unstable;
        else
            flags.push_back(f);
    }
    if (unstable > 0)
        flags.push_back({flag_kind::unstable, unstable_phrase(unstable) + " (marked * above)"});
    c.flags = flags;
    return c;
}

}  // namespace

std::string contention_text(const contention_result& r, bool color)
{
    const contention_recorded_t& settings = r.settings;
    std::string text = paint("Contention: what one contended operation costs as writers are added", bold, color) + "\n";
    const bool instrument = settings.method.value_or("instrument") == "instrument";
    text += std::string(instrument ? "The instrument's runs (each thread a fixed amount of work)"
                                   : "Runs of a fixed time, figures from the window in which all writers ran") +
            "; " + counted(settings.run.repeats, "repeat") + " of about " +
            short_number(settings.run.target_ms) + " ms.\n" +
            "ns/op: " + (instrument ? "median over threads, median [min, max] over repeats" : "per thread, median [min, max] over threads and repeats") +
            " (* repeats spread over 10%); slowest: the slowest thread's "
            "ns/op; fair: " +
            // Files from before the fixed-time runs gave the slowest thread's time over the fastest one's.
            (settings.method ? "the slowest thread's rate over the fastest one's" : "the slowest thread's time over the fastest one's") +
            "; Mop/s: " +
            (instrument ? "the sum of the threads' own rates" : "all writers' operations over the window") +
            "; all ran: " + (instrument ? "the share of the run in which the threads' intervals overlapped"
                                        : "the share of the window in which every writer made progress") +
            "\n";
    // Tables of nothing but "not measured" would only hide the tail.
    const size_t missing = r.instrument.not_measured.size();
    if (missing == 0 || missing < r.instrument.runs.size())
        for (const std::string& placement : contention_placements(r))
            for (int size : r.sizes)
                text += "\n" + size_table(r, size, placement, color);
    // The tables show which points a stop left out; the tail only counts them.
    return text + study_tail_text(with_unstable_counted(r.common), r.instrument, color, false);
}

std::string contention_csv(const contention_result& r)
{
    // A row per repeat, and beside it the point's figure as the text gives it: the median over every
    // thread of every repeat, which the repeats' own medians cannot give back. Near and far points
    // get a column of their placement; a study of the cores as chosen has none.
    const bool placed = std::any_of(r.points.begin(), r.points.end(),
                                    [](const contention_point_t& p) { return p.placement != "as_given"; });
    std::vector<std::string> names = {"kernel", "kernel_label", "size_bytes", "writers"};
    for (const repeat_column_t& c : repeat_columns())
        names.push_back(c.name);
    for (const point_column_t& c : point_columns())
        names.insert(names.end(), c.csv_names.begin(), c.csv_names.end());
    if (placed)
        names.push_back("placement");
    std::string csv = joined(names, ",") + "\n";
    for (const contention_point_t& p : r.points) {
        std::vector<json> figures;
        for (const point_column_t& c : point_columns())
            if (c.csv_fields) {
                const std::vector<json> fields = c.csv_fields(p);
                figures.insert(figures.end(), fields.begin(), fields.end());
            }
        auto row = [&](const contention_repeat_t* rep) {
            std::vector<json> fields{p.kernel, kernel_title(r.kernels, p.kernel), p.size, p.writers};
            for (const repeat_column_t& c : repeat_columns())
                fields.push_back(rep != nullptr ? c.field(*rep) : json(nullptr));
            fields.insert(fields.end(), figures.begin(), figures.end());
            if (placed)
                fields.push_back(p.placement);
            return csv_row(fields);
        };
        // A point whose repeats were not kept (an older file) still has its figure.
        if (p.per_repeat.empty())
            csv += row(nullptr);
        for (const contention_repeat_t& rep : p.per_repeat)
            csv += row(&rep);
    }
    return csv;
}

}  // namespace survey
