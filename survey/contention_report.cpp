// The contention study as text and CSV, from its JSON alone.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "report.h"
#include "study_common.h"

using nlohmann::json;

namespace {

// ANSI colour codes (paint).
const char* bold = "1";
// Red marks failed cells and the notice of an incomplete study, yellow the unstable cells.
const char* red = "31";
const char* yellow = "33";

// Enough digits to keep the figure as measured.
std::string exact(double x)
{
    // Nine significant digits with a sign, a point and a three-digit exponent take at most 16
    // characters, so nothing is cut off.
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.9g", x);
    return buffer;
}

std::string size_title(int size)
{
    if (size == 1)
        return "one byte (-m 1): every operation on one cache line";
    // Rounds up to whole 64-byte lines: 64 bytes give 127 / 64 = 1, 100 bytes give 163 / 64 = 2.
    return std::to_string(size) + " bytes (-m " + std::to_string(size) + "): " + std::to_string((size + 63) / 64) +
           " cache lines";
}

// Linear search; the first match wins. The result points into `points`, so it holds only while the
// study lives unchanged. A point without one of the three fields gets a default that does not
// match a real kernel, size or writer count.
const json* find_point(const json& points, const std::string& kernel, int size, int n)
{
    for (const json& p : points)
        if (p.value("kernel", "") == kernel && p.value("size", 0) == size && p.value("writers", 0) == n)
            return &p;
    return nullptr;
}

// The cells of one kernel in one row: ns/op median [min-max], fairness, throughput in Mop/s.
struct cells_t {
    std::string ns, fairness, throughput;
    bool unstable = false;
    bool failed = false;
};

cells_t cells_of(const json* p)
{
    // A combination without a point is shown as failed, so a gap in the data stays visible in the
    // table.
    if (p == nullptr)
        return {"failed", "", "", false, true};
    cells_t c;
    // The const operator[] does not check for a missing key, so a point must carry ns_per_op,
    // fairness and throughput_ops; only `unstable` may be left out.
    c.ns = summary_text((*p)["ns_per_op"], short_number);
    c.unstable = p->value("unstable", false);
    if (c.unstable)
        c.ns += " *";
    c.fairness = short_number((*p)["fairness"]["median"].get<double>());
    // From operations per second to millions of them: 25000000 becomes 25.
    c.throughput = short_number((*p)["throughput_ops"]["median"].get<double>() / 1e6);
    return c;
}

// Works in two passes, because the column widths depend on every cell: first all cells are built
// as plain text, then the widths are taken and the lines put together.
std::string size_table(const json& study, int size, bool color)
{
    const json& kernels = study["kernels"];
    const json& points = study["points"];
    const int max_writers = study["settings"]["max_writers"];
    std::vector<std::vector<cells_t>> rows;  // [writers - 1][kernel]
    // Runs over every writer count up to the maximum, not over the points found, so that row n - 1
    // is always n writers.
    for (int n = 1; n <= max_writers; ++n) {
        rows.emplace_back();
        for (const json& k : kernels)
            rows.back().push_back(cells_of(find_point(points, k["name"], size, n)));
    }
    // Widths per kernel: ns column, fairness, throughput; the kernel's label spans all three.
    std::vector<size_t> ns_w, fair_w, tput_w;
    for (size_t k = 0; k < kernels.size(); ++k) {
        size_t a = std::string("ns/op [min-max]").size(), b = std::string("fair").size(),
               c = std::string("Mop/s").size();
        for (const auto& row : rows) {
            a = std::max(a, row[k].ns.size());
            b = std::max(b, row[k].fairness.size());
            c = std::max(c, row[k].throughput.size());
        }
        const std::string label = kernels[k].value("label", kernels[k].value("name", ""));
        // The 4 is the two gaps of two spaces between the three columns. A longer label widens the
        // ns column alone: with widths 15, 4 and 5 (28 in all) a label of 40 makes it 40 - 4 - 5 -
        // 4 = 27.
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
        head2 += "  " + align_left("ns/op [min-max]", ns_w[k]) + "  " + align_left("fair", fair_w[k]) + "  " +
                 align_left("Mop/s", tput_w[k]);
    }
    text += paint(trim_end(head1), bold, color) + "\n" + paint(trim_end(head2), bold, color) + "\n";
    for (size_t n = 0; n < rows.size(); ++n) {
        std::string line = align_left(std::to_string(n + 1), 8);
        for (size_t k = 0; k < kernels.size(); ++k) {
            const cells_t& c = rows[n][k];
            // Failure goes before instability; a null colour leaves the cell unpainted.
            const char* colour = c.failed ? red : c.unstable ? yellow : nullptr;
            // Padded before it is painted, so that the escape codes do not count towards the
            // column width.
            std::string ns = align_left(c.ns, ns_w[k]);
            line += "  " + (colour ? paint(ns, colour, color) : ns) + "  " + align_left(c.fairness, fair_w[k]) + "  " +
                    align_left(c.throughput, tput_w[k]);
        }
        text += trim_end(line) + "\n";
    }
    return text;
}

}  // namespace

std::string contention_text(const json& study, bool color)
{
    const json& settings = study["settings"];
    std::string text = paint("Contention: what one contended operation costs as writers are added", bold, color) + "\n";
    text += "ns/op: median over threads, median [min-max] over " + counted(settings.value("repeats", 0), "repeat") +
            " of about " + short_number(settings.value("target_ms", 0.0)) +
            " ms per thread (* spread over 10%); fair: slowest thread over fastest; Mop/s: all writers together\n";
    // A study that does not say whether it is complete is taken as complete.
    if (!study.value("complete", true))
        text += paint("INCOMPLETE: stopped before every run was done; what was measured is kept.", red, color) + "\n";
    for (const json& size : study["sizes"])
        text += "\n" + size_table(study, size, color);

    std::vector<std::string> failures, flags, findings;
    // value() returns a copy, which the range-for keeps alive for the whole loop; a study without
    // the key gives an empty list.
    for (const json& f : study.value("failures", json::array()))
        failures.push_back(failure_line(f));
    // Unstable configurations are marked in the tables; here they are only counted.
    int unstable = 0;
    for (const json& f : study.value("flags", json::array())) {
        if (f.value("kind", "") == "unstable")
            ++unstable;
        else
            flags.push_back("[" + f.value("kind", "") + "] " + f.value("text", ""));
    }
    if (unstable > 0)
        flags.push_back("[unstable] " + unstable_phrase(unstable) + " (marked * above)");
    for (const json& f : study.value("findings", json::array()))
        findings.push_back("- " + f.get<std::string>());
    text += list_section("Runs that did not succeed", failures, color) + list_section("Flags", flags, color) +
            list_section("Findings", findings, color);
    text += "\n" + study.value("summary", "") + "\n";
    return text;
}

// Writes one row per repeat, not per point; a point without per_repeat adds none. The figures go
// through exact(), as the tables' short form would lose digits.
std::string contention_csv(const json& study)
{
    // The names must stay in the order of the fields given to csv_row below.
    std::string csv = "kernel,size,writers,repeat,ns_per_op_median,fairness,throughput_ops\n";
    for (const json& p : study["points"])
        for (const json& r : p.value("per_repeat", json::array()))
            csv += csv_row({p["kernel"], p["size"], p["writers"], r["repeat"], exact(r["ns_per_op"]), exact(r["fairness"]),
                            exact(r["throughput_ops"])});
    return csv;
}
