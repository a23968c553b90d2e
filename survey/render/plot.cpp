#include "plot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "files.h"
#include "contention_result.h"
#include "csv.h"
#include "format.h"
#include "hooks_result.h"
#include "json_input.h"
#include "pairs_result.h"
#include "partial_json.h"
#include "process.h"
#include "registry.h"
#include "runner.h"
#include "sharing_result.h"
#include "survey_error.h"

namespace survey {

using nlohmann::json;

namespace {

// The most cells along each side of the core-pair map; larger maps are drawn in cells of pairs.
constexpr size_t max_cells_per_side = 256;

// How long one gnuplot run may take. A plot of a few hundred points draws in well under a second.
constexpr double gnuplot_limit_s = 15;

// The text at j[key] (a number as written), "" for anything else: a document may be partial.
std::string text_at(const nlohmann::json& j, const char* key)
{
    const nlohmann::json& v = json_member(j, key);
    if (v.is_string())
        return v.get<std::string>();
    return v.is_number() ? v.dump() : "";
}

// ---- Text for gnuplot

// Text as a gnuplot string literal that reads back as itself (json_input.h: gnuplot_string).
std::string gp_quote(const std::string& text)
{
    return gnuplot_string(text);
}

// A comment line of a data file: a line break in the text would start a line of data.
std::string comment(const std::string& text)
{
    std::string line = "# ";
    for (char c : text)
        line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    return line + "\n";
}

std::string gp_number(double v)
{
    if (!std::isfinite(v))
        return "NaN";
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// A size from the document, which may be anything: size_text for a whole number of bytes.
std::string area_text(double bytes)
{
    if (bytes >= 0 && bytes < 1e18 && std::floor(bytes) == bytes)
        return size_text(static_cast<uint64_t>(bytes));
    return gp_number(bytes) + " bytes";
}

// "title: machine", or the title alone when the document names no processor.
std::string with_machine(const std::string& title, const std::string& machine)
{
    return machine.empty() ? title : title + ": " + machine;
}


// The frame every script shares: the same drawing once as SVG and once as PNG, all text plain
// (no enhanced-text markup), so that it works when run by hand from the plot's folder.
std::string script_frame(const std::string& name, const std::string& what, int width, int height,
                         const std::string& body)
{
    std::ostringstream s;
    s << "# " << what << "\n"
      << "# Data: " << name << ".dat. Draw again from this folder with: gnuplot " << name << ".gp\n"
      << "do for [format in 'svg png'] {\n"
      << "    if (format eq 'svg') {\n"
      << "        set terminal svg size " << width << "," << height << " font 'sans,12' noenhanced\n"
      << "    } else {\n"
      << "        if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
      << "            set terminal pngcairo size " << width << "," << height << " font 'sans,10' noenhanced\n"
      << "        } else {\n"
      << "            set terminal png size " << width << "," << height << " noenhanced\n"
      << "        }\n"
      << "    }\n"
      << "    set output '" << name << ".' . format\n"
      << body << "    set output\n"
      << "}\n";
    return s.str();
}

// ---- The core-pair map

// What the order of the cores along the axes follows.
std::string order_label(grouping_t grouping)
{
    switch (grouping) {
    case grouping_t::incomplete: return "core (the matrix is incomplete: no groups inferred)";
    case grouping_t::inconsistent: return "core (no consistent groups: cores that near pairs join side by side)";
    case grouping_t::groups: return "core (in order of the groups found)";
    case grouping_t::none: break;
    }
    return "core";
}

// NaN for a pair not measured, or beyond the rows the matrix has.
double matrix_value(const ns_matrix_t& matrix, size_t row, size_t column)
{
    const std::optional<double> v = row < matrix.size() && column < matrix[row].size() ? matrix[row][column] : std::nullopt;
    return v.value_or(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

drawing_t pairs_drawing(const pairs_result& pairs, const std::string& machine)
{
    drawing_t d{"pairs", "", "", ""};
    const pairs_matrix_t matrix = pairs.matrix.value_or(pairs_matrix_t{});
    const std::vector<int>& cores = matrix.cores;
    // Each pair's figure, the one the text report shows and the groups are read from; a document
    // written before figure_ns shows the fastest sample over all repeats, as its text report did.
    const bool figures = !matrix.figure_ns.empty();
    const ns_matrix_t& shown = figures ? matrix.figure_ns : fastest_matrix(matrix);
    const pairs_layout_t layout = pairs_layout_of(pairs);
    const std::vector<int>& order = layout.order;
    const size_t n = order.size();
    std::unordered_map<int, size_t> row_of_core;
    for (size_t i = 0; i < cores.size(); ++i)
        row_of_core.emplace(cores[i], i);
    std::vector<size_t> index(n);
    for (size_t i = 0; i < n; ++i) {
        const auto it = row_of_core.find(order[i]);
        index[i] = it == row_of_core.end() ? cores.size() : it->second;
    }

    // A large map is drawn in cells of step_cells by step_cells pairs, each their mean: a pixel
    // per pair would make a data file and a picture of hundreds of MB that gnuplot takes minutes
    // over, and the picture has fewer pixels than that anyway.
    const size_t step_cells = std::max<size_t>(1, (n + max_cells_per_side - 1) / max_cells_per_side);
    const size_t cells = (n + step_cells - 1) / step_cells;
    auto cell_mean = [&](const ns_matrix_t& m, size_t ci, size_t cj) {
        double sum = 0;
        size_t count = 0;
        for (size_t i = ci * step_cells; i < std::min(n, (ci + 1) * step_cells); ++i)
            for (size_t j = cj * step_cells; j < std::min(n, (cj + 1) * step_cells); ++j)
                if (const double v = matrix_value(m, index[i], index[j]); std::isfinite(v)) {
                    sum += v;
                    ++count;
                }
        return count > 0 ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
    };
    std::vector<double> figure(cells * cells), median(cells * cells);
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < cells; ++i)
        for (size_t j = 0; j < cells; ++j) {
            const double v = figure[i * cells + j] = cell_mean(shown, i, j);
            median[i * cells + j] = cell_mean(median_matrix(matrix), i, j);
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    if (!std::isfinite(lo)) {
        d.empty = "no pair was measured";
        return d;
    }

    // Labels are black on the light end of the palette and white on the dark end.
    std::ostringstream data;
    data << "# Core-pair map in group order: column, row (positions), the pair's figure in ns (its fastest\n"
         << "# sample, median over the repeats; NaN: not measured), its median sample in ns, label colour,\n"
         << "# and the cores of the column and the row.\n";
    if (step_cells > 1)
        data << "# Each line is a cell of " << step_cells << " by " << step_cells
             << " pairs at its centre, with their mean figures and the first core of each side.\n";
    const double centre = (static_cast<double>(step_cells) - 1) / 2;
    for (size_t i = 0; i < cells; ++i) {
        for (size_t j = 0; j < cells; ++j) {
            const double v = figure[i * cells + j];
            const bool dark = std::isfinite(v) && hi > lo && (v - lo) / (hi - lo) > 0.55;
            data << gp_number(static_cast<double>(i * step_cells) + centre) << " "
                 << gp_number(static_cast<double>(j * step_cells) + centre) << " " << gp_number(v) << " "
                 << gp_number(median[i * cells + j]) << " " << (dark ? "0xffffff" : "0x000000") << " "
                 << order[i * step_cells] << " " << order[j * step_cells] << "\n";
        }
        data << "\n";
    }
    d.data = data.str();

    // At most about 32 core numbers along each side, every step-th one, so that they can be read.
    const size_t step = (n + 31) / 32;
    std::string tics;
    for (size_t i = 0; i < n; i += step)
        tics += (i ? ", '" : "'") + std::to_string(order[i]) + "' " + std::to_string(i);
    const std::string mode = pairs_mode(pairs);
    const std::string title = pairs.imported
                                  ? "One-way latency between cores, imported from " +
                                        std::filesystem::path(pairs.imported->source).filename().string() +
                                        (pairs.imported->name.empty() ? "" : " (" + pairs.imported->name + ")")
                                  : "One-way latency between cores" + (mode.empty() ? "" : ", " + mode + " handoff");
    const std::string edge = gp_number(n - 0.5);
    // Many cores: smaller core numbers, upright along the bottom.
    const std::string tic_style = n > 24 ? " font ',7'" : "";
    std::ostringstream b;
    b << "    set title " << gp_quote(with_machine(title, machine)) << "\n"
      << "    set size ratio -1\n"
      << "    set xrange [-0.5:" << edge << "]\n"
      << "    set yrange [" << edge << ":-0.5]\n"
      << "    set xtics (" << tics << ") out nomirror" << tic_style << (n > 24 ? " rotate by 90 right" : "") << "\n"
      << "    set ytics (" << tics << ") out nomirror" << tic_style << "\n"
      << "    set xlabel " << gp_quote(order_label(layout.grouping)) << "\n"
      << "    set ylabel 'core'\n"
      << "    set cblabel '"
      << (pairs.imported ? "one-way ns, as imported"
                         : figures ? "one-way ns: fastest sample, median over repeats" : "one-way ns: fastest sample")
      << "'\n"
      << "    set cbrange [" << gp_number(lo) << ":" << gp_number(hi > lo ? hi : lo + 1) << "]\n"
      << "    set palette defined (0 '#fde725', 0.25 '#5ec962', 0.5 '#21918c', 0.75 '#3b528b', 1 '#440154')\n"
      << "    unset key\n"
      << "    unset arrow\n";
    // Group boundaries: a line across the whole map before each new group of each level, outer
    // levels wider (drawn last, over the inner ones); without levels, the single split's.
    std::vector<std::vector<int>> marks;
    if (pairs.groups)
        for (const pairs_level_t& level : pairs.groups->levels)
            marks.push_back(level.boundaries);
    if (marks.empty())
        marks.push_back(layout.boundaries);
    // A level of many small groups would draw a grid over the cells it is meant to frame: only
    // levels whose lines lie at least four cells apart are drawn.
    std::erase_if(marks, [n](const std::vector<int>& m) { return n > 32 && m.size() > n / 4; });
    for (size_t k = 0; k < marks.size(); ++k) {
        const std::string width = gp_number(marks.size() == 1 ? 3.0 : 1.0 + 3.0 * static_cast<double>(k) / (marks.size() - 1));
        for (int at : marks[k]) {
            const std::string x = gp_number(at - 0.5);
            b << "    set arrow from " << x << ",-0.5 to " << x << "," << edge << " nohead front lw " << width
              << " lc rgb '#d62728'\n"
              << "    set arrow from -0.5," << x << " to " << edge << "," << x << " nohead front lw " << width
              << " lc rgb '#d62728'\n";
        }
    }
    b << "    plot '" << d.name << ".dat' using 1:2:3 with image pixels";
    // The figures in the cells while they stay legible, to a tenth as in the text report.
    if (n <= 16)
        b << ", \\\n         '' using 1:2:(valid(3) ? sprintf('%.1f', $3) : ''):5 with labels tc rgb variable"
          << (n > 8 ? " font ',7'" : "");
    b << "\n    unset arrow\n";
    d.script =
        script_frame(d.name, "The core-pair map: the one-way latency of each pair of cores.", 640, 560, b.str());
    return d;
}

namespace {

// ---- Lines with min-max error bars: contention and hooks

// One line of a panel: a block of the data file (its `index`), its title, and its colour (the
// line type), which stays the same for one kernel or hook in every panel.
struct curve_t {
    int block = 0;
    std::string title;
    int colour = 1;
};

// A panel of lines drawn from columns `first`..`first + 2` (median, min, max) of each curve's block,
// each multiplied by `scale`.
struct panel_t {
    std::string title;
    std::string xlabel;
    std::string ylabel;
    int first = 2;
    double scale = 1;
    bool log_y = false;
    bool from_zero = true;  // false where a figure is negative (a hook's cost within the noise)
    double x_max = 0;
    std::vector<curve_t> curves;
};

panel_t line_panel(const std::string& title, const std::string& xlabel, const std::string& ylabel, int first,
                   double scale)
{
    panel_t p;
    p.title = title;
    p.xlabel = xlabel;
    p.ylabel = ylabel;
    p.first = first;
    p.scale = scale;
    return p;
}

// Log scale when everything is positive and spans more than a factor of 20; else linear, from
// zero unless a figure is negative.
void choose_scale(panel_t& p, std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty())
        return;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    p.log_y = *lo > 0 && *hi / *lo > 20;
    p.from_zero = !p.log_y && *lo >= 0;
}

// The one key of a whole picture, in the column at its right edge that multiplot_start leaves.
const char* const side_key = "    set key at screen 0.78, screen 0.5 left center vertical Left reverse samplen 2\n";

// `key`: this panel draws the picture's key.
std::string panel_script(const std::string& name, const panel_t& p, bool key)
{
    std::ostringstream s;
    s << "    set title " << gp_quote(p.title) << "\n"
      << "    set xlabel " << gp_quote(p.xlabel) << "\n"
      << "    set ylabel " << gp_quote(p.ylabel) << "\n"
      << (key ? side_key : "    unset key\n") << "    set grid ytics lc rgb '#dddddd'\n"
      << "    set xrange [0.5:" << gp_number(p.x_max + 0.5) << "]\n"
      << "    set " << (p.x_max <= 16 ? "xtics 1" : "xtics autofreq") << "\n"
      << "    " << (p.log_y ? "set logscale y" : "unset logscale y") << "\n"
      << "    " << (p.from_zero ? "set yrange [0:*]" : "set yrange [*:*]") << "\n";
    const std::string c0 = std::to_string(p.first), c1 = std::to_string(p.first + 1), c2 = std::to_string(p.first + 2);
    const std::string k = gp_number(p.scale);
    const std::string columns = p.scale == 1
                                    ? "1:" + c0 + ":" + c1 + ":" + c2
                                    : "1:($" + c0 + "*" + k + "):($" + c1 + "*" + k + "):($" + c2 + "*" + k + ")";
    for (size_t i = 0; i < p.curves.size(); ++i)
        s << (i ? ", \\\n         " : "    plot ") << "'" << name << ".dat' index " << p.curves[i].block << " using "
          << columns << " with yerrorlines lc " << p.curves[i].colour << " lw 2 pt 7 ps 0.7 title "
          << gp_quote(p.curves[i].title);
    s << "\n";
    return s.str();
}

// Room at the left of each panel for its tic labels and its y label, which a fraction of the
// width alone would clip in a narrow picture or with four-digit tics.
constexpr double y_label_room_px = 96;

// A grid of panels in a picture of `width` by `height` pixels, with room at the top for the title,
// at the left of each panel for its y axis and at the right for the key.
std::string multiplot_start(const std::string& title, int rows, int columns, int width, int height)
{
    const std::string room = gp_number(y_label_room_px / width);
    return "    set multiplot layout " + std::to_string(rows) + "," + std::to_string(columns) + " title " +
           gp_quote(title) + " margins " + room + ", 0.76, " + gp_number(70.0 / height) + ", " +
           gp_number(1 - 60.0 / height) + " spacing " + room + ", " + gp_number(110.0 / height) + "\n";
}

std::string multiplot_script(const std::string& name, const std::string& title, int rows, int columns, int width,
                             int height, const std::vector<panel_t>& panels)
{
    std::string s = multiplot_start(title, rows, columns, width, height);
    for (size_t i = 0; i < panels.size(); ++i)
        s += panel_script(name, panels[i], i + 1 == panels.size());
    return s + "    unset multiplot\n";
}

// The names a study lists, then those its points use, in order of first appearance.
std::vector<std::string> names_in(const std::vector<std::string>& listed, const std::vector<std::string>& used)
{
    std::vector<std::string> names;
    for (const std::vector<std::string>* from : {&listed, &used})
        for (const std::string& n : *from)
            if (!n.empty() && !std::count(names.begin(), names.end(), n))
                names.push_back(n);
    return names;
}

// A point of a line: its x (NaN where unknown), then the summaries drawn at it.
struct line_point_t {
    double x = 0;
    std::vector<spread_t> summaries;
};

double or_nan(const std::optional<double>& v)
{
    return v ? *v : std::numeric_limits<double>::quiet_NaN();
}

// Rows of a block: the x value, then median, min and max of each summary; sorted by x. Points
// without a median of the first summary are left out.
std::string block_rows(const std::vector<line_point_t>& points, std::vector<double>& firsts)
{
    std::vector<std::pair<double, std::string>> rows;
    for (const line_point_t& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(or_nan(p.summaries[0].median)))
            continue;
        std::string row = gp_number(p.x);
        for (const spread_t& s : p.summaries)
            for (const std::optional<double>& part : {s.median, s.min, s.max})
                row += " " + gp_number(or_nan(part));
        firsts.push_back(*p.summaries[0].median);
        firsts.push_back(or_nan(p.summaries[0].min));
        rows.emplace_back(p.x, row);
    }
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto& [x, row] : rows)
        text += row + "\n";
    return text;
}

}  // namespace

drawing_t contention_drawing(const contention_result& r, const std::string& machine)
{
    drawing_t d{"contention", "", "", ""};
    std::vector<std::string> listed, used;
    for (const contention_kernel_t& k : r.kernels)
        listed.push_back(k.name);
    for (const contention_point_t& p : r.points)
        used.push_back(p.kernel);
    const std::vector<std::string> kernels = names_in(listed, used);
    std::vector<int> sizes = r.sizes;
    for (const contention_point_t& p : r.points)
        if (!std::count(sizes.begin(), sizes.end(), p.size))
            sizes.push_back(p.size);
    std::vector<std::string> placements = contention_placements(r);
    for (const contention_point_t& p : r.points)
        if (!std::count(placements.begin(), placements.end(), p.placement))
            placements.push_back(p.placement);

    std::string data =
        "# One block per size and kernel: writers, ns per operation (median min max),\n"
        "# total throughput in operations per second (median min max).\n";
    std::vector<panel_t> panels;
    int block = 0;
    double x_max = 0;
    for (int size : sizes) {
        panel_t cost = line_panel("ns per operation, " + area_text(size), "writers", "ns per operation", 2, 1);
        panel_t rate =
            line_panel("total throughput, " + area_text(size), "writers", "million operations per second", 5, 1e-6);
        std::vector<double> values, rates;
        // A curve per kernel and placement: near and far, where measured, side by side.
        for (const std::string& kernel : kernels)
            for (const std::string& placement : placements) {
                std::vector<line_point_t> selected;
                for (const contention_point_t& p : r.points)
                    if (p.kernel == kernel && p.size == size && p.placement == placement)
                        selected.push_back({static_cast<double>(p.writers), {p.ns_per_op, p.throughput_ops}});
                std::string rows = block_rows(selected, values);
                if (rows.empty())
                    continue;
                for (const line_point_t& p : selected)
                    for (const std::optional<double>& v : {p.summaries[1].median, p.summaries[1].min, p.summaries[1].max})
                        if (v)
                            rates.push_back(*v);
                for (const line_point_t& p : selected)
                    x_max = std::max(x_max, p.x);
                const std::string where = placement == "as_given" ? "" : ", " + placement;
                data += comment(kernel + where + ", " + area_text(size)) + rows + "\n\n";
                const int colour = static_cast<int>(&kernel - kernels.data()) + 1;
                cost.curves.push_back({block, kernel_title(r.kernels, kernel) + where, colour});
                rate.curves.push_back({block, kernel_title(r.kernels, kernel) + where, colour});
                ++block;
            }
        if (cost.curves.empty())
            continue;
        choose_scale(cost, values);
        // Plain stores run at a hundred times the locked operations: on a linear axis those lie flat.
        choose_scale(rate, rates);
        panels.push_back(cost);
        panels.push_back(rate);
    }
    if (panels.empty()) {
        d.empty = "no point was measured";
        return d;
    }
    for (panel_t& p : panels)
        p.x_max = x_max;
    const int rows = static_cast<int>(panels.size() / 2);
    d.data = data;
    const int width = 960, height = 120 + 340 * rows;
    d.script = script_frame(
        d.name, "Contention: cost per operation and total throughput against the number of writers.", width, height,
        multiplot_script(d.name, with_machine("Contention", machine), rows, 2, width, height, panels));
    return d;
}

drawing_t hooks_drawing(const hooks_result& r, const std::string& machine)
{
    drawing_t d{"hooks", "", "", ""};
    std::string data = "# One block per hook: threads, ns per call (median min max).\n";
    panel_t panel = line_panel("", "threads", "ns per call", 2, 1);
    std::vector<double> values;
    int block = 0;
    std::vector<std::string> used;
    for (const hooks_point_t& p : r.points)
        used.push_back(p.hook);
    const std::vector<std::string> hooks = names_in(r.hooks, used);
    for (const std::string& hook : hooks) {
        std::vector<line_point_t> selected;
        for (const hooks_point_t& p : r.points)
            if (p.hook == hook) {
                selected.push_back({static_cast<double>(p.threads), {p.ns_per_call}});
                panel.x_max = std::max(panel.x_max, static_cast<double>(p.threads));
            }
        std::string rows = block_rows(selected, values);
        if (rows.empty())
            continue;
        data += comment(hook) + rows + "\n\n";
        panel.curves.push_back({block++, hook, static_cast<int>(&hook - hooks.data()) + 1});
    }
    if (panel.curves.empty()) {
        d.empty = "no point was measured";
        return d;
    }
    // Always a log axis: the costs span from a few ns (a fence, one thread's counter) to
    // thousands (a contended lock), and a linear one flattens the small ones onto zero.
    panel.log_y = true;
    panel.from_zero = false;
    if (std::any_of(values.begin(), values.end(), [](double v) { return v <= 0; }))
        panel.ylabel = "ns per call (log scale; figures at or below zero are not drawn)";
    d.data = data;
    const int width = 800, height = 500;
    d.script = script_frame(
        d.name, "Iteration hooks: ns per call against the number of threads.", width, height,
        multiplot_script(d.name, with_machine("Cost of each iteration hook", machine), 1, 1, width, height, {panel}));
    return d;
}

// ---- Sharing: bars of the ratio to the control

// The per-thread counters' factor against a line each, against the number of threads: a curve per
// operation, layout and placement, its data blocks appended to `data` from block `block` on.
panel_t counters_panel(const sharing_result& r, std::string& data, int block)
{
    panel_t panel = line_panel("per-thread counters: slowdown against a line each", "threads",
                               "own_line throughput / this one's", 2, 1);
    std::vector<std::string> curves;
    for (const counter_point_t& p : r.counters)
        if (p.factor) {
            const std::string curve = p.operation + ", " + p.layout + (p.placement == "as_given" ? "" : ", " + p.placement);
            if (std::find(curves.begin(), curves.end(), curve) == curves.end())
                curves.push_back(curve);
        }
    std::vector<double> values;
    for (const std::string& curve : curves) {
        std::vector<line_point_t> selected;
        for (const counter_point_t& p : r.counters)
            if (p.factor && p.operation + ", " + p.layout + (p.placement == "as_given" ? "" : ", " + p.placement) == curve) {
                selected.push_back({static_cast<double>(p.threads), {*p.factor}});
                panel.x_max = std::max(panel.x_max, static_cast<double>(p.threads));
            }
        const std::string rows = block_rows(selected, values);
        if (rows.empty())
            continue;
        data += comment("counters: " + curve) + rows + "\n\n";
        panel.curves.push_back({block++, curve, static_cast<int>(panel.curves.size()) + 1});
    }
    choose_scale(panel, values);
    return panel;
}

drawing_t sharing_drawing(const sharing_result& r, const std::string& machine)
{
    drawing_t d{"sharing", "", "", ""};
    std::vector<std::string> used;
    for (const sharing_point_t& p : r.points)
        used.push_back(p.configuration);
    // The controls are what the bars are measured against.
    std::vector<std::string> configurations;
    for (const std::string& c : names_in(r.configurations, used))
        if (std::find(r.controls.begin(), r.controls.end(), c) == r.controls.end())
            configurations.push_back(c);
    // Sizes by name, with their labels where the study gives them.
    std::vector<std::pair<std::string, std::string>> sizes;
    for (const sharing_size_t& s : r.sizes)
        if (!s.name.empty())
            sizes.emplace_back(s.name, s.label.empty() ? s.name : s.label);
    for (const sharing_point_t& p : r.points)
        if (!p.size.empty() &&
            std::none_of(sizes.begin(), sizes.end(), [&](const auto& s) { return s.first == p.size; }))
            sizes.emplace_back(p.size, p.size);

    // The ratios of each configuration (row) at each size (column); NaN where not measured.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<std::pair<double, double>>> ratios(
        configurations.size(), std::vector<std::pair<double, double>>(sizes.size(), {nan, nan}));
    bool any_writer = false;
    for (const sharing_point_t& p : r.points) {
        auto c = std::find(configurations.begin(), configurations.end(), p.configuration);
        auto z = std::find_if(sizes.begin(), sizes.end(), [&](const auto& s) { return s.first == p.size; });
        if (c != configurations.end() && z != sizes.end()) {
            ratios[c - configurations.begin()][z - sizes.begin()] = {or_nan(p.readers_ratio), or_nan(p.writer_ratio)};
            any_writer = any_writer || p.writer_ratio.has_value();
        }
    }
    auto measured = [](const std::pair<double, double>& r) {
        return std::isfinite(r.first) || std::isfinite(r.second);
    };

