// CSV fields and rows: quoted where they need to be, figures without float noise.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace survey {

// A field quoted where it needs to be; numbers in full precision, null as an empty field.
std::string csv_field(const nlohmann::json& value);

// A measured figure for a CSV field: six significant digits in plain notation, without the float
// noise of arithmetic (21.727999999999998 is 21.728); anything but a number as it is.
nlohmann::json csv_figure(const nlohmann::json& value);
std::string csv_row(const std::vector<nlohmann::json>& fields);

}  // namespace survey
