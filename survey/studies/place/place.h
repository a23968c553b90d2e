// Which cores to give the threads of a pattern, read from a pairs map, and what a bad choice
// costs; and the pattern itself run on the advised, the worst and the scheduler's cores.
//
// pair:  two threads handing a line back and forth. The placement's figure is the pair's.
// group: K threads that all touch one line. Its figure is the hand-off between two of its cores:
//        a placement is better when its largest and then its median pair figure is smaller, and
//        it is sought inside one group of the innermost level that has a group of K or more.
// apart: K threads that must not share. One core per group of the named level (the outermost
//        by default); a placement is better when its nearest two cores, then its median pair,
//        are further apart.
// The worst placement is the one the same order ranks last over all cores; the typical one is the
// median over every placement of K cores (or a fixed sample of them where they are too many).
// Nothing depends on the cores' numbers, their count or their order beyond breaking exact ties.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "conditions.h"
#include "groups.h"
#include "pairs_result.h"
#include "settings.h"
#include "study_result.h"

namespace survey {

// What a placement is read from: each pair's figure, the same per whole repeat, and the levels.
struct place_map_t {
    latency_matrix_t figure;
    std::vector<latency_matrix_t> repeats;  // empty for a matrix without repeats (imported)
    std::vector<pairs_level_t> levels;      // innermost first, as the pairs study found them
};

// The map of a pairs study: its figures, each repeat's fastest samples, its levels. Throws
// survey_error for a study without a matrix.
place_map_t place_map_of(const pairs_result& r);

struct place_level_t {
    int index = 0;  // in studies.pairs.groups.levels, innermost first
    std::string kind;
    double threshold_ns = 0;
    std::vector<int> group;  // the group of that level that holds them
};

struct place_answer_t {
    std::vector<int> cores;
    std::optional<place_level_t> level;  // the innermost level with all of them in one group
    std::optional<int> apart_level;      // apart: the level whose groups they are spread over
    // Each placement's figure is its median pair, with the lowest and highest that took in a repeat.
    spread_t predicted_ns;
    spread_t worst_ns;
    std::vector<int> worst_cores;
    spread_t typical_ns;
    int typical_placements = 0;  // how many placements the typical figure is the median of
    bool typical_sampled = false;  // a fixed sample of them, not every one
    std::vector<std::vector<int>> alternatives;  // as good as the advised cores, the first max_alternatives
    int alternatives_total = 0;                  // how many there are in all
    int repeats = 0;  // of the map; the advised cores were among the best in `stayed` of them
    int stayed = 0;
    bool holds = true;
    std::string reason;  // why it does not hold; empty when it does
};

constexpr size_t max_alternatives = 256;

// The advice for `threads` threads of `pattern` (level: apart's, -1 for the outermost). Throws
// survey_error for an unknown pattern, fewer measured cores than threads, pair with other than
// two threads, a level the map does not have, or fewer groups there than threads.
place_answer_t advise_placement(const place_map_t& m, const std::string& pattern, int threads, int level);

// The pattern run on a placement: each round's figure (a pair: its fastest one-way sample, as
// the map takes it; a group: ns per operation of all its threads together, each operation one
// hand-off of the line), and their spread. Unpinned: the cores the scheduler chose each round.
struct verified_t {
    std::string placement;  // "advised", "worst", "unpinned"
    std::vector<std::vector<int>> cores;  // per round
    std::vector<double> rounds_ns;
    std::vector<double> fairness;  // group: per round, the slowest thread's rate over the fastest one's
    spread_t ns;
    std::string note;
};

// Runs the pattern on the advised cores, the worst ones and where the scheduler puts unpinned
// threads (among `pool`), interleaved, `rounds` rounds. Pair: ping-pong in `mode`; group: the
// steady kernel's locked add on one line. Nothing for apart. Throws survey_error.
std::vector<verified_t> verify_placement(const std::string& pattern, pingpong_mode_t mode, const place_answer_t& a,
                                         const std::vector<int>& pool, int rounds, const pairs_settings_t& pairs);

// Where the verification puts the advice in doubt, in words; empty when it agrees. A pair's run
// repeats the map's measurement: its figure apart from the prediction beyond both ranges. Either
// pattern: the advised cores slower than the worst ones beyond both ranges, or, where they differ,
// no faster than them in any one round.
std::string verification_doubt(const std::string& pattern, const place_answer_t& a, const std::vector<verified_t>& v);

// The map that the --from file `path` holds, read by the command line into `document`: a survey
// document with a pairs study (in `mode` when given, among its modes; else the pattern's default
// mode where it has it), a place result (the map it kept), or a matrix file that `import` reads, as
// a document of its imported pairs study. `mode_used` gets the map's mode ("" for an imported
// matrix), `source` "saved" or "imported". Throws survey_error.
pairs_result place_map_from(const nlohmann::json& document, const std::string& path, const std::string& mode,
                            const std::string& pattern, std::string& mode_used, std::string& source);

// The default ping-pong mode of a pattern: load-store for a queue between threads, cas for a
// group on one line.
std::string default_place_mode(const std::string& pattern);

// The whole study: resolved settings, refused before anything runs; then the map, the answer
// and the verification.
struct place_run_t {
    place_settings_t settings;
    std::string mode;
    std::string source;  // "measured", "saved", "imported"
    std::optional<pairs_result> map;  // read from --from before anything runs
};
place_run_t prepare_place(const place_settings_t& s, const conditions_t& machine);
nlohmann::json run_place_study(const place_run_t& run, const conditions_t& machine, bool quiet);

// The study object from its parts (figures, findings, summary included).
nlohmann::json place_study(const place_run_t& run, const place_answer_t& a, const std::vector<verified_t>& v,
                           const nlohmann::json& map_study);

// The study object of a map that gives no answer, with the reason.
nlohmann::json place_refused_study(const place_run_t& run, const std::string& reason, const nlohmann::json& map_study);

// A place study as its object keeps it: the answer (none where the map gave none) and, where
// the pattern was run here, each placement's figure by its name (advised, unpinned, worst).
struct place_result {
    study_common_t common;
    std::string pattern;
    std::optional<std::string> mode;  // none for an imported matrix
    int threads = 0;
    std::string source;
    std::optional<place_answer_t> answer;
    std::optional<std::vector<std::pair<std::string, spread_t>>> verified;
    // The object it was read from, written again as it is: the study builds its object (with the
    // map it read) before its typed result.
    nlohmann::json object;
};

// Reads a saved place object; throws document_error naming the first bad member. And the object.
place_result place_from_json(const json_place_t& at);
nlohmann::json to_json(const place_result& r);

}  // namespace survey