    // A configuration's bars stand side by side around its tic, one per size it was measured at.
    const double width = 0.8 / std::max<size_t>(sizes.size(), 1);
    std::string data =
        "# One block per size: bar position, readers' ratio to the control, writer's ratio to\n"
        "# the writer alone (NaN: none), configuration number.\n";
    std::vector<int> blocks;  // per size, its block or -1
    int block = 0;
    for (size_t s = 0; s < sizes.size(); ++s) {
        std::string rows;
        for (size_t c = 0; c < configurations.size(); ++c) {
            if (!measured(ratios[c][s]))
                continue;
            const auto& row = ratios[c];
            const double bars = static_cast<double>(std::count_if(row.begin(), row.end(), measured));
            const double before = static_cast<double>(std::count_if(row.begin(), row.begin() + s, measured));
            const double x = c + (before - (bars - 1) / 2) * width;
            rows += gp_number(x) + " " + gp_number(row[s].first) + " " + gp_number(row[s].second) + " " +
                    std::to_string(c) + "\n";
        }
        blocks.push_back(rows.empty() ? -1 : block);
        if (!rows.empty()) {
            data += comment(sizes[s].first) + rows + "\n\n";
            ++block;
        }
    }
    if (block == 0) {
        d.empty = "no ratio to the control was measured";
        return d;
    }
    std::string tics;
    for (size_t c = 0; c < configurations.size(); ++c)
        tics += (c ? ", " : "") + gp_quote(label_of(r.configuration_labels, configurations[c])) + " " +
                std::to_string(c);

