// What the command line asks of a survey: plain settings, filled by the command line and read by
// the studies. Nothing here measures or prints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pingpong.h"
#include "typed_study.h"

namespace survey {

// Where and how results go.
struct output_settings_t {
    std::string json_file;  // --json FILE, empty for none
    std::string csv_file;   // --csv FILE, empty for none
    std::string out_dir;    // --out DIR: survey.json, one CSV per study and report.txt
    bool no_color = false;  // --no-color
    bool quiet = false;     // --quiet: no progress line
};

// The cores a study may use, as the user chose them.
struct core_choice_t {
    std::string list;  // --cores, e.g. "0-3,8"; empty: every core the process may run on
    int sample = 0;    // --sample N: N cores spread over the topology; 0: all chosen cores
};

struct pairs_settings_t {
    std::vector<int> cores;  // resolved, ascending, at least two
    pingpong_mode_t mode = pingpong_mode_t::cas;
    int samples = 100;       // per pair and repeat
    int round_trips = 100;   // per sample
    int repeats = 3;         // whole matrices, each in a fresh random pair order
    uint64_t seed = 0;       // pair-order seed; 0: drawn from the clock and recorded
    std::string schedule;    // --schedule: "serial" or "concurrent"; empty: concurrent above 32 cores
};

// How the studies that drive the instrument run it.
struct zarnith_settings_t {
    std::string zarnith;     // the instrument's path: --zarnith, or found beside the survey
    std::vector<int> cores;  // resolved; the studies use the largest run that placement can express
    double target_ms = 20;   // timed interval per thread that calibration aims at
    int repeats = 5;
    uint64_t seed = 0;       // interleaving seed; 0: drawn from the clock and recorded
};

struct contention_settings_t {
    zarnith_settings_t run;
    int max_writers = 0;  // 0: every usable core
    bool instrument = false;  // measure with the instrument's runs instead of the fixed-time kernel
    std::vector<int> threads;  // --threads: the writer counts; empty: 1 to max_writers
};

struct sharing_settings_t {
    zarnith_settings_t run;
    int readers = 2;
    bool counters = true;      // the per-thread counters beside the readers and the writer
    std::vector<int> threads;  // --threads: the counters' thread counts; empty: 2, 4, 8 ... and all
};

struct hooks_settings_t {
    zarnith_settings_t run;
    std::vector<int> threads;  // --threads; empty: 1, 2, half and all
};

// place --run: the user's own program run under the placements of the answer.
struct place_program_settings_t {
    bool run = false;                  // --run
    std::vector<std::string> command;  // after --: the program and its arguments, {cores} not yet replaced
    std::string metric;                // --metric REGEX; empty: the wall time
    std::string better = "lower";      // --better
    int repeats = 5;                   // --run-repeats: rounds, each placement once in each
    std::string log_file;              // --run-log FILE; empty: beside the result, or none
    double timeout_s = 600;            // --run-timeout: one run's limit
};

// Where to place the threads of a pattern, from a pairs map measured now or read from a file.
struct place_settings_t {
    std::string pattern;     // "pair", "group", "apart", "pipeline" or "services"
    int threads = 2;         // --threads; services: the sum of theirs
    std::string threads_given;  // --threads as given: a count, or one per service
    std::vector<int> services;  // services: --threads A,B,...: the threads of each
    bool whole_cores = false;   // --whole-cores: no two threads on hardware-thread siblings
    std::vector<int> from_cores;  // --cores with --from: the map's CPUs the placement may use
    // Options given that measure a map (--samples, --repeats ...): nothing on a map read --from a file.
    std::vector<std::string> measuring_options;
    int level = -1;          // --level of apart, innermost first; -1: the outermost
    std::string mode;        // --mode; empty: load-store for pair and apart, cas for group
    std::string from;        // --from FILE: a saved result or a matrix file; empty: measure now
    // What --from holds, read by the command line (a matrix as its import); shared, since a map of
    // thousands of CPUs is too big to copy with every copy of the settings.
    std::shared_ptr<survey_document_t> from_document;
    bool verify = false;     // --verify: run the pattern on this machine although the map was read
    int verify_repeats = 5;  // interleaved rounds of the verification
    pairs_settings_t pairs;  // how the map is measured; its cores are the ones the pattern may use
    place_program_settings_t program;  // --run
};

// What the loaded study is asked, as given: its own module resolves and checks it.
struct loaded_options_t {
    std::string pair;                // --pair A,B; empty: the nearest and a far pair of a quick map
    std::string loads;               // --load KIND,...; empty: every load
    std::vector<std::string> where;  // --where: names or core lists; empty: from the hierarchy
    std::string mode = "load-store"; // --mode
    int samples = 200;               // per configuration and round
    int round_trips = 100;           // per sample
    int repeats = 5;                 // interleaved rounds
    uint64_t seed = 0;               // order of each round; 0: drawn and recorded
};

// Everything the command line can set for the studies, as given; each study's registry entry
// binds its options here and resolves its settings from it.
struct survey_options_t {
    output_settings_t out;
    core_choice_t cores;
    pairs_settings_t pairs;
    std::string mode = "cas";  // --mode of the pairs study
    zarnith_settings_t run;
    int instrument_repeats = 5;
    int max_writers = 0;
    bool contention_instrument = false;  // --instrument of contention
    int readers = 2;
    std::string threads;       // --threads of contention, sharing and hooks, as given ("2,4,7")
    bool no_counters = false;  // --no-counters of sharing
    place_settings_t place;
    loaded_options_t loaded;
};

}  // namespace survey
