// Numbers, sizes and lists as the reports and findings write them: one rule for decimals, one
// form for a size, one way to join a list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace survey {

// "2 writers", "2 and 4 writers", "1 thread": numbers, then the noun, plural unless it is one.
std::string counts_phrase(const std::vector<int>& counts, const std::string& noun);

// A command as one line, words separated by spaces.
std::string command_text(const std::vector<std::string>& command);

// "%.*f" of a value.
std::string decimals_text(double value, int decimals);

// The one rule for decimals: about three significant figures, that is three decimals below 1,
// two below 10, one below 100 and none from there on (by magnitude; none for what is not finite).
int figure_decimals(double value);

// A figure with figure_decimals.
std::string short_number(double value);

// "1 writer", "3 writers": the count and the noun, which takes an "s" unless the count is one.
std::string counted(long long count, const std::string& noun);

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& items);

// The items with `separator` between them.
std::string joined(const std::vector<std::string>& items, const std::string& separator);

// "16 KiB", "128 MiB", "2 GiB", "32 bytes", "1 byte": the largest unit the size is a whole
// multiple of.
std::string size_text(uint64_t bytes);

// "[-4.8, 21.7]": the one form every report gives a range in.
std::string min_max_text(const std::string& min, const std::string& max);

}  // namespace survey
