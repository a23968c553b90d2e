// The pieces every plot's gnuplot script is made of: text and numbers as gnuplot reads them, the
// frame that draws a picture as SVG and PNG, and panels of lines with min-max error bars.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "study_result.h"

namespace survey {

// A plot's files before drawing: `empty` says why there is nothing to draw.
struct drawing_t {
    std::string name;
    std::string data;
    std::string script;
    std::string empty;
};

// Text as a gnuplot string literal that reads back as itself (json_input.h: gnuplot_string).
std::string gp_quote(const std::string& text);

// A comment line of a data file: a line break in the text would start a line of data.
std::string comment(const std::string& text);

std::string gp_number(double v);

// A size from the document, which may be anything: size_text for a whole number of bytes.
std::string area_text(double bytes);

// "title: machine", or the title alone when the document names no processor.
std::string with_machine(const std::string& title, const std::string& machine);

// The frame every script shares: the same drawing once as SVG and once as PNG, all text plain
// (no enhanced-text markup), so that it works when run by hand from the plot's folder.
std::string script_frame(const std::string& name, const std::string& what, int width, int height,
                         const std::string& body);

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
                   double scale);

// Log scale when everything is positive and spans more than a factor of 20; else linear, from
// zero unless a figure is negative.
void choose_scale(panel_t& p, std::vector<double> values);

// The one key of a whole picture, in the column at its right edge that multiplot_start leaves.
extern const char* const side_key;

// `key`: this panel draws the picture's key.
std::string panel_script(const std::string& name, const panel_t& p, bool key);

// A grid of panels in a picture of `width` by `height` pixels, with room at the top for the title,
// at the left of each panel for its y axis and at the right for the key.
std::string multiplot_start(const std::string& title, int rows, int columns, int width, int height);

std::string multiplot_script(const std::string& name, const std::string& title, int rows, int columns, int width,
                             int height, const std::vector<panel_t>& panels);

// The names a study lists, then those its points use, in order of first appearance.
std::vector<std::string> names_in(const std::vector<std::string>& listed, const std::vector<std::string>& used);

// A point of a line: its x (NaN where unknown), then the summaries drawn at it.
struct line_point_t {
    double x = 0;
    std::vector<spread_t> summaries;
};

double or_nan(const std::optional<double>& v);

// Rows of a block: the x value, then median, min and max of each summary; sorted by x. Points
// without a median of the first summary are left out.
std::string block_rows(const std::vector<line_point_t>& points, std::vector<double>& firsts);

}  // namespace survey
