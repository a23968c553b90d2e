#include "stats.h"

#include <algorithm>
#include <numeric>

namespace survey {

summary_t summarize(std::vector<double> values)
{
    summary_t s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.count = static_cast<int>(n);
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    return s;
}

double median(std::vector<double> values)
{
    return summarize(std::move(values)).median;
}

double median_in_place(std::vector<double>& values)
{
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    if (values.size() % 2 == 1)
        return *mid;
    return (*std::max_element(values.begin(), mid) + *mid) / 2;
}

double spread(const summary_t& s)
{
    if (s.count < 2 || s.min <= 0)
        return 0;
    return (s.max - s.min) / s.min;
}

bool unstable(const summary_t& s, double limit)
{
    return spread(s) > limit;
}

distinct_values_t::distinct_values_t(size_t most_values) : most(most_values), slots(4096, 0) {}

void distinct_values_t::take(double v, size_t at)
{
    if (values.size() >= most) {
        full = true;
        return;
    }
    values.push_back(v);
    slots[at] = bits_of(v);
    // Kept at most half full, so that a search ends in a step or two.
    if (2 * values.size() > slots.size()) {
        slots.assign(2 * slots.size(), 0);
        for (double kept : values)
            slots[slot_of(bits_of(kept))] = bits_of(kept);
    }
}

}  // namespace survey
