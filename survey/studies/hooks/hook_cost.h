// A hook's cost per call from runs of the instrument with and without it: readers sweeping a short
// area many times, so that the calls dominate, each run with the hook right beside one without.
#pragma once

#include <vector>

namespace survey {

struct hook_cost_t {
    int pairs = 0;        // pairs of runs used
    double median = 0;    // ns per call, over the pairs' differences
    double min = 0;
    double max = 0;
    double low = 0;       // the lower and upper quartiles of the differences: the range that one
    double high = 0;      // stray pair (a run that lost its core for a moment) does not widen
    bool resolved = false;  // low > 0: the cost stands clear of the noise between runs
};

// `with[i]` and `without[i]` are the ns per byte of the i-th pair of runs (the duration column:
// a thread's interval over bytes × sweeps), taken back to back; a sweep of `bytes_per_sweep`
// bytes makes `calls_per_sweep` hook calls (the instrument calls it before and after every
// sweep), so the difference per sweep over the calls is the cost of one call. The median and the
// quartiles are interpolated linearly between neighbouring differences. Throws survey_error when
// the two lists differ in length, are empty, or the sweep has no bytes or no calls.
hook_cost_t hook_cost(const std::vector<double>& with, const std::vector<double>& without, int bytes_per_sweep,
                      int calls_per_sweep = 2);

}  // namespace survey
