/*
 * Splits index ranges into contiguous runs and works on them in threads, the calling thread taking
 * the first. Both the triangle split and the sort hand their run numbers to parallel_rows as
 * items, so joining and error passing happen in one place.
 */
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "cores.h"

namespace survey {

size_t worker_count(size_t items, size_t least_each)
{
    const size_t cores = std::max<size_t>(allowed_cores().size(), 1);
    // Rounds down, so no worker gets less than least_each: 100 items at 30 each allow 3 workers.
    const size_t by_items = items / std::max<size_t>(least_each, 1);
    return std::clamp<size_t>(std::min(cores, by_items), 1, max_workers);
}

void parallel_rows(size_t items, size_t least_each, const std::function<void(size_t, size_t)>& body)
{
    const size_t workers = worker_count(items, least_each);
    if (workers == 1) {
        body(0, items);
        return;
    }
    // One slot per worker needs no lock; an exception leaving a thread would end the process.
    std::vector<std::exception_ptr> failed(workers);
    const auto run = [&](size_t w) {
        try {
            // Neighbours share a bound, so no row is lost or repeated: 10 items over 3 workers
            // give 0-3, 3-6, 6-10.
            body(items * w / workers, items * (w + 1) / workers);
        } catch (...) {
            failed[w] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    // A thread the system will not start (a limit on processes) leaves its rows to the caller.
    for (size_t w = 1; w < workers; ++w)
        try {
            threads.emplace_back(run, w);
        } catch (const std::system_error&) {
            run(w);
        }
    run(0);
    for (std::thread& t : threads)
        t.join();
    // Only after every join, since body is still in use until then; the lowest failed run wins.
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
}

namespace {

// The first row of worker w's run, so that the runs hold about as many pairs each.
size_t triangle_row(size_t w, size_t workers, size_t n)
{
    if (w >= workers)
        return n;
    const double left = 1 - static_cast<double>(w) / static_cast<double>(workers);
    // Early rows hold the most pairs, and those left shrink with the square of the rows left: n =
    // 100 with 4 workers starts at 0, 14, 30, 50.
    return n - static_cast<size_t>(static_cast<double>(n) * std::sqrt(left));
}

}  // namespace

void parallel_triangle(size_t n, size_t workers, const std::function<void(size_t, size_t, size_t)>& body)
{
    parallel_rows(workers, 1, [&](size_t begin, size_t end) {
        for (size_t w = begin; w < end; ++w)
            body(w, triangle_row(w, workers, n), triangle_row(w + 1, workers, n));
    });
}

void parallel_sort(std::vector<double>& v)
{
    // Below this many a run, a thread costs more than it saves.
    constexpr size_t least_each = size_t{1} << 16;
    const size_t runs = v.size() < 2 * least_each ? 1 : worker_count(v.size(), least_each);
    std::vector<std::vector<double>::iterator> bounds;
    for (size_t r = 0; r <= runs; ++r)
        bounds.push_back(v.begin() + static_cast<std::ptrdiff_t>(v.size() * r / runs));
    parallel_rows(runs, 1, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r)
            std::sort(bounds[r], bounds[r + 1]);
    });
    // Five runs merge as 0+1 and 2+3, then those pairs, then run 4, which waits unpaired until
    // width 4.
    for (size_t width = 1; width < runs; width *= 2)
        for (size_t r = 0; r + width < runs; r += 2 * width)
            std::inplace_merge(bounds[r], bounds[r + width], bounds[std::min(r + 2 * width, runs)]);
}

}  // namespace survey
