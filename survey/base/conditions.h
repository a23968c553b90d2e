// The machine's conditions, recorded in every result: what the processor and the operating system
// report about cores, caches and memory, and what the machine was doing around the measurement.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "other_work.h"

namespace survey {

struct cache_t {
    int level = 0;                           // 1, 2, 3 ...
    std::string kind;                        // "data", "instruction" or "unified"
    uint64_t size = 0;                       // bytes of one instance
    std::vector<std::vector<int>> shared_by; // the cores (OS numbers) of each instance
};

struct conditions_t {
    std::string cpu_model;
    std::vector<int> online;
    std::vector<int> allowed;                   // the process's affinity mask
    std::vector<std::vector<int>> smt_siblings; // cores of each physical core that has more than one
    std::vector<cache_t> caches;                // every level and kind the topology reports
    std::vector<std::vector<int>> numa_nodes;
    std::string frequency_driver;               // empty where the system does not expose it
    std::string governor;
    std::string hypervisor;                     // empty on bare metal
    std::string kernel_release;
    std::array<double, 3> load_start{};         // 1, 5 and 15 minute load averages
    std::array<double, 3> load_end{};
    std::string version;                        // the survey's version, from git at build time
    std::string compiler;
    std::string started_at;                     // local time, ISO 8601 with offset
    std::string ended_at;
    // How busy each chosen core was with anything else, the larger of the samples taken before
    // and after each study; empty when none was taken (conditions alone, an older file).
    std::vector<other_work_t> other_work;
};

// Reads everything but the end: topology through hwloc, the rest from /proc and /sys. Never
// throws; what cannot be read stays empty.
conditions_t read_conditions();

// Records the load average and the time at the end.
void finish_conditions(conditions_t& c);

// Folds a sample of other work into c.other_work: per core the larger share, new cores added.
void note_other_work(conditions_t& c, const std::vector<other_work_t>& sample);

// "cores 3,7 were busy with other work (3: 98%, 7: 40% of the time) while the survey measured: their
// figures are suspect"; empty when no core's share is over 0.1.
std::string other_work_warning(const std::vector<other_work_t>& work);

// A sample taken just now (conditions --sample-ms) in words: the busy cores with their shares, or
// that there were none.
std::string busy_now_text(const std::vector<other_work_t>& work, int sample_ms);

// The "other_work" list of a conditions object; empty when it has none. Throws survey_error for
// one that is not a list of {"core": n, "share": s or null}.
std::vector<other_work_t> other_work_from_json(const nlohmann::json& conditions);

// The other work of a document's conditions in a phrase: "not sampled", "none over 10% on the
// chosen cores", the warning naming the busy cores, or what is wrong with the recorded list.
std::string other_work_phrase(const nlohmann::json& conditions);

// The 1, 5 and 15 minute load averages now.
std::array<double, 3> load_average();

// The JSON form, and back (for reports drawn from a file).
nlohmann::json conditions_json(const conditions_t& c);
conditions_t conditions_from_json(const nlohmann::json& j);

// A readable block of lines, as `zarnith-survey conditions` prints it.
std::string conditions_text(const conditions_t& c);

// Size in bytes of one data (or unified) cache at `level`; 0 if the topology reports none.
uint64_t data_cache_size(const conditions_t& c, int level);

// The last-level cache: its size per core that shares it, and the groups of cores sharing one.
uint64_t llc_size_per_core(const conditions_t& c);
uint64_t llc_size(const conditions_t& c);
std::vector<std::vector<int>> llc_groups(const conditions_t& c);

// A way the system groups the cores, as plain lists of core groups.
struct core_grouping_t {
    std::string name;  // "hardware-thread sibling", "L2 cache", "L3 cache", "NUMA node"
    std::vector<std::vector<int>> groups;
};

// The groupings the system reports, innermost first: the hardware-thread siblings of each core
// (a core of one thread alone), the instances of each data or unified cache level, the NUMA
// nodes. A grouping the topology does not report is left out.
std::vector<core_grouping_t> system_groupings(const conditions_t& c);

// The three load averages (1, 5 and 15 minutes) as "0.12 0.34 0.56".
std::string load_text(const std::array<double, 3>& load);

}  // namespace survey
