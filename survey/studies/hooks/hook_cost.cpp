/*
 * Turns paired timings into one hook's cost per call: each pair gives one difference, and the
 * sorted differences give the median, extremes and quartiles.
 */
#include "hook_cost.h"

#include <algorithm>
#include <string>

#include "survey_error.h"

namespace survey {

namespace {

// The value at quantile q of sorted values, interpolated between neighbours.
double quantile(const std::vector<double>& sorted, double q)
{
    const double at = q * static_cast<double>(sorted.size() - 1);
    const size_t below = static_cast<size_t>(at);
    // A single value, or q = 1, has no upper neighbour to blend with.
    if (below + 1 >= sorted.size())
        return sorted.back();
    // Four values at q = 0.25 give at = 0.75: three quarters of the way from the first to the
    // second.
    const double part = at - static_cast<double>(below);
    return sorted[below] + part * (sorted[below + 1] - sorted[below]);
}

}  // namespace

hook_cost_t hook_cost(const std::vector<double>& with, const std::vector<double>& without, int bytes_per_sweep,
                      int calls_per_sweep)
{
    if (with.size() != without.size())
        throw survey_error("a hook's cost needs as many runs with it as without: " + std::to_string(with.size()) +
                           " against " + std::to_string(without.size()));
    // An empty list would make size() - 1 wrap round in quantile.
    if (with.empty())
        throw survey_error("a hook's cost needs at least one pair of runs");
    if (bytes_per_sweep < 1 || calls_per_sweep < 1)
        throw survey_error("a hook's cost needs sweeps of at least one byte and one call");
    std::vector<double> per_call;
    for (size_t i = 0; i < with.size(); ++i)
        per_call.push_back((with[i] - without[i]) * bytes_per_sweep / calls_per_sweep);
    // quantile, front and back all rely on ascending order.
    std::sort(per_call.begin(), per_call.end());
    hook_cost_t c;
    c.pairs = static_cast<int>(per_call.size());
    c.median = quantile(per_call, 0.5);
    c.min = per_call.front();
    c.max = per_call.back();
    c.low = quantile(per_call, 0.25);
    c.high = quantile(per_call, 0.75);
    // With one pair, low is that pair's difference, so any positive difference counts as resolved.
    c.resolved = c.low > 0;
    return c;
}

}  // namespace survey
