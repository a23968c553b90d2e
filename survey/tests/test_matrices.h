// Latency maps made up for the tests: core numbers in a row, and a map whose every pair follows a
// rule.
#pragma once

#include <functional>
#include <vector>

#include "groups.h"

// Cores `from` to `to`, both included.
inline std::vector<int> span(int from, int to)
{
    std::vector<int> cores;
    for (int c = from; c <= to; ++c)
        cores.push_back(c);
    return cores;
}

// The map of `cores` with `ns(a, b)` for each pair, a below b.
inline survey::latency_matrix_t matrix_of(const std::vector<int>& cores, const std::function<double(int, int)>& ns)
{
    survey::latency_matrix_t m = survey::empty_matrix(cores);
    for (size_t i = 0; i < cores.size(); ++i)
        for (size_t j = i + 1; j < cores.size(); ++j)
            survey::set_pair(m, cores[i], cores[j], ns(cores[i], cores[j]));
    return m;
}
