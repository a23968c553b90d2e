// The hooks study's picture: ns per call against the threads, a line per hook.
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
#include "hooks_study.h"

namespace survey {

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

}  // namespace survey
