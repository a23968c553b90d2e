// The pairs study's picture: the core-pair map, as a heatmap.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "csv.h"
#include "format.h"
#include "gnuplot_script.h"
#include "pairs_study.h"

namespace survey {

namespace {

// The most cells along each side of the core-pair map; larger maps are drawn in cells of pairs.
constexpr size_t max_cells_per_side = 256;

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
double matrix_value(const latency_matrix_t& m, size_t row, size_t column)
{
    return row < m.ns.size() && column < m.ns[row].size() ? m.ns[row][column] : std::numeric_limits<double>::quiet_NaN();
}


}  // namespace

drawing_t pairs_drawing(const pairs_result& pairs, const std::string& machine)
{
    drawing_t d{"pairs", "", "", ""};
    static const pairs_matrix_t none;
    const pairs_matrix_t& matrix = pairs.matrix ? *pairs.matrix : none;
    const std::vector<int>& cores = matrix.cores;
    // Each pair's figure, the one the text report shows and the groups are read from; a document
    // written before figure_ns shows the fastest sample over all repeats, as its text report did.
    const bool figures = !matrix.figure_ns.ns.empty();
    const latency_matrix_t& shown = figures ? matrix.figure_ns : fastest_matrix(matrix);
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
    auto cell_mean = [&](const latency_matrix_t& m, size_t ci, size_t cj) {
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

}  // namespace survey
