// Starting a child program without a shell and ending it for sure: its own process group, a time
// limit, bounded capture of what it writes, and nothing of it left running or unreaped afterwards.
// The instrument's runs and gnuplot both go through here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace survey {

struct process_request_t {
    std::vector<std::string> command;  // the program's path first, then its arguments; no shell
    std::string dir;                   // folder to run it in; empty: this one
    double timeout_s = 60;             // past this it is killed (ending timed_out)
    bool ends_on_stop = true;          // a stop request (runner.h) kills it (ending stopped)
    std::vector<int> cpus = {};        // its CPU affinity from before exec; empty: the survey's own
    std::vector<std::string> environment = {};  // NAME=VALUE set on top of the survey's environment
};

enum class process_ending_t { exited, signalled, timed_out, stopped };

struct process_result_t {
    process_ending_t ending = process_ending_t::exited;
    int status = -1;  // exit status when it exited, else -1
    int signal = 0;   // the signal that ended it when signalled, else 0
    std::string out;  // standard output, at most max_captured bytes
    std::string err;  // standard error, likewise
    bool out_truncated = false;
    bool err_truncated = false;
    double wall_ms = 0;  // from before the start until it ended (or was given up on)
};

// Beyond this much output per stream the rest is read and dropped: a runaway child must not
// exhaust memory.
inline constexpr size_t max_captured = 1 << 20;

// Runs the request in a process group of its own, standard input from /dev/null. The child dies
// with the thread that started it (PR_SET_PDEATHSIG); the survey becomes a subreaper at the first
// call, so that descendants that left the group are reparented to it, and after every run it
// kills and reaps whatever child of its own is left. Throws survey_error when the program cannot
// be started at all (no such file, not executable, no such folder, CPUs it may not run on); never
// for what it does.
process_result_t run_process(const process_request_t& request);

}  // namespace survey
