// Running the instrument: one fresh `zarnith` process per run, ended and reaped if it overruns its
// limit, its result lines parsed; calibration of the sweep count; and the interleaved repeats that
// every study of the instrument shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner.h"

namespace survey {

// One result line of the instrument: "%02d          %s  %03.3f %9ld %9ld".
struct zarnith_thread_t {
    int core = 0;
    std::string task;       // "reader", "writer" or "unknown"
    double ns_per_op = 0;   // the duration column
    long begin_ns = 0;
    long end_ns = 0;
};

// stopped: a stop request ended the run; it says nothing about the configuration.
enum class outcome_kind_t { ok, refused, failed, timed_out, stopped };

// True for refused, failed and timed_out: the run itself went wrong.
bool is_failure(outcome_kind_t k);

struct zarnith_outcome_t {
    std::vector<std::string> command;  // program first, as run
    outcome_kind_t kind = outcome_kind_t::failed;
    int status = -1;         // exit status, -1 if it did not exit
    int signal = 0;          // the signal that ended it, 0 if none
    std::string message;     // for anything but ok: the instrument's own message, or what happened
    std::string result_lines;  // standard output as it was
    std::vector<zarnith_thread_t> threads;
    double wall_ms = 0;
};

// Parses the instrument's standard output. Throws survey_error naming the first line that is not
// a result line.
std::vector<zarnith_thread_t> parse_result_lines(const std::string& text);

// What a run's arguments ask of the instrument (its -r, -w, -s, -g, -t and -p options and their
// defaults, README "Options"): the readers and writers, and the core and role of each thread.
// `cores` is empty where the placement is not derived (pairs, -p); `readers` is -1 when the
// arguments give no count that can be checked.
struct planned_core_t {
    int core = 0;
    std::string role;  // "reader" or "writer"
};
struct run_plan_t {
    int readers = -1;
    int writers = 0;
    std::vector<planned_core_t> cores;
};

// The plan of `command` (the program first, then the instrument's options).
run_plan_t plan_of(const std::vector<std::string>& command);

// What is wrong with `threads` against `plan`, "" when nothing: a count of lines other than the
// threads, a line for a core the run did not use (or one core twice), a role other than planned
// ("unknown" passes).
std::string plan_mismatch(const std::vector<zarnith_thread_t>& threads, const run_plan_t& plan);

// Runs `path` with `args` as a fresh process, without a shell. A run still going after
// `timeout_s` seconds is killed and reaped (outcome timed_out), and so is one still going when a
// stop is requested (outcome stopped). Status 255 with an "error:" line or a message on standard
// error before any result is `refused`; a signal, another status, output that does not parse,
// result lines that do not match the plan of the arguments (plan_mismatch), or a figure that
// cannot have been measured (a timed interval a second or more beyond the run's wall time, more
// ns per operation than the interval and the wall time hold) is `failed`. Never throws for what the child does; throws survey_error only
// if no process can be started at all.
zarnith_outcome_t run_zarnith(const std::string& path, const std::vector<std::string>& args, double timeout_s);

// The JSON form of a run: command, outcome ("ok", "refused", "failed", "timed_out", "stopped"), status,
// signal, message, result_lines, threads, wall_ms. Bytes of the output that are not UTF-8 are
// kept as \xHH (text_for_json), so that any output can be written.
nlohmann::json outcome_json(const zarnith_outcome_t& o);
const char* outcome_name(outcome_kind_t k);

// The instrument beside this program (its own executable's folder), or the --zarnith value when
// given. Throws survey_error when it is not an executable file.
std::string find_zarnith(const std::string& given);

// One configuration a study measures: the instrument's options without -X, a key that names it.
struct zarnith_config_t {
    std::string key;                 // unique in the study, e.g. "atomic_add_line/1/4"
    std::vector<std::string> args;   // e.g. {"-r","0","-w","4","-a","-l","-m","1"}
    double operations_per_sweep = 0; // byte operations of one thread in one sweep (the -m value)
};

// What calibration chose for a configuration: the sweep count that reaches the target timed
// interval per thread, the time a run should take, and the limit past which it is ended.
struct calibration_t {
    long sweeps = 1;
    double expected_ms = 0;
    double timeout_s = 0;
    bool ok = false;                       // false: not calibrated (see calibration_failed)
    std::vector<zarnith_outcome_t> probes;  // every calibration run, in order; the last one decided
};

// Calibration ran and its last run was refused, failed or timed out (not merely stopped).
bool calibration_failed(const calibration_t& c);

// Runs the configuration with a few sweeps, growing them until the run is long enough to judge,
// then picks the sweeps that reach `target_ms` per thread. The expected time (and so the limit) is
// bounded by the probe's measured wall time scaled to the sweeps, whatever its figures claim.
// Every run is kept in `probes`.
calibration_t calibrate(const std::string& path, const zarnith_config_t& config, double target_ms);

struct measured_config_t {
    zarnith_config_t config;
    calibration_t calibration;
    std::vector<zarnith_outcome_t> runs;  // in repeat order; a run ended by a stop comes last
    bool stopped = false;  // a stop request came before its calibration or all its runs were done
};

// The runs that ended on their own, whatever their outcome: all but a stopped one.
int finished_runs(const measured_config_t& m);

// A stop came before the configuration had one finished run (nor a failed calibration): nothing
// is known of it.
bool not_measured(const measured_config_t& m);

// Calibrates every configuration, then runs each `repeats` times, interleaved: every round runs
// every configuration once, in an order shuffled per round from `seed`, so that drift hits all
// alike. Steps `progress` once per calibration and once per run. Returns one entry per
// configuration, in their order. On a stop request the run in flight is ended and kept with the
// outcome stopped, nothing more is started, and every configuration left short is marked
// `stopped`. A configuration whose calibration failed is not run again: its runs stay empty and
// its last probe holds the reason.
std::vector<measured_config_t> measure_interleaved(const std::string& path, const std::vector<zarnith_config_t>& configs,
                                                   int repeats, double target_ms, uint64_t seed, progress_t& progress);

// The order of configuration indexes in each round: round r holds every index once.
std::vector<std::vector<int>> interleaved_order(int configs, int repeats, uint64_t seed);

// The JSON form of a measured configuration: key, args, sweeps, expected_ms, timeout_s, and every
// process started for it: "probes" (the calibration runs) and "runs" (outcome_json each); also
// "calibrated", and "stopped" when a stop came before it was done.
nlohmann::json measured_json(const measured_config_t& m);

}  // namespace survey
