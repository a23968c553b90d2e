// The loaded study: what the neighbours' traffic does to a pair's hand-off. A pair of cores hands a
// line back and forth by ping-pong (a queue between two threads: load-store; a lock: cas) while
// threads on other cores run one load (loads.h) in one place: the pair's hardware-thread
// siblings, the rest of its cache group, another cache group, or every other core (as the system
// reports them; the whole machine is one group where it reports one), or lists of cores given.
// Rounds interleave the pair alone with it under every load in every place, in an order shuffled
// per round; each round's figure is the median of its samples' one-way times, and a point's
// figure is the median, smallest and largest over the rounds. A load whose thread did nothing in
// the pair's window, or ran on another core, gives that round no figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checked_json.h"
#include "conditions.h"
#include "loads.h"
#include "pingpong.h"
#include "settings.h"
#include "study_result.h"

namespace survey {

// A place for the load: its name ("siblings", "cache-group", "other-group", "all-others", or the
// list of cores given) and its cores.
struct loaded_where_t {
    std::string name;
    std::vector<int> cores;
};

// A pair: "near", "far" or "given"; initiator a, responder b; the places its loads ran in; its
// figure alone, per round and over them.
struct loaded_pair_t {
    std::string name;
    int a = 0;
    int b = 0;
    std::string from;  // "given", or "map": chosen from a quick pairs map
    std::vector<loaded_where_t> wheres;
    std::vector<double> alone_rounds_ns;
    spread_t alone_ns;
};

// One round of a point: the pair's figure, and the load as it ran beside it.
struct loaded_round_t {
    double pair_ns = 0;
    double window_s = 0;
    double load_rate = 0;
    std::vector<load_thread_t> threads;
};

struct loaded_point_t {
    std::string pair;  // its name
    std::string load;
    std::string where;
    std::vector<int> cores;
    size_t working_set = 0;  // bytes per load thread; 0 for the loads without one
    std::string rate_unit;   // "bytes/s" or "ops/s"
    std::vector<loaded_round_t> rounds;
    spread_t pair_ns;
    spread_t load_rate;
    std::optional<double> factor;  // median over the pair's median alone
    bool beyond_spread = false;    // its range and the alone range do not meet
    bool unstable = false;         // its rounds spread by more than 10%
    // Rounds left out because a load thread did nothing in the pair's window (descheduled
    // throughout it) or ran on another core, and the last one's reason.
    int idle_rounds = 0;
    std::string idle_reason;
};

// The settings it ran with, as its object's "settings" hold them.
struct loaded_recorded_t {
    std::vector<int> cores;
    std::string mode;
    int samples = 0;
    int round_trips = 0;
    int repeats = 0;
    uint64_t seed = 0;
    std::string pair;  // as given; empty for the pairs of a map
    std::vector<std::string> loads;
    std::vector<std::string> where;  // as given; empty for the hierarchy's places
    bool short_form = false;         // as part of `all`
};

struct loaded_result {
    study_common_t common;
    loaded_recorded_t settings;
    std::string mode;
    std::vector<loaded_pair_t> pairs;
    std::vector<loaded_point_t> points;
    std::vector<failure_t> failures;
    std::vector<std::string> not_measured;  // "near/memory/cache-group" a stop left out
    std::vector<std::string> notes;         // places measured once for two names, or missing here
};

// Resolved and checked settings, refused before anything runs.
struct loaded_run_t {
    loaded_recorded_t recorded;
    pingpong_mode_t mode = pingpong_mode_t::load_store;
    std::vector<load_kind_t> loads;
    std::vector<loaded_pair_t> pairs;        // given, or none: the map chooses them
    std::vector<loaded_where_t> where;       // --where: a place's name with no cores, or a list's
    std::vector<std::vector<int>> hierarchy; // the cache groups (or NUMA nodes) of the cores; one for none
    std::vector<std::vector<int>> siblings;
    conditions_t machine;
    bool quick_map = false;                  // choose the pairs from a quick map
};

// Names of the places, in the order the study measures them.
const std::vector<std::string>& where_names();

// The places of pair (a, b) among `cores`: its siblings, the rest of the group(s) that hold it,
// the first group that holds neither, every other core; an empty one left out, and one with the
// cores of a place before it too (named in `notes`). Nothing depends on the cores' numbers.
std::vector<loaded_where_t> hierarchy_wheres(int a, int b, const std::vector<int>& cores,
                                             const std::vector<std::vector<int>>& groups,
                                             const std::vector<std::vector<int>>& siblings,
                                             std::vector<std::string>& notes);

// Checks the options against the machine and the cores the study may use (at least three:
// a pair and one load core). Throws survey_error for a bad pair, load, place or count.
loaded_run_t prepare_loaded(const loaded_options_t& o, const std::vector<int>& cores, const conditions_t& machine,
                            bool in_all);

// Measures: the pairs from a quick map where none was given, then the rounds. A stop ends it
// between configurations (the pair's samples end at the next one); the result is then
// incomplete and lists what it did not measure.
loaded_result run_loaded_study(const loaded_run_t& run, bool quiet);

// The result from its measured pairs and points: figures, factors, flags, findings and summary.
void conclude_loaded(loaded_result& r);

// What a stream point's threads streamed: "8 x 128 MiB" (a set of its own each), "512 KiB" for
// one thread; "" for a load without a working set.
std::string working_set_text(const loaded_point_t& pt);

// "18.2 GB/s", "45.3 M ops/s".
std::string rate_text(double rate, const std::string& unit);

nlohmann::json to_json(const loaded_recorded_t& s);
nlohmann::json to_json(const loaded_result& r);
// Reads a saved loaded object; throws document_error naming the first bad member.
loaded_result loaded_from_json(const json_place_t& at);

inline std::vector<int> recorded_cores(const loaded_result& r)
{
    return r.settings.cores;
}

}  // namespace survey
