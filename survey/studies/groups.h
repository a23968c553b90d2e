// Which cores share a cache, read from a matrix of pair latencies, how that compares with what the
// system reports, and how steady the matrix was. Pure functions over numbers, so that synthetic
// matrices can test them.
#pragma once

#include <string>
#include <vector>

#include "stats.h"

namespace survey {

// One-way latencies: ns[i][j] between cores[i] and cores[j], symmetric, NaN on the diagonal and
// for pairs not measured. The one form of a pair map: the pairs study keeps its maps in it, and
// only its JSON writes NaN as null.
struct latency_matrix_t {
    std::vector<int> cores;
    std::vector<std::vector<double>> ns;
};

// A matrix of `cores` with nothing measured yet.
latency_matrix_t empty_matrix(const std::vector<int>& cores);

// Sets both halves of the pair of cores `a` and `b` (core numbers, which must be in the matrix).
void set_pair(latency_matrix_t& m, int a, int b, double ns);

// The figure of the pair of cores `a` and `b`; NaN when not measured.
double pair_ns(const latency_matrix_t& m, int a, int b);

// The figures of the measured pairs (each pair once), in no particular order; and how many.
std::vector<double> measured_values(const latency_matrix_t& m);
size_t measured_count(const latency_matrix_t& m);

// The near/far split. The measured figures are sorted and the ratio of each figure to the next is
// a gap in log space. Going up from the smallest figure, a gap counts when it is at least 20%
// (repeats of one pair differ by up to 10%) and at least 1.5 times the spread (max/min, in log
// space) of the figures between it and the last gap that counted (or the smallest figure). Of the
// gaps that count, the largest is taken: the strongest split in the data, which is usually the
// last-level cache, but may be the socket or, under a hypervisor, two virtual cores on one
// physical core. The threshold is the geometric mean of the two figures around it, and groups are
// the cores connected by pairs at or below it. Without such a gap all cores form one group and the
// threshold is NaN. Cores are ascending within a group and groups are ordered by their first core.
// A matrix with a pair not measured gives no groups (inferred false, groups empty, threshold NaN):
// the missing pair could join two groups, and a core with no figure would pass for a group alone.
struct core_groups_t {
    std::string method;
    double threshold_ns = 0;
    std::vector<std::vector<int>> groups;
    bool inferred = true;
};

core_groups_t infer_groups(const latency_matrix_t& m);

// The rule of a split, for infer_groups over sorted pair figures and for the hierarchy over join
// heights: a step up counts when it is at least this ratio (repeats of one pair differ by up to
// 10%) and at least this many times the spread, in log space, of the figures below it since the
// last step that counted.
constexpr double least_split_ratio = 1.2;
constexpr double split_over_spread = 1.5;

// The index of the group of `groups` that holds `core`, or -1 where none does.
int group_of(const std::vector<std::vector<int>>& groups, int core);

// Whether cores `a` and `b` lie in one group of `groups`.
bool same_group(const std::vector<std::vector<int>>& groups, int a, int b);

// The range of measured figures; count 0 when no pair was measured.
struct range_t {
    double lo = 0;
    double hi = 0;
    int count = 0;
};

// `r` over the figure `v` as well (a NaN, a pair not measured, leaves it as it is), or over the
// figures of `other`.
void widen(range_t& r, double v);
void widen(range_t& r, const range_t& other);

// "21.3-27.4 ns", "21.3 ns" for one figure, "-" for none.
std::string range_text(const range_t& r);

// Core lists set apart by semicolons, since they hold commas themselves: "0-3; 4,6".
std::string lists_text(const std::vector<std::vector<int>>& groups);

// Over the pairs inside `group`, and over the pairs whose cores lie in different groups.
range_t range_inside(const latency_matrix_t& m, const std::vector<int>& group);
range_t range_between(const latency_matrix_t& m, const std::vector<std::vector<int>>& groups);

// The groups of `reported` restricted to `cores`: chosen cores only, ascending, empty groups and
// repeats dropped, ordered by first core.
std::vector<std::vector<int>> restrict_groups(const std::vector<std::vector<int>>& reported, const std::vector<int>& cores);

// Plain sentences on where the measured groups differ from the reported ones (a reported group
// that measures as several, a measured group that spans several reported ones, cores the system
// reports no cache for); empty when both are the same partition.
std::vector<std::string> group_differences(const std::vector<std::vector<int>>& measured,
                                           const std::vector<std::vector<int>>& reported);

// The groups that only chains of near pairs hold together: a pair inside them is far, so they are
// no single shared cache. Empty when every group is near throughout (the grouping is consistent).
std::vector<std::vector<int>> loose_groups(const latency_matrix_t& m, const core_groups_t& g);

// Over the measured pairs at or below `threshold_ns` (near) and above it (far).
struct near_far_t {
    range_t near;
    range_t far;
};

near_far_t near_and_far(const latency_matrix_t& m, double threshold_ns);

// Plain sentences on where the measured pairs contradict the reported groups, pair by pair, for a
// matrix whose near pairs form no consistent groups: far pairs inside a reported group, near pairs
// across reported groups, cores the system reports no cache for. Empty when nothing contradicts.
std::vector<std::string> pair_differences(const latency_matrix_t& m, double threshold_ns,
                                          const std::vector<std::vector<int>>& reported);

// What the groups `g` of `m` (infer_groups) say, as a finding: which cores share a cache and what a
// hand-off costs inside and between groups; that a matrix without a split is one group; that an
// incomplete matrix gives no groups; or, when a group is held together only by chains of near
// pairs, that there is no consistent grouping, with the near and far ranges. groups_clause says
// the same in a sentence or two for a summary.
std::string groups_finding(const latency_matrix_t& m, const core_groups_t& g);
std::string groups_clause(const latency_matrix_t& m, const core_groups_t& g);

// Three cores of which two pairs are near (at or below `threshold_ns`) and the third far: sharing
// a cache is transitive, so one of the three figures does not describe the hardware.
struct triangle_t {
    std::vector<int> cores;     // ascending
    std::vector<int> far_pair;  // ascending
    double far_ns = 0;
};

// For every measured far pair with a core near both, one such triangle, with the lowest such
// core; none when the threshold is NaN. Each contradicting pair is listed once (not once per core
// that closes a triangle with it), at a cost that grows with the pairs, not with the triangles.
std::vector<triangle_t> inconsistent_triangles(const latency_matrix_t& m, double threshold_ns);

// A pair whose figure changed between repeats by more than the limit (stats.h unstable).
struct unstable_pair_t {
    int a = 0;
    int b = 0;
    summary_t over_repeats;
};

// Over matrices of the same cores, one per repeat; pairs measured in fewer than two are skipped.
std::vector<unstable_pair_t> unstable_pairs(const std::vector<latency_matrix_t>& repeats, double limit = 0.10);

// So many flags that the cores seem to move under the measurement: more than a quarter of the
// measured pairs unstable, or more than three inconsistent triangles.
bool cores_seem_to_move(int unstable, int measured_pairs, int triangles);

}  // namespace survey
