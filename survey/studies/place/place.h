// Which cores to give the threads of a pattern, read from a pairs map, and what a bad choice
// costs; and the pattern itself run on the advised, the worst and the scheduler's cores.
//
// pair:  two threads handing a line back and forth. The placement's figure is the pair's.
// group: K threads that all touch one line. Its figure is the hand-off between two of its cores:
//        a placement is better when its largest and then its median pair figure is smaller, and
//        it is sought inside one group of the innermost level that has a group of K or more.
// apart: K threads that must not share. One core per group of the named level (the outermost
//        by default); a placement is better when its nearest two cores, then its median pair,
//        are further apart. Its figure is its nearest pair.
// pipeline: K stages in a chain, stage i handing off to stage i+1. The cores in stage order; a
//        chain is better when its slowest hop, then the sum of its hops, is smaller; its figure is
//        its slowest hop. Sought like a group.
// services: services of A, B, ... threads: each inside one group of the innermost level that holds
//        it, the services in different groups of that level where there are enough.
// Every placement's stability is judged against every placement of the map in each repeat.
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
#include "place_result.h"
#include "settings.h"
#include "study_result.h"

namespace survey {

// What a placement is read from: each pair's figure, the same per whole repeat, and the levels.
struct place_map_t {
    latency_matrix_t figure;  // unused where figure_of_study is set
    std::vector<latency_matrix_t> repeats;  // empty for a matrix without repeats (imported)
    std::vector<pairs_level_t> levels;      // innermost first, as the pairs study found them
    // The pairs study's own figures, not copied (a map of 4,096 CPUs is 130 MB): place_map_of
    // sets it, and the study must outlive the map then.
    const latency_matrix_t* figure_of_study = nullptr;
};

// The map of a pairs study: its figures (the study's own, which must outlive the map), each
// repeat's fastest samples, its levels. Throws survey_error for a study without a matrix.
place_map_t place_map_of(const pairs_result& r);
// A study about to go: its figures are moved into the map.
place_map_t place_map_of(pairs_result&& r);

// The map's figures, wherever they are held.
const latency_matrix_t& map_figure(const place_map_t& m);

constexpr size_t max_alternatives = 256;

// What is asked of the map.
struct place_query_t {
    std::string pattern;
    int threads = 2;            // all threads; services: their sum
    int level = -1;             // apart's --level, -1 for the outermost
    std::vector<int> services;  // services: the threads of each, in the order given
    std::vector<int> cores;     // the CPUs the placement may use; empty: every one of the map
    bool whole_cores = false;   // no two threads on hardware-thread siblings
    // The hardware-thread siblings of each physical core that has more than one: this system's
    // where the map is measured here, else the map's sibling level (map_siblings).
    std::vector<std::vector<int>> siblings;
};

// The groups of the map's sibling level (its innermost level of kind "siblings"), those of two or
// more CPUs; empty where it has none.
std::vector<std::vector<int>> map_siblings(const place_map_t& m);

// The map with only `cores`, its levels' groups cut to them. Throws survey_error naming the first
// CPU the map lacks.
place_map_t restrict_map(const place_map_t& m, const std::vector<int>& cores);

// The advice for `threads` threads of `pattern` (level: apart's, -1 for the outermost). Throws
// survey_error for an unknown pattern, fewer measured cores than threads, pair with other than
// two threads, a level the map does not have, or fewer groups there than threads.
place_answer_t advise_placement(const place_map_t& m, const place_query_t& q);
place_answer_t advise_placement(const place_map_t& m, const std::string& pattern, int threads, int level);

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
pairs_result place_map_from(const survey_document_t& document, const std::string& path, const std::string& mode,
                            const std::string& pattern, std::string& mode_used, std::string& source);

// The default ping-pong mode of a pattern: load-store for a queue between threads, cas for a
// group or a service on one line.
std::string default_place_mode(const std::string& pattern);

// The whole study: resolved settings, refused before anything runs; then the map, the answer
// and the verification.
struct place_run_t {
    place_settings_t settings;
    std::string mode;
    std::string source;  // "measured", "saved", "imported"
    std::optional<pairs_result> map;  // read from --from before anything runs
    std::optional<place_answer_t> answer;  // the answer of a map read --from, sought before anything runs
    std::string map_machine;  // --from: the machine the map is of, in words
};

// What the settings ask of the map `m` (of `source`; siblings from `machine` where measured).
place_query_t place_query(const place_settings_t& s, const place_map_t& m, const std::string& source,
                          const conditions_t& machine);
place_run_t prepare_place(const place_settings_t& s, const conditions_t& machine);
// `run` by value: a map read --from is moved into the result, not copied.
place_result run_place_study(place_run_t run, const conditions_t& machine, bool quiet);

// The result from its parts (figures, findings, summary included); `map` is the map it read.
place_result place_study(const place_run_t& run, const place_answer_t& a, const std::vector<verified_t>& v,
                         std::optional<pairs_result> map);

// The result of a map that gives no answer, with the reason.
place_result place_refused_study(const place_run_t& run, const std::string& reason, std::optional<pairs_result> map);

}  // namespace survey
