// Statistics over repeated figures.
#pragma once

#include <vector>

namespace survey {

struct summary_t {
    double min = 0;
    double median = 0;
    double max = 0;
    double mean = 0;
    int count = 0;
};

// Min, median (mean of the two middle values for an even count), max and mean; all zero for
// no values.
summary_t summarize(std::vector<double> values);

// The median alone.
double median(std::vector<double> values);

// The median of at least one value, found without sorting (linear in the count: an imported
// matrix has millions); reorders `values`.
double median_in_place(std::vector<double>& values);

// How far the repeats spread: (max - min) / min; 0 for fewer than two values or min <= 0.
double spread(const summary_t& s);

// True when the repeats spread by more than `limit` (0.10 for 10%).
bool unstable(const summary_t& s, double limit = 0.10);

}  // namespace survey
