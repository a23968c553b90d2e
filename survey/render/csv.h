// CSV fields and rows: quoted where they need to be, figures without float noise.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "study_result.h"

namespace survey {

// A field quoted where it needs to be; numbers in full precision, null as an empty field.
std::string csv_field(const nlohmann::json& value);

// A measured figure for a CSV field: six significant digits in plain notation, without the float
// noise of arithmetic (21.727999999999998 is 21.728); anything but a number as it is.
nlohmann::json csv_figure(const nlohmann::json& value);
std::string csv_row(const std::vector<nlohmann::json>& fields);

// A spread's median, min and max as three figures, empty fields for what it lacks (or for none).
std::vector<nlohmann::json> spread_fields(const std::optional<spread_t>& s);
// `fields` added at the end of `row`.
void append(std::vector<nlohmann::json>& row, const std::vector<nlohmann::json>& fields);

// The label a study gives a name it labels ("locked add"), else the name itself: the report's
// words beside a key, in the CSV and on the plots alike.
std::string label_of(const std::map<std::string, std::string>& labels, const std::string& name);

}  // namespace survey
