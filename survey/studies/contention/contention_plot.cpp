// The contention study's picture: cost per operation and throughput against the writers.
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
#include "contention_study.h"

namespace survey {

// Turns the measured points into gnuplot data and a script that draws it, with one row of two
// panels per size: cost on the left, throughput on the right. Each curve is a numbered data block
// that both panels of its row share, so the blocks written and the numbers given to curves must
// advance together. Scales and the common x range are settled only after the points have been
// gathered.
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
    // Sizes found only in the points are appended, so a point is still drawn when the result's own
    // list lacks its size.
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
        // The 2 and 5 are data columns: writers fill column 1, cost 2 to 4, throughput 5 to 7. The
        // 1e-6 turns 250000000 operations per second into 250 on the axis.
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
                // Index 1 is throughput, the second summary put into each point above; missing
                // figures are left out of the scale's input.
                for (const line_point_t& p : selected)
                    for (const std::optional<double>& v : {p.summaries[1].median, p.summaries[1].min, p.summaries[1].max})
                        if (v)
                            rates.push_back(*v);
                for (const line_point_t& p : selected)
                    x_max = std::max(x_max, p.x);
                const std::string where = placement == "as_given" ? "" : ", " + placement;
                // Two blank lines end a gnuplot data block, which is what lets a curve pick its
                // block by number.
                data += comment(kernel + where + ", " + area_text(size)) + rows + "\n\n";
                // The subtraction gives the kernel's index, so the loop must bind a reference into
                // the vector, not a copy. The first kernel gets 1, and a kernel keeps its colour
                // across sizes and placements.
                const int colour = static_cast<int>(&kernel - kernels.data()) + 1;
                cost.curves.push_back({block, kernel_title(r.kernels, kernel) + where, colour});
                rate.curves.push_back({block, kernel_title(r.kernels, kernel) + where, colour});
                ++block;
            }
        // Both panels gain curves together, so testing one is enough.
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
    // Panels are added in pairs, so half their number is the row count: three sizes give 6 panels,
    // 3 rows and a height of 120 + 340 * 3 = 1140.
    const int rows = static_cast<int>(panels.size() / 2);
    d.data = data;
    const int width = 960, height = 120 + 340 * rows;
    d.script = script_frame(
        d.name, "Contention: cost per operation and total throughput against the number of writers.", width, height,
        multiplot_script(d.name, with_machine("Contention", machine), rows, 2, width, height, panels));
    return d;
}

}  // namespace survey
