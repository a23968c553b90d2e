// The whole hierarchy of sharing, read from a matrix of pair latencies.
//
// The rule. The cores are joined bottom up, each time the two groups whose median figure between
// them is the smallest (pairs not measured, and figures of zero or less, take no part; groups with
// no measured pair between them are never joined; exact ties go to the groups with the lower
// cores). The median outvotes a few outlying pairs wherever groups hold more than a core or two.
// The join heights (made non-decreasing) are cut into bands where a height is at least 20% above
// the one below it and that step is at least 1.5 times the spread (in log space) of the band below,
// as in infer_groups. A band of fewer joins than the level below it, whose joins only join groups
// that stood before that level began (a slow sibling pair, a cluster slower inside than the
// others), is stragglers of that level and joins it. Each level is then the partition after its
// last join, its threshold the geometric mean of that join's height and the next one's. The band
// that ends with all cores in one group (or in groups no measured pair tells apart) is no level,
// so a matrix without steps (a mesh) has none. Figures that fall on a coarse step (figure_step_ns)
// make no level out of a rise of two steps or less. A level whose new groups hold only some cores
// covers those only; the others keep their groups of the level below. The kind is guessed from
// the pattern and the figures: pairs innermost, well below the level above, are siblings (or two
// cores of one complex); the first level of larger groups a shared cache; the outermost above it
// a socket. The figures it goes by are each level's near range without its outliers: up to 1% of
// the level's pairs may lie more than 20% off the rest (one slow sibling pair of 128) and are
// named, not counted, so that they rename no kind. A slow pair that joins before the level above
// stays in its level as a straggler; one that first joins among the level above (up to 1% of a
// level of at least 100 pairs) is taken back into it, so the groups hold as they are. On a live machine, kinds_from_system then names them from what the system reports.
// Nothing depends on the cores' numbers, their count or their order in the matrix beyond the
// breaking of exact ties.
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
    // the pairs between groups of this level above it, but for those between two cores that the
    // level does not cover: those are `uncovered`, so that `far` is what crossing the groups costs.
    range_t near;
    range_t far;
    range_t uncovered;
    // The pairs those two ranges leave out: new pairs inside a group above the threshold, pairs
    // between groups at or below it. Outvoted by the median, so they do not shape the groups.
    std::vector<pair_figure> contrary;
    // The new pairs inside a group that lie far off the rest of them (outlying_pairs), left out of
    // `near` so that one slow pair neither widens the level's range nor renames its kind.
    std::vector<pair_figure> outliers;
    // What the pattern suggests: "siblings", "cache", "cache-or-socket", "cache-or-node" or
    // "socket", and in words; `reported` when a grouping the system reports agrees with the level
    // and the kind is that grouping's (kinds_from_system), else the kind is a guess.
    std::string kind;
    std::string kind_guess;
    bool reported = false;
};

// The levels of `m`, innermost first; none for a matrix without clear levels (or without pairs).
std::vector<sharing_level> infer_levels(const latency_matrix_t& m);
// The same with the step of its figures (figure_step_ns) already in hand.
std::vector<sharing_level> infer_levels(const latency_matrix_t& m, double step_ns);

// The step that the figures fall on (a coarse clock, or figures rounded), when it is at least 5%
// of the smallest figure: every distinct figure lies within a fifth of a step of a whole number
// of steps, over at least six distinct figures that either repeat (half as many as the pairs) or
// are at least 16. 0 when there is no such step.
double figure_step_ns(const latency_matrix_t& m);

// "The figures fall on a step of 5.0 ns (a coarse clock, or rounded figures): a rise of two steps
// or less makes no level."; empty for a step of 0.
std::string step_finding(double step_ns);

// Of the figures of one level's pairs, the bounds outside which a figure is an outlier: beyond
// the figures left when 1% of them are set aside at either end, by more than 20% (a step that
// would start a level of its own). Nothing is an outlier among fewer than 100 figures, where 1% is
// not one pair. Returns {0, inf} for none; `values` is reordered.
std::pair<double, double> outlier_bounds(std::vector<double>& values);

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
// 15.5-20.7 ns; across them 81.9-88.2 ns." (a level for part of the machine names its cores); or
// that the figures show no level.
std::string hierarchy_finding(const std::vector<sharing_level>& levels);

// Core groups that the system reports (hwloc siblings, the instances of one cache level, NUMA
// nodes), by name, e.g. {"L3 cache", {{0-7,16-23}, {8-15,24-31}}}.
struct reported_grouping {
    std::string name;
    std::vector<std::vector<int>> groups;
};

// A level against one reported grouping over the cores the level covers: agrees when both divide
// them alike; text says so in words ("agrees with the L3 cache groups the system reports", or
// "differs from the NUMA node groups the system reports: reported 0-31 as one group, measured as
// 0-7,16-23; 8-15,24-31", and the covered cores it reports in no group).
struct level_check {
    bool agrees = false;
    std::string reported;
    std::string text;
};

level_check check_level(const sharing_level& level, const reported_grouping& reported);

// The first reported grouping that agrees with the level; without one, the check against the
// grouping that divides the covered cores most alike (the fewest groups, on either side, without
// their like on the other). Empty name and text when nothing is reported.
level_check best_check(const sharing_level& level, const std::vector<reported_grouping>& reported);

// Names the kinds of `levels` (infer_levels) from what the system reports, and checks each level:
// a level that agrees with a reported grouping takes its kind (siblings, a cache level, a NUMA
// node) and is marked reported; any other keeps the guess from its figures unless the system
// contradicts it (siblings where the system reports no such siblings, a socket inside one NUMA
// node, one cache spanning several reported last-level caches), and is checked against the
// groupings of its kind. Each check's text says which facts it used. One check per level.
std::vector<level_check> kinds_from_system(std::vector<sharing_level>& levels,
                                           const std::vector<reported_grouping>& reported);

}  // namespace survey
