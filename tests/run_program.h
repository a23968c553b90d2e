// Runs the built program as a child process and collects what it did.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

struct run_result_t {
    int status = -1;       // exit status, or -1 if it did not exit
    int signal = 0;        // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs the program with `args` (not including argv[0]); kills it after timeout_seconds.
// With `cpus`, the child's CPU mask is narrowed to that set before the program starts.
// `env` holds "NAME=value" entries that the child's environment gets on top of this process's
// (an entry replaces a variable of the same name).
// With `join_tasks_file`, the child writes its process id into that file (a control group's task
// list) before the program starts, and gives up with status 126 if it cannot.
run_result_t run_zarnith(const std::vector<std::string>& args, double timeout_seconds = 60,
                         const cpu_set_t* cpus = nullptr, const std::vector<std::string>& env = {},
                         const std::string& join_tasks_file = "");

// Number of online processors, as the program sees them.
int online_cores();

// Skips the running test when fewer than n processors are online.
#define NEED_CORES(n)                                                                               \
    do {                                                                                            \
        if (online_cores() < (n))                                                                   \
            GTEST_SKIP() << "needs " << (n) << " online cores, this machine has " << online_cores(); \
    } while (0)

// How a run ended and what it wrote, for failure messages (long standard error keeps its end).
std::string describe(const run_result_t& r);

// The arguments of a run as one line, for failure messages and test names.
std::string joined(const std::vector<std::string>& args);

// Splits text into lines without their line ends.
std::vector<std::string> split_lines(const std::string& text);
