// The typed result of the sharing study: per configuration and size the readers' and the writer's
// ns per byte, their ratios to the controls, and the readers by what they share with the writer.
// to_json and from_json are the schema of its study object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "placement.h"
#include "steady_record.h"
#include "study_result.h"

namespace survey {

struct sharing_size_t {
    std::string name;  // "l1", "llc_per_core", "beyond_llc", "half_line"
    std::string label;
    long long bytes = 0;
};

struct sharing_repeat_t {
    int repeat = 1;
    std::optional<double> readers_ns;
    std::optional<double> writer_ns;
    std::optional<double> readers_ratio;  // against the control's median at this size
    std::optional<double> writer_ratio;   // against the writer alone's median
};

// The readers that share one thing with the writer: their ns per byte and its ratio to the control.
struct sharing_share_t {
    spread_t ns;
    std::optional<double> ratio;
};

// A thread of a run, in core order: its core, its task ("reader" or "writer") and, for a reader
// beside a writer, what it shares with the writer's bytes ("bytes", "line", "none").
struct sharing_thread_t {
    int core = 0;
    std::string task;
    std::optional<std::string> shares;
};

struct sharing_point_t {
    std::string configuration;
    std::string size;  // a sharing_size_t name
    long long bytes = 0;
    long sweeps = 0;
    std::optional<spread_t> readers_ns;
    std::optional<spread_t> writer_ns;
    std::optional<spread_t> slowest_reader_ns;  // the slowest reader of each run, over the repeats
    std::optional<double> readers_ratio;  // against the control at this size
    std::optional<double> writer_ratio;   // against the writer alone
    std::map<std::string, sharing_share_t> readers_by_share;  // "bytes", "line", "none"
    std::optional<double> spread;  // the wider of the readers' and the writer's spreads over the repeats
    bool unstable = false;
    int failed_runs = 0;
    std::vector<sharing_repeat_t> per_repeat;
    std::vector<std::vector<double>> per_thread_ns;
    std::vector<sharing_thread_t> threads;  // who ran where and what each reader shares
};

// A run of a counters point, as every steady run is recorded: beside its threads' figures, the
// offset of each thread's word in the area and the word as the run left it (no fairness, no times).
using counter_thread_t = steady_thread_record_t;
using counter_run_t = steady_run_record_t;

// k threads, each updating a word of its own (or all one word), at steady concurrency: the figures
// of one layout, operation and placement, and the raw record of every run they come from.
struct counter_point_t {
    int threads = 0;
    std::vector<int> cores;   // the CPU numbers used, thread i on cores[i]
    std::string layout;       // "own_line", "one_line", "one_word"
    std::string operation;    // "increment", "locked_add", "store"
    std::string placement;    // "near", "far" or "as_given"
    spread_t ns_per_op;       // the median thread of each run, over the runs
    spread_t slowest_ns;      // the slowest thread of each run, over the runs
    spread_t throughput_ops;  // all threads' operations in the window over the window, per run
    // own_line's throughput over this one's, at the same threads, operation and placement: the
    // ratio of the medians, and the least and most the two ranges allow.
    std::optional<spread_t> factor;
    bool unstable = false;
    std::vector<std::string> failures;
    std::vector<counter_run_t> runs;  // every run that succeeded, in the order taken
};

// The settings of the counters part: the thread counts, the placements, and the groups near and
// far were chosen from where the cores split.
struct counters_recorded_t {
    std::vector<int> threads;
    std::vector<std::string> placements;
    std::optional<groups_recorded_t> groups;
};

// The settings the study records. "sizes" are the bytes of each size by name, from the caches, so
// that compare tells machines apart by them; "counters" is there only where they were measured.
struct sharing_recorded_t {
    run_recorded_t run;
    int readers = 0;
    std::map<std::string, long long> sizes;
    std::optional<counters_recorded_t> counters;
};

struct sharing_result {
    study_common_t common;
    sharing_recorded_t settings;  // common.settings is made from it
    std::vector<sharing_size_t> sizes;
    std::vector<std::string> configurations;
    std::map<std::string, std::string> configuration_labels;
    std::vector<std::string> controls;  // the configurations the others' ratios are taken against
    std::vector<sharing_point_t> points;
    std::vector<counter_point_t> counters;
    instrument_part_t instrument;
};

nlohmann::json to_json(const counters_recorded_t& s);
nlohmann::json to_json(const sharing_recorded_t& s);
nlohmann::json to_json(const sharing_result& r);
sharing_result sharing_from_json(const json_place_t& at);

// The cores it ran on, as its settings record them (typed_study.h).
inline std::vector<int> recorded_cores(const sharing_result& r)
{
    return r.settings.run.cores;
}

}  // namespace survey
