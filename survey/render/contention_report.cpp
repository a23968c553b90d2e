// The contention study as text and CSV, from its JSON alone.
#include <algorithm>
#include <string>
#include <vector>

#include "contention_result.h"
#include "csv.h"
#include "format.h"
#include "instrument_study.h"
#include "partial_json.h"
#include "report.h"
#include "study_json.h"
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
    // Rounds up to whole 64-byte lines: 64 bytes give (64 + 63) / 64 = 1 line, 65 bytes give 2.
    return std::to_string(size) + " bytes (-m " + std::to_string(size) + "): " + std::to_string((size + 63) / 64) +
           " cache lines";
}

// The cells of one kernel in one row: ns/op median [min, max], fairness, throughput in Mop/s.
struct cells_t {
    std::string ns, fairness, throughput;
    bool unstable = false;
    bool failed = false;
};

// A point that is missing failed, unless a stop came before it was measured.
cells_t cells_of(const json* p, bool stopped_first)
{
    // Must come before the plain null test, which would report a point the stop left out as
    // failed. Both flags stay false, so the cell is printed without colour.
    if (p == nullptr && stopped_first)
        return {"not measured", "", "", false, false};
    if (p == nullptr)
        return {"failed", "", "", false, true};
    cells_t c;
    // The point must hold ns_per_op, fairness and throughput_ops, since indexing const JSON by a
    // missing key is undefined; only the unstable flag may be absent.
    c.ns = summary_text((*p)["ns_per_op"], short_number);
    c.unstable = p->value("unstable", false);
    // The mark becomes part of the cell text here, so the width pass in size_table leaves room for
    // it.
    if (c.unstable)
        c.ns += " *";
    c.fairness = short_number((*p)["fairness"]["median"].get<double>());
    // Operations per second to millions: 250000000 prints as 250.
    c.throughput = short_number((*p)["throughput_ops"]["median"].get<double>() / 1e6);
    return c;
}

// Works in two passes, because a column's width depends on all its rows: first every cell is made
// as plain text, then the widths are taken and the lines are put together.
std::string size_table(const json& study, int size, bool color)
{
    const json& kernels = study["kernels"];
    const json& points = study["points"];
    const json not_measured = study.value("not_measured", json::array());
    const int max_writers = study["settings"]["max_writers"];
    std::vector<std::vector<cells_t>> rows;  // [writers - 1][kernel]
    // Every writer count gets a row and every kernel a cell in it, even where the point is
    // missing, so rows[n][k] below is valid for all n and k.
    for (int n = 1; n <= max_writers; ++n) {
        rows.emplace_back();
        for (const json& k : kernels) {
            const std::string name = k["name"];
            // Kernel, size and writers, as in "atomic_add_line/1/4"; it has to match the spelling
            // used in the not_measured list, or a stopped point shows as failed.
            const std::string key = name + "/" + std::to_string(size) + "/" + std::to_string(n);
            rows.back().push_back(cells_of(find_contention_point(points, name, size, n), listed(not_measured, key)));
        }
    }
    // Widths per kernel: ns column, fairness, throughput; the kernel's label spans all three.
    std::vector<size_t> ns_w, fair_w, tput_w;
    for (size_t k = 0; k < kernels.size(); ++k) {
        size_t a = std::string(range_heading).size(), b = std::string("fair").size(), c = std::string("Mop/s").size();
        for (const auto& row : rows) {
            a = std::max(a, row[k].ns.size());
            b = std::max(b, row[k].fairness.size());
            c = std::max(c, row[k].throughput.size());
        }
        const std::string label = kernels[k].value("label", kernels[k].value("name", ""));
        // The 4 is the two gaps of two spaces between the three columns. A label that is wider
        // than the group widens the ns column: with widths 16, 4 and 5 and a label of 40, a
        // becomes 40 - 5 - 4 - 4 = 27, and 27 + 4 + 5 + 4 = 40. The test also keeps the unsigned
        // subtraction from wrapping.
        if (label.size() > a + b + c + 4)
            a = label.size() - b - c - 4;
        ns_w.push_back(a);
        fair_w.push_back(b);
        tput_w.push_back(c);
    }
    std::string text = paint("Area of " + size_title(size), bold, color) + "\n";
    std::string head1 = align_left("", 8), head2 = align_left("writers", 8);
    for (size_t k = 0; k < kernels.size(); ++k) {
        const std::string label = kernels[k].value("label", kernels[k].value("name", ""));
        head1 += "  " + align_left(label, ns_w[k] + fair_w[k] + tput_w[k] + 4);
        head2 += "  " + align_left(range_heading, ns_w[k]) + "  " + align_left("fair", fair_w[k]) + "  " +
                 align_left("Mop/s", tput_w[k]);
    }
    text += paint(trim_end(head1), bold, color) + "\n" + paint(trim_end(head2), bold, color) + "\n";
    for (size_t n = 0; n < rows.size(); ++n) {
        std::string line = align_left(std::to_string(n + 1), 8);
        for (size_t k = 0; k < kernels.size(); ++k) {
            const cells_t& c = rows[n][k];
            const char* colour = c.failed ? red : c.unstable ? yellow : nullptr;
            // Padded before it is painted, since the colour codes add characters that take no room
            // on the screen and would upset the alignment.
            std::string ns = align_left(c.ns, ns_w[k]);
            line += "  " + (colour ? paint(ns, colour, color) : ns) + "  " + align_left(c.fairness, fair_w[k]) + "  " +
                    align_left(c.throughput, tput_w[k]);
        }
        // A failed or unmeasured last cell has empty fairness and throughput, which would leave
        // only padding at the end of the line.
        text += trim_end(line) + "\n";
    }
    return text;
}

