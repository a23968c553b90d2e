// The whole hierarchy of sharing, read from a matrix of pair latencies.
//
// The rule. The cores are joined bottom up, each time the two groups whose median figure between
// them is the smallest (pairs not measured, and figures of zero or less, take no part; groups with
// no measured pair between them are never joined; ties go to the groups with the lower cores). The
// median makes a few outlying pairs outvoted wherever groups have more than a core or two. The
// join heights (made non-decreasing) are cut into bands where one height is at least 20% above the
// one below and the step is at least 1.5 times the spread (in log space) of the band below it, as
// in infer_groups. A band of fewer joins than the level below it, whose joins only join groups that
// already stood before that level began (a slow sibling pair, a cluster that is slower inside than
// the others), belongs to that level, not to a level of its own. Each band then gives one level: the partition after its
// joins, the threshold the geometric mean of its last join height and the next band's first. The
// band that ends with all cores in one group is no level, so a matrix without bands (a mesh) has
// none. A level whose new groups hold only some cores covers only those; the others keep their
// groups of the level below. Nothing depends on the cores' numbers, their count or their order in
// the matrix beyond the breaking of exact ties.
#pragma once

#include <string>
#include <vector>

#include "groups.h"

namespace survey {

// One pair's figure, cores ascending.
struct pair_figure {
    int a = 0;
    int b = 0;
    double ns = 0;
};

// One level of sharing, innermost first; plain so that it goes to JSON as it is.
struct sharing_level {
    double threshold_ns = 0;
    // A partition of all cores of the matrix: cores ascending, groups ordered by their first core.
    std::vector<std::vector<int>> groups;
    // The groups that form at this level (not already groups of the level below), and their cores.
    std::vector<std::vector<int>> new_groups;
    std::vector<int> covered;
    // Over the pairs that first lie in one group at this level, at or below the threshold, and over
    // the pairs between groups of this level above it.
    range_t near;
    range_t far;
    // The pairs those two ranges leave out: new pairs inside a group above the threshold, pairs
    // between groups at or below it. Outvoted by the median, so they do not shape the groups.
    std::vector<pair_figure> contrary;
    // What the pattern suggests: "siblings", "cache", "cache-or-socket", "cache-or-node" or
    // "socket", and in words.
    std::string kind;
    std::string kind_guess;
};

// The levels of `m`, innermost first; none for a matrix without clear levels (or without pairs).
std::vector<sharing_level> infer_levels(const latency_matrix_t& m);

// The cores of `m` without any figure: they stay alone at every level and are covered by none.
std::vector<int> unmeasured_cores(const latency_matrix_t& m);

// Which cores a level holds for, in words: "all cores", or "cores 0-15 only; 16-31 keep their
// groups of the level below" ("stay alone" when those are all alone at this level).
std::string coverage_text(const sharing_level& level);

// The finding of one level, its kind said as a guess, e.g. "Likely hardware-thread siblings (two
// threads of one core): 0,16; 1,17; 2,18; 3,19; … (16 groups). A hand-off takes 7.4-8.0 ns inside
// these groups and 15.5-88.2 ns between groups (split at 11.2 ns)."
std::string level_finding(const sharing_level& level);

// The whole hierarchy in one sentence, e.g. "siblings 7.4-8.0 ns; inside a complex, die or cluster
// 15.5-19.5 ns; between them 82.5-88.2 ns"; or that the figures show no level.
std::string hierarchy_finding(const std::vector<sharing_level>& levels);

// Core groups that the system reports (hwloc siblings, the instances of one cache level, NUMA
// nodes), by name, e.g. {"L3 cache", {{0-7,16-23}, {8-15,24-31}}}.
struct reported_grouping {
    std::string name;
    std::vector<std::vector<int>> groups;
};

// A level against one reported grouping over the cores the level covers: agrees when both divide
// them alike; text says so in words ("agrees with the L3 cache the system reports" or "differs
// from …: measured 0-7 as one group, reported 0-3; 4-7").
struct level_check {
    bool agrees = false;
    std::string reported;
    std::string text;
};

level_check check_level(const sharing_level& level, const reported_grouping& reported);

// The first reported grouping that agrees with the level; without one, the check against the
// grouping that divides the covered cores most alike (fewest groups, on both sides, without
// their like on the other). Empty name and
// text when nothing is reported.
level_check best_check(const sharing_level& level, const std::vector<reported_grouping>& reported);

}  // namespace survey
