// The sharing study's picture: each configuration's time as a ratio to the control, per size,
// and the per-thread counters.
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
#include "sharing_study.h"

namespace survey {

// The per-thread counters' factor against a line each, against the number of threads: a curve per
// operation, layout and placement, its data blocks appended to `data` from block `block` on.
namespace {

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

}  // namespace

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

}  // namespace survey
