// Where k threads run when the chosen cores fall into groups: near, all inside one group; far,
// spread over the groups in turn. The groups are the last-level caches, else the NUMA nodes, as
// the system reports them; without two groups among the chosen cores there is no near or far, and
// the threads take the chosen cores in order ("as_given"). Nothing depends on the cores' numbers.
#pragma once

#include <string>
#include <vector>

#include "conditions.h"

namespace survey {

struct placed_cores_t {
    std::string placement;  // "near", "far" or "as_given"
    std::vector<int> cores;
};

// The chosen cores' last-level cache groups where they fall into two or more, else their NUMA
// nodes; empty when neither splits them. `name` says which ("last-level cache", "NUMA node").
struct core_split_t {
    std::string name;
    std::vector<std::vector<int>> groups;
};
core_split_t placement_groups(const conditions_t& machine, const std::vector<int>& chosen);

// The cores of k threads in each placement: near, the first k of the largest group (the first of
// equals), none when no group holds k; far, one core of each group in turn. Inside a group the
// first hardware thread of every physical core comes before its siblings, so that threads share a
// core's caches only when the group has no other room. Without groups: as_given, the first k
// chosen. None for k above the chosen cores.
std::vector<placed_cores_t> placements_of(int k, const std::vector<int>& chosen,
                                          const std::vector<std::vector<int>>& groups,
                                          const std::vector<std::vector<int>>& siblings);

// "inside one last-level cache", "spread over the last-level caches", "on the cores as chosen".
std::string placement_phrase(const std::string& placement, const std::string& split_name);

}  // namespace survey
