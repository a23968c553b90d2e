/*
 * Builds the text of gnuplot scripts and of the data they plot; it neither writes files nor runs
 * gnuplot. block_rows lays out a block's columns and panel_script reads them back by number, so
 * the two must agree on the order x, median, min, max. A panel starts in line_panel, which leaves
 * curves and x_max for the caller to fill, and choose_scale has to run before panel_script for its
 * choice to show. multiplot_script joins the panels, and script_frame wraps a finished body in the
 * loop over both formats.
 */
#include "gnuplot_script.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "format.h"
#include "json_input.h"

namespace survey {

std::string gp_quote(const std::string& text)
{
    return gnuplot_string(text);
}

std::string comment(const std::string& text)
{
    std::string line = "# ";
    // The cast matters where char is signed: bytes of UTF-8 text would otherwise be negative,
    // count as below 0x20 and turn into spaces.
    for (char c : text)
        line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    return line + "\n";
}

std::string gp_number(double v)
{
    // One fixed spelling for every non-finite value, which gnuplot takes as undefined.
    if (!std::isfinite(v))
        return "NaN";
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string area_text(double bytes)
{
    // The bounds keep the cast to uint64_t defined. NaN fails the comparisons and ends up below,
    // as does a fraction: 1536.5 gives "1536.5 bytes".
    if (bytes >= 0 && bytes < 1e18 && std::floor(bytes) == bytes)
        return size_text(static_cast<uint64_t>(bytes));
    return gp_number(bytes) + " bytes";
}

std::string with_machine(const std::string& title, const std::string& machine)
{
    return machine.empty() ? title : title + ": " + machine;
}

std::string script_frame(const std::string& name, const std::string& what, int width, int height,
                         const std::string& body)
{
    std::ostringstream s;
    // The body lands inside the loop's braces and so runs once per format; it must end with a line
    // break, because the closing "set output" follows it directly. That bare command closes the
    // picture before the next terminal is set. pngcairo is looked up first, since a gnuplot built
    // without it would stop with an error.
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

void choose_scale(panel_t& p, std::vector<double> values)
{
    // NaN has to go before minmax_element, which needs an ordering that holds. The vector is a
    // copy, so the caller's values stay; when nothing is left the panel keeps the scale it had.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty())
        return;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    // Testing for a positive minimum first also guards the division. Values from 2 to 50 have a
    // ratio of 25 and get a log axis; 2 to 40 is exactly 20 and stays linear.
    p.log_y = *lo > 0 && *hi / *lo > 20;
    p.from_zero = !p.log_y && *lo >= 0;
}

// Its 0.78 lies just right of the 0.76 where multiplot_start ends the panels; change the two
// together.
const char* const side_key = "    set key at screen 0.78, screen 0.5 left center vertical Left reverse samplen 2\n";

std::string panel_script(const std::string& name, const panel_t& p, bool key)
{
    std::ostringstream s;
    // Settings carry over from one panel to the next, so key, log scale and y range are written
    // out in both cases, on or off.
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
    // yerrorlines takes x, y, low and high. With `first` 2 this gives "1:2:3:4", and with a scale
    // of 0.001 "1:($2*0.001):($3*0.001):($4*0.001)"; x is not scaled.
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

std::string multiplot_start(const std::string& title, int rows, int columns, int width, int height)
{
    // Gnuplot wants fractions of the picture, so pixels are divided by its size: 96 of 960 is 0.1.
    // The same room serves as left margin and as the gap between columns.
    const std::string room = gp_number(y_label_room_px / width);
    return "    set multiplot layout " + std::to_string(rows) + "," + std::to_string(columns) + " title " +
           gp_quote(title) + " margins " + room + ", 0.76, " + gp_number(70.0 / height) + ", " +
           gp_number(1 - 60.0 / height) + " spacing " + room + ", " + gp_number(110.0 / height) + "\n";
}

std::string multiplot_script(const std::string& name, const std::string& title, int rows, int columns, int width,
                             int height, const std::vector<panel_t>& panels)
{
    std::string s = multiplot_start(title, rows, columns, width, height);
    // Only the last panel draws the key, which therefore names that panel's curves and no others.
    for (size_t i = 0; i < panels.size(); ++i)
        s += panel_script(name, panels[i], i + 1 == panels.size());
    return s + "    unset multiplot\n";
}

std::vector<std::string> names_in(const std::vector<std::string>& listed, const std::vector<std::string>& used)
{
    std::vector<std::string> names;
    // Listed b, a and used a, c give b, a, c.
    for (const std::vector<std::string>* from : {&listed, &used})
        for (const std::string& n : *from)
            if (!n.empty() && !std::count(names.begin(), names.end(), n))
                names.push_back(n);
    return names;
}

double or_nan(const std::optional<double>& v)
{
    return v ? *v : std::numeric_limits<double>::quiet_NaN();
}

std::string block_rows(const std::vector<line_point_t>& points, std::vector<double>& firsts)
{
    std::vector<std::pair<double, std::string>> rows;
    for (const line_point_t& p : points) {
        // Each point needs at least one summary, as the first is read unchecked. Dropping a NaN x
        // here also keeps the sort below valid.
        if (!std::isfinite(p.x) || !std::isfinite(or_nan(p.summaries[0].median)))
            continue;
        std::string row = gp_number(p.x);
        // Missing parts are written as NaN so that later columns keep their numbers: the second
        // summary starts at column 5.
        for (const spread_t& s : p.summaries)
            for (const std::optional<double>& part : {s.median, s.min, s.max})
                row += " " + gp_number(or_nan(part));
        // Appended without clearing, so one list can gather the values of several blocks. The
        // median is known to be present here; the minimum may be NaN, which choose_scale drops.
        firsts.push_back(*p.summaries[0].median);
        firsts.push_back(or_nan(p.summaries[0].min));
        rows.emplace_back(p.x, row);
    }
    // Equal x values fall back to comparing the row text, so the output does not depend on the
    // order of the points.
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto& [x, row] : rows)
        text += row + "\n";
    return text;
}

}  // namespace survey
