/*
 * Chooses the cores for k threads in two steps. The chosen cores are first split by last-level
 * cache, or by NUMA node when the caches leave fewer than two groups. The resulting groups then go
 * to the placement step, which orders each one and cuts a near and a far list from it. All
 * functions are pure, so the same input gives the same cores.
 */
#include "near_far.h"

#include <algorithm>

#include "groups.h"

namespace survey {

namespace {

// 0 for the first hardware thread of its physical core, 1 for the second ...
int sibling_rank(int core, const std::vector<std::vector<int>>& siblings)
{
    for (const std::vector<int>& s : siblings) {
        const auto at = std::find(s.begin(), s.end(), core);
        if (at != s.end())
            return static_cast<int>(at - s.begin());
    }
    // A core in no sibling list ranks as a first hardware thread, so it is not pushed behind the
    // others.
    return 0;
}

std::vector<int> physical_first(std::vector<int> group, const std::vector<std::vector<int>>& siblings)
{
    // Stability keeps the given order within a rank: with siblings {0,4} and {1,5}, the group
    // 0,4,1,5 becomes 0,1,4,5.
    std::stable_sort(group.begin(), group.end(), [&](int a, int b) {
        return sibling_rank(a, siblings) < sibling_rank(b, siblings);
    });
    return group;
}

}  // namespace

core_split_t placement_groups(const conditions_t& machine, const std::vector<int>& chosen)
{
    const std::vector<std::vector<int>> llc = restrict_groups(llc_groups(machine), chosen);
    if (llc.size() > 1)
        return {"last-level cache", llc};
    const std::vector<std::vector<int>> numa = restrict_groups(machine.numa_nodes, chosen);
    if (numa.size() > 1)
        return {"NUMA node", numa};
    return {};
}

std::vector<placed_cores_t> placements_of(int k, const std::vector<int>& chosen,
                                          const std::vector<std::vector<int>>& groups,
                                          const std::vector<std::vector<int>>& siblings)
{
    if (k < 1 || static_cast<size_t>(k) > chosen.size())
        return {};
    if (groups.size() < 2)
        return {{"as_given", std::vector<int>(chosen.begin(), chosen.begin() + k)}};
    std::vector<std::vector<int>> ordered;
    size_t in_groups = 0;
    for (const std::vector<int>& g : groups) {
        ordered.push_back(physical_first(g, siblings));
        in_groups += g.size();
    }
    std::vector<placed_cores_t> placed;
    // At least two groups exist here, so the iterator can be dereferenced.
    const auto largest = std::max_element(ordered.begin(), ordered.end(),
                                          [](const auto& a, const auto& b) { return a.size() < b.size(); });
    if (largest->size() >= static_cast<size_t>(k))
        placed.push_back({"near", std::vector<int>(largest->begin(), largest->begin() + k)});
    // Chosen cores outside every group are not counted, so k may fit the chosen cores and still
    // get no far placement. This test also guarantees that the loop below ends.
    if (in_groups >= static_cast<size_t>(k)) {
        placed_cores_t far{"far", {}};
        // Groups {0,1,2} and {3,4} with k = 4 give 0,3,1,4; a group that runs out is skipped.
        for (size_t depth = 0; far.cores.size() < static_cast<size_t>(k); ++depth)
            for (const std::vector<int>& g : ordered)
                if (depth < g.size() && far.cores.size() < static_cast<size_t>(k))
                    far.cores.push_back(g[depth]);
        placed.push_back(far);
    }
    return placed;
}

std::string placement_phrase(const std::string& placement, const std::string& split_name)
{
    if (placement == "near")
        return "inside one " + split_name;
    if (placement == "far")
        return "spread over the " + split_name + "s";
    return "on the cores as chosen";
}

}  // namespace survey
