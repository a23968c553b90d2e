// Work over the rows of a large matrix, spread over a few threads: each worker takes one run of
// consecutive rows and writes only what belongs to them.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace survey {

// The workers for `items` rows when each should have at least `least_each`: no more than the
// cores this process may run on, at most max_workers, and at least 1.
constexpr size_t max_workers = 8;
// The rows of a matrix (one per core) a worker should have at least: below it, starting another
// thread costs more than the rows save.
constexpr size_t matrix_rows_each = 256;
size_t worker_count(size_t items, size_t least_each);

// Calls body(begin, end) over consecutive runs of [0, items) that together cover it once, each on
// its own thread (the first on the caller's), and returns when all are done. Where bodies throw,
// the exception of the earliest run is rethrown: the one a loop over the rows in order would
// have met first.
void parallel_rows(size_t items, size_t least_each, const std::function<void(size_t, size_t)>& body);

// Calls body(w, begin, end) for w in [0, workers) over runs of the rows [0, n) of the upper half of
// an n x n matrix (row i holding its pairs with i + 1 ... n - 1), each run with about as many
// pairs, each on its own thread as parallel_rows does: w names the worker, for what it gathers.
void parallel_triangle(size_t n, size_t workers, const std::function<void(size_t, size_t, size_t)>& body);

// Sorts `v` ascending as std::sort does: runs sorted by several workers, then merged. The figures
// of a 4,096-CPU matrix are 8.4 million.
void parallel_sort(std::vector<double>& v);

}  // namespace survey
