// The record of one run at steady concurrency (measure/steady.h), as the studies that take such
// runs keep it: its round, its window and what was counted in it, and every thread in core order.
// Beside that, the contention study keeps the fairness and when each thread counted, the counters
// where each thread's word lay and what the run left in it; a member left empty is not written.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "steady.h"

namespace survey {

struct steady_thread_record_t {
    int core = 0;
    long long ops = 0;
    long long window_ops = 0;
    double ns_per_op = 0;
    std::optional<double> begin_ns;
    std::optional<double> end_ns;
    std::optional<long long> offset;
    std::optional<long long> word;
};

struct steady_run_record_t {
    int repeat = 1;
    double window_ns = 0;
    long long window_ops = 0;
    double throughput_ops = 0;
    std::optional<double> fairness;
    double all_running = 0;
    std::vector<steady_thread_record_t> threads;
};

// What every record holds of `run`, taken in round `repeat`.
steady_run_record_t steady_record(const steady_run_t& run, int repeat);

nlohmann::json to_json(const steady_run_record_t& r);

}  // namespace survey