// The study with its unstable flags folded into one: the tables mark each of them already.
json with_unstable_counted(const json& study)
{
    json copy = study;
    json flags = json::array();
    int unstable = 0;
    for (const json& f : study.value("flags", json::array())) {
        if (f.value("kind", "") == "unstable")
            ++unstable;
        else
            flags.push_back(f);
    }
    // The folded flag goes after the others, which keep their order; with no unstable point none
    // is added.
    if (unstable > 0)
        flags.push_back(flag_json("unstable", unstable_phrase(unstable) + " (marked * above)"));
    copy["flags"] = flags;
    return copy;
}

}  // namespace

std::string contention_text(const json& study, bool color)
{
    const json& settings = study["settings"];
    std::string text = paint("Contention: what one contended operation costs as writers are added", bold, color) + "\n";
    text += "ns/op: median over threads, median [min, max] over " + counted(settings.value("repeats", 0), "repeat") +
            " of about " + short_number(settings.value("target_ms", 0.0)) +
            " ms per thread (* spread over 10%); fair: slowest thread over fastest; Mop/s: all writers together\n";
    // Tables of nothing but "not measured" would only hide the tail.
    const size_t missing = study.value("not_measured", json::array()).size();
    // Skipped when the unmeasured points are at least as many as the runs: 12 of 12 prints no
    // table, 11 of 12 prints them all.
    if (missing == 0 || missing < study.value("runs", json::array()).size())
        for (const json& size : study["sizes"])
            text += "\n" + size_table(study, size, color);
    // The tables show which points a stop left out; the tail only counts them.
    return text + study_tail_text(with_unstable_counted(study), color, false);
}

// One row per repeat of each point. A configuration without a point, or a point without
// per_repeat, adds no row, so a study with no points gives the heading alone.
std::string contention_csv(const json& study)
{
    std::string csv = "kernel,size,writers,repeat,ns_per_op_median,fairness,throughput_ops\n";
    for (const json& p : study["points"])
        for (const json& r : p.value("per_repeat", json::array()))
            csv += csv_row({p["kernel"], p["size"], p["writers"], r["repeat"], csv_figure(r["ns_per_op"]),
                            csv_figure(r["fairness"]), csv_figure(r["throughput_ops"])});
    return csv;
}

}  // namespace survey
