// Pictures of a survey, drawn with gnuplot: for each study in the document a data file and a
// script beside the SVG and PNG, so that a user can restyle a plot.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "typed_study.h"

namespace survey {

struct plot_outcome_t {
    std::vector<std::string> drawn;    // base names of the plots drawn ("pairs", "contention", ...)
    std::vector<std::string> written;  // plots whose data and script were written but not drawn
    std::vector<std::string> missing;  // studies the document lacks
    bool gnuplot_found = false;
    bool stopped = false;              // a stop request ended the drawing; the plots drawn are kept
    std::string note;                  // what to tell the user (how to draw them by hand, what is missing)
};

// Writes DIR/<study>.dat, DIR/<study>.gp and, with gnuplot and `draw`, DIR/<study>.svg and
// DIR/<study>.png. A stop request (runner.h) ends gnuplot and the drawing; the picture it was
// drawing is removed. Throws survey_error when DIR cannot be written.
plot_outcome_t write_plots(const survey_document_t& document, const std::string& dir, bool draw = true,
                           bool note_missing = true);

// DIR/report.html: one self-contained page (inline SVGs, no network) with the conditions, every
// study's plots, findings and flags, and the commands that reproduce it. Returns the names of the
// pictures (NAME.svg in DIR) the page holds.
std::vector<std::string> write_html_report(const survey_document_t& document, const std::string& dir);

}  // namespace survey
