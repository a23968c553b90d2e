// The typed result of the place study: what it was asked, the answer (none where the map gave
// none), the pattern run here, and the map it read. to_json and place_from_json are the schema of
// its study object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "pairs_result.h"
#include "place_run.h"
#include "study_result.h"

namespace survey {

// The settings a place study records, as its object's "settings" hold them.
struct place_recorded_t {
    std::string pattern;
    int threads = 0;
    std::string mode;  // empty for an imported matrix
    std::string from;  // empty for a map measured now
    bool verify = false;
    int verify_repeats = 0;
    std::optional<int> level;               // apart's --level, when given
    std::optional<std::vector<int>> cores;  // the cores of a map measured now
    std::optional<std::vector<int>> from_cores;  // --cores with --from: the map's CPUs it may use
    std::optional<std::vector<int>> services;    // services: the threads of each
    bool whole_cores = false;                    // --whole-cores (recorded only when given)
};

struct place_level_t {
    int index = 0;  // in studies.pairs.groups.levels, innermost first
    std::string kind;
    double threshold_ns = 0;  // not recorded: 0 when read back
    std::vector<int> group;   // the group of that level that holds them
};

// What the advice saves against another placement: for close patterns the other's figure less
// the advised one, for apart how much further apart the advised cores are; the factor the same
// way; and whether the two figures are apart beyond both their ranges.
struct place_saving_t {
    double ns = 0;
    double factor = 0;
    bool beyond_spread = false;
};

// None where a figure is missing or not above zero.
struct place_saves_t {
    std::optional<place_saving_t> against_worst;
    std::optional<place_saving_t> against_typical;
};

// Hardware-thread siblings share one core's execution units: busy threads on them run at about
// half speed. What the answer says of them; none where the map names no siblings.
struct place_whole_cores_t {
    bool asked = false;                      // --whole-cores: the advice keeps off siblings
    std::vector<std::vector<int>> siblings;  // the advised CPUs that are siblings of each other
    std::vector<int> alternative;            // where they are: the best placement on whole cores
    spread_t alternative_ns;
};

struct place_answer_t {
    std::vector<int> cores;  // pipeline: in stage order; services: all of them, ascending
    std::optional<place_level_t> level;  // the innermost level with all of them in one group
    std::optional<int> apart_level;      // apart: the level whose groups they are spread over
    // Each placement's figure is its median pair, with the lowest and highest that took in a repeat.
    spread_t predicted_ns;
    spread_t worst_ns;
    std::vector<int> worst_cores;
    spread_t typical_ns;
    int typical_placements = 0;  // how many placements the typical figure is the median of
    bool typical_sampled = false;  // a fixed sample of them, not every one
    place_saves_t saves;
    std::vector<std::vector<int>> alternatives;  // as good as the advised cores, the first max_alternatives
    int alternatives_total = 0;                  // how many there are in all
    int repeats = 0;  // of the map; the advised cores were among the best in `stayed` of them
    int stayed = 0;
    bool holds = true;
    std::string reason;  // why it does not hold; empty when it does
    // What each placement's figure is ("median pair", "nearest pair", "slowest hop", "slowest
    // service's median pair"); empty in an older file.
    std::string figure;
    std::optional<place_whole_cores_t> whole_cores;
    std::vector<std::vector<int>> services;  // services: each one's CPUs, in the order given
    std::vector<std::vector<int>> worst_services;  // services: the worst placement's, the same way
    std::string shared;                      // services: which of them share a group, in words
};

// The pattern run on a placement: each round's cores and figure (a pair: its fastest one-way
// sample, as the map takes it; a group: ns per operation of all its threads together, each
// operation one hand-off of the line), and their spread. Unpinned: the cores the scheduler chose
// each round.
struct verified_t {
    std::string placement;  // "advised", "worst", "unpinned"
    std::vector<std::vector<int>> cores;  // per round
    std::vector<double> rounds_ns;
    std::optional<spread_t> fairness;  // group: over the rounds, the slowest thread's rate over the fastest one's
    spread_t ns;
    std::string note;
    std::string unit;  // what rounds_ns are ("ns one way", "ns per operation", "ns per item"); empty in an older file
};

struct place_result {
    study_common_t common;
    place_recorded_t settings;
    std::string pattern;
    std::optional<std::string> mode;  // none for an imported matrix
    int threads = 0;
    std::string source;  // "measured", "saved", "imported"
    std::optional<place_answer_t> answer;
    // The placements run here, in the order of their names (as the object holds them); none where
    // nothing was run, empty for apart, which has nothing to run.
    std::optional<std::vector<verified_t>> verified;
    std::optional<pairs_result> map;  // the pairs study or imported matrix it read
    std::optional<program_run_t> program;  // place --run: the user's program (place_run.h)
    std::string map_machine;          // --from: the machine the map is of, in words; empty when measured here
};

nlohmann::json to_json(const place_recorded_t& s);

// Reads a saved place object; throws document_error naming the first bad member.
place_result place_from_json(const json_place_t& at);

// The cores it ran on, as its settings record them (typed_study.h).
inline std::vector<int> recorded_cores(const place_result& r)
{
    return r.settings.cores.value_or(std::vector<int>{});
}
nlohmann::json to_json(const place_result& r);

}  // namespace survey
