// How busy each chosen core is with anything else, hypervisor steal included: sampled from the
// kernel's per-CPU time counters in /proc/stat over a moment in which the survey itself is idle,
// so whatever ran there was another program, the kernel, or the host taking the virtual core.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace survey {

// One CPU's counters from a "cpuN ..." line, in clock ticks since boot.
struct cpu_ticks_t {
    int cpu = 0;
    uint64_t busy = 0;   // user + nice + system + irq + softirq + steal
    uint64_t total = 0;  // busy + idle + iowait (guest time is already inside user and nice)
};

// The per-CPU lines of a /proc/stat text; the aggregate "cpu" line and every other line are
// skipped. Lines with fewer than the eight fields from user to steal (kernels before 2.6.11) count
// steal as 0 when they have at least four. Throws survey_error naming the line for a cpuN line
// whose fields are not numbers or are fewer than four.
std::vector<cpu_ticks_t> parse_proc_stat(const std::string& text);

struct other_work_t {
    int core = 0;
    // Busy ticks over all ticks between the two readings, 0 to 1; empty when the core is missing
    // from either reading (offline) or no tick passed on it.
    std::optional<double> share;
};

// The share of each core between two readings, in the order of `cores`. A counter that went
// backwards (idle time can, on some kernels) counts as unchanged.
std::vector<other_work_t> other_work_between(const std::vector<cpu_ticks_t>& before,
                                             const std::vector<cpu_ticks_t>& after, const std::vector<int>& cores);

// Reads /proc/stat, sleeps for `span`, reads it again. The counters tick 100 times a second, so a
// share over 200 ms is known to about 0.05 per core. Throws survey_error when /proc/stat cannot
// be read or parsed, or for a span of zero or less.
std::vector<other_work_t> sample_other_work(const std::vector<int>& cores,
                                            std::chrono::milliseconds span = std::chrono::milliseconds(200));

// Per core, the larger share of two samples (before and after a study); a core known in only one
// keeps that one. Throws survey_error when the two do not list the same cores in the same order.
std::vector<other_work_t> larger_of(const std::vector<other_work_t>& a, const std::vector<other_work_t>& b);

// The cores whose share is over `limit`, in order: their figures are suspect.
std::vector<int> busy_cores(const std::vector<other_work_t>& work, double limit = 0.1);

// [{"core": c, "share": s}, ...], share null where it is not known.
nlohmann::json other_work_json(const std::vector<other_work_t>& work);

}  // namespace survey
