// The typed result of the pairs study: what was measured (every repeat, every pair's samples),
// the matrices combined over the repeats, the groups found in them, and the common part (figures,
// flags, findings). to_json and from_json are the schema of its study object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "groups.h"
#include "study_result.h"
#include "typed_study.h"

namespace survey {

// One pair in one repeat: one-way figures in ns over its samples, and every kept sample.
struct pair_record_t {
    int a = 0;
    int b = 0;
    double min_ns = 0;
    double median_ns = 0;
    double max_ns = 0;
    double mean_ns = 0;
    std::vector<double> samples_ns;
};

// One whole matrix, measured in `order` (index counts from 1).
struct pairs_repeat_t {
    int index = 1;
    bool complete = true;
    std::vector<std::pair<int, int>> order;
    std::vector<pair_record_t> pairs;
};

// Each map is symmetric over `cores`, NaN on the diagonal and for pairs not measured (groups.h),
// null in the file; a map left empty has no cores and no rows. An imported study leaves min_ns and
// median_ns empty (null in its file): they would be its figures again; a file written before each
// pair had a figure of its own has no figure_ns. fastest_matrix and median_matrix read either form.
struct pairs_matrix_t {
    std::vector<int> cores;
    latency_matrix_t figure_ns;  // the median over repeats of each pair's fastest sample
    latency_matrix_t min_ns;     // the fastest over all repeats
    latency_matrix_t median_ns;  // the median over repeats of the median samples
};

// min_ns and median_ns, or figure_ns where they are left empty.
const latency_matrix_t& fastest_matrix(const pairs_matrix_t& m);
const latency_matrix_t& median_matrix(const pairs_matrix_t& m);

using ns_range_t = std::optional<std::array<double, 2>>;  // [lo, hi], empty when there is none

struct core_group_t {
    std::vector<int> cores;
    ns_range_t inside_ns;
    bool chained = false;  // only chains of near pairs hold it together
};

// What the order of the cores along a matrix follows: the groups found, no split at all, or no
// groups because the matrix is incomplete or its near pairs do not form consistent groups.
enum class grouping_t { groups, none, incomplete, inconsistent };

const char* grouping_name(grouping_t g);

// How every writer lays the matrix out, computed once: the cores in display order (the groups'
// order when it names every core of the matrix once, else the matrix's own), the positions in it at which a new group
// starts (none without groups in which every pair is near), and what the order follows.
struct pairs_layout_t {
    std::vector<int> order;
    std::vector<int> boundaries;
    grouping_t grouping = grouping_t::none;
};

pairs_layout_t pairs_layout(const std::vector<int>& matrix_cores, const std::vector<int>& group_order,
                            const std::vector<std::vector<int>>& groups, bool inferred, bool consistent);


// One pair that a level's ranges leave out (hierarchy.h), cores ascending: against the grouping,
// or an outlier among the level's pairs.
struct contrary_pair_t {
    int a = 0;
    int b = 0;
    double ns = 0;
};

// One level of the hierarchy of sharing (hierarchy.h sharing_level), innermost first, with what
// the study derived from it: where its groups start in the display order, its finding, and, on a
// live machine, how it compares with the groupings the system reports.
struct pairs_level_t {
    double threshold_ns = 0;
    std::vector<std::vector<int>> groups;      // a partition of all cores of the matrix
    std::vector<std::vector<int>> new_groups;  // the groups that form at this level
    std::vector<int> covered;                  // their cores
    std::string coverage;                      // "all cores", or which part in words
    ns_range_t near_ns;
    int near_pairs = 0;
    ns_range_t far_ns;
    int far_pairs = 0;
    std::vector<contrary_pair_t> contrary;
    std::vector<contrary_pair_t> outliers;  // left out of near_ns; an older file has none
    std::string kind;        // "siblings", "cache", "cache-or-socket", "cache-or-node", "socket"
    std::string kind_guess;  // the kind in words, said as a guess
    std::vector<int> boundaries;  // positions in the display order at which a group of this level starts
    std::optional<bool> agrees;   // against the system's groupings; none on imported data
    std::string reported;         // the system grouping it was checked against
    std::string check;            // the check in words
    std::string finding;
};

// The groups of cores the study found and everything it derived from them. `order` lists the
// cores group by group; `layout` is how the writers show them.
struct pairs_groups_t {
    std::string method;
    bool inferred = false;
    bool consistent = false;
    std::string note;
    std::optional<double> threshold_ns;
    std::vector<core_group_t> groups;
    ns_range_t near_ns;
    std::optional<int> near_pairs;
    ns_range_t far_ns;
    std::optional<int> far_pairs;
    ns_range_t between_ns;
    std::vector<int> order;
    std::optional<std::vector<std::vector<std::vector<int>>>> by_repeat;
    std::vector<std::vector<int>> reported;
    std::optional<bool> agrees;
    std::vector<std::string> differences;
    std::optional<pairs_layout_t> layout;  // an older file lacks it
    // The whole hierarchy, innermost first; an older file lacks it (read as none). With levels,
    // the layout's order is the nested order of the levels.
    std::vector<pairs_level_t> levels;
    bool has_levels = true;  // false for an older file without them, which its writers show as before
};

struct pairs_timing_t {
    double samples_s = 0;
    double total_s = 0;
};

// One check pair of the concurrent schedule: its figure (fastest sample) alone and inside its
// round, each measured several times, interleaved; `ratio` is median in the round / median alone.
struct schedule_check_pair_t {
    int a = 0;
    int b = 0;
    std::vector<double> alone_ns;
    std::vector<double> in_round_ns;
    double ratio = 0;
    bool raised = false;  // every figure in the round above every figure alone
};

// The check of one round size.
struct schedule_check_t {
    int round_size = 0;
    std::vector<schedule_check_pair_t> pairs;
    spread_t ratio;  // over the check pairs
    int raised_pairs = 0;
    double pair_s = 0;   // mean wall time of a check pair measured alone
    double round_s = 0;  // mean wall time of a check round
    double speedup = 0;  // pairs of a round one at a time / the round at once
    bool undisturbed = false;  // at most a quarter of the check pairs slower beyond the spread
    bool holds = false;        // undisturbed, and a round saves at least half of what its pairs at once could
};

// An estimate of the time a full map would take on `cpus` CPUs, from what this run measured:
// serial from the cost of a pair, concurrent from the cost of a round at the round size kept
// (`rounds` such rounds a repeat). Either is none where the run measured no such step (no round
// was measured, or the check refused rounds); an older file holds both.
struct schedule_model_t {
    long cpus = 0;
    long pairs = 0;
    long rounds = 0;
    std::optional<double> serial_s;
    std::optional<double> concurrent_s;
};

// How the pairs were measured: one at a time ("serial") or in rounds of disjoint pairs at once
// ("concurrent"), and why.
struct pairs_schedule_t {
    std::string schedule;           // "serial" or "concurrent"
    bool by_default = true;         // chosen by the core count, not by --schedule
    int round_size = 1;             // pairs at once at most
    long rounds_per_repeat = 0;     // steps of one repeat: rounds, or pairs when serial
    std::vector<schedule_check_t> checks;  // round sizes tried, largest first
    std::string note;               // what the check found, why the schedule is what it is
    double measuring_s = 0;         // wall time of the repeats
    double step_s = 0;              // measuring_s per step measured
    std::vector<schedule_model_t> model;
    std::string model_basis;        // what each estimate of the model rests on, in words; "" in an older file
};

// The settings the study recorded as it resolved them: a measured study all but `imported`, an
// imported one only its cores and `imported`; an older file may lack any of them.
// common.settings is the same as an object, made from this by to_json.
struct pairs_recorded_t {
    std::vector<int> cores;
    std::optional<std::string> mode;  // "cas" or "load-store"
    std::optional<int> samples;
    std::optional<int> round_trips;
    std::optional<int> repeats;
    std::optional<uint64_t> seed;
    std::optional<std::string> schedule;  // "serial" or "concurrent"
    std::optional<bool> imported;
};

struct pairs_result {
    study_common_t common;
    pairs_recorded_t settings;  // an imported study's cores are the matrix's
    std::optional<import_source_t> imported;
    std::vector<pairs_repeat_t> repeats;
    std::optional<pairs_matrix_t> matrix;
    std::optional<pairs_groups_t> groups;
    std::optional<pairs_timing_t> timing;
    std::optional<pairs_schedule_t> schedule;  // an older or imported study lacks it
    std::optional<std::array<double, 3>> load_before;
    std::optional<std::array<double, 3>> load_after;
    // The same pairs measured in the other ping-pong modes (`all` adds load-store to cas), each a
    // whole study object of its own; the study's own members stay those of its mode, so that a
    // reader that knows one mode reads it as before.
    std::vector<pairs_result> other_modes;
};

// The nested order of `levels` over `cores`: cores sorted by their group at the outermost level,
// then at each level inward, then by number; `cores` as given without levels.
std::vector<int> nested_order(const std::vector<int>& cores, const std::vector<pairs_level_t>& levels);

// The positions in `order` at which a group of `groups` starts (the first position excluded).
std::vector<int> group_boundaries(const std::vector<int>& order, const std::vector<std::vector<int>>& groups);

// The settings object of the study, with only the members the struct holds.
nlohmann::json to_json(const pairs_recorded_t& s);

// The groups object of the study; the study writes its groups through it.
nlohmann::json to_json(const pairs_groups_t& g);

// The study object; and reading one, throwing document_error naming the first field that is
// missing or of another type. Besides the common part, every member may be missing (a file cut
// down to what compare reads); what is there must be whole.
nlohmann::json to_json(const pairs_result& r);
pairs_result pairs_from_json(const json_place_t& at);

// The cores it ran on, as its settings record them (typed_study.h).
inline std::vector<int> recorded_cores(const pairs_result& r)
{
    return r.settings.cores;
}

// The layout every writer shows: the one the result records when it holds exactly the matrix's
// cores, else (an older file) the one pairs_layout derives from its groups; without groups the
// matrix order.
pairs_layout_t pairs_layout_of(const pairs_result& r);

// The ping-pong mode its settings name ("cas", "load-store"), "" when they name none.
std::string pairs_mode(const pairs_result& r);

// A figure in ns as the reports give it: "21.3 ns".
std::string ns_text(double ns);

}  // namespace survey
