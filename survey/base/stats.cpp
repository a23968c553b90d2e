/*
 * Reduces repeated figures to a summary by sorting a copy of its own, from which the extremes and
 * the median are read by position. The in-place median only partitions the caller's vector. A
 * summary's relative spread decides whether its repeats count as unstable.
 */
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
    // Even count: the lower middle is the largest value left of mid, so {4, 1, 3, 2} gives (2 + 3)
    // / 2.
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

}  // namespace survey
