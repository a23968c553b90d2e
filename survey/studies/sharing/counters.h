// Per-thread counters as programs keep them, the sharing study's second part: k threads, each
// pinned, each updating a word of its own, with the words on a line each, packed in one line, or
// all one word, by plain increments, locked adds and plain stores; at steady concurrency (every
// figure from a window in which all k ran), near and far where the cores fall into groups.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditions.h"
#include "settings.h"
#include "sharing_result.h"

namespace survey {

// The default thread counts for `cores` chosen cores: 2, 4, 8 ... below it, and the count itself.
std::vector<int> counter_thread_counts(int cores);

// Each point's factor: the throughput with a line each over its own, at the same threads,
// operation and placement; the range from the two throughputs' ranges. None for own_line itself
// or where own_line was not measured.
void add_counter_factors(std::vector<counter_point_t>& points);

// The findings: the largest measured cost first, then per operation and placement the factor of
// each layout at every thread count, each saying which pattern of programs it models.
// `split_name` names the groups of near and far ("last-level cache").
std::vector<std::string> counter_findings(const std::vector<counter_point_t>& points, const std::string& split_name);

// The flag of point `key` whose threads all ran for less than 90% of the window (the median over
// its runs of each run's all_running `shares`): fewer competed for the rest. None otherwise.
std::optional<flag_t> not_all_running_flag(const std::string& key, const std::vector<double>& shares);

// What the counters part adds to the sharing study.
struct counters_part_t {
    std::vector<counter_point_t> points;
    counters_recorded_t settings;
    std::vector<flag_t> flags;
    std::vector<std::string> findings;
    std::vector<figure_t> figures;
    std::string summary;
    bool stopped = false;  // a stop request came before every run was done
};

// Measures every thread count of `threads` (ascending, each at least 2 and at most the cores) on
// `cores`, `s.repeats` runs of about `s.target_ms` each, in rounds shuffled from `seed`.
counters_part_t measure_counters(const std::vector<int>& cores, const std::vector<int>& threads,
                                 const conditions_t& machine, const zarnith_settings_t& s, uint64_t seed, bool quiet);

}  // namespace survey