    // One panel for the readers and, where a writer was measured, one below it for the writer;
    // the counters, where measured, below them.
    std::string counters_data = "# Then one block per counters curve: threads, factor against a line each (median min max).\n";
    const panel_t counters = counters_panel(r, counters_data, block);
    if (!counters.curves.empty())
        data += counters_data;
    const int rows = (any_writer ? 2 : 1) + (counters.curves.empty() ? 0 : 1);
    const int picture_width = 960, height = 120 + 300 * rows;
    std::ostringstream b;
    b << multiplot_start(with_machine("Sharing: time against the control (1 = as fast)", machine), rows, 1,
                         picture_width, height)
      << "    set style fill solid 0.85 border -1\n"
      << "    set boxwidth " << gp_number(width * 0.95) << "\n"
      << "    set xrange [-0.6:" << gp_number(configurations.size() - 0.4) << "]\n"
      << "    set xtics (" << tics << ") nomirror\n"
      << "    set yrange [0:*]\n"
      << "    set grid ytics lc rgb '#dddddd'\n"
      << "    set offsets 0, 0, graph 0.1, 0\n"
      << "    unset arrow\n"
      << "    set arrow from graph 0, first 1 to graph 1, first 1 nohead back dt 2 lc rgb '#444444'\n";
    // The bars of every size first, then their figures, so that no bar hides a neighbour's figure.
    auto bars = [&](int column, const std::string& title, const std::string& ylabel, bool key) {
        b << "    set title " << gp_quote(title) << "\n    set ylabel " << gp_quote(ylabel) << "\n"
          << (key ? side_key : "    unset key\n");
        std::string boxes, labels;
        for (size_t s = 0; s < sizes.size(); ++s) {
            if (blocks[s] < 0)
                continue;
            const std::string source =
                "'" + d.name + ".dat' index " + std::to_string(blocks[s]) + " using 1:" + std::to_string(column);
            boxes += (boxes.empty() ? "    plot " : ", \\\n         ") + source + " with boxes lc " +
                     std::to_string(s + 1) + " title " + gp_quote(sizes[s].second);
            labels += ", \\\n         " + source + ":(sprintf('%.2f', $" + std::to_string(column) +
                      ")) with labels offset 0,0.6 font ',9' notitle";
        }
        b << boxes << labels << "\n";
    };
    bars(2, "readers against readers alone", "readers' time / control", !any_writer);
    if (any_writer)
        bars(3, "writer against the writer alone", "writer's time / writer alone", true);
    if (!counters.curves.empty()) {
        // The side key belongs to the bars above; this panel's curves are named inside it.
        std::string panel = panel_script(d.name, counters, false);
        panel.replace(panel.find("    unset key\n"), 14, "    set key inside top left vertical Left reverse samplen 2 font ',8'\n");
        // The script is run once per picture format: what this panel sets must not reach the bars.
        b << "    set style fill empty\n    set offsets 0, 0, 0, 0\n    unset xtics\n" << panel
          << "    unset xlabel\n    unset logscale y\n";
    }
    b << "    unset multiplot\n    unset arrow\n";
    d.data = data;
    d.script = script_frame(d.name, "Sharing: each configuration's time as a ratio to the control, per size.",
                            picture_width, height, b.str());
    return d;
}

namespace {


// ---- Running gnuplot

// The executable `name` in a folder of PATH (an empty entry is the current folder), or "".
std::string find_on_path(const std::string& name)
{
    const char* path = getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // The end of a long message says what went wrong.
    if (text.size() > 1500)
        text = "..." + text.substr(text.size() - 1500);
    return text;
}

struct gnuplot_run_t {
    std::string failure;  // empty when it succeeded, else what went wrong with gnuplot's own message
    bool timed_out = false;
};

// Runs `gnuplot script` in `dir`, without a shell, for at most `limit_s` seconds, or until a stop
// request (`all` clears the stop that ended its measuring before it draws).
gnuplot_run_t run_gnuplot(const std::string& gnuplot, const std::string& dir, const std::string& script, double limit_s)
{
    process_result_t r;
    try {
        r = run_process({{gnuplot, script}, dir, limit_s, true});
    } catch (const survey_error& e) {
        return {e.what(), false};
    }
    const std::string message = trimmed(r.err);
    const std::string said = message.empty() ? "" : ": " + message;
    switch (r.ending) {
    case process_ending_t::timed_out:
        return {"gnuplot did not finish within " + gp_number(limit_s) + " s and was stopped", true};
    case process_ending_t::stopped:
        return {"gnuplot was stopped by request", false};
    case process_ending_t::signalled:
        return {"gnuplot was ended by signal " + std::to_string(r.signal) + said, false};
    case process_ending_t::exited:
        break;
    }
    if (r.status != 0)
        return {"gnuplot failed (status " + std::to_string(r.status) + ")" + said, false};
    return {};
}

bool non_empty_file(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0;
}

void remove_pictures(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    std::filesystem::remove(dir + "/" + name + ".svg", ec);
    std::filesystem::remove(dir + "/" + name + ".png", ec);
}

// What a file lacking some of the studies `all` runs gave: what was plotted, and that a study of
// its own question (place) has no picture.
std::string plotted_note(const plot_outcome_t& outcome, const std::vector<std::string>& without_plot)
{
    std::string note = "the result file holds no " + and_list(outcome.missing) +
                       (outcome.missing.size() == 1 ? " study" : " studies");
    const bool plotted = !outcome.drawn.empty() || !outcome.written.empty();
    if (plotted)
        note += "; plotted what it has";
    if (!without_plot.empty())
        note += std::string(plotted ? ", and " : "; ") + "its " + and_list(without_plot) +
                (without_plot.size() == 1 ? " study has" : " studies have") + " no plot";
    else if (!plotted)
        note += "; nothing to plot";
    return note;
}

}  // namespace

plot_outcome_t write_plots(const survey_document_t& typed, const std::string& dir, bool draw, bool note_missing)
{
    const json& document = typed.json;
    prepare_output_dir(dir);
    plot_outcome_t outcome;
    const std::string gnuplot = draw ? find_on_path("gnuplot") : "";
    outcome.gnuplot_found = !gnuplot.empty();
    const std::string machine = text_at(json_member(document, "conditions"), "cpu_model");
    std::vector<std::string> notes;
    bool gnuplot_hung = false;
    std::vector<std::string> without_plot;  // studies in the file that have no picture

    for (const study_entry_t& entry : registered_studies()) {
        const std::string& name = entry.name;
        if (stop_requested()) {
            outcome.stopped = true;
            break;
        }
        const auto it = typed.studies.find(name);
        if (it == typed.studies.end()) {
            // A study that asks a question of its own is no gap in a survey.
            if (entry.in_all)
                outcome.missing.push_back(name);
            continue;
        }
        // Pictures of an earlier run must not pass for this one's.
        remove_pictures(dir, name);
        if (entry.draw == nullptr) {
            without_plot.push_back(name);
            continue;
        }
        // The data of a large matrix takes seconds to make: a stop must not wait for it.
        const std::optional<drawing_t> drawn = unless_stopped<drawing_t>(
            [draw = entry.draw, study = it->second, machine] { return draw(study, machine); });
        if (!drawn) {
            outcome.stopped = true;
            break;
        }
        const drawing_t& d = *drawn;
        if (!d.empty.empty()) {
            notes.push_back(name + ": nothing to plot (" + d.empty + ")");
            continue;
        }
        write_file_atomically(dir + "/" + d.name + ".dat", d.data);
        write_file_atomically(dir + "/" + d.name + ".gp", d.script);
        if (gnuplot.empty() || gnuplot_hung) {
            outcome.written.push_back(d.name);
            continue;
        }
        if (stop_requested()) {
            outcome.written.push_back(d.name);
            outcome.stopped = true;
            break;
        }
        const gnuplot_run_t run = run_gnuplot(gnuplot, dir, d.name + ".gp", gnuplot_limit_s);
        if (stop_requested()) {
            // gnuplot was ended mid-drawing: no half-written picture is left.
            remove_pictures(dir, d.name);
            outcome.stopped = true;
            break;
        }
        std::string failure = run.failure;
        if (failure.empty() &&
            !(non_empty_file(dir + "/" + d.name + ".svg") && non_empty_file(dir + "/" + d.name + ".png")))
            failure = "gnuplot wrote no " + d.name + ".svg or " + d.name + ".png";
        if (failure.empty()) {
            outcome.drawn.push_back(d.name);
            continue;
        }
        remove_pictures(dir, d.name);
        outcome.written.push_back(d.name);
        notes.push_back("could not draw " + d.name + ": " + failure);
        // A gnuplot that hangs on one plot would hang on every other.
        gnuplot_hung = run.timed_out;
    }

    if (note_missing && !outcome.missing.empty())
        notes.push_back(plotted_note(outcome, without_plot));
    if (!draw && !outcome.written.empty())
        notes.push_back("the survey was stopped, so nothing was drawn: the data and scripts of " + and_list(outcome.written) +
                        " are in " + dir + "; draw them with: cd " + dir + " && gnuplot " + outcome.written.front() +
                        ".gp (likewise for the others)");
    else if (!outcome.gnuplot_found && !outcome.written.empty())
        notes.push_back("gnuplot was not found on PATH, so nothing was drawn: the data and scripts of " +
                        and_list(outcome.written) + " are in " + dir + "; install gnuplot and draw them with: cd " + dir +
                        " && gnuplot " + outcome.written.front() + ".gp (likewise for the others)");
    else if (gnuplot_hung)
        notes.push_back("gnuplot was not run for the remaining plots; draw them by hand with: cd " + dir +
                        " && gnuplot NAME.gp");
    for (size_t i = 0; i < notes.size(); ++i)
        outcome.note += (i ? "\n" : "") + notes[i];
    return outcome;
}

}  // namespace survey
