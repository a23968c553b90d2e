/*
 * Turns numbers, sizes and lists into report text, keeping no state between calls. The phrases
 * build on the plainer helpers: counts_phrase joins its numbers through and_list, and short_number
 * lets figure_decimals choose the places that decimals_text prints.
 */
#include "format.h"

#include <cmath>
#include <cstdio>

namespace survey {

std::string counts_phrase(const std::vector<int>& counts, const std::string& noun)
{
    std::vector<std::string> numbers;
    for (int n : counts)
        numbers.push_back(std::to_string(n));
    // Only a lone 1 stays singular: {1, 1} still gives "1 and 1 threads".
    return and_list(numbers) + " " + noun + (counts.size() == 1 && counts[0] == 1 ? "" : "s");
}

std::string command_text(const std::vector<std::string>& command)
{
    return joined(command, " ");
}

std::string decimals_text(double value, int decimals)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

int figure_decimals(double value)
{
    const double a = std::fabs(value);
    // Chosen before rounding, so 9.996 gets two decimals and prints as "10.00". NaN fails the
    // first comparison and needs the isfinite test.
    return a >= 100 || !std::isfinite(a) ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
}

std::string short_number(double value)
{
    return decimals_text(value, figure_decimals(value));
}

std::string counted(long long count, const std::string& noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string and_list(const std::vector<std::string>& items)
{
    std::string text;
    // Testing for the first item first keeps a one-item list free of " and ".
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : separator) + items[i];
    return text;
}

std::string size_text(uint64_t bytes)
{
    const char* units[] = {"KiB", "MiB", "GiB"};
    int unit = -1;
    // Divides only while nothing is lost: 1536 stays "1536 bytes", and 2 TiB stops at "2048 GiB",
    // the last unit.
    while (unit < 2 && bytes >= 1024 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    return unit < 0 ? counted(static_cast<long long>(bytes), "byte") : std::to_string(bytes) + " " + units[unit];
}

std::string min_max_text(const std::string& min, const std::string& max)
{
    // A comma, not a dash: "[-4.8, 21.7]" reads clearly where "-4.8-21.7" does not.
    return "[" + min + ", " + max + "]";
}

}  // namespace survey
