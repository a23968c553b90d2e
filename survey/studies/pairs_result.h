// The typed result of the pairs study: what was measured (every repeat, every pair's samples),
// the matrices combined over the repeats, the groups found in them, and the common part (figures,
// flags, findings). to_json and from_json are the schema of its study object.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "study_result.h"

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

// Symmetric, rows and columns in the order of `cores`; empty on the diagonal and for pairs not
// measured.
using ns_matrix_t = std::vector<std::vector<std::optional<double>>>;

struct pairs_matrix_t {
    std::vector<int> cores;
    ns_matrix_t figure_ns;  // the median over repeats of each pair's fastest sample
    ns_matrix_t min_ns;     // the fastest over all repeats
    ns_matrix_t median_ns;  // the median over repeats of the median samples
};

using ns_range_t = std::optional<std::array<double, 2>>;  // [lo, hi], empty when there is none

struct core_group_t {
    std::vector<int> cores;
    ns_range_t inside_ns;
    bool chained = false;  // only chains of near pairs hold it together
};

// The groups of cores the study found and everything it derived from them. `order` is the display
// order of the cores that every writer uses.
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
};

struct pairs_timing_t {
    double samples_s = 0;
    double total_s = 0;
};

struct pairs_result {
    study_common_t common;
    std::vector<pairs_repeat_t> repeats;
    std::optional<pairs_matrix_t> matrix;
    std::optional<pairs_groups_t> groups;
    std::optional<pairs_timing_t> timing;
    std::optional<std::array<double, 3>> load_before;
    std::optional<std::array<double, 3>> load_after;
};

// The study object; and reading one, throwing document_error naming the first field that is
// missing or of another type. Besides the common part, every member may be missing (a file cut
// down to what compare reads); what is there must be whole.
nlohmann::json to_json(const pairs_result& r);
pairs_result pairs_from_json(const json_place_t& at);

}  // namespace survey
