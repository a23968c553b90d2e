// The pieces of the report page that every study's part of it is made of: text made safe in
// HTML, numbers as a reader wants them, lists of cores, and parts folded away.
#pragma once

#include <string>
#include <vector>

namespace survey {

// Safe in text nodes and in quoted attribute values alike; control characters and direction
// overrides (from a name or a crafted result file) are shown as escapes, as on a terminal.
std::string escape(const std::string& text);

// `v` with `decimals`; whole numbers of five digits and more grouped by thousands.
std::string fixed_text(double v, int decimals);

// A number as a reader wants it: whole numbers whole, others to about three significant digits.
std::string number_text(double v);

// A list of cores in its short form ("0-3,8"), whatever order it comes in.
std::string cores_text(const std::vector<int>& list);

// A part of the page a reader opens when wanted: `summary` (plain text) stands for it, closed.
std::string folded(const std::string& summary, const std::string& body);

// The text with its first letter in capitals, to open a sentence.
std::string upper_first(std::string text);

// A table of figures from rows of cells, the first row its heads (as the text tables take them),
// wide enough to scroll on a narrow screen; nothing for no rows.
std::string figures_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace survey
