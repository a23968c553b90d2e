/*
 * Turns JSON values into CSV text in two stages. csv_figure rounds a measured number and hands it
 * back as a JSON string, so csv_field, which prints a floating-point number in full, passes those
 * digits through as they are. csv_row calls csv_field on each entry, so its callers give it raw
 * values, not quoted ones.
 */
#include "csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "checked_json.h"
#include "format.h"

namespace survey {

using nlohmann::json;

json csv_figure(const json& value)
{
    if (!value.is_number())
        return value;
    const double x = value.get<double>();
    // Six significant digits, in plain notation: more than the instrument's three decimals give to
    // anything computed from them, and none of the noise of the arithmetic.
    const int magnitude = x == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::abs(x))));
    // Decimals shrink as the number grows: 21.728 has magnitude 1 and gets 4 decimals, while
    // 123456.7 has magnitude 5 and gets none, its whole digits all kept.
    std::string text = decimals_text(x, std::clamp(5 - magnitude, 0, 15));
    // Without a point the zeros at the end belong to the number: 1200 must not become 12.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    // A tiny negative value can round to a bare signed zero.
    return text == "-0" ? "0" : text;
}

std::string csv_field(const json& value)
{
    if (value.is_null())
        return "";
    if (value.is_number_float()) {
        char buffer[64];  // the shortest form that reads back as the same double
        // to_chars writes no terminator, so the string is built from the two pointers.
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>()).ptr;
        return std::string(buffer, end);
    }
    if (!value.is_string())
        return value.dump();
    const std::string s = value.get<std::string>();
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string quoted = "\"";
    for (char c : s)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string csv_row(const std::vector<json>& fields)
{
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i)
        row += (i ? "," : "") + csv_field(fields[i]);
    return row + "\n";
}

std::vector<json> spread_fields(const std::optional<spread_t>& s)
{
    // Three nulls, not an empty list, keep the later columns in place.
    if (!s)
        return {nullptr, nullptr, nullptr};
    return {csv_figure(json_or_null(s->median)), csv_figure(json_or_null(s->min)), csv_figure(json_or_null(s->max))};
}

void append(std::vector<json>& row, const std::vector<json>& fields)
{
    row.insert(row.end(), fields.begin(), fields.end());
}

std::string label_of(const std::map<std::string, std::string>& labels, const std::string& name)
{
    const auto label = labels.find(name);
    return label == labels.end() || label->second.empty() ? name : label->second;
}

}  // namespace survey
