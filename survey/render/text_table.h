// The pieces of the text reports: colour, aligned tables, figures with their range, sections, and
// the tail every study report ends with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "study_result.h"

namespace survey {

// Wraps `text` in the ANSI colour `code` ("1" bold, "33" yellow ...) when `color`.
std::string paint(const std::string& text, const char* code, bool color);

// `text` filled out with blanks to `width`: after it (aligned left) or before it (aligned right).
std::string align_left(const std::string& text, size_t width);
std::string align_right(const std::string& text, size_t width);

// `line` without the blanks at its end that the padding of its last column left.
std::string trim_end(std::string line);

// Rows of cells as aligned columns, the first row a header (bold when `color`). `align` holds one
// letter per column, 'l' for left and 'r' for right; columns beyond it are right-aligned.
std::string table_text(const std::vector<std::vector<std::string>>& rows, const std::string& align, bool color);

// "1.234 [1.200, 1.300]" of a {"median", "min", "max"} object, each number with `decimals` or as
// `format` writes it; "-" for null, and for a number that is missing.
std::string summary_text(const nlohmann::json& summary, int decimals);
std::string summary_text(const nlohmann::json& summary, const std::function<std::string(double)>& format);
// The same of a spread; "-" for one with nothing measured.
std::string summary_text(const spread_t& s, int decimals);
std::string summary_text(const spread_t& s, const std::function<std::string(double)>& format);

// A number with `decimals`, "-" for null.
std::string number_text(const nlohmann::json& value, int decimals);
std::string number_text(const std::optional<double>& value, int decimals);

// A blank line, the title (bold when `color`), then every item indented on a line of its own;
// empty for no items.
std::string list_section(const std::string& title, const std::vector<std::string>& items, bool color);

// The section on the configurations a stop kept from being measured (the instrument part's),
// naming them with `with_keys` unless it was all of them; empty when there are none.
std::string not_measured_text(const instrument_part_t& instrument, bool with_keys, bool color);

// The sections every study report ends with: what a stop left unmeasured (naming it with
// `name_unmeasured`), flags, failed runs (each with the command that re-runs it, or a word that
// none was recorded), findings and the summary.
// A study that does not drive the instrument passes an empty part.
std::string study_tail_text(const study_common_t& common, const instrument_part_t& instrument, bool color,
                            bool name_unmeasured = true);

}  // namespace survey
